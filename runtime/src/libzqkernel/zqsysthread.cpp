#include "libzqkernel/zqsysthread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "libzqbase/outputredir.h"
#include "libzqkernel/zqthreadlocal.h"
#include "libzqutil/zqalloc.h"

namespace {

// The calling thread's suspension state when it is a runtime thread.
thread_local ZQThreadControl* t_ControlP = nullptr;

// Set while SuspendOtherThreads holds the process: the id of the thread that
// may go on running.
std::atomic<uint32_t> s_SuspendAllOwner{0};
std::atomic<int> s_ParkedByAll{0};

int SuspendSignal() { return SIGRTMIN + 5; }

uint32_t CurrentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Ends the calling thread; its frames unwind (destructors run).
[[noreturn]] void ExitCurrentThread()
{
#if defined(__SANITIZE_ADDRESS__)
    // Unwinding without a throw: clear the address sanitizer's marks of the
    // frames about to be unwound first, as a throw would.
    __asan_handle_no_return();
#endif
    pthread_exit(nullptr);
}

// Parks the interrupted thread until it is resumed; only async-signal-safe
// calls here (atomics, nanosleep, gettid).
void SuspendSignalHandler(int)
{
    int savedErrno = errno;
    ZQThreadControl* controlP = t_ControlP;
    uint32_t self = CurrentTid();
    bool countedByAll = false;
    bool parked = false;
    for (;;) {
        bool heldByThread = controlP && controlP->m_SuspendCount.load() > 0;
        uint32_t owner = s_SuspendAllOwner.load();
        bool heldByAll = owner != 0 && owner != self;
        if (heldByAll && !countedByAll) {
            countedByAll = true;
            s_ParkedByAll.fetch_add(1);
        }
        if (heldByThread && !parked) {
            parked = true;
            controlP->m_Parked.store(1);
        }
        if (!heldByThread && !heldByAll)
            break;
        if (controlP && controlP->m_TerminateRequested.load() && !heldByAll) {
            controlP->m_Parked.store(0);
            errno = savedErrno;
            pthread_exit(nullptr);
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (parked)
        controlP->m_Parked.store(0);
    errno = savedErrno;
}

void InstallSuspendHandler()
{
    static std::once_flag s_Once;
    std::call_once(s_Once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = SuspendSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SuspendSignal(), &action, nullptr);
    });
}

bool SendSuspendSignal(uint32_t tid)
{
    InstallSuspendHandler();
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), SuspendSignal()) == 0;
}

// Windows-style priority steps as nice offsets from the creating thread.
int NiceOffsetForPriority(int priority)
{
    switch (priority) {
    case 0:
        return 10; // lowest
    case 1:
        return 5; // below normal
    case 3:
        return -5; // above normal
    case 4:
        return -10; // highest
    default:
        return 0;
    }
}

char* CopyName(const char* name)
{
    if (!name)
        name = "";
    size_t length = std::strlen(name);
    char* copyP = static_cast<char*>(ZQAlloc(length + 1));
    if (copyP)
        std::memcpy(copyP, name, length + 1);
    return copyP;
}

// Marks the thread finished however its body ends (return or thread exit).
struct FinishGuard
{
    std::atomic<bool>& m_Finished;
    ~FinishGuard() { m_Finished.store(true); }
};

} // namespace

uint32_t ZQGetCurrentThreadId() { return CurrentTid(); }

CZQSysThread::CZQSysThread(const char* name) : m_NameP(CopyName(name)) {}

CZQSysThread::~CZQSysThread()
{
    if (m_HaveHandle && !m_Joined) {
        // The owner waits for the thread first; a thread that has not ended
        // is let go rather than blocking the destruction.
        if (m_Finished.load())
            pthread_join(m_Handle, nullptr);
        else
            pthread_detach(m_Handle);
    }
    ZQFree(m_NameP);
}

void* CZQSysThread::EntryTrampoline(void* selfP)
{
    static_cast<CZQSysThread*>(selfP)->RunOnThread();
    return nullptr;
}

void CZQSysThread::WaitWhileSuspended()
{
    std::unique_lock<std::mutex> gate(m_GateMutex);
    m_GateCv.wait(gate, [this] { return m_Control.m_SuspendCount.load() <= 0 || m_Control.m_TerminateRequested.load(); });
}

void CZQSysThread::RunOnThread()
{
    FinishGuard finish{m_Finished};
    int oldState;
    // Cancellation only while the body runs, never inside the gate or the
    // thread-local destructors.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    t_ControlP = &m_Control;
    m_ThreadId.store(CurrentTid());
    // The thread takes its priority itself: Start does not wait for it to be scheduled.
    if (m_StartNice != kKeepNice)
        setpriority(PRIO_PROCESS, static_cast<id_t>(m_ThreadId.load()), m_StartNice); // refusals are not fatal
    WaitWhileSuspended();
    if (m_Control.m_TerminateRequested.load())
        return;

    char shortName[16];
    std::snprintf(shortName, sizeof(shortName), "%s", m_NameP ? m_NameP : "");
    pthread_setname_np(pthread_self(), shortName);
    if (g_OutputRedirP)
        LogPrintf(g_OutputRedirP, 1, 1, nullptr, nullptr, 0, 0, "I'm a %s.\n", m_NameP);

    m_BodyStarted.store(true);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
    OnThreadStart();
    ThreadRun();
    OnThreadExit();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    RunThreadLocalDestructors();
    t_ControlP = nullptr;
}

void CZQSysThread::OnThreadExit()
{
    LogPrintf(g_OutputRedirP, 1, 1, nullptr, nullptr, 0, 0, "%s exiting.\n", m_NameP);
}

ZQRESULT CZQSysThread::Start(int priority)
{
    if (IsThreadActive())
        return ZQKERNEL_THREADALREADYRUNNING;
    CZQAutoLock guard(m_Lock);
    if (m_HaveHandle && !m_Joined)
        pthread_join(m_Handle, nullptr); // the earlier run has ended
    m_HaveHandle = false;
    m_Joined = false;
    m_ThreadId.store(0);
    m_PendingResumes = 0;
    m_BodyStarted.store(false);
    // Started at once: the new thread passes its gate unless a Suspend came first.
    m_Control.m_SuspendCount.store(0);
    m_Control.m_TerminateRequested.store(false);
    m_Finished.store(false);
    m_StartNice = kKeepNice;
    if (priority != ZQTHREAD_PRIORITY_NORMAL) {
        // Steps from the starting thread's own nice value.
        errno = 0;
        int base = getpriority(PRIO_PROCESS, 0);
        if (base == -1 && errno != 0)
            base = 0;
        m_StartNice = std::clamp(base + NiceOffsetForPriority(priority), -20, 19);
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    size_t stackSize = std::max<size_t>(ZQ_THREAD_STACK_SIZE, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stackSize);
    // Everything the thread may read is written before it exists: nothing waits for it here.
    m_HaveHandle = true;
    int created = pthread_create(&m_Handle, &attributes, &CZQSysThread::EntryTrampoline, this);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        m_HaveHandle = false;
        m_Finished.store(true);
        return ZQ_ERROR;
    }
    return ZQ_OK;
}

int CZQSysThread::ResumeLocked()
{
    if (!m_HaveHandle)
        return 1;
    {
        std::lock_guard<std::mutex> gate(m_GateMutex);
        int count = m_Control.m_SuspendCount.load();
        if (count > 0)
            m_Control.m_SuspendCount.store(count - 1);
    }
    m_GateCv.notify_all();
    return 0;
}

int CZQSysThread::Resume()
{
    CZQAutoLock guard(m_Lock);
    if (IsCurrentThread()) {
        ++m_PendingResumes;
        return 0;
    }
    return ResumeLocked();
}

int CZQSysThread::Suspend()
{
    bool self;
    int previous;
    {
        CZQAutoLock guard(m_Lock);
        if (m_PendingResumes > 0) {
            --m_PendingResumes;
            return 0;
        }
        if (!m_HaveHandle || m_Finished.load())
            return 0;
        self = IsCurrentThread();
        {
            std::lock_guard<std::mutex> gate(m_GateMutex);
            previous = m_Control.m_SuspendCount.fetch_add(1);
        }
        if (!self && previous == 0 && m_BodyStarted.load()) {
            SendSuspendSignal(m_ThreadId.load());
            // Return once the thread has actually stopped (bounded).
            for (int i = 0; i < 2000 && !m_Control.m_Parked.load() && !m_Finished.load() &&
                            m_Control.m_SuspendCount.load() > 0;
                 ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    if (self) {
        WaitWhileSuspended();
        if (m_Control.m_TerminateRequested.load())
            ExitCurrentThread();
    }
    return previous;
}

int CZQSysThread::Terminate(bool wait)
{
    if (!m_HaveHandle)
        return 0;
    if (IsCurrentThread())
        ExitCurrentThread();
    bool ended = false;
    {
        CZQAutoLock guard(m_Lock);
        if (IsThreadActive()) {
            m_Control.m_TerminateRequested.store(true);
            {
                std::lock_guard<std::mutex> gate(m_GateMutex);
            }
            m_GateCv.notify_all();
            // A thread at its start gate or held by Suspend ends by itself;
            // one in its body is cancelled.
            if (m_BodyStarted.load() && m_Control.m_SuspendCount.load() <= 0)
                pthread_cancel(m_Handle);
            ended = true;
        }
    }
    if (ended && wait)
        Wait();
    return 0;
}

bool CZQSysThread::IsThreadActive() { return m_HaveHandle && !m_Finished.load(); }

void CZQSysThread::Wait()
{
    if (!m_HaveHandle || IsCurrentThread())
        return;
    // A thread can run to its end while Start is still releasing it; Start holds the lock until it
    // is done with the object, so a waiter that deletes the thread afterwards waits for it first.
    {
        CZQAutoLock started(m_Lock);
    }
    std::lock_guard<std::mutex> join(m_JoinMutex);
    if (!m_Joined) {
        pthread_join(m_Handle, nullptr);
        m_Joined = true;
    }
}

bool CZQSysThread::IsCurrentThread()
{
    uint32_t id = m_ThreadId.load();
    return id != 0 && id == CurrentTid();
}

int SuspendOtherThreads()
{
    uint32_t self = CurrentTid();
    s_ParkedByAll.store(0);
    s_SuspendAllOwner.store(self);
    std::set<uint32_t> suspended;
    int count = 0;
    for (int pass = 0; pass < 100; ++pass) {
        int thisPass = 0;
        DIR* tasksP = opendir("/proc/self/task");
        if (!tasksP)
            break;
        while (struct dirent* entryP = readdir(tasksP)) {
            char* endP;
            unsigned long tid = std::strtoul(entryP->d_name, &endP, 10);
            if (*endP || tid == 0 || tid == self || suspended.count(static_cast<uint32_t>(tid)))
                continue;
            suspended.insert(static_cast<uint32_t>(tid));
            if (SendSuspendSignal(static_cast<uint32_t>(tid))) {
                ++thisPass;
                ++count;
            }
        }
        closedir(tasksP);
        if (thisPass == 0)
            break;
    }
    // Wait (bounded) until the signalled threads have stopped.
    for (int i = 0; i < 4000 && s_ParkedByAll.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    return count;
}

void ResumeOtherThreads() { s_SuspendAllOwner.store(0); }
