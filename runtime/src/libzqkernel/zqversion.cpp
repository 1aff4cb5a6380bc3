/*
 * Converts versions between text, a packed 32-bit value and a 12-byte file, and reports the
 * running program's own path and version. The parser and the file reader both finish in the same
 * packing step, so they share its limit on the minor and its 8-bit major. The program's version
 * starts as four declared words, which are formatted as text, parsed like any other version string
 * and then cached. Zero stands for failure throughout, also in the cache.
 */
#include "libzqkernel/zqversion.h"

#include "libzqbase/outputredir.h"
#include "libzqbase/zqlocator.h"
#include "platform/files/zqregularfile.h"
#include "platform/process/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Programs that declare a file version replace this null default with their own definition.
__attribute__((weak)) const ZQAppFileVersion* ZQGetAppFileVersion()
{
    return nullptr;
}

namespace {

// The Windows error a missing version resource reports.
constexpr int kResourceTypeNotFound = 1813;

// Zero means nothing is cached yet, so a declared version that parses to 0 is worked out again on
// each call.
uint32_t s_cachedAppVersion = 0;

} // namespace

uint32_t MakePackedVersion(uint32_t major, uint32_t minor)
{
    if (minor > ZQ_MAX_MINOR_VERSION)
        return 0;
    // The major wraps at 8 bits instead of being refused: 257 is packed as 1.
    return ((major & 0xFF) << 16) | minor;
}

uint32_t ParseVersionString(const char* textP)
{
    if (!textP)
        return 0;
    uint32_t major = 0;
    const char* p = textP;
    for (; *p && *p != '.'; ++p)
    {
        if (*p < '0' || *p > '9')
            return 0;
        // Masking after each digit gives the same low 8 bits as masking at the end, and a long
        // major cannot overflow: "257" runs through 2, 25 and 1.
        major = (major * 10 + static_cast<uint32_t>(*p - '0')) & 0xFF;
    }
    // Without a point the minor is 0, so "3" gives 0x30000; an empty string ends here too and
    // gives 0.
    if (!*p)
        return major << 16;

    // Digits after the point weigh 1, 10, 100... from the left. The sum is checked as it grows,
    // so a long run of digits cannot wrap around into a small minor.
    uint64_t sum = 0;
    uint64_t weight = 1;
    for (++p; *p; ++p)
    {
        if (*p < '0' || *p > '9')
            return 0;
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        if (digit)
        {
            // Only a nonzero digit can be too heavy, so trailing zeros are accepted at any length:
            // "1.50000" is still minor 5, while "1.00001" is refused.
            if (weight > ZQ_MAX_MINOR_VERSION)
                return 0;
            sum += digit * weight;
            if (sum > ZQ_MAX_MINOR_VERSION)
                return 0;
        }
        // The weight stops growing at 10000, which is enough to refuse later digits and keeps it
        // from overflowing.
        if (weight <= ZQ_MAX_MINOR_VERSION)
            weight *= 10;
    }
    return MakePackedVersion(major, static_cast<uint32_t>(sum));
}

std::string PackedVersionToString(uint32_t version)
{
    std::string text = std::to_string(GetPackedMajor(version)) + ".";
    uint32_t minor = GetPackedMinor(version);
    if (minor == 0)
        return text + "0";
    // Emits the lowest digit first, the order ParseVersionString reads: minor 50 gives "0", then
    // "5".
    for (; minor; minor /= 10)
        text.push_back(static_cast<char>('0' + minor % 10));
    return text;
}

uint32_t ReadVersionLockFile(const char* pathP)
{
    if (!pathP)
        return 0;
    // Under the file rule: a FIFO planted under the name must not hold the thread that asks.
    FILE* fileP = OpenRegularFile(pathP, "rb", nullptr);
    if (!fileP)
        return 0;
    uint8_t bytes[12];
    size_t got = fread(bytes, 1, sizeof(bytes), fileP);
    fclose(fileP);
    if (got != sizeof(bytes))
        return 0;
    uint32_t values[3];
    for (int i = 0; i < 3; ++i)
        values[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
                    (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    if (values[0] != 1)
        return 0;
    return MakePackedVersion(values[1], values[2]);
}

bool GetCurrentAppPath(char* bufferP, size_t size)
{
    if (!bufferP || size == 0)
        return false;
    std::string path;
    int err = zqplat::GetCurrentProgramPath(path);
    // A path as long as the buffer is refused as well, since the terminator needs a byte.
    if (err != 0 || path.size() >= size)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 5, "GetCurrentAppPath(): Failed to get current app path via readlink with error = %d!\n",
               err ? err : ENAMETOOLONG);
        bufferP[0] = 0;
        return false;
    }
    memcpy(bufferP, path.c_str(), path.size() + 1);
    return true;
}

uint32_t GetAppVersion()
{
    if (s_cachedAppVersion)
        return s_cachedAppVersion;
    const ZQAppFileVersion* versionP = ZQGetAppFileVersion();
    if (!versionP)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 1,
               "GetAppVersion(): Failed to get version data size from exe! (GetFileVersionInfoSize error = %d)\n",
               kResourceTypeNotFound);
        return 0;
    }
    const uint16_t* w = versionP->m_words;
    char text[9];
    // Words 12, 3, 4, 5 become "1.2345", which parses to major 1 and minor 5432.
    BoundedFormat(text, sizeof(text), "%d.%d%d%d%d", w[0] / 10, w[0] % 10, w[1], w[2], w[3]);
    uint32_t version = ParseVersionString(text);
    s_cachedAppVersion = version;
    return version;
}
