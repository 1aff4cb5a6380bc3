// Stands in for DbgHelp's MiniDumpWriteDump: a writer of the minidump file format for this
// process, and the thread snapshot it needs. Everything here may run inside a signal handler:
// no heap, no stdio, no locks; all working storage is static, so one dump is written at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

namespace zqdbg {

// Dump kinds, as DbgHelp numbers them.
enum : uint32_t
{
    ZQ_MINIDUMP_NORMAL = 0,
    ZQ_MINIDUMP_WITHDATASEGS = 0x1,
    ZQ_MINIDUMP_WITHFULLMEMORY = 0x2,
    ZQ_MINIDUMP_WITHHANDLEDATA = 0x4,
};

// Why a thread of the process has no registers in a snapshot.
enum class EMissedThread : uint8_t
{
    None = 0,
    BlocksSignal = 1, // it blocks the signal that would interrupt it
    NoAnswer = 2,     // it did not answer in time
};

// One thread's registers, in the kernel's signal-frame layout (REG_R8 ... REG_CR2). A thread the
// snapshot could not interrupt has m_valid false and says why.
struct SThreadRegisters
{
    uint32_t m_tid = 0;
    bool m_valid = false;
    EMissedThread m_missed = EMissedThread::None;
    uint64_t m_gregs[NGREG] = {};
    bool m_haveFloat = false;
    uint8_t m_fxsave[512] = {};
};

// Copies what a signal frame holds.
void RegistersFromContext(const ucontext_t* contextP, uint32_t tid, SThreadRegisters& registers);

// The fault of a crash: which thread, the signal and its details, and the thread's registers.
struct SFaultInfo
{
    uint32_t m_tid = 0;
    int m_signal = 0;
    int m_signalCode = 0;
    uint64_t m_address = 0;
    const SThreadRegisters* m_registersP = nullptr;
};

// Up to this many threads are recorded in a dump.
constexpr int kMaxDumpThreads = 256;

// Writes a minidump of this process to fd (positioned at 0): system information, the process id,
// every given thread with its registers (threads without registers are named in a comment), the
// modules mapped from files, the fault, and memory by kind (stacks and the memory around the fault;
// with data segments the modules' writable data; with full memory every readable mapping). 0 on
// success, else an errno value.
int WriteMiniDump(int fd, uint32_t kind, const SFaultInfo* faultP, const SThreadRegisters* threadsP, int threadCount);

// Writes of the crash code's own files (dumps and companion copies). They behave as write() on a
// disk that, for a test, has room for only so many more bytes and then fails with ENOSPC.
ssize_t WriteToDisk(int fd, const void* dataP, size_t size);
bool WriteAllToDisk(int fd, const void* dataP, size_t size);
// The room a test leaves on the disk for those writes; -1 (the default) is the real disk.
void SetDiskRoomForTests(int64_t bytes);
// For a test of a second fault: once that many more bytes were written, the next write faults
// (a write through a null pointer). -1 (the default) never faults.
void SetWriteFaultForTests(int64_t bytes);

// Called once at start-up, outside any signal handler: facts a handler cannot ask for safely.
void PrepareMiniDumpWriter();

// Module version that the dump writer reports as DbgHelp's: major << 16 | minor.
uint32_t GetDumpWriterVersion();

// Thread snapshot. InstallThreadCapture sets up the signal that interrupts a thread and records
// its registers (call it outside any handler). CaptureOtherThreads interrupts every other thread of
// the process and waits up to timeoutMs for their registers; the interrupted threads stay parked
// until ReleaseCapturedThreads. Threads that reported a crash of their own (RecordCrashedThread) are
// taken from that record instead. A thread that blocks the signal is waited for only briefly; it and
// any thread that did not answer in time get an entry without registers that says why. Returns the
// number of entries filled.
void InstallThreadCapture();
// The signal that interrupts a thread for its registers (a crash handler blocks it, so a crashed
// thread is taken from its own record instead).
int GetCaptureSignal();
int CaptureOtherThreads(SThreadRegisters* threadsP, int capacity, uint32_t timeoutMs);
void ReleaseCapturedThreads();
// A second crashing thread that is about to park for ever leaves its registers here.
void RecordCrashedThread(const SThreadRegisters& registers);

// An alternate signal stack for the calling thread, so a stack overflow still reaches the crash
// handler. Kept until ReleaseAltSignalStack (or for ever). False when none could be made.
bool EnsureAltSignalStack();
void ReleaseAltSignalStack();
// Once enabled, every thread started afterwards gets its alternate signal stack at its start
// (outside the sanitizer builds, whose own thread start owns that).
void SetAltStacksForNewThreads(bool enable);
bool GetAltStacksForNewThreads();

// Starts a program without waiting for it (vfork and execve), safe inside a signal handler; the
// child gets the given arguments, this process's environment and descriptors 0 to 2 alone. The
// child's id, or -1.
int SpawnDetached(const char* pathP, char* const* argvP);

// True when some mapping of the process comes from a file of that base name.
bool IsModuleMapped(const char* baseNameP);

} // namespace zqdbg
