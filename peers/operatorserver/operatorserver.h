// zq_operatorserver: a fake operator login service for tests and the demo. It
// runs the reliable-UDP transport in accept mode and speaks the service's
// messages with its own byte writer and reader and its own DES-CBC (OpenSSL's
// EVP cipher from the legacy provider, in a library context of its own), so
// nothing is shared with the client's message classes or field encryption.
//
// Single-threaded: whoever owns the server calls Pump; tests interleave it
// with the client's Update.
#pragma once

#include "libpelldockapi/rudpmanager.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zqoperatorpeer {

using Bytes = std::vector<uint8_t>;

// Message ids of the service.
enum : uint16_t
{
    MSG_CONNECT = 0x0FF2,
    MSG_CONNECT_REPLY = 0x7FF0,
    MSG_LOGIN = 0x1007,
    MSG_LOGIN_REPLY = 0x8007,
    MSG_PLAY = 0x1005,
    MSG_PLAY_REPLY = 0x8005,
    MSG_TOUCH = 0x1004,
    MSG_END_SESSION = 0x1003,
};

struct Subscription
{
    uint32_t kind = 10; // the game code
    uint32_t status = 2;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    uint32_t value3 = 0;
    uint32_t value4 = 0;
    uint32_t value5 = 0;
    std::vector<std::pair<uint32_t, std::string>> properties;
};

struct Account
{
    std::string name;
    std::string password;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    std::vector<Subscription> subscriptions;
};

// How the service answers a client's connect message.
enum class Handshake
{
    ACCEPT,  // one connect reply, Result 0
    REFUSE,  // one connect reply with handshakeResult
    SILENT,  // no connect reply at all
    DOUBLE,  // two connect replies, Result 0
};

// A scripted fault on the replies to login or play requests.
struct ReplyFault
{
    enum Kind
    {
        NONE,
        DROP,       // no reply
        LATE,       // the reply leaves delayMs later
        DUPLICATE,  // the reply twice
        WRONG_TYPE, // the other reply's message id on this reply's body
        TRUNCATE,   // the reply cut to truncateTo bytes
    };
    Kind kind = NONE;
    uint32_t delayMs = 0;
    size_t truncateTo = 0;
    // Replies the fault still applies to; -1: all.
    int remaining = -1;
};

struct Options
{
    uint16_t port = 0; // 0: any free port on 127.0.0.1
    int crcBytes = 0;
    int encryptMethod1 = 0;
    int encryptMethod2 = 0;
    int maxRawPacketSize = 512;
    std::vector<Account> accounts;
    Handshake handshake = Handshake::ACCEPT;
    uint32_t handshakeResult = 1;
    // A result code every login or play reply carries instead of the real one (-1: none).
    int64_t loginResult = -1;
    int64_t playResult = -1;
    ReplyFault loginFault;
    ReplyFault playFault;
    // Length of the session ids handed out (at most 32).
    size_t sessionIdLength = 16;
    std::string playSession = "play-session-01";
};

struct ConnectRecord
{
    uint16_t fieldCount = 0;
    std::string apiVersion;
    std::string clientName;
    uint64_t timeMs = 0;
};

struct LoginRecord
{
    uint16_t fieldCount = 0;
    uint32_t requestId = 0;
    std::string userName;
    Bytes encryptedPassword;
    std::string password; // decrypted
    std::string nameSpace;
    uint32_t result = 0;
    std::string sessionId; // handed out on success
    Bytes encryptedSessionId;
    uint64_t timeMs = 0;
};

struct PlayRecord
{
    uint16_t fieldCount = 0;
    uint32_t requestId = 0;
    uint32_t sessionType = 0;
    std::string sessionId;
    uint32_t result = 0;
    uint64_t timeMs = 0;
};

// A touch or end-session as the service received it.
struct SessionRecord
{
    uint16_t messageId = 0;
    uint16_t fieldCount = 0;
    std::string sessionId;
    bool known = false; // an open session of the service
    uint64_t timeMs = 0;
};

// The service's DES key from its copy of the shared key string.
Bytes ServiceDesKey();
// DES-CBC over whole blocks with the key as the vector; empty on failure.
Bytes DesCbc(const Bytes& key, const Bytes& input, bool encrypt);
// The text, NUL and zeros up to 32 bytes, encrypted.
Bytes EncryptField(const std::string& text);
// The text up to the first NUL of the 32 decrypted bytes; false when short.
bool DecryptField(const Bytes& field, std::string& text);

class COperatorServer : public IRudpConnectHandler
{
public:
    explicit COperatorServer(Options options);
    ~COperatorServer();
    COperatorServer(const COperatorServer&) = delete;
    COperatorServer& operator=(const COperatorServer&) = delete;

    // Opens the socket; false when the port cannot be bound.
    bool Start();
    uint16_t GetPort() const { return m_Port; }
    // Receives, answers and sends the replies that are due.
    void Pump();
    // Milliseconds until the transport or a delayed reply wants the next Pump when nothing
    // arrives, at most maxWaitMs (0: at once): how long an owner may sleep between pumps.
    int GetNextWaitMs(int maxWaitMs);
    // Has notify called, from another thread, when a datagram arrives for an owner asleep
    // between pumps; false when the socket cannot (the owner then pumps now and then). A
    // Restart drops it.
    bool SetReceiveNotify(std::function<void()> notify);
    // Goes away and comes back on the same port: every connection ends and,
    // when asked, the open sessions are forgotten.
    bool Restart(bool forgetSessions);

    Options& GetOptions() { return m_Options; }
    const std::vector<ConnectRecord>& GetConnects() const { return m_Connects; }
    const std::vector<LoginRecord>& GetLogins() const { return m_Logins; }
    const std::vector<PlayRecord>& GetPlays() const { return m_Plays; }
    const std::vector<SessionRecord>& GetSessionMessages() const { return m_SessionMessages; }
    const std::set<std::string>& GetOpenSessions() const { return m_Sessions; }
    int GetConnectionCount() const { return int(m_Connections.size()); }
    // Packets the service could not read.
    int GetMalformedCount() const { return m_Malformed; }

    void OnConnectRequest(CRudpConnection* connectionP) override;

private:
    struct CPeerHandler : public CRudpHandler
    {
        COperatorServer* serverP = nullptr;
        void OnRoutePacket(CRudpConnection* c, const uint8_t* data, int length) override
        {
            serverP->OnPacket(c, data, size_t(length));
        }
        void OnTerminated(CRudpConnection* c) override { serverP->OnEnded(c); }
    };
    struct Delayed
    {
        uint64_t due;
        CRudpConnection* connectionP;
        Bytes packet;
    };

    void OnPacket(CRudpConnection* c, const uint8_t* data, size_t length);
    void OnEnded(CRudpConnection* c);
    void HandleConnect(CRudpConnection* c, const uint8_t* data, size_t length);
    void HandleLogin(CRudpConnection* c, const uint8_t* data, size_t length);
    void HandlePlay(CRudpConnection* c, const uint8_t* data, size_t length);
    void HandleSession(CRudpConnection* c, uint16_t messageId, const uint8_t* data, size_t length);
    void SendReply(CRudpConnection* c, Bytes packet, ReplyFault& fault);
    void Send(CRudpConnection* c, const Bytes& packet);
    void CloseAll();
    std::string NewSessionId();

    Options m_Options;
    CRudpManager* m_ManagerP = nullptr;
    uint16_t m_Port = 0;
    CPeerHandler m_Handler;
    std::vector<CRudpConnection*> m_Connections;
    std::vector<CRudpConnection*> m_Ended;
    std::deque<Delayed> m_Delayed;
    std::set<std::string> m_Sessions;
    uint32_t m_NextSession = 1;
    std::vector<ConnectRecord> m_Connects;
    std::vector<LoginRecord> m_Logins;
    std::vector<PlayRecord> m_Plays;
    std::vector<SessionRecord> m_SessionMessages;
    int m_Malformed = 0;
};

} // namespace zqoperatorpeer
