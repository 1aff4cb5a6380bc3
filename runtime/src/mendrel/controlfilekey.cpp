/*
 * Holds the built-in public key as one base64 string in a static array and hands out a pointer to
 * it, which stays valid for the whole run and needs no freeing.
 */
#include "mendrel/controlfilekey.h"

namespace {
const char kBuiltinPublicKey[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAyCSmn3muPPJcZ80SsRUZYHyQC1eT"
    "RGDNVElHLNSiB8wDM2j/5IEPt5gerz839zi2UwcB/cV4OUH16apXn1AUovXDbXbk5yyXUpAd"
    "+sV/xOgpcviT4YFbBm72o3qvV/oGzd3mAFLoXvSgJZ6k3b2XG/9FCX8JK1XQvKzn7h2cOnXY"
    "OqGYg9Q6MFOLvho8aWRwbNxh0d7j76rsNvuUrsH+9CX+kA2Nj122iV0aefo9rS0Rtnoc0GG2"
    "vko197fmoIi4IpVHMzamgOhvUbGLOb0ryFhnyUu8dYlIkAgHisLxw2PNs0ghlaiyHSAccDt9"
    "XZWtcbrfqXcty/Ej9XPs/FGhSwIDAQAB";
// sizeof counts the terminating null too, hence 393.
static_assert(sizeof(kBuiltinPublicKey) == 393, "a 2048-bit key's SubjectPublicKeyInfo is 392 base64 characters");
} // namespace

const char* MendrelBuiltinPublicKey() { return kBuiltinPublicKey; }
