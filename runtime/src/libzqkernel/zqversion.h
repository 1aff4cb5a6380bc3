// Packed versions: (major & 0xFF) << 16 | minor, minor at most 9999, 0 meaning "no version". The
// text form is "major.digits" with the minor's decimal digits written least significant first, so
// "1.5" and "1.50" are the same version (minor 5) and "1.05" is minor 50.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t ZQ_MAX_MINOR_VERSION = 9999;

// 0 when the minor is above 9999.
uint32_t MakePackedVersion(uint32_t major, uint32_t minor);
inline uint32_t GetPackedMajor(uint32_t version) { return (version >> 16) & 0xFF; }
inline uint32_t GetPackedMinor(uint32_t version) { return version & 0xFFFF; }

// 0 for null, for any character other than digits and one ".", or for a minor above 9999.
uint32_t ParseVersionString(const char* textP);

// "1.05" for major 1, minor 50; "0" after the point for minor 0.
std::string PackedVersionToString(uint32_t version);

// A version file (the game's "glck.zqb", the launcher's "vlck.zqb"): three little-endian 32-bit
// values, format 1, major, minor. 0 unless the file opens, holds all three and the format is 1.
uint32_t ReadVersionLockFile(const char* pathP);

// The running program's file path; false (and logged) when it cannot be had.
bool GetCurrentAppPath(char* bufferP, size_t size);

// The running program's version as a packed version, from the file version it declares with
// ZQ_DEFINE_APP_FILE_VERSION: a.b.c.d is written "%d.%d%d%d%d" (a / 10, a % 10, b, c, d), at most
// 8 characters, and parsed. Cached after the first success; 0 when the program declares none.
uint32_t GetAppVersion();

// The file version a program carries, as four 16-bit words. A program declares it once, in one of
// its own source files; without it GetAppVersion finds no version data.
struct ZQAppFileVersion
{
    uint16_t m_words[4];
};
// The declared version, or null. A weak default returns null; the macro replaces it.
const ZQAppFileVersion* ZQGetAppFileVersion();
#define ZQ_DEFINE_APP_FILE_VERSION(a, b, c, d)                                                    \
    const ZQAppFileVersion* ZQGetAppFileVersion()                                               \
    {                                                                                           \
        static const ZQAppFileVersion s_version = {{(a), (b), (c), (d)}};                       \
        return &s_version;                                                                      \
    }
