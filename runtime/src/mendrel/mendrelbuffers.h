// The calling thread's buffers for texts and digests the library hands back; each stays valid
// until the next call filling the same buffer on the same thread.
#pragma once

#include <cstddef>

constexpr size_t MENDREL_ERRORTEXT_SIZE = 512;
constexpr size_t MENDREL_PATHTEXT_SIZE = 261;
constexpr size_t MENDREL_DIGEST_SIZE = 20;

char* MendrelErrorTextBuffer();
char* MendrelPathTextBuffer();
unsigned char* MendrelDigestBuffer();
