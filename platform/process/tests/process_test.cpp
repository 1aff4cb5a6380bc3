#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace zqplat;

namespace {

struct SplitCase
{
    const char* m_text;
    std::vector<std::string> m_words;
};

class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "zqproc.XXXXXX").string();
        m_path = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Started with ZQ_FD_PROBE naming a file, this program is a probe: it writes the numbers of the
// descriptors it was started with there (written whole, then renamed) and ends.
const bool s_FdProbe = [] {
    const char* outP = getenv("ZQ_FD_PROBE");
    if (!outP)
        return false;
    std::vector<int> fds;
    if (DIR* dirP = opendir("/proc/self/fd"))
    {
        while (dirent* entryP = readdir(dirP))
            if (entryP->d_name[0] != '.' && std::atoi(entryP->d_name) != dirfd(dirP))
                fds.push_back(std::atoi(entryP->d_name));
        closedir(dirP);
    }
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds)
        text += std::to_string(fd) + " ";
    const std::string part = std::string(outP) + ".part";
    const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && write(out, text.data(), text.size()) == ssize_t(text.size()) && close(out) == 0)
        rename(part.c_str(), outP);
    _exit(0);
}();

// Waits (bounded) until a file exists and returns what it holds.
std::string WaitForFile(const std::string& path)
{
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadAll(path);
}

} // namespace

TEST(CommandLine, SplitsByTheWindowsRules)
{
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a   b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y", {"xa by"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"C:\\dir\\file", {"C:\\dir\\file"}},
        {"a\\\\\"b c\"", {"a\\b c"}},        // 2n backslashes + quote: n and toggle
        {"a\\\"b", {"a\"b"}},                // 2n+1 backslashes + quote: n and a quote
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"a\"\"b\"", {"a\"b"}},            // "" inside a quoted run
        {"\"unterminated run", {"unterminated run"}},
        {"trailing\\", {"trailing\\"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(SplitCommandLine(c.m_text), c.m_words) << "text: [" << c.m_text << "]";
}

TEST(CommandLine, ProgramWordKeepsBackslashes)
{
    EXPECT_EQ(SplitCommandLine("\"C:\\a dir\\x.exe\" -f \"a b\"", true),
              (std::vector<std::string>{"C:\\a dir\\x.exe", "-f", "a b"}));
    EXPECT_EQ(SplitCommandLine("C:\\dir\\\\x.exe a", true),
              (std::vector<std::string>{"C:\\dir\\\\x.exe", "a"}));
    EXPECT_TRUE(SplitCommandLine("", true).empty());
}

TEST(CommandLine, QuotedWordsComeBackUnchanged)
{
    const std::vector<std::string> words = {
        "plain", "", "with blank", "tab\there", "quote\"inside", "\"", "ends\\", "ends with \\",
        "\\\\server\\share dir\\", "\\\"", "pass word/123456", "a\"\"b", "line\nbreak", "-clone",
    };
    std::string text = JoinCommandLine(words);
    EXPECT_EQ(SplitCommandLine(text), words) << text;
    EXPECT_EQ(QuoteArgument("plain"), "plain");
    EXPECT_EQ(QuoteArgument("a b"), "\"a b\"");
    EXPECT_EQ(QuoteArgument(""), "\"\"");
}

TEST(Process, StartPassesWordsAndWorkingDirectoryAndReportsExitCode)
{
    TempDir dir;
    CPlatProcess proc;
    SProcessStartOptions options;
    options.m_workingDir = dir.Path();
    // The script writes its directory and each argument on a line, then exits with 7.
    std::string args = "-c \"pwd > out.txt; for a in \\\"$@\\\"; do echo \\\"[$a]\\\" >> out.txt; done; exit 7\" sh " +
                       JoinCommandLine({"one", "two words", "q\"uote"});
    ASSERT_EQ(proc.Start("/bin/sh", args, options), 0);
    EXPECT_TRUE(proc.IsChild());
    EXPECT_NE(proc.GetPid(), 0u);
    ASSERT_TRUE(proc.WaitForExit(30000));
    uint32_t code = 0;
    ASSERT_TRUE(proc.GetExitCode(code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ReadAll(dir.Path() + "/out.txt"),
              fs::canonical(dir.Path()).string() + "\n[one]\n[two words]\n[q\"uote]\n");
}

TEST(Process, WideExitCodeComesBackWholeWhenItAgreesWithTheStatus)
{
    struct Case
    {
        bool m_wide;
        const char* m_script;  // writes four bytes to the named descriptor when there is one
        uint32_t m_expected;
    };
    const Case cases[] = {
        {true, "printf '\\003\\002\\000\\000' >&$ZQ_EXIT_CODE_FD; exit 3", 0x0203u},
        // A report that disagrees with the exit status is not believed.
        {true, "printf '\\003\\002\\000\\000' >&$ZQ_EXIT_CODE_FD; exit 5", 5u},
        // Nothing reported: the status alone.
        {true, "exit 4", 4u},
        // Not asked for: the child has no descriptor named.
        {false, "test -z \"$ZQ_EXIT_CODE_FD\" && exit 6; exit 1", 6u},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_script);
        CPlatProcess proc;
        SProcessStartOptions options;
        options.m_wideExitCode = c.m_wide;
        ASSERT_EQ(proc.Start("/bin/sh", JoinCommandLine({"-c", c.m_script}), options), 0);
        ASSERT_TRUE(proc.WaitForExit(30000));
        uint32_t code = 0;
        ASSERT_TRUE(proc.GetExitCode(code));
        EXPECT_EQ(code, c.m_expected);
    }
}

TEST(Process, StartCommandLineTakesTheFirstWordAsProgram)
{
    CPlatProcess proc;
    ASSERT_EQ(proc.StartCommandLine("\"/bin/sh\" -c \"exit 3\""), 0);
    ASSERT_TRUE(proc.WaitForExit(30000));
    uint32_t code = 0;
    ASSERT_TRUE(proc.GetExitCode(code));
    EXPECT_EQ(code, 3u);
}

TEST(Process, StartFailuresSayWhy)
{
    TempDir dir;
    CPlatProcess proc;
    EXPECT_EQ(proc.Start(dir.Path() + "/missing.exe", ""), ENOENT);
    EXPECT_EQ(proc.Start("no-such-program-anywhere.exe", ""), ENOENT);
    std::string plain = dir.Path() + "/plain.exe";
    std::ofstream(plain) << "not a program";
    chmod(plain.c_str(), 0644);
    EXPECT_EQ(proc.Start(plain, ""), EACCES);
    EXPECT_FALSE(proc.IsOpen());
    SProcessStartOptions bad;
    bad.m_workingDir = dir.Path() + "/no-such-dir";
    EXPECT_NE(proc.Start("/bin/true", "", bad), 0);
}

TEST(Process, WaitTimesOutThenTerminateGives666)
{
    CPlatProcess proc;
    ASSERT_EQ(proc.Start("/bin/sleep", "60"), 0);
    EXPECT_FALSE(proc.WaitForExit(50));
    EXPECT_FALSE(proc.HasExited());
    uint32_t code = 0;
    EXPECT_FALSE(proc.GetExitCode(code));
    ASSERT_TRUE(proc.Terminate());
    ASSERT_TRUE(proc.WaitForExit(30000));
    ASSERT_TRUE(proc.GetExitCode(code));
    EXPECT_EQ(code, 666u);
}

TEST(Process, OpenByIdWaitsForAnyProcess)
{
    CPlatProcess child;
    ASSERT_EQ(child.Start("/bin/sleep", "60"), 0);

    CPlatProcess opened;
    ASSERT_EQ(opened.Open(child.GetPid()), 0);
    EXPECT_TRUE(opened.IsChild());
    EXPECT_FALSE(opened.WaitForExit(20));
    ASSERT_TRUE(child.Terminate());
    EXPECT_TRUE(opened.WaitForExit(30000));

    // Our own parent is not our child: it can be waited for but has no exit code for us.
    CPlatProcess parent;
    ASSERT_EQ(parent.Open(static_cast<uint32_t>(getppid())), 0);
    EXPECT_FALSE(parent.IsChild());
    uint32_t code = 0;
    EXPECT_FALSE(parent.GetExitCode(code));

    CPlatProcess none;
    EXPECT_EQ(none.Open(0), EINVAL);
    EXPECT_EQ(none.Open(0x7ffffff0u), ESRCH);
}

TEST(ProcessList, FindsUsWithOurParentAndSkipsEndedChildren)
{
    std::string self;
    ASSERT_EQ(GetCurrentProgramPath(self), 0);
    EXPECT_TRUE(fs::exists(self));
    std::string name = fs::path(self).filename().string();

    SProcessEntry entry;
    ASSERT_TRUE(GetProcessEntry(GetCurrentProcessId(), entry));
    EXPECT_EQ(entry.m_exeName, name);
    EXPECT_EQ(entry.m_parentPid, static_cast<uint32_t>(getppid()));

    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_GE(CountProcessesByName(upper), 1);

    // A child that ended but is not reaped yet is no longer listed.
    CPlatProcess child;
    ASSERT_EQ(child.Start("/bin/true", ""), 0);
    ASSERT_TRUE(child.WaitForExit(30000));
    std::vector<SProcessEntry> list;
    ASSERT_TRUE(ListProcesses(list));
    bool foundSelf = false;
    for (const SProcessEntry& e : list)
    {
        EXPECT_NE(e.m_pid, child.GetPid());
        foundSelf = foundSelf || e.m_pid == GetCurrentProcessId();
    }
    EXPECT_TRUE(foundSelf);
}

TEST(ProcessList, CreationTimeIsRecent)
{
    int64_t created = 0;
    ASSERT_TRUE(GetProcessCreationTime(GetCurrentProcessId(), created));
    int64_t now = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(created, now + 1);
    EXPECT_GE(created, now - 3600);
    EXPECT_FALSE(GetProcessCreationTime(0x7ffffff0u, created));
}

// Whatever this process holds open, inherited or its own, the children do not get: each start
// gives them descriptors 0 to 2 alone.
TEST(Process, ChildrenGetTheStandardDescriptorsAlone)
{
    TempDir dir;
    // Open without close-on-exec, as a descriptor this process inherited would be.
    const int file = open((dir.Path() + "/held.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    int pipeEnds[2] = {-1, -1};
    ASSERT_GE(file, 0);
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::string self;
    ASSERT_EQ(GetCurrentProgramPath(self), 0);

    const std::string started = dir.Path() + "/started";
    setenv("ZQ_FD_PROBE", started.c_str(), 1);
    CPlatProcess proc;
    const int err = proc.Start(self, "");
    unsetenv("ZQ_FD_PROBE");
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(proc.WaitForExit(30000));
    EXPECT_EQ(WaitForFile(started), "0 1 2 ");

    // The detached start the crash handler makes.
    const std::string detached = "ZQ_FD_PROBE=" + dir.Path() + "/detached";
    const char* argv[] = {self.c_str(), nullptr};
    const char* envp[] = {detached.c_str(), nullptr};
    ASSERT_EQ(SpawnDetachedSignalSafe(self.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp)), 0);
    EXPECT_EQ(WaitForFile(dir.Path() + "/detached"), "0 1 2 ");
    // A program that cannot be run says why.
    EXPECT_EQ(SpawnDetachedSignalSafe((dir.Path() + "/missing").c_str(), const_cast<char* const*>(argv),
                                      const_cast<char* const*>(envp)),
              ENOENT);

    close(file);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// A program started as the leader of its own group takes what it started along when it is
// terminated; the rest of the machine is not touched.
TEST(Process, TerminateEndsTheWholeGroupOfALeader)
{
    TempDir dir;
    CPlatProcess proc;
    SProcessStartOptions options;
    options.m_workingDir = dir.Path();
    options.m_ownProcessGroup = true;
    ASSERT_EQ(proc.Start("/bin/sh", JoinCommandLine({"-c", "sleep 120 & echo $! > child.part; mv child.part child; wait"}),
                         options),
              0);
    const pid_t grandchild = pid_t(std::atoi(WaitForFile(dir.Path() + "/child").c_str()));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(getpgid(grandchild), pid_t(proc.GetPid()));
    EXPECT_NE(getpgid(0), pid_t(proc.GetPid()));
    // Watched through a handle of its own, which tells when it ends whoever reaps it.
    CPlatProcess watched;
    ASSERT_EQ(watched.Open(uint32_t(grandchild)), 0);
    ASSERT_TRUE(proc.Terminate());
    ASSERT_TRUE(proc.WaitForExit(30000));
    uint32_t code = 0;
    ASSERT_TRUE(proc.GetExitCode(code));
    EXPECT_EQ(code, 666u);
    const bool ended = watched.WaitForExit(20000);
    if (!ended)
        kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended) << "the grandchild outlived its group's leader";
}
