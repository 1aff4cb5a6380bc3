/*
 * Starts, watches, kills and lists Linux processes through pidfds and /proc, and applies the
 * Windows command-line rules to argument texts. Start and StartCommandLine split their text into
 * words for StartWords, which lets SpawnWords find and spawn the file and then keeps a pidfd for
 * the child. WaitForExit polls that pidfd without reaping; GetExitCode reaps once and stores the
 * result, so Close has to deal with a child only while it is unreaped. A wide exit code travels
 * through a pipe from ExitProcessWithCode in the child to GetExitCode in the starter.
 * SpawnDetachedSignalSafe shares none of this state and allocates nothing.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

#ifndef P_PIDFD
// The kernel's waitid selector for "the child behind this pidfd", for C library headers that do
// not have it yet.
#define P_PIDFD ((idtype_t)3)
#endif

namespace zqplat {

// ---- Argument texts ---------------------------------------------------------------------------

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// A program word and an argument word need separate loops: in C:\dir\"my prog" the backslash
// before the quote is a separator for the first and an escape for the second. Text of blanks alone
// gives an empty list, while "" gives one empty word. A quote left open runs to the end of the
// text.
std::vector<std::string> SplitCommandLine(std::string_view text, bool firstIsProgram)
{
    std::vector<std::string> words;
    size_t p = 0;
    const size_t n = text.size();
    // Reads past the end give '\0', so the look-ahead to p + 1 and the backslash count need no
    // bounds checks of their own.
    auto at = [&](size_t i) -> char { return i < n ? text[i] : '\0'; };

    if (firstIsProgram)
    {
        while (p < n && IsBlank(text[p]))
            ++p;
        if (p < n)
        {
            // A program path: quotes only group, backslashes are path separators.
            std::string word;
            bool inQuote = false;
            while (p < n)
            {
                char c = text[p];
                if (c == '"')
                {
                    inQuote = !inQuote;
                    ++p;
                    continue;
                }
                if (!inQuote && IsBlank(c))
                    break;
                word.push_back(c);
                ++p;
            }
            words.push_back(std::move(word));
        }
    }

    for (;;)
    {
        while (p < n && IsBlank(text[p]))
            ++p;
        if (p >= n)
            break;

        std::string word;
        bool inQuote = false;
        for (;;)
        {
            // One round handles a run of backslashes and the character after it. For a\"b the
            // count is 1, so the quote is copied and 1 / 2 = 0 backslashes stay: a"b. For a\\"b c"
            // the count is 2, so the quote only opens a run and one backslash stays: a\b c.
            bool copyChar = true;
            size_t slashes = 0;
            while (at(p) == '\\')
            {
                ++p;
                ++slashes;
            }
            if (at(p) == '"')
            {
                // An even count means the quote is not escaped, so it either opens or closes a run
                // or, doubled inside one, stands for itself. With an odd count copyChar stays true
                // and the quote is copied below.
                if (slashes % 2 == 0)
                {
                    if (inQuote && at(p + 1) == '"')
                        ++p;  // "" inside a quoted run is one literal quote
                    else
                    {
                        copyChar = false;
                        inQuote = !inQuote;
                    }
                }
                slashes /= 2;
            }
            word.append(slashes, '\\');
            if (p >= n || (!inQuote && IsBlank(text[p])))
                break;
            if (copyChar)
                word.push_back(text[p]);
            ++p;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The inverse of the argument loop in SplitCommandLine. Backslashes alone do not force quoting,
// because they are literal unless a quote follows: C:\dir comes back as it is. An empty word
// becomes "", without which it would vanish from the joined line.
std::string QuoteArgument(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(word);

    std::string out = "\"";
    for (size_t i = 0;; ++i)
    {
        size_t slashes = 0;
        while (i < word.size() && word[i] == '\\')
        {
            ++i;
            ++slashes;
        }
        if (i == word.size())
        {
            // Backslashes before the closing quote are doubled so the quote stays a quote.
            out.append(slashes * 2, '\\');
            break;
        }
        if (word[i] == '"')
        {
            out.append(slashes * 2 + 1, '\\');
            out.push_back('"');
        }
        else
        {
            out.append(slashes, '\\');
            out.push_back(word[i]);
        }
    }
    out.push_back('"');
    return out;
}

// Splitting the result with firstIsProgram false gives the same words back. The program-path rule
// knows no escapes, so a first word holding a quote would not survive that reading.
std::string JoinCommandLine(const std::vector<std::string>& words)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
    {
        if (i)
            out.push_back(' ');
        out += QuoteArgument(words[i]);
    }
    return out;
}

// ---- Processes ---------------------------------------------------------------------------------

namespace {

// Made as a raw system call, so no C library wrapper is needed. The kernel sets close-on-exec on
// the new descriptor. Returns -1 with errno set on failure.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

std::string CurrentDir()
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof(buf)))
        return std::string();
    return buf;
}

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and "x" gives ".", so the result can be joined
// with "/" and a file name.
std::string DirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// 0 when `path` is a regular file we may run, else the errno value that says why not.
int CheckRunnable(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    // The kind is tested before the permission because a directory one may enter also passes the
    // X_OK test.
    if (!S_ISREG(st.st_mode))
        return EACCES;
    if (access(path.c_str(), X_OK) != 0)
        return errno;
    return 0;
}

// Finds the file to run the way a program start searches for it: our own directory, the current
// directory, then PATH for a bare name; a path with a slash is taken as it stands.
int ResolveProgram(const std::string& program, std::string& resolved)
{
    if (program.empty())
        return ENOENT;
    if (program.find('/') != std::string::npos)
    {
        // Made absolute here because the child may change to m_workingDir before its exec, which
        // would give a relative path another meaning.
        resolved = program[0] == '/' ? program : CurrentDir() + "/" + program;
        return CheckRunnable(resolved);
    }

    std::vector<std::string> dirs;
    std::string self;
    if (GetCurrentProgramPath(self) == 0)
        dirs.push_back(DirName(self));
    dirs.push_back(CurrentDir());
    if (const char* pathVar = getenv("PATH"))
    {
        std::string_view rest(pathVar);
        while (!rest.empty())
        {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // An empty PATH entry, as between the colons of "/bin::/usr/bin", means the current
            // directory by convention.
            dirs.emplace_back(dir.empty() ? "." : std::string(dir));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }

    // The search goes on after a file that may not be run, but the first such error is remembered.
    // A program found only without execute permission thus reports EACCES instead of ENOENT, while
    // a later runnable match still wins.
    int firstError = ENOENT;
    for (const std::string& dir : dirs)
    {
        std::string candidate = dir + "/" + program;
        int err = CheckRunnable(candidate);
        if (err == 0)
        {
            resolved = candidate;
            return 0;
        }
        if (err != ENOENT && err != ENOTDIR && firstError == ENOENT)
            firstError = err;
    }
    return firstError;
}

// Needs at least one word: words[0] is what gets resolved, yet it is also passed unresolved as
// argv[0]. An exitCodeWriteFd of -1 means no wide exit code. On success the caller has an unreaped
// child in pidOut.
int SpawnWords(const std::vector<std::string>& words, const SProcessStartOptions& options,
               pid_t& pidOut, int exitCodeWriteFd)
{
    std::string path;
    int err = ResolveProgram(words[0], path);
    if (err != 0)
        return err;

    // The pointers lead into the strings of words, which therefore must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if ((err = posix_spawn_file_actions_init(&actions)) != 0)
        return err;
    if ((err = posix_spawnattr_init(&attr)) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }

    // Like a Windows start without handle inheritance: the child gets only the standard streams,
    // a clean signal mask and default signal actions.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // An exec resets caught signals by itself, but ignored ones stay ignored. Without this list a
    // child of a program that ignores SIGPIPE would ignore it too.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.m_ownProcessGroup)
    {
        // Group 0 means a new group whose id equals the child's own pid. Terminate relies on that
        // when it signals -m_pid.
        posix_spawnattr_setpgroup(&attr, 0);
        spawnFlags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, spawnFlags);
    // A wide exit code travels on descriptor 3, named in the child's environment.
    std::vector<char*> envp;
    std::string exitCodeVariable = std::string(ZQ_EXIT_CODE_FD_ENV) + "=3";
    if (exitCodeWriteFd >= 0)
    {
        // File actions run in the order they were added, so the pipe has to be copied to 3 before
        // everything from 4 up is closed. The copy made by dup2 has no close-on-exec flag and so
        // outlives the exec.
        posix_spawn_file_actions_adddup2(&actions, exitCodeWriteFd, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        const size_t nameLength = strlen(ZQ_EXIT_CODE_FD_ENV);
        // An entry of the same name is left out, as this process may itself have been started with
        // a wide exit code. The child then finds just the one that names its own pipe.
        for (char** entryPP = environ; entryPP && *entryPP; ++entryPP)
            if (strncmp(*entryPP, ZQ_EXIT_CODE_FD_ENV, nameLength) != 0 || (*entryPP)[nameLength] != '=')
                envp.push_back(*entryPP);
        envp.push_back(exitCodeVariable.data());
        envp.push_back(nullptr);
    }
    else
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Added last and run in the child only; the directory of this process does not change. A
    // directory that cannot be entered makes the spawn fail.
    if (!options.m_workingDir.empty())
        err = posix_spawn_file_actions_addchdir_np(&actions, options.m_workingDir.c_str());

    if (err == 0)
        err = posix_spawn(&pidOut, path.c_str(), &actions, &attr, argv.data(),
                          exitCodeWriteFd >= 0 ? envp.data() : environ);

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

} // namespace

CPlatProcess::~CPlatProcess()
{
    Close();
}

// The members already hold their empty defaults here, so the Close inside the assignment finds
// nothing to release.
CPlatProcess::CPlatProcess(CPlatProcess&& other) noexcept
{
    *this = std::move(other);
}

CPlatProcess& CPlatProcess::operator=(CPlatProcess&& other) noexcept
{
    if (this != &other)
    {
        // The process held so far is let go first; overwriting m_pidfd would lose its descriptor
        // and leave its child unreaped.
        Close();
        m_pidfd = other.m_pidfd;
        m_pid = other.m_pid;
        m_child = other.m_child;
        m_reaped = other.m_reaped;
        m_terminated = other.m_terminated;
        m_groupLeader = other.m_groupLeader;
        m_exitCode = other.m_exitCode;
        m_exitCodeFd = other.m_exitCodeFd;
        // Ownership has moved, so the source is emptied without closing anything. Otherwise two
        // destructors would close the same descriptors.
        other.Reset();
    }
    return *this;
}

// Only forgets. The descriptors must have been closed or handed to another owner before.
void CPlatProcess::Reset()
{
    m_pidfd = -1;
    m_pid = 0;
    m_child = false;
    m_reaped = false;
    m_terminated = false;
    m_groupLeader = false;
    m_exitCode = 0;
    m_exitCodeFd = -1;
}

void CPlatProcess::Close()
{
    if (m_pidfd >= 0)
    {
        if (m_child && !m_reaped)
        {
            siginfo_t info;
            // With WNOHANG a child still running also makes waitid return 0, and si_pid staying 0
            // is what tells the cases apart. A child that has already ended is reaped by this very
            // call, and its exit code is dropped.
            memset(&info, 0, sizeof(info));
            if (waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) == 0 &&
                info.si_pid == 0)
            {
                // Still running: a small thread reaps it when it ends.
                int fd = m_pidfd;
                // Starting a thread can throw, and Close also runs from the destructor and the
                // noexcept move, where an escaping exception would end the program.
                try
                {
                    // The thread takes the descriptor by value and closes it itself, so it needs
                    // nothing from this object, which may be gone long before the child ends.
                    std::thread([fd] {
                        siginfo_t done;
                        while (waitid(P_PIDFD, static_cast<id_t>(fd), &done, WEXITED) != 0 &&
                               errno == EINTR)
                        {
                        }
                        ::close(fd);
                    }).detach();
                    Reset();
                    return;
                }
                catch (...)
                {
                    // No thread: the child stays a zombie until we end.
                }
            }
        }
        ::close(m_pidfd);
    }
    if (m_exitCodeFd >= 0)
        ::close(m_exitCodeFd);
    Reset();
}

int CPlatProcess::Start(const std::string& program, std::string_view argumentText,
                        const SProcessStartOptions& options)
{
    std::vector<std::string> words;
    // The program goes in as a word of its own and is never split, so its path may hold blanks
    // without being quoted.
    words.push_back(program);
    for (std::string& w : SplitCommandLine(argumentText))
        words.push_back(std::move(w));
    return StartWords(words, options);
}

int CPlatProcess::StartCommandLine(std::string_view commandLine,
                                   const SProcessStartOptions& options)
{
    // Only text without a single word is caught below. A quoted empty program name gives one empty
    // word and gets its ENOENT from ResolveProgram.
    std::vector<std::string> words = SplitCommandLine(commandLine, true);
    if (words.empty())
    {
        Close();
        return ENOENT;
    }
    return StartWords(words, options);
}

int CPlatProcess::StartWords(const std::vector<std::string>& words, const SProcessStartOptions& options)
{
    // One object tracks one process, so an earlier one is let go even when the new start then
    // fails.
    Close();
    int exitCodePipe[2] = {-1, -1};
    // Non-blocking, so that GetExitCode gets an answer at once when the program reported nothing
    // while a descendant still holds the write end. Close-on-exec keeps both ends out of programs
    // that other threads start meanwhile.
    if (options.m_wideExitCode && pipe2(exitCodePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    pid_t pid = 0;
    int err = SpawnWords(words, options, pid, exitCodePipe[1]);
    // The child has its own copy by now, or there is no child, so ours is closed in either case.
    if (exitCodePipe[1] >= 0)
        ::close(exitCodePipe[1]);
    if (err != 0)
    {
        if (exitCodePipe[0] >= 0)
            ::close(exitCodePipe[0]);
        return err;
    }
    m_exitCodeFd = exitCodePipe[0];

    // The pid cannot have been reused yet, even if the child has already ended: nobody has reaped
    // it, and until then its number stays taken.
    int fd = PidfdOpen(pid);
    if (fd < 0)
    {
        // Cannot happen for an unreaped child short of running out of descriptors; the child
        // runs on regardless.
        return errno;
    }
    m_pidfd = fd;
    m_pid = static_cast<uint32_t>(pid);
    m_child = true;
    m_groupLeader = options.m_ownProcessGroup;
    return 0;
}

int CPlatProcess::Open(uint32_t pid)
{
    Close();
    // pid_t is signed, so ids above INT_MAX would turn negative in the cast; 0 names no process
    // that could be opened.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
        return EINVAL;
    int fd = PidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0)
        return errno;
    m_pidfd = fd;
    m_pid = pid;
    SProcessEntry entry;
    // Only a parent can collect an exit status, so the parent id found in /proc decides whether
    // GetExitCode and Close may call waitid on this process.
    m_child = GetProcessEntry(pid, entry) && entry.m_parentPid == GetCurrentProcessId();
    return 0;
}

// A pidfd becomes readable when its process ends, which works for processes that are not our
// children too. Nothing is reaped here, so GetExitCode can still collect the status. False means a
// timeout, a failed poll or no process.
bool CPlatProcess::WaitForExit(int timeoutMs)
{
    if (m_pidfd < 0)
        return false;
    if (m_reaped)
        return true;
    struct pollfd pfd;
    pfd.fd = m_pidfd;
    pfd.events = POLLIN;
    for (;;)
    {
        pfd.revents = 0;
        int r = poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
        // Interrupted: go round again; a caller's timeout is an upper bound, so restarting it is
        // acceptable here.
    }
}

// A status can be collected only once, so the first success stores it in m_exitCode and later
// calls return that. Never blocks; to get a code for certain, call WaitForExit first.
bool CPlatProcess::GetExitCode(uint32_t& exitCode)
{
    if (m_pidfd < 0 || !m_child)
        return false;
    if (!m_reaped)
    {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) != 0)
            return false;
        if (info.si_pid == 0)
            return false;  // still running
        m_reaped = true;
        if (info.si_code == CLD_EXITED)
        {
            m_exitCode = static_cast<uint32_t>(info.si_status);
            // The whole code, when the program reported one that agrees with its exit status.
            uint8_t bytes[4];
            if (m_exitCodeFd >= 0 && read(m_exitCodeFd, bytes, sizeof bytes) == sizeof bytes)
            {
                // Lowest byte first, as ExitProcessWithCode writes it. For exit code 300 the
                // status is 44 and the bytes are 44, 1, 0, 0, giving 44 + 256 = 300. As 300 & 0xFF
                // is 44 again, the wide value is taken; a report that disagrees with the status is
                // ignored.
                const uint32_t wide = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                      uint32_t(bytes[3]) << 24;
                if ((wide & 0xFFu) == m_exitCode)
                    m_exitCode = wide;
            }
        }
        else if (m_terminated)
            m_exitCode = 666;
        else
            m_exitCode = 128u + static_cast<uint32_t>(info.si_status);
    }
    exitCode = m_exitCode;
    return true;
}

// Sends SIGKILL and returns without waiting, so GetExitCode may still say false right afterwards.
// The result depends on the signal to the process itself; that to the rest of the group is not
// reported.
bool CPlatProcess::Terminate()
{
    if (m_pidfd < 0 || m_reaped)
        return false;
    // The group's id is the leader's, which cannot be reused while we hold the leader unreaped.
    if (m_groupLeader)
        kill(-static_cast<pid_t>(m_pid), SIGKILL);
    if (syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0)
        return false;
    m_terminated = true;
    return true;
}

// The nice scale runs the other way: a higher value means a lower priority. Level 2 and any
// unknown level give nice 0.
bool SetProcessPriority(uint32_t pid, int priority)
{
    int nice = 0;
    switch (priority)
    {
    case 0:
    case 1: nice = 5; break;
    case 3: nice = -5; break;
    case 4: nice = -10; break;
    default: nice = 0; break;
    }
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0;
}

namespace {

// Reads until the end of the file because /proc files report a size of 0. True means that the file
// could be opened; a read error just ends the text early, so callers check what they got. Reading
// stops soon after 1 MiB.
bool ReadSmallFile(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;)
    {
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
        if (out.size() > (1u << 20))
            break;
    }
    ::close(fd);
    return true;
}

// Fields of /proc/<pid>/stat after the command name: state is field 3, ppid 4, starttime 22.
struct SStatFields
{
    std::string m_comm;
    char m_state = '?';
    uint32_t m_ppid = 0;
    unsigned long long m_startTicks = 0;
};

bool ReadStat(uint32_t pid, SStatFields& out)
{
    std::string text;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", text))
        return false;
    // The name lies between the first '(' and the last ')'. In "42 (a) b) S 1 ..." it is "a) b";
    // searching for the first ')' would shift every field after it.
    size_t open = text.find('(');
    size_t close = text.rfind(')');  // the name itself may hold ')' and blanks
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    out.m_comm = text.substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    while (!rest.empty())
    {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        size_t end = rest.find(' ');
        if (rest.empty())
            break;
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    // fields[0] is field 3 (state).
    if (fields.size() < 20 || fields[0].empty())
        return false;
    out.m_state = fields[0][0];
    out.m_ppid = static_cast<uint32_t>(strtoul(std::string(fields[1]).c_str(), nullptr, 10));
    out.m_startTicks = strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    return true;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel adds this suffix to the exe link once the program file is unlinked, for instance when
// it was replaced while running. Without the cut such a process would not match its file name.
std::string StripDeleted(std::string path)
{
    static const char kDeleted[] = " (deleted)";
    const size_t len = sizeof(kDeleted) - 1;
    if (path.size() > len && path.compare(path.size() - len, len, kDeleted) == 0)
        path.resize(path.size() - len);
    return path;
}

bool ReadLink(const std::string& link, std::string& out)
{
    char buf[PATH_MAX];
    ssize_t r = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (r <= 0)
        return false;
    // readlink does not terminate its result, so the length it returned is used.
    out.assign(buf, static_cast<size_t>(r));
    return true;
}

// Folds the ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text,
// must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// /proc gives the start in clock ticks since boot, so the boot time from /proc/stat is added. With
// btime 1000, 2550 ticks and 100 ticks a second the result is 1000 + 25 = 1025; the fraction is
// cut off.
bool GetProcessCreationTime(uint32_t pid, int64_t& secondsSince1970)
{
    SStatFields st;
    if (!ReadStat(pid, st))
        return false;
    std::string procStat;
    if (!ReadSmallFile("/proc/stat", procStat))
        return false;
    // The newline in front ties the match to the start of a line; the 7 added below skips it, the
    // word and the blank.
    size_t pos = procStat.find("\nbtime ");
    if (pos == std::string::npos)
        return false;
    long long bootTime = strtoll(procStat.c_str() + pos + 7, nullptr, 10);
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return false;
    secondsSince1970 = bootTime + static_cast<long long>(st.m_startTicks / static_cast<unsigned long long>(ticks));
    return true;
}

// Fills out only on success. Callers that list processes rely on false to pass over those that
// ended in the meantime.
bool GetProcessEntry(uint32_t pid, SProcessEntry& out)
{
    SStatFields st;
    if (!ReadStat(pid, st))
        return false;
    // A process that has ended but was not yet reaped is gone as far as callers are concerned.
    if (st.m_state == 'Z' || st.m_state == 'X' || st.m_state == 'x')
        return false;
    out.m_pid = pid;
    out.m_parentPid = st.m_ppid;
    std::string exe;
    if (ReadLink("/proc/" + std::to_string(pid) + "/exe", exe))
        out.m_exeName = BaseName(StripDeleted(exe));
    else
        out.m_exeName = st.m_comm;  // someone else's process: the kernel's (short) name
    return true;
}

bool ListProcesses(std::vector<SProcessEntry>& out)
{
    out.clear();
    DIR* dir = opendir("/proc");
    if (!dir)
        return false;
    while (struct dirent* ent = readdir(dir))
    {
        const char* name = ent->d_name;
        if (*name < '0' || *name > '9')
            continue;
        char* end = nullptr;
        unsigned long pid = strtoul(name, &end, 10);
        // Only names that are numbers throughout are processes; the first-digit test above merely
        // sorts out most other entries cheaply.
        if (*end != '\0' || pid == 0 || pid > UINT32_MAX)
            continue;
        SProcessEntry entry;
        if (GetProcessEntry(static_cast<uint32_t>(pid), entry))
            out.push_back(std::move(entry));
    }
    closedir(dir);
    return true;
}

// The calling process is counted as well when its own file name matches, so a check for a second
// instance has to compare with 1, not 0.
int CountProcessesByName(std::string_view exeName)
{
    std::vector<SProcessEntry> list;
    if (!ListProcesses(list))
        return -1;
    int count = 0;
    for (const SProcessEntry& e : list)
        if (EqualNoCase(e.m_exeName, exeName))
            ++count;
    return count;
}

uint32_t GetCurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

int GetCurrentProgramPath(std::string& path)
{
    std::string link;
    if (!ReadLink("/proc/self/exe", link))
        return errno ? errno : ENOENT;
    path = StripDeleted(link);
    return 0;
}

namespace {

// close_range, or close on every number up to the limit on a kernel without it.
void CloseRange(unsigned first, unsigned last)
{
    // An empty range occurs when the descriptor to keep is 3, as the part below it would then be 3
    // to 2.
    if (first > last || syscall(SYS_close_range, first, last, 0u) == 0)
        return;
    struct rlimit limit;
    // Without a usable limit 65536 numbers are tried, and the cap below keeps a huge limit from
    // costing an endless run of close calls.
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    if (end > (1u << 20))
        end = 1u << 20;
    for (rlim_t fd = first; fd < end && fd <= last; ++fd)
        close(static_cast<int>(fd));
}

} // namespace

void CloseInheritedDescriptors(int keepFd)
{
    if (keepFd < 3)
        CloseRange(3, ~0u);
    else
    {
        // Closes around the kept descriptor in two ranges: for keepFd 7 these are 3 to 6 and 8
        // upwards.
        CloseRange(3, static_cast<unsigned>(keepFd) - 1);
        CloseRange(static_cast<unsigned>(keepFd) + 1, ~0u);
    }
}

int SpawnDetachedSignalSafe(const char* pathP, char* const* argvP, char* const* envP)
{
    // The program's exec reports its failure here; a successful exec closes the pipe.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    // The raw system call: fork() would run the handlers registered for it, which may take locks.
    const long child = syscall(SYS_fork);
    if (child < 0)
    {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (child == 0)
    {
        close(report[0]);
        const long grandchild = syscall(SYS_fork);
        // The grandchild becomes the program. Its parent exits at once, so the system adopts it
        // and the caller never has to reap it.
        if (grandchild == 0)
        {
            // A crash handler runs with signals blocked, and the actions of this process are not
            // the program's.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction defaultAction;
            memset(&defaultAction, 0, sizeof(defaultAction));
            defaultAction.sa_handler = SIG_DFL;
            for (int signalNumber : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM})
                sigaction(signalNumber, &defaultAction, nullptr);
            // The write end of the pipe is spared, since a failed execve still has to be reported;
            // a successful one closes it through its close-on-exec flag.
            CloseInheritedDescriptors(report[1]);
            execve(pathP, argvP, envP);
            const int err = errno;
            ssize_t written = write(report[1], &err, sizeof err);
            (void)written;
            // _exit skips exit handlers and stream buffers, which are copies from the calling
            // process and must not run or be flushed twice.
            _exit(127);
        }
        if (grandchild < 0)
        {
            const int err = errno;
            ssize_t written = write(report[1], &err, sizeof err);
            (void)written;
        }
        _exit(0);
    }
    // Has to come before the read: while we held a write end ourselves, the end of the pipe would
    // never arrive after a successful exec.
    close(report[1]);
    int status = 0;
    // Collects the intermediate process, which ends without waiting for the program, so this wait
    // is short.
    while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR)
    {
    }
    int err = 0;
    ssize_t got;
    while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR)
    {
    }
    close(report[0]);
    // No bytes means that the pipe was closed by the exec and the program runs; a whole int is the
    // errno value of the failed second fork or exec.
    return got == sizeof err ? err : 0;
}

// The report is written before exit, so it is already in the pipe when the starter sees the
// process end. Without the variable only the low 8 bits get out: 300 then reads as 44.
void ExitProcessWithCode(uint32_t code)
{
    const char* fdP = getenv(ZQ_EXIT_CODE_FD_ENV);
    if (fdP && *fdP)
    {
        const uint8_t bytes[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
        ssize_t written = write(atoi(fdP), bytes, sizeof bytes);
        (void)written;
    }
    exit(static_cast<int>(code & 0xFFu));
}

} // namespace zqplat
