/*
 * Seals packets under a session key and opens them again, both singly and for the two directions
 * of a stream connection. EncryptPacket puts a header of checksum, payload length and time before
 * the payload and encrypts according to the style; DecryptPacket reverses this through a sink that
 * splits off the header and sums the rest. CSessionKeyDecryptor holds several keys, newest first,
 * so packets under an older key still open during a key change. The stream module wraps each
 * direction in a helper with its own lock. Style and IV use are not recorded in a packet, so both
 * ends need the same settings.
 */
#include "libzqcrypto/sessionkeyencryption.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <crypto++/randpool.h>

#include "libzqbase/outputredir.h"
#include "libzqcrypto/filters.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqtcpconnection.h"
#include "platform/clock/clock.h"
#include "platform/random/random.h"

// In seconds; 0 turns the age check in DecryptPacket off.
CConsoleInt g_PacketLifespanVar("PacketLifespan", 0, "", 2);
// 0 sends header and payload in clear, 1 encrypts the header alone, and any other value encrypts
// both.
CConsoleInt g_UDPPacketEncryptionStyleVar("UDPPacketEncryptionStyle", 2, "", 2);
// Non-zero leaves the IV out of the packet, and both sides then start CBC from kZeroIV.
CConsoleInt g_StaticInitVectorVar("StaticInitVector", 0, "", 2);

namespace {

// Also the placeholder given when a key is bound to the CBC object; Resynchronize replaces it
// before each encrypted packet.
const uint8_t kZeroIV[ZQ_PACKET_IV_SIZE] = {};

// Stored byte by byte, low byte first, so the layout depends neither on the host's byte order nor
// on alignment: 0x1234 becomes 34 12.
void Put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The CRC-32 value of a finished Crypto++ CRC32, whose digest bytes run least
// significant first.
uint32_t FinishCrc(CryptoPP::CRC32 &crc)
{
    uint8_t digest[4];
    crc.Final(digest);
    return Get32(digest);
}

uint32_t NowSeconds()
{
    return static_cast<uint32_t>(zqplatform::GetSystemTimeMs() / 1000);
}

const CZQIPAddress &PeerOrNone(const CZQIPAddress *fromP)
{
    // Static, so the returned reference stays valid after the call.
    static const CZQIPAddress s_None;
    return fromP ? *fromP : s_None;
}

// The process's pool for IVs, seeded once from the operating system.
std::mutex s_RandomLock;

void RandomIV(uint8_t *ivP)
{
    // Held over seeding and drawing alike, because all encryptors share the one pool and its state
    // changes with each draw.
    std::lock_guard<std::mutex> guard(s_RandomLock);
    static CryptoPP::RandomPool *s_PoolP = nullptr;
    try
    {
        if (!s_PoolP)
        {
            static CryptoPP::RandomPool s_Pool;
            uint8_t seed[32];
            if (!zqplatform::CryptGenRandom(seed, sizeof(seed)))
                ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
                       "CPacketEncryptor::ChooseIV(): The system's random generator failed; IVs rest on the pool's own state.\n");
            s_Pool.IncorporateEntropy(seed, sizeof(seed));
            std::memset(seed, 0, sizeof(seed));
            // Set only after the seed went in, so if seeding throws, the next call tries it again.
            s_PoolP = &s_Pool;
        }
        s_PoolP->GenerateBlock(ivP, ZQ_PACKET_IV_SIZE);
    }
    catch (const CryptoPP::Exception &e)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketEncryptor::ChooseIV(): %s\n", e.what());
        // The pool failed, so the IV is drawn straight from the system's generator instead.
        zqplatform::CryptGenRandom(ivP, ZQ_PACKET_IV_SIZE);
    }
}

}  // namespace

int ZQPacketEncryptionStyle(bool stream)
{
    // Streams ignore the console variable, which governs UDP packets only.
    if (stream)
        return 2;
    int style = g_UDPPacketEncryptionStyleVar.GetValue();
    return style == 0 || style == 1 ? style : 2;
}

// Gives the exact size EncryptPacket will produce, so that a packet too large is refused before a
// byte is written. In style 1 the header and its padding fill one 16-byte block. In the default
// style padding always adds 1 to 16 bytes: with a 10-byte header and no IV, 100 payload bytes give
// 16 * (110 / 16 + 1) = 112, and 6 payload bytes give 32, the second block being all padding.
size_t ZQEncryptedPacketSize(int style, bool withIV, size_t length)
{
    const size_t iv = withIV ? ZQ_PACKET_IV_SIZE : 0;
    switch (style)
    {
    case 0:
        return ZQ_PACKET_HEADER_SIZE + length;
    case 1:
        return iv + 16 + length;
    default:
        return iv + 16 * ((ZQ_PACKET_HEADER_SIZE + length) / 16 + 1);
    }
}

size_t CZQBoundedArraySink::Put2(const CryptoPP::byte *inString, size_t length, int, bool)
{
    // m_Length never passes m_Capacity, so this cannot wrap. With 96 of 100 bytes used, a Put of
    // 16 stores 4 and sets the overflow flag.
    size_t room = m_Capacity - m_Length;
    size_t n = std::min(room, length);
    if (n)
        std::memcpy(m_BufferP + m_Length, inString, n);
    m_Length += n;
    if (n < length)
        m_Overflowed = true;
    // Zero tells Crypto++ that all input was taken, even when some was dropped; the caller learns
    // of the loss from Overflowed.
    return 0;
}

// Collects the header first, however the filter cuts its output into pieces, and passes only the
// payload on. The payload reaches the output before the checksum can be compared, so a caller must
// discard the output when the packet fails.
size_t CZQChecksumSink::Put2(const CryptoPP::byte *inString, size_t length, int messageEnd, bool blocking)
{
    if (m_HeaderLength < ZQ_PACKET_HEADER_SIZE && length)
    {
        size_t n = std::min(ZQ_PACKET_HEADER_SIZE - m_HeaderLength, length);
        std::memcpy(m_Header + m_HeaderLength, inString, n);
        m_HeaderLength += n;
        inString += n;
        length -= n;
        // The first four bytes hold the checksum itself and so stay out of the sum, as in
        // EncryptPacket.
        if (m_HeaderLength == ZQ_PACKET_HEADER_SIZE)
            m_Crc.Update(m_Header + 4, ZQ_PACKET_HEADER_SIZE - 4);
    }
    if (length)
    {
        m_Crc.Update(inString, length);
        m_Output.Put2(inString, length, 0, blocking);
    }
    (void)messageEnd;
    return 0;
}

uint32_t CZQChecksumSink::GetHeaderChecksum() const
{
    // The header getters mean something only once HeaderComplete is true.
    return Get32(m_Header);
}

uint32_t CZQChecksumSink::GetHeaderLength() const
{
    return static_cast<uint32_t>(m_Header[4]) | (static_cast<uint32_t>(m_Header[5]) << 8);
}

uint32_t CZQChecksumSink::GetHeaderTime() const
{
    return Get32(m_Header + 6);
}

uint32_t CZQChecksumSink::GetChecksum()
{
    // Final restarts the CRC, so this gives the packet's sum only on the first call.
    return FinishCrc(m_Crc);
}

CPacketEncryptor::CPacketEncryptor(const uint8_t *keyP, size_t length)
{
    SetKey(keyP, length);
}

// The length is tested before the cipher is touched, so a key of the wrong size leaves the earlier
// key in force.
bool CPacketEncryptor::SetKey(const uint8_t *keyP, size_t length)
{
    // Session keys are 16 bytes; the cipher would take a shorter one zero-padded.
    if (length != ZQ_SESSION_KEY_SIZE || !m_Cipher.InstallKey(keyP, length))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketEncryptor::SetKey(): Refused a session key of %u bytes.\n",
               static_cast<unsigned>(length));
        return false;
    }
    try
    {
        m_CBC.SetCipherWithIV(m_Cipher, kZeroIV);
    }
    catch (const CryptoPP::Exception &e)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketEncryptor::SetKey(): %s\n", e.what());
        return false;
    }
    std::memset(m_IV, 0, sizeof(m_IV));
    return true;
}

// EncryptPacket sends m_IV as it stands, so this has to run before each packet; under one key a
// repeated IV would make equal packet beginnings encrypt alike.
void CPacketEncryptor::ChooseIV()
{
    if (g_StaticInitVectorVar.GetValue() != 0)
        std::memset(m_IV, 0, sizeof(m_IV));
    else
        RandomIV(m_IV);
}

// Appends one sealed packet to output. The checks up front refuse without writing anything, but an
// exception later can leave part of a packet there, so output counts only when this returns true.
bool CPacketEncryptor::EncryptPacket(bool stream, const uint8_t *dataP, size_t length, const CZQIPAddress *fromP,
                                     CryptoPP::BufferedTransformation &output, size_t capacity)
{
    const CZQIPAddress &peer = PeerOrNone(fromP);
    const int style = ZQPacketEncryptionStyle(stream);
    // Style 0 has no cipher and therefore no IV, whatever the variable says.
    const bool withIV = style > 0 && g_StaticInitVectorVar.GetValue() == 0;
    const size_t size = ZQEncryptedPacketSize(style, withIV, length);
    if (style > 0 && !IsKeyed())
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "CPacketEncryptor::EncryptPacket(): No session key for the packet to %d.%d.%d.%d:%d.  Discarding.\n",
               ZQ_IPADDR_ARGS(peer));
        return false;
    }
    if (size > capacity || (length && !dataP))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "CPacketEncryptor::EncryptPacket(): Payload of %u bytes to %d.%d.%d.%d:%d makes a packet of %u bytes, more "
               "than %u.  Discarding.\n",
               static_cast<unsigned>(length), ZQ_IPADDR_ARGS(peer), static_cast<unsigned>(size),
               static_cast<unsigned>(capacity));
        return false;
    }

    uint8_t header[ZQ_PACKET_HEADER_SIZE];
    // Header layout: checksum in bytes 0 to 3, payload length in 4 and 5, time in 6 to 9. The
    // checksum is filled in last because it covers the other two fields and the payload.
    Put16(header + 4, static_cast<uint32_t>(length & 0xFFFF));
    Put32(header + 6, NowSeconds());
    CryptoPP::CRC32 crc;
    crc.Update(header + 4, ZQ_PACKET_HEADER_SIZE - 4);
    if (length)
        crc.Update(dataP, length);
    Put32(header, FinishCrc(crc));

    try
    {
        if (style == 0)
        {
            output.Put(header, sizeof(header));
            if (length)
                output.Put(dataP, length);
            return true;
        }
        if (withIV)
            output.Put(m_IV, sizeof(m_IV));
        // Restarting the chain for each packet lets the receiver open it without having seen the
        // ones before.
        m_CBC.Resynchronize(withIV ? m_IV : kZeroIV);
        // The filter owns and deletes the Redirector, which merely refers to output, so output
        // outlives the filter.
        CZQStreamTransformationFilter filter(m_CBC, new CryptoPP::Redirector(output),
                                             CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
        filter.Put(header, sizeof(header));
        if (style == 2 && length)
            filter.Put(dataP, length);
        // The padded last block comes out only here, so in style 1 the clear payload has to be put
        // after this call to land behind the header block.
        filter.MessageEnd();
        if (style == 1 && length)
            output.Put(dataP, length);
    }
    catch (const CryptoPP::Exception &e)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CPacketEncryptor::EncryptPacket(): %s\n", e.what());
        return false;
    }
    return true;
}

size_t CPacketEncryptor::EncryptStreamPacket(const uint8_t *dataP, size_t length, const CZQIPAddress *fromP,
                                             uint8_t *outP, size_t capacity)
{
    ChooseIV();
    CZQBoundedArraySink sink(outP, capacity);
    // The result 0 is free to mean failure, because a sealed stream packet holds at least one
    // cipher block.
    if (!EncryptPacket(true, dataP, length, fromP, sink, capacity) || sink.Overflowed())
        return 0;
    return sink.GetLength();
}

namespace {

// Runs one byte-buffer step from a packet's payload into a new packet.
template <class Step>
CZQPacket *IntoNewPacket(const CZQPacket *packetP, const char *who, Step step)
{
    if (!packetP)
        return nullptr;
    CZQPacket *outP = CZQPacket::Create();
    if (!outP)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "%s: No packet left for the result.  Discarding.\n", who);
        return nullptr;
    }
    // A step returns the number of bytes it wrote, with 0 for failure; the new packet is then
    // released and null returned. On success the caller owns the one reference.
    size_t length = step(packetP->GetPayload(), packetP->GetLength(), outP->GetPayload(), CZQPacketData::MAX_PACKET_LEN);
    if (length == 0 || !outP->SetLength(static_cast<uint32_t>(length)))
    {
        outP->Release();
        return nullptr;
    }
    return outP;
}

}  // namespace

CZQPacket *CPacketEncryptor::EncryptStreamPacket(const CZQPacket *packetP, const CZQIPAddress *fromP)
{
    return IntoNewPacket(packetP, "CPacketEncryptor::EncryptStreamPacket()",
                         [&](const uint8_t *inP, size_t length, uint8_t *outP, size_t capacity) {
                             return EncryptStreamPacket(inP, length, fromP, outP, capacity);
                         });
}

// A refused key leaves the object unkeyed, which AddKey checks before keeping it.
CPacketDecryptor::CPacketDecryptor(const uint8_t *keyP, size_t length)
{
    if (length == ZQ_SESSION_KEY_SIZE && m_Cipher.InstallKey(keyP, length))
    {
        try
        {
            m_CBC.SetCipherWithIV(m_Cipher, kZeroIV);
        }
        catch (const CryptoPP::Exception &e)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketDecryptor::CPacketDecryptor(): %s\n", e.what());
        }
    }
}

// Writes the payload to output while decrypting and judges the packet afterwards, so on false
// output may hold bytes that must not be used.
bool CPacketDecryptor::DecryptPacket(bool stream, const uint8_t *dataP, size_t size, const CZQIPAddress *fromP,
                                     CryptoPP::BufferedTransformation &output)
{
    const CZQIPAddress &peer = PeerOrNone(fromP);
    // This minimum also keeps size - ivLength below from wrapping.
    if (size < ZQ_PACKET_IV_SIZE || !dataP)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "CPacketDecryptor::DecryptPacket(): Received packet of size %u from %d.%d.%d.%d:%d.  Minimum encrypted "
               "packet size is %u.  Discarding.\n",
               static_cast<unsigned>(size), ZQ_IPADDR_ARGS(peer), static_cast<unsigned>(ZQ_PACKET_IV_SIZE));
        return false;
    }

    const int style = ZQPacketEncryptionStyle(stream);
    if (style > 0 && !IsKeyed())
        return false;
    CZQChecksumSink check(output);
    bool badCiphertext = false;
    try
    {
        if (style == 0)
            check.Put(dataP, size);
        else
        {
            const size_t ivLength = g_StaticInitVectorVar.GetValue() != 0 ? 0 : ZQ_PACKET_IV_SIZE;
            m_CBC.Resynchronize(ivLength ? dataP : kZeroIV);
            CZQStreamTransformationFilter filter(m_CBC, new CryptoPP::Redirector(check),
                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
            const uint8_t *bodyP = dataP + ivLength;
            const size_t body = size - ivLength;
            if (style == 2)
            {
                filter.Put(bodyP, body);
                filter.MessageEnd();
            }
            else
            {
                // In style 1 only the first block is encrypted. A shorter body reaches the filter
                // as a partial block and fails there.
                filter.Put(bodyP, std::min<size_t>(16, body));
                filter.MessageEnd();
                // The clear payload only follows a header that decrypted whole;
                // it must never be taken for the header itself.
                if (check.HeaderComplete() && body > 16)
                    check.Put(bodyP + 16, body - 16);
            }
            badCiphertext = filter.BadCiphertext();
        }
    }
    catch (const CryptoPP::Exception &e)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CPacketDecryptor::DecryptPacket(): %s\n", e.what());
        return false;
    }

    // Without a whole header the filter has already said why.
    if (!check.HeaderComplete())
        return false;

    const uint32_t lifespan = static_cast<uint32_t>(g_PacketLifespanVar.GetValue());
    // With a lifespan of 30 at second 1000, a packet stamped 969 is dropped and one stamped 970 is
    // kept.
    if (lifespan != 0 && check.GetHeaderTime() < NowSeconds() - lifespan)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "CPacketDecryptor::DecryptPacket(): Received expired packet from %d.%d.%d.%d:%d!  Discarding.\n",
               ZQ_IPADDR_ARGS(peer));
        return false;
    }
    if (check.GetChecksum() != check.GetHeaderChecksum())
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "CPacketDecryptor::DecryptPacket(): Received packet from %d.%d.%d.%d:%d with invalid checksum!  "
               "Discarding.\n",
               ZQ_IPADDR_ARGS(peer));
        return false;
    }
    // A damaged last block (even one that held only padding) fails the packet; the filter has
    // said why.
    return !badCiphertext;
}

CSessionKeyDecryptor::CSessionKeyDecryptor(const uint8_t *keyP, size_t length)
{
    AddKey(keyP, length);
}

CSessionKeyDecryptor::~CSessionKeyDecryptor() = default;

bool CSessionKeyDecryptor::AddKey(const uint8_t *keyP, size_t length)
{
    std::unique_ptr<CPacketDecryptor> key(new CPacketDecryptor(keyP, length));
    if (!key)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketDecryptor::AddKey(): No memory for another session key.\n");
        return false;
    }
    if (!key->IsKeyed())
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CPacketDecryptor::AddKey(): Refused a session key of %u bytes.\n",
               static_cast<unsigned>(length));
        return false;
    }
    // The newest key sits at index 0, where it is tried first; the older ones move back by one.
    m_Keys.insert(m_Keys.begin(), std::move(key));
    return true;
}

// Decides when older keys can go, from the position of the key that opened a packet. A packet
// under an older key shows the peer still uses it, so the count starts again; when the count for
// the newest key reaches the limit, only index 0 is kept.
void CSessionKeyDecryptor::OnOpened(size_t position)
{
    if (m_Keys.size() <= 1)
        return;
    if (position > 0)
    {
        m_NewestKeyCount = 0;
        return;
    }
    if (++m_NewestKeyCount >= ZQ_NEWEST_KEY_PACKETS_TO_DROP_OLD)
        m_Keys.resize(1);
}

size_t CSessionKeyDecryptor::DecryptStreamPacket(const uint8_t *dataP, size_t size, const CZQIPAddress *fromP,
                                                 uint8_t *outP, size_t capacity)
{
    CZQBoundedArraySink sink(outP, capacity);
    for (size_t i = 0; i < m_Keys.size(); ++i)
    {
        // Each key starts from an empty buffer, so nothing a failed key wrote counts towards the
        // next result.
        sink.Reset();
        // A packet that opens with an empty payload counts as not opened, since 0 is the failure
        // result here.
        if (m_Keys[i]->DecryptPacket(true, dataP, size, fromP, sink) && sink.GetLength() > 0 && !sink.Overflowed())
        {
            OnOpened(i);
            return sink.GetLength();
        }
        // What a failed key wrote is not a payload.
        std::memset(outP, 0, std::min(capacity, sink.GetLength()));
    }
    m_NewestKeyCount = 0;
    return 0;
}

CZQPacket *CSessionKeyDecryptor::DecryptStreamPacket(const CZQPacket *packetP, const CZQIPAddress *fromP)
{
    return IntoNewPacket(packetP, "CSessionKeyDecryptor::DecryptStreamPacket()",
                         [&](const uint8_t *inP, size_t size, uint8_t *outP, size_t capacity) {
                             return DecryptStreamPacket(inP, size, fromP, outP, capacity);
                         });
}

namespace {

// The one step each helper of the module runs on a packet: a new packet with
// one reference, or null when the packet is discarded.
CZQPacket *Step(CSessionKeyDecryptor &keys, const CZQPacket *packetP, const CZQIPAddress *peerP)
{
    // The two overloads let the helper template serve either direction, picked by the type of its
    // state.
    return keys.DecryptStreamPacket(packetP, peerP);
}

CZQPacket *Step(CPacketEncryptor &encryptor, const CZQPacket *packetP, const CZQIPAddress *peerP)
{
    return encryptor.EncryptStreamPacket(packetP, peerP);
}

// A helper of the module over its state (the session's keys for reading, the
// current key for writing), which a lock of its own guards. The module's
// connection names the peer in log lines.
template <class State>
class CSessionKeyHelper : public CStreamPacketHelper, public CZQPoolAllocated<CSessionKeyHelper<State>>
{
public:
    // Runs while the module is still being constructed, so the pointer is only stored here and
    // first used in Process.
    CSessionKeyHelper(const CStreamPacketEncryptionModule *moduleP, const uint8_t *keyP, size_t length)
        : CStreamPacketHelper(""), m_State(keyP, length), m_ModuleP(moduleP)
    {
    }

    void Process(CZQPacket *packetP) override
    {
        CZQPacket *resultP = nullptr;
        if (packetP)
        {
            const CZQTCPConnection *ownerP = m_ModuleP->GetOwner();
            // Keeps SetSessionKey from changing the state while a packet is being worked on.
            CZQAutoLock lock(m_Lock);
            resultP = Step(m_State, packetP, ownerP ? &ownerP->GetRemoteAddress() : nullptr);
        }
        // The result is a fresh packet, so the header flag has to be carried over. A non-null
        // result implies a non-null packetP.
        if (resultP)
            resultP->SetHasHeader(packetP->HasHeader());
        // Handed on outside the lock; the next helper takes its own reference.
        Forward(resultP);
        if (resultP)
            resultP->Release();
    }

    // Lock and state are public so that SetSessionKey can hold both helpers' locks at once.
    CZQCriticalSection m_Lock;
    State m_State;

private:
    const CStreamPacketEncryptionModule *m_ModuleP;
};

using CSessionKeyReadHelper = CSessionKeyHelper<CSessionKeyDecryptor>;
using CSessionKeyWriteHelper = CSessionKeyHelper<CPacketEncryptor>;

}  // namespace

CStreamPacketEncryptionModule::CStreamPacketEncryptionModule(const uint8_t *keyP, size_t length)
    : CStreamPacketModule(new CSessionKeyReadHelper(this, keyP, length), new CSessionKeyWriteHelper(this, keyP, length))
{
}

bool CStreamPacketEncryptionModule::SetSessionKey(const uint8_t *keyP, size_t length)
{
    // The casts rely on the constructor having installed exactly these two helper types.
    auto *readerP = static_cast<CSessionKeyReadHelper *>(GetReadHelper());
    auto *writerP = static_cast<CSessionKeyWriteHelper *>(GetWriteHelper());
    if (!readerP || !writerP)
        return false;
    // Each side takes the new key between two packets, never during one.
    CZQAutoLock readLock(readerP->m_Lock);
    // Process holds just one of these locks, so taking both here, read side first, cannot deadlock
    // with it.
    CZQAutoLock writeLock(writerP->m_Lock);
    // The reader goes first and keeps its older keys for packets still on the way, while the
    // writer replaces its key outright. If the reader refuses the key, the writer stays on the old
    // one.
    if (!readerP->m_State.AddKey(keyP, length))
        return false;
    return writerP->m_State.SetKey(keyP, length);
}
