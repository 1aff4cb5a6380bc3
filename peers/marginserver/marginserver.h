// zq_marginserver: a fake margin server for tests and the demo. One process serves several
// worlds, each on its own loopback address (127.0.0.2, 127.0.0.3, ...) at one port. It speaks
// the certificate handshake and the MS_ records from the wire format with its own byte writer
// and reader: RSA from OpenSSL, Twofish from Crypto++ and CRC-32 from zlib, nothing shared with
// the client's record or crypto classes. Accounts and worlds come from the auth server's data
// file.
//
// One thread accepts on every address; each connection gets a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/authserver/authserver.h"

namespace zqmarginpeer {

// How an address answers a session.
struct Behaviour
{
    enum Kind
    {
        ACCEPT,          // MS_ConnectReply status 0
        REDIRECT,        // status 0x0B000012 with GoHereAddr = redirectTo
        REFUSE,          // MS_ConnectReply with `status`
        REAUTHENTICATE,  // status 0x19000001 for every request
        CERT_NOCHALLENGE,// CERT_ConnectReply 0 at once, without a challenge
        CERT_REFUSE,     // CERT_ConnectReply with `status` every time
        CERT_SILENT,     // takes the certificate request and never answers it
        SESSION_SILENT,  // secures the link, then never answers MS_ConnectRequest
    };
    Kind kind = ACCEPT;
    int32_t status = 0;
    std::string redirectTo;  // dotted address
};

struct Listener
{
    std::string address;  // dotted loopback address
    Behaviour behaviour;
};

struct Options
{
    zqauthpeer::Options data;  // accounts, characters and worlds
    // PEM of the auth server's public key: certificates must carry its signature.
    std::string authPublicKeyPem;
    std::vector<Listener> listeners;
    // Seconds added to the server's clock; a certificate whose expiry has passed on it is
    // answered with "re-authenticate".
    int64_t clockSkew = 0;
    // Send a second challenge before answering the session request (a new stream key).
    bool rekey = false;
    uint32_t udpSessionSecret = 0x5eed1234;
    std::vector<uint16_t> metrIds;

    // Character requests. A status of -1 answers nothing. A delete answered 0 removes the
    // character: a later delete of it is answered "not your character".
    int32_t deleteStatus = 0;
    int32_t claimStatus = 0;
    int32_t loadStatus = 0;  // > 0: every load and create part carries it
    enum Order
    {
        IN_ORDER,
        FINAL_FIRST,
        SHUFFLED,
    };
    Order order = IN_ORDER;
    enum LoadFault
    {
        NO_FAULT,
        FINAL_ZERO,     // the final part is numbered 0
        TOTAL_BELOW,    // the final part, sent last, names fewer parts than were sent
        TWO_FINALS,     // two parts carry the final flag
        OVERLONG_TYPE,  // type 4 grows past 65535 bytes
        SHORT_TYPE2,    // the type 2 part is shorter than its fixed parts
    };
    LoadFault loadFault = NO_FAULT;
    // Bytes of each of the types 3 to 11 of a loaded character (type 3 twice as many).
    size_t typeBytes = 3000;
    uint16_t udpPort = 7000;
    // Stands for the game's UDP exchange: after a character's last part (and after a failover
    // reply) the server answers MS_EstablishUDPSessionReply with this status (-1: never).
    int32_t udpReplyStatus = -1;
    // Stands for the game's own traffic: after an accepted UDP session (status 0) the server sends
    // one message with this id (below 128) and a short body, which the client's hook receives.
    int gameMessageId = -1;
    // -1: no answer; kCloseOnFailover: the connection is closed instead.
    int32_t failoverStatus = 0;
    static constexpr int32_t kCloseOnFailover = -2;
    uint16_t failoverPort = 7100;
    // After the secured connect reply, replace the session key with CERT_NewSessionKey (the
    // stream keeps its key).
    bool sendNewSessionKey = false;
};

// What one character of the demo data looks like on the wire, so tests can check the bytes.
uint8_t CharacterByte(uint64_t globalCharacterId, int type, size_t index);

// What the server saw, for tests.
struct Observed
{
    int connections = 0;
    int certificateRequests = 0;
    int securedSessions = 0;
    int sessionRequests = 0;
    std::string accountName;       // of the last verified certificate
    std::string lastAddress;       // where the last session request arrived
    uint32_t launcherVersion = 0;
    uint32_t clientVersion = 0;
    uint8_t clientLanguage = 0;
    uint32_t marginChecksum = 0;
    uint32_t clientChecksum = 0;
    uint8_t gobFileGuid[16] = {};
    bool clientIsPatched = false;
    uint8_t sessionKey[16] = {};   // the last stream key handed out
    uint8_t newSessionKey[16] = {};  // the last key sent in CERT_NewSessionKey
    int oldKeyPackets = 0;         // packets opened only with an earlier key
    uint64_t lastCharacterId = 0;  // of the last delete, load or failover request
    std::string lastSessionId;     // BraxaPelldockSessionID or GameSessionID
    uint8_t lastDigests[11][16] = {};
    std::string claimedName;
    uint32_t createFields[17] = {};  // the create request's seventeen numbers in wire order
    std::string createTexts[3];      // real first name, real last name, background
    int deleteRequests = 0;
    std::vector<uint64_t> deletedCharacters;
    int loadRequests = 0;
    int failoverRequests = 0;
    size_t characterBytesSent = 0;
    std::string lastError;
};

class CMarginServer
{
public:
    explicit CMarginServer(Options options);
    ~CMarginServer();
    CMarginServer(const CMarginServer&) = delete;
    CMarginServer& operator=(const CMarginServer&) = delete;

    // Listens on every listener's address at one port (0: the first bind picks it).
    bool Start(uint16_t port, std::string& errorOut);
    void Stop();
    uint16_t GetPort() const { return m_Port; }
    Observed GetObserved();
    // Replaces the options of connections accepted from now on (the addresses stay).
    void SetOptions(const Options& options);

private:
    void AcceptLoop();

    Options m_Options;
    std::mutex m_Mutex;
    std::vector<int> m_ListenFds;
    uint16_t m_Port = 0;
    zqpeer::CStopFlag m_Stopping;
    std::thread m_AcceptThread;
    std::vector<std::thread> m_Threads;
    Observed m_Observed;
};

} // namespace zqmarginpeer
