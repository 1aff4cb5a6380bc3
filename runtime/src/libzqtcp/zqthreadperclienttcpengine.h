// CZQThreadPerClientTCPEngine: the engine that gives every connection a worker thread of its own
// and every monitored port an accept thread. Workers block only in their wait on the connection's
// socket and their wake-up socket; everything they see becomes an operation on the engine's
// completed-operation queue.
//
// A worker is the only thread that touches its connection's socket once it runs: closing, shutting
// down, reading and writing all happen there, other threads ask for them through the connection's
// flags, its send queue and the worker's wake-up socket.
#pragma once

#include <map>

#include "libzqbase/consolevar.h"
#include "libzqkernel/zqcriticalsection.h"
#include "libzqkernel/zqsysthread.h"
#include "libzqnet/wakeupsocket.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqipsocket.h"
#include "libzqtcp/zqspinwait.h"
#include "libzqutil/zqsuballocator.h"

extern CConsoleInt g_ListenBacklogVar;

// What MonitorPort is given: decides on each peer and makes its connection object. Its two
// operations are its whole virtual table, in this order (the game client may implement it), so it
// is never deleted through this interface.
class IZQTCPListener
{
public:
    // False rejects the peer (its socket is closed, no connection is made).
    virtual bool OnConnectionRequest(const CZQIPAddress& peer) = 0;
    virtual CZQIPSocket* CreateConnection() = 0;

protected:
    ~IZQTCPListener() = default;
};

class CZQThreadPerClientTCPEngine : public IZQTCPEngine
{
public:
    class WorkerThread;
    class AcceptThread;

    explicit CZQThreadPerClientTCPEngine(uint32_t numQueueThreads);
    // Stops the accept threads and the workers; connections not closed yet get their close
    // operation here, then the queue is stopped.
    ~CZQThreadPerClientTCPEngine() override;

    ZQRESULT MonitorPort(uint16_t port, IZQTCPListener* listenerP, uint32_t localAddress) override;
    ZQRESULT UDPMonitorPort(uint16_t port, CZQIPSocket* connectionP, uint32_t localAddress) override;
    // ZQ_OK after Close(connection, false).
    ZQRESULT Disconnect(CZQIPSocket* connectionP) override;
    ZQRESULT UnmonitorPort(uint16_t port, IZQTCPListener** listenerPP, uint32_t localAddress) override;
    void Connect(CZQIPSocket* connectionP) override;
    // Moves a connecting or connected connection to closing and leaves the rest to its worker:
    // graceful sends everything queued, then shuts the sending direction down and waits for the
    // peer to close; abortive closes the socket at once. False when it was neither.
    bool Close(CZQIPSocket* connectionP, bool graceful) override;
    void SendBuffer(void* dataP, uint32_t length, CZQIPSocket* connectionP, int bufferAction) override;
    void SendBufferTo(void* dataP, uint32_t length, const CZQIPAddress& target, CZQIPSocket* connectionP,
                      int bufferAction) override;
    // Stops and deletes the connection's worker and drops its unsent items.
    void CleanupConnection(CZQIPSocket* connectionP) override;

    // A worker from its pool, recorded in the connection and the worker map; started (priority 2)
    // when asked.
    WorkerThread* CreateWorkerThread(CZQIPSocket* connectionP, bool alreadyConnected, bool startNow);

    // Where a monitored port is bound (a port monitored as 0 has one the system chose).
    ZQRESULT GetMonitoredAddress(uint16_t port, uint32_t localAddress, CZQIPAddress* boundP);
    size_t GetWorkerCount();

private:
    // Writes a send at once on the sender's thread when the connection is idle (the worker then
    // has no wake-up to handle); false when it must be queued instead.
    bool SendDirect(void* dataP, uint32_t length, CZQIPSocket* connectionP, int bufferAction);
    // Wakes the connection's worker unless a wake-up is already on its way.
    void WakeWorker(CZQIPSocket* connectionP);
    // Sets exit requested, signals and waits; the lock is held.
    void StopWorkerLocked(WorkerThread* workerP);
    void StopAcceptThread(AcceptThread* threadP);

    std::map<CZQIPAddress, AcceptThread*> m_MonitoredPorts;
    std::map<CZQIPSocket*, WorkerThread*> m_Workers;
    CZQCriticalSection m_Lock;
};

class CZQThreadPerClientTCPEngine::AcceptThread : public CZQSysThread
{
public:
    AcceptThread(CZQThreadPerClientTCPEngine* engineP, IZQTCPListener* listenerP, zqsock::SOCKET s);
    ~AcceptThread() override;
    int ThreadRun() override;

    IZQTCPListener* GetListener() const { return m_ListenerP; }
    zqsock::SOCKET GetSocket() const { return m_Socket; }
    CZQWakeupSocket& GetWakeup() { return m_Wakeup; }

private:
    CZQThreadPerClientTCPEngine* m_EngineP;
    IZQTCPListener* m_ListenerP;
    zqsock::SOCKET m_Socket;
    CZQWakeupSocket m_Wakeup;
};

class CZQThreadPerClientTCPEngine::WorkerThread : public CZQSysThread,
                                                  public CZQPoolAllocated<CZQThreadPerClientTCPEngine::WorkerThread>
{
public:
    // Bytes of queued stream sends gathered into one send.
    static constexpr uint32_t STAGE_SIZE = 16384;

    WorkerThread(CZQIPSocket* connectionP, bool alreadyConnected);
    ~WorkerThread() override;
    int ThreadRun() override;

    // Stopping: set exit requested, then Signal the wake-up socket.
    void RequestExit() { m_ExitRequested.store(true); }
    CZQWakeupSocket& GetWakeup() { return m_Wakeup; }
    CZQIPSocket* GetConnection() const { return m_ConnectionP; }

private:
    // The outcome of one step of the main loop.
    enum class Step { Continue, EndStream, Exit };

    Step FinishConnect();
    Step ReadStream();
    Step ReadDatagrams();
    Step WritePending();
    // Takes the send token when there is something to write; releases it once all is written.
    Step WriteStream();
    Step WriteStreamHeld();
    // Waits out a sender's write and keeps the token.
    void HoldSendToken();
    Step WriteDatagrams();
    // The next queued item becomes the pending one; false when the queue is empty.
    bool TakeNextItem();
    // Moves queued bytes into the stage, in queue order.
    void FillStage();
    bool HasUnsent() const { return m_StageLeft > 0 || m_PendingLeft > 0 || m_ConnectionP->HasHandoff(); }
    // Releases the item being sent.
    void DropPending();
    // Closes the socket, marks the connection closed and queues its one close operation.
    void EndStream(const char* whyP);
    // Waits for the stop request once the stream is over; signals without it are drained.
    void WaitForExit();
    // What both ways out of the thread share.
    void Finish();

    CZQIPSocket* m_ConnectionP;
    bool m_AlreadyConnected;
    CZQWakeupSocket m_Wakeup;
    std::atomic<bool> m_ExitRequested{false};

    // State of ThreadRun.
    bool m_Connected = false;
    bool m_SendShutDown = false;
    bool m_HoldsToken = false;
    CZQSendItem* m_PendingItemP = nullptr;
    const uint8_t* m_PendingP = nullptr;
    uint32_t m_PendingLeft = 0;
    CZQIPAddress m_PendingTarget;
    uint8_t m_Stage[STAGE_SIZE];
    const uint8_t* m_StageP = nullptr;
    uint32_t m_StageLeft = 0;
    CZQSpinWait m_Spin;
    // Failures in a row, to tell a lasting error from a passing one.
    int m_RecvErrors = 0;
    int m_SendErrors = 0;
    int m_SelectErrors = 0;
};
