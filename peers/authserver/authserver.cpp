/*
 * Plays the auth server's side of the login protocol on the loopback interface, scripted through
 * its options so that a client can be met with good answers, refusals or faults. An accept thread
 * starts one thread per connection, and each runs a session that reads length-prefixed records and
 * answers by message id: 6 gets the key reply 7, 8 the challenge 9, 10 the login reply 11, and 53
 * the world list 54. The login steps depend on order, since 10 needs the secret and session key
 * set up by 8, and both cipher chains carry on from one message to the next. The server's mutex
 * covers the options, the current server key, the thread list and the observations; a session
 * works on the copy of the options and the key it was given when accepted. Stopping raises a flag
 * that wakes the waiting threads, then joins them.
 */
#include "peers/authserver/authserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <crypto++/modes.h>
#include <crypto++/twofish.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace zqauthpeer {
namespace {

// Result values the server answers with (module 17 is the auth server's, 25 the
// certificate checks'); written out here so the peer does not borrow the
// client's tables.
constexpr int32_t kUsernamePasswordMismatch = 0x11000002;
// The top byte is the module and the rest the code, so 0x11000003 is module 17, code 3, which is
// also the index of ACCOUNTISBANNED in kAuthStatusNames.
constexpr int32_t kAccountIsBanned = 0x11000003;
constexpr int32_t kMissingOrInvalidTokencode = 0x11000009;
constexpr int32_t kIncorrectTokencode = 0x1100000A;
constexpr int32_t kUnknownPublicKeyId = 0x11000010;
constexpr int32_t kAccountDoesNotExist = 0x11000012;
// Code 22 lies past the end of kAuthStatusNames, so a data file can give this one only as a
// number.
constexpr int32_t kYouAreUpToDate = 0x11000016;
constexpr int32_t kLoginTypeNotAccepted = 0x19000002;

// The auth server's statuses by name, for accounts that are refused: module 17, code in order.
const char* const kAuthStatusNames[] = {
    "CHARACTERLIMITREACHED", "NAMEALREADYINUSE", "USERNAMEPASSWORDMISMATCH", "ACCOUNTISBANNED",
    "CHARACTERDOESNOTEXIST", "ACCOUNTINUSE", "INVALIDCHARACTERNAME", "ACCOUNTINACTIVE",
    "ADMINNOTINSECUREZONE", "MISSINGORINVALIDTOKENCODE", "INCORRECTTOKENCODE", "SECURIDSUPPORTDISABLED",
    "RADIUSTIMEOUT", "RADIUSMAXATTEMPTS", "INVALIDWORLDSTATUS", "DATABASECONNDOWN",
    "UNKNOWNPUBLICKEYID", "INCOMPATIBLECLIENTVERSION", "ACCOUNTDOESNOTEXIST",
};

// Largest record body, without its length header. It bounds what ReadFrame accepts and what
// SendAuthReply sends; exactly 4096 still passes.
constexpr size_t kMaxFrame = 4096;
// 128 bytes of signature followed by the 182 bytes it covers.
constexpr size_t kCertificateSize = 310;

// ---- the server's own record writer and reader --------------------------------------------------

class CWireRecord
{
public:
    // The fixed part starts as zeros, so an offset field that is not filled in reads as an absent
    // block. fixedSize must be at least 1 for the id byte.
    CWireRecord(uint8_t id, size_t fixedSize) : m_Bytes(fixedSize, 0) { m_Bytes[0] = id; }

    // The setters do not check the offset: it must lie within bytes the record already has. Blocks
    // only append, so the fixed part stays where it is.
    void U8(size_t off, uint8_t v) { m_Bytes[off] = v; }
    void U16(size_t off, uint16_t v)
    {
        m_Bytes[off] = uint8_t(v);
        m_Bytes[off + 1] = uint8_t(v >> 8);
    }
    void U32(size_t off, uint32_t v)
    {
        // Low byte first: 0x11000012 is stored as 12 00 00 11.
        for (int i = 0; i < 4; ++i)
            m_Bytes[off + i] = uint8_t(v >> (8 * i));
    }
    void U64(size_t off, uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            m_Bytes[off + i] = uint8_t(v >> (8 * i));
    }
    void Bytes(size_t off, const uint8_t* p, size_t n) { std::memcpy(&m_Bytes[off], p, n); }

    // A block at the end: its uint16 count, then the data. The offset field
    // (counted from `base`) points at the count. The block's start.
    size_t Block(size_t offField, const uint8_t* p, size_t bytes, uint16_t count, size_t base = 0)
    {
        // Taken before anything is appended, because it is the position of the count. In the
        // 18-byte key reply the modulus block starts at 18; with a 128-byte modulus the signature
        // block then starts at 18 + 2 + 128 = 148.
        size_t at = m_Bytes.size();
        U16(offField, uint16_t(at - base));
        // The count is passed apart from the byte length because arrays count elements: two worlds
        // store 2 here, followed by 64 bytes.
        m_Bytes.push_back(uint8_t(count));
        m_Bytes.push_back(uint8_t(count >> 8));
        // An empty block still has its count and a non-zero offset, so a reader can tell it from
        // an absent one.
        if (bytes)
            m_Bytes.insert(m_Bytes.end(), p, p + bytes);
        return at;
    }
    size_t Block(size_t offField, const std::vector<uint8_t>& v) { return Block(offField, v.data(), v.size(), uint16_t(v.size())); }
    void String(size_t offField, const std::string& s, size_t base = 0)
    {
        // The terminating zero is part of the data and of the count: "ab" is stored with count 3,
        // an empty string with count 1.
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        Block(offField, v.data(), v.size(), uint16_t(v.size()), base);
    }
    // A reference into the record itself, so it holds only as long as the record. A temporary
    // record passed straight to Send lasts until that call has returned.
    std::vector<uint8_t>& Data() { return m_Bytes; }

private:
    std::vector<uint8_t> m_Bytes;
};

// Reads fields out of a received or decrypted record without owning it; the buffer must outlive
// the reader and must not be resized meanwhile.
class CWireReader
{
public:
    CWireReader(const uint8_t* p, size_t n) : m_P(p), m_N(n) {}
    // The sum does not wrap for the offsets used here, which are small constants or come from
    // 16-bit fields.
    bool Has(size_t off, size_t n) const { return off + n <= m_N; }
    // A read past the end gives 0 instead of failing, so a short record looks like one with zero
    // fields. Where that difference matters, the caller checks the size itself.
    uint8_t U8(size_t off) const { return Has(off, 1) ? m_P[off] : 0; }
    uint16_t U16(size_t off) const { return Has(off, 2) ? uint16_t(m_P[off] | m_P[off + 1] << 8) : 0; }
    uint32_t U32(size_t off) const
    {
        if (!Has(off, 4))
            return 0;
        return uint32_t(m_P[off]) | uint32_t(m_P[off + 1]) << 8 | uint32_t(m_P[off + 2]) << 16 |
               uint32_t(m_P[off + 3]) << 24;
    }
    // Not bounds-checked. Both handlers test the decrypted record's size before they use the
    // pointer.
    const uint8_t* At(size_t off) const { return m_P + off; }
    // A variable block's data; false when absent or out of bounds.
    bool Block(size_t offField, const uint8_t** dataPP, size_t* countP) const
    {
        // Offset 0 would be the id byte, so it serves as the mark of an absent block.
        uint16_t off = U16(offField);
        if (!off || !Has(off, 2))
            return false;
        // The count is taken as a byte length here, which fits strings and blobs but not arrays of
        // larger elements. Offset 29 with count 5 needs bytes 29 to 35, a record of at least 36.
        size_t count = U16(off);
        if (!Has(off + 2u, count))
            return false;
        *dataPP = m_P + off + 2;
        *countP = count;
        return true;
    }
    std::string String(size_t offField) const
    {
        const uint8_t* p = nullptr;
        size_t n = 0;
        // An absent, broken or empty block all give an empty string.
        if (!Block(offField, &p, &n) || n == 0)
            return {};
        // Ends at the first zero or at the count, whichever comes first, so the terminator is
        // dropped and a string sent without one is still read within its block.
        return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
    }

private:
    const uint8_t* m_P;
    size_t m_N;
};

// ---- OpenSSL helpers ----------------------------------------------------------------------------

struct PkeyDeleter
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns null when any step fails. keygen_init has to come before the two settings, and the
// short-circuit chain leaves key null if one of them is refused.
PkeyPtr GenerateRsa(int bits, unsigned exponent)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0)
        EVP_PKEY_keygen(ctx, &key);
    // The context took its own copy of the exponent (a set1 call), so this one is freed on success
    // and failure alike.
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return PkeyPtr(key);
}

// Null both when the file cannot be opened and when it holds no readable private key; the callers
// report the two alike.
PkeyPtr LoadPrivateKey(const std::string& pemPath)
{
    BIO* bio = BIO_new_file(pemPath.c_str(), "r");
    if (!bio)
        return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return PkeyPtr(key);
}

// Gives one number of a key as big-endian bytes. padTo 0 asks for the shortest form; otherwise the
// number is filled with leading zeros, so a 95-byte private exponent comes out as 96 bytes. A
// number wider than padTo keeps its own length, and a failed lookup gives an empty vector.
std::vector<uint8_t> KeyNumber(EVP_PKEY* key, const char* name, int padTo)
{
    BIGNUM* bn = nullptr;
    std::vector<uint8_t> out;
    // bn starts as null so that OpenSSL allocates the number; it belongs to this function and is
    // freed below.
    if (EVP_PKEY_get_bn_param(key, name, &bn) <= 0)
        return out;
    if (padTo > 0 && BN_num_bytes(bn) <= padTo)
    {
        out.resize(size_t(padTo));
        BN_bn2binpad(bn, out.data(), padTo);
    }
    else
    {
        out.resize(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

// Hashes the message with MD5 and signs the hash, using the key's default padding. An empty result
// means failure, which the callers test for.
std::vector<uint8_t> SignMd5(EVP_PKEY* key, const uint8_t* msg, size_t n)
{
    std::vector<uint8_t> sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_md5(), nullptr, key) > 0 &&
        EVP_DigestSign(ctx, nullptr, &len, msg, n) > 0)
    {
        // The first call, without a buffer, gave only an upper bound; the second sets the real
        // length, hence the second resize.
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, msg, n) > 0)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16])
{
    unsigned int len = 16;
    EVP_Digest(p, n, out, &len, EVP_md5(), nullptr);
}

// Appends to out instead of replacing it, so the caller can decrypt a long blob piece by piece
// into one buffer.
bool OaepDecrypt(EVP_PKEY* key, const uint8_t* in, size_t n, std::vector<uint8_t>& out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = false;
    size_t len = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_decrypt(ctx, nullptr, &len, in, n) > 0)
    {
        // The size asked for first is the key's full width, 128 bytes for a 1024-bit key. OAEP
        // with SHA-1 leaves at most 86 of them for data, so only the length set by the second call
        // is appended.
        std::vector<uint8_t> piece(len);
        if (EVP_PKEY_decrypt(ctx, piece.data(), &len, in, n) > 0)
        {
            out.insert(out.end(), piece.begin(), piece.begin() + long(len));
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The server's clock in seconds, shifted by the scripted skew. Reply times, certificate times and
// the ban check all go through it, so they agree with each other.
uint32_t Now(int64_t skew) { return uint32_t(int64_t(time(nullptr)) + skew); }

} // namespace

// ---- shared server state ------------------------------------------------------------------------

// One server key as sessions use it; replaced whole when the key changes.
struct KeyMaterial
{
    // Sessions hold the whole struct through a shared pointer to const, so a key replaced during a
    // handshake stays alive and unchanged until the last session using it ends.
    PkeyPtr serverKey;
    uint32_t keyId = 1;
    std::vector<uint8_t> modulus;  // as sent
    uint8_t exponent = 17;
    // The signing root's signature over the 128-byte modulus field and the exponent, made in
    // MakeServerKey.
    std::vector<uint8_t> signature;
};

struct CAuthServer::Impl
{
    PkeyPtr rootKey;
    PkeyPtr signingRoot;  // the root key, or the wrong one a test asked for
    std::shared_ptr<const KeyMaterial> current;  // under the server's mutex
    // Each account's certificate key pair, made on its first login and kept, as
    // a server that reissues certificates for one key pair would.
    std::mutex pairMutex;
    // Keyed by account name and shared by all sessions, under pairMutex.
    std::map<std::string, std::shared_ptr<EVP_PKEY>> pairs;

    std::shared_ptr<EVP_PKEY> KeyPairOf(const std::string& account)
    {
        // Held while the key is generated, so two logins of one account at the same moment get the
        // same pair. The server's mutex is not involved, so observations can still be read
        // meanwhile.
        std::lock_guard<std::mutex> lock(pairMutex);
        // The lookup adds an empty entry for a new account. If generation fails the entry stays
        // null, the caller gets null, and the next login tries again.
        std::shared_ptr<EVP_PKEY>& pair = pairs[account];
        if (!pair)
        {
            // 768 bits make a 96-byte modulus, the width of the certificate's field and of the
            // private key block in SendAuthReply.
            PkeyPtr made = GenerateRsa(768, 17);
            if (made)
                pair = std::shared_ptr<EVP_PKEY>(made.release(), EVP_PKEY_free);
        }
        return pair;
    }

    // Builds the key, its signature and its id completely before touching current, so a failure
    // leaves the previous key in use. RotateKey calls it under the server's mutex; Start calls it
    // before the accept thread exists.
    bool MakeServerKey(int bits, uint32_t id, std::string& err)
    {
        const uint8_t exponent = 17;
        PkeyPtr key = GenerateRsa(bits, 17);
        if (!key)
        {
            err = "cannot generate the server key";
            return false;
        }
        std::vector<uint8_t> n = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N, 0);
        // The signed message: the modulus as 128 bytes and the exponent's low byte.
        std::vector<uint8_t> msg(128, 0);
        // Right-aligned in the 128 bytes: a 96-byte modulus lands at offset 32 behind zeros. Of a
        // longer modulus only the low 128 bytes are signed, for 256 bytes those from 128 on.
        if (n.size() <= 128)
            std::memcpy(msg.data() + 128 - n.size(), n.data(), n.size());
        else
            std::memcpy(msg.data(), n.data() + n.size() - 128, 128);
        msg.push_back(exponent);
        std::vector<uint8_t> sig = SignMd5(signingRoot.get(), msg.data(), msg.size());
        if (sig.empty())
        {
            err = "cannot sign the server key";
            return false;
        }
        // Id 0: the id follows from the key itself, so a new key is never announced under the id
        // of an older one that clients may hold.
        if (id == 0)
        {
            // FNV-1a over the modulus bytes, so the same key would give the same id.
            uint32_t hash = 2166136261u;
            for (uint8_t b : n)
                hash = (hash ^ b) * 16777619u;
            // 0 is the request for a derived id, so a hash of 0 becomes 1.
            id = hash ? hash : 1;
        }
        auto material = std::make_shared<KeyMaterial>();
        material->serverKey = std::move(key);
        material->modulus = std::move(n);
        material->signature = std::move(sig);
        material->keyId = id;
        material->exponent = exponent;
        // Only the pointer changes: connections accepted from now on get the new key, running
        // sessions keep theirs.
        current = std::move(material);
        return true;
    }
};

namespace {

// One client connection's handshake.
class CSession
{
public:
    CSession(int fd, std::shared_ptr<const KeyMaterial> keys, CAuthServer::Impl& server, const Options& options)
        : m_Fd(fd), m_KeysP(std::move(keys)), m_Keys(*m_KeysP), m_Server(server), m_Options(options)
    {
    }

    // Runs until the connection ends. Observations go to `observed`.
    void Run(Observed& observed, std::mutex& mutex, const zqpeer::CStopFlag& stopping)
    {
        std::vector<uint8_t> body;
        // The flag is looked at between frames; a session waiting for input is woken through the
        // same flag in ReadExact.
        while (!stopping.IsRaised())
        {
            int r = ReadFrame(body, stopping);
            if (r <= 0)
                break;
            // A frame of length 0 is legal but has no id byte, so it is skipped before body[0] is
            // read.
            if (body.empty())
                continue;
            uint8_t id = body[0];
            // A scripted fault replaces the normal handling each time this id arrives on the
            // connection, not just the first time.
            if (m_Options.fault.kind != Fault::NONE && m_Options.fault.atId == id)
            {
                // Handle does the recording otherwise; it is bypassed here, and a faulted request
                // must still be counted.
                Record(observed, mutex, id, body);
                if (!ApplyFault(id))
                    break;
                continue;
            }
            bool keepGoing = Handle(id, body, observed, mutex);
            if (!keepGoing)
                break;
        }
        ::shutdown(m_Fd, SHUT_RDWR);
        ::close(m_Fd);
    }

private:
    // 1: a frame; 0: the peer closed or the stream ended; -1: an error.
    int ReadFrame(std::vector<uint8_t>& body, const zqpeer::CStopFlag& stopping)
    {
        // One length byte for bodies below 128. With the top bit set, the other seven bits are the
        // high part and a second byte the low part: 0x81 0x36 is 0x136, or 310.
        uint8_t first = 0;
        if (!ReadExact(&first, 1, stopping))
            return 0;
        size_t length = first;
        if (first & 0x80)
        {
            uint8_t second = 0;
            if (!ReadExact(&second, 1, stopping))
                return 0;
            length = size_t(first & 0x7f) << 8 | second;
        }
        // Checked before the buffer is sized, since the header can announce up to 32767 bytes.
        if (length > kMaxFrame)
            return -1;
        body.resize(length);
        // An empty body counts as a frame without reading further; a stream that ends inside a
        // body gives 0.
        return length == 0 || ReadExact(body.data(), length, stopping) ? 1 : 0;
    }

    bool ReadExact(uint8_t* p, size_t n, const zqpeer::CStopFlag& stopping)
    {
        // TCP may hand over a record in any number of parts, so reading goes on until all n bytes
        // are there.
        while (n)
        {
            // Asleep until the client sends or the server stops.
            pollfd pfd{m_Fd, POLLIN, 0};
            if (stopping.Poll(&pfd, 1, -1) < 0)
                return false;
            ssize_t got = ::recv(m_Fd, p, n, 0);
            // A closed connection (0) and an error are treated alike; the caller ends the session
            // either way.
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    // Puts the length header in front, the inverse of ReadFrame: 300 is 0x12C and becomes 0x81
    // 0x2C. Two bytes can express lengths up to 32767.
    static std::vector<uint8_t> Frame(const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> frame;
        if (body.size() < 128)
            frame.push_back(uint8_t(body.size()));
        else
        {
            frame.push_back(uint8_t(0x80 | body.size() >> 8));
            frame.push_back(uint8_t(body.size()));
        }
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    }

    bool Send(const std::vector<uint8_t>& body) { return SendRaw(Frame(body)); }

    // The reply to a world-list request that holds the client's sequence number.
    CWireRecord WorldListReply(uint32_t clientSeq)
    {
        // A client that already holds the current number gets the status and the number but no
        // list; its offset field at 9 stays 0. Any other number gets status 0 and all the worlds.
        bool current = clientSeq == m_Options.worldStatusSeq;
        CWireRecord reply(54, 11);
        reply.U32(1, uint32_t(current ? kYouAreUpToDate : 0));
        reply.U32(5, m_Options.worldStatusSeq);
        if (!current)
            AppendWorlds(reply, 9);
        return reply;
    }

    bool SendRaw(const std::vector<uint8_t>& frame)
    {
        // With splitFrames each byte goes out in its own send. AcceptLoop sets TCP_NODELAY, so
        // they are not held back to be joined, and the client may see even the length header in
        // parts.
        size_t step = m_Options.splitFrames ? 1 : frame.size();
        for (size_t at = 0; at < frame.size(); at += step)
        {
            size_t n = std::min(step, frame.size() - at);
            // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole process. A partial send counts as failure too.
            if (::send(m_Fd, frame.data() + at, n, MSG_NOSIGNAL) != ssize_t(n))
                return false;
        }
        return true;
    }

    // Counts requests by id and keeps the fields of a key request. It takes the server's mutex, so
    // the caller must not hold it.
    void Record(Observed& observed, std::mutex& mutex, uint8_t id, const std::vector<uint8_t>& body)
    {
        CWireReader r(body.data(), body.size());
        std::lock_guard<std::mutex> lock(mutex);
        if (id == 6)
        {
            ++observed.keyRequests;
            observed.launcherVersion = r.U32(1);
            observed.curPublicKeyId = r.U32(5);
        }
        else if (id == 8)
            ++observed.authRequests;
        else if (id == 53)
            ++observed.worldListRequests;
    }

    // Acts out the scripted fault in place of the normal answer. The result says whether the
    // session goes on reading, as with Handle.
    bool ApplyFault(uint8_t id)
    {
        const Fault& f = m_Options.fault;
        switch (f.kind)
        {
        case Fault::REFUSE:
            // The refusal has to be of the type the client waits for: a key request is refused
            // with message 7, every other id with message 11.
            if (id == 6)
                return SendKeyReply(f.status) && m_Options.keepOpen;
            return SendAuthFailure(f.status, "refused by script") && m_Options.keepOpen;
        case Fault::CLOSE:
            return false;
        // Nothing is sent and the connection stays open, so the client is left to its own timeout.
        case Fault::SILENCE:
            return true;
        case Fault::UNEXPECTED:
            // A body of one byte, the low byte of the scripted status, taken as the message id.
            return Send({uint8_t(f.status)});
        case Fault::OVERSIZED:
            // One byte above kMaxFrame, with only three body bytes behind it: 0x10 << 8 | 0x01 is
            // 4097.
            SendRaw({0x90, 0x01, 0, 0, 0});  // announces 4097 bytes
            return true;
        case Fault::CUT:
        {
            // The reply the step would have got, cut off in its middle with the connection.
            std::vector<uint8_t> frame = Frame(WorldListReply(0).Data());
            // The length header is in the half that is sent and still announces the full body. The
            // shortest reply, 11 bytes plus header, is cut from 12 to 6, so the connection ends
            // inside the record.
            frame.resize(frame.size() / 2);
            SendRaw(frame);
            return false;
        }
        case Fault::NONE:
            break;
        }
        return true;
    }

    // Dispatches one message. False ends the session, either after an error or because the
    // exchange is complete and keepOpen is off.
    bool Handle(uint8_t id, const std::vector<uint8_t>& body, Observed& observed, std::mutex& mutex)
    {
        Record(observed, mutex, id, body);
        CWireReader r(body.data(), body.size());
        switch (id)
        {
        case 6:
            return SendKeyReply(0);
        case 8:
            return HandleAuthRequest(r, observed, mutex);
        case 10:
            return HandleChallengeResponse(r, observed, mutex);
        case 53:
        {
            {
                // The lock covers just this store and is released before the reply, so a slow
                // client does not hold up the other sessions.
                std::lock_guard<std::mutex> lock(mutex);
                observed.manualRefresh = r.U8(5) != 0;
            }
            return Send(WorldListReply(r.U32(1)).Data()) && m_Options.keepOpen;
        }
        default:
            Fail(observed, mutex, "unexpected message id " + std::to_string(id));
            return false;
        }
    }

    void Fail(Observed& observed, std::mutex& mutex, const std::string& why)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the latest error is kept; one from another session overwrites it.
        observed.lastError = why;
    }

    // The time is sent with refusals as well. The key fields are filled only for status 0;
    // otherwise the id is 0 and both blocks are absent.
    bool SendKeyReply(int32_t status)
    {
        CWireRecord reply(7, 18);
        reply.U32(1, uint32_t(status));
        reply.U32(5, Now(m_Options.clockSkew));
        if (status == 0)
        {
            reply.U32(9, m_Keys.keyId);
            reply.Block(13, m_Keys.modulus);
            reply.U8(15, m_Keys.exponent);
            reply.Block(16, m_Keys.signature);
        }
        return Send(reply.Data());
    }

    bool SendAuthFailure(int32_t status, const std::string& text, uint32_t banExpiration = 0)
    {
        // The same message and fixed size as a successful login; the certificate, key and list
        // fields stay 0 and therefore absent.
        CWireRecord reply(11, 29);
        reply.U32(1, uint32_t(status));
        reply.String(5, text);
        reply.U32(7, banExpiration);
        return Send(reply.Data());
    }

    // Second step of the login: checks the request, decrypts its blob with the server key, takes
    // the user name and session key from it and answers with an encrypted random secret.
    // HandleChallengeResponse relies on the state set here.
    bool HandleAuthRequest(const CWireReader& r, Observed& observed, std::mutex& mutex)
    {
        uint32_t keyId = r.U32(1);
        uint8_t loginType = r.U8(5);
        // Recorded for the test to examine; a non-zero field does not refuse the login. Bytes
        // beyond the end of a short request count as zero.
        bool md5Zero = true;
        for (size_t i = 8; i < 40; ++i)
            md5Zero = md5Zero && r.U8(i) == 0;
        const uint8_t* blob = nullptr;
        size_t blobLength = 0;
        // The result is not needed: for an absent block blob stays null and the length 0, which is
        // caught below.
        r.Block(6, &blob, &blobLength);
        {
            std::lock_guard<std::mutex> lock(mutex);
            observed.loginType = loginType;
            observed.md5FieldsZero = md5Zero;
            observed.encryptedBlobLength = blobLength;
        }
        // Compared before decrypting, so a client with the id of a replaced key is told so by a
        // status instead of failing on the blob.
        if (keyId != m_Keys.keyId)
            return SendAuthFailure(kUnknownPublicKeyId, "unknown public key id") && m_Options.keepOpen;
        if (loginType != 1)
            return SendAuthFailure(kLoginTypeNotAccepted, "login type not accepted") && m_Options.keepOpen;
        // Each piece is one RSA block of a 1024-bit key, so a blob of 256 bytes is two pieces
        // decrypted separately and joined.
        if (!blob || blobLength == 0 || blobLength % 128 != 0)
        {
            Fail(observed, mutex, "encrypted blob is not a whole number of 128-byte pieces");
            return false;
        }
        std::vector<uint8_t> inner;
        for (size_t at = 0; at < blobLength; at += 128)
            if (!OaepDecrypt(m_Keys.serverKey.get(), blob + at, 128, inner))
            {
                Fail(observed, mutex, "a piece of the encrypted blob does not decrypt");
                return false;
            }
        CWireReader in(inner.data(), inner.size());
        // The fixed part is 27 bytes: id, key id at 1, name offset at 5, session key at 7 to 22
        // and timestamp at 23. The key id is repeated inside the encryption and must match the
        // outer one.
        if (inner.size() < 27 || in.U8(0) != 0 || in.U32(1) != keyId)
        {
            Fail(observed, mutex, "bad authentication request blob");
            return false;
        }
        m_Username = in.String(5);
        std::memcpy(m_SessionKey, in.At(7), 16);
        {
            std::lock_guard<std::mutex> lock(mutex);
            observed.username = m_Username;
            observed.timestamp = in.U32(23);
        }
        // Both directions use the session key and a zero IV but separate cipher objects, so each
        // chain advances only with its own data.
        m_Encrypt.SetKeyWithIV(m_SessionKey, 16, kZeroIv);
        m_Decrypt.SetKeyWithIV(m_SessionKey, 16, kZeroIv);
        RAND_bytes(m_Secret, 16);
        CWireRecord challenge(9, 17);
        uint8_t encrypted[16];
        // Encrypting this block moves the chain on; SendAuthReply later continues from here, so
        // nothing else may pass through m_Encrypt in between.
        m_Encrypt.ProcessData(encrypted, m_Secret, 16);
        challenge.Bytes(1, encrypted, 16);
        m_ChallengeSent = true;
        return Send(challenge.Data());
    }

    // Last step of the login: decrypts the response, checks the proof and the padding, then judges
    // the account. The order of the checks decides which status a client with several faults gets.
    bool HandleChallengeResponse(const CWireReader& r, Observed& observed, std::mutex& mutex)
    {
        const uint8_t* blob = nullptr;
        size_t n = 0;
        // The flag also ensures that m_Decrypt has its key. CBC works on whole 16-byte blocks, so
        // any other length is refused before decrypting.
        if (!m_ChallengeSent || !r.Block(1, &blob, &n) || n == 0 || n % 16 != 0)
        {
            Fail(observed, mutex, "challenge response out of order or not whole blocks");
            return false;
        }
        std::vector<uint8_t> inner(n);
        m_Decrypt.ProcessData(inner.data(), blob, n);
        CWireReader in(inner.data(), inner.size());
        uint8_t expected[16];
        // The client proves that it could decrypt the challenge by returning the MD5 of the
        // secret.
        Md5(m_Secret, 16, expected);
        // A padding of 17 to 32 bytes leaves exactly one length that fills the last block. With
        // password "abc" and an empty session id the record is 23 + 6 + 3 + 2 = 34 bytes before
        // the padding data, so 30 bytes bring it to 64; 14 would reach 48 but is too short.
        const uint8_t* padding = nullptr;
        size_t paddingLength = 0;
        bool hasPadding = in.Block(21, &padding, &paddingLength);
        std::string password = in.String(17);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the checks, so the test can see what the client sent even when the
            // login is refused.
            observed.password = password;
            observed.sessionId = in.String(19);
            observed.paddingLength = paddingLength;
        }
        // The size test comes first so that the comparison reads within the buffer. The fixed part
        // is 23 bytes: id, hash at 1 to 16, then the offsets of password, session id and padding.
        if (inner.size() < 23 || in.U8(0) != 0 || std::memcmp(in.At(1), expected, 16) != 0)
        {
            Fail(observed, mutex, "secret hash does not match");
            return SendAuthFailure(kUsernamePasswordMismatch, "bad secret") && m_Options.keepOpen;
        }
        // The padding is the last block and makes the record a multiple of 16.
        if (!hasPadding || paddingLength < 17 || paddingLength > 32 || padding + paddingLength != inner.data() + n)
        {
            Fail(observed, mutex, "bad padding");
            return false;
        }
        const AccountEntry* account = nullptr;
        // The loop does not stop at a match, so of two accounts with the same name the one listed
        // last counts.
        for (const AccountEntry& a : m_Options.accounts)
            if (a.name == m_Username)
                account = &a;
        if (!account)
            return SendAuthFailure(kAccountDoesNotExist, "no such account") && m_Options.keepOpen;
        std::string typed = password;
        if (!account->tokencode.empty())
        {
            // The tokencode follows the last slash, so the password itself may contain slashes:
            // "a/b/1234" is password "a/b" with code "1234".
            size_t slash = typed.rfind('/');
            if (slash == std::string::npos)
                return SendAuthFailure(kMissingOrInvalidTokencode, "tokencode missing") && m_Options.keepOpen;
            std::string code = typed.substr(slash + 1);
            typed.resize(slash);
            // A wrong code is reported as such only when the password is right; a wrong password
            // falls through to the mismatch below.
            if (typed == account->password && code != account->tokencode)
                return SendAuthFailure(kIncorrectTokencode, "tokencode wrong") && m_Options.keepOpen;
        }
        if (typed != account->password)
            return SendAuthFailure(kUsernamePasswordMismatch, "user name and password do not match") &&
                   m_Options.keepOpen;
        // Tested after the password, so only a correct login learns of the ban. A ban that ends at
        // this very second is already over.
        if (account->banExpiration > Now(m_Options.clockSkew))
            return SendAuthFailure(kAccountIsBanned, "account is banned", account->banExpiration) &&
                   m_Options.keepOpen;
        // The login is left unanswered and the connection stays open, whatever keepOpen says.
        if (account->silent)
            return true;
        if (account->refuseStatus != 0)
            return SendAuthFailure(account->refuseStatus, "refused for this account") && m_Options.keepOpen;
        return SendAuthReply(*account, observed, mutex) && m_Options.keepOpen;
    }

    void AppendWorlds(CWireRecord& rec, size_t offField)
    {
        // Worlds are 32-byte elements with the name stored inline, so unlike the characters they
        // need no extra blocks.
        std::vector<uint8_t> elems;
        for (const WorldEntry& w : m_Options.worlds)
        {
            uint8_t e[32] = {};
            e[1] = uint8_t(w.id);
            e[2] = uint8_t(w.id >> 8);
            // The field is 20 bytes at 3 to 22. LoadDataFile allows 19 characters, which leaves a
            // terminating zero.
            std::memcpy(e + 3, w.name.data(), std::min<size_t>(w.name.size(), 20));
            e[23] = w.status;
            e[24] = w.type;
            for (int i = 0; i < 4; ++i)
                e[25 + i] = uint8_t(w.serverVersion >> (8 * i));
            e[29] = w.language;
            e[30] = w.isPrivate ? 1 : 0;
            e[31] = w.population;
            elems.insert(elems.end(), e, e + 32);
        }
        rec.Block(offField, elems.data(), elems.size(), uint16_t(m_Options.worlds.size()));
    }

    // Builds the successful login reply: a certificate signed with the server key, the encrypted
    // private key, the character and world lists and a fresh random key. Anything that cannot be
    // built ends the connection without an answer and is noted in lastError.
    bool SendAuthReply(const AccountEntry& account, Observed& observed, std::mutex& mutex)
    {
        std::shared_ptr<EVP_PKEY> pair = m_Server.KeyPairOf(account.name);
        if (!pair)
        {
            Fail(observed, mutex, "cannot make the certificate key pair");
            return false;
        }
        std::vector<uint8_t> n = KeyNumber(pair.get(), OSSL_PKEY_PARAM_RSA_N, 96);
        std::vector<uint8_t> d = KeyNumber(pair.get(), OSSL_PKEY_PARAM_RSA_D, 96);
        uint32_t now = Now(m_Options.clockSkew);
        // Zeroed first, so unused bytes have a fixed value under the signature. The signature
        // takes bytes 0 to 127 and is filled in last; the signed part starts at 128.
        uint8_t cert[kCertificateSize] = {};
        cert[128] = 1;  // certificate format
        // At most 34 characters are copied, so byte 167, just before the admin level, stays zero
        // and ends the name.
        std::memcpy(cert + 133, account.name.data(), std::min<size_t>(account.name.size(), 34));
        for (int i = 0; i < 4; ++i)
        {
            cert[168 + i] = uint8_t(account.adminLevel >> (8 * i));
            cert[172 + i] = uint8_t((now + uint32_t(m_Options.certificateLifetime)) >> (8 * i));
            cert[176 + i] = uint8_t(now >> (8 * i));  // issue time
        }
        // The public exponent, which must match the one KeyPairOf generates with.
        cert[209] = 17;
        std::memcpy(cert + 210, n.data(), 96);
        uint8_t digest[16];
        Md5(cert + 128, kCertificateSize - 128, digest);
        // SignMd5 hashes its input again, so the signature covers the MD5 of the MD5 of the signed
        // part; a check has to hash twice as well.
        std::vector<uint8_t> sig = SignMd5(m_Keys.serverKey.get(), digest, 16);
        // Holds only for a 1024-bit server key. With other keyBits the login fails here, because
        // the certificate has room for exactly 128 bytes.
        if (sig.size() != 128)
        {
            Fail(observed, mutex, "cannot sign the certificate");
            return false;
        }
        std::memcpy(cert, sig.data(), 128);
        // Done after signing so that the signature no longer fits. An index below 128 damages the
        // signature, a higher one the signed content; a negative index leaves the certificate
        // whole.
        if (m_Options.corruptCertificateAt >= 0 && size_t(m_Options.corruptCertificateAt) < kCertificateSize)
            cert[m_Options.corruptCertificateAt] ^= 0x5a;

        // The private exponent continues the challenge's CBC chain.
        std::vector<uint8_t> privateKey(96);
        // 96 bytes are six whole cipher blocks, so no padding is needed. A client must decrypt
        // them with the state left by the challenge, not with a fresh IV.
        m_Encrypt.ProcessData(privateKey.data(), d.data(), 96);
        // Lets a script send the encrypted key too short, or too long with zeros at the end; a
        // negative length sends an empty block.
        privateKey.resize(size_t(std::max(0, m_Options.privateKeyLength)), 0);

        CWireRecord reply(11, 29);
        reply.U32(1, 0);
        reply.U32(7, account.banExpiration);
        reply.Block(11, cert, kCertificateSize, uint16_t(kCertificateSize));
        reply.Block(13, privateKey);

        // A copy, because the generated extra characters must not end up in the account.
        std::vector<CharacterEntry> characters = account.characters;
        for (int i = 0; i < m_Options.extraCharacters; ++i)
            characters.push_back({"Extra" + std::to_string(i), uint64_t(1000 + i), 1, 1});
        // 14 bytes per character: byte 0 stays zero, the name's offset at 1, the global id at 3,
        // the status at 11 and the world id at 12.
        std::vector<uint8_t> elems(characters.size() * 14, 0);
        for (size_t i = 0; i < characters.size(); ++i)
        {
            uint8_t* e = &elems[i * 14];
            for (int b = 0; b < 8; ++b)
                e[3 + b] = uint8_t(characters[i].globalId >> (8 * b));
            e[11] = characters[i].status;
            e[12] = uint8_t(characters[i].worldId);
            e[13] = uint8_t(characters[i].worldId >> 8);
        }
        // The array goes in before the names, since each name's offset is written into an element
        // that must already be in the record.
        size_t arrayAt = reply.Block(19, elems.data(), elems.size(), uint16_t(characters.size()));
        // Each name block is referenced from its element's first byte.
        for (size_t i = 0; i < characters.size(); ++i)
        {
            // The 2 skips the array's count. With one character and the array block at 500, the
            // element is at 502 and ends at 516, where the name block begins, so its offset field
            // holds 516 - 502 = 14.
            size_t elementAt = arrayAt + 2 + i * 14;
            reply.String(elementAt + 1, characters[i].name, elementAt);
        }
        reply.U32(21, m_Options.worldStatusSeq);
        AppendWorlds(reply, 25);
        uint8_t uploadKey[16];
        RAND_bytes(uploadKey, 16);
        reply.Block(27, uploadKey, 16, 16);
        // Long character or world lists can reach this limit. The size is that of the body,
        // without the length header, as in ReadFrame.
        if (reply.Data().size() > kMaxFrame)
        {
            Fail(observed, mutex, "reply would exceed 4096 bytes");
            return false;
        }
        return Send(reply.Data());
    }

    static constexpr uint8_t kZeroIv[16] = {};

    int m_Fd;
    // Owns what m_Keys refers to and must be declared before it, because members are initialised
    // in order of declaration.
    std::shared_ptr<const KeyMaterial> m_KeysP;
    const KeyMaterial& m_Keys;
    CAuthServer::Impl& m_Server;
    // The session's own copy, so a later SetOptions does not change a handshake already running.
    Options m_Options;
    std::string m_Username;
    uint8_t m_SessionKey[16] = {};
    uint8_t m_Secret[16] = {};
    bool m_ChallengeSent = false;
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption m_Encrypt;
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption m_Decrypt;
};

// Base 0 lets the text be decimal, 0x hex or octal with a leading 0: "0x10" is 16 and "010" is 8.
// Empty text, trailing characters and overflow fail, though out may have been written by then.
bool ParseUnsigned(const std::string& s, uint64_t& out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

} // namespace

// ---- data file ----------------------------------------------------------------------------------

bool LoadDataFile(const std::string& path, Options& options, std::string& errorOut)
{
    // Adds to what options already holds. Lines read before a faulty one stay added, so after a
    // failure options is partly filled.
    std::ifstream in(path);
    if (!in)
    {
        errorOut = "cannot open " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        // A '#' starts a comment anywhere in a line, so names and passwords cannot contain one.
        // Words split at white space, so they cannot contain blanks either.
        if (size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        // Returns false itself, so a faulty line can set the message and leave the function in one
        // statement.
        auto bad = [&](const char* why) {
            errorOut = path + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        // Parallel to the words: v[i] is the number read from w[i].
        std::vector<uint64_t> v(w.size(), 0);
        if (w[0] == "world")
        {
            if (w.size() != 9)
                return bad("world ID NAME STATUS TYPE VERSION LANGUAGE PRIVATE POPULATION");
            for (size_t i : {1u, 3u, 4u, 5u, 6u, 7u, 8u})
                if (!ParseUnsigned(w[i], v[i]))
                    return bad("not a number");
            // One less than the 20-byte field AppendWorlds fills, to leave room for the
            // terminating zero.
            if (w[2].size() > 19)
                return bad("world name longer than 19 characters");
            options.worlds.push_back({uint16_t(v[1]), w[2], uint8_t(v[3]), uint8_t(v[4]), uint32_t(v[5]),
                                      uint8_t(v[6]), v[7] != 0, uint8_t(v[8])});
        }
        else if (w[0] == "account")
        {
            if (w.size() < 3)
                return bad("account NAME PASSWORD [token CODE] [admin LEVEL] [ban UNTIL] [refuse STATUS]");
            AccountEntry a;
            a.name = w[1];
            a.password = w[2];
            // Options come in pairs of name and value. A last word without a partner is passed
            // over here and rejected after the loop.
            for (size_t i = 3; i + 1 < w.size(); i += 2)
            {
                if (w[i] == "token")
                    a.tokencode = w[i + 1];
                else if (w[i] == "admin" && ParseUnsigned(w[i + 1], v[i + 1]))
                    a.adminLevel = uint32_t(v[i + 1]);
                else if (w[i] == "ban" && ParseUnsigned(w[i + 1], v[i + 1]))
                    a.banExpiration = uint32_t(v[i + 1]);
                else if (w[i] == "refuse")
                {
                    const std::string& what = w[i + 1];
                    // The table index is the status code: ACCOUNTINUSE is at 5 and gives
                    // 0x11000005.
                    for (size_t k = 0; k < std::size(kAuthStatusNames); ++k)
                        if (what == kAuthStatusNames[k])
                            a.refuseStatus = int32_t(0x11000000 + k);
                    if (what == "silence")
                        a.silent = true;
                    else if (a.refuseStatus == 0 && ParseUnsigned(what, v[i + 1]) && v[i + 1] != 0)
                        a.refuseStatus = int32_t(v[i + 1]);
                    // Status 0 means the account is not refused, so an unknown name and "refuse 0"
                    // are both rejected.
                    if (!a.silent && a.refuseStatus == 0)
                        return bad("unknown status to refuse with");
                }
                else
                    return bad("unknown account option");
            }
            if ((w.size() - 3) % 2)
                return bad("account option without a value");
            options.accounts.push_back(a);
        }
        else if (w[0] == "character")
        {
            if (w.size() != 6)
                return bad("character ACCOUNT NAME GLOBALID STATUS WORLDID");
            for (size_t i : {3u, 4u, 5u})
                if (!ParseUnsigned(w[i], v[i]))
                    return bad("not a number");
            AccountEntry* owner = nullptr;
            // Accounts are searched as read so far, so a character line must follow its account;
            // with duplicate names it goes to the last one, the one a login would find.
            for (AccountEntry& a : options.accounts)
                if (a.name == w[1])
                    owner = &a;
            if (!owner)
                return bad("character of an account not listed before it");
            owner->characters.push_back({w[2], v[3], uint8_t(v[4]), uint16_t(v[5])});
        }
        else if (w[0] == "worldseq")
        {
            if (w.size() != 2 || !ParseUnsigned(w[1], v[1]))
                return bad("worldseq N");
            options.worldStatusSeq = uint32_t(v[1]);
        }
        else
            return bad("unknown line");
    }
    return true;
}

// ---- the server ---------------------------------------------------------------------------------

CAuthServer::CAuthServer(Options options) : m_Options(std::move(options)), m_ImplP(new Impl) {}

// The threads use this object's members, so they must be joined before those are destroyed.
CAuthServer::~CAuthServer() { Stop(); }

bool CAuthServer::Start(const std::string& rootKeyPem, uint16_t port, std::string& errorOut)
{
    m_ImplP->rootKey = LoadPrivateKey(rootKeyPem);
    if (!m_ImplP->rootKey)
    {
        errorOut = "cannot read the root key " + rootKeyPem;
        return false;
    }
    if (!m_Options.wrongRootKeyPem.empty())
    {
        // Signs the server key with a different root, so a client that checks against the proper
        // one sees a bad signature.
        m_ImplP->signingRoot = LoadPrivateKey(m_Options.wrongRootKeyPem);
        if (!m_ImplP->signingRoot)
        {
            errorOut = "cannot read " + m_Options.wrongRootKeyPem;
            return false;
        }
    }
    else
        m_ImplP->signingRoot = LoadPrivateKey(rootKeyPem);
    if (!m_ImplP->MakeServerKey(m_Options.keyBits, m_Options.keyId, errorOut))
        return false;
    // With keyId 0 the id was derived from the key; it is kept here so that SetOptions can carry
    // it over.
    m_Options.keyId = m_ImplP->current->keyId;

    m_ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_ListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_ListenFd, 16) != 0)
    {
        // Read before the close, which may change errno.
        errorOut = std::string("cannot listen: ") + std::strerror(errno);
        ::close(m_ListenFd);
        m_ListenFd = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    m_Port = ntohs(addr.sin_port);
    // Started last, when the key, the socket and the port are all set, because the loop uses them
    // at once.
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CAuthServer::AcceptLoop()
{
    while (!m_Stopping.IsRaised())
    {
        pollfd pfd{m_ListenFd, POLLIN, 0};
        // A wake-up without a connection goes back to the loop condition, which then sees the stop
        // flag.
        if (m_Stopping.Poll(&pfd, 1, -1) <= 0)
            continue;
        int fd = ::accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_Connections;
        // Options and key are copied under one lock, so a session gets a matching pair even if
        // RotateKey runs at the same time.
        std::lock_guard<std::mutex> lock(m_Mutex);
        Options options = m_Options;
        std::shared_ptr<const KeyMaterial> keys = m_ImplP->current;
        // The thread refers to the server's members; finished threads also stay in the list until
        // Stop joins them.
        m_Threads.emplace_back([this, fd, options, keys] {
            CSession session(fd, keys, *m_ImplP, options);
            session.Run(m_Observed, m_Mutex, m_Stopping);
        });
    }
}

void CAuthServer::Stop()
{
    // The accept thread is joined first, so that no session can be added once the list is taken.
    m_Stopping.Raise();
    if (m_AcceptThread.joinable())
        m_AcceptThread.join();
    // The list is moved out and joined without the lock, because running sessions take the same
    // mutex to record; joining under it could deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        threads.swap(m_Threads);
    }
    for (std::thread& t : threads)
        t.join();
    if (m_ListenFd >= 0)
        ::close(m_ListenFd);
    // Makes a second Stop, such as the destructor's after an explicit one, skip the close.
    m_ListenFd = -1;
}

void CAuthServer::SetOptions(const Options& options)
{
    // Applies to connections accepted from now on; sessions already running have their own copy.
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint32_t keyId = m_Options.keyId;
    m_Options = options;
    m_Options.keyId = keyId;  // the key stays, and its id with it
}

bool CAuthServer::RotateKey(uint32_t newKeyId, std::string& errorOut)
{
    // Held while the new key is generated, so new connections and GetObserved wait for it. An id
    // of 0 has it derived from the key.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_ImplP->MakeServerKey(m_Options.keyBits, newKeyId, errorOut))
        return false;
    m_Options.keyId = m_ImplP->current->keyId;
    return true;
}

std::string CAuthServer::GetServerPublicKeyPem()
{
    // Gives an empty string before Start has made a key or when writing fails.
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string pem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && m_ImplP->current && PEM_write_bio_PUBKEY(bio, m_ImplP->current->serverKey.get()) > 0)
    {
        char* dataP = nullptr;
        const long n = BIO_get_mem_data(bio, &dataP);
        // dataP points into the BIO's own memory, so the text is copied out before the BIO is
        // freed.
        pem.assign(dataP, size_t(n));
    }
    BIO_free(bio);
    return pem;
}

Observed CAuthServer::GetObserved()
{
    // Returns a copy, so the caller can examine it while sessions go on recording.
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Observed;
}

bool ParseFault(const std::string& text, Fault& fault)
{
    // Reads KIND@ID with an optional :STATUS. "refuse@8:0x11000003" answers message 8 with that
    // status; without a colon the status is 0. On failure fault is left untouched.
    static const std::pair<const char*, Fault::Kind> kKinds[] = {
        {"refuse", Fault::REFUSE},         {"close", Fault::CLOSE},         {"silence", Fault::SILENCE},
        {"unexpected", Fault::UNEXPECTED}, {"oversized", Fault::OVERSIZED}, {"cut", Fault::CUT},
    };
    const size_t at = text.find('@');
    if (at == std::string::npos)
        return false;
    const size_t colon = text.find(':', at);
    uint64_t id = 0, status = 0;
    // The id runs from after '@' to the colon or the end and must fit the one byte a message id
    // has.
    if (!ParseUnsigned(text.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1), id) ||
        id > 255 || (colon != std::string::npos && !ParseUnsigned(text.substr(colon + 1), status)))
        return false;
    // compare matches the text before '@' against the whole name, so a shortened "ref@6" is not
    // accepted.
    for (const auto& [name, kind] : kKinds)
        if (text.compare(0, at, name) == 0)
        {
            fault.kind = kind;
            fault.atId = int(id);
            fault.status = int32_t(status);
            return true;
        }
    return false;
}

} // namespace zqauthpeer
