/*
 * Drives the console variable parser from end to end: a test writes small config files into a
 * private directory, hands a made-up command line to CConsoleVar::InitFromCommandLine, then checks
 * the variables, the returned error text or the captured log. The fixture's variables are found by
 * name, so the parser reaches them without being told about them. Parser state is static and
 * outlives a call. Tests with several runs therefore either call ResetParserSettings between them
 * or look at what a later run does on top of an earlier one.
 */
#include "libzqbase/consolevar.h"
#include "libzqbase/logcapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the variables start from their defaults every
// time. The parser state, the Verbose level and the working directory belong to the process, and
// SetUp and TearDown must set and restore them.
class ConfigTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first so that switches and assignments of a test that ran earlier in this process
        // cannot affect this one.
        CConsoleVar::ResetParserSettings();
        // The process id and the test name together keep test programs that run side by side out
        // of each other's files.
        m_Dir = fs::temp_directory_path() / ("zqbase_cfg_" + std::to_string(getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a directory of the same name. An old autoexec.cfg in
        // it would break the tests that expect none.
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        // The old directory must be read before the change. The tests use relative names, and
        // autoexec.cfg is looked up in the working directory.
        m_OldDir = fs::current_path();
        fs::current_path(m_Dir);
        // LogPrintf drops levels below 8 - Verbose: at 0 that is everything up to level 7, at 8
        // nothing is dropped.
        g_VerboseVar.SetValue(8); // errors and warnings reach the capture
    }
    void TearDown() override
    {
        g_VerboseVar.SetValue(0);
        // Leave the directory before deleting it, or the process would stand in a directory that
        // no longer exists and the next SetUp could not read its current path.
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
        CConsoleVar::ResetParserSettings();
    }

    // Creates or replaces a file and returns its full path, ready for an include line. Binary mode
    // keeps a "\r" in the text as written. The temporary stream closes at the end of its
    // statement, so the file is complete when the path is returned.
    std::string Write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_Dir / name, std::ios::binary) << text;
        return (m_Dir / name).string();
    }

    // Parses words as a command line, with "program" in the place of argv[0]. An empty list
    // therefore still gives an argument count of 1. The argv pointers refer to the strings in
    // words, which live until the call returns.
    bool Run(std::vector<std::string> words, std::string* error = nullptr)
    {
        std::vector<const char*> argv{"program"};
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        return CConsoleVar::InitFromCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }

    fs::path m_Dir, m_OldDir;
    // Declared before the variables, so it is constructed before them and destroyed after them.
    CZQLogCapture m_Log;
    // The defaults here and below matter to the tests: they are what a variable must show when
    // nothing assigns it or when a later parse resets it.
    CConsoleInt m_Int{"CfgInt", 1};
    CConsoleString m_Str{"CfgStr", "default"};
    CConsoleBool m_Bool{"CfgBool", false};
    CConsoleFloat m_Float{"CfgFloat", 0.5f};
};

} // namespace

TEST_F(ConfigTest, CommandLineAssignsAndFirstAssignmentWins)
{
    // The word after a name is its value whatever it looks like, so "-not a switch" is not taken
    // for a switch. Names match without case, which makes +cfgint a second assignment to CfgInt: 3
    // stays and 5 is skipped.
    EXPECT_TRUE(Run({"+CfgInt", "3", "+cfgint", "5", "+CfgStr", "-not a switch", "+CFGBOOL", "yes"}));
    EXPECT_EQ(m_Int.GetValue(), 3);
    EXPECT_TRUE(m_Int.IsSet());
    EXPECT_STREQ(m_Str.GetValue(), "-not a switch");
    EXPECT_TRUE(m_Bool.GetValue());
    EXPECT_FALSE(m_Float.IsSet());
    // The message quotes the name as typed on the command line, not as the variable was declared.
    EXPECT_TRUE(m_Log.Contains("CConsoleVar::ParseCommandLine(): Variable (cfgint) has already been initialized.  "
                               "Skipping additional value assignment (5)!\n"));
}

TEST_F(ConfigTest, CommandLineErrorsAndSkippedWords)
{
    struct Case { std::vector<std::string> words; bool ok; const char* error; };
    // An unknown name is skipped together with its value, otherwise the "1" of the first row would
    // fail as an argument without '+'. With -failonunknownvars the same words are an error. A lone
    // "+" gets the same message as a word without one, and -silent does not change the result or
    // the error text.
    const Case cases[] = {
        {{"+NoSuchVar", "1"}, true, ""},
        {{"-failonunknownvars", "+NoSuchVar", "1"}, false,
         "CConsoleVar::ParseCommandLine(): Found unrecognized variable name (NoSuchVar) on command line!"},
        {{"foo"}, false, "CConsoleVar::ParseCommandLine(): Found argument (foo) that doesn't begin with a '+'!"},
        {{"+"}, false, "CConsoleVar::ParseCommandLine(): Found argument (+) that doesn't begin with a '+'!"},
        {{"-silent", "+CfgInt", "4"}, true, ""},
        {{"-silent", "foo"}, false, "CConsoleVar::ParseCommandLine(): Found argument (foo) that doesn't begin with a '+'!"},
        {{"+CfgInt"}, false, "CConsoleVar::ParseCommandLine(): No value provided for variable (CfgInt) on command line!"},
        {{"-config"}, false, "CConsoleVar::ParseCommandLine(): No value provided for -config switch on command line!"},
        {{"+CfgBool", "maybe"}, false,
         "CConsoleVar::ParseCommandLine(): Couldn't parse value (maybe) for variable (CfgBool) on command line!"},
        {{"-config", "other.cfg"}, false, "CConsoleVar::ParseConfigFile(): Couldn't find non-standard config file (other.cfg)!"},
    };
    for (const Case& c : cases) {
        // Each row must start afresh: -failonunknownvars from one row must not decide the next.
        CConsoleVar::ResetParserSettings();
        std::string error;
        EXPECT_EQ(Run(c.words, &error), c.ok) << c.words[0];
        // Successful rows expect the string to stay empty, so skipped names are not handed back as
        // errors.
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ConfigTest, OnlyTheFirstErrorIsHandedBack)
{
    Write("bad.cfg", "[s]\nCfgInt 3\n");
    std::string error;
    EXPECT_FALSE(Run({"-config", "bad.cfg", "-configsection", "s"}, &error));
    // The text comes from the innermost failure, the line without '='. The callers that fail
    // because of it add their own reports to the log but do not replace this string.
    EXPECT_EQ(error, "CConsoleVar::ParseConfigFileSection(): No equal sign after variable name (CfgInt 3)!");
    // All three reports went to the log.
    EXPECT_TRUE(m_Log.Contains("Failed to parse requested config section (s)!\n"));
    EXPECT_TRUE(m_Log.Contains("CConsoleVar::ParseConfigFile(): Failed to parse config section \"s\"!\n"));
}

TEST_F(ConfigTest, MissingDefaultConfigIsSuccess)
{
    // With no -config switch the parser looks for autoexec.cfg, and its absence is fine. A file
    // named by -config must exist, as the "other.cfg" row above shows.
    EXPECT_TRUE(Run({}));
    Write("autoexec.cfg", "CfgInt = 9\n");
    EXPECT_TRUE(Run({}));
    EXPECT_EQ(m_Int.GetValue(), 9);
}

TEST_F(ConfigTest, SectionsCommandLineExtrasAndCommonPartInPriorityOrder)
{
    Write("game.cfg", "# common part\n"
                      "CfgInt = 1   # common\n"
                      "CfgStr=common\n"
                      "CfgFloat = 2.5\n"
                      "[a]\n"
                      "CfgInt = 10\n"
                      "[b]\n"
                      "CfgStr = from-b\n"
                      "[C]\n"
                      "CfgInt = 30\n"
                      "CfgStr = from-c\n"
                      "CfgBool = true\n");
    // The first assignment wins, so priority is the order in which sources are applied: command
    // line, extras from left to right, the -configsection section, then the common part. The
    // position of the words does not matter: +CfgFloat comes last here, yet its 7 beats the 2.5 in
    // the file. Section "c" also finds [C].
    EXPECT_TRUE(Run({"-extras", "a;b", "-configsection", "c", "-config", "game.cfg", "+CfgFloat", "7"}));
    EXPECT_EQ(m_Int.GetValue(), 10);          // [a] beats [c] and the common part
    EXPECT_STREQ(m_Str.GetValue(), "from-b"); // [b] beats [c]
    EXPECT_TRUE(m_Bool.GetValue());           // only in [c]
    EXPECT_FLOAT_EQ(m_Float.GetValue(), 7.0f); // the command line beats everything
}

TEST_F(ConfigTest, LineSyntax)
{
    struct Case { const char* line; bool ok; const char* value; const char* error; };
    // A '#' starts a comment except inside quotes. A missing end quote only causes a warning, and
    // the value runs to the end of the line. The number after "No value provided" tells the two
    // cases apart: (1) when the comment begins before any '=', (2) when nothing follows the '='.
    const Case cases[] = {
        {"CfgStr=value", true, "value", ""},
        {"  CfgStr\t=\tvalue\t# note", true, "value", ""},
        {"CfgStr = \"two words\" # note", true, "two words", ""},
        {"CfgStr = \"a # b\"", true, "a # b", ""},
        {"CfgStr = \"unterminated value", true, "unterminated value", ""},
        {"CfgStr = value\r", true, "value", ""},
        {"NoSuch = 1", true, "default", ""},
        {"CfgStr value", false, "default", "CConsoleVar::ParseConfigFileSection(): No equal sign after variable name (CfgStr value)!"},
        {"CfgStr = two words", false, "default",
         "CConsoleVar::ParseConfigFileSection(): Found uncommented text after end of value for variable name (CfgStr = two words)!"},
        {"= value", false, "default", "CConsoleVar::ParseConfigFileSection(): Found a variable name that starts with an '=' (= value)!"},
        {"CfgStr# c", false, "default", "CConsoleVar::ParseConfigFileSection(): No value provided for variable (CfgStr# c)! (1)"},
        {"CfgStr = # c", false, "default", "CConsoleVar::ParseConfigFileSection(): No value provided for variable (CfgStr = # c)! (2)"},
        {"CfgStr =", false, "default", "CConsoleVar::ParseConfigFileSection(): No value provided for variable (CfgStr =)! (2)"},
    };
    for (const Case& c : cases) {
        CConsoleVar::ResetParserSettings();
        // The variable keeps the previous row's text, so it is put back by hand. Rows that assign
        // nothing can then be checked against "default".
        m_Str.SetValue("default");
        Write("line.cfg", std::string(c.line) + "\n");
        std::string error;
        EXPECT_EQ(Run({"-config", "line.cfg"}, &error), c.ok) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        if (c.ok)
            EXPECT_STREQ(m_Str.GetValue(), c.value) << c.line;
        else
            EXPECT_STREQ(m_Str.GetValue(), "default") << c.line;
    }
    // The capture collects over the whole loop, so the warning from the unterminated row is still
    // there.
    EXPECT_TRUE(m_Log.Contains("Quoted value for variable \"CfgStr\" was not terminated with an end-quote!\n"));
}

TEST_F(ConfigTest, UnknownAndUnparsableNamesInFiles)
{
    Write("u.cfg", "NoSuch = 1\n");
    std::string error;
    // The switch applies to names in files as well. Without it the same line is skipped, as the
    // NoSuch row in LineSyntax shows.
    EXPECT_FALSE(Run({"-failonunknownvars", "-config", "u.cfg"}, &error));
    EXPECT_EQ(error, "CConsoleVar::ParseConfigFileSection(): Found unrecognized variable name (NoSuch)!");
    CConsoleVar::ResetParserSettings();
    Write("p.cfg", "CfgBool = perhaps\n");
    error.clear();
    EXPECT_FALSE(Run({"-config", "p.cfg"}, &error));
    // Only the offending value and the variable name are required here, not the exact wording.
    EXPECT_NE(error.find("perhaps"), std::string::npos);
    EXPECT_NE(error.find("CfgBool"), std::string::npos);
}

TEST_F(ConfigTest, SectionHeadsMatchWithoutCaseButWithBlanks)
{
    // Blanks inside the brackets belong to the section name, so these are two different sections.
    // "CLIENT" finds the second and gives 6, " client " finds the first and gives 5.
    Write("s.cfg", "[ Client ]\nCfgInt = 5\n[client]\nCfgInt = 6\n");
    EXPECT_TRUE(Run({"-config", "s.cfg", "-configsection", "CLIENT"}));
    EXPECT_EQ(m_Int.GetValue(), 6);
    CConsoleVar::ResetParserSettings();
    EXPECT_TRUE(Run({"-config", "s.cfg", "-configsection", " client "}));
    EXPECT_EQ(m_Int.GetValue(), 5);
    CConsoleVar::ResetParserSettings();
    EXPECT_TRUE(Run({"-config", "s.cfg", "-configsection", "absent"})); // not found is no error
    Write("h.cfg", "[broken\nCfgInt = 1\n");
    CConsoleVar::ResetParserSettings();
    std::string error;
    // The search for "x" has to read every header on its way, so a broken one fails the parse even
    // though it is not the section asked for.
    EXPECT_FALSE(Run({"-config", "h.cfg", "-configsection", "x"}, &error));
    EXPECT_EQ(error, "CConsoleVar::FindConfigFileSection(): No terminating ] on section header (broken)!");
}

TEST_F(ConfigTest, IncludesNestAndAreReadOnEverySection)
{
    // CfgFloat is assigned only here, two includes below main.cfg, so its value of 4 proves that
    // nesting works.
    std::string inner = Write("inner.cfg", "CfgFloat = 4\n");
    std::string outer = Write("outer.cfg", "#include \"" + inner + "\"\nCfgStr = outer\n");
    Write("main.cfg", "#include \"" + outer + "\" # comment\n"
                      " #include \"nothing.cfg\"\n" // indented: a comment line
                      "#include \"missing.cfg\"\n"
                      "#include noquote\n"
                      "[sec]\n"
                      "#include \"" + outer + "\"\n"
                      "CfgInt = 8\n");
    // Bad includes are logged and skipped, and the parse still succeeds. CfgInt stands after the
    // include in [sec], so its 8 shows that reading returns to the including file.
    EXPECT_TRUE(Run({"-config", "main.cfg", "-configsection", "sec"}));
    EXPECT_EQ(m_Int.GetValue(), 8);
    EXPECT_STREQ(m_Str.GetValue(), "outer");
    EXPECT_FLOAT_EQ(m_Float.GetValue(), 4.0f);
    EXPECT_TRUE(m_Log.Contains("CConsoleVar::GetNextConfigFileLine(): Couldn't find inline include file (missing.cfg)!\n"));
    EXPECT_TRUE(m_Log.Contains("CConsoleVar::GetNextConfigFileLine(): Couldn't find quote after include directive!\n"));
}

TEST_F(ConfigTest, IncludeCyclesAndDeepNestingAreErrors)
{
    std::string self = (m_Dir / "self.cfg").string();
    // The path is built before the file exists, because the file has to contain its own name.
    Write("self.cfg", "#include \"" + self + "\"\nCfgInt = 2\n");
    std::string error;
    EXPECT_FALSE(Run({"-config", "self.cfg"}, &error));
    EXPECT_NE(error.find("includes itself or nests too deeply"), std::string::npos) << error;

    std::string a = (m_Dir / "a.cfg").string(), b = (m_Dir / "b.cfg").string();
    // A cycle through two files: top.cfg reads a.cfg, which reads b.cfg, which reads a.cfg again.
    // Comparing a file only with its direct includer would miss it.
    Write("a.cfg", "#include \"" + b + "\"\n");
    Write("b.cfg", "#include \"" + a + "\"\n");
    Write("top.cfg", "#include \"" + a + "\"\n");
    CConsoleVar::ResetParserSettings();
    EXPECT_FALSE(Run({"-config", "top.cfg"}));

    // A chain of distinct files deeper than the limit.
    for (int i = 0; i < 40; ++i)
        Write("n" + std::to_string(i) + ".cfg", "#include \"" + (m_Dir / ("n" + std::to_string(i + 1) + ".cfg")).string() + "\"\n");
    // Ends the chain with a real assignment, so starting at n0.cfg fails because of its 40 nested
    // includes and not because of a missing file.
    Write("n40.cfg", "CfgInt = 40\n");
    CConsoleVar::ResetParserSettings();
    EXPECT_FALSE(Run({"-config", "n0.cfg"}));
    // Within the limit it works.
    CConsoleVar::ResetParserSettings();
    // From n30.cfg only 10 includes are nested. The limit thus lies somewhere from 10 to 39 and
    // the test does not fix it more closely.
    EXPECT_TRUE(Run({"-config", "n30.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 40);
}

TEST_F(ConfigTest, LongLinesArriveInPiecesOf499)
{
    // 499 characters fill one read; the rest of the line is read as a line of its own.
    std::string value(499 - std::string("CfgStr = ").size(), 'v');
    // "CfgStr = " has 9 characters, so value has 490 and the first piece is exactly 499 long. No
    // newline separates it from "CfgInt = 12"; with a longer read, that text would become part of
    // the string.
    Write("long.cfg", "CfgStr = " + value + "CfgInt = 12\n");
    EXPECT_TRUE(Run({"-config", "long.cfg"}));
    EXPECT_STREQ(m_Str.GetValue(), value.c_str());
    EXPECT_EQ(m_Int.GetValue(), 12);
}

TEST_F(ConfigTest, SecondParseReassignsAndResetsWhatIsNoLongerAssigned)
{
    Write("one.cfg", "CfgInt = 5\nCfgStr = first\n");
    // No ResetParserSettings is called in this test, since it is about what a later parse does to
    // values assigned by an earlier one.
    EXPECT_TRUE(Run({"-config", "one.cfg", "+CfgFloat", "3"}));
    EXPECT_EQ(m_Int.GetValue(), 5);
    // The same file again: values stay (they are assigned again, not reset).
    EXPECT_TRUE(Run({"-config", "one.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 5);
    EXPECT_STREQ(m_Str.GetValue(), "first");
    // A file that no longer assigns CfgStr puts it back to its default; a
    // command-line value is not overridden by the reset.
    Write("two.cfg", "CfgInt = 6\n");
    EXPECT_TRUE(Run({"-config", "two.cfg", "+CfgStr", "cmd"}));
    EXPECT_EQ(m_Int.GetValue(), 6);
    EXPECT_STREQ(m_Str.GetValue(), "cmd");
    EXPECT_TRUE(Run({"-config", "two.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 6);
    Write("three.cfg", "CfgStr = x\n");
    EXPECT_TRUE(Run({"-config", "three.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 1); // back to its default
    EXPECT_STREQ(m_Str.GetValue(), "x");
}

TEST_F(ConfigTest, DevicesAreNotReadAsConfigFiles)
{
    // /dev/zero never ends and never delivers a newline, so reading it as a file would not finish.
    // As an include it is skipped and the next line still counts; as the main config file it is a
    // failure.
    Write("dev.cfg", "#include \"/dev/zero\"\nCfgInt = 3\n");
    EXPECT_TRUE(Run({"-config", "dev.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 3);
    CConsoleVar::ResetParserSettings();
    EXPECT_FALSE(Run({"-config", "/dev/zero"}));
}

// A pipe is refused before it is opened (opening one waits for a writer): as the default
// configuration it is an error, never taken for a missing file; as an include it is skipped.
TEST_F(ConfigTest, PipesAreRefusedWithoutWaiting)
{
    // ASSERT ends the test if no pipe can be made, as the checks below would mean nothing without
    // one.
    ASSERT_EQ(mkfifo((m_Dir / "autoexec.cfg").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((m_Dir / "pipe.cfg").c_str(), 0600), 0);
    Write("with-pipe.cfg", "#include \"pipe.cfg\"\nCfgInt = 4\n");
    // A start that waited would be ended here.
    alarm(20);
    std::string error;
    EXPECT_FALSE(Run({}, &error));
    EXPECT_EQ(error, "CConsoleVar::ParseConfigFile(): Config file (autoexec.cfg) is not a regular file!");
    CConsoleVar::ResetParserSettings();
    EXPECT_TRUE(Run({"-config", "with-pipe.cfg"}));
    EXPECT_EQ(m_Int.GetValue(), 4);
    EXPECT_TRUE(m_Log.Contains("CConsoleVar::GetNextConfigFileLine(): Include file (pipe.cfg) is not a regular file!\n"));
    CConsoleVar::ResetParserSettings();
    // A directory is no configuration either.
    fs::create_directory(m_Dir / "dir.cfg");
    EXPECT_FALSE(Run({"-config", "dir.cfg"}, &error));
    // Cancels the timer. Left running, its signal would end the whole test program during some
    // later test.
    alarm(0);
}
