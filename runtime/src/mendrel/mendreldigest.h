// RIPEMD-160 digests of memory and files, for internal callers that hold the bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr unsigned MENDREL_DIGEST_BYTES = 20;
constexpr unsigned MENDREL_DIGEST_TEXT_CHARS = 40;

// The 40 lower-case hexadecimal characters of a digest.
std::string MendrelDigestText(const unsigned char digest[MENDREL_DIGEST_BYTES]);

// Digest of len bytes into out (20 bytes); no per-thread buffer involved.
void MendrelDigestBytes(const void* data, size_t len, unsigned char out[MENDREL_DIGEST_BYTES]);
