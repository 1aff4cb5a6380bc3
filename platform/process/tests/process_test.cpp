#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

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
