// The start-up's pieces in-process: the switch walk, the settings rule, the argument texts for the
// clone and the restart, the start failure message and the string table.
#include "launcher/launcherapp.h"
#include "launcher/launcherstrings.h"
#include "libzqbase/logcapture.h"
#include "libzqcrypto/tests/memoryscan.h"
#include "libzqcrypto/zqsecret.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"
#include "platform/process/process.h"
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// timegm reads the fields as UTC, so the date edges in the cases do not move with the machine's
// time zone. tm_year counts from 1900 and tm_mon from 0: Utc(2005, 4, 24) fills in 105, 3 and 24
// at 12:00:00, with minutes and seconds left at zero by the braces.
time_t Utc(int year, int month, int day, int hour = 12)
{
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return timegm(&t);
}

// A fresh start-up state and a working directory of its own for each case.
class LauncherStartup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The start-up state is a global, so values left by an earlier case would otherwise count
        // as this one's.
        g_LauncherStart.Reset();
        std::string tmpl = (fs::temp_directory_path() / "zqlaunch.XXXXXX").string();
        // mkdtemp replaces the X's in the buffer it is given, which is why the template sits in a
        // writable string and the finished name is read back from it.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_oldDir = fs::current_path();
        // The cases use relative names such as options.cfg and LauncherErrors.txt, and the start
        // tests expect program paths below the current directory. Both land in the temporary
        // directory from here on.
        fs::current_path(m_dir);
    }
    void TearDown() override
    {
        // Step out before deleting, so that the process is not left in a directory that no longer
        // exists.
        fs::current_path(m_oldDir);
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, so clean-up cannot fail a
        // case and the reset below still runs.
        fs::remove_all(m_dir, ec);
        g_LauncherStart.Reset();
    }

    // Walks the words the way a start does (the first word is the program).
    void Parse(CLauncherApp& app, std::vector<const char*> words)
    {
        // Held by the fixture so that the pointer array outlives this call. The characters still
        // belong to the caller and must last as long as the app uses them. There is no null after
        // the last pointer, so the count is the array's bound.
        m_words = std::move(words);
        app.SetArguments(static_cast<int>(m_words.size()), m_words.data());
        app.ParseCommandLine();
    }

    std::string m_dir;
    fs::path m_oldDir;
    std::vector<const char*> m_words;
};

void Touch(const std::string& path, time_t mtime)
{
    // The unnamed stream is closed at the end of this statement. The time has to be set after
    // that, since a later write would move the modification time to the present.
    std::ofstream(path) << "x";
    // utimensat takes the access time first and the modification time second; both get the same
    // whole second.
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

} // namespace

TEST_F(LauncherStartup, OwnSwitchesAreTakenOutAndTheRestKeptInOrder)
{
    CLauncherApp app;
    // Switches match in any letter case, and -qlCHAR does the same as the -char used further down.
    // The first -config is swallowed as the value of -qlver, so only the second one, with its file
    // name, reaches the client. The unknown +Verbose and its 3 pass through untouched.
    Parse(app, {"/games/launcher.exe", "-USER", "alice", "-Pwd", "secret word", "-qlCHAR", "Hero", "-qlver", "-config",
                "-config", "my cfg.cfg", "-silent", "-NoPatch", "+Verbose", "3", "-recover"});
    EXPECT_TRUE(g_LauncherStart.m_quickLogin);
    EXPECT_STREQ(g_LauncherStart.m_quickUser, "alice");
    EXPECT_STREQ(g_LauncherStart.m_quickPassword, "secret word");
    EXPECT_STREQ(g_LauncherStart.m_quickCharacter, "Hero");
    EXPECT_TRUE(g_LauncherStart.m_recover);
    EXPECT_FALSE(g_LauncherStart.m_clone);
    EXPECT_TRUE(g_LauncherStart.m_showTerms);
    // The value after -qlver is dropped even though it looks like a switch; the first word stays.
    EXPECT_EQ(app.GetClientWords(),
              (std::vector<std::string>{"/games/launcher.exe", "-config", "my cfg.cfg", "+Verbose", "3"}));
    // An assertion rather than an expectation, because the lines below index the array. The slot
    // after the last word, index 5 here, must hold a null, as argv does.
    ASSERT_EQ(app.GetClientArgumentCount(), 5);
    EXPECT_STREQ(app.GetClientArguments()[2], "my cfg.cfg");
    EXPECT_EQ(app.GetClientArguments()[5], nullptr);
}

// Making a start state (a test's or a bench's fresh one) leaves the password taken at start-up;
// only a reset wipes it.
TEST_F(LauncherStartup, OnlyAResetWipesTheQuickLoginPassword)
{
    g_LauncherStart.Reset();
    strcpy(g_LauncherStart.m_quickPassword, "kept word");
    {
        // The new object shows the password that was written through the global, so the two share
        // its storage. A constructor that cleared it would erase a password already taken from the
        // command line.
        const CLauncherStartState fresh;
        EXPECT_STREQ(fresh.m_quickPassword, "kept word");
    }
    // The second object has been destroyed by now, so this covers the destructor as well as the
    // constructor.
    EXPECT_STREQ(g_LauncherStart.m_quickPassword, "kept word");
    strcpy(g_LauncherStart.m_quickUser, "alice");
    g_LauncherStart.Reset();
    EXPECT_STREQ(g_LauncherStart.m_quickPassword, "");
    EXPECT_STREQ(g_LauncherStart.m_quickUser, "");
}

TEST_F(LauncherStartup, QuickLoginNeedsAllThreeValuesAndNoJustPatch)
{
    struct Case
    {
        std::vector<const char*> m_words;
        bool m_quick;
        bool m_showTerms;
    };
    // The first row is the complete set. The others each spoil one thing: -JustPatch added, which
    // also turns the terms off, a missing -char, a -user with no word after it, and an empty name,
    // which counts as not given.
    const Case cases[] = {
        {{"l", "-user", "a", "-pwd", "b", "-char", "c"}, true, true},
        {{"l", "-user", "a", "-pwd", "b", "-char", "c", "-JustPatch"}, false, false},
        {{"l", "-user", "a", "-pwd", "b"}, false, true},
        {{"l", "-pwd", "b", "-char", "c", "-user"}, false, true},  // -user last: nothing set
        {{"l", "-user", "", "-pwd", "b", "-char", "c"}, false, true},
    };
    for (const Case& c : cases)
    {
        // Without this, a name or password from the row before could complete a row that is meant
        // to lack one.
        g_LauncherStart.Reset();
        CLauncherApp app;
        Parse(app, c.m_words);
        EXPECT_EQ(g_LauncherStart.m_quickLogin, c.m_quick) << c.m_words.size();
        EXPECT_EQ(g_LauncherStart.m_showTerms, c.m_showTerms);
    }
    EXPECT_STREQ(g_LauncherStart.m_quickUser, "");
}

TEST_F(LauncherStartup, OverlongQuickLoginValuesAreRefusedNotCut)
{
    // Has to exist before the walk, since the refusal is logged while the words are being parsed.
    CZQLogCapture capture;
    // 255 characters is the longest value taken and 256 is one too many. The 100000 characters
    // check that a length far past the limit is refused in the same way, leaving the field empty
    // instead of holding the first part.
    std::string longName(255, 'n');
    std::string tooLong(256, 'p');
    std::string huge(100000, 'c');
    CLauncherApp app;
    Parse(app, {"l", "-user", longName.c_str(), "-pwd", tooLong.c_str(), "-char", huge.c_str()});
    EXPECT_EQ(std::string(g_LauncherStart.m_quickUser), longName);  // 255 characters fit
    EXPECT_STREQ(g_LauncherStart.m_quickPassword, "");
    EXPECT_STREQ(g_LauncherStart.m_quickCharacter, "");
    EXPECT_FALSE(g_LauncherStart.m_quickLogin);
    EXPECT_TRUE(capture.Contains("value of -pwd is longer than 255 characters"));
}

// A missing file asks for detection whatever the clock says. An existing file does so when it is
// older than 25 April 2005, 00:00 UTC, and the clock has reached that moment. A file stamped
// exactly then counts as new, and a clock standing exactly there counts as reached.
TEST_F(LauncherStartup, SettingsAutoDetectionDateRule)
{
    const time_t after = Utc(2026, 1, 1);
    struct Case
    {
        const char* m_what;
        time_t m_fileTime;  // 0: no file
        time_t m_now;
        bool m_run;
    };
    const Case cases[] = {
        {"missing file", 0, after, true},
        {"missing file, early clock", 0, Utc(2004, 1, 1), true},
        {"24 April 2005, late in the day", Utc(2005, 4, 24, 23), after, true},
        {"25 April 2005, first second", Utc(2005, 4, 25, 0), after, false},
        {"March 2005", Utc(2005, 3, 31), after, true},
        {"May 2004", Utc(2004, 5, 1), after, true},
        {"recent", Utc(2020, 6, 1), after, false},
        {"old file, clock on 24 April 2005", Utc(2004, 5, 1), Utc(2005, 4, 24, 23), false},
        {"old file, clock on 25 April 2005", Utc(2004, 5, 1), Utc(2005, 4, 25, 0), true},
    };
    for (const Case& c : cases)
    {
        // Removes the file of the previous row, so that the rows with time 0 really run without
        // one.
        unlink("options.cfg");
        if (c.m_fileTime)
            Touch("options.cfg", c.m_fileTime);
        EXPECT_EQ(DecideSettingsAutoDetection("options.cfg", c.m_now), c.m_run) << c.m_what;
    }

    // The start-up takes the current date from the clock.
    zqplatform::CZQManualClock clock(1000, static_cast<int64_t>(Utc(2005, 4, 24)) * 1000);
    // The manual clock is a local object, so the previous clock has to be put back before this
    // function ends.
    zqplatform::IZQClock* previous = zqplatform::SetClock(&clock);
    Touch("options.cfg", Utc(2004, 5, 1));
    CLauncherApp app;
    Parse(app, {"l"});
    EXPECT_FALSE(g_LauncherStart.m_runSettingsAutoDetection);
    // The clock counts milliseconds. Two days on from 24 April 2005, 12:00 is 26 April, 12:00,
    // past the edge, while the file still dates from May 2004; the second walk must therefore turn
    // the flag from false to true.
    clock.Advance(2 * 24 * 3600 * 1000ull);
    Parse(app, {"l"});
    EXPECT_TRUE(g_LauncherStart.m_runSettingsAutoDetection);
    zqplatform::SetClock(previous);
}

TEST_F(LauncherStartup, CloneAndRestartGetTheWordsBack)
{
    std::vector<zqplat::SShellRequest> started;
    std::vector<std::string> handedOver;
    // Stands in for the real program start and returns 0, which the app takes as success. The
    // environment has to be read in here, because the password variable is gone again once the
    // start returns.
    zqplat::ZQShellSink previous = zqplat::SetShellSink([&](const zqplat::SShellRequest& r) {
        started.push_back(r);
        const char* valueP = getenv(LAUNCHER_PASSWORD_ENV);
        handedOver.push_back(valueP ? valueP : "(none)");
        return 0;
    });
    CLauncherApp app;
    // The words are picked to strain the quoting: a backslash path with a space, inner quotes in
    // the password, and an empty word that must survive as a word of its own.
    Parse(app, {"/x/zorvan.exe", "-config", "C:\\my dir\\a.cfg", "-pwd", "two words\"quoted\"", "-CLONE", "-Recover",
                "+Name", "", "-clone"});
    EXPECT_TRUE(app.StartClone());
    EXPECT_TRUE(app.RestartLauncher());
    zqplat::SetShellSink(previous);

    // The password never reaches a command line: the started program finds it in its environment,
    // which keeps it no longer than the start.
    ASSERT_EQ(started.size(), 2u);
    const std::string cwd = fs::current_path().string();
    // The directory comes from the current one, not from the /x/ in the first word.
    EXPECT_EQ(started[0].m_file, cwd + "/zorvan.exe");
    EXPECT_EQ(started[0].m_directory, cwd);
    // Splitting the text again compares words, not one particular way of quoting. The clone keeps
    // every word but the password pair and gets one more -clone at the end, even though two are
    // there already.
    EXPECT_EQ(zqplat::SplitCommandLine(started[0].m_parameters),
              (std::vector<std::string>{"-config", "C:\\my dir\\a.cfg", "-CLONE", "-Recover", "+Name", "", "-clone",
                                        "-clone"}));
    EXPECT_EQ(started[1].m_file, cwd + "/launcher.exe");
    // The restart drops -clone and -recover in any letter case, so the new launcher does not begin
    // as a clone or in recovery.
    EXPECT_EQ(zqplat::SplitCommandLine(started[1].m_parameters),
              (std::vector<std::string>{"-config", "C:\\my dir\\a.cfg", "+Name", ""}));
    // Both starts were given the password, so handing it to the first does not use it up.
    EXPECT_EQ(handedOver, (std::vector<std::string>{"two words\"quoted\"", "two words\"quoted\""}));
    EXPECT_EQ(nullptr, getenv(LAUNCHER_PASSWORD_ENV));
}

TEST_F(LauncherStartup, TheClonesPasswordComesFromTheEnvironmentAndLeavesIt)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> words;
        const char* handedOver;  // null: none
        const char* password;
        bool quickLogin;
        std::vector<std::string> cloneWords;
    };
    // As many characters as the buffer has bytes, which leaves no room for the terminating null,
    // so the value must be refused.
    const std::string tooLong(LAUNCHER_QUICKLOGIN_SIZE, 'p');
    // The words a clone receives show which switches were recognised. In the row where -pwd is the
    // name, it is consumed by -user, so it and the x after it stay in the list; a -pwd at the very
    // end is dropped though it has no value.
    const Case cases[] = {
        {"handed over", {"z", "-user", "a", "-char", "c", "-clone"}, "pw", "pw", true,
         {"-user", "a", "-char", "c", "-clone", "-clone"}},
        {"the command line's wins", {"z", "-user", "a", "-qlpwd", "mine", "-char", "c"}, "pw", "mine", true,
         {"-user", "a", "-char", "c", "-clone"}},
        {"none", {"z", "-user", "a", "-char", "c"}, nullptr, "", false, {"-user", "a", "-char", "c", "-clone"}},
        {"too long", {"z", "-clone"}, tooLong.c_str(), "", false, {"-clone", "-clone"}},
        // A switch taken as another switch's value is no password switch.
        {"-pwd as the name", {"z", "-user", "-pwd", "x"}, nullptr, "", false, {"-user", "-pwd", "x", "-clone"}},
        {"-pwd last", {"z", "a", "-pwd"}, nullptr, "", false, {"a", "-clone"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_LauncherStart.Reset();
        if (c.handedOver)
            setenv(LAUNCHER_PASSWORD_ENV, c.handedOver, 1);
        CLauncherApp app;
        Parse(app, c.words);
        EXPECT_STREQ(c.password, g_LauncherStart.m_quickPassword);
        EXPECT_EQ(c.quickLogin, g_LauncherStart.m_quickLogin);
        // The variable must go even when its value was not used, because the command line had its
        // own or because it was too long. This also keeps it from reaching the next row, which may
        // expect none.
        EXPECT_EQ(nullptr, getenv(LAUNCHER_PASSWORD_ENV));
        EXPECT_EQ(c.cloneWords, zqplat::SplitCommandLine(app.BuildCloneArguments()));
    }
}

// A password given on the command line or handed over in the environment ends up in secret
// storage alone: the program's own argument word is wiped (so /proc/<pid>/cmdline and a dump of the
// stack show none), and so is the variable. The password is only ever held here masked.
TEST_F(LauncherStartup, APasswordTakenFromTheCommandLineOrEnvironmentStaysOnlyInSecretStorage)
{
    // Stepping by 9 through 26 letters does not repeat within 20 steps, so the word has 20
    // different letters and is unlikely to turn up in memory by chance.
    zqtest::MaskedSecret secret;
    // Made masked: no plain copy of it stands on the stack or in the program.
    for (size_t i = 0; i < 20; ++i)
        secret.bytes.push_back(uint8_t(('a' + (i * 9 + 4) % 26) ^ secret.mask));
    // Writes the plain word into the caller's buffer, one byte longer than the word so that the
    // last zero ends the string. Whoever calls this has to see that the buffer is wiped before
    // memory is searched.
    auto unmasked = [&](std::vector<char>& text) {
        text.assign(secret.bytes.size() + 1, 0);
        for (size_t i = 0; i < secret.bytes.size(); ++i)
            text[i] = char(secret.bytes[i] ^ secret.mask);
    };
    for (const bool fromEnvironment : {false, true})
    {
        SCOPED_TRACE(fromEnvironment ? "environment" : "command line");
        g_LauncherStart.Reset();
        std::vector<char> value;
        // Each word gets a string of its own because the app may overwrite its arguments, which
        // string literals would not allow.
        std::string program = "z", user = "-user", name = "a", pwd = "-pwd", character = "-char", c = "c";
        std::vector<char*> words = {program.data(), user.data(), name.data(), character.data(), c.data()};
        if (fromEnvironment)
        {
            unmasked(value);
            setenv(LAUNCHER_PASSWORD_ENV, value.data(), 1);
            // setenv has made its own copy, so this one is wiped here. What the search could still
            // find afterwards is then down to the app.
            ZQWipe(value.data(), value.size());
        }
        else
        {
            unmasked(value);
            words.push_back(pwd.data());
            // The buffer itself is passed, not a copy, and the test does not wipe it. Parsing must
            // do that in place, or the search below finds it.
            words.push_back(value.data());
        }
        CLauncherApp app;
        // Takes char pointers where SetArguments was given const ones; wiping a word in place
        // needs the writable form.
        app.SetWritableArguments(int(words.size()), words.data());
        app.ParseCommandLine();
        EXPECT_TRUE(g_LauncherStart.m_quickLogin);
        EXPECT_EQ(strlen(g_LauncherStart.m_quickPassword), secret.bytes.size());
        // The right text is not enough: the whole length must lie inside secret storage.
        EXPECT_TRUE(ZQSecretStorageHolds(g_LauncherStart.m_quickPassword, secret.bytes.size()));
        EXPECT_EQ(nullptr, getenv(LAUNCHER_PASSWORD_ENV));
        // Searches this very process while the password is still in use, so it has to run before
        // the reset. The secret is handed over masked, so the search pattern is not itself a plain
        // copy.
        const std::vector<zqtest::SecretHit> hits = zqtest::FindSecretInMemory(getpid(), secret);
        EXPECT_TRUE(hits.empty()) << zqtest::Describe(hits);
        // The clone still gets it, in its environment, and the word's place stays out of its words.
        EXPECT_EQ(std::vector<std::string>({"-user", "a", "-char", "c", "-clone"}),
                  zqplat::SplitCommandLine(app.BuildCloneArguments()));
    }
    g_LauncherStart.Reset();
}

TEST_F(LauncherStartup, AFailedStartShowsString179WithTheError)
{
    std::vector<std::string> shown;
    // Answers in place of the user and joins caption and text with a bar, so that one comparison
    // checks both.
    zqplatform::CZQScopedMessageBoxSink sink([&](const char* caption, const char* text, unsigned type) {
        shown.push_back(std::string(caption) + "|" + text);
        EXPECT_EQ(type, zqplatform::ZQ_MB_OK | zqplatform::ZQ_MB_ICONEXCLAMATION);
        return zqplatform::ZQ_IDOK;
    });
    CLauncherApp app;
    Parse(app, {"l"});
    // No zorvan.exe in this directory: the real start fails and says so.
    EXPECT_FALSE(app.StartClone());
    // Any failure counts, not only one that reports 0.
    zqplat::ZQShellSink previous = zqplat::SetShellSink([](const zqplat::SShellRequest&) { return EACCES; });
    // The restart reports its failure with the same string as the clone.
    EXPECT_FALSE(app.RestartLauncher());
    zqplat::SetShellSink(previous);
    ASSERT_EQ(shown.size(), 2u);
    // Code 2 is file not found, from the real attempt to start the missing program.
    EXPECT_EQ(shown[0], "Quellmark|Launcher clone could not be started.  GetLastError() returned error code 2.");
    // The text shows Windows error numbers, not errno: EACCES, which is 13 on Linux, appears as 5,
    // access denied.
    EXPECT_EQ(shown[1], "Quellmark|Launcher clone could not be started.  GetLastError() returned error code 5.");
}

TEST_F(LauncherStartup, MessageBoxAnswersAndLogs)
{
    CZQLogCapture capture;
    int answer = zqplatform::ZQ_IDCANCEL;
    unsigned lastType = 0;
    // The answer is captured by reference, so changing the variable below changes what the next
    // box returns.
    zqplatform::CZQScopedMessageBoxSink sink([&](const char*, const char*, unsigned type) {
        lastType = type;
        return answer;
    });
    EXPECT_FALSE(ShowLauncherMessage("Keep %s retrying?", true));
    EXPECT_EQ(lastType, zqplatform::ZQ_MB_OKCANCEL | zqplatform::ZQ_MB_ICONQUESTION);
    EXPECT_TRUE(ShowLauncherMessage("plain", false));  // without a choice Cancel does not count
    answer = zqplatform::ZQ_IDOK;
    EXPECT_TRUE(ShowLauncherMessage("ok", true));
    auto lines = capture.Lines();
    // Guards the index below; three messages were shown and each should have left a line.
    ASSERT_GE(lines.size(), 3u);
    // Logged as it stands, never used as a format.
    EXPECT_NE(lines[0].m_Text.find("Keep %s retrying?"), std::string::npos);
    EXPECT_EQ(lines[0].m_Channel, 1);
    EXPECT_EQ(lines[0].m_Level, 5);
}

// An error log that cannot be opened leaves the routing as it was (lines would otherwise all go to
// a target without a file) and says why there; one that opens takes every line.
TEST_F(LauncherStartup, ErrorLogRoutesOnlyWhenItOpens)
{
    // Keeps the routing and restores it afterwards; lines still reach the capture's target.
    CZQLogCapture capture(ZQOUT_NOTHING, true);
    COutputRedir* redirP = g_OutputRedirP;
    // Sends every channel and level to nothing first, so that any route changed by the failed open
    // stands out in the loop below.
    redirP->SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_NOTHING);
    const bool wasEnabled = redirP->IsTargetEnabled(ZQOUT_LOGFILE0);
    // Switched off on purpose: a failed open must not switch the target on. The earlier setting is
    // put back at the end, as the output object is shared with other tests.
    redirP->EnableTarget(ZQOUT_LOGFILE0, 0);

    EXPECT_FALSE(OpenLauncherErrorLog("no such dir/LauncherErrors.txt"));
    for (int channel = 0; channel < ZQLOG_CHANNELS; ++channel)
        for (int level = 0; level < ZQLOG_LEVELS; ++level)
            ASSERT_EQ(redirP->GetTarget(channel, level), ZQOUT_NOTHING) << channel << "/" << level;
    EXPECT_FALSE(redirP->IsTargetEnabled(ZQOUT_LOGFILE0));
    EXPECT_TRUE(capture.Contains("Couldn't open the error log (no such dir/LauncherErrors.txt)"));

    ASSERT_TRUE(OpenLauncherErrorLog("LauncherErrors.txt"));
    // Two pairs far apart stand for the whole table, which held nothing but ZQOUT_NOTHING before
    // the open.
    EXPECT_EQ(redirP->GetTarget(1, 5), ZQOUT_LOGFILE0);
    EXPECT_EQ(redirP->GetTarget(18, 1), ZQOUT_LOGFILE0);
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "a line for the error log\n");
    // Closed before the file is read back, and before the fixture deletes the directory.
    redirP->CloseLogFile(ZQOUT_LOGFILE0);
    redirP->EnableTarget(ZQOUT_LOGFILE0, wasEnabled ? 1 : 0);
    std::ifstream in("LauncherErrors.txt");
    // The extra parentheses around the first iterator matter: without them C++ would read this
    // line as the declaration of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("a line for the error log"), std::string::npos) << text;
}

TEST(LauncherStrings, TableHoldsTheStartUpTextsAndOnlyLauncherIds)
{
    EXPECT_STREQ(LoadLauncherString(170), "Quellmark");
    EXPECT_STREQ(LoadLauncherString(212), "Only one instance of the game can be running.");
    EXPECT_STREQ(LoadLauncherString(58112), "System is up to date...");
    EXPECT_STREQ(LoadLauncherString(117),
                 "Incompatible client version. Please quit, restart, and retry with \"Full System Check.\" If problem "
                 "persists, click on the Support button.");
    // The line ends are part of the text: two carriage return and line feed pairs in the middle,
    // but a bare line feed at the end.
    EXPECT_STREQ(LoadLauncherString(120),
                 "A full system check is required.\r\n\r\nThis may be due to a previous interruption or because you "
                 "haven't patched recently.\n");
    // An id without a text gives an empty string, not null. 100 and 275 lie just outside the range
    // the loop below allows.
    EXPECT_STREQ(LoadLauncherString(100), "");
    EXPECT_STREQ(LoadLauncherString(275), "");
    EXPECT_FALSE(HasLauncherString(58111));
    int held = 0;
    // Runs past 65535 so that an id cut to 16 bits would show: 65706 would then be taken for 170
    // and fail the range check.
    for (uint32_t id = 0; id < 70000; ++id)
        if (HasLauncherString(id))
        {
            ++held;
            EXPECT_TRUE((id >= 101 && id <= 274) || id == 58112) << id;
        }
    // An empty table would pass the loop without a single check, so a minimum is asked for. It is
    // well below the 175 ids allowed, because the range may have gaps.
    EXPECT_GE(held, 90);
    char buf[512];
    // This string is used as a format with two text places, filled in the order launcher, then
    // client; a changed text has to keep both.
    snprintf(buf, sizeof(buf), LoadLauncherString(211), "launcher.exe", "zorvan.exe");
    EXPECT_STREQ(buf, "Another instance of the game is already running.  Try closing all instances of launcher.exe and "
                      "zorvan.exe and restart the game.");
}
