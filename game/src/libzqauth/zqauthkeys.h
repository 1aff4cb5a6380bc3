// The keys the auth handshake rests on: the built-in root key that signs every
// auth server key the client accepts, the check of a server key against it,
// and the key cache file pubkey.dat.
//
// pubkey.dat: key id (4 bytes, big-endian), N and e as DER INTEGERs, one 0x00
// byte, the root key's 256-byte signature.
#pragma once

#include <cstddef>
#include <cstdint>

#include <crypto++/integer.h>

#include "libzqbase/zqresult.h"

class CZQRSAMD5Verifier;

constexpr size_t ZQ_ROOT_KEY_SIZE = 256;
constexpr size_t ZQ_SERVER_KEY_SIZE = 128;
constexpr const char* ZQ_PUBLIC_KEY_FILE = "pubkey.dat";

// The root public modulus, most significant byte first; its exponent is 17.
const uint8_t* ZQAuthRootModulus();
// A verifier over the root key (the caller owns it); null when memory runs out.
CZQRSAMD5Verifier* ZQCreateRootVerifier();

// ZQ_OK when N has exactly 128 significant bytes and the signature over
// N (128 bytes) followed by e's low byte verifies under the root key;
// ZQ_ERROR for a modulus of another size, ZQAUTH_AUTHKEYSIGINVALID for a bad
// signature. Never throws.
ZQRESULT ZQCheckServerKey(CZQRSAMD5Verifier& rootVerifier, const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                          const uint8_t* signatureP, size_t signatureLength);

// True when (n, e, d) has the shape of an RSA key pair: e odd and at least 3, 1 < d < n, n odd and
// of at least 64 bits. Costs no arithmetic worth counting. Never throws.
bool ZQIsPlausibleKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d);

// True when (n, e, d) can be an RSA key pair: plausible as above, n not a base-2 probable prime,
// and (2^e)^d = 2 mod n. Building a decryptor factors n from e and d, which never ends for numbers
// a hostile server chose to defeat it; this check runs first. The last pair that passed is
// remembered, so the links that use one pair pay for its check once. Never throws.
bool ZQIsUsableKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d);

struct ZQCachedServerKey
{
    uint32_t m_KeyId = 0;
    CryptoPP::Integer m_N;
    CryptoPP::Integer m_E;
    uint8_t m_Signature[ZQ_ROOT_KEY_SIZE] = {};
};

// False when the file is missing, short or damaged.
bool ZQLoadServerKeyFile(const char* pathP, ZQCachedServerKey& out);
// Writes the whole file anew; false when it could not be written.
bool ZQSaveServerKeyFile(const char* pathP, const ZQCachedServerKey& key);
