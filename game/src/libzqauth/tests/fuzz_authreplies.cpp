// Mutated auth-server replies through the agent: the key reply (with its root-signed server key),
// the challenge and the auth reply (its certificate and the private key decrypted under the
// session key). The agent runs with a fixed session key, so recorded logins replay to an accepted
// login. Input: messages, each a little-endian uint16 length and that many bytes of body.

#include <cstddef>
#include <cstdint>

#include "libzqauth/tests/fixedkeyagent.h"
#include "libzqauth/zqcertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dataP, size_t size)
{
    authfuzz::CPrivateDirectory directory;
    authfuzz::CFixedKeyAgent agent;
    agent.Begin();
    authfuzz::ForEachMessage(dataP, size, [&agent](CZQPacket* packetP) {
        if (agent.Take(packetP) == ZQAUTHAGENT_ACCEPTED)
        {
            // What an accepted login hands on must be whole.
            if (!agent.GetCertificate() || !agent.HasKeyPair())
                __builtin_trap();
            char name[64];
            agent.GetCertificate()->GetAccountName(name, sizeof name);
        }
        return true;
    });
    return 0;
}
