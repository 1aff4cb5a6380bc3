// The minidump writer. The file is laid out in one pass: header, stream directory, the fixed
// streams and their strings and contexts (built in a static buffer), then the memory contents,
// copied straight from the process with write() (which fails with EFAULT instead of faulting).
#include "platform/dbghelp/minidump.h"

#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/dbghelp/processmaps.h"
#include "platform/dbghelp/safeformat.h"

namespace zqdbg {

namespace {

// Stream types and sizes of the format.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kCommentStream = 10;
constexpr uint32_t kHandleDataStream = 12;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kContextSize = 0x4D0;
constexpr uint32_t kThreadEntrySize = 48;
constexpr uint32_t kModuleEntrySize = 108;

// Most of a thread's stack that a dump without full memory keeps, above the stack pointer.
constexpr uint64_t kMaxStackBytes = 512 * 1024;
// Below the stack pointer: the red zone the interrupted code may still use.
constexpr uint64_t kRedZone = 128;
// A single mapping this large is a reservation (a sanitizer's shadow memory, say), not data: a
// full dump leaves it out.
constexpr uint64_t kMaxFullMapping = uint64_t(4) << 30;

struct SRange
{
    uint64_t m_start;
    uint64_t m_size;
    uint64_t m_rva;
};

constexpr int kMaxRanges = 4096;
SRange s_Ranges[kMaxRanges];
int s_RangeCount = 0;

constexpr size_t kMetaSize = 8 * 1024 * 1024;
uint8_t s_Meta[kMetaSize];
size_t s_MetaLength = 0;
bool s_MetaOverflow = false;

uint8_t s_Zeros[65536];

// Facts taken at start-up.
uint32_t s_ProcessorCount = 1;
uint32_t s_CpuVendor[3] = {};
uint32_t s_CpuVersion = 0;
uint32_t s_CpuFeatures = 0;

size_t Reserve(size_t size)
{
    size_t offset = (s_MetaLength + 3) & ~size_t(3);
    if (offset + size > kMetaSize) {
        s_MetaOverflow = true;
        return kMetaSize - size; // scratch; the dump fails anyway
    }
    std::memset(s_Meta + offset, 0, size);
    s_MetaLength = offset + size;
    return offset;
}

void Put16(size_t offset, uint16_t value)
{
    s_Meta[offset] = static_cast<uint8_t>(value);
    s_Meta[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        s_Meta[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(size_t offset, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        s_Meta[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A length-prefixed UTF-16LE string of an 8-bit text (bytes above 0x7F are taken as Latin-1,
// which keeps the length exact for the plain paths we write). Returns its RVA.
uint32_t PutString(const char* textP)
{
    size_t length = std::strlen(textP);
    size_t offset = Reserve(4 + 2 * length + 2);
    Put32(offset, static_cast<uint32_t>(2 * length));
    for (size_t i = 0; i < length; ++i)
        Put16(offset + 4 + 2 * i, static_cast<uint8_t>(textP[i]));
    return static_cast<uint32_t>(offset);
}

// AMD64 CONTEXT record.
uint32_t PutContext(const SThreadRegisters& r)
{
    size_t c = Reserve(kContextSize);
    const uint64_t* g = r.m_gregs;
    Put32(c + 0x30, 0x0010000B); // AMD64: control, integer, floating point
    uint32_t mxcsr = 0;
    if (r.m_haveFloat)
        std::memcpy(&mxcsr, r.m_fxsave + 24, 4);
    Put32(c + 0x34, mxcsr);
    uint64_t csgsfs = g[REG_CSGSFS];
    Put16(c + 0x38, static_cast<uint16_t>(csgsfs));        // cs
    Put16(c + 0x40, static_cast<uint16_t>(csgsfs >> 16));  // gs
    Put16(c + 0x3E, static_cast<uint16_t>(csgsfs >> 32));  // fs
    Put16(c + 0x42, static_cast<uint16_t>(csgsfs >> 48));  // ss
    Put32(c + 0x44, static_cast<uint32_t>(g[REG_EFL]));
    Put64(c + 0x78, g[REG_RAX]);
    Put64(c + 0x80, g[REG_RCX]);
    Put64(c + 0x88, g[REG_RDX]);
    Put64(c + 0x90, g[REG_RBX]);
    Put64(c + 0x98, g[REG_RSP]);
    Put64(c + 0xA0, g[REG_RBP]);
    Put64(c + 0xA8, g[REG_RSI]);
    Put64(c + 0xB0, g[REG_RDI]);
    const int high[8] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 8; ++i)
        Put64(c + 0xB8 + 8 * i, g[high[i]]);
    Put64(c + 0xF8, g[REG_RIP]);
    if (r.m_haveFloat)
        std::memcpy(s_Meta + c + 0x100, r.m_fxsave, 512);
    return static_cast<uint32_t>(c);
}

void AddWholeRange(uint64_t start, uint64_t end)
{
    if (end <= start || s_RangeCount >= kMaxRanges)
        return;
    s_Ranges[s_RangeCount++] = {start, end - start, 0};
}

// Every range of memory a dump holds comes through here: the parts that lie in mappings marked to
// be left out of dumps (secret storage) are cut out, whatever kind of dump asked for them.
void AddRange(uint64_t start, uint64_t end)
{
    const int mapCount = GetMappingCount();
    for (int i = 0; i < mapCount && start < end; ++i) {
        const SMapping& map = GetMapping(i);
        if (!map.m_dontDump || map.m_end <= start)
            continue;
        if (map.m_start >= end)
            break;
        AddWholeRange(start, map.m_start > start ? map.m_start : start);
        start = map.m_end;
    }
    AddWholeRange(start, end);
}

// Sorted by address, overlaps and neighbours joined.
void MergeRanges()
{
    for (int i = 1; i < s_RangeCount; ++i) {
        SRange item = s_Ranges[i];
        int j = i - 1;
        while (j >= 0 && s_Ranges[j].m_start > item.m_start) {
            s_Ranges[j + 1] = s_Ranges[j];
            --j;
        }
        s_Ranges[j + 1] = item;
    }
    int out = 0;
    for (int i = 0; i < s_RangeCount; ++i) {
        if (out > 0) {
            SRange& last = s_Ranges[out - 1];
            uint64_t lastEnd = last.m_start + last.m_size;
            if (s_Ranges[i].m_start <= lastEnd) {
                uint64_t end = s_Ranges[i].m_start + s_Ranges[i].m_size;
                if (end > lastEnd)
                    last.m_size = end - last.m_start;
                continue;
            }
        }
        s_Ranges[out++] = s_Ranges[i];
    }
    s_RangeCount = out;
}

// The readable part of [start, end) within the one mapping that holds start.
void AddReadable(uint64_t start, uint64_t end)
{
    const SMapping* mapP = FindMapping(start);
    if (!mapP || !mapP->m_read)
        return;
    if (end > mapP->m_end)
        end = mapP->m_end;
    AddRange(start, end);
}

void AddStack(const SThreadRegisters& r)
{
    uint64_t sp = r.m_gregs[REG_RSP];
    uint64_t start = sp > kRedZone ? (sp - kRedZone) & ~uint64_t(15) : 0;
    const SMapping* mapP = FindMapping(start);
    if (!mapP || !mapP->m_read)
        mapP = FindMapping(sp); // the red zone reaches into a guard page: the stack ran out
    if (!mapP || !mapP->m_read) {
        // The stack pointer itself went past the stack's end: keep the stack just above it.
        mapP = nullptr;
        for (int i = 0; i < GetMappingCount(); ++i) {
            const SMapping& map = GetMapping(i);
            if (map.m_start > sp) {
                if (map.m_read && map.m_start - sp <= kMaxStackBytes)
                    mapP = &map;
                break;
            }
        }
        if (!mapP)
            return;
    }
    if (start < mapP->m_start)
        start = mapP->m_start;
    uint64_t end = mapP->m_end;
    if (end - start > kMaxStackBytes)
        end = start + kMaxStackBytes;
    AddRange(start, end);
}

bool IsSpecialMapping(const SMapping& map)
{
    const char* pathP = MappingPath(map);
    return std::strcmp(pathP, "[vvar]") == 0 || std::strcmp(pathP, "[vsyscall]") == 0 ||
           std::strncmp(pathP, "/dev/", 5) == 0;
}

void CollectMemory(uint32_t kind, const SFaultInfo* faultP, const SThreadRegisters* threadsP, int threadCount)
{
    s_RangeCount = 0;
    int mapCount = GetMappingCount();
    if (kind & ZQ_MINIDUMP_WITHFULLMEMORY) {
        for (int i = 0; i < mapCount; ++i) {
            const SMapping& map = GetMapping(i);
            if (map.m_read && !IsSpecialMapping(map) && map.m_end - map.m_start <= kMaxFullMapping)
                AddRange(map.m_start, map.m_end);
        }
        MergeRanges();
        return;
    }
    for (int i = 0; i < threadCount; ++i)
        if (threadsP[i].m_valid)
            AddStack(threadsP[i]);
    if (faultP && faultP->m_registersP)
        AddStack(*faultP->m_registersP);
    if (faultP && faultP->m_address) {
        uint64_t at = faultP->m_address & ~uint64_t(15);
        AddReadable(at >= 256 ? at - 256 : 0, at + 256);
    }
    if (kind & ZQ_MINIDUMP_WITHDATASEGS) {
        // Writable mappings of module files, and the anonymous one just after each (its bss).
        for (int i = 0; i < mapCount; ++i) {
            const SMapping& map = GetMapping(i);
            if (!map.m_read || !map.m_write || IsSpecialMapping(map) || map.m_end - map.m_start > kMaxFullMapping)
                continue;
            const char* pathP = MappingPath(map);
            bool moduleData = pathP[0] == '/';
            if (!moduleData && !pathP[0] && i > 0) {
                const SMapping& before = GetMapping(i - 1);
                moduleData = MappingPath(before)[0] == '/' && before.m_end == map.m_start;
            }
            if (moduleData)
                AddRange(map.m_start, map.m_end);
        }
    }
    MergeRanges();
}

// The GNU build id of a module mapped at base, read from its program headers in memory.
size_t ReadBuildId(uint64_t base, uint8_t* idP, size_t capacity)
{
    uint8_t header[64];
    if (!ReadProcessMemory(base, header, sizeof(header)) || std::memcmp(header, "\x7f" "ELF", 4) != 0 ||
        header[4] != 2)
        return 0;
    uint64_t phoff = 0;
    uint16_t phentsize = 0, phnum = 0;
    for (int i = 7; i >= 0; --i)
        phoff = phoff << 8 | header[0x20 + i];
    phentsize = static_cast<uint16_t>(header[0x36] | header[0x37] << 8);
    phnum = static_cast<uint16_t>(header[0x38] | header[0x39] << 8);
    if (phentsize < 56 || phnum > 64)
        return 0;
    auto get = [](const uint8_t* p, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | p[i];
        return value;
    };
    // The load bias: where the first loadable segment's page landed.
    uint64_t bias = 0;
    bool haveLoad = false;
    uint8_t ph[56];
    for (uint16_t i = 0; i < phnum && !haveLoad; ++i) {
        if (!ReadProcessMemory(base + phoff + uint64_t(i) * phentsize, ph, sizeof(ph)))
            return 0;
        if (get(ph, 4) == 1) {
            bias = base - (get(ph + 0x10, 8) & ~uint64_t(0xFFF));
            haveLoad = true;
        }
    }
    if (!haveLoad)
        return 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        if (!ReadProcessMemory(base + phoff + uint64_t(i) * phentsize, ph, sizeof(ph)))
            return 0;
        if (get(ph, 4) != 4)
            continue;
        uint64_t at = bias + get(ph + 0x10, 8);
        uint64_t end = at + get(ph + 0x20, 8);
        while (at + 12 <= end) {
            uint8_t note[12];
            if (!ReadProcessMemory(at, note, sizeof(note)))
                break;
            uint32_t nameSize = static_cast<uint32_t>(get(note, 4));
            uint32_t descSize = static_cast<uint32_t>(get(note + 4, 4));
            uint32_t type = static_cast<uint32_t>(get(note + 8, 4));
            uint64_t nameAt = at + 12;
            uint64_t descAt = nameAt + ((nameSize + 3) & ~3u);
            char name[4] = {};
            if (type == 3 && nameSize == 4 && ReadProcessMemory(nameAt, name, 4) && std::memcmp(name, "GNU", 4) == 0 &&
                descSize <= capacity && ReadProcessMemory(descAt, idP, descSize))
                return descSize;
            at = descAt + ((descSize + 3) & ~3u);
        }
    }
    return 0;
}

struct SModule
{
    uint64_t m_base;
    uint64_t m_end;
    int m_mapIndex;
};
constexpr int kMaxModules = 1024;
SModule s_Modules[kMaxModules];

int CollectModules()
{
    int count = 0;
    int mapCount = GetMappingCount();
    for (int i = 0; i < mapCount && count < kMaxModules; ++i) {
        const SMapping& map = GetMapping(i);
        const char* pathP = MappingPath(map);
        if (pathP[0] != '/' || map.m_offset != 0 || IsSpecialMapping(map))
            continue;
        // Skip a file mapped again at offset 0 right after its own first mapping (plain data files
        // are not modules, but the check that matters is the ELF header, below).
        uint8_t magic[4];
        if (!ReadProcessMemory(map.m_start, magic, 4) || std::memcmp(magic, "\x7f" "ELF", 4) != 0)
            continue;
        uint64_t end = map.m_end;
        for (int j = i + 1; j < mapCount; ++j) {
            const SMapping& next = GetMapping(j);
            const char* nextPathP = MappingPath(next);
            if (nextPathP[0] && std::strcmp(nextPathP, pathP) != 0)
                break;
            if (nextPathP[0] && next.m_offset == 0)
                break; // the same file mapped once more
            if (nextPathP[0])
                end = next.m_end;
        }
        s_Modules[count++] = {map.m_start, end, i};
    }
    return count;
}

struct SStreamDir
{
    uint32_t m_type;
    uint32_t m_size;
    uint32_t m_rva;
};

bool WriteMemory(int fd, uint64_t start, uint64_t size)
{
    while (size) {
        size_t piece = size > sizeof(s_Zeros) ? sizeof(s_Zeros) : static_cast<size_t>(size);
        const void* fromP = reinterpret_cast<const void*>(start);
        ssize_t written = WriteToDisk(fd, fromP, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EFAULT)
            return false; // the disk is full, or the file cannot take more
        if (written <= 0) {
            // Unreadable after all (unmapped since, or beyond a file's end): zeros keep the layout.
            if (!WriteAllToDisk(fd, s_Zeros, piece))
                return false;
            written = static_cast<ssize_t>(piece);
        }
        start += static_cast<uint64_t>(written);
        size -= static_cast<uint64_t>(written);
    }
    return true;
}

// The open descriptors, each with the file it names.
void PutHandleData(SStreamDir& dir)
{
    constexpr int kMaxHandles = 1024;
    static int s_Fds[kMaxHandles];
    int count = 0;
    int dirFd = static_cast<int>(syscall(SYS_open, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd >= 0) {
        static char s_Entries[8192];
        for (;;) {
            long got = syscall(SYS_getdents64, dirFd, s_Entries, sizeof(s_Entries));
            if (got <= 0)
                break;
            for (long at = 0; at < got;) {
                uint16_t recordLength = static_cast<uint16_t>(s_Entries[at + 16] & 0xFF) |
                                        static_cast<uint16_t>((s_Entries[at + 17] & 0xFF) << 8);
                const char* nameP = s_Entries + at + 19;
                if (nameP[0] >= '0' && nameP[0] <= '9' && count < kMaxHandles) {
                    int fd = 0;
                    for (const char* p = nameP; *p >= '0' && *p <= '9'; ++p)
                        fd = fd * 10 + (*p - '0');
                    if (fd != dirFd)
                        s_Fds[count++] = fd;
                }
                at += recordLength ? recordLength : got;
            }
        }
        close(dirFd);
    }
    size_t header = Reserve(16 + 32 * size_t(count));
    Put32(header, 16);
    Put32(header + 4, 32);
    Put32(header + 8, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        char link[32];
        SafeFormat(link, sizeof(link), "/proc/self/fd/%d", s_Fds[i]);
        static char s_Target[1024];
        ssize_t length = readlink(link, s_Target, sizeof(s_Target) - 1);
        s_Target[length > 0 ? length : 0] = 0;
        size_t entry = header + 16 + 32 * size_t(i);
        Put64(entry, static_cast<uint64_t>(s_Fds[i]));
        uint32_t nameRva = PutString(s_Target);
        Put32(entry + 12, nameRva);
        Put32(entry + 24, 1); // one reference: ours
    }
    dir = {kHandleDataStream, static_cast<uint32_t>(16 + 32 * count), static_cast<uint32_t>(header)};
}

// What a test leaves of the disk; -1: no limit. Dumps are written one at a time.
std::atomic<int64_t> s_DiskRoom{-1};
std::atomic<int64_t> s_FaultAfter{-1};
int* volatile s_FaultTargetP = nullptr;

} // namespace

ssize_t WriteToDisk(int fd, const void* dataP, size_t size)
{
    int64_t room = s_DiskRoom.load();
    size_t allowed = size;
    if (room >= 0) {
        if (room == 0 && size > 0) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<uint64_t>(room) < size)
            allowed = static_cast<size_t>(room);
    }
    int64_t faultAfter = s_FaultAfter.load();
    if (faultAfter >= 0) {
        if (faultAfter == 0 && size > 0) {
            s_FaultAfter.store(-1);
            *s_FaultTargetP = 1; // the second fault a test asked for
        }
        if (static_cast<uint64_t>(faultAfter) < allowed)
            allowed = static_cast<size_t>(faultAfter);
    }
    // The raw system call: the kernel copies whatever is there (a sanitizer's interceptor would
    // object to reading other frames' memory, which is the point of a dump).
    ssize_t written = syscall(SYS_write, fd, dataP, allowed);
    if (written > 0 && faultAfter >= 0)
        s_FaultAfter.store(faultAfter - written);
    if (room >= 0 && written > 0)
        s_DiskRoom.store(room - written);
    return written;
}

void SetWriteFaultForTests(int64_t bytes) { s_FaultAfter.store(bytes); }

bool WriteAllToDisk(int fd, const void* dataP, size_t size)
{
    const char* p = static_cast<const char*>(dataP);
    while (size) {
        ssize_t written = WriteToDisk(fd, p, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        p += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void SetDiskRoomForTests(int64_t bytes) { s_DiskRoom.store(bytes < 0 ? -1 : bytes); }

void RegistersFromContext(const ucontext_t* contextP, uint32_t tid, SThreadRegisters& registers)
{
    registers.m_tid = tid;
    registers.m_valid = contextP != nullptr;
    registers.m_missed = EMissedThread::None;
    registers.m_haveFloat = false;
    if (!contextP)
        return;
    for (int i = 0; i < NGREG; ++i)
        registers.m_gregs[i] = static_cast<uint64_t>(contextP->uc_mcontext.gregs[i]);
    if (contextP->uc_mcontext.fpregs) {
        std::memcpy(registers.m_fxsave, contextP->uc_mcontext.fpregs, sizeof(registers.m_fxsave));
        registers.m_haveFloat = true;
    }
}

void PrepareMiniDumpWriter()
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    s_ProcessorCount = processors > 0 ? static_cast<uint32_t>(processors) : 1;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        s_CpuVendor[0] = b;
        s_CpuVendor[1] = d;
        s_CpuVendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        s_CpuVersion = a;
        s_CpuFeatures = d;
    }
}

uint32_t GetDumpWriterVersion() { return 0x00060001; }

int WriteMiniDump(int fd, uint32_t kind, const SFaultInfo* faultP, const SThreadRegisters* threadsP, int threadCount)
{
    if (fd < 0)
        return EBADF;
    if (threadCount > kMaxDumpThreads)
        threadCount = kMaxDumpThreads;
    // With the don't-dump marks: secret storage is left out of every kind of dump.
    if (!LoadProcessMaps(true))
        return EIO;
    s_MetaLength = 0;
    s_MetaOverflow = false;
    bool full = (kind & ZQ_MINIDUMP_WITHFULLMEMORY) != 0;

    constexpr int kMaxStreams = 10;
    SStreamDir dirs[kMaxStreams];
    int streamCount = 0;
    size_t header = Reserve(32);
    size_t directory = Reserve(12 * kMaxStreams);

    // System information; the platform id says Linux so readers take the modules' ELF symbols.
    {
        size_t s = Reserve(56);
        Put16(s, 9); // AMD64
        Put16(s + 2, static_cast<uint16_t>((s_CpuVersion >> 8) & 0xF));
        Put16(s + 4, static_cast<uint16_t>(s_CpuVersion & 0xFF));
        s_Meta[s + 6] = static_cast<uint8_t>(s_ProcessorCount > 255 ? 255 : s_ProcessorCount);
        s_Meta[s + 7] = 1; // workstation
        struct utsname names;
        char text[400] = "Linux";
        if (uname(&names) == 0) {
            uint32_t numbers[3] = {};
            int which = 0;
            for (const char* p = names.release; *p && which < 3; ++p) {
                if (*p >= '0' && *p <= '9')
                    numbers[which] = numbers[which] * 10 + static_cast<uint32_t>(*p - '0');
                else if (*p == '.')
                    ++which;
                else
                    break;
            }
            Put32(s + 8, numbers[0]);
            Put32(s + 12, numbers[1]);
            Put32(s + 16, numbers[2]);
            SafeFormat(text, sizeof(text), "%s %s %s %s", names.sysname, names.release, names.version,
                       names.machine);
        }
        Put32(s + 20, 0x8201); // Linux
        Put32(s + 32, s_CpuVendor[0]);
        Put32(s + 36, s_CpuVendor[1]);
        Put32(s + 40, s_CpuVendor[2]);
        Put32(s + 44, s_CpuVersion);
        Put32(s + 48, s_CpuFeatures);
        Put32(s + 24, PutString(text));
        dirs[streamCount++] = {kSystemInfoStream, 56, static_cast<uint32_t>(s)};
    }
    // The process id (readers otherwise call the process 1).
    {
        size_t s = Reserve(24);
        Put32(s, 24);
        Put32(s + 4, 1);
        Put32(s + 8, static_cast<uint32_t>(getpid()));
        dirs[streamCount++] = {kMiscInfoStream, 24, static_cast<uint32_t>(s)};
    }

    CollectMemory(kind, faultP, threadsP, threadCount);

    // Threads: the faulting one first, so readers that take the first thread show the crash.
    int validCount = 0;
    for (int i = 0; i < threadCount; ++i)
        if (threadsP[i].m_valid)
            ++validCount;
    size_t threadList = Reserve(4 + kThreadEntrySize * size_t(validCount));
    Put32(threadList, static_cast<uint32_t>(validCount));
    dirs[streamCount++] = {kThreadListStream, static_cast<uint32_t>(4 + kThreadEntrySize * validCount),
                           static_cast<uint32_t>(threadList)};
    // Stack descriptors are filled once the memory's place in the file is known.
    size_t stackPatch[kMaxDumpThreads];
    uint64_t stackPointer[kMaxDumpThreads];
    int entry = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < threadCount; ++i) {
            const SThreadRegisters& r = threadsP[i];
            bool faulting = faultP && r.m_tid == faultP->m_tid;
            if (!r.m_valid || (pass == 0) != faulting)
                continue;
            size_t t = threadList + 4 + kThreadEntrySize * size_t(entry);
            Put32(t, r.m_tid);
            uint32_t contextRva = PutContext(r);
            Put32(t + 40, kContextSize);
            Put32(t + 44, contextRva);
            stackPatch[entry] = t + 24;
            stackPointer[entry] = r.m_gregs[REG_RSP];
            ++entry;
        }
    }

    // Modules: first mapping's start to the end of the file's last mapping, with a CodeView record
    // carrying the build id so a reader refuses a rebuilt file.
    int moduleCount = CollectModules();
    size_t moduleList = Reserve(4 + kModuleEntrySize * size_t(moduleCount));
    Put32(moduleList, static_cast<uint32_t>(moduleCount));
    for (int i = 0; i < moduleCount; ++i) {
        size_t m = moduleList + 4 + kModuleEntrySize * size_t(i);
        Put64(m, s_Modules[i].m_base);
        uint64_t size = s_Modules[i].m_end - s_Modules[i].m_base;
        Put32(m + 8, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
        Put32(m + 20, PutString(MappingPath(GetMapping(s_Modules[i].m_mapIndex))));
        uint8_t buildId[64];
        size_t idLength = ReadBuildId(s_Modules[i].m_base, buildId, sizeof(buildId));
        if (idLength) {
            size_t cv = Reserve(4 + idLength);
            Put32(cv, 0x4270454C);
            std::memcpy(s_Meta + cv + 4, buildId, idLength);
            Put32(m + 76, static_cast<uint32_t>(4 + idLength));
            Put32(m + 80, static_cast<uint32_t>(cv));
        }
    }
    dirs[streamCount++] = {kModuleListStream, static_cast<uint32_t>(4 + kModuleEntrySize * moduleCount),
                           static_cast<uint32_t>(moduleList)};

    if (faultP && faultP->m_registersP) {
        size_t e = Reserve(168);
        Put32(e, faultP->m_tid);
        Put32(e + 8, static_cast<uint32_t>(faultP->m_signal));
        Put32(e + 12, static_cast<uint32_t>(faultP->m_signalCode));
        Put64(e + 24, faultP->m_address);
        uint32_t contextRva = PutContext(*faultP->m_registersP);
        Put32(e + 160, kContextSize);
        Put32(e + 164, contextRva);
        dirs[streamCount++] = {kExceptionStream, 168, static_cast<uint32_t>(e)};
    }

    if (kind & ZQ_MINIDUMP_WITHHANDLEDATA)
        PutHandleData(dirs[streamCount++]);

    // Threads the snapshot could not interrupt have no context to list: a comment names them, so
    // a reader knows the thread list is not the whole process.
    {
        static char s_Comment[4096];
        int length = 0;
        for (int i = 0; i < threadCount; ++i) {
            const SThreadRegisters& r = threadsP[i];
            if (r.m_valid || r.m_missed == EMissedThread::None)
                continue;
            if (length == 0)
                length = SafeFormat(s_Comment, sizeof(s_Comment), "Threads without registers:");
            length += SafeFormat(s_Comment + length, sizeof(s_Comment) - length, " %u (%s)", r.m_tid,
                                 r.m_missed == EMissedThread::BlocksSignal ? "blocks the signal that would interrupt it"
                                                                          : "did not answer in time");
        }
        if (length > 0) {
            length += SafeFormat(s_Comment + length, sizeof(s_Comment) - length, "\n");
            size_t c = Reserve(static_cast<size_t>(length) + 1);
            std::memcpy(s_Meta + c, s_Comment, static_cast<size_t>(length) + 1);
            dirs[streamCount++] = {kCommentStream, static_cast<uint32_t>(length + 1), static_cast<uint32_t>(c)};
        }
    }

    size_t memoryList;
    if (full) {
        memoryList = Reserve(16 + 16 * size_t(s_RangeCount));
        dirs[streamCount++] = {kMemory64ListStream, static_cast<uint32_t>(16 + 16 * s_RangeCount),
                               static_cast<uint32_t>(memoryList)};
    } else {
        memoryList = Reserve(4 + 16 * size_t(s_RangeCount));
        dirs[streamCount++] = {kMemoryListStream, static_cast<uint32_t>(4 + 16 * s_RangeCount),
                               static_cast<uint32_t>(memoryList)};
    }
    if (s_MetaOverflow)
        return E2BIG;

    uint64_t dataAt = (s_MetaLength + 15) & ~uint64_t(15);
    uint64_t at = dataAt;
    int kept = 0;
    for (int i = 0; i < s_RangeCount; ++i) {
        // The plain memory list addresses its data with 32 bits: what does not fit is left out.
        if (!full && at + s_Ranges[i].m_size > 0xFFFFFFFFu)
            continue;
        s_Ranges[kept] = s_Ranges[i];
        s_Ranges[kept].m_rva = at;
        at += s_Ranges[kept].m_size;
        ++kept;
    }
    s_RangeCount = kept;
    dirs[streamCount - 1].m_size = static_cast<uint32_t>((full ? 16 : 4) + 16 * kept);
    if (full) {
        Put64(memoryList, static_cast<uint64_t>(s_RangeCount));
        Put64(memoryList + 8, dataAt);
        for (int i = 0; i < s_RangeCount; ++i) {
            Put64(memoryList + 16 + 16 * size_t(i), s_Ranges[i].m_start);
            Put64(memoryList + 24 + 16 * size_t(i), s_Ranges[i].m_size);
        }
    } else {
        Put32(memoryList, static_cast<uint32_t>(s_RangeCount));
        for (int i = 0; i < s_RangeCount; ++i) {
            Put64(memoryList + 4 + 16 * size_t(i), s_Ranges[i].m_start);
            Put32(memoryList + 12 + 16 * size_t(i), static_cast<uint32_t>(s_Ranges[i].m_size));
            Put32(memoryList + 16 + 16 * size_t(i), static_cast<uint32_t>(s_Ranges[i].m_rva));
        }
    }
    // Each thread's stack descriptor names the saved range that holds its stack pointer.
    for (int i = 0; i < entry; ++i) {
        for (int r = 0; r < s_RangeCount; ++r) {
            const SRange& range = s_Ranges[r];
            uint64_t sp = stackPointer[i];
            if (sp >= range.m_start && sp < range.m_start + range.m_size && range.m_rva + range.m_size <= 0xFFFFFFFFu) {
                uint64_t size = range.m_start + range.m_size - sp;
                if (size > 0xFFFFFFFFu)
                    size = 0xFFFFFFFFu;
                Put64(stackPatch[i], sp);
                Put32(stackPatch[i] + 8, static_cast<uint32_t>(size));
                Put32(stackPatch[i] + 12, static_cast<uint32_t>(range.m_rva + (sp - range.m_start)));
                break;
            }
        }
    }

    Put32(header, 0x504D444D); // "MDMP"
    Put32(header + 4, 0xA793);
    Put32(header + 8, static_cast<uint32_t>(streamCount));
    Put32(header + 12, static_cast<uint32_t>(directory));
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    Put32(header + 20, static_cast<uint32_t>(now.tv_sec));
    Put64(header + 24, kind);
    for (int i = 0; i < streamCount; ++i) {
        Put32(directory + 12 * size_t(i), dirs[i].m_type);
        Put32(directory + 12 * size_t(i) + 4, dirs[i].m_size);
        Put32(directory + 12 * size_t(i) + 8, dirs[i].m_rva);
    }

    if (!WriteAllToDisk(fd, s_Meta, s_MetaLength) || !WriteAllToDisk(fd, s_Zeros, dataAt - s_MetaLength))
        return errno ? errno : EIO;
    for (int i = 0; i < s_RangeCount; ++i)
        if (!WriteMemory(fd, s_Ranges[i].m_start, s_Ranges[i].m_size))
            return errno ? errno : EIO;
    return 0;
}

} // namespace zqdbg
