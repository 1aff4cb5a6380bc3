/*
 * Thread-local storage gives each thread its own text and digest buffers, so results handed back
 * never collide across threads.
 */
#include "mendrel/mendrelbuffers.h"

namespace {
thread_local char t_errorText[MENDREL_ERRORTEXT_SIZE];
thread_local char t_pathText[MENDREL_PATHTEXT_SIZE];
thread_local unsigned char t_digest[MENDREL_DIGEST_SIZE];
} // namespace

char* MendrelErrorTextBuffer() { return t_errorText; }
char* MendrelPathTextBuffer() { return t_pathText; }
unsigned char* MendrelDigestBuffer() { return t_digest; }
