// Crash dumps and stack traces: the crash handler (a handler of the fault signals that runs the
// exception filter on an alternate signal stack), the dump writer's driver, the register and stack
// dump routines, the exception-name table and the directory listing the crash reporter uses.
//
// Everything the filter reaches runs in a signal context: it takes no log lock, calls no heap and
// no stdio; its working storage is static.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <signal.h>
#include <ucontext.h>

#include "libzqbase/consolevar.h"

// Exception codes, as the system names them.
enum : uint32_t
{
    ZQ_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002,
    ZQ_EXCEPTION_BREAKPOINT = 0x80000003,
    ZQ_EXCEPTION_SINGLE_STEP = 0x80000004,
    ZQ_EXCEPTION_ACCESS_VIOLATION = 0xC0000005,
    ZQ_EXCEPTION_IN_PAGE_ERROR = 0xC0000006,
    ZQ_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D,
    ZQ_EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025,
    ZQ_EXCEPTION_INVALID_DISPOSITION = 0xC0000026,
    ZQ_EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C,
    ZQ_EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D,
    ZQ_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E,
    ZQ_EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F,
    ZQ_EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090,
    ZQ_EXCEPTION_FLT_OVERFLOW = 0xC0000091,
    ZQ_EXCEPTION_FLT_STACK_CHECK = 0xC0000092,
    ZQ_EXCEPTION_FLT_UNDERFLOW = 0xC0000093,
    ZQ_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094,
    ZQ_EXCEPTION_INT_OVERFLOW = 0xC0000095,
    ZQ_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096,
    ZQ_EXCEPTION_STACK_OVERFLOW = 0xC00000FD,
    // An abort() of the program; no name in the table.
    ZQ_EXCEPTION_FATAL_APP_EXIT = 0x40000015,
};

// Dump kinds (MiniDumpType tokens).
enum : uint32_t
{
    ZQ_MiniDumpNormal = 0,
    ZQ_MiniDumpWithDataSegs = 1,
    ZQ_MiniDumpWithFullMemory = 2,
    ZQ_MiniDumpWithHandleData = 0x40,
};

// Exit code of a process the filter ends (the system keeps its low 8 bits: 155).
constexpr int ZQ_CRASH_EXIT_CODE = 667;

struct ZQExceptionRecord
{
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    ZQExceptionRecord* ExceptionRecord; // a nested record; never set by the signal handler
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[15];
};

// What the filter receives: the record, the faulting thread's signal frame, and the signal itself.
struct ZQExceptionPointers
{
    ZQExceptionRecord* ExceptionRecord;
    ucontext_t* ContextRecord;
    int m_Signal;
    const siginfo_t* m_SignalInfoP;
    uint32_t m_ThreadId;
};

// A list of paths in fixed storage, usable in the crash handler. It is 64 KB: keep it off the
// small stacks of the runtime's threads (static or heap).
class CZQFileList
{
public:
    static constexpr int kCapacity = 128;
    static constexpr size_t kPathSize = 512;

    // False when full or the path does not fit.
    bool Add(const char* pathP);
    int GetCount() const { return m_Count; }
    const char* Get(int index) const { return index >= 0 && index < m_Count ? m_Paths[index] : nullptr; }
    void Clear() { m_Count = 0; }

private:
    int m_Count = 0;
    char m_Paths[kCapacity][kPathSize];
};

typedef long (*ZQCrashFilter)(void* exceptionInfoP);
// Replaces the built-in dump writer: (pointers, out list of written files) -> success.
typedef bool (*ZQCustomDumpFunction)(ZQExceptionPointers* pointersP, CZQFileList* filesP);
// The crash-report hand-off, called from the filter with the written files.
typedef void (*ZQCrashReportHandOff)(const CZQFileList& files);

// Console variables of the crash handler.
extern CConsoleString g_ScathelPathVar;                // ScathelPath
extern CConsoleBool g_EnableCrashDumpingVar;           // EnableCrashDumping
extern CConsoleString g_CrashDumpDirVar;               // CrashDumpDir
extern CConsoleString g_MiniDumpTypeVar;               // MiniDumpType
extern CConsoleBool g_SuspendThreadsOnCrashVar;        // SuspendThreadsOnCrash
extern CConsoleBool g_KillProcessAfterCrashDumpVar;    // KillProcessAfterCrashDump
extern CConsoleBool g_OnlyHandleFirstCrashVar;         // OnlyHandleFirstCrash
extern CConsoleBool g_EnableCrashStackDumpingVar;      // EnableCrashStackDumping
extern CConsoleBool g_EnableCrashDumpUploadsVar;       // EnableCrashDumpUploads
extern CConsoleBool g_EnableShutdownCrashDumpsVar;     // EnableShutdownCrashDumps

// Stores the custom dump function when given, reads the DbgHelp and program versions, and makes
// filter the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (with an alternate signal
// stack for the calling thread). False when the signals could not be taken.
bool InstallCrashHandler(ZQCrashFilter filter, ZQCustomDumpFunction customFn = nullptr);
// Gives the calling thread its alternate signal stack (threads the runtime starts get one
// themselves); ReleaseCrashHandlerThread gives it back before the thread ends.
bool PrepareCrashHandlerThread();
void ReleaseCrashHandlerThread();

// The program's exit step calls this first: while a crash is being handled on another thread it
// does not return (the handler ends the process with the crash's status); otherwise it returns at
// once. InstallCrashHandler also makes every exit() wait so.
void WaitWhileCrashHandling();

void SetCrashDumpPrefix(const char* prefixP);
void AddCrashDumpCompanionFile(const char* pathP);
// The files registered to be copied beside every dump, as they were given.
const CZQFileList& GetCrashDumpCompanionFiles();
// Who receives the written files (the crash-report hand-off). Until one is set, the filter records
// the list, which GetRecordedCrashHandOff returns.
void SetCrashReportHandOff(ZQCrashReportHandOff handOffFn);
const CZQFileList& GetRecordedCrashHandOff();

uint32_t GetDbgHelpDllVersion();
bool GenerateCrashDumpForProcess(ZQExceptionPointers* pointersP, uint32_t processId, uint32_t threadId,
                                 const char* prefixP, void* reservedP, CZQFileList* filesP);
long CrashExceptionFilter(void* exceptionInfoP);
void CrashLogPrintf(int channel, int level, const char* formatP, ...) __attribute__((format(printf, 3, 4)));
const char* GetExceptionName(uint32_t code);
void DumpRegisters(const ucontext_t* contextP, int level);
void DumpStack(const ucontext_t* contextP, int level);
void CleanupStackDumpSymbols();
// Appends "<directory>\<name>" for every file of directory matching pattern (* and ?), sorted by
// name; the working directory is left alone. A fixed list takes what fits and logs what it left out.
void FindFilesInDirectory(const char* directoryP, const char* patternP, CZQFileList& files);
void FindFilesInDirectory(const char* directoryP, const char* patternP, std::vector<std::string>& files);

// The names the filter gives a dump and a companion copy: "<dir>\<prefix>_<version>_crash_<n>.dmp"
// and "<dir>\<stem>_<n><extension>".
void BuildCrashDumpName(char* bufferP, size_t size, const char* directoryP, const char* prefixP,
                        const char* versionP, uint32_t number);
void BuildCompanionCopyName(char* bufferP, size_t size, const char* directoryP, const char* companionP,
                            uint32_t number);
// The player's descriptions of a dump: "<dump>.txt" for the first, "<dump>.<n>.txt" for n from 2
// to ZQ_MAX_DUMP_DESCRIPTIONS. The builder gives false for an n outside that range or a name that
// does not fit; the recogniser takes exactly the names the builder makes.
constexpr int ZQ_MAX_DUMP_DESCRIPTIONS = 99;
bool BuildDumpDescriptionName(char* bufferP, size_t size, const char* dumpP, int n);
bool IsDumpDescriptionName(const char* dumpP, const char* nameP);

// Builds the record of a signal as the filter sees it (exception code, parameters, address).
void MakeExceptionRecord(int signal, const siginfo_t* infoP, const ucontext_t* contextP, ZQExceptionRecord& record);
