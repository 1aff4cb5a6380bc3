// An auth agent whose random numbers (the session key first among them) are the same in every
// run, so that recorded server messages (the challenge and the private key are encrypted under
// the session key) can be replayed and reach an accepted login. Shared by the fuzz targets over
// the agent's replies and the certificate connection and by the test that records their seeds.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "libzqauth/zqauthagent.h"
#include "libzqauth/zqauthkeys.h"
#include "libzqauth/zqcertconnection.h"
#include "libzqauth/tests/fuzzmessages.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/tests/nullengine.h"
#include "platform/messagebox/messagebox.h"

namespace authfuzz {

inline constexpr uint8_t kFixedSeed[16] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};
inline constexpr const char* kUser = "player";
inline constexpr const char* kPassword = "secret";

class CFixedKeyAgent : public CZQAuthAgent
{
public:
    CFixedKeyAgent()
    {
        // The agent seeded its pool from the system: start it again from the fixed seed alone.
        m_RandomPool = CryptoPP::OldRandomPool();
        m_RandomPool.IncorporateEntropy(kFixedSeed, sizeof kFixedSeed);
    }
    void Begin(CZQCertClientConnection* connectionP = nullptr)
    {
        Start(kUser, kPassword, 1, 0x01020304, nullptr, nullptr, connectionP, nullptr);
    }
    int Take(CZQPacket* packetP) { return HandleMessage(packetP); }
};

// The agent keeps the server key in its working directory: each run starts from none, in a
// directory of its own, and goes back to the caller's directory at its end (the fuzzer writes
// its findings relative to it).
class CPrivateDirectory
{
public:
    CPrivateDirectory() : m_CallerFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        // One directory a process, removed with what the agent left in it when the process ends.
        struct SOwnDirectory
        {
            std::string m_Path;
            SOwnDirectory()
            {
                char path[] = "/tmp/zqauthfuzz.XXXXXX";
                if (mkdtemp(path))
                    m_Path = path;
            }
            ~SOwnDirectory()
            {
                std::error_code ec;
                if (!m_Path.empty())
                    std::filesystem::remove_all(m_Path, ec);
            }
        };
        static const SOwnDirectory s_Directory;
        if (chdir(s_Directory.m_Path.empty() ? "/tmp" : s_Directory.m_Path.c_str()) == 0)
            unlink(ZQ_PUBLIC_KEY_FILE);
    }
    ~CPrivateDirectory()
    {
        if (m_CallerFd >= 0)
        {
            (void)!fchdir(m_CallerFd);
            close(m_CallerFd);
        }
    }
    CPrivateDirectory(const CPrivateDirectory&) = delete;
    CPrivateDirectory& operator=(const CPrivateDirectory&) = delete;

private:
    const int m_CallerFd;
};

// Messages to the agent until one ends its handshake; when that one accepted the login, the
// certificate connection takes the certificate and key pair it issued and the messages after it,
// else it takes that message and the rest with no key pair. True when the connection ended
// secured.
inline bool ReplayLoginThenCertificate(const uint8_t* dataP, size_t size)
{
    // Sends go nowhere: the certificate connection of a replay is never connected.
    static CNullEngine s_Engine;
    // The box a challenge that does not open shows: answered at once.
    static const bool s_Quiet = [] {
        zqplatform::SetMessageBoxSink([](const char*, const char*, unsigned) { return zqplatform::ZQ_IDOK; });
        return true;
    }();
    (void)s_Quiet;
    CPrivateDirectory directory;
    CFixedKeyAgent agent;
    agent.Begin();
    auto connectionP = std::make_unique<CZQCertClientConnection>(&s_Engine);
    connectionP->SetHeaderless(true, nullptr);
    bool toConnection = false;
    ForEachMessage(dataP, size, [&](CZQPacket* packetP) {
        if (!toConnection)
        {
            const int result = agent.Take(packetP);
            if (result == ZQAUTHAGENT_CONTINUE)
                return true;
            toConnection = true;
            if (result == ZQAUTHAGENT_ACCEPTED)
            {
                connectionP->SetCertificate(*agent.GetCertificate());
                connectionP->SetKeyPair(agent.GetKeyPairN(), agent.GetKeyPairE(), agent.GetKeyPairD());
                connectionP->SendConnectRequest();
                return true;
            }
        }
        connectionP->Dispatch(packetP);
        return true;
    });
    return connectionP->IsSecured();
}

} // namespace authfuzz
