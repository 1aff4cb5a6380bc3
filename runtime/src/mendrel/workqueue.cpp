// The local loop, the download loop and their queues; the library's worker threads.
#include "mendrel/workqueue.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/patchmanager.h"

#include <algorithm>
#include <climits>

#ifndef ZQ_THREAD_STACK_SIZE
#define ZQ_THREAD_STACK_SIZE 65536
#endif

namespace {

// One-shot switch: the next CWorkerThread::Start takes it and clears it, so arming it once makes
// one start fail and the start after that runs normally.
std::atomic<bool> s_failNextStart{false};

// The download worker runs the HTTP client and the outside patch library, whose stack needs are
// not ours to bound, so it gets more than the runtime's usual thread stack.
constexpr size_t kWorkerStackMin = 512 * 1024;

} // namespace

void MendrelFailNextThreadStart(bool fail) { s_failNextStart.store(fail); }

// ---------------------------------------------------------------- CWorkQueue

void CWorkQueue::Push(CPatchFileEntry* entry)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.push_back(entry);
    SignalLocked();
}

CPatchFileEntry* CWorkQueue::PopOrReset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return PopOrResetLocked();
}

// The caller must hold the lock. The emptiness test and the reset share one hold, so a Push cannot
// land between them and have its signal wiped. With two entries queued, two calls return them and
// leave the signal set; the third clears it and returns null.
CPatchFileEntry* CWorkQueue::PopOrResetLocked()
{
    if (m_items.empty()) {
        m_signalled = false;
        return nullptr;
    }
    CPatchFileEntry* entry = m_items.front();
    m_items.pop_front();
    return entry;
}

void CWorkQueue::Signal()
{
    std::lock_guard<std::mutex> lock(m_lock);
    SignalLocked();
}

// The caller must hold m_lock. Setting the flag under it means a waiter that has just found the
// flag clear is already waiting when the notification goes out, so no wake-up is lost.
void CWorkQueue::SignalLocked()
{
    m_signalled = true;
    m_event.notify_all();
}

// A negative timeout waits without limit; false comes back only when a timed wait runs out with
// the flag still clear. Waiting does not consume the signal: further waits return at once until a
// pop finds the queue empty or Clear runs.
bool CWorkQueue::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (timeout.count() < 0) {
        m_event.wait(lock, [this] { return m_signalled; });
        return true;
    }
    return m_event.wait_for(lock, timeout, [this] { return m_signalled; });
}

size_t CWorkQueue::Size()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.size();
}

bool CWorkQueue::Empty()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.empty();
}

// Drops the pointers without freeing the entries, and discards a pending wake-up along with them.
void CWorkQueue::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
    m_signalled = false;
}

// ---------------------------------------------------------------- CWorkerThread

CWorkerThread::~CWorkerThread()
{
    if (m_started && !m_joined)
        Wait();
}

bool CWorkerThread::Start(int priority)
{
    if (s_failNextStart.exchange(false)) {
        MendrelLog("Error: Can't create thread");
        return false;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The largest of the three wins. With the default of 65536 and a worker minimum of 524288, the
    // stack is 512 KiB unless the platform's own minimum is higher.
    size_t stack = std::max<size_t>({static_cast<size_t>(ZQ_THREAD_STACK_SIZE), kWorkerStackMin,
                                     static_cast<size_t>(PTHREAD_STACK_MIN)});
    pthread_attr_setstacksize(&attr, stack);
    // Must come before pthread_create: a short thread could finish before that call returns, and a
    // later store would erase its finished mark.
    m_finished.store(false);
    int rc = pthread_create(&m_thread, &attr, &CWorkerThread::Entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        MendrelLog("Error: Can't create thread");
        return false;
    }
    m_started = true;
    m_joined = false;
    // Thread priorities need privileges to raise here; the download worker runs at the normal one.
    (void)priority;
    return true;
}

void* CWorkerThread::Entry(void* self)
{
    auto* thread = static_cast<CWorkerThread*>(self);
    // Linux allows 16 bytes for a thread name including the terminator and rejects longer ones, so
    // the name is cut to 15 characters.
    pthread_setname_np(pthread_self(), thread->m_name.substr(0, 15).c_str());
    MendrelLogVerbose("Thread \"%s\" active.", thread->m_name.c_str());
    thread->OnStart();
    thread->ThreadRun();
    thread->OnExit();
    thread->m_finished.store(true);
    return nullptr;
}

bool CWorkerThread::OnExit()
{
    MendrelLogVerbose("Thread \"%s\" term.", m_name.c_str());
    return true;
}

// Later calls do nothing, since joining the same pthread twice is undefined.
void CWorkerThread::Wait()
{
    if (!m_started || m_joined)
        return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
}

// After a join the system may give the same thread id to another thread, so a joined worker no
// longer counts as a match.
bool CWorkerThread::IsCurrentThread() const
{
    return m_started && !m_joined && pthread_equal(m_thread, pthread_self());
}

void CDownloadWorkerThread::ThreadRun()
{
    // The returned code is dropped here; the outcome reaches the local loop through the abort
    // state.
    m_manager.DownloadThreadRun();
}

// ---------------------------------------------------------------- download worker

bool CPatchManager::StartDownloadWorker()
{
    if (m_workerP) {
        MendrelLog("Error: Download thread still active");
        return true;
    }
    {
        // Reset before the thread exists, so the new worker cannot have its own updates
        // overwritten. Starting as not idle also keeps the local loop from quitting before the
        // worker has looked at its queue.
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_exitRequested = false;
        m_workerIdle = false;
        m_workerDone = false;
    }
    auto worker = std::make_unique<CDownloadWorkerThread>(*this);
    if (!worker->Start(2)) {
        // No thread will run, so the flags go back to the state a finished worker leaves behind.
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_workerIdle = true;
        m_workerDone = true;
        return false;
    }
    m_workerP = std::move(worker);
    return true;
}

void CPatchManager::CleanupDownloadWorker()
{
    MendrelLogVerbose("Cleaning up download worker thread...");
    {
        // Under the queue's lock, so the worker either sees the request before it waits or is
        // woken by the event.
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_exitRequested = true;
        m_downloadQueue.SignalLocked();
    }
    if (!m_workerP)
        return;
    // A thread cannot join itself, so the worker object stays in place and only the exit request
    // stands.
    if (m_workerP->IsCurrentThread()) {
        MendrelLog("Error: Cannot cleanup download thread from within download thread");
        return;
    }
    if (m_workerP->IsRunning())
        MendrelLogVerbose("Waiting for download thread to terminate");
    // The queue's lock must not be held here: the worker takes it on its way out, and the join
    // would never return.
    m_workerP->Wait();
    m_workerP.reset();
}

// ---------------------------------------------------------------- loops

EMendrelResult CPatchManager::LocalProcessThreadRun()
{
    MendrelLogExtended("begin LocalProcessThreadRun");
    int localResult = MENDRELRESULT_OK;
    if (!StartDownloadWorker()) {
        // Without a worker nothing pushed for download would ever be fetched.
        localResult = MENDRELRESULT_THREADCREATE;
    }
    while (localResult == MENDRELRESULT_OK && !MendrelIsAborted()) {
        CPatchFileEntry* entry = m_localQueue.PopOrReset();
        if (entry) {
            localResult = Process(*entry);
            continue;
        }
        bool workerQuiet = false;
        bool workerGone = false;
        size_t dlSize = 0;
        {
            // One hold covers the flags and the size, so they describe the same moment. An idle
            // worker with one entry just queued gives size 1 and is not quiet, so the loop keeps
            // going.
            std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
            dlSize = m_downloadQueue.SizeLocked();
            workerQuiet = m_workerIdle && dlSize == 0;
            workerGone = m_workerDone && dlSize != 0;
        }
        // After an abort, leftover entries are expected and are no logic error.
        if (workerGone && !MendrelIsAborted()) {
            MendrelLog("Logic error: download worker ended with %d entries queued", static_cast<int>(dlSize));
            localResult = MENDRELRESULT_LOGIC;
            break;
        }
        // The worker may have pushed an entry just before going idle: look once more.
        if (workerQuiet && m_localQueue.Empty()) {
            MendrelLogVerbose("download thread is inactive... (qsiz=%d) quitting", static_cast<int>(dlSize));
            break;
        }
        // The worker signals this queue when it ends, not when it merely goes idle, so the wait is
        // bounded and the quiet test runs again after at most 60 ms.
        m_localQueue.Wait(std::chrono::milliseconds(60));
    }

    // Runs on every way out and before the abort state is read, because an ending worker may still
    // record its own failure there.
    CleanupDownloadWorker();

    // Only a negative result becomes an abort, and an abort already in place keeps its reason.
    if (!MendrelIsAborted() && localResult < 0)
        MendrelSetAbort(localResult);
    if (!MendrelIsAborted()) {
        MendrelLogExtended("exit LocalProcessThreadRun. rslt=%d", localResult);
        return static_cast<EMendrelResult>(localResult);
    }
    int reason = MendrelAbortReason();
    // A positive reason is reported as a cancel; other reasons are returned unchanged as the
    // result code.
    if (reason > 0)
        return MENDRELRESULT_CANCELLED;
    bool exitRequested;
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        exitRequested = m_exitRequested;
    }
    MendrelLog("exit LocalProcessThreadRun, exit requested=%d, system error=%d", exitRequested ? 1 : 0, reason);
    return static_cast<EMendrelResult>(reason);
}

EMendrelResult CPatchManager::DownloadThreadRun()
{
    MendrelLogExtended("begin DownloadThreadRun");
    m_resultDownload.store(MENDRELRESULT_OK);
    bool exitRequested = false;
    while (!MendrelIsAborted() && m_resultDownload.load() == MENDRELRESULT_OK) {
        CPatchFileEntry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
            // Checked before popping, so a requested exit wins over entries still queued.
            if (m_exitRequested) {
                exitRequested = true;
                break;
            }
            entry = m_downloadQueue.PopOrResetLocked();
            // Updated in the same hold as the pop. When the last entry is taken the size drops to
            // 0, but idle is already false, so the local loop does not mistake a busy worker for a
            // quiet one.
            m_workerIdle = entry == nullptr;
        }
        if (entry) {
            m_resultDownload.store(Process(*entry));
            continue;
        }
        // No time limit: a push or the signal in CleanupDownloadWorker ends the wait. That is also
        // how an abort noticed by the local loop reaches a sleeping worker.
        m_downloadQueue.Wait(std::chrono::milliseconds(-1));
    }
    int result = m_resultDownload.load();
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_workerIdle = true;
        m_workerDone = true;
        // Read again because the loop can end on an abort or a failed entry without having looked
        // at the flag.
        exitRequested = m_exitRequested;
    }
    if (!MendrelIsAborted() && result < 0)
        MendrelSetAbort(result);
    // Wake the local loop so it sees the end at once.
    m_localQueue.Signal();
    if (!MendrelIsAborted()) {
        MendrelLogExtended("exit DownloadThreadRun, exit requested=%d, m_resultDownload=%d", exitRequested ? 1 : 0,
                           result);
        return static_cast<EMendrelResult>(result);
    }
    int reason = MendrelAbortReason();
    MendrelLogExtended("exit DownloadThreadRun, exit requested=%d, system error=%d", exitRequested ? 1 : 0, reason);
    return static_cast<EMendrelResult>(reason > 0 ? MENDRELRESULT_CANCELLED : reason);
}

// ---------------------------------------------------------------- pushes and totals

void CPatchManager::LocalPush(CPatchFileEntry& entry)
{
    m_localQueue.Push(&entry);
}

int CPatchManager::DownloadQueueSize()
{
    return static_cast<int>(m_downloadQueue.Size());
}

int64_t CPatchManager::RemainingDownloadTotal()
{
    // The download queue's lock also guards the byte total, which both loops' work can change.
    std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
    return m_remainingDownload;
}


bool CPatchManager::QDownloadPush(CPatchFileEntry& entry)
{
    int qSize;
    long length;
    long wasReported;
    bool added = false;
    int64_t remaining;
    // Copied while the entry is still ours; the log line below runs after the worker may have
    // taken it.
    std::string name = entry.m_name;
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        length = GuessDownloadLength(entry);
        wasReported = entry.m_reportedBytes;
        // A negative count marks an entry not yet in the total. With 1000 bytes remaining, a first
        // push of a 500-byte entry gives 1500 and records 500; pushing it again leaves 1500 and
        // sends no queued notice.
        if (entry.m_reportedBytes < 0) {
            m_remainingDownload += length;
            entry.m_reportedBytes = length;
            added = true;
        }
        m_downloadQueue.PushLocked(&entry);
        qSize = static_cast<int>(m_downloadQueue.SizeLocked());
        remaining = m_remainingDownload;
        // From here on the worker owns the entry.
        m_downloadQueue.SignalLocked();
    }
    MendrelLogVerbose("QDownloadPush: qSiz=%d, remain (total)=%d, expected this dl=%d, was reported=%d: %s", qSize,
                      MendrelClampInt(remaining), MendrelClampInt(length), MendrelClampInt(wasReported), name.c_str());
    if (added)
        return NotifyDownloadQueued(qSize, remaining, length);
    return true;
}

// Takes an entry's announced bytes back out of the total and reports it complete with length 0.
// With 800 remaining and 300 reported, the total becomes 500 and the notice carries -300. A
// refusal from either notification returns the cancelled result.
EMendrelResult CPatchManager::WithdrawReportedBytes(CPatchFileEntry& entry)
{
    long change = entry.m_reportedBytes > 0 ? entry.m_reportedBytes : 0;
    int64_t remaining;
    int qSize;
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_remainingDownload -= change;
        if (m_remainingDownload < 0) {
            // Adding the change back recovers the earlier total for the message: 200 minus 300
            // gives -100, logged as 200.
            MendrelLogVerbose("Bytes expected (%d) was greater than remaining (%d) (recovery?). Setting remaining bytes to zero.",
                              MendrelClampInt(change), MendrelClampInt(m_remainingDownload + change));
            m_remainingDownload = 0;
        }
        remaining = m_remainingDownload;
        qSize = static_cast<int>(m_downloadQueue.SizeLocked());
    }
    if (!NotifyDownloadQueued(qSize, remaining, -change))
        return MENDRELRESULT_CANCELLED;
    if (!NotifyDownloadComplete(entry.m_name.c_str(), 0, qSize))
        return MENDRELRESULT_CANCELLED;
    return MENDRELRESULT_OK;
}

// Settles a finished download against the total. A length of zero or less leaves the total alone,
// but the completion notice still goes out.
bool CPatchManager::DownloadCompleteNotify(const std::string& name, long expectedLen, bool sendProgress)
{
    MendrelLogVerbose("DownloadCompleteNotify (expected len=%d): %s", MendrelClampInt(expectedLen), name.c_str());
    int qSize;
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        if (expectedLen > 0) {
            int64_t before = m_remainingDownload;
            m_remainingDownload -= expectedLen;
            if (m_remainingDownload < 0) {
                MendrelLogVerbose("Bytes expected (%d) was greater than remaining (%d) (recovery?). Setting remaining bytes to zero.",
                                  MendrelClampInt(expectedLen), MendrelClampInt(before));
                m_remainingDownload = 0;
            }
        }
        qSize = static_cast<int>(m_downloadQueue.SizeLocked());
    }
    // Sent after the lock is released, since the mutex is not recursive and a callback asking for
    // the queue size or remaining total would otherwise deadlock. A refused progress notice skips
    // the completion notice.
    if (sendProgress && !NotifyDownloadProgress(name.c_str(), expectedLen, 0, qSize))
        return false;
    return NotifyDownloadComplete(name.c_str(), expectedLen, qSize);
}
