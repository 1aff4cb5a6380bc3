/*
 * Runs a message connection over real loopback sockets and checks what it dispatches, sends, logs
 * and reports. The fixture connects a recording connection to a listening peer, and the tests
 * write frames to the accepted socket or read them from it. Callbacks copy each packet into a
 * locked list and then add an event, and the tests wait for a number of events before they look at
 * the copies. The connections must outlive the engine, whose threads call into them. The last test
 * needs no connection and checks the coding of message ids and locator sizes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "libzqbase/zqlocator.h"
#include "libzqmessaging/messageconnection.h"
#include "libzqmessaging/messageobject.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqstreampktproc.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace {

using namespace loopback;

// These share the event list with the operation types. WaitForReceived counts everything from
// EV_DISPATCH up, so the operation types have to stay below 100.
enum : int32_t { EV_DISPATCH = 100, EV_ROUTEERROR = 101, EV_TIMEOUT = 102 };

// A copy of what the packet held during the callback, so that the test thread can examine it later
// without a reference to the packet.
struct Received
{
    int32_t m_Kind;
    uint16_t m_Id;
    bool m_Headered;
    Bytes m_Payload;
};

// Records what the connection reports. Completed operations go to m_Rec only; packets go to m_Got
// and also leave an event in m_Rec, which is what the tests wait on.
class TestConn : public CMessageConnection
{
public:
    TestConn(IZQTCPEngine* engineP, bool waitable) : CMessageConnection(engineP, waitable) {}

    // Reads are left out because a message that gets through shows up as a dispatch, route error
    // or time-out event. A read that yields no message therefore leaves no event at all.
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        // Noted before the base wakes a waiter.
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CMessageConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        Keep(EV_DISPATCH, packetP);
        return true;
    }
    void OnRouteError(CZQPacket* packetP) override { Keep(EV_ROUTEERROR, packetP); }
    void OnTimeout(CZQPacket* packetP) override { Keep(EV_TIMEOUT, packetP); }

    std::vector<Received> Got()
    {
        // The list is copied under the lock, since another thread may be adding to it while the
        // test reads.
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Got;
    }
    Recorder m_Rec;

private:
    // The packet is stored before the event is added, so a test woken by the n-th event finds at
    // least n entries in Got(). The inner scope gives up m_Mutex before the recorder is called.
    void Keep(int32_t kind, CZQPacket* packetP)
    {
        {
            std::lock_guard<std::mutex> g(m_Mutex);
            // For a headered packet the copied payload still begins with the routed header, which
            // the disposition test reads back from it.
            m_Got.push_back(Received{kind, GetMessageId(packetP), packetP->HasHeader(),
                                     Bytes(packetP->GetPayload(), packetP->GetPayload() + packetP->GetLength())});
        }
        m_Rec.Add(kind, 0);
    }
    std::mutex m_Mutex;
    std::vector<Received> m_Got;
};

// The caller owns the reference to the new packet and gives it up with Release. The payload has to
// fit the packet's buffer, as no length is checked here.
CZQPacket* MakePacket(const Bytes& payload, bool headered = false)
{
    CZQPacket* p = CZQPacket::Create();
    std::memcpy(p->GetPayload(), payload.data(), payload.size());
    p->SetLength(uint32_t(payload.size()));
    p->SetHasHeader(headered);
    return p;
}

// Only id 5 has a name; any other id yields null. Log lines with "Hello" therefore show that this
// function was asked.
const char* NameOf(CZQPacket* packetP, bool)
{
    return CMessageConnection::GetMessageId(packetP) == 5 ? "Hello" : nullptr;
}

class MessageConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        m_ConnP = std::make_unique<TestConn>(m_EngineP.get(), true);
    }
    // The engine goes first because its threads may still be inside a connection. Deleting m_ConnP
    // before it could leave such a thread with a dead object.
    void TearDown() override
    {
        m_EngineP.reset();
        m_ConnP.reset();
        m_Others.clear();
    }
    // A further connection, deleted after the engine (whose queue thread may still be busy with
    // it when a test has seen what it waited for).
    TestConn* Another(bool waitable)
    {
        m_Others.push_back(std::make_unique<TestConn>(m_EngineP.get(), waitable));
        return m_Others.back().get();
    }
    // The header mode is set before connecting, so that it already holds for the first frame. On
    // return both ends are ready: the peer has accepted, and the connection has reported its
    // connect.
    void Open(bool headerless)
    {
        m_ConnP->SetHeaderless(headerless, &NameOf);
        m_ConnP->Connect(CZQIPAddress(LoopbackAddress(), m_Peer.Port()));
        m_Fd = m_Peer.Accept();
        ASSERT_GE(m_Fd, 0);
        ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CONNECT, 1));
    }
    // Waits for at least n packets of the three kinds together, counted since the connection was
    // made. A test that needs an exact number checks the size of Got() afterwards.
    bool WaitForReceived(size_t n)
    {
        return m_ConnP->m_Rec.WaitFor([&](const std::vector<Recorder::Event>& e, const Bytes&) {
            size_t k = 0;
            for (const auto& ev : e)
                k += ev.m_Type >= EV_DISPATCH;
            return k >= n;
        });
    }
    // The results of the connects alone, in the order they were reported. A close event in between
    // would upset fixed indexes into the full list.
    std::vector<int32_t> ConnectResults()
    {
        std::vector<int32_t> results;
        for (const auto& e : m_ConnP->m_Rec.Events())
            if (e.m_Type == OPTYPE_CONNECT)
                results.push_back(e.m_Result);
        return results;
    }
    // Polls every millisecond until the text turns up or kLimit has passed. It serves for steps
    // that leave a log line but no event.
    bool WaitForLog(const std::string& text)
    {
        const auto until = Clock::now() + kLimit;
        while (!m_Captured.m_Log.Contains(text)) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Can be called again without harm, since m_Fd goes back to -1. Tests also use it midway,
    // before m_Fd takes the socket of a second link.
    void Close()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    // Declared first, so it is in place before the listener exists and goes away after it.
    CapturedLog m_Captured;
    Listener m_Peer;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<TestConn> m_ConnP;
    std::vector<std::unique_ptr<TestConn>> m_Others;
    int m_Fd = -1;
};

TEST_F(MessageConnectionTest, HeaderlessMessagesAreDispatchedWithTheirIds)
{
    Open(true);
    // With 200 bytes the frame needs a two-byte length prefix, 0x80 0xC8. The first byte is below
    // 0x80 and is thus the whole id, 7.
    Bytes big(200, 0xAB);
    big[0] = 7;
    Bytes stream;
    // Six payloads go in and four come out. In 0x81 0x2C the high bit announces a second id byte,
    // giving 1 * 256 + 44 = 300. The lone 0x81 promises a second byte that never comes, and the
    // empty payload has no id at all.
    for (const Bytes& payload : {Bytes{0x05, 0x00}, Bytes{0x81, 0x2C, 'x'}, big, Bytes{}, Bytes{0x81}, Bytes{0x09}}) {
        const Bytes f = Frame(payload);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Byte by byte for the first frames, so messages are assembled across receive buffers too.
    for (size_t i = 0; i < 6; ++i)
        ASSERT_TRUE(SendAll(m_Fd, &stream[i], 1));
    // The six single bytes were the first frame, 02 05 00, and then 03 81 2C. The 'x' that
    // completes the second message arrives only with this send.
    ASSERT_TRUE(SendAll(m_Fd, stream.data() + 6, stream.size() - 6));
    // The last frame is a good one, so once four messages are in, the two bad ones before it have
    // been dealt with and their log lines can be checked.
    ASSERT_TRUE(WaitForReceived(4));
    const auto got = m_ConnP->Got();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].m_Id, 5);
    EXPECT_EQ(got[0].m_Payload, (Bytes{0x05, 0x00}));
    EXPECT_FALSE(got[0].m_Headered);
    EXPECT_EQ(got[1].m_Id, 300);
    EXPECT_EQ(got[2].m_Id, 7);
    EXPECT_EQ(got[2].m_Payload, big);
    EXPECT_EQ(got[3].m_Id, 9);
    for (const auto& r : got)
        EXPECT_EQ(r.m_Kind, EV_DISPATCH);
    // The empty message and the one cut inside its id are dropped with a line each.
    EXPECT_TRUE(m_Captured.m_Log.Contains("(0 bytes are too few for its message id)"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("(1 bytes are too few for its message id)"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Dispatching headerless message Hello (M: 5) from 127.0.0.1:"));
    Close();
}

TEST_F(MessageConnectionTest, SentPacketsGoOutAsFrames)
{
    Open(true);
    CZQPacket* smallP = MakePacket({0x05, 0x01});
    // The id and the length are both 300, so the two bytes 0x81 0x2C appear twice at the front of
    // the frame: first as length prefix, then as message id.
    Bytes bigPayload(300, 0x11);
    bigPayload[0] = 0x81;
    bigPayload[1] = 0x2C;
    CZQPacket* bigP = MakePacket(bigPayload);
    m_ConnP->SendPacket(smallP);
    g_LogMessagesSentVar.SetValue(0);
    m_ConnP->SendPacket(bigP);
    // The switch is global and is turned on again at once, or later tests would miss their log
    // lines for sent messages.
    g_LogMessagesSentVar.SetValue(1);
    Bytes expected = Frame({0x05, 0x01});
    const Bytes bigFrame = Frame(bigPayload);
    expected.insert(expected.end(), bigFrame.begin(), bigFrame.end());
    EXPECT_EQ(RecvExactly(m_Fd, expected.size()), expected);
    EXPECT_EQ(bigFrame[0], 0x81);
    EXPECT_EQ(bigFrame[1], 0x2C);
    EXPECT_TRUE(m_Captured.m_Log.Contains("Sending headerless message Hello (M: 5) to 127.0.0.1:"));
    // With the sent-message log off, the second message is sent without a line.
    EXPECT_FALSE(m_Captured.m_Log.Contains("(M: 300)"));
    smallP->Release();
    bigP->Release();
    Close();
}

// A receive error is no message: nothing of it reaches the agenda or Dispatch, and the link goes
// on with the next frame.
TEST_F(MessageConnectionTest, ReceiveErrorIsNotDispatched)
{
    Open(true);
    // WSAENETDOWN is 10050, the number expected in the log line below. Naming the socket keeps the
    // fault away from the other sockets in this process.
    zqsock::InjectFault(zqsock::ZQSockFault::Recv, 1, zqsock::WSAENETDOWN, m_ConnP->GetSocket());
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x05, 0x02})));
    ASSERT_TRUE(WaitForReceived(1));
    ASSERT_TRUE(WaitForLog("Recv error 10050"));
    // The failed read has been dispatched (to nobody) once the next message is.
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x09})));
    ASSERT_TRUE(WaitForReceived(2));
    // Faults are kept outside the fixture, so they are cleared here before other tests use
    // sockets.
    zqsock::ClearFaults();
    const auto got = m_ConnP->Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].m_Payload, (Bytes{0x05, 0x02}));
    EXPECT_EQ(got[1].m_Payload, (Bytes{0x09}));
    // This line would appear if the failed read had been passed on as a message of zero bytes.
    EXPECT_FALSE(m_Captured.m_Log.Contains("too few for its message id"));
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CONNECTED);
    Close();
}

// The sender learns when its packet was not sent.
TEST_F(MessageConnectionTest, SendPacketSaysWhenThePacketWasNotSent)
{
    CZQPacket* p = MakePacket({0x05, 0x01});
    // Not connected: nothing goes out and the hook after writing is not called.
    EXPECT_EQ(m_ConnP->SendPacket(p), ZQTCP_NOTCONNECTED);
    // The refused send leaves the packet usable, so the same one is sent again once the link is
    // up.
    Open(true);
    EXPECT_EQ(m_ConnP->SendPacket(p), ZQ_OK);
    // One prefix byte and two payload bytes. As these are the first bytes the peer gets, the
    // earlier attempt has left nothing behind in a queue.
    EXPECT_EQ(RecvExactly(m_Fd, 3), Frame({0x05, 0x01}));
    p->Release();
    Close();
}

// A headered payload: header with an object locator as target and a service locator as sender,
// then the body.
Bytes Headered(int disposition, const Bytes& body, int targetTypeOverride = -1)
{
    ZQGUID targetGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    ZQGUID senderGuid{0xA1A2A3A4, 0xB1B2, 0xC1C2, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}};
    CZQObjectLocator target(targetGuid);
    CZQServiceLocator sender(senderGuid);
    ZQRoutedHeader h;
    h.m_Protocol = 3;
    h.m_Ttl = 9;
    h.m_Disposition = disposition;
    const uint8_t senderIp[4] = {10, 0, 0, 1}, targetIp[4] = {10, 0, 0, 2};
    std::memcpy(h.m_SenderLKAIP, senderIp, 4);
    std::memcpy(h.m_TargetLKAIP, targetIp, 4);
    h.m_SenderLKAProcId = 0x1234;
    h.m_TargetLKAProcId = 0x4321;
    // Room for the fixed part and two ids of 16 bytes each; the vector is then cut to the size the
    // writer reports.
    Bytes out(ZQ_ROUTED_HEADER_FIXED_SIZE + 32);
    out.resize(ZQWriteRoutedHeader(out.data(), h, target, sender));
    // The target type sits in the low three bits of byte 1, and the mask 0xF8 keeps the other
    // five. It is changed after writing, so the ids are still laid out as for a valid type. The
    // default of -1 leaves the byte alone.
    if (targetTypeOverride >= 0)
        out[1] = uint8_t((out[1] & 0xF8) | targetTypeOverride);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(MessageConnectionTest, HeaderedMessagesGoWhereTheirDispositionSays)
{
    Open(false);
    Bytes stream;
    // Dispositions 6 and 0 lead to Dispatch, 5 to OnRouteError and 7 to OnTimeout. The three
    // malformed payloads stand before the last good one, so its arrival shows that they were
    // dropped without harm to the link.
    const Bytes payloads[] = {
        Headered(6, {0x05, 0x42}),           // ordinary message
        Headered(5, {0x06}),                 // route error
        Headered(7, {0x81, 0x2C}),           // time-out
        Headered(6, {0x05}, 0),              // target type 0: invalid locator
        Bytes(10, 0x01),                     // too short for the fixed header
        Headered(6, {}),                     // header, but no message id
        Headered(0, {0x08}),                 // ordinary again, after the drops
    };
    for (const Bytes& p : payloads) {
        const Bytes f = Frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(SendAll(m_Fd, stream));
    ASSERT_TRUE(WaitForReceived(4));
    const auto got = m_ConnP->Got();
    ASSERT_EQ(got.size(), 4u);
    const struct { int32_t kind; uint16_t id; } expected[] = {
        {EV_DISPATCH, 5}, {EV_ROUTEERROR, 6}, {EV_TIMEOUT, 300}, {EV_DISPATCH, 8}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].m_Kind, expected[i].kind) << i;
        EXPECT_EQ(got[i].m_Id, expected[i].id) << i;
        EXPECT_TRUE(got[i].m_Headered);
    }
    // The header and the locators arrive as sent.
    ZQRoutedHeader h;
    ASSERT_TRUE(ZQReadRoutedHeader(got[0].m_Payload.data(), uint32_t(got[0].m_Payload.size()), h));
    EXPECT_EQ(h.m_Protocol, 3);
    EXPECT_EQ(h.m_Ttl, 9);
    EXPECT_EQ(h.m_TargetType, ZQLOCATOR_OBJECT);
    EXPECT_EQ(h.m_SenderType, ZQLOCATOR_SERVICE);
    EXPECT_EQ(h.m_SenderLKAProcId, 0x1234);
    EXPECT_EQ(h.m_TargetLKAProcId, 0x4321);
    // The header size counts the two locator ids but not the body: 18 fixed bytes and 32 bytes of
    // ids make 50.
    EXPECT_EQ(h.m_Size, ZQ_ROUTED_HEADER_FIXED_SIZE + 32);
    CZQObjectLocator target;
    ASSERT_TRUE(target.SetData(h.m_TargetIdP, 16));
    ZQGUID guid{};
    ASSERT_TRUE(target.GetGUID(guid));
    EXPECT_EQ(guid.Data1, 0x01020304u);
    // The last byte of the GUID shows that the id came through in full, not just its first field.
    EXPECT_EQ(guid.Data4[7], 16);
    CZQServiceLocator sender;
    ASSERT_TRUE(sender.SetData(h.m_SenderIdP, 16));
    ASSERT_TRUE(sender.GetGUID(guid));
    EXPECT_EQ(guid.Data1, 0xA1A2A3A4u);
    // The body is 0x05 0x42, so the byte behind the message id has been kept as well.
    EXPECT_EQ(got[0].m_Payload.back(), 0x42);

    EXPECT_TRUE(m_Captured.m_Log.Contains(
        "discarded (invalid locator ids).  Targ id type=0, sender id type=4, protocol=3, msg id=0"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("(10 bytes are too few for its header and message id)"));
    // 50 bytes are exactly the header with its two ids. The shortest message that can be
    // dispatched here has 51, with a one-byte id.
    EXPECT_TRUE(m_Captured.m_Log.Contains("(50 bytes are too few for its header and message id)"));
    // The process ids are logged in decimal: 0x1234 is 4660 and 0x4321 is 17185.
    EXPECT_TRUE(m_Captured.m_Log.Contains("Dispatching message  (P: 3, M: 5) from LKAIP: 10.0.0.1, LKAProcId: 4660 to "
                                          "LKAIP: 10.0.0.2, LKAProcId: 17185 (ttl = 9)."));
    Close();
}

TEST_F(MessageConnectionTest, HeaderedSendFillsTheSenderAndClearsTheWrittenBit)
{
    Open(false);
    Bytes payload = Headered(0, {0x05});
    std::memset(payload.data() + 6, 0, 6); // no sender LKA yet
    CZQPacket* p = MakePacket(payload, true);
    // The writer of the header sets the top bit of the first byte, and SendPacket has to clear it.
    // Checking it beforehand keeps the later check from passing for nothing.
    ASSERT_EQ(p->GetPayload()[0] & 0x80, 0x80);
    m_ConnP->SendPacket(p);
    // The bit is cleared in the caller's own packet, so sending changes the payload in place.
    EXPECT_EQ(p->GetPayload()[0] & 0x80, 0);
    // The payload has 51 bytes, 50 of header and one of id, so a single prefix byte is enough.
    const Bytes f = RecvExactly(m_Fd, payload.size() + 1);
    ASSERT_EQ(f.size(), payload.size() + 1);
    // This process's LKA: 0.0.0.0, process id 65535.
    EXPECT_EQ(f[1 + 10], 0xFF);
    EXPECT_EQ(f[1 + 11], 0xFF);
    EXPECT_EQ(CMessageConnection::GetMessageId(p), 5);
    p->Release();
    Close();
}

// Helpers that note their passage and can drop what they see.
struct Journal
{
    // Guards both fields below, since the test reads and sets them while helpers may be running on
    // another thread.
    std::mutex m;
    std::vector<std::string> names;
    bool discard = false;
};

class NoteHelper : public CStreamPacketHelper
{
public:
    NoteHelper(const char* nameP, Journal* jP) : CStreamPacketHelper(nameP), m_JP(jP) {}
    // Notes the helper's name and passes the packet on, or passes null to drop it. The lock is
    // released before Forward, because the next helper takes the same mutex and would otherwise
    // block for good.
    void Process(CZQPacket* packetP) override
    {
        bool discard;
        {
            std::lock_guard<std::mutex> g(m_JP->m);
            m_JP->names.push_back(GetName());
            discard = m_JP->discard;
        }
        Forward(discard ? nullptr : packetP);
    }

private:
    // Not owned: the journal has to outlive the helper.
    Journal* m_JP;
};

TEST_F(MessageConnectionTest, AgendaRunsWritesOldestFirstAndReadsNewestFirst)
{
    Journal j;
    m_ConnP->AddPacketModule(new CStreamPacketModule(new NoteHelper("A read", &j), new NoteHelper("A write", &j)));
    m_ConnP->AddPacketModule(new CStreamPacketModule(new NoteHelper("B read", &j), new NoteHelper("B write", &j)));
    ASSERT_NE(m_ConnP->GetAgenda(), nullptr);
    EXPECT_EQ(m_ConnP->GetAgenda()->GetModuleCount(), 2);
    // A module with neither helper is not kept.
    EXPECT_EQ(m_ConnP->GetAgenda()->AddModule(new CStreamPacketModule(nullptr, nullptr)), 2);
    Open(true);

    CZQPacket* p = MakePacket({0x05});
    m_ConnP->SendPacket(p);
    EXPECT_EQ(RecvExactly(m_Fd, 2), Frame({0x05}));
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x06})));
    ASSERT_TRUE(WaitForReceived(1));
    {
        std::lock_guard<std::mutex> g(j.m);
        // Both modules are passed in each direction, and the read side goes through them in
        // reverse, so the module next to the wire on sending is the first on receiving.
        EXPECT_EQ(j.names, (std::vector<std::string>{"A write", "B write", "B read", "A read"}));
        j.discard = true;
    }
    // Discarded both ways: nothing is sent, nothing dispatched.
    m_ConnP->SendPacket(p);
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x07})));
    // A discarded read leaves no event to wait for, so the log is watched instead.
    EXPECT_TRUE(WaitForLog("CMessageConnection::OnOperationCompleted(): Packet received from 127.0.0.1:"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Packet being sent to 127.0.0.1:"));
    {
        std::lock_guard<std::mutex> g(j.m);
        j.discard = false;
    }
    // The same packet for the third time: the first send went out, the second was discarded, and
    // this one must pass again.
    m_ConnP->SendPacket(p);
    // The next frame the peer sees is the one sent after the discarded one.
    EXPECT_EQ(RecvExactly(m_Fd, 2), Frame({0x05}));
    // Still only the message 0x06 that came in before discarding was turned on.
    EXPECT_EQ(m_ConnP->Got().size(), 1u);
    // The helpers point to j, which ends with this test body, while the connection lives on until
    // TearDown. The modules have to be gone before that.
    EXPECT_EQ(m_ConnP->GetAgenda()->RemoveAllModules(), 2);
    p->Release();
    Close();
}

TEST_F(MessageConnectionTest, CorruptedStreamClosesTheConnection)
{
    Open(true);
    // 02 05 00 is a good frame and is dispatched. 80 7F then spells the length 127 in two bytes
    // although one would do, which counts as corruption, so the final 05 is never taken as a
    // message.
    ASSERT_TRUE(SendAll(m_Fd, Bytes{0x02, 0x05, 0x00, 0x80, 0x7F, 0x05}));
    ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_EQ(m_ConnP->Got().size(), 1u);
    EXPECT_TRUE(m_Captured.m_Log.Contains("Stream corrupted on connection to 127.0.0.1:"));
    bool ended = false;
    RecvToEnd(m_Fd, &ended);
    EXPECT_TRUE(ended);
    Close();
}

TEST_F(MessageConnectionTest, ConnectingAgainKeepsTheSameLinkOrClosesItForANewAddress)
{
    Open(true);
    // The same address: the link stays and the connect is refused.
    m_ConnP->Connect(CZQIPAddress(LoopbackAddress(), m_Peer.Port()));
    ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CONNECT, 2));
    // Only connects have been recorded so far, so index 1 is the second of them.
    EXPECT_EQ(m_ConnP->m_Rec.Events()[1].m_Result, ZQTCP_ALREADYCONNECTED);
    // A message over the old socket proves that the refused connect did not disturb the link.
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x05})));
    ASSERT_TRUE(WaitForReceived(1));

    // A new address: the old link is closed first; the new connect waits for that close.
    Listener other;
    m_ConnP->Connect(CZQIPAddress(LoopbackAddress(), other.Port()));
    bool ended = false;
    RecvToEnd(m_Fd, &ended);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CONNECT, 3));
    // By now a close has been recorded among the connects, so the results are picked out by type.
    const std::vector<int32_t> results = ConnectResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], ZQ_OK);
    EXPECT_EQ(results[1], ZQTCP_ALREADYCONNECTED);
    // While the old link's worker winds down the new connect is refused; once it is gone (a
    // loaded machine may get there first) the connect goes through at once.
    ASSERT_TRUE(results[2] == ZQTCP_ALREADYCONNECTED || results[2] == ZQ_OK) << results[2];
    Close();

    size_t connects = 3;
    // A second try is needed only after a refusal. If the third connect went through, another
    // would be refused and spoil the check of the last result.
    if (results[2] == ZQTCP_ALREADYCONNECTED) {
        m_ConnP->Connect(CZQIPAddress(LoopbackAddress(), other.Port()));
        connects = 4;
    }
    m_Fd = other.Accept();
    ASSERT_GE(m_Fd, 0);
    ASSERT_TRUE(m_ConnP->m_Rec.WaitForCount(OPTYPE_CONNECT, connects));
    EXPECT_EQ(ConnectResults().back(), ZQ_OK);
    EXPECT_EQ(m_ConnP->m_Rec.Count(OPTYPE_CLOSE), 1u);
    ASSERT_TRUE(SendAll(m_Fd, Frame({0x06})));
    // The count includes the message received over the first link, so the second one is the 0x06
    // sent here.
    ASSERT_TRUE(WaitForReceived(2));
    EXPECT_EQ(m_ConnP->Got().back().m_Id, 6);
    Close();
}

TEST_F(MessageConnectionTest, WaitForConnectReturnsOnceTheOutcomeIsDispatched)
{
    Another(false)->WaitForConnect(); // not waitable: at once
    m_ConnP->WaitForConnect(); // closed: at once

    m_ConnP->SetHeaderless(true, nullptr);
    m_ConnP->Connect(CZQIPAddress(LoopbackAddress(), m_Peer.Port()));
    std::thread waiter([&] { m_ConnP->WaitForConnect(); });
    waiter.join();
    // The count can be checked without waiting, because the connection records the connect before
    // the base class wakes the waiter.
    EXPECT_EQ(m_ConnP->m_Rec.Count(OPTYPE_CONNECT), 1u);
    // The connect succeeds before this call, as the system completes it for a listening socket;
    // accepting only fetches the peer's end.
    m_Fd = m_Peer.Accept();

    // A refused connect settles it too.
    TestConn* refusedP = Another(true);
    refusedP->Connect(CZQIPAddress(LoopbackAddress(), UnusedPort()));
    refusedP->WaitForConnect();
    EXPECT_EQ(refusedP->m_Rec.Count(OPTYPE_CONNECT), 1u);
    // A close is reported after the refused connect as well.
    ASSERT_TRUE(refusedP->m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    Close();
}

TEST(MessageHeader, IdsAndLocatorSizes)
{
    uint8_t buf[2];
    // Ids up to 127 take one byte. Larger ones put the high part with 0x80 added first, so 300 = 1
    // * 256 + 44 becomes 0x81 0x2C. 0x7FFF is the largest that fits the 15 bits.
    const struct { uint16_t id; uint32_t size; uint8_t b0, b1; } cases[] = {
        {0, 1, 0x00, 0}, {127, 1, 0x7F, 0}, {128, 2, 0x80, 0x80}, {300, 2, 0x81, 0x2C}, {0x7FFF, 2, 0xFF, 0xFF}};
    for (const auto& c : cases) {
        ASSERT_EQ(ZQWriteMessageId(buf, c.id), c.size);
        EXPECT_EQ(buf[0], c.b0);
        // A one-byte id does not use the second byte, so there is nothing in it to compare.
        if (c.size == 2) {
            EXPECT_EQ(buf[1], c.b1);
        }
        uint16_t id = 0;
        uint32_t size = 0;
        ASSERT_TRUE(ZQReadMessageId(buf, c.size, &id, &size));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(size, c.size);
        if (c.size == 2) {
            // With only one of its two bytes at hand, an id must be refused and not read as a
            // short one.
            EXPECT_FALSE(ZQReadMessageId(buf, 1, &id));
        }
    }
    // Indexed by locator type, covering the eight values that the three type bits can hold. Types
    // 0 and 7 have no id bytes.
    const uint32_t sizes[] = {0, 4, 16, 11, 16, 17, 16, 0};
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(ZQLocatorIdSize(t), sizes[t]) << t;
}

} // namespace
