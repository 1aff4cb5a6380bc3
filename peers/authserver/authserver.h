// zq_authserver: a fake auth server for tests and the demo. It speaks the auth
// handshake from the wire format with its own byte writer and reader, RSA from
// OpenSSL and Twofish from Crypto++, so that nothing is shared with the
// client's record or crypto classes.
//
// One thread accepts on 127.0.0.1; each connection gets a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/common/stopflag.h"

namespace zqauthpeer {

struct CharacterEntry
{
    std::string name;
    uint64_t globalId = 0;
    uint8_t status = 0;
    uint16_t worldId = 0;
};

struct AccountEntry
{
    std::string name;
    std::string password;
    std::string tokencode;  // when set, the password must be typed as "password/tokencode"
    uint32_t adminLevel = 0;
    uint32_t banExpiration = 0;  // refused as banned while the server's clock is before it
    // After the right password: refused with this status (0: not refused), or left unanswered.
    int32_t refuseStatus = 0;
    bool silent = false;
    std::vector<CharacterEntry> characters;
};

struct WorldEntry
{
    uint16_t id = 0;
    std::string name;
    uint8_t status = 1;
    uint8_t type = 1;
    uint32_t serverVersion = 0;
    uint8_t language = 0;
    bool isPrivate = false;
    uint8_t population = 1;
};

// Where a scripted fault strikes: after receiving the message with this id
// (6 key request, 8 auth request, 10 challenge response, 53 world-list request).
struct Fault
{
    enum Kind
    {
        NONE,
        REFUSE,       // answer the step with `status` (key reply or auth reply)
        CLOSE,        // close without answering
        SILENCE,      // read on, answer nothing
        UNEXPECTED,   // answer with a message of id `status` (a body of one id byte)
        OVERSIZED,    // answer with a frame prefix announcing more than 4096 bytes
        CUT,          // send the first half of the step's reply (a world-list reply), then close
    };
    Kind kind = NONE;
    int atId = 0;
    int32_t status = 0;
};

struct Options
{
    std::vector<AccountEntry> accounts;
    std::vector<WorldEntry> worlds;
    uint32_t worldStatusSeq = 1;
    // Seconds added to the server's clock (its CurrentTime and certificate times).
    int64_t clockSkew = 0;
    // Seconds a certificate stays valid; below zero, it expired that long before it was issued.
    int32_t certificateLifetime = 3600;
    // The server key's id; 0: derived from the key, so that every new key has an id of its own.
    uint32_t keyId = 1;
    // Bits of the server key (1024 normally; tests use 1016 and 1032 for bad sizes).
    int keyBits = 1024;
    // Sign the server key with this private key instead of the root key.
    std::string wrongRootKeyPem;
    // Stay connected after the auth reply and the world-list reply.
    bool keepOpen = false;
    // Send every frame one byte per write.
    bool splitFrames = false;
    // Flip a byte of the certificate after signing it (offset, -1 = none).
    int corruptCertificateAt = -1;
    // Send the private key with this many bytes instead of 96.
    int privateKeyLength = 96;
    // Extra characters put into every reply, to build oversized replies.
    int extraCharacters = 0;
    Fault fault;
};

// Reads accounts and worlds from a small text file:
//   world ID NAME STATUS TYPE VERSION LANGUAGE PRIVATE POPULATION
//   account NAME PASSWORD [token CODE] [admin LEVEL] [ban UNTIL] [refuse STATUS]
//       UNTIL: seconds since 1970; STATUS: an auth status by name (ACCOUNTINACTIVE...) or number,
//       or "silence" for no answer at all
//   character ACCOUNT NAME GLOBALID STATUS WORLDID
// '#' starts a comment. False with a message in errorOut on a bad line.
bool LoadDataFile(const std::string& path, Options& options, std::string& errorOut);

// A fault from its command-line form KIND@ID[:STATUS], KIND one of refuse, close, silence,
// unexpected, oversized, cut (as "cut@53" or "unexpected@53:54"). False on anything else.
bool ParseFault(const std::string& text, Fault& fault);

// What a connection saw, for tests.
struct Observed
{
    uint32_t launcherVersion = 0;
    uint32_t curPublicKeyId = 0;
    uint8_t loginType = 0;
    std::string username;
    std::string password;
    std::string sessionId;
    size_t paddingLength = 0;
    size_t encryptedBlobLength = 0;
    uint32_t timestamp = 0;
    bool md5FieldsZero = true;
    int keyRequests = 0;
    int authRequests = 0;
    int worldListRequests = 0;
    bool manualRefresh = false;
    std::string lastError;
};

class CAuthServer
{
public:
    explicit CAuthServer(Options options);
    ~CAuthServer();
    CAuthServer(const CAuthServer&) = delete;
    CAuthServer& operator=(const CAuthServer&) = delete;

    // Generates the server key, loads the root key and listens on 127.0.0.1
    // at the port (0: any free one). False with a reason in errorOut.
    bool Start(const std::string& rootKeyPem, uint16_t port, std::string& errorOut);
    void Stop();
    uint16_t GetPort() const { return m_Port; }
    uint32_t GetKeyId() const { return m_Options.keyId; }

    // Replaces the options of connections accepted from now on (the key stays).
    void SetOptions(const Options& options);
    // Makes a new server key under a new id (for key-change tests).
    bool RotateKey(uint32_t newKeyId, std::string& errorOut);

    Observed GetObserved();
    // The current server key's public half (PEM): the key that signs certificates, which the
    // fake margin server checks them against.
    std::string GetServerPublicKeyPem();
    int GetConnectionCount() const { return m_Connections.load(); }

    struct Impl;

private:
    void AcceptLoop();

    Options m_Options;
    std::mutex m_Mutex;
    std::unique_ptr<Impl> m_ImplP;
    int m_ListenFd = -1;
    uint16_t m_Port = 0;
    zqpeer::CStopFlag m_Stopping;
    std::atomic<int> m_Connections{0};
    std::thread m_AcceptThread;
    std::vector<std::thread> m_Threads;
    Observed m_Observed;
    friend struct Impl;
};

} // namespace zqauthpeer
