// Compressed files: a gzip stream holding the source's modification time (4 bytes,
// big-endian seconds since 1970 UTC) followed by the source's bytes.
#pragma once

#include "mendrel/mendrel.h"

#include <atomic>

// Largest content the memory form of Mendrel_UncompressZ takes in (control files only).
constexpr long MENDREL_MAX_Z_MEMORY = 256L * 1024 * 1024;

// The file forms with an atomic cancel flag (the run passes its abort flag).
EMendrelResult MendrelCompressZ(const char* src, const char* dst, long& outLen,
                                const std::atomic<bool>& cancel);
EMendrelResult MendrelUncompressZ(const char* src, const char* dst, long& outLen,
                                  const std::atomic<bool>& cancel, const char* notifyName,
                                  long expectedLen);
