/*
 * Checks how a log message travels through the output redirector: a channel and level pick a
 * target, the target must be enabled, and the line is put together from prefix, location, category
 * and text before it is delivered. Most tests use a redirector of their own and watch the result
 * through a callback, a file, a captured stream or a console variable. Those that go through the
 * process-wide one use a log capture instead. The verbosity and file-name variables are global, so
 * the fixture sets them to zero before and after each test.
 */
#include "libzqbase/logcapture.h"
#include "libzqbase/outputredir.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class OutputRedirTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_VerboseVar.SetValue(0);
        g_LogFileNamesVar.SetValue(0);
    }
    void TearDown() override
    {
        g_VerboseVar.SetValue(0);
        g_LogFileNamesVar.SetValue(0);
    }
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pattern match: '#' one digit, '*' one or more digits, 'A' an upper-case and
// 'a' a lower-case letter; anything else stands for itself.
bool Shaped(const std::string& text, const std::string& pattern)
{
    // Index into the text, moved on separately from the pattern because one '*' can take several
    // characters.
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        char c = pattern[p];
        if (t >= text.size())
            return false;
        // Takes the whole run of digits without backing up, so a digit placed directly after '*'
        // in a pattern could not match. In "T *]" the star takes 1234 from "T 1234]" and leaves
        // the bracket.
        if (c == '*') {
            if (!std::isdigit(static_cast<unsigned char>(text[t])))
                return false;
            while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t])))
                ++t;
            continue;
        }
        // Letters with a special meaning keep it inside words too: the 'a' of "thread" accepts any
        // lower-case letter and the 'A' of "[MAJOR]" any upper-case one.
        bool ok = c == '#'   ? std::isdigit(static_cast<unsigned char>(text[t])) != 0
                  : c == 'A' ? std::isupper(static_cast<unsigned char>(text[t])) != 0
                  : c == 'a' ? std::islower(static_cast<unsigned char>(text[t])) != 0
                             : text[t] == c;
        if (!ok)
            return false;
        ++t;
    }
    // Text left over after the pattern is a mismatch as well.
    return t == text.size();
}

// The process id keeps test programs that run at the same time from using the same file.
std::filesystem::path TempPath(const char* name)
{
    return std::filesystem::temp_directory_path() / (std::string("zqbase_") + std::to_string(getpid()) + "_" + name);
}

} // namespace

TEST_F(OutputRedirTest, FreshRedirectorRoutesEverythingToTheDebuggerTarget)
{
    COutputRedir redir;
    for (int channel = 0; channel < ZQLOG_CHANNELS; ++channel)
        for (int level = 0; level < ZQLOG_LEVELS; ++level)
            ASSERT_EQ(redir.GetTarget(channel, level), ZQOUT_DEBUGGER);
    for (int target = 0; target < ZQOUT_TARGETS; ++target)
        EXPECT_EQ(redir.IsTargetEnabled(target), target == ZQOUT_DEBUGGER) << target;
    redir.SetLevelTarget(4, ZQOUT_ALL); // target 12 is written as 0
    EXPECT_EQ(redir.GetTarget(18, 4), ZQOUT_NONE);
    EXPECT_EQ(redir.GetTarget(18, 5), ZQOUT_DEBUGGER);
    // Sets the whole table; the checks look at two opposite corners of it.
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, 6);
    EXPECT_EQ(redir.GetTarget(0, 0), 6);
    EXPECT_EQ(redir.GetTarget(26, 8), 6);
    redir.EnableTarget(ZQOUT_ALL, 1);
    EXPECT_TRUE(redir.IsTargetEnabled(11));
    // The state is a flag and not a count: any nonzero value enables, and a single 0 disables the
    // target although it was enabled twice.
    redir.EnableTarget(11, 2);
    EXPECT_TRUE(redir.IsTargetEnabled(11));
    redir.EnableTarget(11, 0);
    EXPECT_FALSE(redir.IsTargetEnabled(11));
}

TEST_F(OutputRedirTest, VerboseThresholdOnlyAppliesToLogPrintf)
{
    CZQLogCapture capture;
    struct Case { int verbose; int level; bool passes; };
    // A line passes when verbose plus level is at least 8: 4 and 4 pass, 4 and 3 do not.
    const Case cases[] = {
        {0, 7, false}, {1, 7, true}, {1, 6, false}, {4, 4, true}, {4, 3, false}, {7, 1, true}, {8, 0, true},
    };
    for (const Case& c : cases) {
        // Drops the lines of the previous case, so the count is 0 or 1 for this one alone.
        capture.Clear();
        g_VerboseVar.SetValue(c.verbose);
        LogPrintf(g_OutputRedirP, 1, c.level, nullptr, nullptr, 0, 0, "x\n");
        EXPECT_EQ(capture.Lines().size(), c.passes ? 1u : 0u) << c.verbose << "/" << c.level;
    }
    // Error reports skip the threshold, and so do debug prints.
    g_VerboseVar.SetValue(0);
    capture.Clear();
    OutputRedirPrintf(g_OutputRedirP, 1, 5, nullptr, nullptr, 0, 0, "error %d\n", 5);
    DebugPrintf(g_OutputRedirP, "debug\n");
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"error 5\n", "debug\n"}));
}

TEST_F(OutputRedirTest, ErrorReportReachesDebuggerTargetWithDefaults)
{
    // With these arguments the capture records the line while the debugger target still writes it
    // to stderr, so both can be compared.
    CZQLogCapture capture(ZQOUT_DEBUGGER, true);
    testing::internal::CaptureStderr();
    OutputRedirPrintf(g_OutputRedirP, 1, 5, nullptr, nullptr, 0, 0, "to the debugger %s\n", "100%");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "to the debugger 100%\n");
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"to the debugger 100%\n"}));
}

TEST_F(OutputRedirTest, RoutingByChannelAndLevel)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_NOTHING, 1);
    redir.EnableTarget(ZQOUT_LOGFILE0, 1);
    // Must come before the single cells are set, since it writes the whole table and would
    // overwrite them.
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_NONE);
    redir.SetTarget(18, 6, ZQOUT_NOTHING);
    redir.SetTarget(4, 5, ZQOUT_DEBUGGER);
    redir.EnableTarget(ZQOUT_DEBUGGER, 0);
    // The callbacks are lambdas without captures and can only reach static storage. It is cleared
    // because it would otherwise keep its lines when the test is repeated in one process.
    static std::vector<std::string> s_Seen;
    s_Seen.clear();
    // Indexes from ZQOUT_TARGETS upwards take the callback that receives the finished line; the
    // plain target index takes the one that writes the prefix.
    redir.SetTargetCallback(ZQOUT_TARGETS + ZQOUT_NOTHING, [](const char* line, int, int channel, int level) {
        s_Seen.push_back(std::to_string(channel) + "/" + std::to_string(level) + " " + line);
    });
    redir.SetTargetCallback(ZQOUT_TARGETS + ZQOUT_DEBUGGER, [](const char* line, int, int, int) {
        s_Seen.push_back(std::string("debugger ") + line);
    });
    OutputRedirPrintf(&redir, 18, 6, nullptr, nullptr, 0, 0, "tcp major");
    OutputRedirPrintf(&redir, 18, 5, nullptr, nullptr, 0, 0, "tcp minor");  // routed to 0
    OutputRedirPrintf(&redir, 4, 5, nullptr, nullptr, 0, 0, "socket");      // debugger disabled
    OutputRedirPrintf(&redir, 27, 6, nullptr, nullptr, 0, 0, "bad channel"); // out of range
    EXPECT_EQ(s_Seen, (std::vector<std::string>{"18/6 tcp major"}));
}

TEST_F(OutputRedirTest, PrefixesFileLineAndCategory)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_NOTHING, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_NOTHING);
    static std::vector<std::string> s_Seen;
    s_Seen.clear();
    redir.SetTargetCallback(ZQOUT_TARGETS + ZQOUT_NOTHING,
                            [](const char* line, int length, int, int) { s_Seen.emplace_back(line, length); });
    // Directories are cut at the last slash or backslash, which leaves "c.src". In the next call
    // the separator is the last character and nothing would remain, so "dir\" is kept whole.
    OutputRedirPrintf(&redir, 1, 5, nullptr, "a/b\\c.src", 12, 0, "text\n");
    OutputRedirPrintf(&redir, 1, 5, nullptr, "dir\\", 3, 0, "text\n");
    OutputRedirPrintf(&redir, 1, 5, "Net", nullptr, 0, 0, "text\n");
    // Location comes first, then the category, then the text. The "50%" arrives as an argument and
    // must not be read as a format again.
    OutputRedirPrintf(&redir, 1, 5, "Net", "x/y.cpp", 7, 0, "%s\n", "50% done");
    // Set on the plain index, this callback writes in front of everything else and returns the
    // number of characters it wrote.
    redir.SetTargetCallback(ZQOUT_NOTHING, [](char* buffer, int size, int, int level) {
        return std::snprintf(buffer, size, "<%d> ", level);
    });
    OutputRedirPrintf(&redir, 1, 4, "Cat", nullptr, 0, 0, "text\n");
    EXPECT_EQ(s_Seen, (std::vector<std::string>{"c.src(12) : text\n", "dir\\(3) : text\n", "Net: text\n",
                                                "y.cpp(7) : Net: 50% done\n", "<4> Cat: text\n"}));
}

TEST_F(OutputRedirTest, LogFileNamesTakesLocationFromThreadRecord)
{
    CZQLogCapture capture;
    g_VerboseVar.SetValue(8);
    // The location is stored in the calling thread's record, but it shows up in lines only while
    // the file-name variable is set.
    g_OutputRedirP->SetFileAndLine("src/thing.cpp", 42);
    LogPrintf(g_OutputRedirP, 1, 5, nullptr, nullptr, 0, 0, "without names\n");
    g_LogFileNamesVar.SetValue(1);
    LogPrintf(g_OutputRedirP, 1, 5, nullptr, nullptr, 0, 0, "with names\n");
    // The macro stores its own file and line first, replacing "src/thing.cpp". The line number
    // changes with edits to this source, so the check accepts any digits.
    ZQ_LOG(1, 5, "macro %d\n", 1);
    DebugPrintf(g_OutputRedirP, "debug\n");
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "without names\n");
    EXPECT_EQ(texts[1], "thing.cpp(42) : with names\n");
    EXPECT_TRUE(Shaped(texts[2], "outputredir_test.cpp(*) : macro 1\n")) << texts[2];
    EXPECT_EQ(texts[3].find("outputredir_test.cpp("), 0u); // the macro's location stayed in the record
}

TEST_F(OutputRedirTest, LongLinesAreCutAt1023KeepingTheNewline)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_NOTHING, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_NOTHING);
    static std::vector<std::string> s_Seen;
    s_Seen.clear();
    redir.SetTargetCallback(ZQOUT_TARGETS + ZQOUT_NOTHING, [](const char* line, int length, int, int) {
        EXPECT_EQ(length, static_cast<int>(std::strlen(line)));
        s_Seen.emplace_back(line, length);
    });
    std::string big(3000, 'a');
    // 3000 letters and a newline are cut to 1023 characters: 1022 letters, with the newline put
    // back as the last one. The next call has no newline, so all 1023 are letters.
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0, "%s\n", big.c_str());
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0, "%s", big.c_str());
    std::string longName(2000, 'f');
    // The file name alone is longer than the line, so "tail" is lost, yet the newline must still
    // end it.
    OutputRedirPrintf(&redir, 1, 5, longName.c_str(), ("dir/" + longName).c_str(), 1, 0, "%s\n", "tail");
    // 1022 letters and the newline make exactly 1023, the longest line that passes uncut.
    std::string exact(1022, 'e'); // exactly fills the buffer with its newline
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0, "%s\n", exact.c_str());
    ASSERT_EQ(s_Seen.size(), 4u);
    EXPECT_EQ(s_Seen[0].size(), 1023u);
    EXPECT_EQ(s_Seen[0].back(), '\n');
    EXPECT_EQ(s_Seen[0].substr(0, 1022), std::string(1022, 'a'));
    EXPECT_EQ(s_Seen[1], std::string(1023, 'a'));
    // A file name and category longer than the line leave no room but never overrun.
    EXPECT_EQ(s_Seen[2].size(), 1023u);
    EXPECT_EQ(s_Seen[2].back(), '\n');
    EXPECT_EQ(s_Seen[3], exact + "\n");
}

TEST_F(OutputRedirTest, StandardPrefixCarriesTimeProcessThreadAndLevelTag)
{
    // The wall time is in milliseconds, and its last three digits give the .045 in the prefix.
    // Date and hour depend on the time zone, so only their shape is checked.
    zqplatform::CZQManualClock clock(0, 1700000000045); // .045 seconds
    zqplatform::CZQScopedClock scope(&clock);
    struct Case { int level; const char* tag; };
    // Levels 4 to 7 carry a tag; the levels 1 and 8 on either side have none.
    const Case cases[] = {{1, ""}, {4, "[WARNING] "}, {5, "[MINOR] "}, {6, "[MAJOR] "}, {7, "[CRITICAL] "}, {8, ""}};
    for (const Case& c : cases) {
        char buffer[ZQLOG_LINE_SIZE];
        int n = FormatLogLinePrefix(buffer, sizeof(buffer), 1, c.level);
        std::string prefix(buffer);
        // The returned length does not include the terminating zero.
        EXPECT_EQ(n, static_cast<int>(prefix.size()));
        EXPECT_TRUE(Shaped(prefix, std::string("## Aaa ##:##:##.045 [P */T *]: ") + c.tag)) << prefix;
        EXPECT_NE(prefix.find("[P " + std::to_string(getpid()) + "/T " + std::to_string(gettid()) + "]"),
                  std::string::npos);
    }
    // Eight bytes hold at most 7 characters and the terminator, so a result above 7 would mean
    // that the prefix did not fit.
    char tiny[8];
    EXPECT_LE(FormatLogLinePrefix(tiny, sizeof(tiny), 1, 7), 7);
}

TEST_F(OutputRedirTest, LogFileTargetWritesTruncatesAndAppends)
{
    auto path = TempPath("log.txt");
    COutputRedir redir;
    EXPECT_FALSE(redir.IsLogFileOpen(6));
    EXPECT_EQ(redir.WriteToLogFile(0, 5), ZQ_ERROR); // not open
    {
        // The temporary stream is closed at the end of the statement, so the old content is on
        // disk before the log opens the file.
        std::ofstream(path) << "old content\n";
    }
    // The last argument chooses between starting over (false) and appending (true). The old
    // content must vanish here, and the first line must survive the second opening.
    ASSERT_TRUE(redir.OpenLogFile(6, path.c_str(), false));
    EXPECT_TRUE(redir.IsLogFileOpen(6));
    redir.EnableTarget(6, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, 6);
    redir.SetTargetCallback(6, FormatLogLinePrefix);
    OutputRedirPrintf(&redir, 1, 6, nullptr, nullptr, 0, 0, "first %s\n", "line");
    EXPECT_TRUE(redir.CloseLogFile(6));
    EXPECT_TRUE(redir.CloseLogFile(6)); // nothing open is fine
    ASSERT_TRUE(redir.OpenLogFile(6, path.c_str(), true));
    OutputRedirPrintf(&redir, 1, 1, nullptr, nullptr, 0, 0, "second\n");
    EXPECT_TRUE(redir.CloseLogFile(6));
    std::string text = ReadFile(path);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    // Splits the file after its first newline, so that each line is matched whole. The first has
    // level 6 and its tag, the second level 1 and none.
    size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << text;
    EXPECT_TRUE(Shaped(text.substr(0, firstEnd + 1), "## Aaa ##:##:##.### [P */T *]: [MAJOR] first line\n")) << text;
    EXPECT_TRUE(Shaped(text.substr(firstEnd + 1), "## Aaa ##:##:##.### [P */T *]: second\n")) << text;
    // The path leads below a regular file, which cannot be a directory, so opening must fail.
    // Target 11 in the next check is refused although the path is good.
    EXPECT_FALSE(redir.OpenLogFile(6, (path / "no" / "such").c_str(), false));
    EXPECT_FALSE(redir.OpenLogFile(11, path.c_str(), false));
    std::filesystem::remove(path);
}

TEST_F(OutputRedirTest, ConsoleTargetSetsColourAndTextVariables)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_CONSOLE, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_CONSOLE);
    // The top byte of the colour is zero and is filled in as FF, giving 0xFF123456. The second
    // colour has 80 there already and stays as it is.
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0x00123456, "console %d\n", 1);
    EXPECT_EQ(static_cast<uint32_t>(g_ConsoleColorVar.GetValue()), 0xFF123456u);
    EXPECT_STREQ(g_ConsoleTextVar.GetValue(), "console 1\n");
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0x80000001u, "opaque\n");
    EXPECT_EQ(static_cast<uint32_t>(g_ConsoleColorVar.GetValue()), 0x80000001u);
    EXPECT_EQ(redir.GetCurrentColour(), 0x80000001u);
}

TEST_F(OutputRedirTest, ConsoleTargetIsSerialisedBetweenThreads)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_CONSOLE, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_CONSOLE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&redir, t] {
            // Each thread uses its own number as the colour as well, so colour and text are both
            // written from four sides at once.
            for (int i = 0; i < 200; ++i)
                OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, t, "thread %d line %d with some length\n", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    // Read after all threads have ended. The last write overall is also the last of its own
    // thread, so the line number must be 199, while the thread can be any of the four. Text mixed
    // from two threads would not have this shape.
    std::string last = g_ConsoleTextVar.GetValue();
    EXPECT_TRUE(Shaped(last, "thread # line 199 with some length\n")) << last;
}

TEST_F(OutputRedirTest, MessageBoxTargetGoesThroughTheSink)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_MESSAGEBOX, 1);
    redir.SetLevelTarget(7, ZQOUT_MESSAGEBOX);
    std::vector<std::string> boxes;
    // The sink takes the place of a real box for the life of this object. It refers to the vector
    // above, which is declared first and so outlives it.
    zqplatform::CZQScopedMessageBoxSink sink([&](const char* caption, const char* text, unsigned type) {
        boxes.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
        return zqplatform::ZQ_IDOK;
    });
    OutputRedirPrintf(&redir, 1, 7, nullptr, nullptr, 0, 0, "fatal %s\n", "thing");
    EXPECT_EQ(boxes, (std::vector<std::string>{"VARA|fatal thing\n|0"}));
}

TEST_F(OutputRedirTest, TextWithPercentSignsIsDeliveredUnchanged)
{
    COutputRedir redir;
    redir.EnableTarget(ZQOUT_STDOUT, 1);
    redir.SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_STDOUT);
    testing::internal::CaptureStdout();
    // The percent signs are in the argument. If the finished line were used as a format once more,
    // "%d" and "%s" would ask for arguments that do not exist.
    OutputRedirPrintf(&redir, 1, 5, nullptr, nullptr, 0, 0, "%s\n", "100% %d %s");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% %d %s\n");
}

TEST_F(OutputRedirTest, EachThreadFormatsInItsOwnRecord)
{
    COutputRedir redir;
    redir.SetFileAndLine("main.cpp", 1);
    std::thread other([&] {
        // A new thread starts with an empty record and does not see the location set by the main
        // thread. After the join, the main thread must still find its own values.
        EXPECT_EQ(redir.GetFile(), nullptr);
        redir.SetFileAndLine("other.cpp", 2);
        EXPECT_EQ(redir.GetLine(), 2);
    });
    other.join();
    EXPECT_STREQ(redir.GetFile(), "main.cpp");
    EXPECT_EQ(redir.GetLine(), 1);
}

TEST(ZQFormat, AlwaysTerminatesAndReportsWhatWasWritten)
{
    // Room for 5 characters and the terminator. For "abcdefgh" the result is 5, the number
    // written, where snprintf would return the full length of 8.
    char buffer[6];
    EXPECT_EQ(ZQFormat(buffer, sizeof(buffer), "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(ZQFormat(buffer, sizeof(buffer), "%s", "abcdefgh"), 5);
    EXPECT_STREQ(buffer, "abcde");
    // With a size of 1 only the terminator fits. With a size of 0 nothing may be written, so even
    // a null buffer is accepted.
    EXPECT_EQ(ZQFormat(buffer, 1, "%s", "abc"), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(ZQFormat(nullptr, 0, "%s", "abc"), 0);
}
