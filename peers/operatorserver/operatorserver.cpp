/*
 * Plays the server side of a login protocol over a reliable-UDP transport: incoming packets are
 * parsed, recorded and answered with replies built byte by byte. Control starts in Pump, which
 * gives the transport time and then sends delayed replies; OnPacket picks a handler by message id,
 * and login and play replies pass through SendReply, which may drop, delay or alter them.
 * Passwords and session ids travel as 32-byte DES-CBC fields under one derived key. The set of
 * open sessions links the messages: login adds an id, play looks it up, end-session removes it.
 * Start must succeed before Pump does any work.
 */
#include "peers/operatorserver/operatorserver.h"

#include "platform/clock/clock.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zqoperatorpeer {

namespace {

// The service's copy of the shared key string; its last nine characters make
// the key.
const char kKeyString[] = "IMKmu!.bkqU7D#WL@m&3:!3IQN?ml;wiRWqs^EanbnHou";

constexpr int kServiceChannel = 4;
// Upper bound for a length read from a packet; Reader::Blob tests it before it takes any bytes.
constexpr uint32_t kMaxCount = 1024;

// --- codec ---------------------------------------------------------------------------------------

class Writer
{
public:
    void U8(uint8_t v) { m_Out.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    // Low half first, and U16 does the same with its two bytes, so 0x01020304 goes out as 04 03 02
    // 01 on any host.
    void U32(uint32_t v)
    {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    void Raw(const Bytes& b) { m_Out.insert(m_Out.end(), b.begin(), b.end()); }
    // Writes exactly size bytes: short text is filled up with zeros, long text is cut. Text of
    // size bytes or more therefore leaves no NUL in the field.
    void Fixed(const std::string& text, size_t size)
    {
        Bytes b(size, 0);
        std::memcpy(b.data(), text.data(), std::min(text.size(), size));
        Raw(b);
    }
    void Str(const std::string& text)
    {
        m_Out.insert(m_Out.end(), text.begin(), text.end());
        U8(0);
    }
    void Blob(const Bytes& b)
    {
        U32(uint32_t(b.size()));
        Raw(b);
    }
    // Moves the buffer out, so a Writer builds one packet.
    Bytes Take() { return std::move(m_Out); }

private:
    Bytes m_Out;
};

// Reads the same little-endian layout that Writer produces. The first read past the end clears
// m_Ok for good, and later reads give zeros or empty values, so a handler can read all its fields
// in a row and test Ok once.
class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    bool Ok() const { return m_Ok; }
    uint8_t U8() { return Take(1) ? m_Data[m_Pos - 1] : 0; }
    uint16_t U16()
    {
        // The low byte is read in a statement of its own because C++ does not fix the order in
        // which the operands of | are evaluated. U32 does the same with its halves.
        uint16_t lo = U8();
        return uint16_t(lo | U8() << 8);
    }
    uint32_t U32()
    {
        uint32_t lo = U16();
        return lo | uint32_t(U16()) << 16;
    }
    std::string Str()
    {
        if (!m_Ok)
            return {};
        // The search is bounded by the bytes left, so a string without its NUL fails the reader
        // instead of running past the packet.
        const void* nul = std::memchr(m_Data + m_Pos, 0, m_Size - m_Pos);
        if (!nul) {
            m_Ok = false;
            return {};
        }
        size_t len = size_t(static_cast<const uint8_t*>(nul) - (m_Data + m_Pos));
        std::string s(reinterpret_cast<const char*>(m_Data + m_Pos), len);
        m_Pos += len + 1;
        return s;
    }
    Bytes Blob()
    {
        // A count above kMaxCount gives an empty result while Ok stays true. The handlers still
        // reject such a packet, because DecryptField wants at least 32 bytes.
        uint32_t n = U32();
        if (n > kMaxCount)
            return {};
        if (!Take(n))
            return {};
        return Bytes(m_Data + m_Pos - n, m_Data + m_Pos);
    }

private:
    // Advances past n bytes or fails without moving. m_Pos never exceeds m_Size, so the
    // subtraction cannot wrap, whereas m_Pos + n could for a huge n. Callers read backwards from
    // the new position.
    bool Take(size_t n)
    {
        if (!m_Ok || m_Size - m_Pos < n) {
            m_Ok = false;
            return false;
        }
        m_Pos += n;
        return true;
    }
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
    bool m_Ok = true;
};

// --- DES -----------------------------------------------------------------------------------------

// DES lives in OpenSSL's legacy provider; it is loaded into a library context
// of our own so the rest of the process is left as it was.
struct DesContext
{
    OSSL_LIB_CTX* lib = nullptr;
    EVP_CIPHER* cipher = nullptr;
    DesContext()
    {
        lib = OSSL_LIB_CTX_new();
        // Once a provider is loaded explicitly, OpenSSL no longer brings in the default one by
        // itself, hence the second load. If either load fails, cipher stays null and DesCbc
        // returns empty results.
        if (lib && OSSL_PROVIDER_load(lib, "legacy") && OSSL_PROVIDER_load(lib, "default"))
            cipher = EVP_CIPHER_fetch(lib, "DES-CBC", nullptr);
    }
};

// The context is built on the first call and shared by later ones; the result is null when DES
// could not be fetched.
EVP_CIPHER* DesCipher()
{
    // Process lifetime: freed by the operating system at exit.
    static DesContext* context = new DesContext();
    return context->cipher;
}

// DES uses the low bit of each key byte as parity. It is cleared first so that only the seven key
// bits are counted, then set when that count is even: 0x06 has two bits and becomes 0x07, 0x03
// becomes 0x02 and stays there.
void OddParity(Bytes& key)
{
    for (uint8_t& b : key) {
        b &= 0xFE;
        if (__builtin_popcount(b) % 2 == 0)
            b |= 1;
    }
}

// Mirrors the bit order, bit i moving to bit 7 - i: 0x61 becomes 0x86.
uint8_t Reversed(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

uint64_t NowMs()
{
    return zqplatform::GetTickCount64();
}

} // namespace

// The key doubles as the initialization vector. Padding is switched off, so the output is as long
// as the input and the input must be whole 8-byte blocks. An empty result signals failure, which
// callers detect by comparing sizes.
Bytes DesCbc(const Bytes& key, const Bytes& input, bool encrypt)
{
    EVP_CIPHER* cipher = DesCipher();
    if (!cipher || key.size() != 8 || input.size() % 8 != 0)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(input.size() + 8);
    int n1 = 0, n2 = 0;
    // The && chain stops at the first failing step; the context is freed below either way, as
    // EVP_CIPHER_CTX_free accepts null.
    bool ok = ctx && EVP_CipherInit_ex2(ctx, cipher, key.data(), key.data(), encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, input.data(), int(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(size_t(n1 + n2));
    return out;
}

// The classic string-to-key: the characters folded into eight bytes, then the
// CBC checksum of the string under that key.
Bytes ServiceDesKey()
{
    // sizeof counts the terminating NUL, hence the 1 taken off before the nine.
    const std::string text = std::string(kKeyString).substr(sizeof(kKeyString) - 1 - 9);
    Bytes key(8, 0);
    // Characters run forwards through the key for eight places, then backwards with their bits
    // mirrored for the next eight. With nine characters the first eight go shifted left into
    // key[0] to key[7], clear of the parity bit, and the ninth (i = 8) is mirrored into key[7].
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (i % 16 < 8)
            key[i % 8] ^= uint8_t(c << 1);
        else
            key[7 - i % 8] ^= Reversed(c);
    }
    OddParity(key);
    Bytes padded(text.begin(), text.end());
    // Rounds up to whole blocks: nine characters become (9 + 7) / 8 * 8 = 16 bytes.
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    Bytes chain = DesCbc(key, padded, true);
    if (chain.size() != padded.size())
        return {};
    // Each CBC block depends on those before it, so the last one serves as a checksum of the whole
    // text. It needs its parity set again before it can be a key.
    Bytes sum(chain.end() - 8, chain.end());
    OddParity(sum);
    return sum;
}

// Text beyond 32 bytes is cut; text of exactly 32 fills the field with no NUL, which DecryptField
// also accepts. The result is empty when DES is unavailable.
Bytes EncryptField(const std::string& text)
{
    Bytes plain(text.begin(), text.end());
    plain.resize(32, 0);
    return DesCbc(ServiceDesKey(), plain, true);
}

// Only the first 32 bytes count, and anything after them is ignored. On failure text is left
// empty, whatever it held before.
bool DecryptField(const Bytes& field, std::string& text)
{
    text.clear();
    if (field.size() < 32)
        return false;
    Bytes plain = DesCbc(ServiceDesKey(), Bytes(field.begin(), field.begin() + 32), false);
    if (plain.size() != 32)
        return false;
    // Without a NUL, find returns the end and all 32 bytes become the text.
    auto nul = std::find(plain.begin(), plain.end(), 0);
    text.assign(plain.begin(), nul);
    return true;
}

// --- server --------------------------------------------------------------------------------------

COperatorServer::COperatorServer(Options options) : m_Options(std::move(options))
{
    // The handler the connections get is a member, so its back pointer stays valid as long as the
    // server does; copying the server is deleted for the same reason.
    m_Handler.serverP = this;
}

COperatorServer::~COperatorServer()
{
    CloseAll();
}

bool COperatorServer::Start()
{
    CRudpParams p;
    p.handler = this;
    p.port = m_Options.port;
    std::snprintf(p.bindAddress, sizeof(p.bindAddress), "127.0.0.1");
    p.maxConnections = 100;
    p.crcBytes = m_Options.crcBytes;
    p.encryptMethod1 = m_Options.encryptMethod1;
    p.encryptMethod2 = m_Options.encryptMethod2;
    p.maxRawPacketSize = m_Options.maxRawPacketSize;
    p.closeDelay = 0;
    m_ManagerP = new CRudpManager(p);
    // The constructor reports failure through the error code. The manager is dropped at once so
    // that a null m_ManagerP marks a stopped server for Pump and GetNextWaitMs.
    if (m_ManagerP->GetErrorCode() != 0) {
        m_ManagerP->Release();
        m_ManagerP = nullptr;
        return false;
    }
    m_Port = m_ManagerP->GetLocalPort();
    // Stores the port really bound. If port 0 was asked for, a later Restart then reopens this
    // port instead of picking another.
    m_Options.port = m_Port;
    return true;
}

// Delayed replies go first because they hold bare connection pointers. It may run twice, as in
// Restart and then the destructor: the lists are empty and the manager null the second time.
void COperatorServer::CloseAll()
{
    m_Delayed.clear();
    std::vector<CRudpConnection*> all;
    // The list is emptied before the connections are released, so an OnEnded arriving meanwhile
    // finds no match and does not queue a second release.
    all.swap(m_Connections);
    for (CRudpConnection* c : all) {
        c->SetHandler(nullptr);
        c->Release();
    }
    for (CRudpConnection* c : m_Ended)
        c->Release();
    m_Ended.clear();
    if (m_ManagerP) {
        m_ManagerP->Release();
        m_ManagerP = nullptr;
    }
}

bool COperatorServer::Restart(bool forgetSessions)
{
    CloseAll();
    if (forgetSessions)
        m_Sessions.clear();
    return Start();
}

// The reference taken here is given back exactly once, by CloseAll or by the Pump that follows the
// connection's end.
void COperatorServer::OnConnectRequest(CRudpConnection* connectionP)
{
    connectionP->AddRef();
    connectionP->SetHandler(&m_Handler);
    m_Connections.push_back(connectionP);
}

// Moves the connection from the live list to m_Ended, its reference going along. A connection not
// in the live list is ignored, so a repeated notice cannot release it twice.
void COperatorServer::OnEnded(CRudpConnection* c)
{
    auto it = std::find(m_Connections.begin(), m_Connections.end(), c);
    if (it == m_Connections.end())
        return;
    m_Connections.erase(it);
    c->SetHandler(nullptr);
    // Released on the next pump, outside the transport's call.
    m_Ended.push_back(c);
}

void COperatorServer::Pump()
{
    if (!m_ManagerP)
        return;
    m_ManagerP->GiveTime(0);
    const uint64_t now = NowMs();
    // Replies leave in the order they were queued, and the loop stops at the first one not yet
    // due.
    while (!m_Delayed.empty() && m_Delayed.front().due <= now) {
        Delayed d = std::move(m_Delayed.front());
        m_Delayed.pop_front();
        // The connection may have ended while its reply waited. The pointer is only compared with
        // the live ones, and a reply without a match is dropped.
        if (std::find(m_Connections.begin(), m_Connections.end(), d.connectionP) != m_Connections.end())
            Send(d.connectionP, d.packet);
    }
    for (CRudpConnection* c : m_Ended)
        c->Release();
    m_Ended.clear();
}

int COperatorServer::GetNextWaitMs(int maxWaitMs)
{
    if (!m_ManagerP)
        return maxWaitMs;
    // Connections ended in a transport call are released on the next pump.
    if (!m_Ended.empty())
        return 0;
    int wait = m_ManagerP->GetNextWaitMs(maxWaitMs);
    if (!m_Delayed.empty()) {
        const uint64_t now = NowMs();
        const uint64_t due = m_Delayed.front().due;
        // Takes the nearer of the transport's timer and the front reply: with 500 ms from the
        // transport and a reply due in 120 the result is 120. An overdue reply gives 0, and
        // testing due > now first keeps the unsigned difference from wrapping.
        wait = int(std::min<int64_t>(wait, due > now ? int64_t(due - now) : 0));
    }
    return wait;
}

bool COperatorServer::SetReceiveNotify(std::function<void()> notify)
{
    return m_ManagerP && m_ManagerP->SetReceiveNotify(std::move(notify));
}

void COperatorServer::Send(CRudpConnection* c, const Bytes& packet)
{
    if (!packet.empty())
        c->Send(kServiceChannel, packet.data(), int(packet.size()));
}

// Reads just the header, a field count and then the message id. Each handler starts again from the
// first byte, which is why each skips the second U16.
void COperatorServer::OnPacket(CRudpConnection* c, const uint8_t* data, size_t length)
{
    Reader r(data, length);
    r.U16();
    const uint16_t id = r.U16();
    if (!r.Ok()) {
        ++m_Malformed;
        return;
    }
    switch (id) {
    case MSG_CONNECT: HandleConnect(c, data, length); break;
    case MSG_LOGIN: HandleLogin(c, data, length); break;
    case MSG_PLAY: HandlePlay(c, data, length); break;
    case MSG_TOUCH:
    case MSG_END_SESSION: HandleSession(c, id, data, length); break;
    default: ++m_Malformed; break;
    }
}

void COperatorServer::HandleConnect(CRudpConnection* c, const uint8_t* data, size_t length)
{
    Reader r(data, length);
    ConnectRecord rec;
    rec.fieldCount = r.U16();
    r.U16();
    rec.apiVersion = r.Str();
    rec.clientName = r.Str();
    rec.timeMs = NowMs();
    if (!r.Ok()) {
        ++m_Malformed;
        return;
    }
    // Recorded before the handshake mode is looked at, so a connect that gets no answer is still
    // visible through GetConnects.
    m_Connects.push_back(rec);
    if (m_Options.handshake == Handshake::SILENT)
        return;
    Writer w;
    w.U16(3);
    w.U16(MSG_CONNECT_REPLY);
    const bool refuse = m_Options.handshake == Handshake::REFUSE;
    w.U32(refuse ? m_Options.handshakeResult : 0);
    w.Str(refuse ? "refused" : "welcome");
    Bytes reply = w.Take();
    Send(c, reply);
    if (m_Options.handshake == Handshake::DOUBLE)
        Send(c, reply);
}

// Builds "S", zeros and a running number in exactly len characters: length 16 and number 1 give S,
// fourteen zeros and 1. When the number does not fit, the final resize cuts its end off.
std::string COperatorServer::NewSessionId()
{
    const std::string digits = std::to_string(m_NextSession++);
    const size_t len = std::clamp<size_t>(m_Options.sessionIdLength, 1, 32);
    std::string id = "S" + std::string(len > digits.size() + 1 ? len - 1 - digits.size() : 0, '0') + digits;
    id.resize(len);
    return id;
}

void COperatorServer::HandleLogin(CRudpConnection* c, const uint8_t* data, size_t length)
{
    Reader r(data, length);
    LoginRecord rec;
    rec.fieldCount = r.U16();
    r.U16();
    rec.requestId = r.U32();
    rec.userName = r.Str();
    rec.encryptedPassword = r.Blob();
    rec.nameSpace = r.Str();
    rec.timeMs = NowMs();
    // A packet that fails here gets no reply and no login record, just a higher malformed count.
    if (!r.Ok() || !DecryptField(rec.encryptedPassword, rec.password)) {
        ++m_Malformed;
        return;
    }
    const Account* account = nullptr;
    for (const Account& a : m_Options.accounts)
        if (a.name == rec.userName && a.password == rec.password)
            account = &a;
    rec.result = account ? 0 : 1000;
    // A scripted result replaces the real one in both directions. A forced 0 opens a session even
    // for an unknown account, whose name and values then go out blank; a forced error withholds
    // the session from a valid one.
    if (m_Options.loginResult >= 0)
        rec.result = uint32_t(m_Options.loginResult);
    if (rec.result == 0) {
        rec.sessionId = NewSessionId();
        rec.encryptedSessionId = EncryptField(rec.sessionId);
        m_Sessions.insert(rec.sessionId);
    }

    Writer w;
    w.U16(7); // the service counts one field more than it sends
    w.U16(MSG_LOGIN_REPLY);
    w.U32(rec.requestId);
    w.U32(rec.result);
    // Account: name[32], two values.
    w.Fixed(account && rec.result == 0 ? account->name : "", 32);
    w.U32(account && rec.result == 0 ? account->value1 : 0);
    w.U32(account && rec.result == 0 ? account->value2 : 0);
    // Session: value, encrypted id[32], three values, two flags.
    w.U32(0);
    w.Raw(rec.result == 0 ? rec.encryptedSessionId : Bytes(32, 0));
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.U8(0);
    w.U8(0);
    // Subscriptions, in wire order: kind, status, values 2 to 5, value 1, properties.
    const std::vector<Subscription> none;
    // Bound by reference to avoid a copy, so the empty list has to be a named object that outlives
    // the loop.
    const std::vector<Subscription>& subs = account && rec.result == 0 ? account->subscriptions : none;
    w.U32(uint32_t(subs.size()));
    for (const Subscription& s : subs) {
        w.U32(s.kind);
        w.U32(s.status);
        w.U32(s.value2);
        w.U32(s.value3);
        w.U32(s.value4);
        w.U32(s.value5);
        w.U32(s.value1);
        w.U32(uint32_t(s.properties.size()));
        for (const auto& [key, text] : s.properties) {
            w.U32(key);
            w.Str(text);
        }
    }
    m_Logins.push_back(rec);
    SendReply(c, w.Take(), m_Options.loginFault);
}

void COperatorServer::HandlePlay(CRudpConnection* c, const uint8_t* data, size_t length)
{
    Reader r(data, length);
    PlayRecord rec;
    rec.fieldCount = r.U16();
    r.U16();
    rec.requestId = r.U32();
    rec.sessionType = r.U32();
    Bytes field = r.Blob();
    rec.timeMs = NowMs();
    if (!r.Ok() || !DecryptField(field, rec.sessionId)) {
        ++m_Malformed;
        return;
    }
    // Any id handed out by login and not yet ended is accepted, whichever connection it came in
    // on.
    rec.result = m_Sessions.count(rec.sessionId) ? 0 : 1002;
    if (m_Options.playResult >= 0)
        rec.result = uint32_t(m_Options.playResult);

    Writer w;
    w.U16(6);
    w.U16(MSG_PLAY_REPLY);
    w.U32(rec.requestId);
    w.U32(rec.result);
    w.Blob(rec.result == 0 ? EncryptField(m_Options.playSession) : Bytes());
    // Distinct values, 100 to 105, so that a client mixing up two fields shows it.
    for (uint32_t i = 0; i < 6; ++i)
        w.U32(rec.result == 0 ? 100 + i : 0);
    w.U8(rec.result == 0 ? 1 : 0);
    w.U32(rec.result == 0 ? 7 : 0);
    w.U32(rec.result == 0 ? 8 : 0);
    m_Plays.push_back(rec);
    SendReply(c, w.Take(), m_Options.playFault);
}

void COperatorServer::HandleSession(CRudpConnection*, uint16_t messageId, const uint8_t* data, size_t length)
{
    Reader r(data, length);
    SessionRecord rec;
    rec.messageId = messageId;
    rec.fieldCount = r.U16();
    r.U16();
    Bytes field = r.Blob();
    rec.timeMs = NowMs();
    if (!r.Ok() || !DecryptField(field, rec.sessionId)) {
        ++m_Malformed;
        return;
    }
    // Looked up before the erase below; otherwise an end-session for an open session would be
    // recorded as unknown.
    rec.known = m_Sessions.count(rec.sessionId) != 0;
    if (messageId == MSG_END_SESSION)
        m_Sessions.erase(rec.sessionId);
    m_SessionMessages.push_back(rec);
}

// Takes the fault by reference because the count lives in the options. With remaining at 2, two
// replies are affected and it stops at 0; a negative value is never counted down, so the fault
// stays on.
void COperatorServer::SendReply(CRudpConnection* c, Bytes packet, ReplyFault& fault)
{
    ReplyFault::Kind kind = fault.remaining == 0 ? ReplyFault::NONE : fault.kind;
    if (kind != ReplyFault::NONE && fault.remaining > 0)
        --fault.remaining;
    switch (kind) {
    case ReplyFault::NONE: Send(c, packet); break;
    case ReplyFault::DROP: break;
    case ReplyFault::LATE: m_Delayed.push_back({NowMs() + fault.delayMs, c, std::move(packet)}); break;
    case ReplyFault::DUPLICATE:
        Send(c, packet);
        Send(c, packet);
        break;
    case ReplyFault::WRONG_TYPE: {
        // Bytes 2 and 3 hold the message id, low byte first, after the two-byte field count. Only
        // they change; the body keeps its own layout.
        const uint16_t id = uint16_t(packet[2] | packet[3] << 8);
        const uint16_t other = id == MSG_LOGIN_REPLY ? MSG_PLAY_REPLY : MSG_LOGIN_REPLY;
        packet[2] = uint8_t(other);
        packet[3] = uint8_t(other >> 8);
        Send(c, packet);
        break;
    }
    case ReplyFault::TRUNCATE:
        // The min keeps resize from lengthening a packet already shorter than truncateTo. A length
        // of 0 sends nothing, since Send skips empty packets.
        packet.resize(std::min(packet.size(), fault.truncateTo));
        Send(c, packet);
        break;
    }
}

} // namespace zqoperatorpeer
