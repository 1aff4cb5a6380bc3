#include "libzqkernel/zqcrashdump.h"

#include "platform/files/zqregularfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "libzqbase/outputredir.h"
#include "libzqbase/zqresult.h"
#include "libzqkernel/zqversion.h"
#include "platform/dbghelp/minidump.h"
#include "platform/dbghelp/safeformat.h"

CConsoleString g_ScathelPathVar("ScathelPath", "scathel.exe", "Path to scathel executable", 2);
CConsoleBool g_EnableCrashDumpingVar("EnableCrashDumping", true, "", 2);
CConsoleString g_CrashDumpDirVar("CrashDumpDir", ".", "", 2);
CConsoleString g_MiniDumpTypeVar("MiniDumpType", "normal", "", 2);
CConsoleBool g_SuspendThreadsOnCrashVar("SuspendThreadsOnCrash", false,
                                        "Enable to suspend all other threads when a thread crashes.", 2);
CConsoleBool g_KillProcessAfterCrashDumpVar(
    "KillProcessAfterCrashDump", true,
    "Should the process exit after crashing rather than trying to cleanup normally?", 2);
CConsoleBool g_OnlyHandleFirstCrashVar("OnlyHandleFirstCrash", true,
                                       "If more than one thread crashes, should we only dump info on the first?", 2);
CConsoleBool g_EnableCrashStackDumpingVar("EnableCrashStackDumping", true, "", 2);
CConsoleBool g_EnableCrashDumpUploadsVar("EnableCrashDumpUploads", true,
                                         "Set to 1 to prompt the user to upload crash dumps to a web server", 2);
CConsoleBool g_EnableShutdownCrashDumpsVar("EnableShutdownCrashDumps", true,
                                           "Should the client generate dumps of shutdown crashes?", 2);

namespace {

constexpr size_t kPrefixSize = 256;
constexpr int kMaxInFilter = 16;
// How long a dump waits for the other threads to report their registers.
constexpr uint32_t kCaptureTimeoutMs = 2000;
// A crash that has not ended the process by then is ended by the alarm's default action.
constexpr unsigned kCrashWatchdogSeconds = 60;

char s_Prefix[kPrefixSize] = "";
CZQFileList s_Companions;
uint32_t s_ProgramVersion = 0;
char s_ProgramVersionText[32] = "0";
uint32_t s_DbgHelpVersion = 0;
ZQCustomDumpFunction s_CustomDumpFn = nullptr;
ZQCrashFilter s_FilterFn = nullptr;
ZQCrashReportHandOff s_HandOffFn = nullptr;
CZQFileList s_Recorded;
CZQFileList s_Written;
std::atomic<uint32_t> s_FirstCrashGate{0};
// Threads running the filter: their log lines take the signal-safe road, and a fault of theirs
// ends the process.
std::atomic<uint32_t> s_InFilter[kMaxInFilter];
// One dump at a time: the writer's storage is static.
std::atomic<bool> s_DumpBusy{false};

zqdbg::SThreadRegisters s_DumpThreads[zqdbg::kMaxDumpThreads];
int s_OtherThreadCount = 0;
bool s_ThreadsHeld = false;
bool s_ThreadsHeldForFilter = false;
zqdbg::SThreadRegisters s_FaultRegisters;
char s_CopyBuffer[65536];

uint32_t CurrentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Set by the first crash signal: from then on the crash code's log lines take the signal-safe
// road on every thread (a crashed thread that found no room in the table below included).
std::atomic<bool> s_CrashInProgress{false};

bool IsFilterThread()
{
    uint32_t self = CurrentTid();
    for (auto& entry : s_InFilter)
        if (entry.load() == self)
            return true;
    return false;
}

bool IsCrashContext() { return s_CrashInProgress.load() || IsFilterThread(); }

bool EnterFilter(uint32_t tid)
{
    for (auto& entry : s_InFilter)
        if (entry.load() == tid)
            return false;
    for (auto& entry : s_InFilter) {
        uint32_t expected = 0;
        if (entry.compare_exchange_strong(expected, tid))
            return true;
    }
    return false;
}

void LeaveFilter(uint32_t tid)
{
    for (auto& entry : s_InFilter) {
        uint32_t expected = tid;
        entry.compare_exchange_strong(expected, 0);
    }
}

// A log line written without locks or heap: straight to the target's descriptor.
void SafeLogV(int channel, int level, bool checkVerbose, const char* formatP, va_list args)
{
    COutputRedir* redirP = g_OutputRedirP;
    if (!redirP || (checkVerbose && level < 8 - g_VerboseVar.GetValue()))
        return;
    int target = redirP->GetTarget(channel, level);
    if (target <= ZQOUT_NONE || !redirP->IsTargetEnabled(target))
        return;
    int fd = -1;
    if (target == ZQOUT_STDOUT)
        fd = 1;
    else if (target == ZQOUT_DEBUGGER)
        fd = 2;
    else if (target >= ZQOUT_LOGFILE0 && target <= ZQOUT_LOGFILE4)
        fd = redirP->GetLogFileDescriptor(target);
    if (fd < 0)
        return; // the console variables and the message box are out of reach here
    char line[ZQLOG_LINE_SIZE];
    int length = 0;
    if (redirP->GetPrefixCallback(target)) {
        length = zqdbg::SafeTimeStamp(line, sizeof(line));
        length += zqdbg::SafeFormat(line + length, sizeof(line) - length, " [P %d/T %d]: ", static_cast<int>(getpid()),
                                    static_cast<int>(CurrentTid()));
        static const char* const s_LevelTags[] = {"[WARNING] ", "[MINOR] ", "[MAJOR] ", "[CRITICAL] "};
        if (level >= 4 && level <= 7)
            length += zqdbg::SafeFormat(line + length, sizeof(line) - length, "%s", s_LevelTags[level - 4]);
    }
    length += zqdbg::SafeVFormat(line + length, sizeof(line) - length, formatP, args);
    size_t formatLength = std::strlen(formatP);
    if (length == static_cast<int>(sizeof(line)) - 1 && formatLength && formatP[formatLength - 1] == '\n')
        line[length - 1] = '\n';
    zqdbg::WriteAll(fd, line, static_cast<size_t>(length));
}

void CrashLogV(int channel, int level, const char* formatP, va_list args)
{
    if (IsCrashContext())
        SafeLogV(channel, level, true, formatP, args);
    else
        LogVPrintf(g_OutputRedirP, channel, level, nullptr, nullptr, 0, 0, formatP, args);
}

// Output that skips the Verbose threshold (OutputRedirPrintf, DebugPrintf).
void CrashErrorLog(int channel, int level, const char* formatP, ...) __attribute__((format(printf, 3, 4)));
void CrashErrorLog(int channel, int level, const char* formatP, ...)
{
    va_list args;
    va_start(args, formatP);
    if (IsCrashContext()) {
        SafeLogV(channel, level, false, formatP, args);
    } else if (COutputRedir* redirP = g_OutputRedirP) {
        int target = redirP->GetTarget(channel, level);
        if (target != ZQOUT_NONE && redirP->IsTargetEnabled(target))
            redirP->OutputToTarget(target, channel, level, nullptr, nullptr, 0, 0, formatP, args);
    }
    va_end(args);
}

void CopyText(char* toP, size_t size, const char* fromP)
{
    size_t i = 0;
    for (; fromP && fromP[i] && i + 1 < size; ++i)
        toP[i] = fromP[i];
    toP[i] = 0;
}

// The system builds paths with '\'; the file system wants '/'.
void NativePath(char* toP, size_t size, const char* fromP)
{
    CopyText(toP, size, fromP);
    for (char* p = toP; *p; ++p)
        if (*p == '\\')
            *p = '/';
}

bool EqualNoCaseAscii(const char* aP, const char* bP)
{
    for (; *aP && *bP; ++aP, ++bP) {
        char a = *aP >= 'A' && *aP <= 'Z' ? static_cast<char>(*aP + 32) : *aP;
        char b = *bP >= 'A' && *bP <= 'Z' ? static_cast<char>(*bP + 32) : *bP;
        if (a != b)
            return false;
    }
    return *aP == *bP;
}

// Opens the folder of a path given with '/' and points *namePP at the name within it; the folder
// itself is the one the player configured and is taken as it is. -1 and errno on failure.
int OpenFolderOf(const char* nativeP, const char** namePP)
{
    const char* slashP = std::strrchr(nativeP, '/');
    *namePP = slashP ? slashP + 1 : nativeP;
    char folder[CZQFileList::kPathSize];
    if (!slashP)
        CopyText(folder, sizeof(folder), ".");
    else if (slashP == nativeP)
        CopyText(folder, sizeof(folder), "/");
    else
        CopyText(folder, std::min(sizeof(folder), static_cast<size_t>(slashP - nativeP) + 1), nativeP);
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens a companion to copy only when it is a file of our own by the file rule: a regular file
// with one link, reached without a link, opened without waiting (a FIFO would wait for a writer for
// ever; a second name would hand over someone else's file). -1 and errno on failure; EINVAL for
// any other kind.
int OpenRegularToRead(const char* nativeP)
{
    int fd = open(nativeP, O_RDONLY | kZQRuleOpenFlags);
    if (fd < 0)
        return -1;
    struct stat info;
    int error = fstat(fd, &info) != 0 ? errno : ZQRuleMayResume(info) ? 0 : EINVAL;
    if (error) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Copies a file under a name of ours, made new: whatever held that name before (a stale copy, a
// FIFO, a link to a file elsewhere) loses the name and is never opened or written through. 0 or
// an errno value; ENOENT when the source is missing. A copy that was begun but not finished (a
// full disk) is removed, and *removedP says so.
int CopyFileSafe(const char* fromP, const char* toP, bool* removedP)
{
    *removedP = false;
    char from[CZQFileList::kPathSize];
    char to[CZQFileList::kPathSize];
    NativePath(from, sizeof(from), fromP);
    NativePath(to, sizeof(to), toP);
    int in = OpenRegularToRead(from);
    if (in < 0)
        return errno;
    const char* nameP = nullptr;
    int folder = OpenFolderOf(to, &nameP);
    if (folder < 0) {
        int error = errno;
        close(in);
        return error;
    }
    int out = -1;
    if (unlinkat(folder, nameP, 0) == 0 || errno == ENOENT)
        out = openat(folder, nameP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (out < 0) {
        int error = errno;
        close(in);
        close(folder);
        return error;
    }
    int error = 0;
    for (;;) {
        ssize_t got = read(in, s_CopyBuffer, sizeof(s_CopyBuffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0)
            break;
        if (!zqdbg::WriteAllToDisk(out, s_CopyBuffer, static_cast<size_t>(got))) {
            error = errno ? errno : EIO;
            break;
        }
    }
    close(in);
    if (close(out) != 0 && !error)
        error = errno;
    if (error)
        *removedP = unlinkat(folder, nameP, 0) == 0;
    close(folder);
    return error;
}

// The name a dump is written under until it is whole: its final name and ".part", which no search
// for dumps ("*.dmp") finds. 0, or ENAMETOOLONG.
int MakePartName(char* toP, size_t size, const char* nameP)
{
    static const char kPart[] = ".part";
    size_t length = std::strlen(nameP);
    if (length + sizeof(kPart) > size)
        return ENAMETOOLONG;
    std::memcpy(toP, nameP, length);
    std::memcpy(toP + length, kPart, sizeof(kPart));
    return 0;
}

// Gives a whole dump its final name, never replacing a file: the name numbered *number, or the next
// free one when that was taken meanwhile (*number and the name follow). 0 or an errno value.
int GiveFinalName(int folder, const char* partP, const char* directoryP, const char* prefixP, uint32_t& number,
                  char* dumpNameP, size_t size)
{
    for (int tries = 0; tries < 1000; ++tries) {
        char nativeName[CZQFileList::kPathSize];
        BuildCrashDumpName(dumpNameP, size, directoryP, prefixP, s_ProgramVersionText, number);
        NativePath(nativeName, sizeof(nativeName), dumpNameP);
        const char* slashP = std::strrchr(nativeName, '/');
        const char* nameP = slashP ? slashP + 1 : nativeName;
        int error = 0;
        if (syscall(SYS_renameat2, folder, partP, folder, nameP, RENAME_NOREPLACE) != 0) {
            error = errno;
            if (error == EINVAL || error == ENOSYS) {
                // A file system without the no-replace rename: a new link fails the same way on a
                // taken name.
                error = linkat(folder, partP, folder, nameP, 0) == 0 ? 0 : errno;
                if (error == 0)
                    unlinkat(folder, partP, 0);
            }
        }
        if (error != EEXIST)
            return error;
        if (number == 0xFFFFFFFFu)
            break;
        ++number;
    }
    return EEXIST;
}

// Interrupts the other threads and keeps their registers, once per crash.
void HoldOtherThreads()
{
    if (s_ThreadsHeld)
        return;
    s_OtherThreadCount =
        zqdbg::CaptureOtherThreads(s_DumpThreads + 1, zqdbg::kMaxDumpThreads - 1, kCaptureTimeoutMs);
    s_ThreadsHeld = true;
    for (int i = 1; i <= s_OtherThreadCount; ++i) {
        const zqdbg::SThreadRegisters& thread = s_DumpThreads[i];
        if (thread.m_missed == zqdbg::EMissedThread::BlocksSignal)
            CrashLogPrintf(1, 6, "Thread %u blocks the signal that would interrupt it: the dump names it without "
                                 "registers or stack.\n", thread.m_tid);
        else if (thread.m_missed == zqdbg::EMissedThread::NoAnswer)
            CrashLogPrintf(1, 6, "Thread %u did not answer in time: the dump names it without registers or stack.\n",
                           thread.m_tid);
    }
}

void LetOtherThreadsGo()
{
    if (!s_ThreadsHeld || s_ThreadsHeldForFilter)
        return;
    zqdbg::ReleaseCapturedThreads();
    s_ThreadsHeld = false;
}

void RecordHandOff(const CZQFileList& files) { s_Recorded = files; }

// The handler of the fault signals, on the thread's alternate stack: builds the exception record
// from the signal and runs the filter.
void CrashSignalHandler(int signal, siginfo_t* infoP, void* contextP)
{
    int savedErrno = errno;
    uint32_t self = CurrentTid();
    if (IsFilterThread()) {
        // A fault inside the handler itself: nothing more can be trusted.
        static const char s_Message[] = "CRASH!!!  Fault inside the crash handler.  Ending the process.\n";
        zqdbg::WriteAll(2, s_Message, sizeof(s_Message) - 1);
        syscall(SYS_exit_group, ZQ_CRASH_EXIT_CODE);
    }
    if (s_FirstCrashGate.load() == 0) {
        // Bounded however the dump goes: the alarm's default action ends the process.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGALRM, &fallback, nullptr);
        alarm(kCrashWatchdogSeconds);
    }
    s_CrashInProgress.store(true);
    EnterFilter(self);
    ZQExceptionRecord record;
    ucontext_t* ucontextP = static_cast<ucontext_t*>(contextP);
    MakeExceptionRecord(signal, infoP, ucontextP, record);
    ZQExceptionPointers pointers = {&record, ucontextP, signal, infoP, self};
    ZQCrashFilter filterFn = s_FilterFn ? s_FilterFn : &CrashExceptionFilter;
    filterFn(&pointers);
    LeaveFilter(self);
    // The filter let the crash go on: the system's default action ends the process with the
    // signal, instead of returning into the faulting instruction for ever.
    struct sigaction original = {};
    original.sa_handler = SIG_DFL;
    sigemptyset(&original.sa_mask);
    sigaction(signal, &original, nullptr);
    alarm(0);
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(self), signal);
    errno = savedErrno;
}

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

} // namespace

bool CZQFileList::Add(const char* pathP)
{
    if (!pathP || m_Count >= kCapacity)
        return false;
    size_t length = std::strlen(pathP);
    if (length >= kPathSize)
        return false;
    std::memcpy(m_Paths[m_Count], pathP, length + 1);
    ++m_Count;
    return true;
}

void MakeExceptionRecord(int signal, const siginfo_t* infoP, const ucontext_t* contextP, ZQExceptionRecord& record)
{
    std::memset(&record, 0, sizeof(record));
    int code = infoP ? infoP->si_code : 0;
    uintptr_t dataAddress = infoP ? reinterpret_cast<uintptr_t>(infoP->si_addr) : 0;
    uintptr_t pc = contextP ? static_cast<uintptr_t>(contextP->uc_mcontext.gregs[REG_RIP]) : 0;
    uintptr_t sp = contextP ? static_cast<uintptr_t>(contextP->uc_mcontext.gregs[REG_RSP]) : 0;
    record.ExceptionAddress = reinterpret_cast<void*>(pc);
    switch (signal) {
    case SIGSEGV: {
        // A fault within reach of the stack pointer is the stack running out.
        bool nearStack = dataAddress + 65536 >= sp && dataAddress <= sp + 4096;
        if (nearStack && infoP && infoP->si_code != SI_USER && dataAddress) {
            record.ExceptionCode = ZQ_EXCEPTION_STACK_OVERFLOW;
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = 1;
            record.ExceptionInformation[1] = dataAddress;
            break;
        }
        record.ExceptionCode = ZQ_EXCEPTION_ACCESS_VIOLATION;
        record.NumberParameters = 2;
        // Bit 1 of the page-fault error code: the access was a write.
        uint64_t error = contextP ? static_cast<uint64_t>(contextP->uc_mcontext.gregs[REG_ERR]) : 0;
        record.ExceptionInformation[0] = (error & 2) ? 1 : 0;
        record.ExceptionInformation[1] = dataAddress;
        break;
    }
    case SIGBUS:
        if (code == BUS_ADRALN) {
            record.ExceptionCode = ZQ_EXCEPTION_DATATYPE_MISALIGNMENT;
        } else {
            record.ExceptionCode = ZQ_EXCEPTION_IN_PAGE_ERROR;
            record.NumberParameters = 2;
            record.ExceptionInformation[1] = dataAddress;
        }
        break;
    case SIGILL:
        record.ExceptionCode =
            code == ILL_PRVOPC || code == ILL_PRVREG ? ZQ_EXCEPTION_PRIV_INSTRUCTION : ZQ_EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: record.ExceptionCode = ZQ_EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: record.ExceptionCode = ZQ_EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: record.ExceptionCode = ZQ_EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: record.ExceptionCode = ZQ_EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: record.ExceptionCode = ZQ_EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: record.ExceptionCode = ZQ_EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: record.ExceptionCode = ZQ_EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        default: record.ExceptionCode = ZQ_EXCEPTION_FLT_INVALID_OPERATION; break;
        }
        break;
    case SIGTRAP:
        record.ExceptionCode = ZQ_EXCEPTION_BREAKPOINT;
        break;
    default:
        record.ExceptionCode = ZQ_EXCEPTION_FATAL_APP_EXIT;
        break;
    }
}

const char* GetExceptionName(uint32_t code)
{
    switch (code) {
    case ZQ_EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case ZQ_EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case ZQ_EXCEPTION_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
    case ZQ_EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case ZQ_EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case ZQ_EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case ZQ_EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case ZQ_EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    case ZQ_EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case ZQ_EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case ZQ_EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case ZQ_EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case ZQ_EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case ZQ_EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case ZQ_EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case ZQ_EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case ZQ_EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case ZQ_EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case ZQ_EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case ZQ_EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    default: return "Unknown exception code!";
    }
}

void CrashLogPrintf(int channel, int level, const char* formatP, ...)
{
    va_list args;
    va_start(args, formatP);
    CrashLogV(channel, level, formatP, args);
    va_end(args);
}

void SetCrashDumpPrefix(const char* prefixP) { CopyText(s_Prefix, sizeof(s_Prefix), prefixP); }

void AddCrashDumpCompanionFile(const char* pathP)
{
    // A file registered twice would only be copied twice onto the same name.
    for (int i = 0; i < s_Companions.GetCount(); ++i)
        if (pathP && std::strcmp(s_Companions.Get(i), pathP) == 0)
            return;
    if (!s_Companions.Add(pathP))
        CrashLogPrintf(1, 5, "AddCrashDumpCompanionFile(): no room for \"%s\".\n", pathP ? pathP : "");
}

const CZQFileList& GetCrashDumpCompanionFiles() { return s_Companions; }

void SetCrashReportHandOff(ZQCrashReportHandOff handOffFn) { s_HandOffFn = handOffFn; }

const CZQFileList& GetRecordedCrashHandOff() { return s_Recorded; }

uint32_t GetDbgHelpDllVersion()
{
    CrashLogPrintf(1, 1, "GetDbgHelpDllVersion() called.\n");
    // The dump writer is built in: its module is the one holding it.
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&zqdbg::WriteMiniDump), &info) || !info.dli_fname) {
        CrashLogPrintf(1, 6, "GetDbgHelpDllVersion(): GetModuleFileName() failed with error = %d!\n", errno);
        return 0;
    }
    uint32_t version = zqdbg::GetDumpWriterVersion();
    CrashLogPrintf(1, 2, "GetDbgHelpDllVersion(): Dbghelp version is 0x%08x (%s).\n", version, info.dli_fname);
    return version;
}

void WaitWhileCrashHandling()
{
    if (!s_CrashInProgress.load() || IsFilterThread())
        return;
    // The handler ends the process (or lets the crash's signal end it): nothing to come back to.
    for (;;)
        pause();
}

bool PrepareCrashHandlerThread() { return zqdbg::EnsureAltSignalStack(); }

void ReleaseCrashHandlerThread() { zqdbg::ReleaseAltSignalStack(); }

bool InstallCrashHandler(ZQCrashFilter filter, ZQCustomDumpFunction customFn)
{
    if (customFn)
        s_CustomDumpFn = customFn;
    s_DbgHelpVersion = GetDbgHelpDllVersion();
    s_ProgramVersion = GetAppVersion();
    CopyText(s_ProgramVersionText, sizeof(s_ProgramVersionText), PackedVersionToString(s_ProgramVersion).c_str());
    s_FilterFn = filter;
    // Crash log lines carry local time like every other line; the handler cannot ask for the zone.
    zqdbg::PrepareSafeTimeStamp();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own handlers own the fault signals and report through them.
    CrashLogPrintf(1, 4, "InstallCrashHandler(): the sanitizer handles crashes in this build.\n");
    return false;
#endif
    zqdbg::PrepareMiniDumpWriter();
    zqdbg::InstallThreadCapture();
    // A thread that calls exit() while a crash is handled (one the dump could not hold) waits for
    // the handler's end instead of ending the process with its own status.
    static bool s_ExitGuardRegistered = false;
    if (!s_ExitGuardRegistered)
        s_ExitGuardRegistered = std::atexit(&WaitWhileCrashHandling) == 0;
    PrepareCrashHandlerThread();
    zqdbg::SetAltStacksForNewThreads(true);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &CrashSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, zqdbg::GetCaptureSignal());
    // Another crash signal arriving on the handling thread must reach the handler (which ends
    // the process) rather than be held back.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    bool installed = true;
    for (int signal : kCrashSignals)
        if (sigaction(signal, &action, nullptr) != 0)
            installed = false;
    return installed;
}

void BuildCrashDumpName(char* bufferP, size_t size, const char* directoryP, const char* prefixP,
                        const char* versionP, uint32_t number)
{
    zqdbg::SafeFormat(bufferP, size, "%s\\%s_%s_crash_%u.dmp", directoryP, prefixP, versionP, number);
}

void BuildCompanionCopyName(char* bufferP, size_t size, const char* directoryP, const char* companionP,
                            uint32_t number)
{
    const char* nameP = companionP;
    for (const char* p = companionP; *p; ++p)
        if (*p == '\\' || *p == '/')
            nameP = p + 1;
    const char* dotP = std::strrchr(nameP, '.');
    size_t stemLength = dotP ? static_cast<size_t>(dotP - nameP) : std::strlen(nameP);
    char stem[CZQFileList::kPathSize];
    CopyText(stem, std::min(sizeof(stem), stemLength + 1), nameP);
    zqdbg::SafeFormat(bufferP, size, "%s\\%s_%u%s", directoryP, stem, number, dotP ? dotP : "");
}

bool BuildDumpDescriptionName(char* bufferP, size_t size, const char* dumpP, int n)
{
    if (size == 0 || n < 1 || n > ZQ_MAX_DUMP_DESCRIPTIONS)
        return false;
    // Not on the crash path: the dialog and the launcher's hand-off build and read these names.
    const int length =
        n == 1 ? std::snprintf(bufferP, size, "%s.txt", dumpP) : std::snprintf(bufferP, size, "%s.%d.txt", dumpP, n);
    return length > 0 && static_cast<size_t>(length) < size;
}

bool IsDumpDescriptionName(const char* dumpP, const char* nameP)
{
    const size_t dumpLength = std::strlen(dumpP);
    if (std::strncmp(nameP, dumpP, dumpLength) != 0)
        return false;
    const char* restP = nameP + dumpLength;
    if (std::strcmp(restP, ".txt") == 0)
        return true;
    // ".<n>.txt" with n written as the builder writes it: no leading zero, 2 to the most.
    if (restP[0] != '.' || restP[1] < '1' || restP[1] > '9')
        return false;
    int n = 0;
    const char* digitP = restP + 1;
    for (; *digitP >= '0' && *digitP <= '9' && n <= ZQ_MAX_DUMP_DESCRIPTIONS; ++digitP)
        n = n * 10 + (*digitP - '0');
    return n >= 2 && n <= ZQ_MAX_DUMP_DESCRIPTIONS && std::strcmp(digitP, ".txt") == 0;
}

bool GenerateCrashDumpForProcess(ZQExceptionPointers* pointersP, uint32_t processId, uint32_t threadId,
                                 const char* prefixP, void*, CZQFileList* filesP)
{
    // The writer records this process only.
    if (processId != static_cast<uint32_t>(getpid())) {
        ZQRESULT result = kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM ? ZQKERNEL_ACCESSDENIED
                                                                                        : ZQKERNEL_PROCESSNOTFOUND;
        CrashLogPrintf(1, 6, "GenerateCrashDumpForProcess(): Failed to open process %d with error = %s\n",
                       static_cast<int>(processId), ZQResultName(result));
        return false;
    }
    CrashLogPrintf(1, 1, "GenerateCrashDumpForProcess(): Process %d opened.\n", static_cast<int>(processId));

    const char* typeP = g_MiniDumpTypeVar.GetValue();
    if (!typeP)
        typeP = "";
    CrashLogPrintf(1, 1, "GenerateCrashDumpForProcess(): MiniDumpType = \"%s\".\n", typeP);
    char types[128];
    if (std::strlen(typeP) > 127)
        CrashLogPrintf(1, 6,
                       "GenerateCrashDumpForProcess(): MiniDumpType = \"%s\" is longer than %d chars and may not be "
                       "handled correctly!\n",
                       typeP, 128);
    CopyText(types, sizeof(types), typeP);

    bool expected = false;
    while (!s_DumpBusy.compare_exchange_weak(expected, true)) {
        expected = false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // The faulting thread first, then every other thread, interrupted once for all the dumps.
    const ucontext_t* faultContextP = pointersP ? pointersP->ContextRecord : nullptr;
    uint32_t faultTid = pointersP && pointersP->m_ThreadId ? pointersP->m_ThreadId : threadId;
    zqdbg::RegistersFromContext(faultContextP, faultTid, s_FaultRegisters);
    HoldOtherThreads();
    s_DumpThreads[0] = s_FaultRegisters;
    zqdbg::SFaultInfo fault;
    fault.m_tid = faultTid;
    fault.m_signal = pointersP ? pointersP->m_Signal : 0;
    fault.m_signalCode = pointersP && pointersP->m_SignalInfoP ? pointersP->m_SignalInfoP->si_code : 0;
    fault.m_address = pointersP && pointersP->m_SignalInfoP
                          ? reinterpret_cast<uintptr_t>(pointersP->m_SignalInfoP->si_addr)
                          : 0;
    fault.m_registersP = faultContextP ? &s_FaultRegisters : nullptr;

    const char* directoryP = g_CrashDumpDirVar.GetValue() ? g_CrashDumpDirVar.GetValue() : "";
    bool allWritten = true;
    bool stop = false;
    for (char* tokenP = types; *tokenP && !stop;) {
        char* endP = tokenP;
        while (*endP && *endP != '+')
            ++endP;
        bool last = *endP == 0;
        *endP = 0;
        if (*tokenP) {
            char dumpName[CZQFileList::kPathSize];
            char nativeName[CZQFileList::kPathSize];
            uint32_t number = 0;
            int fd = -1;
            int folder = -1;
            const char* nameP = nullptr;
            char partName[CZQFileList::kPathSize];
            for (;;) {
                BuildCrashDumpName(dumpName, sizeof(dumpName), directoryP, prefixP ? prefixP : "",
                                   s_ProgramVersionText, number);
                NativePath(nativeName, sizeof(nativeName), dumpName);
                if (folder >= 0)
                    close(folder);
                folder = OpenFolderOf(nativeName, &nameP);
                if (folder < 0) {
                    CrashLogPrintf(1, 5, "GenerateCrashDumpForProcess(): CreateFile failed with error = %d\n", errno);
                    allWritten = false;
                    stop = true;
                    break;
                }
                // A name that is taken, whatever holds it, is passed over.
                struct stat taken;
                if (fstatat(folder, nameP, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (number == 0xFFFFFFFFu) {
                        CrashLogPrintf(1, 5,
                                       "GenerateCrashDumpForProcess(): Couldn't generate a unique file name in "
                                       "directory %s with prefix %s!\n",
                                       directoryP, prefixP ? prefixP : "");
                        allWritten = false;
                        stop = true;
                        break;
                    }
                    ++number;
                    continue;
                }
                // The dump is written under a name of its own and takes its final name only once
                // whole: a second fault part-way leaves no cut dump where a whole one is looked for.
                // A piece left by an earlier crash under that name is ours and goes.
                int error = MakePartName(partName, sizeof(partName), nameP);
                if (error == 0) {
                    if (unlinkat(folder, partName, 0) == 0 || errno == ENOENT)
                        fd = openat(folder, partName,
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
                    error = fd >= 0 ? 0 : errno;
                }
                if (fd >= 0)
                    break;
                CrashLogPrintf(1, 5, "GenerateCrashDumpForProcess(): CreateFile failed with error = %d\n", error);
                allWritten = false;
                stop = true;
                break;
            }
            if (stop) {
                if (folder >= 0)
                    close(folder);
                break;
            }

            uint32_t kind = ZQ_MiniDumpNormal;
            if (EqualNoCaseAscii(tokenP, "normal"))
                kind = ZQ_MiniDumpNormal;
            else if (EqualNoCaseAscii(tokenP, "datasegs"))
                kind = ZQ_MiniDumpWithDataSegs;
            else if (EqualNoCaseAscii(tokenP, "full"))
                kind = ZQ_MiniDumpWithFullMemory;
            else
                CrashLogPrintf(1, 5,
                               "GenerateCrashDumpForProcess(): MiniDumpType \"%s\" is unrecognized!  Doing a normal "
                               "dump.\n",
                               tokenP);
            if (s_DbgHelpVersion >= 0x00050002)
                kind |= ZQ_MiniDumpWithHandleData;
            uint32_t writerKind = 0;
            if (kind & ZQ_MiniDumpWithDataSegs)
                writerKind |= zqdbg::ZQ_MINIDUMP_WITHDATASEGS;
            if (kind & ZQ_MiniDumpWithFullMemory)
                writerKind |= zqdbg::ZQ_MINIDUMP_WITHFULLMEMORY;
            if (kind & ZQ_MiniDumpWithHandleData)
                writerKind |= zqdbg::ZQ_MINIDUMP_WITHHANDLEDATA;
            int error = zqdbg::WriteMiniDump(fd, writerKind, &fault, s_DumpThreads, 1 + s_OtherThreadCount);
            // The file system may report a full disk only when the file is closed.
            if (close(fd) != 0 && error == 0)
                error = errno ? errno : EIO;
            if (error == 0)
                error = GiveFinalName(folder, partName, directoryP, prefixP ? prefixP : "", number, dumpName,
                                      sizeof(dumpName));
            if (error == 0) {
                CrashLogPrintf(1, 7, "CRASH!!! Minidump file = \"%s\"!  Minidump type = 0x%x\n", dumpName, kind);
                if (filesP)
                    filesP->Add(dumpName);
            } else {
                CrashLogPrintf(1, 7, "GenerateCrashDumpForProcess(): MiniDumpWriteDump failed with error = %d\n",
                               error);
                allWritten = false;
                // A cut dump must never be taken for a report: its piece goes.
                if (unlinkat(folder, partName, 0) == 0)
                    CrashLogPrintf(1, 7, "GenerateCrashDumpForProcess(): Removed the incomplete file %s\n",
                                   dumpName);
            }
            close(folder);

            // The companions are copied from where they were registered.
            for (int i = 0; i < s_Companions.GetCount(); ++i) {
                const char* companionP = s_Companions.Get(i);
                char copyName[CZQFileList::kPathSize];
                BuildCompanionCopyName(copyName, sizeof(copyName), directoryP, companionP, number);
                bool removed = false;
                int copyError = CopyFileSafe(companionP, copyName, &removed);
                if (copyError == ENOENT)
                    continue; // not written yet, or the copy's folder is gone
                if (copyError)
                    CrashLogPrintf(1, 7, "GenerateCrashDumpForProcess(): CopyFile %s to %s failed with error = %d\n",
                                   companionP, copyName, copyError);
                if (removed)
                    CrashLogPrintf(1, 7, "GenerateCrashDumpForProcess(): Removed the incomplete file %s\n",
                                   copyName);
                else if (!copyError && filesP)
                    filesP->Add(copyName);
            }
        }
        if (last)
            break;
        tokenP = endP + 1;
    }
    LetOtherThreadsGo();
    s_DumpBusy.store(false);
    return allWritten;
}

long CrashExceptionFilter(void* exceptionInfoP)
{
    auto* pointersP = static_cast<ZQExceptionPointers*>(exceptionInfoP);
    ZQExceptionRecord* recordP = pointersP ? pointersP->ExceptionRecord : nullptr;
    uint32_t self = CurrentTid();
    bool enteredHere = EnterFilter(self);

    // 1. The run-time library's heap check has no counterpart here: the heap counts as intact.
    const int heapCheck = -2;

    // 2. Only the first crashing thread goes on; later ones leave their registers and park.
    if (g_OnlyHandleFirstCrashVar.GetValue()) {
        uint32_t expected = 0;
        if (!s_FirstCrashGate.compare_exchange_strong(expected, 1)) {
            zqdbg::SThreadRegisters registers;
            zqdbg::RegistersFromContext(pointersP ? pointersP->ContextRecord : nullptr, self, registers);
            zqdbg::RecordCrashedThread(registers);
            CrashLogPrintf(1, 7, "CRASH!!!  Down stream crash.  Suspending thread.\n");
            for (;;)
                pause();
        }
    } else {
        s_FirstCrashGate.store(1);
    }

    // 3. Freeze the others for the whole of the handling.
    if (g_SuspendThreadsOnCrashVar.GetValue() && !s_ThreadsHeld) {
        HoldOtherThreads();
        s_ThreadsHeldForFilter = true;
    }

    // 4. to 6. What happened.
    uint64_t location = recordP ? reinterpret_cast<uintptr_t>(recordP->ExceptionAddress) : 0;
    if (recordP && recordP->ExceptionCode == ZQ_EXCEPTION_ACCESS_VIOLATION && recordP->NumberParameters >= 2)
        CrashLogPrintf(1, 7, "CRASH!!! (Access violation %s 0x%08llx, exception location = 0x%08llx)\n",
                       recordP->ExceptionInformation[0] == 0 ? "reading from" : "writing to",
                       static_cast<unsigned long long>(recordP->ExceptionInformation[1]),
                       static_cast<unsigned long long>(location));
    else if (recordP)
        CrashLogPrintf(1, 7, "CRASH!!! (exception type = 0x%x (%s), exception location = 0x%08llx)\n",
                       recordP->ExceptionCode, GetExceptionName(recordP->ExceptionCode),
                       static_cast<unsigned long long>(location));
    if (heapCheck != -2)
        CrashLogPrintf(1, 7, "Heap was corrupt (_heapchk() == %d) at time of crash!\n", heapCheck);
    if (recordP && recordP->ExceptionRecord)
        CrashLogPrintf(1, 5,
                       "Exception record contains a nested exception.  We don't currently handle nested "
                       "exceptions.\n");

    // The threads the dump interrupts stay held when this crash ends the process: woken, a main
    // thread would run the program's exit step and exit() while the handler still works.
    const bool killAfter = g_KillProcessAfterCrashDumpVar.GetValue();
    if (killAfter)
        s_ThreadsHeldForFilter = true;

    // 7. The dumps, and the hand-off of what was written.
    if (g_EnableCrashDumpingVar.GetValue()) {
        s_Written.Clear();
        if (s_CustomDumpFn)
            s_CustomDumpFn(pointersP, &s_Written);
        else
            GenerateCrashDumpForProcess(pointersP, static_cast<uint32_t>(getpid()), self, s_Prefix, nullptr,
                                        &s_Written);
        if (s_Written.GetCount() > 0 && g_EnableCrashDumpUploadsVar.GetValue()) {
            if (s_HandOffFn)
                s_HandOffFn(s_Written);
            else
                RecordHandOff(s_Written);
        }
        s_Written.Clear();
    }

    // 8. Registers and stack.
    const ucontext_t* contextP = pointersP ? pointersP->ContextRecord : nullptr;
    if (g_EnableCrashStackDumpingVar.GetValue()) {
        CrashLogPrintf(1, 7, "CRASH!!!\n");
        DumpRegisters(contextP, 7);
        DumpStack(contextP, 7);
    } else {
        CrashLogPrintf(1, 7, "CRASH!!! -- Crash stack dumps disabled!\n");
    }

    // 9. The end of the process, unless the crash is to go on.
    if (killAfter) {
        if (zqdbg::IsModuleMapped("snmpagent_rel.dll")) {
            if (void* moduleP = dlopen("snmpagent_rel.dll", RTLD_NOLOAD | RTLD_LAZY)) {
                dlclose(moduleP); // our reference from RTLD_NOLOAD
                dlclose(moduleP); // the loader's
            }
        }
        syscall(SYS_exit_group, ZQ_CRASH_EXIT_CODE);
    }
    if (s_ThreadsHeldForFilter) {
        s_ThreadsHeldForFilter = false;
        LetOtherThreadsGo();
    }
    if (enteredHere)
        LeaveFilter(self);
    return 0;
}

void DumpRegisters(const ucontext_t* contextP, int level)
{
    if (!contextP) {
        if (g_VerboseVar.GetValue() >= 7)
            CrashErrorLog(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "DumpRegisters() was passed a NULL thread context ptr!\n");
        return;
    }
    // The register lines keep their 32-bit names; the values are the full 64-bit registers.
    const greg_t* g = contextP->uc_mcontext.gregs;
    auto u = [](greg_t value) { return static_cast<unsigned long long>(value); };
    CrashLogPrintf(1, level, "eax=0x%08llx ebx=0x%08llx ecx=0x%08llx edx=0x%08llx esi=0x%08llx edi=0x%08llx\n",
                   u(g[REG_RAX]), u(g[REG_RBX]), u(g[REG_RCX]), u(g[REG_RDX]), u(g[REG_RSI]), u(g[REG_RDI]));
    CrashLogPrintf(1, level, "eip=0x%08llx esp=0x%08llx ebp=0x%08llx\n", u(g[REG_RIP]), u(g[REG_RSP]), u(g[REG_RBP]));
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    unsigned cs = segments & 0xFFFF, gs = (segments >> 16) & 0xFFFF, fs = (segments >> 32) & 0xFFFF,
             ss = (segments >> 48) & 0xFFFF;
    CrashLogPrintf(1, level, "cs=0x%08x ss=0x%08x ds=0x%08x es=0x%08x fs=0x%08x gs=0x%08x\n", cs, ss, 0u, 0u, fs, gs);
}

void DumpStack(const ucontext_t*, int level)
{
    if (g_EnableStackDumpingVar.GetValue() == 0)
        return;
    // No symbol engine is ever set up, so the frames are not walked.
    if (level >= 8 - g_VerboseVar.GetValue())
        CrashErrorLog(ZQCHANNEL_DEFAULT, level,
                      "DumpStack() called but DumpStackInit() hasn't been called successfully yet!\n");
}

void CleanupStackDumpSymbols() {}

void FindFilesInDirectory(const char* directoryP, const char* patternP, CZQFileList& files)
{
    std::vector<std::string> found;
    FindFilesInDirectory(directoryP, patternP, found);
    size_t added = 0;
    while (added < found.size() && files.Add(found[added].c_str()))
        ++added;
    if (added < found.size())
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
                     "FindFilesInDirectory(): %d of the %d files matching %s in %s did not fit the list and were left "
                     "out\n",
                     static_cast<int>(found.size() - added), static_cast<int>(found.size()), patternP, directoryP);
}

void FindFilesInDirectory(const char* directoryP, const char* patternP, std::vector<std::string>& files)
{
    if (!directoryP || !patternP)
        return;
    std::string native = directoryP;
    std::replace(native.begin(), native.end(), '\\', '/');
    DIR* dirP = opendir(native.empty() ? "." : native.c_str());
    if (!dirP)
        return;
    std::vector<std::string> names;
    while (struct dirent* entryP = readdir(dirP)) {
        if (std::strcmp(entryP->d_name, ".") == 0 || std::strcmp(entryP->d_name, "..") == 0)
            continue;
        if (fnmatch(patternP, entryP->d_name, FNM_CASEFOLD) == 0)
            names.emplace_back(entryP->d_name);
    }
    closedir(dirP);
    std::sort(names.begin(), names.end());
    size_t length = std::strlen(directoryP);
    bool needSeparator = length > 0 && directoryP[length - 1] != '\\' && directoryP[length - 1] != '/';
    for (const std::string& name : names)
        files.push_back(std::string(directoryP) + (needSeparator ? "\\" : "") + name);
}
