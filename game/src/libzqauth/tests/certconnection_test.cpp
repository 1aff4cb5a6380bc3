// The certificate connection against a minimal certificate responder written
// from the wire format: OpenSSL's RSA-OAEP seals the challenge to the key pair,
// Crypto++'s own Twofish and zlib's CRC-32 seal and open the stream packets.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>

#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/osrng.h>
#include <crypto++/rsa.h>
#include <crypto++/twofish.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "libzqauth/zqcertconnection.h"
#include "libzqauth/zqcertificate.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/messagebox/messagebox.h"

namespace {

using namespace loopback;

// Event type under which the recorder keeps messages that the base connection did not handle. It
// shares one list with the OPTYPE_ values and so must differ from those the tests wait for.
constexpr int32_t kAppMessage = 200;

// Modulus, public and private exponent. The client is given all three; sealing a challenge needs
// only n and e.
struct KeyPair
{
    CryptoPP::Integer n, e, d;
};

KeyPair MakeKeyPair()
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction k;
    // A 768-bit modulus is 96 bytes. OAEP with SHA-1 takes 2 * 20 + 2 = 42 of them, which leaves
    // 54, enough for the 33-byte challenge.
    k.Initialize(rng, 768, 17);
    return {k.GetModulus(), k.GetPublicExponent(), k.GetPrivateExponent()};
}

// RSA-OAEP (SHA-1) to (n, e), by OpenSSL.
Bytes SealTo(const KeyPair& pair, const Bytes& plain)
{
    // Crypto++ writes the number as unsigned big-endian bytes, the form BN_bin2bn reads.
    std::vector<uint8_t> nBytes(pair.n.MinEncodedSize());
    pair.n.Encode(nBytes.data(), nBytes.size());
    BIGNUM* n = BN_bin2bn(nBytes.data(), int(nBytes.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, pair.e.ConvertToLong());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder keeps only references to n and e until this call, so both numbers must live at
    // least this long.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fromCtx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fromCtx);
    EVP_PKEY_fromdata(fromCtx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
    size_t len = 0;
    // With no output buffer the call only reports the size needed; the second call encrypts and
    // sets the length really written.
    EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
    Bytes out(len);
    EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromCtx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return out;
}

// A stream packet: [IV][Twofish-CBC(crc, length, time, payload; PKCS #7)].
Bytes SealPacket(const Bytes& payload, const uint8_t* key)
{
    // The ten bytes ahead of the payload are the CRC (0 to 3), the length (4 and 5) and the time
    // (6 to 9), each low byte first.
    Bytes plain(10 + payload.size());
    std::copy(payload.begin(), payload.end(), plain.begin() + 10);
    // The length counts the payload alone, without header or padding.
    plain[4] = uint8_t(payload.size());
    plain[5] = uint8_t(payload.size() >> 8);
    const uint32_t now = uint32_t(time(nullptr));
    for (int i = 0; i < 4; ++i)
        plain[6 + i] = uint8_t(now >> (8 * i));
    // The CRC covers everything behind itself, so length, time and payload have to be in place
    // before it is computed.
    const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), plain.data() + 4, uInt(plain.size() - 4)));
    for (int i = 0; i < 4; ++i)
        plain[i] = uint8_t(crc >> (8 * i));
    CryptoPP::AutoSeededRandomPool rng;
    uint8_t iv[16];
    rng.GenerateBlock(iv, 16);
    std::string cipher;
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption cbc(key, 16, iv);
    // The filter pads to whole blocks. A 5-byte payload makes 15 bytes, padded to 16, and a
    // 32-byte packet with the IV; a 6-byte payload fills 16 exactly, gains a whole block of
    // padding and makes 48.
    CryptoPP::StringSource(plain.data(), plain.size(), true,
                           new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(cipher)));
    Bytes out(iv, iv + 16);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

// The reverse of SealPacket. Every failure gives nullopt, so a packet that does not open is told
// from one with an empty payload, and tests can use it to find out which key the client sealed
// with.
std::optional<Bytes> OpenPacket(const Bytes& frame, const uint8_t* key)
{
    // The least is the IV and one cipher block. The empty result Take gives at the end of the
    // stream is refused here too.
    if (frame.size() < 32 || frame.size() % 16 != 0)
        return std::nullopt;
    std::string plain;
    try
    {
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption cbc(key, 16, frame.data());
        CryptoPP::StringSource(frame.data() + 16, frame.size() - 16, true,
                               new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(plain)));
    }
    catch (const CryptoPP::Exception&)
    {
        // Wrong padding throws, which is the usual outcome of a wrong key.
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
    if (plain.size() < 10)
        return std::nullopt;
    const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), p + 4, uInt(plain.size() - 4)));
    const uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    // A wrong key can leave valid padding by chance; the CRC catches that. The length must match
    // exactly what is left once the padding is gone.
    if (crc != got || size_t(p[4] | p[5] << 8) != plain.size() - 10)
        return std::nullopt;
    return Bytes(p + 10, p + plain.size());
}

// A body with one variable block at the end of a fixed part of `fixed` bytes.
Bytes WithBlock(uint8_t id, size_t fixed, size_t offField, const Bytes& data)
{
    Bytes b(fixed, 0);
    b[0] = id;
    // The field holds the block's offset from the start of the body, which equals the fixed size
    // because the block follows directly.
    b[offField] = uint8_t(fixed);
    b[offField + 1] = uint8_t(fixed >> 8);
    // The block opens with its own two-byte length. A 96-byte challenge with id 2 and a fixed part
    // of 3 begins 2, 3, 0, 96, 0 and is 101 bytes long.
    b.push_back(uint8_t(data.size()));
    b.push_back(uint8_t(data.size() >> 8));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The sealed text is 33 bytes: a zero byte, the session key at 1 to 16 and the secret at 17 to 32.
// The client proves it could open it by sending the secret back.
Bytes Challenge(const KeyPair& pair, const uint8_t* sessionKey, const uint8_t* secret)
{
    Bytes plain(33, 0);
    std::copy(sessionKey, sessionKey + 16, plain.begin() + 1);
    std::copy(secret, secret + 16, plain.begin() + 17);
    return WithBlock(2, 3, 1, SealTo(pair, plain));
}

// The connection under test, with its completed operations and unhandled messages written to a
// recorder that the test thread waits on.
class MarginLink : public CZQCertClientConnection
{
public:
    explicit MarginLink(IZQTCPEngine* engineP) : CZQCertClientConnection(engineP) { SetHeaderless(true, nullptr); }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        // Reads are left out, as their number depends on how TCP splits the stream.
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CZQCertClientConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        // The base class goes first and keeps the handshake messages for itself; only what it
        // declines is recorded as an application message.
        if (CZQCertClientConnection::Dispatch(packetP))
            return true;
        // The bytes are added before the event, so a test woken by the event count finds them
        // already there.
        m_Rec.AddBytes(packetP->GetPayload(), packetP->GetLength());
        m_Rec.Add(kAppMessage, packetP->GetPayload()[0]);
        return true;
    }
    void SendBody(const Bytes& body)
    {
        CZQPacket* p = CZQPacket::Create();
        std::copy(body.begin(), body.end(), p->GetPayload());
        p->SetLength(uint32_t(body.size()));
        SendPacket(p);
        p->Release();
    }
    Recorder m_Rec;
};

class CertConnectionTest : public ::testing::Test
{
protected:
    // Returns only when both ends are up: the peer has accepted and the link has recorded its own
    // connect. Tests can send at once from either side.
    void SetUp() override
    {
        m_Pair = MakeKeyPair();
        uint8_t bytes[ZQ_CERTIFICATE_SIZE];
        // A pattern rather than a signed certificate, as the link only has to carry it.
        // Neighbouring bytes differ, so a shifted copy would fail the comparison.
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = uint8_t(i * 7);
        m_Certificate = CZQCertificate(bytes);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        m_LinkP = std::make_unique<MarginLink>(m_EngineP.get());
        m_LinkP->Connect(CZQIPAddress(LoopbackAddress(), m_Peer.Port()));
        m_Fd = m_Peer.Accept();
        ASSERT_GE(m_Fd, 0);
        ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(OPTYPE_CONNECT, 1));
    }
    void TearDown() override
    {
        // The engine goes first, while the link it reports to still exists. A test that has
        // already released both leaves null pointers here, on which reset does nothing.
        m_EngineP.reset();
        m_LinkP.reset();
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // Reads one frame sent by the client, without its prefix; empty when the stream ends inside
    // the prefix. A prefix of 0x81 0x3B means 256 + 59 = 315 bytes.
    Bytes Take()
    {
        Bytes prefix = RecvExactly(m_Fd, 1);
        if (prefix.size() != 1)
            return {};
        size_t length = prefix[0];
        if (prefix[0] & 0x80)
        {
            Bytes low = RecvExactly(m_Fd, 1);
            if (low.size() != 1)
                return {};
            length = size_t(prefix[0] & 0x7F) << 8 | low[0];
        }
        return RecvExactly(m_Fd, length);
    }
    // Adds only the length prefix. A body that should travel encrypted must have gone through
    // SealPacket before.
    void Put(const Bytes& body) { ASSERT_TRUE(SendAll(m_Fd, Frame(body))); }
    // The client's connect request, checked.
    void TakeConnectRequest()
    {
        // Certificate and key pair are set before the request: the request carries the first, and
        // the challenge that answers it can be opened only with the second.
        m_LinkP->SetCertificate(m_Certificate);
        ASSERT_TRUE(m_LinkP->SetKeyPair(m_Pair.n, m_Pair.e, m_Pair.d));
        m_LinkP->SendConnectRequest();
        Bytes request = Take();
        // Three fixed bytes, two of block length, then the certificate, which therefore starts at
        // byte 5.
        ASSERT_EQ(3u + 2u + ZQ_CERTIFICATE_SIZE, request.size());
        EXPECT_EQ(1, request[0]);
        EXPECT_EQ(0, std::memcmp(request.data() + 5, m_Certificate.GetBytes(), ZQ_CERTIFICATE_SIZE));
    }
    // Reads off whatever the client still sent and tells whether it then closed the stream.
    bool StreamEnded()
    {
        bool ended = false;
        RecvToEnd(m_Fd, &ended);
        return ended;
    }

    CapturedLog m_Captured;
    Listener m_Peer;
    KeyPair m_Pair;
    CZQCertificate m_Certificate;
    // Held by pointers so that the engine can be destroyed before the link; plain members would go
    // in the opposite order.
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<MarginLink> m_LinkP;
    int m_Fd = -1;
};

// The three keys differ, so a packet that opens under one of them shows which key sealed it.
const uint8_t kKey1[16] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
const uint8_t kKey2[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};
const uint8_t kKey3[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0xAA, 0xBB, 0xCC, 0xDD, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4};
const uint8_t kSecret1[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x50};
const uint8_t kSecret2[16] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x60};

TEST_F(CertConnectionTest, HandshakeEncryptsBothWaysReKeysAndTakesANewSessionKey)
{
    TakeConnectRequest();
    Put(Challenge(m_Pair, kKey1, kSecret1));

    // The response already travels under the new key.
    std::optional<Bytes> response = OpenPacket(Take(), kKey1);
    ASSERT_TRUE(response);
    // Id 3 and the 16 bytes of the secret.
    ASSERT_EQ(17u, response->size());
    EXPECT_EQ(3, (*response)[0]);
    EXPECT_EQ(0, std::memcmp(response->data() + 1, kSecret1, 16));
    EXPECT_EQ(0, std::memcmp(m_LinkP->GetSessionKey(), kKey1, 16));

    // Id 4 and a four-byte status; zero is success.
    Put(SealPacket({4, 0, 0, 0, 0}, kKey1));
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(OPTYPE_CERTCONNECT, 1));
    EXPECT_TRUE(m_LinkP->IsSecured());

    // Other messages reach the subclass; what the client sends is sealed.
    Put(SealPacket({9, 1, 2, 3}, kKey1));
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(kAppMessage, 1));
    m_LinkP->SendBody({12, 34, 56});
    // A packet that does not open becomes an empty body here and so fails as a plain mismatch.
    EXPECT_EQ((Bytes{12, 34, 56}), OpenPacket(Take(), kKey1).value_or(Bytes{}));

    // A second challenge re-keys: the response goes under the new key, old-key packets still open.
    Put(SealPacket(Challenge(m_Pair, kKey2, kSecret2), kKey1));
    response = OpenPacket(Take(), kKey2);
    ASSERT_TRUE(response);
    EXPECT_EQ(0, std::memcmp(response->data() + 1, kSecret2, 16));
    Put(SealPacket({9, 4}, kKey1));
    Put(SealPacket({9, 5}, kKey2));
    // The count runs over the whole test: one message from before and these two, one under each
    // key.
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(kAppMessage, 3));

    // A new session key changes what the connection hands out, not the stream's key.
    Put(SealPacket({5, 0xAA, 0xBB, 0xCC, 0xDD, 0xAA, 0xBB, 0xCC, 0xDD, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4}, kKey2));
    // Packets are handled in order, so once this message is counted the key change sent before it
    // has been handled too.
    Put(SealPacket({9, 6}, kKey2));
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(kAppMessage, 4));
    EXPECT_EQ(0, std::memcmp(m_LinkP->GetSessionKey(), kKey3, 16));
    // The sent packet must still open under the second key, although the session key handed out is
    // now the third.
    m_LinkP->SendBody({77});
    EXPECT_EQ((Bytes{77}), OpenPacket(Take(), kKey2).value_or(Bytes{}));
}

TEST_F(CertConnectionTest, TheSessionKeyIsWipedWithTheConnection)
{
    TakeConnectRequest();
    Put(Challenge(m_Pair, kKey1, kSecret1));
    ASSERT_TRUE(OpenPacket(Take(), kKey1));
    const uint8_t* keyP = m_LinkP->GetSessionKey();
    // Checked while the link lives, or a key that was never stored would pass for a wiped one.
    ASSERT_EQ(0, std::memcmp(keyP, kKey1, 16));
    m_EngineP.reset();
    m_LinkP.reset();
    // Secret storage stays mapped after release.
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(keyP, zero, 16));
}

TEST_F(CertConnectionTest, ARefusedConnectReplyLeavesTheLinkUnsecured)
{
    TakeConnectRequest();
    Put(Challenge(m_Pair, kKey1, kSecret1));
    ASSERT_TRUE(OpenPacket(Take(), kKey1));
    // The status is low byte first: 02 00 00 19 reads as 0x19000002, the code expected below.
    Put(SealPacket({4, 0x02, 0x00, 0x00, 0x19}, kKey1));
    // A refusal completes the same operation as a success, so the wait is the same and only the
    // result tells them apart.
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(OPTYPE_CERTCONNECT, 1));
    EXPECT_FALSE(m_LinkP->IsSecured());
    for (const Recorder::Event& e : m_LinkP->m_Rec.Events())
        if (e.m_Type == OPTYPE_CERTCONNECT) {
            EXPECT_EQ(ZQAUTH_LOGINTYPENOTACCEPTED, e.m_Result);
        }
}

TEST_F(CertConnectionTest, ASuccessBeforeAnyChallengeIsNotTrusted)
{
    TakeConnectRequest();
    Put({4, 0, 0, 0, 0});  // in clear, before any challenge
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(OPTYPE_CERTCONNECT, 1));
    EXPECT_FALSE(m_LinkP->IsSecured());
    for (const Recorder::Event& e : m_LinkP->m_Rec.Events())
        if (e.m_Type == OPTYPE_CERTCONNECT) {
            // Any error will do; the test does not fix which one.
            EXPECT_NE(ZQ_OK, e.m_Result);
        }
    EXPECT_TRUE(StreamEnded());
}

TEST_F(CertConnectionTest, AChallengeForAnotherKeyPairShowsTheBoxAndCloses)
{
    std::vector<std::string> boxes;
    std::mutex boxMutex;
    // Takes the place of the real box and answers at once, so nothing waits for a user. The lock
    // is there because the link may show the box from another thread than the test's.
    zqplatform::CZQScopedMessageBoxSink sink([&](const char* caption, const char* text, unsigned type) {
        std::lock_guard<std::mutex> g(boxMutex);
        boxes.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
        return zqplatform::ZQ_IDOK;
    });
    TakeConnectRequest();
    // Sealed to a fresh pair while the link holds m_Pair, so the OAEP decoding fails.
    Put(Challenge(MakeKeyPair(), kKey1, kSecret1));
    EXPECT_TRUE(StreamEnded());
    ASSERT_TRUE(m_LinkP->m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    std::lock_guard<std::mutex> g(boxMutex);
    ASSERT_EQ(1u, boxes.size());
    // Caption, text and type as joined by the sink above.
    EXPECT_EQ("Error|Failed to decrypt challenge blob from server!|0", boxes[0]);
    EXPECT_FALSE(m_LinkP->IsSecured());
}

TEST_F(CertConnectionTest, AChallengeWithoutAKeyPairIsRefusedSafely)
{
    zqplatform::CZQScopedMessageBoxSink sink([](const char*, const char*, unsigned) { return zqplatform::ZQ_IDOK; });
    // Sent directly, since TakeConnectRequest would set a certificate and key pair first.
    m_LinkP->SendConnectRequest();
    Bytes request = Take();
    ASSERT_EQ(3u, request.size());  // no certificate: the field is absent
    // A block offset of zero says that no block follows.
    EXPECT_EQ(0, request[1] | request[2]);
    Put(Challenge(m_Pair, kKey1, kSecret1));
    // With no private exponent the challenge cannot be opened, and the link must end the stream
    // instead of going on.
    EXPECT_TRUE(StreamEnded());
}

} // namespace
