// Stands in for the Win32 process services: CreateProcess, OpenProcess, WaitForSingleObject on a
// process, GetExitCodeProcess, TerminateProcess, SetPriorityClass, GetProcessTimes, Toolhelp
// process snapshots, GetModuleFileName, and the Windows command-line rules for argument texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zqplat {

// ---- Argument texts ---------------------------------------------------------------------------
// An argument text is one string of words, split the way a Windows program's start-up code splits
// its command line: blanks and tabs separate words; a double quote toggles a quoted run in which
// blanks are part of the word; "" inside a quoted run is a literal quote; backslashes are literal
// except before a quote, where 2n backslashes give n and toggle quoting, 2n+1 give n and a quote.

// Splits an argument text into words. With firstIsProgram the first word is read by the rule for a
// program path (a quoted run ends at the next quote; backslashes are never escapes).
std::vector<std::string> SplitCommandLine(std::string_view text, bool firstIsProgram = false);

// Quotes one word so that SplitCommandLine gives it back unchanged. Words without blanks, tabs,
// newlines or quotes (and not empty) stay as they are.
std::string QuoteArgument(std::string_view word);

// The words quoted and joined with one blank between them.
std::string JoinCommandLine(const std::vector<std::string>& words);

// ---- Processes ---------------------------------------------------------------------------------

// Start options of StartProcess.
struct SProcessStartOptions
{
    // Working directory of the new process; empty keeps ours.
    std::string m_workingDir;
    // The program may report an exit code wider than the 8 bits an exit status keeps
    // (ExitProcessWithCode); GetExitCode then gives it whole.
    bool m_wideExitCode = false;
    // The program leads a process group of its own, so Terminate ends whatever it started too.
    bool m_ownProcessGroup = false;
};

// Names the descriptor on which a program started with m_wideExitCode reports its whole exit code.
constexpr const char* ZQ_EXIT_CODE_FD_ENV = "ZQ_EXIT_CODE_FD";

// Ends the calling program with an exit code of 32 bits, as a Windows program may: the whole code
// goes to the starter when it asked for it, the low 8 bits in the exit status in any case.
[[noreturn]] void ExitProcessWithCode(uint32_t code);

// Every child starts with descriptors 0 to 2 alone, as a Windows start without handle inheritance:
// whatever this process opened or itself inherited stays here (keepFd excepted, when given). Only
// calls a signal handler may make, for a child between its fork and its exec.
void CloseInheritedDescriptors(int keepFd = -1);

// Starts the program at path without waiting for it and without leaving a child behind (an
// intermediate process starts it and ends at once), with the given environment, descriptors 0 to 2
// alone, no blocked signals and default signal actions. Only calls a signal handler may make, so the
// crash handler can use it. Returns 0 once the program runs, else the errno value of the failed
// process creation or exec (ENOENT, EACCES, E2BIG for an argument the system refuses, ...).
int SpawnDetachedSignalSafe(const char* pathP, char* const* argvP, char* const* envP);

// A started or opened process. Holds a pidfd, so the id cannot be reused under it. Move-only.
class CPlatProcess
{
public:
    CPlatProcess() = default;
    ~CPlatProcess();
    CPlatProcess(CPlatProcess&& other) noexcept;
    CPlatProcess& operator=(CPlatProcess&& other) noexcept;
    CPlatProcess(const CPlatProcess&) = delete;
    CPlatProcess& operator=(const CPlatProcess&) = delete;

    // Starts `program` with the words of `argumentText` (split by the rules above) as its
    // arguments; argv[0] is `program`. A program without a slash is looked for in the running
    // program's directory, then the current directory, then PATH. A relative path with a slash is
    // taken from our current directory. Returns 0 or an errno value (ENOENT: no such program,
    // EACCES: not allowed to run it, ...). The process is not waited for.
    int Start(const std::string& program, std::string_view argumentText,
              const SProcessStartOptions& options = {});

    // Starts the program named by the first word of a whole command line (read by the program-path
    // rule), with the remaining words as arguments.
    int StartCommandLine(std::string_view commandLine, const SProcessStartOptions& options = {});

    // Opens an existing process by id. Returns 0, ESRCH (no such process) or another errno value.
    int Open(uint32_t pid);

    // Forgets the process; it keeps running. A child of ours that was not waited for is reaped in
    // the background when it ends, so it leaves no zombie behind.
    void Close();

    bool IsOpen() const { return m_pidfd >= 0; }
    uint32_t GetPid() const { return m_pid; }
    bool IsChild() const { return m_child; }

    // Waits up to timeoutMs (negative: forever) for the process to end. True when it has ended.
    bool WaitForExit(int timeoutMs);

    // True when the process has ended (a wait of zero time).
    bool HasExited() { return WaitForExit(0); }

    // The exit code of an ended child we started: its exit status, 128 + signal when a signal
    // ended it, or 666 after Terminate. False while it runs, for processes we did not start, or
    // without a process.
    bool GetExitCode(uint32_t& exitCode);

    // Kills the process (its exit code reads 666), and every process of its group when it was
    // started with a group of its own. True when the signal was sent.
    bool Terminate();

private:
    void Reset();
    // Spawns words[0] with the whole list as its argument vector and keeps a handle on it.
    int StartWords(const std::vector<std::string>& words, const SProcessStartOptions& options);

    int m_pidfd = -1;
    uint32_t m_pid = 0;
    bool m_child = false;
    bool m_reaped = false;
    bool m_terminated = false;
    bool m_groupLeader = false;
    uint32_t m_exitCode = 0;
    // Read end of the pipe a wide exit code arrives on; -1 without one.
    int m_exitCodeFd = -1;
};

// Priority of a process: 0 and 1 below normal, 2 normal, 3 above normal, 4 high. Raising the
// priority above normal may need privileges we lack; the result then is false.
bool SetProcessPriority(uint32_t pid, int priority);

// Creation time of a process as whole seconds since 1970. False when it cannot be read.
bool GetProcessCreationTime(uint32_t pid, int64_t& secondsSince1970);

// ---- Process list ------------------------------------------------------------------------------

struct SProcessEntry
{
    uint32_t m_pid = 0;
    uint32_t m_parentPid = 0;
    // File name of the program the process runs (no directory), e.g. "launcher.exe".
    std::string m_exeName;
};

// Every process we can see. False when the list cannot be read at all.
bool ListProcesses(std::vector<SProcessEntry>& out);

// The entry of one process. False when it does not exist (or cannot be read).
bool GetProcessEntry(uint32_t pid, SProcessEntry& out);

// How many listed processes run a program of this file name, compared without regard to case.
// -1 when the list cannot be read.
int CountProcessesByName(std::string_view exeName);

uint32_t GetCurrentProcessId();

// ---- The running program ----------------------------------------------------------------------

// Full path of the running program file. Returns 0 or an errno value.
int GetCurrentProgramPath(std::string& path);

} // namespace zqplat
