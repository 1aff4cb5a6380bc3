// The diagnostics log: line format, line classes, the automatic "mendrel.log".
#include "mendrel/mendrellog.h"
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <thread>

using namespace mendreltest;

namespace {

// Splits at '\n' and drops it. A final newline adds no empty element, so lines.back() is the last
// line written, and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

// "YYYY.MM.DD.HH.MM.SS.mmm [tid]: message": digits where the stamp has them, a thread id of at
// least four digits.
bool HasLineFormat(const std::string& line)
{
    const char* shape = "dddd.dd.dd.dd.dd.dd.ddd [";
    size_t i = 0;
    // Walks shape and line together: 'd' stands for one digit, anything else for itself. After the
    // loop i is 25, the length of shape, which is where the thread id begins.
    for (; shape[i]; ++i) {
        if (i >= line.size())
            return false;
        // The cast keeps a byte above 0x7f from reaching isdigit as a negative value, for which
        // its behaviour is undefined.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    // The search starts just past '[', so close - i is the length of the thread id: "[1234]: "
    // gives 4 and passes, "[123]: " gives 3 and fails.
    size_t close = line.find("]: ", i);
    if (close == std::string::npos || close - i < 4)
        return false;
    for (size_t j = i; j < close; ++j)
        if (!isdigit(static_cast<unsigned char>(line[j])))
            return false;
    return true;
}

class MendrelLogTest : public ::testing::Test {
protected:
    // The diagnostics state does not belong to the fixture, so it is reset on both sides of a
    // test; otherwise an open log would carry over into the next one.
    void SetUp() override { MendrelResetDiagnostics(); }
    void TearDown() override { MendrelResetDiagnostics(); }
    CTempDir m_dir;
};

TEST_F(MendrelLogTest, EnableWritesHeaderAndLinesHaveTheFormat)
{
    std::string path = m_dir.Path("d.log");
    ASSERT_TRUE(Mendrel_EnableDiagnostics(path.c_str(), true));
    MendrelLog("plain %d", 42);
    MendrelLogVerbose("verbose %s", "v");
    MendrelLogExtended("extended");
    Mendrel_DisableDiagnostics();

    auto lines = Lines(ReadFile(path));
    ASSERT_GE(lines.size(), 5u);
    for (const auto& l : lines)
        EXPECT_TRUE(HasLineFormat(l)) << l;
    // The "]: " in front ties the text to the start of the message. Nothing is required after the
    // 1, so a longer version number would also match.
    EXPECT_NE(lines[0].find("]: X-Diagnostics enabled.  Mendrel version: 1"), std::string::npos) << lines[0];
    std::string all = ReadFile(path);
    EXPECT_NE(all.find("]: Mendrel: /"), std::string::npos);
    EXPECT_NE(all.find("]: Executable: /"), std::string::npos);
    EXPECT_NE(all.find("Executable last modified time: "), std::string::npos);
    // No version resource here: no FileVersion line.
    EXPECT_EQ(all.find("FileVersion: "), std::string::npos);
    EXPECT_NE(all.find("]: plain 42\n"), std::string::npos);
    EXPECT_NE(all.find("]: verbose v\n"), std::string::npos);
    EXPECT_NE(all.find("]: extended\n"), std::string::npos);
    EXPECT_NE(all.find("]: Mendrel_DisableDiagnostics: disabling diagnostics\n"), std::string::npos);
}

TEST_F(MendrelLogTest, NonExtendedDropsExtendedLinesAndLongLinesAreCut)
{
    std::string path = m_dir.Path("d.log");
    ASSERT_TRUE(Mendrel_EnableDiagnostics(path.c_str(), false));
    MendrelLogExtended("hidden");
    MendrelLogVerbose("shown");
    MendrelLog("%s", std::string(5000, 'y').c_str());
    Mendrel_DisableDiagnostics();
    std::string all = ReadFile(path);
    auto lines = Lines(all);
    EXPECT_NE(lines[0].find("]: Diagnostics enabled.  Mendrel version: 1"), std::string::npos);
    EXPECT_EQ(all.find("X-"), std::string::npos);
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    // Without the extended flag the disable call adds no closing line, so the cut line of 'y'
    // stays the last one for the size check below.
    EXPECT_EQ(all.find("disabling diagnostics"), std::string::npos);
    EXPECT_NE(all.find("shown"), std::string::npos);
    // 1123 covers the stamp and the thread id as well as the text, but not the newline that Lines
    // dropped.
    EXPECT_EQ(lines.back().size(), 1123u);
}

TEST_F(MendrelLogTest, FirstUnmarkedLineOpensMendrelLogInTheCurrentDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // mendrel.log is opened in the current directory, so the test moves into its scratch directory
    // first and goes back before it reads the log by its full path.
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    MendrelLogVerbose("verbose before");
    EXPECT_FALSE(Exists(m_dir.Path("mendrel.log")));
    MendrelLog("Error: first");
    MendrelLogVerbose("verbose after");
    MendrelLogExtended("extended after");
    Mendrel_DisableDiagnostics();
    // Tried once per loaded library: a later error does not reopen (and truncate) it.
    MendrelLog("Error: second");
    ASSERT_EQ(chdir(cwd), 0);
    std::string all = ReadFile(m_dir.Path("mendrel.log"));
    EXPECT_NE(all.find("]: Diagnostics enabled.  Mendrel version: 1"), std::string::npos);
    EXPECT_NE(all.find("]: Error: first"), std::string::npos);
    EXPECT_NE(all.find("]: verbose after"), std::string::npos);
    EXPECT_EQ(all.find("verbose before"), std::string::npos);
    EXPECT_EQ(all.find("extended after"), std::string::npos);
    EXPECT_EQ(all.find("second"), std::string::npos);
}

TEST_F(MendrelLogTest, StandardOutputAndUnopenablePath)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Mendrel_EnableDiagnostics(nullptr, true));
    MendrelLog("to stdout");
    Mendrel_DisableDiagnostics();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: X-Diagnostics enabled.  Mendrel version: 1\n"), std::string::npos);
    EXPECT_NE(out.find("]: to stdout\n"), std::string::npos);

    std::string bad = m_dir.Path("no/such/dir/d.log");
    EXPECT_FALSE(Mendrel_EnableDiagnostics(bad.c_str(), false));
    // A failed open shows in the return value; diagnostics still count as on afterwards.
    EXPECT_TRUE(MendrelDiagnosticsOn());
}

// The diagnostics log lies in the working folder, which is the game folder: a link planted under
// its name is replaced by the log, and the file it names is never written.
TEST_F(MendrelLogTest, ALinkUnderTheLogsNameIsNotWrittenThrough)
{
    std::string victim = m_dir.Path("victim.txt");
    WriteFile(victim, "the player's");
    std::string path = m_dir.Path("linked.log");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(Mendrel_EnableDiagnostics(path.c_str(), false));
    MendrelLog("into the log");
    Mendrel_DisableDiagnostics();
    EXPECT_EQ(ReadFile(victim), "the player's");
    struct stat st;
    // lstat looks at the name itself where stat would follow a link, so a regular file here proves
    // that the link was replaced.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile(path).find("into the log"), std::string::npos);
}

TEST_F(MendrelLogTest, LinesFromManyThreadsStayWhole)
{
    std::string path = m_dir.Path("d.log");
    ASSERT_TRUE(Mendrel_EnableDiagnostics(path.c_str(), false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                MendrelLog("thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto& t : threads)
        t.join();
    Mendrel_DisableDiagnostics();
    int count = 0;
    for (const auto& l : Lines(ReadFile(path)))
        if (l.find("thread ") != std::string::npos) {
            ++count;
            EXPECT_TRUE(HasLineFormat(l)) << l;
            // 24 is the length of " payload-payload-payload": a space, three times 7 letters and
            // two hyphens. Text of another thread mixed into the end of the line would break the
            // match.
            EXPECT_EQ(l.substr(l.size() - 24), " payload-payload-payload") << l;
        }
    // 4 threads times 500 lines. Two messages run together on one line would count once, and a
    // lost one not at all.
    EXPECT_EQ(count, 2000);
}

} // namespace
