#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include "libzqbase/logcapture.h"
#include "libzqcrypto/sessionkeyencryption.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqnet/zqipaddress.h"
#include "platform/clock/clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNow = 1800000000;  // the injected clock's time, seconds

const uint8_t kKeyA[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kKeyB[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
const uint8_t kKeyC[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

Bytes Payload(size_t n, int seed = 1)
{
    Bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(i * 13 + seed);
    return p;
}

// The peer's side of the format, built from Crypto++'s own Twofish and
// zlib's CRC-32 without the system's code.
Bytes BuildFrame(int style, const uint8_t *key, const uint8_t *iv, bool carryIV, const Bytes &payload, uint32_t time)
{
    uint8_t header[10];
    header[4] = static_cast<uint8_t>(payload.size());
    header[5] = static_cast<uint8_t>(payload.size() >> 8);
    for (int i = 0; i < 4; ++i)
        header[6 + i] = static_cast<uint8_t>(time >> (8 * i));
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, header + 4, 6);
    if (!payload.empty())  // zlib answers 0 for a null buffer
        crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<uint8_t>(crc >> (8 * i));

    Bytes frame;
    if (style == 0)
    {
        frame.assign(header, header + 10);
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }
    if (carryIV)
        frame.assign(iv, iv + 16);
    std::string plain(reinterpret_cast<const char *>(header), 10), cipher;
    if (style == 2)
        plain.append(payload.begin(), payload.end());
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption cbc(key, 16, iv);
    CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(cipher)));
    frame.insert(frame.end(), cipher.begin(), cipher.end());
    if (style == 1)
        frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class SessionKeyEncryptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zqplatform::SetClock(&m_Clock);
        g_VerboseVar.SetValue(8);
        m_Capture = std::make_unique<CZQLogCapture>();
    }
    void TearDown() override
    {
        m_Capture.reset();
        zqplatform::SetClock(nullptr);
        g_VerboseVar.SetValue(0);
        g_StaticInitVectorVar.SetValue(0);
        g_UDPPacketEncryptionStyleVar.SetValue(2);
        g_PacketLifespanVar.SetValue(0);
    }

    // Encrypts through the system's encryptor in the datagram form (style
    // from the console variable) or the stream form.
    Bytes Encrypt(CPacketEncryptor &enc, const Bytes &payload, bool stream)
    {
        Bytes out(4096);
        CZQBoundedArraySink sink(out.data(), out.size());
        enc.ChooseIV();
        EXPECT_TRUE(enc.EncryptPacket(stream, payload.data(), payload.size(), &m_Peer, sink, out.size()));
        out.resize(sink.GetLength());
        return out;
    }

    Bytes Open(CSessionKeyDecryptor &dec, const Bytes &frame)
    {
        Bytes out(4096);
        size_t n = dec.DecryptStreamPacket(frame.data(), frame.size(), &m_Peer, out.data(), out.size());
        out.resize(n);
        return out;
    }

    // Every line the code logs lands here, none on the test's output.
    std::unique_ptr<CZQLogCapture> m_Capture;
    zqplatform::CZQManualClock m_Clock{1000, int64_t(kNow) * 1000};
    CZQIPAddress m_Peer{htonl(0x7F000001), 4321};
};

// Every style, with and without a carried IV, against frames built
// independently; and the system's decryptor reads the independent frames.
TEST_F(SessionKeyEncryptionTest, StylesMatchIndependentFramesByteForByte)
{
    for (int staticIV : {1, 0})
        for (int style : {0, 1, 2})
            for (size_t n : {0u, 1u, 5u, 6u, 22u, 100u, 1024u, 4000u})
            {
                SCOPED_TRACE("static IV " + std::to_string(staticIV) + ", style " + std::to_string(style) + ", " +
                             std::to_string(n) + " bytes");
                g_StaticInitVectorVar.SetValue(staticIV);
                g_UDPPacketEncryptionStyleVar.SetValue(style);
                CPacketEncryptor enc(kKeyA, 16);
                Bytes payload = Payload(n, style + 1);
                Bytes frame = Encrypt(enc, payload, false);

                const bool carryIV = style > 0 && !staticIV;
                const uint8_t zero[16] = {};
                const uint8_t *iv = carryIV ? frame.data() : zero;
                ASSERT_GE(frame.size(), carryIV ? 16u : 0u);
                Bytes expected = BuildFrame(style, kKeyA, iv, carryIV, payload, kNow);
                EXPECT_EQ(frame, expected);
                EXPECT_EQ(frame.size(), ZQEncryptedPacketSize(style, carryIV, n));

                CPacketDecryptor dec(kKeyA, 16);
                Bytes out(4096);
                CZQBoundedArraySink sink(out.data(), out.size());
                // Below 16 bytes (short clear packets) nothing is read.
                const bool opens = expected.size() >= 16;
                EXPECT_EQ(dec.DecryptPacket(false, expected.data(), expected.size(), &m_Peer, sink), opens);
                out.resize(sink.GetLength());
                if (opens)
                {
                    EXPECT_EQ(out, payload);
                }
            }
}

// The stream form is style 2 whatever the datagram style says; with a random
// IV two packets of the same payload differ, and both open.
TEST_F(SessionKeyEncryptionTest, StreamFormRoundTrips)
{
    g_UDPPacketEncryptionStyleVar.SetValue(0);
    CPacketEncryptor enc(kKeyA, 16);
    CSessionKeyDecryptor dec(kKeyA, 16);
    for (int staticIV : {0, 1})
    {
        g_StaticInitVectorVar.SetValue(staticIV);
        for (size_t n : {1u, 6u, 15u, 16u, 100u, 1024u, 4069u})
        {
            SCOPED_TRACE(std::to_string(staticIV) + "/" + std::to_string(n));
            Bytes payload = Payload(n);
            Bytes a = Encrypt(enc, payload, true), b = Encrypt(enc, payload, true);
            const uint8_t zero[16] = {};
            EXPECT_EQ(a, BuildFrame(2, kKeyA, staticIV ? zero : a.data(), !staticIV, payload, kNow));
            if (!staticIV)
            {
                EXPECT_NE(a, b);
            }
            EXPECT_EQ(Open(dec, a), payload);
            EXPECT_EQ(Open(dec, b), payload);
        }
    }
    // Six payload bytes: the IV and two blocks.
    g_StaticInitVectorVar.SetValue(0);
    Bytes out(4096);
    Bytes six = Payload(6);
    EXPECT_EQ(enc.EncryptStreamPacket(six.data(), six.size(), &m_Peer, out.data(), out.size()), 48u);
}

// A payload that would not fit a 4096-byte packet is refused with a log line
// and nothing written.
TEST_F(SessionKeyEncryptionTest, OversizedPayloadIsRefused)
{
    CZQLogCapture &capture = *m_Capture;
    CPacketEncryptor enc(kKeyA, 16);
    Bytes out(4096, 0xEE);
    struct Case
    {
        int staticIV;
        size_t n, expected;
    } cases[] = {{0, 4069, 4096}, {0, 4070, 0}, {1, 4085, 4096}, {1, 4086, 0}, {0, 65536, 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.n);
        capture.Clear();
        g_StaticInitVectorVar.SetValue(c.staticIV);
        Bytes payload = Payload(c.n);
        EXPECT_EQ(enc.EncryptStreamPacket(payload.data(), payload.size(), &m_Peer, out.data(), out.size()), c.expected);
        if (!c.expected)
        {
            EXPECT_TRUE(capture.Contains("CPacketEncryptor::EncryptPacket(): Payload of " + std::to_string(c.n) +
                                         " bytes to 127.0.0.1:4321"));
        }
        else
            EXPECT_TRUE(capture.Lines().empty());
    }
    EXPECT_EQ(out[4095] == 0xEE, false);  // the 4096-byte packets filled the buffer exactly
}

TEST_F(SessionKeyEncryptionTest, ShortAndEmptyPacketsAreDiscarded)
{
    CZQLogCapture &capture = *m_Capture;
    CSessionKeyDecryptor dec(kKeyA, 16);
    CPacketEncryptor enc(kKeyA, 16);

    EXPECT_TRUE(Open(dec, Bytes(15, 1)).empty());
    EXPECT_EQ(capture.Texts(),
              std::vector<std::string>{"CPacketDecryptor::DecryptPacket(): Received packet of size 15 from "
                                       "127.0.0.1:4321.  Minimum encrypted packet size is 16.  Discarding.\n"});

    // An IV and nothing else: the filter reports the missing block.
    capture.Clear();
    EXPECT_TRUE(Open(dec, Bytes(16, 1)).empty());
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"StreamTransformationFilter: ciphertext length is not a "
                                                        "multiple of block size (length (0) != s (16)).\n"});

    // A well-formed packet with an empty payload opens to nothing: discarded.
    capture.Clear();
    Bytes empty = Encrypt(enc, Bytes(), true);
    EXPECT_EQ(empty.size(), 32u);
    EXPECT_TRUE(Open(dec, empty).empty());
}

TEST_F(SessionKeyEncryptionTest, PacketLifespan)
{
    CZQLogCapture &capture = *m_Capture;
    CPacketEncryptor enc(kKeyA, 16);
    CSessionKeyDecryptor dec(kKeyA, 16);
    Bytes payload = Payload(40);
    Bytes at30 = BuildFrame(2, kKeyA, Bytes(16, 7).data(), true, payload, kNow - 30);
    Bytes at31 = BuildFrame(2, kKeyA, Bytes(16, 7).data(), true, payload, kNow - 31);

    EXPECT_EQ(Open(dec, at31), payload);  // 0: no age is checked
    g_PacketLifespanVar.SetValue(30);
    EXPECT_EQ(Open(dec, at30), payload);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(Open(dec, at31).empty());
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"CPacketDecryptor::DecryptPacket(): Received expired packet "
                                                        "from 127.0.0.1:4321!  Discarding.\n"});
}

// Old keys keep opening packets until five in a row have opened with the
// newest; a packet under an older key, or one no key opens, restarts the count.
TEST_F(SessionKeyEncryptionTest, KeyHistory)
{
    CZQLogCapture &capture = *m_Capture;
    CPacketEncryptor encA(kKeyA, 16), encB(kKeyB, 16), encC(kKeyC, 16);
    CSessionKeyDecryptor dec(kKeyA, 16);
    Bytes payload = Payload(30);

    // One key: nothing to count.
    EXPECT_EQ(Open(dec, Encrypt(encA, payload, true)), payload);
    EXPECT_EQ(dec.GetNewestKeyCount(), 0);

    ASSERT_TRUE(dec.AddKey(kKeyB, 16));
    EXPECT_EQ(dec.GetKeyCount(), 2u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Open(dec, Encrypt(encB, payload, true)), payload);
    EXPECT_EQ(dec.GetNewestKeyCount(), 4);
    // An old-key packet still opens, and restarts the count.
    EXPECT_EQ(Open(dec, Encrypt(encA, payload, true)), payload);
    EXPECT_EQ(dec.GetNewestKeyCount(), 0);
    // So does a packet that no key opens.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Open(dec, Encrypt(encB, payload, true)), payload);
    EXPECT_TRUE(Open(dec, Encrypt(encC, payload, true)).empty());
    EXPECT_EQ(dec.GetNewestKeyCount(), 0);
    EXPECT_EQ(dec.GetKeyCount(), 2u);

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Open(dec, Encrypt(encB, payload, true)), payload);
    EXPECT_EQ(dec.GetKeyCount(), 1u);
    capture.Clear();
    EXPECT_TRUE(Open(dec, Encrypt(encA, payload, true)).empty());
    EXPECT_FALSE(capture.Lines().empty());

    // A third key while two are held: both older ones go together.
    ASSERT_TRUE(dec.AddKey(kKeyC, 16));
    EXPECT_EQ(Open(dec, Encrypt(encB, payload, true)), payload);
    ASSERT_TRUE(dec.AddKey(kKeyA, 16));
    EXPECT_EQ(dec.GetKeyCount(), 3u);
    EXPECT_EQ(Open(dec, Encrypt(encC, payload, true)), payload);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Open(dec, Encrypt(encA, payload, true)), payload);
    EXPECT_EQ(dec.GetKeyCount(), 1u);

    // Keys the cipher cannot take are refused, and the held key stays.
    EXPECT_FALSE(dec.AddKey(kKeyB, 15));
    EXPECT_EQ(dec.GetKeyCount(), 1u);
}

// Truncated, bit-flipped and wrong-key packets never open, and each leaves a
// log line.
TEST_F(SessionKeyEncryptionTest, DamagedPacketsAreRejectedWithALogLine)
{
    CZQLogCapture &capture = *m_Capture;
    CPacketEncryptor enc(kKeyA, 16);
    CSessionKeyDecryptor dec(kKeyA, 16);
    Bytes payload = Payload(70);
    Bytes good = Encrypt(enc, payload, true);
    ASSERT_EQ(good.size(), 16u + 96u);

    std::vector<Bytes> bad;
    for (size_t cut : {1u, 15u, 16u, 17u, 80u, 95u})
        bad.emplace_back(good.begin(), good.end() - static_cast<long>(cut));
    for (size_t bit = 0; bit < good.size() * 8; bit += 13)
    {
        Bytes b = good;
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        bad.push_back(b);
    }
    CPacketEncryptor other(kKeyB, 16);
    bad.push_back(Encrypt(other, payload, true));

    for (size_t i = 0; i < bad.size(); ++i)
    {
        SCOPED_TRACE(i);
        capture.Clear();
        EXPECT_TRUE(Open(dec, bad[i]).empty());
        EXPECT_FALSE(capture.Lines().empty());
        for (const auto &line : capture.Lines())
        {
            EXPECT_EQ(line.m_Channel, 1);
            EXPECT_EQ(line.m_Level, 4);
        }
    }
    // The wrong key fails on its padding or its checksum.
    EXPECT_TRUE(capture.Contains("invalid PKCS #7 block padding") || capture.Contains("with invalid checksum!"));
    EXPECT_EQ(Open(dec, good), payload);
}

// Every key that fails to open a packet says so: its padding line when the last block was bad,
// and its checksum line whenever the header came out whole.
TEST_F(SessionKeyEncryptionTest, EachFailedKeyLogsItsChecksumLine)
{
    CZQLogCapture &capture = *m_Capture;
    CSessionKeyDecryptor dec(kKeyA, 16);
    ASSERT_TRUE(dec.AddKey(kKeyB, 16));
    CPacketEncryptor stranger(kKeyC, 16);
    const Bytes payload = Payload(70);
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE(round);
        const Bytes packet = Encrypt(stranger, payload, true);
        capture.Clear();
        EXPECT_TRUE(Open(dec, packet).empty());
        size_t checksums = 0, paddings = 0;
        for (const std::string &line : capture.Texts())
        {
            checksums += line.find("with invalid checksum!  Discarding.") != std::string::npos;
            paddings += line.find("invalid PKCS #7 block padding") != std::string::npos;
        }
        EXPECT_EQ(checksums, 2u);
        EXPECT_LE(paddings, 2u);
        EXPECT_EQ(capture.Lines().size(), checksums + paddings);
    }
    EXPECT_EQ(dec.GetKeyCount(), 2u);
}

TEST_F(SessionKeyEncryptionTest, RefusedKeysLeaveNothingToEncryptWith)
{
    CZQLogCapture &capture = *m_Capture;
    CPacketEncryptor enc(kKeyA, 20);
    EXPECT_FALSE(enc.IsKeyed());
    EXPECT_TRUE(capture.Contains("CPacketEncryptor::SetKey(): Refused a session key of 20 bytes."));
    Bytes out(4096);
    Bytes payload = Payload(10);
    EXPECT_EQ(enc.EncryptStreamPacket(payload.data(), payload.size(), &m_Peer, out.data(), out.size()), 0u);
    EXPECT_TRUE(enc.SetKey(kKeyA, 16));
    EXPECT_GT(enc.EncryptStreamPacket(payload.data(), payload.size(), &m_Peer, out.data(), out.size()), 0u);
    EXPECT_FALSE(enc.SetKey(kKeyA, 0));
    EXPECT_TRUE(enc.IsKeyed());
}

// Packet in, new packet out, in both directions; what fails gives null and
// leaves the input packet to its holder.
TEST_F(SessionKeyEncryptionTest, PacketsThroughTheEncryptorAndDecryptor)
{
    CPacketEncryptor enc(kKeyA, 16);
    CSessionKeyDecryptor dec(kKeyA, 16);
    for (size_t n : {1u, 127u, 128u, 1000u, 4069u})
    {
        SCOPED_TRACE(n);
        CZQPacket *plainP = CZQPacket::Create();
        ASSERT_NE(plainP, nullptr);
        Bytes payload = Payload(n, 3);
        ASSERT_TRUE(plainP->SetLength(static_cast<uint32_t>(n)));
        std::memcpy(plainP->GetPayload(), payload.data(), n);

        CZQPacket *sealedP = enc.EncryptStreamPacket(plainP, &m_Peer);
        ASSERT_NE(sealedP, nullptr);
        EXPECT_EQ(sealedP->GetLength(), ZQEncryptedPacketSize(2, true, n));
        Bytes sealed(sealedP->GetPayload(), sealedP->GetPayload() + sealedP->GetLength());
        EXPECT_EQ(sealed, BuildFrame(2, kKeyA, sealed.data(), true, payload, kNow));

        CZQPacket *openedP = dec.DecryptStreamPacket(sealedP, &m_Peer);
        ASSERT_NE(openedP, nullptr);
        EXPECT_EQ(Bytes(openedP->GetPayload(), openedP->GetPayload() + openedP->GetLength()), payload);
        openedP->Release();

        // A damaged packet gives null.
        sealedP->GetPayload()[20] ^= 0x40;
        EXPECT_EQ(dec.DecryptStreamPacket(sealedP, &m_Peer), nullptr);
        sealedP->Release();
        plainP->Release();
    }

    // Too large to encrypt: null, and the input is untouched.
    CZQPacket *bigP = CZQPacket::Create();
    ASSERT_TRUE(bigP->SetLength(4070));
    EXPECT_EQ(enc.EncryptStreamPacket(bigP, &m_Peer), nullptr);
    EXPECT_EQ(bigP->GetLength(), 4070u);
    bigP->Release();
    // An empty payload opens to nothing: null.
    CZQPacket *emptyP = CZQPacket::Create();
    CZQPacket *sealedEmptyP = enc.EncryptStreamPacket(emptyP, &m_Peer);
    ASSERT_NE(sealedEmptyP, nullptr);
    EXPECT_EQ(dec.DecryptStreamPacket(sealedEmptyP, &m_Peer), nullptr);
    sealedEmptyP->Release();
    emptyP->Release();
}

}  // namespace
