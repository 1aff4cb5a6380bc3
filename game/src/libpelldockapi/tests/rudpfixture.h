// Two transport endpoints on the in-memory network, with handlers that record what they see.
#pragma once

#include "libpelldockapi/rudpmanager.h"
#include "libpelldockapi/rudpwire.h"
#include "rudpnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudptest {

// Callbacks only store what they receive, so a test runs the network first and checks these fields
// afterwards.
struct CRecorder : public CRudpHandler
{
    void OnRoutePacket(CRudpConnection*, const uint8_t* data, int length) override
    {
        // Building the string from pointer and length keeps embedded zero bytes, and the copy
        // stays valid after the callback returns.
        routed.emplace_back(reinterpret_cast<const char*>(data), size_t(length));
        if (releaseOnRoute) {
            // One-shot: the field is cleared before Release, so a later or nested packet cannot
            // drop the same reference twice.
            CRudpConnection* c = releaseOnRoute;
            releaseOnRoute = nullptr;
            c->Release();
        }
    }
    void OnConnectComplete(CRudpConnection*) override { ++completed; }
    void OnTerminated(CRudpConnection* c) override
    {
        ++terminated;
        reason = c->GetDisconnectReason();
    }
    void OnCrcReject(CRudpConnection*, const uint8_t*, int) override { ++crcRejects; }
    void OnPacketCorrupt(CRudpConnection*, const uint8_t*, int, int why) override { corrupt.push_back(why); }

    std::vector<std::string> routed;
    int completed = 0;
    int terminated = 0;
    // Stays -1 until OnTerminated stores a reason.
    int reason = -1;
    int crcRejects = 0;
    std::vector<int> corrupt;
    CRudpConnection* releaseOnRoute = nullptr;
};

// Accepts every connection and keeps it.
struct CAcceptor : public IRudpConnectHandler
{
    void OnConnectRequest(CRudpConnection* c) override
    {
        // A refused request takes no reference and leaves accepted empty, so Connect() then runs
        // to its limit and returns false.
        if (!accept)
            return;
        // The list holds raw pointers, so this reference is what keeps each entry alive until
        // ReleaseAll gives it back.
        c->AddRef();
        c->SetHandler(&events);
        accepted.push_back(c);
    }
    void ReleaseAll()
    {
        for (CRudpConnection* c : accepted)
            c->Release();
        accepted.clear();
    }
    bool accept = true;
    std::vector<CRudpConnection*> accepted;
    CRecorder events;
};

inline CRudpParams ServerParams(int crcBytes = 0, int method1 = 0, int method2 = 0)
{
    CRudpParams p;
    p.port = 7000;
    p.crcBytes = crcBytes;
    p.encryptMethod1 = method1;
    p.encryptMethod2 = method2;
    return p;
}

class RudpTest : public ::testing::Test
{
protected:
    // The body runs before any member is destroyed, so the network and both recorders still exist
    // while connections and managers are released.
    ~RudpTest() override
    {
        if (m_Client) {
            m_Client->SetHandler(nullptr);
            m_Client->Release();
        }
        if (m_ClientManager)
            m_ClientManager->Release();
        m_Acceptor.ReleaseAll();
        if (m_ServerManager)
            m_ServerManager->Release();
    }

    void StartServer(const CRudpParams& p)
    {
        // The copy lets the fixture install its own acceptor, replacing any handler the caller set
        // in p.
        CRudpParams copy = p;
        copy.handler = &m_Acceptor;
        m_ServerManager = new CRudpManager(copy);
        ASSERT_EQ(m_ServerManager->GetErrorCode(), 0);
    }

    void TearDownClient()
    {
        if (m_Client) {
            m_Client->SetHandler(nullptr);
            m_Client->Release();
            m_Client = nullptr;
        }
        if (m_ClientManager) {
            m_ClientManager->Release();
            m_ClientManager = nullptr;
        }
        // Clears counts, reason and stored packets, so a following StartClient records from a
        // fresh state.
        m_ClientEvents = CRecorder();
    }

    // Overwrites both client pointers without releasing them, so call TearDownClient before
    // starting a second client.
    void StartClient(CRudpParams p = {}, int timeoutMs = 10000)
    {
        m_ClientManager = new CRudpManager(p);
        m_Client = m_ClientManager->EstablishConnection("127.0.0.1", 7000, timeoutMs);
        ASSERT_NE(m_Client, nullptr);
        m_Client->SetHandler(&m_ClientEvents);
    }

    // Advances virtual time a millisecond at a time, serving both sides, until done() or ms pass.
    template <typename F>
    bool RunUntil(F done, int ms)
    {
        // The condition is tested before each step and once more after the last: with ms = 3, up
        // to three advances and four tests.
        for (int i = 0; i < ms; ++i) {
            if (done())
                return true;
            m_Net.Advance(1);
            if (m_ServerManager)
                m_ServerManager->GiveTime(0, true);
            if (m_ClientManager)
                m_ClientManager->GiveTime(0, true);
        }
        return done();
    }
    void Run(int ms)
    {
        RunUntil([] { return false; }, ms);
    }

    bool Connect(int ms = 5000)
    {
        // Needs StartClient first, as m_Client is dereferenced. Waiting for both sides means
        // Server() is non-null once this returns true.
        return RunUntil([&] { return m_Client->GetStatus() == RUDP_STATUS_CONNECTED && !m_Acceptor.accepted.empty(); }, ms);
    }

    CRudpConnection* Server() { return m_Acceptor.accepted.empty() ? nullptr : m_Acceptor.accepted.front(); }

    // Datagrams sent from port, optionally only of one protocol type.
    int CountSent(uint16_t fromPort, int type = -1, uint64_t since = 0)
    {
        int n = 0;
        // A type matches only when byte 0 is zero and byte 1 equals it: type 2 counts 00 02 but
        // not 02 00. A negative type counts every datagram from the port, however short, and since
        // is inclusive.
        for (auto& d : m_Net.m_Sent)
            if (d.fromPort == fromPort && d.time >= since &&
                (type < 0 || (d.data.size() >= 2 && d.data[0] == 0 && d.data[1] == type)))
                ++n;
        return n;
    }

    CMemoryNetwork m_Net{1};
    CAcceptor m_Acceptor;
    CRecorder m_ClientEvents;
    CRudpManager* m_ServerManager = nullptr;
    CRudpManager* m_ClientManager = nullptr;
    CRudpConnection* m_Client = nullptr;
};

} // namespace rudptest
