// Runs the built launcher.exe as a player would, in a temporary copy of the installation tree, and
// looks at what it leaves: copied files, the clone's run, message texts and the error log.
//
// The clone (zorvan.exe -clone, the same program) gets as far as the networking start. The tree's
// default auth server name does not resolve, so in these runs it ends by showing string 113 unless
// a test configures a server; that text is how a test sees that the clone ran with its words.
#include "platform/process/process.h"
#include "launcherprocess_testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using launchertest::ReadFile;
using launchertest::WriteFile;

const char kNoNetwork[] = "[Quellmark] Error: Could not initialize internet connection.  You must be connected to the "
                          "internet to play.  The application will now close.";
const char kCloneFailed[] = "[Quellmark] Failed to create a copy of the launcher or a critical support library for "
                            "patching.  If you have a file called Zorvan.exe in your game directory, please make sure "
                            "it is writable.";
const char kWrongProgram[] = "[Quellmark] To enter Quellmark, please run the game from the shortcut created for you "
                             "when the program was installed.";
const char kOneInstance[] = "[Quellmark] Only one instance of the game can be running.";
const char kParentRunning[] = "[Quellmark] Another instance of the game is already running.  Try closing all instances "
                              "of launcher.exe and zorvan.exe and restart the game.";

class LauncherProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        // The leak checker stops a program at its exit with a helper process of the same program
        // file; a launcher starting at that moment would count it as a second instance.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
        const char* gameDirP = getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameDirP, nullptr) << "ZQ_GAME_DIR is not set";
        m_gameDir = gameDirP;
        ASSERT_TRUE(fs::exists(m_gameDir / "launcher.exe"));

        std::string tmpl = (fs::temp_directory_path() / "zqlaunchp.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        // The installation tree's own files and its p_dlls folder.
        fs::create_directory(m_dir / "p_dlls");
        for (const auto& e : fs::directory_iterator(m_gameDir))
            if (e.is_regular_file())
                fs::copy_file(e.path(), m_dir / e.path().filename(), fs::copy_options::overwrite_existing);
        if (fs::exists(m_gameDir / "p_dlls"))
            for (const auto& e : fs::directory_iterator(m_gameDir / "p_dlls"))
                if (e.is_regular_file())
                    fs::copy_file(e.path(), m_dir / "p_dlls" / e.path().filename(),
                                  fs::copy_options::overwrite_existing);
        // The libraries the clone needs, as small stand-ins where the build has none yet.
        for (const char* name : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
            if (!fs::exists(m_dir / "p_dlls" / name))
                WriteFile(m_dir / "p_dlls" / name, std::string("stand-in for ") + name + "\n");
        // Files a first start makes must come from the run, not from the tree.
        for (const char* name : {"zorvan.exe", "mendrel.dll", "patchw32.dll", "dllWebBrowser.dll", "LauncherErrors.txt"})
            fs::remove(m_dir / name);
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs a program in the test directory and waits for it and everything it started.
    std::string Run(const std::string& program, const std::vector<std::string>& args, int* testinitCode = nullptr)
    {
        const fs::path output = m_dir / "test-output.txt";
        fs::remove(output);
        std::vector<std::string> words = {"60000", output.string(), m_dir.string(), program};
        words.insert(words.end(), args.begin(), args.end());

        zqplat::CPlatProcess proc;
        EXPECT_EQ(launchertest::StartTestInit(proc, ZQ_LAUNCHER_TESTINIT, words), 0);
        EXPECT_TRUE(proc.WaitForExit(120000));
        uint32_t code = 99;
        EXPECT_TRUE(proc.GetExitCode(code));
        EXPECT_NE(code, 3u) << "the run timed out";
        if (testinitCode)
            *testinitCode = static_cast<int>(code);
        return ReadFile(output);
    }

    std::string Launcher() const { return (m_dir / "launcher.exe").string(); }
    bool SameFile(const fs::path& a, const fs::path& b) const { return ReadFile(a) == ReadFile(b); }

    fs::path m_gameDir;
    fs::path m_dir;
};

} // namespace

TEST_F(LauncherProcess, FirstStartCopiesItselfAndTheLibrariesAndStartsTheCloneWithItsWords)
{
    // A configuration file whose path has a blank: the clone reads it only if the words arrived whole.
    fs::create_directory(m_dir / "my dir");
    WriteFile(m_dir / "my dir" / "my cfg.cfg", "# nothing to set\n");

    std::string out = Run(Launcher(), {"-config", "my dir/my cfg.cfg", "+NoSuchVariable", "two words"});

    ASSERT_TRUE(fs::exists(m_dir / "zorvan.exe"));
    EXPECT_TRUE(SameFile(m_dir / "zorvan.exe", m_dir / "launcher.exe"));
    EXPECT_NE(fs::status(m_dir / "zorvan.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::last_write_time(m_dir / "zorvan.exe"), fs::last_write_time(m_dir / "launcher.exe"));
    for (const char* name : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
        EXPECT_TRUE(SameFile(m_dir / name, m_dir / "p_dlls" / name)) << name;

    // The clone ran with -clone (no string 104) and read the configuration (else it would have
    // ended silently): it reached the networking start.
    EXPECT_NE(out.find(kNoNetwork), std::string::npos) << out;
    EXPECT_EQ(out.find(kWrongProgram), std::string::npos) << out;
    EXPECT_EQ(out.find(kCloneFailed), std::string::npos) << out;
    // Messages land in the error log too (the clone's, which replaced the first start's).
    std::string log = ReadFile(m_dir / "LauncherErrors.txt");
    EXPECT_NE(log.find("Error: Could not initialize internet connection."), std::string::npos) << log;
    EXPECT_NE(log.find("IZQLoginMediator::Init() failed: LO_NOAUTHSERVERADDR"), std::string::npos) << log;
}

TEST_F(LauncherProcess, WithAnAuthServerConfiguredTheCloneGetsPastTheNetworkingStart)
{
    WriteFile(m_dir / "autoexec.cfg", "AuthServerDNSName = 127.0.0.1\nAuthServerPort = 11000\nUsePelldock = 0\n");
    // Without a display the window cannot open: the clone ends on the networking failure's road.
    std::string out = Run("/bin/sh", {"-c", "unset DISPLAY; ./launcher.exe"});
    const std::string log = ReadFile(m_dir / "LauncherErrors.txt");
    EXPECT_NE(log.find("RunLauncherUI(): no display to open the window on"), std::string::npos) << log;
    EXPECT_EQ(log.find("IZQLoginMediator::Init() failed"), std::string::npos) << log;
}

// Without a display the player is told that the window could not be made, after the reason is
// logged, and not that the network failed.
TEST_F(LauncherProcess, WithoutADisplayThePlayerIsToldTheWindowCouldNotBeCreated)
{
    WriteFile(m_dir / "autoexec.cfg", "AuthServerDNSName = 127.0.0.1\nAuthServerPort = 11000\nUsePelldock = 0\n");
    std::string out = Run("/bin/sh", {"-c", "unset DISPLAY WAYLAND_DISPLAY; ./launcher.exe"});
    const char kNoWindow[] = "Error: Could not create the launcher window.  The application will now close.";
    EXPECT_NE(out.find(std::string("[Quellmark] ") + kNoWindow), std::string::npos) << out;
    EXPECT_EQ(out.find(kNoNetwork), std::string::npos) << out;
    const std::string log = ReadFile(m_dir / "LauncherErrors.txt");
    size_t reason = log.find("RunLauncherUI(): no display to open the window on");
    ASSERT_NE(reason, std::string::npos) << log;
    EXPECT_NE(log.find(kNoWindow, reason), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not initialize internet connection"), std::string::npos) << log;
}

// A start that ends in a message box tells its caller it failed.
TEST_F(LauncherProcess, StartsEndingInAMessageBoxExitWithAFailureStatus)
{
    struct Case
    {
        const char* m_what;
        const char* m_command;
        const char* m_message;
    };
    const Case cases[] = {
        {"no patch library to copy", "rm p_dlls/mendrel.dll; ./launcher.exe", kCloneFailed},
        {"clone started by hand", "cp launcher.exe zorvan.exe; ./zorvan.exe", kWrongProgram},
        {"no auth server", "cp launcher.exe zorvan.exe; ./zorvan.exe -clone", kNoNetwork},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        std::string out = Run("/bin/sh", {"-c", std::string(c.m_command) + "; echo \"status=$?\""});
        EXPECT_NE(out.find(c.m_message), std::string::npos) << out;
        EXPECT_NE(out.find("status=1"), std::string::npos) << out;
    }
}

TEST_F(LauncherProcess, AConsoleVariableFailureEndsTheStartWithoutAMessage)
{
    // A configuration file that does not exist fails the console-variable step before the clone
    // step: nothing is copied and nothing is shown. (This is also what a clone whose words came
    // apart would do with the path of the case above.)
    std::string out = Run(Launcher(), {"-config", "no such dir/x.cfg"});
    EXPECT_FALSE(fs::exists(m_dir / "zorvan.exe"));
    EXPECT_EQ(out.find("[Quellmark]"), std::string::npos) << out;
}

// A broken autoexec.cfg ends the start at once: no message, nothing copied, the reason in the error
// log (whatever Verbose says) and a failure status.
TEST_F(LauncherProcess, BrokenAutoexecEndsTheStartWithTheReasonAndAFailureStatus)
{
    struct Case
    {
        const char* m_what;
        const char* m_config;  // null: a pipe
        const char* m_switch;
        const char* m_reason;
    };
    const Case cases[] = {
        {"unknown line", "this is not a setting\n", "", "No equal sign after variable name (this"},
        {"self-include", "#include \"autoexec.cfg\"\n", "", "includes itself or nests too deeply"},
        {"unknown variable", "NoSuchVariable = 1\n", "-failonunknownvars",
         "Found unrecognized variable name (NoSuchVariable)"},
        {"pipe", nullptr, "", "Config file (autoexec.cfg) is not a regular file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        fs::remove(m_dir / "autoexec.cfg");
        fs::remove(m_dir / "LauncherErrors.txt");
        if (c.m_config)
            WriteFile(m_dir / "autoexec.cfg", c.m_config);
        else
            ASSERT_EQ(mkfifo((m_dir / "autoexec.cfg").c_str(), 0600), 0);
        const auto start = std::chrono::steady_clock::now();
        std::string out = Run("/bin/sh", {"-c", std::string("./launcher.exe ") + c.m_switch + "; echo \"status=$?\""});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_NE(out.find("status=1"), std::string::npos) << out;
        EXPECT_EQ(out.find("[Quellmark]"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(m_dir / "zorvan.exe"));
        const std::string log = ReadFile(m_dir / "LauncherErrors.txt");
        EXPECT_NE(log.find(c.m_reason), std::string::npos) << log;
    }
}

// launcher.exe brings its own counted allocation functions, so every block of the process is
// counted.
TEST_F(LauncherProcess, LauncherDefinesTheCountedAllocationFunctions)
{
    std::string out = Run("/bin/sh", {"-c", "nm -D --defined-only ./launcher.exe"});
    for (const char* symbol : {" _Znwm\n", " _Znam\n", " _ZdlPv\n", " _ZdaPv\n", " _ZnwmRKSt9nothrow_t\n"})
        EXPECT_NE(out.find(symbol), std::string::npos) << symbol << out.substr(0, 2000);
}

TEST_F(LauncherProcess, UnchangedTargetsAreLeftAndReadOnlyOnesMadeWritable)
{
    Run(Launcher(), {});
    ASSERT_TRUE(fs::exists(m_dir / "dllWebBrowser.dll"));

    // Same size and time as its source but other bytes: a later start must leave it alone.
    const fs::path browser = m_dir / "dllWebBrowser.dll";
    auto when = fs::last_write_time(browser);
    std::string changed = ReadFile(browser);
    ASSERT_FALSE(changed.empty());
    changed[0] = static_cast<char>(changed[0] ^ 0x20);
    WriteFile(browser, changed);
    fs::last_write_time(browser, when);

    // A read-only zorvan.exe of another size: made writable and overwritten.
    const fs::path clone = m_dir / "zorvan.exe";
    WriteFile(clone, "old clone");
    fs::permissions(clone, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    std::string out = Run(Launcher(), {});
    EXPECT_EQ(ReadFile(browser), changed);
    EXPECT_TRUE(SameFile(clone, m_dir / "launcher.exe"));
    EXPECT_NE(fs::status(clone).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(out.find(kNoNetwork), std::string::npos) << out;
}

TEST_F(LauncherProcess, MissingMendrelGivesString105AfterTheOtherCopies)
{
    fs::remove(m_dir / "p_dlls" / "mendrel.dll");
    std::string out = Run(Launcher(), {});
    EXPECT_NE(out.find(kCloneFailed), std::string::npos) << out;
    EXPECT_EQ(out.find(kNoNetwork), std::string::npos) << out;  // no clone was started
    EXPECT_TRUE(fs::exists(m_dir / "zorvan.exe"));
    EXPECT_TRUE(fs::exists(m_dir / "patchw32.dll"));
    EXPECT_TRUE(fs::exists(m_dir / "dllWebBrowser.dll"));
    EXPECT_FALSE(fs::exists(m_dir / "mendrel.dll"));
    EXPECT_NE(ReadFile(m_dir / "LauncherErrors.txt").find("Failed to create a copy of the launcher"), std::string::npos);
}

// The copy of the program file failing half-way (a full disk; here the file-size limit) ends the
// start with string 105 and leaves no piece of zorvan.exe; the libraries, which fit, are copied.
TEST_F(LauncherProcess, ACloneCopyFailingHalfWayLeavesNoPieceOfIt)
{
    uintmax_t largest = 0;
    for (const auto& e : fs::directory_iterator(m_dir / "p_dlls"))
        largest = std::max(largest, fs::file_size(e.path()));
    const uintmax_t program = fs::file_size(m_dir / "launcher.exe");
    ASSERT_GT(program, largest + 65536) << "the program file must be the largest copy";
    const std::string limit = std::to_string((program + largest) / 2);
    std::string out = Run("/bin/sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=" + limit + " ./launcher.exe"});
    EXPECT_NE(out.find(kCloneFailed), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(m_dir / "zorvan.exe"));
    for (const char* name : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
        EXPECT_TRUE(SameFile(m_dir / name, m_dir / "p_dlls" / name)) << name;
    for (const auto& e : fs::directory_iterator(m_dir))
        EXPECT_NE(e.path().filename().string().rfind(".zqcopy", 0), 0u) << "left behind: " << e.path();
    EXPECT_NE(ReadFile(m_dir / "LauncherErrors.txt").find("copy of"), std::string::npos);
}

TEST_F(LauncherProcess, ZorvanWithoutCloneGivesString104)
{
    fs::copy_file(m_dir / "launcher.exe", m_dir / "zorvan.exe");
    std::string out = Run((m_dir / "zorvan.exe").string(), {"+Anything", "1"});
    EXPECT_NE(out.find(kWrongProgram), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(m_dir / "mendrel.dll"));
    EXPECT_NE(ReadFile(m_dir / "LauncherErrors.txt").find("To enter Quellmark"), std::string::npos);
}

TEST_F(LauncherProcess, ASecondLauncherGivesString212)
{
    // Another program file named launcher.exe that keeps running.
    fs::create_directory(m_dir / "other");
    fs::copy_file("/bin/sleep", m_dir / "other" / "launcher.exe");
    const std::string script =
        "./other/launcher.exe 60 & p=$!; i=0; "
        "while [ $i -lt 1000 ] && [ \"$(readlink /proc/$p/exe)\" != \"$PWD/other/launcher.exe\" ]; do "
        "i=$((i+1)); sleep 0.01; done; "
        "./launcher.exe; kill $p";
    std::string out = Run("/bin/sh", {"-c", script});
    EXPECT_NE(out.find(kOneInstance), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(m_dir / "zorvan.exe"));
}

TEST_F(LauncherProcess, CloneWhoseParentLauncherKeepsRunningGivesString211)
{
    // The clone's parent is a program named launcher.exe that waits for the clone to end.
    fs::copy_file(m_dir / "launcher.exe", m_dir / "zorvan.exe");
    fs::create_directory(m_dir / "parent");
    fs::copy_file("/bin/sh", m_dir / "parent" / "launcher.exe");
    auto start = std::chrono::steady_clock::now();
    std::string out = Run((m_dir / "parent" / "launcher.exe").string(), {"-c", "./zorvan.exe -clone; true"});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(out.find(kParentRunning), std::string::npos) << out;
    EXPECT_EQ(out.find(kNoNetwork), std::string::npos) << out;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

// The runs below need the steps after the start-up: the installation's launcher.exe is replaced by
// the same start-up with stand-ins for networking, user interface and game client, which print
// each start's words ("start: <program>|word|word...").
class LauncherProcessStandIn : public LauncherProcess
{
protected:
    void SetUp() override
    {
        LauncherProcess::SetUp();
        if (HasFatalFailure())
            return;
        fs::remove(m_dir / "launcher.exe");
        fs::copy_file(ZQ_LAUNCHER_STANDIN, m_dir / "launcher.exe");
    }

    static std::vector<std::string> Starts(const std::string& out)
    {
        std::vector<std::string> starts;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("start: ", 0) == 0)
                starts.push_back(line.substr(7));
        return starts;
    }
};

TEST_F(LauncherProcessStandIn, RestartDropsCloneAndRecoverAndKeepsEveryOtherWord)
{
    fs::create_directory(m_dir / "my dir");
    WriteFile(m_dir / "my dir" / "my cfg.cfg", "# nothing to set\n");
    WriteFile(m_dir / "restart-once", "");

    std::string out = Run(Launcher(), {"-config", "my dir/my cfg.cfg", "-Recover", "+NoSuchVariable",
                                       "two  \"words\"", "-justpatch"});

    // First start, its clone, the launcher the clone restarts, and that launcher's clone.
    const std::string config = "|-config|my dir/my cfg.cfg", rest = "|+NoSuchVariable|two  \"words\"|-justpatch";
    EXPECT_EQ(Starts(out), (std::vector<std::string>{
                               "launcher.exe" + config + "|-Recover" + rest,
                               "zorvan.exe" + config + "|-Recover" + rest + "|-clone",
                               "launcher.exe" + config + rest,
                               "zorvan.exe" + config + rest + "|-clone",
                           }))
        << out;
    EXPECT_FALSE(fs::exists(m_dir / "restart-once"));
    EXPECT_EQ(out.find("[Quellmark]"), std::string::npos) << out;
}

TEST_F(LauncherProcessStandIn, SettingsAutoDetectionFollowsTheOptionsFileDate)
{
    WriteFile(m_dir / "play", "");
    struct Case
    {
        const char* m_what;
        int m_day;  // of April 2005 at 23:59:59 UTC; 0: no options.cfg
        const char* m_decision;
    };
    const Case cases[] = {
        {"missing options.cfg", 0, "run"},
        {"24 April 2005", 24, "run"},
        {"25 April 2005", 25, "skip"},
    };
    for (const Case& c : cases)
    {
        fs::remove(m_dir / "options.cfg");
        if (c.m_day)
        {
            WriteFile(m_dir / "options.cfg", "");
            struct tm t{};
            t.tm_year = 2005 - 1900;
            t.tm_mon = 3;
            t.tm_mday = c.m_day;
            t.tm_hour = 23;
            t.tm_min = 59;
            t.tm_sec = 59;
            struct timespec times[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (m_dir / "options.cfg").c_str(), times, 0), 0);
        }
        // A clone started directly: it goes straight to the user interface and the game client.
        std::string out = Run(Launcher(), {"-clone"});
        EXPECT_NE(out.find(std::string("settings auto-detection: ") + c.m_decision), std::string::npos)
            << c.m_what << "\n"
            << out;
    }
}
