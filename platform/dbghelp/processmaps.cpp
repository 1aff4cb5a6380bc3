/*
 * Reads the kernel's list of this process's memory mappings into fixed static tables and answers
 * questions from them, without using the heap. LoadProcessMaps must run first: it cuts the text
 * into lines, and ParseLine turns each mapping line into an entry whose path lies in a shared text
 * pool. Lookups by index or address, and the fallback in ReadProcessMemory, then work on that
 * table. It is a snapshot: mappings made or removed later do not show until the next load, which
 * overwrites the entries and paths handed out before.
 */
#include "platform/dbghelp/processmaps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zqdbg {

namespace {

constexpr int kMaxMappings = 16384;
SMapping s_Mappings[kMaxMappings];
int s_MappingCount = 0;

constexpr size_t kPathPoolSize = 1024 * 1024;
char s_PathPool[kPathPoolSize];
size_t s_PathPoolUsed = 0;

char s_ReadBuffer[65536];
char s_Line[8192];

// Leaves p on the first character that is not a lower-case hex digit, so the caller can check the
// separator: "7f-" gives 7 * 16 + 15 = 127 with p at '-'.
uint64_t ParseHex(const char*& p)
{
    uint64_t value = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            value = value << 4 | static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value << 4 | static_cast<uint64_t>(c - 'a' + 10);
        else
            return value;
    }
}

void SkipField(const char*& p)
{
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
}

// Returns an offset into the pool. A full pool also gives offset 0, so the mapping is kept but
// loses its name.
uint32_t InternPath(const char* pathP, size_t length)
{
    // Neighbouring mappings of one file share their text.
    if (s_MappingCount > 0) {
        const char* lastP = s_PathPool + s_Mappings[s_MappingCount - 1].m_pathOffset;
        if (std::strlen(lastP) == length && std::memcmp(lastP, pathP, length) == 0)
            return s_Mappings[s_MappingCount - 1].m_pathOffset;
    }
    if (length == 0 || s_PathPoolUsed + length + 1 > kPathPoolSize)
        return 0; // offset 0 holds ""
    uint32_t offset = static_cast<uint32_t>(s_PathPoolUsed);
    std::memcpy(s_PathPool + offset, pathP, length);
    s_PathPool[offset + length] = 0;
    s_PathPoolUsed += length + 1;
    return offset;
}

// Upper case is left out on purpose of the format: a key such as "Anonymous:" is then turned away
// at its first character.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A "VmFlags:" line of smaps: two-letter flags separated by blanks; "dd" is the don't-dump mark.
void ParseFlags(const char* p)
{
    // The flags follow their mapping's own line, so they belong to the entry added last.
    if (s_MappingCount == 0)
        return;
    // Looking at p[-1] is valid even on the first character, since p starts just after the colon
    // within the same line.
    for (; *p; ++p)
        if (p[0] == 'd' && p[1] == 'd' && p[-1] == ' ' && (p[2] == ' ' || p[2] == 0))
            s_Mappings[s_MappingCount - 1].m_dontDump = true;
}

void ParseLine(const char* lineP)
{
    // smaps: each mapping's line of maps, then "Key: value" lines (keys start upper case).
    if (std::strncmp(lineP, "VmFlags:", 8) == 0) {
        ParseFlags(lineP + 8);
        return;
    }
    if (!IsHexDigit(lineP[0]))
        return;
    if (s_MappingCount >= kMaxMappings)
        return;
    const char* p = lineP;
    SMapping map = {};
    map.m_start = ParseHex(p);
    if (*p++ != '-')
        return;
    map.m_end = ParseHex(p);
    if (*p++ != ' ' || std::strlen(p) < 4)
        return;
    map.m_read = p[0] == 'r';
    map.m_write = p[1] == 'w';
    map.m_execute = p[2] == 'x';
    SkipField(p);
    map.m_offset = ParseHex(p);
    while (*p == ' ')
        ++p;
    SkipField(p); // device
    SkipField(p); // inode
    // The path runs to the end of the line, so blanks inside it are kept.
    size_t length = std::strlen(p);
    // A replaced file reads "path (deleted)"; the path alone is what was loaded.
    const char kDeleted[] = " (deleted)";
    // The suffix is 10 characters: "/a/b.so (deleted)" shrinks from 17 to 7.
    if (length > sizeof(kDeleted) - 1 && std::strcmp(p + length - (sizeof(kDeleted) - 1), kDeleted) == 0)
        length -= sizeof(kDeleted) - 1;
    map.m_pathOffset = InternPath(p, length);
    // The count grows only now, because InternPath takes the entry at count - 1 as the previous
    // neighbour.
    s_Mappings[s_MappingCount++] = map;
}

} // namespace

bool LoadProcessMaps(bool withDontDumpMarks)
{
    s_MappingCount = 0;
    // The pool starts with one empty string, so offset 0 is a valid path for mappings without a
    // name.
    s_PathPool[0] = 0;
    s_PathPoolUsed = 1;
    // smaps carries the don't-dump marks; maps alone serves when it cannot be read.
    int fd = -1;
    if (withDontDumpMarks)
        fd = static_cast<int>(syscall(SYS_open, "/proc/self/smaps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        fd = static_cast<int>(syscall(SYS_open, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    size_t lineLength = 0;
    for (;;) {
        ssize_t got = read(fd, s_ReadBuffer, sizeof(s_ReadBuffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = s_ReadBuffer[i];
            if (c == '\n') {
                s_Line[lineLength] = 0;
                ParseLine(s_Line);
                // A line may span two reads; lineLength is reset only at a newline, so its parts
                // join up.
                lineLength = 0;
            } else if (lineLength + 1 < sizeof(s_Line)) {
                // Characters beyond 8191 are dropped while the scan goes on to the newline, so an
                // overlong line is cut and the next one still starts cleanly.
                s_Line[lineLength++] = c;
            }
        }
    }
    if (lineLength) {
        s_Line[lineLength] = 0;
        ParseLine(s_Line);
    }
    close(fd);
    return s_MappingCount > 0;
}

int GetMappingCount() { return s_MappingCount; }

const SMapping& GetMapping(int index) { return s_Mappings[index]; }

const char* MappingPath(const SMapping& mapping) { return s_PathPool + mapping.m_pathOffset; }

// The binary search needs entries in ascending order without overlap, which is how the kernel
// lists them. The end is exclusive; an address in a gap gives null.
const SMapping* FindMapping(uint64_t address)
{
    int low = 0, high = s_MappingCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        const SMapping& map = s_Mappings[middle];
        if (address < map.m_start)
            high = middle - 1;
        else if (address >= map.m_end)
            low = middle + 1;
        else
            return &map;
    }
    return nullptr;
}

bool ReadProcessMemory(uint64_t address, void* bufferP, size_t size)
{
    struct iovec local = {bufferP, size};
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    // The kernel does the copy, so an unmapped address comes back as an error or a short count
    // instead of a fault.
    ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
    if (got == static_cast<ssize_t>(size))
        return true;
    // A short read counts as failure, though part of the buffer may be filled. Only a missing or
    // forbidden system call leads to the fallback.
    if (got >= 0 || (errno != ENOSYS && errno != EPERM))
        return false;
    // Without process_vm_readv: only whole readable mappings are touched.
    for (uint64_t at = address; at < address + size;) {
        const SMapping* mapP = FindMapping(at);
        if (!mapP || !mapP->m_read || std::strncmp(MappingPath(*mapP), "/dev/", 5) == 0)
            return false;
        // Jumping to the end of each mapping lets a range cross adjoining mappings, while a gap
        // makes the next lookup fail before anything is copied.
        at = mapP->m_end;
    }
    std::memcpy(bufferP, reinterpret_cast<const void*>(address), size);
    return true;
}

} // namespace zqdbg
