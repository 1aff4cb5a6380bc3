// Thread snapshot for the dump writer: each other thread is interrupted by a signal of its own,
// records its registers from its signal frame into a static slot and waits there until released.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dbghelp/minidump.h"
#include "platform/process/process.h"
#include "platform/dbghelp/processmaps.h"
#include "platform/dbghelp/safeformat.h"

extern char** environ;

namespace zqdbg {

namespace {

enum : int
{
    SLOT_FREE = 0,
    SLOT_PENDING = 1,
    SLOT_DONE = 2,
};

// How long a thread that blocks the signal is waited for: a thread that is just starting blocks
// every signal for a moment, and one inside the crash handler leaves a record of its own.
constexpr uint32_t kBlockedGraceMs = 500;

struct SSlot
{
    std::atomic<uint32_t> m_tid{0};
    std::atomic<int> m_state{SLOT_FREE};
    bool m_blocked = false; // it blocked the signal when it was sent
    SThreadRegisters m_registers;
};

SSlot s_Slots[kMaxDumpThreads];
std::atomic<int> s_SlotCount{0};
std::atomic<bool> s_Hold{false};

constexpr int kMaxCrashed = 64;
SThreadRegisters s_Crashed[kMaxCrashed];
std::atomic<int> s_CrashedClaimed{0};
std::atomic<bool> s_CrashedReady[kMaxCrashed];

int CaptureSignal() { return SIGRTMIN + 6; }

uint32_t CurrentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void Pause()
{
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

void CaptureHandler(int, siginfo_t*, void* contextP)
{
    int savedErrno = errno;
    uint32_t self = CurrentTid();
    int count = s_SlotCount.load();
    for (int i = 0; i < count; ++i) {
        SSlot& slot = s_Slots[i];
        if (slot.m_tid.load() != self || slot.m_state.load() != SLOT_PENDING)
            continue;
        RegistersFromContext(static_cast<const ucontext_t*>(contextP), self, slot.m_registers);
        slot.m_state.store(SLOT_DONE);
        while (s_Hold.load())
            Pause();
        break;
    }
    errno = savedErrno;
}

// The crashed-thread record of tid, or null.
const SThreadRegisters* FindCrashed(uint32_t tid)
{
    int count = s_CrashedClaimed.load();
    if (count > kMaxCrashed)
        count = kMaxCrashed;
    for (int i = 0; i < count; ++i)
        if (s_CrashedReady[i].load() && s_Crashed[i].m_tid == tid)
            return &s_Crashed[i];
    return nullptr;
}

thread_local void* t_AltStackP = nullptr;
thread_local size_t t_AltStackSize = 0;

// Whether thread tid of this process blocks signal, from the kernel's account of it
// ("SigBlk:" in its status, a hexadecimal mask whose bit n - 1 stands for signal n).
bool BlocksSignal(uint32_t tid, int signal)
{
    char path[64];
    SafeFormat(path, sizeof(path), "/proc/self/task/%u/status", tid);
    int fd = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    static char s_Status[4096];
    size_t length = 0;
    for (;;) {
        ssize_t got = read(fd, s_Status + length, sizeof(s_Status) - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    s_Status[length] = 0;
    static const char s_Key[] = "\nSigBlk:";
    const char* atP = nullptr;
    for (size_t i = 0; i + sizeof(s_Key) - 1 <= length && !atP; ++i)
        if (std::memcmp(s_Status + i, s_Key, sizeof(s_Key) - 1) == 0)
            atP = s_Status + i + sizeof(s_Key) - 1;
    if (!atP)
        return false;
    while (*atP == ' ' || *atP == '\t')
        ++atP;
    const char* endP = atP;
    while ((*endP >= '0' && *endP <= '9') || (*endP >= 'a' && *endP <= 'f'))
        ++endP;
    // Bit n - 1 is digit (n - 1) / 4 from the right.
    int bit = signal - 1;
    const char* digitP = endP - 1 - bit / 4;
    if (digitP < atP)
        return false;
    int value = *digitP <= '9' ? *digitP - '0' : *digitP - 'a' + 10;
    return (value >> (bit % 4)) & 1;
}

} // namespace

static std::atomic<bool> s_CaptureInstalled{false};

int GetCaptureSignal() { return CaptureSignal(); }

void InstallThreadCapture()
{
    s_CaptureInstalled.store(true);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = CaptureHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigaction(CaptureSignal(), &action, nullptr);
}

void RecordCrashedThread(const SThreadRegisters& registers)
{
    int index = s_CrashedClaimed.fetch_add(1);
    if (index >= kMaxCrashed)
        return;
    s_Crashed[index] = registers;
    s_CrashedReady[index].store(true);
}

int CaptureOtherThreads(SThreadRegisters* threadsP, int capacity, uint32_t timeoutMs)
{
    uint32_t self = CurrentTid();
    // Without its handler the capture signal would end the process (sigaction is safe here).
    if (!s_CaptureInstalled.load())
        InstallThreadCapture();
    s_Hold.store(true);
    s_SlotCount.store(0);
    int filled = 0;
    int dirFd = static_cast<int>(syscall(SYS_open, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd < 0)
        return 0;
    static char s_Entries[16384];
    for (;;) {
        long got = syscall(SYS_getdents64, dirFd, s_Entries, sizeof(s_Entries));
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            uint16_t recordLength;
            std::memcpy(&recordLength, s_Entries + at + 16, sizeof(recordLength));
            const char* nameP = s_Entries + at + 19;
            at += recordLength ? recordLength : got;
            if (nameP[0] < '0' || nameP[0] > '9')
                continue;
            uint32_t tid = 0;
            for (const char* p = nameP; *p >= '0' && *p <= '9'; ++p)
                tid = tid * 10 + static_cast<uint32_t>(*p - '0');
            if (tid == self)
                continue;
            int index = s_SlotCount.load();
            if (index >= kMaxDumpThreads || index >= capacity)
                continue;
            SSlot& slot = s_Slots[index];
            slot.m_registers = SThreadRegisters();
            slot.m_blocked = false;
            slot.m_tid.store(tid);
            slot.m_state.store(SLOT_PENDING);
            s_SlotCount.store(index + 1);
            // A thread that crashed itself waits with this signal blocked: its record serves. A
            // thread that blocks the signal for its own reasons may never answer: it is not waited
            // for long.
            if (FindCrashed(tid))
                continue;
            slot.m_blocked = BlocksSignal(tid, CaptureSignal());
            if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), CaptureSignal()) != 0)
                slot.m_state.store(SLOT_FREE); // it has ended meanwhile
        }
    }
    close(dirFd);

    int count = s_SlotCount.load();
    for (uint32_t waited = 0;; ++waited) {
        bool allDone = true;
        for (int i = 0; i < count; ++i) {
            SSlot& slot = s_Slots[i];
            if (slot.m_state.load() != SLOT_PENDING)
                continue;
            if (const SThreadRegisters* crashedP = FindCrashed(slot.m_tid.load())) {
                slot.m_registers = *crashedP;
                slot.m_state.store(SLOT_DONE);
                continue;
            }
            if (!slot.m_blocked || waited < kBlockedGraceMs)
                allDone = false;
        }
        if (allDone || waited >= timeoutMs)
            break;
        Pause();
    }
    for (int i = 0; i < count && filled < capacity; ++i) {
        SSlot& slot = s_Slots[i];
        // Compared and freed in one step, so an answer that comes now is either taken or ignored.
        int state = SLOT_PENDING;
        if (slot.m_state.compare_exchange_strong(state, SLOT_FREE)) {
            // Too late or never: the thread is named without registers.
            SThreadRegisters& missed = threadsP[filled++];
            missed = SThreadRegisters();
            missed.m_tid = slot.m_tid.load();
            missed.m_missed = slot.m_blocked ? EMissedThread::BlocksSignal : EMissedThread::NoAnswer;
        } else if (state == SLOT_DONE) {
            threadsP[filled++] = slot.m_registers;
        }
    }
    return filled;
}

void ReleaseCapturedThreads() { s_Hold.store(false); }

bool EnsureAltSignalStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp)
        return true;
    long page = sysconf(_SC_PAGESIZE);
    size_t size = 64 * 1024;
    long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
        size = static_cast<size_t>(minimum) * 4;
    size_t total = size + static_cast<size_t>(page);
    void* memoryP = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memoryP == MAP_FAILED)
        return false;
    // A guard page below, so an overflow of the handler itself faults instead of spreading.
    mprotect(memoryP, static_cast<size_t>(page), PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memoryP) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memoryP, total);
        return false;
    }
    t_AltStackP = memoryP;
    t_AltStackSize = total;
    return true;
}

void ReleaseAltSignalStack()
{
    if (!t_AltStackP)
        return;
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(t_AltStackP, t_AltStackSize);
    t_AltStackP = nullptr;
    t_AltStackSize = 0;
}

int SpawnDetached(const char* pathP, char* const* argvP)
{
    pid_t child = vfork();
    if (child == 0) {
        zqplat::CloseInheritedDescriptors();
        execve(pathP, argvP, environ);
        _exit(127);
    }
    return child > 0 ? child : -1;
}

bool IsModuleMapped(const char* baseNameP)
{
    if (!LoadProcessMaps(false))
        return false;
    for (int i = 0; i < GetMappingCount(); ++i) {
        const char* pathP = MappingPath(GetMapping(i));
        const char* slashP = std::strrchr(pathP, '/');
        if (slashP && std::strcmp(slashP + 1, baseNameP) == 0)
            return true;
    }
    return false;
}

} // namespace zqdbg
