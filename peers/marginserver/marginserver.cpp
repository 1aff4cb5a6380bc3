/*
 * Plays a margin server over TCP: it listens on one or more loopback addresses that share a port
 * and runs one thread for each connection. A session reads length-prefixed frames, opens them and
 * picks a handler by the first body byte. The handshake goes certificate, challenge, challenge
 * response, session request, and sending the challenge switches the link from plain to sealed
 * packets. Character requests then answer from the account table in the options, with refusals,
 * silences and faults set there. Sessions report into one shared record of observations under the
 * server's mutex, while each works on its own copy of the options.
 */
#include "peers/marginserver/marginserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>

#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace zqmarginpeer {
namespace {

// Result values written out here so that the peer does not borrow the client's tables.
constexpr int32_t kInvalidCertificate = 0x19000000;
constexpr int32_t kExpiredCertificate = 0x19000001;
constexpr int32_t kTryAnotherServer = 0x0B000012;
// The margin server's own refusals (module 11).
constexpr int32_t kNotYourCharacter = 0x0B000030;
constexpr int32_t kNameTaken = 0x0B000031;

// Data bytes per part, well inside a 4096-byte packet once sealed.
constexpr size_t kPartBytes = 3000;

// The most a two-byte length can say: 7 bits of the first byte and 8 of the second, 32767.
constexpr size_t kMaxFrame = 0x7fff;
// 128 signature bytes, then the 182 bytes they sign.
constexpr size_t kCertificateSize = 310;
// How far a packet's send time may lie from the server's clock.
constexpr int64_t kPacketTimeSlack = 300;

using Bytes = std::vector<uint8_t>;

// Little-endian, so 0x1234 is stored as 34 12. There is no bounds check: the caller has already
// sized the buffer past off + 1.
void PutU16(Bytes& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
void PutU32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}
// A read past the end gives 0, which ReadBlock takes for an absent block, so a short message needs
// no check of its own there.
uint16_t GetU16(const Bytes& b, size_t off) { return off + 2 <= b.size() ? uint16_t(b[off] | b[off + 1] << 8) : 0; }
// No length is known here: the caller must have made sure of four bytes.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t GetU32(const Bytes& b, size_t off) { return off + 4 <= b.size() ? GetU32(b.data() + off) : 0; }

// Appends a variable block (uint16 count, data) and points the offset field at it.
void AppendBlock(Bytes& b, size_t offField, const uint8_t* p, size_t bytes, uint16_t count)
{
    // The offset is taken before anything is appended and counts from the start of the message: a
    // bare 3-byte challenge gets offset 3. It has 16 bits, so the block must start below 65536.
    PutU16(b, offField, uint16_t(b.size()));
    // The count is in elements, not bytes: three 16-bit ids append 6 bytes under a count of 3.
    b.push_back(uint8_t(count));
    b.push_back(uint8_t(count >> 8));
    b.insert(b.end(), p, p + bytes);
}

// A variable block's bytes (count * elementSize); false when absent or out of bounds.
bool ReadBlock(const Bytes& b, size_t offField, size_t elementSize, const uint8_t** dataPP, size_t* bytesP)
{
    // Offset 0 means that there is no block, which works because byte 0 of a message holds its
    // type.
    const uint16_t off = GetU16(b, offField);
    if (!off || size_t(off) + 2 > b.size())
        return false;
    // Computed in size_t, so a count of 65535 times the element size does not wrap before the
    // bounds check below.
    const size_t bytes = size_t(GetU16(b, off)) * elementSize;
    if (size_t(off) + 2 + bytes > b.size())
        return false;
    *dataPP = b.data() + off + 2;
    *bytesP = bytes;
    // The data pointer leads into b itself and lasts only as long as b is neither changed nor
    // destroyed.
    return true;
}

// Seconds since 1970 cut to 32 bits. The skew shifts the clock for the certificate's expiry;
// packet times are stamped with a skew of 0.
uint32_t Now(int64_t skew) { return uint32_t(int64_t(time(nullptr)) + skew); }

struct PkeyDeleter
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Gives null when the text holds no readable public key; HandleCertRequest then refuses the
// certificates it checks.
PkeyPtr ReadPublicKey(const std::string& pem)
{
    // The BIO reads the string's memory in place without a copy, so pem has to stay alive until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return PkeyPtr(key);
}

// The certificate's signature: PKCS #1 v1.5 with MD5 over the MD5 digest of bytes 128 to 309.
bool VerifyCertificate(EVP_PKEY* authKey, const uint8_t* cert)
{
    uint8_t digest[16];
    unsigned len = 0;
    // First of two hashes: EVP_DigestVerify below hashes these 16 bytes again, so the signature
    // covers MD5(MD5(data)).
    EVP_Digest(cert + 128, kCertificateSize - 128, digest, &len, EVP_md5(), nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No padding is set because PKCS #1 v1.5 is OpenSSL's default for RSA signatures. Only a
    // result of 1 counts as a match; 0 and negative values are a mismatch or an error.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, authKey) > 0 &&
                    EVP_DigestVerify(ctx, cert, 128, digest, 16) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// RSA-OAEP (SHA-1) to the certificate's key pair (e at 209, N at 210..305).
Bytes SealToCertificate(const uint8_t* cert, const Bytes& plain)
{
    // 96 big-endian bytes make a 768-bit modulus. OAEP with SHA-1 takes 42 of them, which leaves
    // room for 54 bytes of plaintext; the challenge needs 33.
    BIGNUM* n = BN_bin2bn(cert + 210, 96, nullptr);
    BIGNUM* e = BN_new();
    // The exponent is a single byte, so it is at most 255.
    BN_set_word(e, cert[209]);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder refers to n and e until this call copies them into params, so they may not be
    // freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fromCtx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // Stays empty on failure, and SendChallenge checks for just that.
    Bytes out;
    if (fromCtx && EVP_PKEY_fromdata_init(fromCtx) > 0 &&
        EVP_PKEY_fromdata(fromCtx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t len = 0;
        // The first encrypt call, without an output buffer, only asks for the largest output size;
        // the second one encrypts and corrects the length.
        if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) > 0)
        {
            out.resize(len);
            if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) > 0)
                out.resize(len);
            else
                out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
    }
    // The key and the context may still be null after a failed step; OpenSSL's free functions
    // accept that, so success and failure share this cleanup.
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
    // Bytes 0 to 3 hold the CRC, 4 and 5 the payload length, 6 to 9 the send time, and the payload
    // starts at 10. A 5-byte payload makes 15 bytes, padded to 16, and 32 with the IV.
    Bytes plain(10 + payload.size());
    std::copy(payload.begin(), payload.end(), plain.begin() + 10);
    PutU16(plain, 4, uint16_t(payload.size()));
    PutU32(plain, 6, Now(0));
    // Written last, because the CRC covers the length and time fields as well as the payload.
    PutU32(plain, 0, uint32_t(crc32(crc32(0L, Z_NULL, 0), plain.data() + 4, uInt(plain.size() - 4))));
    uint8_t iv[16];
    RAND_bytes(iv, 16);
    std::string cipher;
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption cbc(key, 16, iv);
    // The true argument pumps the whole input through within the constructor, so cipher is
    // complete on the next line. The source owns the filter and the filter owns the sink, so
    // neither needs a delete.
    CryptoPP::StringSource(plain.data(), plain.size(), true,
                           new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(cipher)));
    Bytes out(16 + cipher.size());
    std::memcpy(out.data(), iv, 16);
    std::memcpy(out.data() + 16, cipher.data(), cipher.size());
    return out;
}

// The payload when the packet opens under the key and passes its checks.
bool OpenPacket(const Bytes& frame, const uint8_t* key, Bytes& payload)
{
    // The smallest packet is a 16-byte IV and one cipher block, and CBC output comes in whole
    // blocks.
    if (frame.size() < 32 || frame.size() % 16 != 0)
        return false;
    std::string plain;
    try
    {
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption cbc(key, 16, frame.data());
        CryptoPP::StringSource(frame.data() + 16, frame.size() - 16, true,
                               new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(plain)));
    }
    catch (const CryptoPP::Exception&)
    {
        // A wrong key mostly shows up here, as padding that does not check out. It is an ordinary
        // result, since Open tries several keys in turn.
        return false;
    }
    // Guards the header reads below and keeps size() - 10 from wrapping around.
    if (plain.size() < 10)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
    const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), p + 4, uInt(plain.size() - 4)));
    // Widened to signed 64 bits so that the difference below may be negative: a packet 300 seconds
    // early or late still passes, one 301 seconds off does not.
    const int64_t sent = int64_t(GetU32(p + 6));
    if (crc != GetU32(p) || size_t(p[4] | p[5] << 8) != plain.size() - 10 ||
        std::llabs(sent - int64_t(time(nullptr))) > kPacketTimeSlack)
        return false;
    // Filled only after the checks, so a failed attempt leaves the caller's buffer alone.
    payload.assign(p + 10, p + plain.size());
    return true;
}

} // namespace

// Depends on nothing but its arguments, so the expected bytes can be computed again elsewhere. For
// id 5, type 3 and index 10 it gives 93 + 70 + 5 = 168; sums above 255 wrap.
uint8_t CharacterByte(uint64_t globalCharacterId, int type, size_t index)
{
    return uint8_t(type * 31 + index * 7 + globalCharacterId);
}

namespace {

uint32_t ParseDotted(const std::string& dotted)
{
    in_addr a{};
    return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

// One client connection.
class CSession
{
public:
    // Copies the options, so a later SetOptions does not reach a running session. The key is
    // borrowed and may be null; the caller keeps it alive for as long as the session.
    CSession(int fd, std::string address, const Options& options, EVP_PKEY* authKey)
        : m_Fd(fd), m_Address(std::move(address)), m_Options(options), m_AuthKey(authKey)
    {
        // The behaviour follows from the address the client connected to. If an address is listed
        // twice the last entry wins; if it is not listed the default behaviour stays.
        for (const Listener& l : m_Options.listeners)
            if (l.address == m_Address)
                m_Behaviour = l.behaviour;
    }

    // Serves the connection until the client leaves, a handler returns false or the server stops,
    // and then closes the socket, which the session owns. A frame that does not open is dropped
    // without ending the link.
    void Run(Observed& observed, std::mutex& mutex, const zqpeer::CStopFlag& stopping)
    {
        Bytes frame;
        while (!stopping.IsRaised() && ReadFrame(frame, stopping))
        {
            Bytes body;
            if (!Open(frame, body, observed, mutex))
                continue;
            // Handle reads body[0], so an empty message has to stop here.
            if (body.empty())
                continue;
            if (!Handle(body, observed, mutex))
                break;
        }
        ::shutdown(m_Fd, SHUT_RDWR);
        ::close(m_Fd);
    }

private:
    bool ReadFrame(Bytes& body, const zqpeer::CStopFlag& stopping)
    {
        uint8_t first = 0;
        if (!ReadExact(&first, 1, stopping))
            return false;
        // Lengths below 128 take one byte. Above that the top bit is set and the high part comes
        // first: 0x81 0x2C is 1 * 256 + 44 = 300.
        size_t length = first;
        if (first & 0x80)
        {
            uint8_t second = 0;
            if (!ReadExact(&second, 1, stopping))
                return false;
            length = size_t(first & 0x7f) << 8 | second;
        }
        if (length > kMaxFrame)
            return false;
        body.resize(length);
        return length == 0 || ReadExact(body.data(), length, stopping);
    }

    // TCP may deliver a message in pieces, so this loops until all n bytes are there. An end of
    // stream in the middle counts as a failure, like an error.
    bool ReadExact(uint8_t* p, size_t n, const zqpeer::CStopFlag& stopping)
    {
        while (n)
        {
            // Asleep until the client sends or the server stops.
            pollfd pfd{m_Fd, POLLIN, 0};
            if (stopping.Poll(&pfd, 1, -1) < 0)
                return false;
            const ssize_t got = ::recv(m_Fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    // Plain until a key was handed out; then every packet must open under one of the keys.
    bool Open(const Bytes& frame, Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // The certificate request arrives before there is a key, so it is taken as it stands.
        if (m_Keys.empty())
        {
            body = frame;
            return true;
        }
        // The newest key comes first, so an index above 0 means the client still used a key from
        // before a re-key. Such packets may already have been on their way and are accepted, but
        // counted.
        for (size_t i = 0; i < m_Keys.size(); ++i)
            if (OpenPacket(frame, m_Keys[i].data(), body))
            {
                if (i > 0)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++observed.oldKeyPackets;
                }
                return true;
            }
        // The error is recorded and false makes Run skip this frame; the connection goes on.
        std::lock_guard<std::mutex> lock(mutex);
        observed.lastError = "a packet opened under no key";
        return false;
    }

    bool Send(const Bytes& body)
    {
        // Having any key at all decides whether to seal, which is why SendChallenge stores a new
        // key only after its message has gone out.
        const Bytes payload = m_Keys.empty() ? body : SealPacket(body, m_SendKey);
        Bytes frame;
        if (payload.size() < 128)
            frame.push_back(uint8_t(payload.size()));
        else
        {
            // The high 7 bits go first, as ReadFrame expects. The payload has to stay below 32768
            // bytes or the top bits would be lost.
            frame.push_back(uint8_t(0x80 | payload.size() >> 8));
            frame.push_back(uint8_t(payload.size()));
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        // A partial write counts as failure, since the rest of the frame is not sent again.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        return ::send(m_Fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }

    // Message 4 is the type byte and a 32-bit status. It closes the handshake with 0 or refuses it
    // with another value.
    bool SendCertConnectReply(int32_t status)
    {
        Bytes reply(5, 0);
        reply[0] = 4;
        PutU32(reply, 1, uint32_t(status));
        return Send(reply);
    }

    // Only records the reason, replacing the previous one; the caller decides what becomes of the
    // link. It locks the mutex itself, so calling it with the mutex held would deadlock.
    void Fail(Observed& observed, std::mutex& mutex, const std::string& why)
    {
        std::lock_guard<std::mutex> lock(mutex);
        observed.lastError = why;
    }

    // Handlers return false to end the connection and true to keep reading. True therefore also
    // stands for a request left unanswered on purpose or refused in a reply.
    bool Handle(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        switch (body[0])
        {
        case 1:
            return HandleCertRequest(body, observed, mutex);
        case 3:
            return HandleChallengeResponse(body, observed, mutex);
        case 6:
            return HandleSessionRequest(body, observed, mutex);
        case 10:
            return HandleClaim(body, observed, mutex);
        case 12:
            return HandleCreate(body, observed, mutex);
        case 13:
            return HandleDelete(body, observed, mutex);
        case 15:
            return HandleLoad(body, observed, mutex);
        case 21:
            return HandleFailover(body, observed, mutex);
        default:
            Fail(observed, mutex, "unexpected message " + std::to_string(body[0]));
            return true;
        }
    }

    bool HandleCertRequest(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.certificateRequests;
        }
        // The set behaviours come before the checks, so they apply whatever certificate was sent.
        if (m_Behaviour.kind == Behaviour::CERT_REFUSE)
            return SendCertConnectReply(m_Behaviour.status);
        // Reports success without a challenge. No key is made and the link does not count as
        // secured, so a session request after it is turned down.
        if (m_Behaviour.kind == Behaviour::CERT_NOCHALLENGE)
            return SendCertConnectReply(0);
        if (m_Behaviour.kind == Behaviour::CERT_SILENT)
            return true;
        const uint8_t* cert = nullptr;
        size_t bytes = 0;
        if (!ReadBlock(body, 1, 1, &cert, &bytes) || bytes != kCertificateSize || !m_AuthKey ||
            !VerifyCertificate(m_AuthKey, cert))
        {
            Fail(observed, mutex, "certificate refused");
            return SendCertConnectReply(kInvalidCertificate);
        }
        // Kept for the whole session: its public key seals each challenge, a re-key's included,
        // and its expiry and account name are read later.
        std::memcpy(m_Certificate, cert, kCertificateSize);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The name field has 35 bytes and need not end in a zero when it is full, hence
            // strnlen.
            observed.accountName.assign(reinterpret_cast<const char*>(cert + 133), strnlen(reinterpret_cast<const char*>(cert + 133), 35));
        }
        return SendChallenge(observed, mutex);
    }

    // A challenge under the link's current keying; the new key sends from then on and both keys
    // open incoming packets.
    bool SendChallenge(Observed& observed, std::mutex& mutex)
    {
        std::array<uint8_t, 16> key{};
        RAND_bytes(key.data(), 16);
        RAND_bytes(m_Secret, 16);
        // 33 bytes: a leading zero, the new key in 1 to 16 and the secret in 17 to 32. The client
        // has to send the secret back to show that it could open the blob.
        Bytes plain(33, 0);
        std::memcpy(&plain[1], key.data(), 16);
        std::memcpy(&plain[17], m_Secret, 16);
        const Bytes blob = SealToCertificate(m_Certificate, plain);
        if (blob.empty())
        {
            Fail(observed, mutex, "cannot seal the challenge");
            return false;
        }
        Bytes challenge(3, 0);
        challenge[0] = 2;
        AppendBlock(challenge, 1, blob.data(), blob.size(), uint16_t(blob.size()));
        if (!Send(challenge))
            return false;
        // Must follow Send: stored earlier, the key would seal the very message that delivers it,
        // and the client could not open it. Older keys stay in the list behind the new one.
        m_Keys.insert(m_Keys.begin(), key);
        std::memcpy(m_SendKey, key.data(), 16);
        m_ChallengePending = true;
        std::lock_guard<std::mutex> lock(mutex);
        std::memcpy(observed.sessionKey, key.data(), 16);
        return true;
    }

    bool HandleChallengeResponse(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // The body is the type byte and the 16 secret bytes. After a wrong answer the challenge
        // stays pending, so the client may try again on the same link.
        if (!m_ChallengePending || body.size() < 17 || std::memcmp(&body[1], m_Secret, 16) != 0)
        {
            Fail(observed, mutex, "wrong challenge response");
            return SendCertConnectReply(kInvalidCertificate);
        }
        // Each secret is good for one answer; a repeat of it fails the check above.
        m_ChallengePending = false;
        // On a link already secured this answers a re-key. No status message follows; instead the
        // session request that was put off gets its reply.
        if (m_Secured)
            return m_SessionRequestPending ? AnswerSession(observed, mutex) : true;  // the re-key's answer
        m_Secured = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.securedSessions;
        }
        if (!SendCertConnectReply(0))
            return false;
        if (!m_Options.sendNewSessionKey)
            return true;
        // These 16 random bytes are sent and recorded but do not enter m_Keys, so the link goes on
        // under the key from the challenge.
        Bytes message(17, 0);
        message[0] = 5;
        RAND_bytes(&message[1], 16);
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::memcpy(observed.newSessionKey, &message[1], 16);
        }
        return Send(message);
    }

    bool HandleSessionRequest(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // The 35 bytes are the type, two versions of 4, a language byte, two checksums of 4, a
        // 16-byte GUID and the patched flag at 34.
        if (body.size() < 35 || !m_Secured)
        {
            Fail(observed, mutex, "session request on an unsecured link");
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.sessionRequests;
            observed.lastAddress = m_Address;
            observed.launcherVersion = GetU32(body, 1);
            observed.clientVersion = GetU32(body, 5);
            observed.clientLanguage = body[9];
            observed.marginChecksum = GetU32(body, 10);
            observed.clientChecksum = GetU32(body, 14);
            std::memcpy(observed.gobFileGuid, &body[18], 16);
            observed.clientIsPatched = body[34] != 0;
        }
        // At most once per connection. The request is recorded now and its reply waits until the
        // client has answered the second challenge, so that reply goes out under the new key.
        if (m_Options.rekey && !m_Rekeyed)
        {
            m_Rekeyed = true;
            m_SessionRequestPending = true;
            return SendChallenge(observed, mutex);
        }
        return AnswerSession(observed, mutex);
    }

    bool AnswerSession(Observed& observed, std::mutex& mutex)
    {
        (void)observed;
        (void)mutex;
        m_SessionRequestPending = false;
        if (m_Behaviour.kind == Behaviour::SESSION_SILENT)
            return true;
        // Layout: type at 0, status at 1, redirect address at 5, UDP secret at 9, and at 13 the
        // offset of the id list.
        Bytes reply(15, 0);
        reply[0] = 9;
        int32_t status = 0;
        switch (m_Behaviour.kind)
        {
        case Behaviour::REDIRECT:
            status = kTryAnotherServer;
            {
                const uint32_t to = ParseDotted(m_Behaviour.redirectTo);  // network order, as lists hold it
                std::memcpy(&reply[5], &to, 4);
            }
            break;
        case Behaviour::REFUSE:
            status = m_Behaviour.status;
            break;
        case Behaviour::REAUTHENTICATE:
            status = kExpiredCertificate;
            break;
        default:
            // The expiry time is the 32-bit value at byte 172, and a certificate counts as expired
            // from that very second. With a clockSkew of 3600, one that has 30 minutes left is
            // already refused.
            if (Now(m_Options.clockSkew) >= GetU32(m_Certificate + 172))
                status = kExpiredCertificate;
            break;
        }
        PutU32(reply, 1, uint32_t(status));
        // Only a successful reply carries the secret and the ids. Otherwise the offset field stays
        // 0, which means no block.
        if (status == 0)
        {
            PutU32(reply, 9, m_Options.udpSessionSecret);
            Bytes ids(m_Options.metrIds.size() * 2);
            for (size_t i = 0; i < m_Options.metrIds.size(); ++i)
                PutU16(ids, i * 2, m_Options.metrIds[i]);
            AppendBlock(reply, 13, ids.data(), ids.size(), uint16_t(m_Options.metrIds.size()));
        }
        return Send(reply);
    }

    // ---- character requests ----

    std::string ReadString(const Bytes& body, size_t offField)
    {
        const uint8_t* p = nullptr;
        size_t n = 0;
        if (!ReadBlock(body, offField, 1, &p, &n))
            return {};
        // Stops at the first zero byte or at the end of the block, so text without a terminator is
        // not read beyond its bounds.
        return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
    }

    // The characters of the certificate's account in the shared data.
    const zqauthpeer::AccountEntry* Account() const
    {
        const std::string name(reinterpret_cast<const char*>(m_Certificate + 133),
                               strnlen(reinterpret_cast<const char*>(m_Certificate + 133), 35));
        for (const zqauthpeer::AccountEntry& a : m_Options.data.accounts)
            if (a.name == name)
                return &a;
        // Null when the account is not in the table. A found entry points into this session's own
        // options and lives as long as the session.
        return nullptr;
    }
    bool OwnsCharacter(uint64_t id) const
    {
        const zqauthpeer::AccountEntry* accountP = Account();
        if (!accountP)
            return false;
        for (const zqauthpeer::CharacterEntry& c : accountP->characters)
            if (c.globalId == id)
                return true;
        // Ids handed out by HandleClaim on this connection count as owned too. After two claims
        // that is 900000 and 900001, but not 900002.
        return id >= kFirstCreatedId && id < m_NextCreatedId;
    }

    bool HandleDelete(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // The 64-bit id comes as two 32-bit halves, low half first.
        const uint64_t id = uint64_t(GetU32(body, 3)) | uint64_t(GetU32(body, 7)) << 32;
        int32_t status = m_Options.deleteStatus;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.deleteRequests;
            observed.lastCharacterId = id;
            observed.lastSessionId = ReadString(body, 1);
            // A deleted character is gone for every later connection.
            std::vector<uint64_t>& deleted = observed.deletedCharacters;
            // The lock is held from this look-up to the push_back, so of two connections deleting
            // the same character only one succeeds.
            const bool owned = OwnsCharacter(id) && std::find(deleted.begin(), deleted.end(), id) == deleted.end();
            // Ownership overrides the configured status, except -1, which stands for no answer.
            // The character is marked as deleted only when the reply will say 0.
            if (!owned && status != -1)
                status = kNotYourCharacter;
            else if (owned && status == 0)
                deleted.push_back(id);
        }
        if (status == -1)
            return true;
        Bytes reply(13, 0);
        reply[0] = 14;
        PutU32(reply, 1, uint32_t(id));
        PutU32(reply, 5, uint32_t(id >> 32));
        PutU32(reply, 9, uint32_t(status));
        return Send(reply);
    }

    bool HandleClaim(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        const std::string name = ReadString(body, 1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            observed.claimedName = name;
        }
        if (m_Options.claimStatus == -1)
            return true;
        int32_t status = m_Options.claimStatus;
        // A name already on this account overrides the configured status. The comparison is exact,
        // upper and lower case included.
        if (const zqauthpeer::AccountEntry* accountP = Account())
            for (const zqauthpeer::CharacterEntry& c : accountP->characters)
                if (c.name == name)
                    status = kNameTaken;
        Bytes reply(15, 0);
        reply[0] = 11;
        PutU32(reply, 3, uint32_t(status));
        // An id is used up only by a successful claim; a refusal sends 0 and leaves the counter
        // alone.
        const uint64_t id = status == 0 ? m_NextCreatedId++ : 0;
        PutU32(reply, 7, uint32_t(id));
        PutU32(reply, 11, uint32_t(id >> 32));
        // The name goes back with its terminating zero, which is part of the count.
        AppendBlock(reply, 1, reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1, uint16_t(name.size() + 1));
        return Send(reply);
    }

    bool HandleCreate(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // One type byte, 17 fields of 4 bytes up to byte 68, and four 2-byte offsets at 69, 71, 73
        // and 75 make 77.
        if (body.size() < 77)
            return false;
        std::string texts[3] = {ReadString(body, 69), ReadString(body, 71), ReadString(body, 73)};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < 17; ++i)
                observed.createFields[i] = GetU32(body, 1 + 4 * size_t(i));
            for (int i = 0; i < 3; ++i)
                observed.createTexts[i] = texts[i];
            observed.lastSessionId = ReadString(body, 75);
        }
        // The new character: its record part as the server stores it, and a few types.
        std::vector<std::pair<uint8_t, Bytes>> data;
        Bytes type2(1100, 0);
        PutU32(type2, 0, GetU32(body, 65));
        // Slots of 32, 32 and 1024 bytes that end at 1092. Each text is cut one byte short of its
        // slot, so a zero always remains behind it.
        const size_t at[3] = {4, 36, 68}, room[3] = {31, 31, 1023};
        for (int i = 0; i < 3; ++i)
            std::memcpy(&type2[at[i]], texts[i].data(), std::min(texts[i].size(), room[i]));
        // The last 8 bytes hold the low byte of their own position, beginning with 1092 mod 256 =
        // 68.
        for (size_t i = 1092; i < 1100; ++i)
            type2[i] = uint8_t(i);
        data.emplace_back(2, type2);
        for (uint8_t type = 5; type <= 8; ++type)
            data.emplace_back(type, Bytes(100, type));
        // The id most recently claimed on this connection, so a claim has to come first: before
        // any claim the value would be 899999.
        return SendParts(data, m_NextCreatedId - 1, observed, mutex);
    }

    bool HandleLoad(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        // The last field read is the 2-byte offset at 185, so the body needs 187 bytes.
        if (body.size() < 187)
            return false;
        const uint64_t id = uint64_t(GetU32(body, 1)) | uint64_t(GetU32(body, 5)) << 32;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.loadRequests;
            observed.lastCharacterId = id;
            std::memcpy(observed.lastDigests, &body[9], sizeof observed.lastDigests);
            observed.lastSessionId = ReadString(body, 185);
        }
        if (!OwnsCharacter(id))
            return SendRefusedPart(kNotYourCharacter);
        // Fills n bytes from CharacterByte for this id, starting again at index 0 on each call.
        auto typeData = [&](int type, size_t n) {
            Bytes b(n);
            for (size_t i = 0; i < n; ++i)
                b[i] = CharacterByte(id, type, i);
            return b;
        };
        std::vector<std::pair<uint8_t, Bytes>> data;
        data.emplace_back(2, typeData(2, m_Options.loadFault == Options::SHORT_TYPE2 ? 1156 : 1157 + 200));
        for (int type = 3; type <= 11; ++type)
        {
            // Type 3 gets twice the bytes of the others. With typeBytes at 4000 its 8000 bytes go
            // out as parts of 3000, 3000 and 2000; with 0 these types send no part.
            const Bytes all = typeData(type, m_Options.typeBytes * (type == 3 ? 2 : 1));
            for (size_t at = 0; at < all.size(); at += kPartBytes)
                data.emplace_back(uint8_t(type), Bytes(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + kPartBytes))));
        }
        // 22 parts of 3000 bytes add 66000 to type 4, more than a 16-bit length can count.
        if (m_Options.loadFault == Options::OVERLONG_TYPE)
            for (int i = 0; i < 22; ++i)
                data.emplace_back(4, Bytes(kPartBytes, 4));
        // Type 12 in pages 1 to 8, page n carrying n hundred bytes and a full page for the rest.
        for (uint8_t page = 1; page <= 8; ++page)
            data.emplace_back(uint8_t(12), typeData(12 * 100 + page, page == 8 ? 1000 : 1000));
        // The low half of the id and the 11 letters of the text with its terminating zero. It has
        // to be added last, because SendParts makes the last entry the final part.
        Bytes type13(4 + 12);
        PutU32(type13, 0, uint32_t(id));
        std::memcpy(&type13[4], "loaded text", 12);
        data.emplace_back(13, type13);
        return SendParts(data, uint32_t(id), observed, mutex);
    }

    // A lone part that is number 1 and final at once, so it forms a complete set of one. Its data
    // offset stays 0 because it has no data.
    bool SendRefusedPart(int32_t status)
    {
        Bytes part(16, 0);
        part[0] = 16;
        PutU32(part, 1, uint32_t(status));
        part[11] = 1;
        part[12] = 1;
        return Send(part);
    }

    // The parts of a character, numbered and ordered as the options say; type 12 parts carry
    // their page numbers.
    bool SendParts(std::vector<std::pair<uint8_t, Bytes>> data, uint32_t characterId, Observed& observed,
                   std::mutex& mutex)
    {
        // Applies to loading and creating alike: one refused part replaces all the data, and no
        // UDP reply follows.
        if (m_Options.loadStatus > 0)
            return SendRefusedPart(m_Options.loadStatus);
        const size_t count = data.size();
        // Borrows its bytes from data, so data must not grow or shrink while parts is in use.
        struct Out
        {
            uint8_t number;
            bool final;
            uint8_t type;
            const Bytes* dataP;
        };
        std::vector<Out> parts;
        uint8_t page = 0, other = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const uint8_t type = data[i].first;
            // Type 12 counts its pages from 1 by itself, and the other types share a second count.
            // Both are one byte wide.
            const uint8_t number = type == 12 ? ++page : uint8_t(++other);
            parts.push_back({number, false, type, &data[i].second});
        }
        // The final part is a type 13 part, numbered with the total.
        Out& last = parts.back();
        // Whichever entry stands last in data becomes final: type 13 after a load, type 8 after a
        // creation.
        last.final = true;
        // The total includes the type 12 pages. A creation has five entries, types 2, 5, 6, 7 and
        // 8, so its final part is number 5.
        last.number = uint8_t(count);
        if (m_Options.loadFault == Options::FINAL_ZERO)
            last.number = 0;
        if (m_Options.loadFault == Options::TOTAL_BELOW)
            last.number = uint8_t(count / 2);
        // Needs more than two parts, so that the false final at index 1 is not the real one.
        if (m_Options.loadFault == Options::TWO_FINALS && parts.size() > 2)
        {
            // An early final part whose total is never reached, then the real one.
            parts[1].final = true;
            parts[1].number = uint8_t(count + 5);
        }
        if (m_Options.order == Options::FINAL_FIRST)
            std::rotate(parts.begin(), parts.end() - 1, parts.end());
        else if (m_Options.order == Options::SHUFFLED)
            for (size_t i = parts.size(); i > 1; --i)
            {
                // A Fisher-Yates shuffle from the back: each step swaps the last open place with
                // one of the i places still open, possibly itself.
                uint32_t r = 0;
                RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
                std::swap(parts[i - 1], parts[r % i]);
            }
        // Parts of one appended type keep their order among themselves.
        for (uint8_t type = 2; type <= 13; ++type)
        {
            // Its pages carry their own numbers, so they can be put in order however they arrive.
            if (type == 12)
                continue;
            // Hands the data out again in its original order over the places its type got. If
            // chunks A, B and C of type 3 were shuffled to C, A, B, the three places again send A,
            // B, C. Numbers and final flags stay with their places.
            std::vector<const Bytes*> inOrder;
            for (const auto& [t, bytes] : data)
                if (t == type)
                    inOrder.push_back(&bytes);
            size_t next = 0;
            for (Out& o : parts)
                if (o.type == type)
                    o.dataP = inOrder[next++];
        }
        size_t sent = 0;
        for (const Out& o : parts)
        {
            // Header of 16 bytes: type 0, status 1, character id 5, UDP port 9, number 11, final
            // flag 12, data type 13, offset 14. The status stays 0.
            Bytes part(16, 0);
            part[0] = 16;
            PutU32(part, 5, characterId);
            PutU16(part, 9, m_Options.udpPort);
            part[11] = o.number;
            part[12] = o.final ? 1 : 0;
            part[13] = o.type;
            // The block starts at 16. A full part of 3000 bytes is 3018 with header and count;
            // sealing makes it 3028, padded to 3040, and 3056 with the IV.
            AppendBlock(part, 14, o.dataP->data(), o.dataP->size(), uint16_t(o.dataP->size()));
            if (!Send(part))
                return false;
            sent += o.dataP->size();
        }
        {
            // Reached only when every part went out, and it counts the data alone, without
            // headers.
            std::lock_guard<std::mutex> lock(mutex);
            observed.characterBytesSent = sent;
        }
        return SendUDPReply();
    }

    bool SendUDPReply()
    {
        // -1 leaves the client waiting on an open link; the character data has already been sent
        // by then.
        if (m_Options.udpReplyStatus == -1)
            return true;
        Bytes reply(5, 0);
        reply[0] = 17;
        PutU32(reply, 1, uint32_t(m_Options.udpReplyStatus));
        if (!Send(reply))
            return false;
        // The game message follows only a successful reply, and its id must fit in 0 to 127. An id
        // outside that range, such as a negative one, turns it off.
        if (m_Options.udpReplyStatus != 0 || m_Options.gameMessageId < 0 || m_Options.gameMessageId > 127)
            return true;
        const Bytes game = {uint8_t(m_Options.gameMessageId), 'g', 'a', 'm', 'e'};
        return Send(game);
    }

    bool HandleFailover(const Bytes& body, Observed& observed, std::mutex& mutex)
    {
        const uint64_t id = uint64_t(GetU32(body, 1)) | uint64_t(GetU32(body, 5)) << 32;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++observed.failoverRequests;
            observed.lastCharacterId = id;
        }
        if (m_Options.failoverStatus == -1)
            return true;
        // Returning false makes Run close the connection without a reply.
        if (m_Options.failoverStatus == Options::kCloseOnFailover)
            return false;
        Bytes reply(7, 0);
        reply[0] = 22;
        PutU32(reply, 1, uint32_t(m_Options.failoverStatus));
        PutU16(reply, 5, m_Options.failoverPort);
        if (!Send(reply))
            return false;
        // Status 0 is followed by the UDP reply, as after a load. With another status the link
        // stays open and nothing more is sent.
        return m_Options.failoverStatus != 0 || SendUDPReply();
    }

    static constexpr uint64_t kFirstCreatedId = 900000;
    // Begins anew on every connection, so two connections can hand out the same id.
    uint64_t m_NextCreatedId = kFirstCreatedId;

    int m_Fd;
    std::string m_Address;
    Options m_Options;
    // Borrowed from the connection's thread, which frees it after the session has ended.
    EVP_PKEY* m_AuthKey;
    Behaviour m_Behaviour;
    uint8_t m_Certificate[kCertificateSize] = {};
    uint8_t m_Secret[16] = {};
    // Keys are added and not removed, so a packet under the first key still opens after a re-key.
    std::vector<std::array<uint8_t, 16>> m_Keys;  // newest first
    uint8_t m_SendKey[16] = {};
    bool m_ChallengePending = false;
    bool m_Secured = false;
    bool m_Rekeyed = false;
    // Set while a session request waits for the answer to the re-key's challenge.
    bool m_SessionRequestPending = false;
};

} // namespace

CMarginServer::CMarginServer(Options options) : m_Options(std::move(options)) {}

// Stop joins the threads; destroying a std::thread that is still joinable would terminate the
// program.
CMarginServer::~CMarginServer() { Stop(); }

// Opens a listener for every address before the accept thread starts, or leaves none open and
// returns false with the reason in errorOut. Port 0 lets the system choose.
bool CMarginServer::Start(uint16_t port, std::string& errorOut)
{
    if (m_Options.listeners.empty())
        m_Options.listeners.push_back({"127.0.0.2", {}});
    // A port picked free on the first address may be taken on another one (by another server
    // of this kind): then the whole set is tried again on a new port.
    const int tries = port == 0 ? 20 : 1;
    for (int attempt = 0; attempt < tries; ++attempt)
    {
        uint16_t chosen = port;
        bool inUse = false;
        for (const Listener& l : m_Options.listeners)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(chosen);
            addr.sin_addr.s_addr = ParseDotted(l.address);
            if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
            {
                inUse = errno == EADDRINUSE;
                errorOut = "cannot listen on " + l.address + ": " + std::strerror(errno);
                ::close(fd);
                break;
            }
            // The first bind picks the port; every other address takes the same one.
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            chosen = ntohs(addr.sin_port);
            m_ListenFds.push_back(fd);
        }
        // The counts match only if no address broke out of the loop above.
        if (m_ListenFds.size() == m_Options.listeners.size())
        {
            m_Port = chosen;
            errorOut.clear();
            // Started last, because AcceptLoop reads m_ListenFds without a lock and the list must
            // be complete by then.
            m_AcceptThread = std::thread([this] { AcceptLoop(); });
            return true;
        }
        // The addresses that did bind are released before the next try, since all of them have to
        // move to a new port together.
        for (int fd : m_ListenFds)
            ::close(fd);
        m_ListenFds.clear();
        if (!inUse)
            break;
    }
    return false;
}

void CMarginServer::AcceptLoop()
{
    // Keeps the order of m_ListenFds, which Start filled in the order of the listeners. An index
    // here therefore also finds the address a client connected to.
    std::vector<pollfd> fds;
    for (int fd : m_ListenFds)
        fds.push_back({fd, POLLIN, 0});
    while (!m_Stopping.IsRaised())
    {
        if (m_Stopping.Poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The session writes many small messages in a row; without this option Nagle's
            // algorithm could hold some of them back.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Covers the counter, the copy of the options and m_Threads, which SetOptions,
            // GetObserved and Stop reach from other threads.
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Observed.connections;
            Options options = m_Options;
            const std::string address = i < m_Options.listeners.size() ? m_Options.listeners[i].address : "";
            m_Threads.emplace_back([this, fd, options, address] {
                // Declared before the session so that it is destroyed after it. The key is read
                // for each connection, since SetOptions may have changed the PEM text in between.
                PkeyPtr authKey = ReadPublicKey(options.authPublicKeyPem);
                CSession session(fd, address, options, authKey.get());
                session.Run(m_Observed, m_Mutex, m_Stopping);
            });
        }
    }
}

// Ends the accept thread first, so no session can be added while the others are being collected. A
// second call finds nothing left to join or close.
void CMarginServer::Stop()
{
    m_Stopping.Raise();
    if (m_AcceptThread.joinable())
        m_AcceptThread.join();
    // The threads are moved out under the lock but joined without it: a session may still need the
    // mutex to record something, and joining with it held would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        threads.swap(m_Threads);
    }
    for (std::thread& t : threads)
        t.join();
    for (int fd : m_ListenFds)
        ::close(fd);
    m_ListenFds.clear();
}

// Affects connections accepted from now on; running sessions keep the copy they started with.
void CMarginServer::SetOptions(const Options& options)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only the number of listeners is compared. A new list of the same length must name the same
    // addresses in the same order, since AcceptLoop pairs them with the open sockets by index.
    const std::vector<Listener> listeners = m_Options.listeners;
    m_Options = options;
    // The addresses stay; their behaviours may change.
    if (m_Options.listeners.size() != listeners.size())
        m_Options.listeners = listeners;
}

// Returns a copy made under the lock, so the caller can read it at leisure while sessions go on
// recording.
Observed CMarginServer::GetObserved()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Observed;
}

} // namespace zqmarginpeer
