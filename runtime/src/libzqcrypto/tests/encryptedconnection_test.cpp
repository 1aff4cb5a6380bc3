// Two message connections of one engine, each with the session-key encryption
// module, joined through the test: each connects to a plain-socket listener
// and the test carries the raw frames from one accepted socket to the other,
// so it sees, holds back, damages or replays exactly what crosses the wire.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include "libzqcrypto/sessionkeyencryption.h"
#include "libzqmessaging/messageconnection.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqstreampktproc.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/clock/clock.h"

namespace {

using namespace loopback;

const uint8_t kKey1[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kKey2[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
const uint8_t kKey3[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

constexpr char kDiscardedOnReceipt[] = "discarded by packet processing agenda";

// Readable text behind a one-byte message id, so that clear text on the wire
// would show.
Bytes Message(size_t n, int seed)
{
    static const char kText[] = "the quick brown fox jumps over the lazy dog ";
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(kText[(i + size_t(seed)) % (sizeof(kText) - 1)]);
    if (n)
        b[0] = uint8_t(seed & 0x7F);
    return b;
}

// The payload of a stream packet, opened with Crypto++'s own Twofish and
// zlib's CRC-32 and checked field by field; nullopt when it does not open.
std::optional<Bytes> OpenIndependently(const Bytes& frame, const uint8_t* key)
{
    if (frame.size() < 32 || (frame.size() - 16) % 16 != 0)
        return std::nullopt;
    std::string plain;
    try {
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption cbc(key, 16, frame.data());
        CryptoPP::StringSource(frame.data() + 16, frame.size() - 16, true,
                               new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(plain)));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
    if (plain.size() < 10)
        return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
    auto le = [p](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | p[at + size_t(i)];
        return v;
    };
    const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), p + 4, uInt(plain.size() - 4)));
    const int64_t age = zqplatform::GetSystemTimeMs() / 1000 - int64_t(le(6, 4));
    if (crc != le(0, 4) || le(4, 2) != plain.size() - 10 || age < -5 || age > 60)
        return std::nullopt;
    return Bytes(p + 10, p + plain.size());
}

class EncryptedConn : public CMessageConnection
{
public:
    explicit EncryptedConn(IZQTCPEngine* engineP) : CMessageConnection(engineP, false)
    {
        SetHeaderless(true, nullptr);
        m_ModuleP = new CStreamPacketEncryptionModule(kKey1, sizeof(kKey1));
        AddPacketModule(m_ModuleP);
    }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CMessageConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        {
            std::lock_guard<std::mutex> g(m_Mutex);
            m_Got.emplace_back(packetP->GetPayload(), packetP->GetPayload() + packetP->GetLength());
        }
        m_Rec.Add(OPTYPE_READ, 0);
        return true;
    }
    void Send(const Bytes& message)
    {
        CZQPacket* p = CZQPacket::Create();
        ASSERT_NE(p, nullptr);
        std::copy(message.begin(), message.end(), p->GetPayload());
        ASSERT_TRUE(p->SetLength(uint32_t(message.size())));
        SendPacket(p);
        p->Release();
    }
    std::vector<Bytes> Got()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Got;
    }
    // The last message dispatched once n have been, or nullopt when they did not come.
    std::optional<Bytes> WaitForMessage(size_t n)
    {
        if (!m_Rec.WaitForCount(OPTYPE_READ, n))
            return std::nullopt;
        return Got()[n - 1];
    }

    CStreamPacketEncryptionModule* m_ModuleP;
    Recorder m_Rec;

private:
    std::mutex m_Mutex;
    std::vector<Bytes> m_Got;
};

class EncryptedConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        for (int i = 0; i < 2; ++i) {
            m_Conn[i] = std::make_unique<EncryptedConn>(m_EngineP.get());
            m_Conn[i]->Connect(CZQIPAddress(LoopbackAddress(), m_Peer.Port()));
            m_Fd[i] = m_Peer.Accept();
            ASSERT_GE(m_Fd[i], 0);
            ASSERT_TRUE(m_Conn[i]->m_Rec.WaitForCount(OPTYPE_CONNECT, 1));
        }
    }
    void TearDown() override
    {
        // The engine goes first: its queue thread may still be busy with a connection.
        m_EngineP.reset();
        for (int i = 0; i < 2; ++i) {
            m_Conn[i].reset();
            if (m_Fd[i] >= 0)
                ::close(m_Fd[i]);
        }
    }

    // The next frame connection `from` wrote, without its length prefix.
    Bytes Take(int from)
    {
        Bytes prefix = RecvExactly(m_Fd[from], 1);
        if (prefix.size() != 1)
            return {};
        size_t length = prefix[0];
        if (prefix[0] & 0x80) {
            const Bytes low = RecvExactly(m_Fd[from], 1);
            if (low.size() != 1)
                return {};
            length = ((prefix[0] & 0x7F) << 8) | low[0];
        }
        return RecvExactly(m_Fd[from], length);
    }
    // Hands a frame to the connection that did not write it.
    void Deliver(int from, const Bytes& frame) { ASSERT_TRUE(SendAll(m_Fd[1 - from], Frame(frame))); }
    size_t CountLines(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : m_Captured.m_Log.Texts())
            n += line.find(text) != std::string::npos;
        return n;
    }

    CapturedLog m_Captured;
    Listener m_Peer;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<EncryptedConn> m_Conn[2];
    int m_Fd[2] = {-1, -1};
};

TEST_F(EncryptedConnectionTest, MessagesArriveIntactAndTravelEncrypted)
{
    // Around the one-byte prefix limit (85 bytes make 112 on the wire, 86 make
    // 128) and up to the largest payload that fits one frame (4069 make 4096).
    const size_t sizes[] = {1, 6, 85, 86, 1000, 4069};
    size_t received[2] = {0, 0};
    for (int from : {0, 1}) {
        for (size_t n : sizes) {
            SCOPED_TRACE("from " + std::to_string(from) + ", " + std::to_string(n) + " bytes");
            const Bytes message = Message(n, int(n) + from);
            m_Conn[from]->Send(message);
            const Bytes frame = Take(from);
            ASSERT_EQ(frame.size(), 16 + 16 * ((10 + n) / 16 + 1));
            EXPECT_EQ(OpenIndependently(frame, kKey1), message);
            if (n > 16) {
                const Bytes clear(message.begin() + 1, message.begin() + 17);
                EXPECT_EQ(std::search(frame.begin(), frame.end(), clear.begin(), clear.end()), frame.end());
            }
            Deliver(from, frame);
            EXPECT_EQ(m_Conn[1 - from]->WaitForMessage(++received[1 - from]), message);
        }
    }

    // Each packet gets an IV of its own: the same message never looks the same.
    const Bytes message = Message(40, 3);
    m_Conn[0]->Send(message);
    m_Conn[0]->Send(message);
    const Bytes first = Take(0);
    const Bytes second = Take(0);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));

    // One byte more than fits a frame, and a whole packet's worth, are refused
    // with a line each and never reach the wire; the next message does.
    for (size_t n : {size_t(4070), size_t(CZQPacketData::MAX_PACKET_LEN)})
        m_Conn[0]->Send(Message(n, 5));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Payload of 4070 bytes to 127.0.0.1:"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("makes a packet of 4112 bytes, more than 4096."));
    EXPECT_EQ(CountLines("Packet being sent to 127.0.0.1:"), 2u);
    const Bytes after = Message(20, 9);
    m_Conn[0]->Send(after);
    EXPECT_EQ(OpenIndependently(Take(0), kKey1), after);
}

TEST_F(EncryptedConnectionTest, ReKeyingMidStreamKeepsOldPacketsOnlyUntilTheNewKeyHasProved)
{
    // Three packets under the first key are still on their way at the re-key.
    Bytes held[3];
    for (int i = 0; i < 3; ++i) {
        m_Conn[0]->Send(Message(30, 60 + i));
        held[i] = Take(0);
    }
    // A key the cipher cannot take changes nothing.
    EXPECT_FALSE(m_Conn[0]->m_ModuleP->SetSessionKey(kKey2, 15));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(m_Conn[i]->m_ModuleP->SetSessionKey(kKey2, sizeof(kKey2)));

    std::vector<Bytes> expected;
    int seed = 0;
    auto sendNew = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Bytes message = Message(50, seed++);
            m_Conn[0]->Send(message);
            const Bytes frame = Take(0);
            EXPECT_EQ(OpenIndependently(frame, kKey2), message);
            EXPECT_FALSE(OpenIndependently(frame, kKey1).has_value());
            Deliver(0, frame);
            expected.push_back(message);
        }
    };
    auto deliverOld = [&](int i, bool opens) {
        Deliver(0, held[i]);
        if (opens)
            expected.push_back(Message(30, 60 + i));
    };

    // An old-key packet opens after one new-key packet, and after four in a row;
    // after five in a row the old key is gone.
    sendNew(1);
    deliverOld(0, true);
    sendNew(4);
    deliverOld(1, true);
    sendNew(5);
    deliverOld(2, false);
    sendNew(1);
    ASSERT_TRUE(m_Conn[1]->WaitForMessage(expected.size()).has_value());
    EXPECT_EQ(m_Conn[1]->Got(), expected);
    EXPECT_EQ(CountLines(kDiscardedOnReceipt), 1u);
    EXPECT_TRUE(m_Captured.m_Log.Contains("with invalid checksum!  Discarding.") ||
                m_Captured.m_Log.Contains("invalid PKCS #7 block padding found"));

    // The other direction runs under the new key too.
    const Bytes reply = Message(200, 77);
    m_Conn[1]->Send(reply);
    const Bytes frame = Take(1);
    EXPECT_EQ(OpenIndependently(frame, kKey2), reply);
    Deliver(1, frame);
    EXPECT_EQ(m_Conn[0]->WaitForMessage(1), reply);
}

// The dispatching thread opens packets while another thread re-keys: every
// packet under the earlier key still opens, none is lost or torn.
TEST_F(EncryptedConnectionTest, ReKeyingWhileReceivingLosesNothing)
{
    constexpr int kCount = 40;
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < kCount; ++i) {
        sent.push_back(Message(100 + size_t(i), i));
        m_Conn[0]->Send(sent.back());
        const Bytes frame = Frame(Take(0));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(SendAll(m_Fd[1], stream));
    ASSERT_TRUE(m_Conn[1]->m_ModuleP->SetSessionKey(kKey2, sizeof(kKey2)));
    ASSERT_TRUE(m_Conn[1]->m_ModuleP->SetSessionKey(kKey3, sizeof(kKey3)));
    ASSERT_TRUE(m_Conn[1]->WaitForMessage(kCount).has_value());
    EXPECT_EQ(m_Conn[1]->Got(), sent);
}

TEST_F(EncryptedConnectionTest, DamagedFramesAreDroppedWithALineAndTheConnectionGoesOn)
{
    // A packet sealed under a key this session never had.
    CPacketEncryptor stranger(kKey3, sizeof(kKey3));
    CZQPacket* strangeP = CZQPacket::Create();
    ASSERT_NE(strangeP, nullptr);
    std::fill_n(strangeP->GetPayload(), 30, uint8_t(0x5A));
    strangeP->SetLength(30);
    CZQPacket* sealedP = stranger.EncryptStreamPacket(strangeP, nullptr);
    ASSERT_NE(sealedP, nullptr);
    const Bytes foreign(sealedP->GetPayload(), sealedP->GetPayload() + sealedP->GetLength());
    sealedP->Release();
    strangeP->Release();

    struct Case
    {
        const char* m_What;
        Bytes (*m_Damage)(Bytes frame, const Bytes& foreign);
        const char* m_Line;  // empty: the checksum or the padding line
    };
    const Case cases[] = {
        {"IV bit", [](Bytes f, const Bytes&) { f[7] ^= 0x04; return f; }, "with invalid checksum!  Discarding."},
        {"header bit", [](Bytes f, const Bytes&) { f[20] ^= 0x01; return f; }, "with invalid checksum!  Discarding."},
        {"last block bit", [](Bytes f, const Bytes&) { f.back() ^= 0x80; return f; }, ""},
        {"one byte short", [](Bytes f, const Bytes&) { f.pop_back(); return f; }, "ciphertext length is not a multiple"},
        {"IV only", [](Bytes f, const Bytes&) { f.resize(16); return f; }, "ciphertext length is not a multiple"},
        {"15 bytes", [](Bytes f, const Bytes&) { f.resize(15); return f; }, "Received packet of size 15 from 127.0.0.1:"},
        {"other key", [](Bytes, const Bytes& other) { return other; }, ""},
    };
    size_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        m_Captured.m_Log.Clear();
        const Bytes message = Message(60, int(received));
        m_Conn[0]->Send(message);
        const Bytes frame = Take(0);
        Deliver(0, c.m_Damage(frame, foreign));
        // The intact frame behind it arrives, so the damaged one has been handled.
        Deliver(0, frame);
        EXPECT_EQ(m_Conn[1]->WaitForMessage(++received), message);
        EXPECT_EQ(CountLines(kDiscardedOnReceipt), 1u);
        if (*c.m_Line)
            EXPECT_TRUE(m_Captured.m_Log.Contains(c.m_Line));
        else
            EXPECT_TRUE(m_Captured.m_Log.Contains("with invalid checksum!  Discarding.") ||
                        m_Captured.m_Log.Contains("invalid PKCS #7 block padding found"));
    }
    EXPECT_EQ(m_Conn[1]->Got().size(), received);
    EXPECT_EQ(m_Conn[1]->GetStatus(), CONNSTATUS_CONNECTED);
    EXPECT_EQ(m_Conn[1]->m_Rec.Count(OPTYPE_CLOSE), 0u);
}

} // namespace
