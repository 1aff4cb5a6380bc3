// Test helpers for engine tests: a raw stream connection that records what it is told, a listener
// that makes such connections, and reproducible byte patterns.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace loopback {

// A stream connection that keeps the raw bytes it receives and the operations dispatched to it.
class RawConn : public CZQIPSocket
{
public:
    RawConn(IZQTCPEngine* engineP, Recorder* recP, std::atomic<int>* destroyedP = nullptr)
        : CZQIPSocket(engineP), m_RecP(recP), m_DestroyedP(destroyedP)
    {
    }
    bool IsConnectionOriented() override { return true; }
    void OnReceive(CZQTCPBuffer* bufferP) override { m_RecP->AddBytes(bufferP->GetData(), bufferP->GetDataSize()); }
    void OnRecvFrom(CZQTCPBuffer*, const CZQIPAddress&, ZQRESULT) override {}
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        m_RecP->Add(opP->GetType(), opP->GetResult());
        return true;
    }
    void Destroy() override
    {
        if (m_DestroyedP)
            ++*m_DestroyedP;
        delete this;
    }

    void ConnectTo(uint16_t port)
    {
        SetRemoteAddress(CZQIPAddress(LoopbackAddress(), port));
        GetEngine()->Connect(this);
    }
    void Send(const Bytes& b) { GetEngine()->SendBuffer(const_cast<uint8_t*>(b.data()), uint32_t(b.size()), this, IZQTCPEngine::BUFFER_COPY); }

private:
    Recorder* m_RecP;
    std::atomic<int>* m_DestroyedP;
};

// Accepts everyone (or no one) and records each accepted connection's events.
class TestListener : public IZQTCPListener
{
public:
    bool OnConnectionRequest(const CZQIPAddress& peer) override
    {
        m_LastPeer = peer;
        return m_Accept.load();
    }
    CZQIPSocket* CreateConnection() override
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        m_Recorders.emplace_back();
        auto* connP = new RawConn(m_EngineP, &m_Recorders.back(), &m_Destroyed);
        m_Conns.push_back(connP);
        return connP;
    }
    RawConn* Conn(size_t i)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return i < m_Conns.size() ? m_Conns[i] : nullptr;
    }
    Recorder& Rec(size_t i)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Recorders[i];
    }
    size_t Made()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Conns.size();
    }

    IZQTCPEngine* m_EngineP = nullptr;
    std::atomic<bool> m_Accept{true};
    std::atomic<int> m_Destroyed{0};
    CZQIPAddress m_LastPeer;

private:
    std::mutex m_Mutex;
    std::deque<Recorder> m_Recorders;
    std::vector<RawConn*> m_Conns;
};

inline Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

} // namespace loopback
