// The run's two work queues (entries waiting for a step) and the library's worker threads.
#pragma once

#include "mendrel/controlfile.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

// A double-ended queue of entries under its own lock, with a manual-reset event: every push sets
// it, the consumer that finds the queue empty resets it.
class CWorkQueue {
public:
    std::mutex& Lock() { return m_lock; }

    // Appends under the lock and sets the event.
    void Push(CPatchFileEntry* entry);
    // With the lock held by the caller: append without setting the event.
    void PushLocked(CPatchFileEntry* entry) { m_items.push_back(entry); }
    // Front entry, or null after resetting the event when the queue is empty.
    CPatchFileEntry* PopOrReset();
    CPatchFileEntry* PopOrResetLocked();
    void ResetLocked() { m_signalled = false; }
    // Sets the event (with or without the lock held by the caller).
    void Signal();
    void SignalLocked();
    // Waits until the event is set; a negative time waits without limit. True when it was set.
    bool Wait(std::chrono::milliseconds timeout);

    size_t SizeLocked() const { return m_items.size(); }
    size_t Size();
    bool Empty();
    // Drops every entry and resets the event (start of a run).
    void Clear();

private:
    std::mutex m_lock;
    std::condition_variable m_event;
    bool m_signalled = false;
    std::deque<CPatchFileEntry*> m_items;
};

// The library's thread base: created and started explicitly, then waited for.
class CWorkerThread {
public:
    explicit CWorkerThread(std::string name) : m_name(std::move(name)) {}
    virtual ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    const std::string& GetName() const { return m_name; }
    // Creates and starts the thread (priority 0 lowest .. 4 highest, 2 normal). False when it
    // cannot be made ("Error: Can't create thread").
    bool Start(int priority);
    // Waits for the thread to end (no limit).
    void Wait();
    bool IsCurrentThread() const;
    bool IsRunning() const { return m_started && !m_finished.load(); }

protected:
    virtual void ThreadRun() = 0;
    virtual bool OnStart() { return true; }
    virtual bool OnExit();

private:
    static void* Entry(void* self);

    std::string m_name;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_joined = false;
    std::atomic<bool> m_finished{false};
};

// Test seam: the next worker start fails as if the system could not make the thread.
void MendrelFailNextThreadStart(bool fail);

class CPatchManager;

// The worker that drains the download queue.
class CDownloadWorkerThread : public CWorkerThread {
public:
    explicit CDownloadWorkerThread(CPatchManager& manager)
        : CWorkerThread("Download worker thread"), m_manager(manager) {}

protected:
    void ThreadRun() override;

private:
    CPatchManager& m_manager;
};
