// Mutated certificate-connection messages (challenge, connect reply, new session key) through the
// client's dispatch, after a login that the same input replays through the agent with its fixed
// session key: the connection holds the certificate and key pair that login issued, so a recorded
// challenge sealed to that pair opens. Input: messages, each a little-endian uint16 length and
// that many bytes of body; those after the auth reply that accepted the login go to the
// connection (all of them when no login was accepted: the connection then has no key pair).

#include <cstddef>
#include <cstdint>

#include "libzqauth/tests/fixedkeyagent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dataP, size_t size)
{
    authfuzz::ReplayLoginThenCertificate(dataP, size);
    return 0;
}
