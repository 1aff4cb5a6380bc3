// The game-client start and the crash-report hand-off in a launcher process: a headless player logs
// in against the fake auth server and chooses Play; the launcher loads the client.dll and cres.dll
// stand-ins of the installation tree and runs the client, which plays the margin side against the
// fake margin server and writes what it saw to client-standin.log. A recorder in place of the
// crash reporter writes the words and the password variable it was started with.
#include "peers/authserver/authserver.h"
#include "peers/marginserver/marginserver.h"
#include "platform/process/process.h"
#include "launcherprocess_testutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using launchertest::ReadFile;
using launchertest::WriteFile;

std::string SourcePath(const std::string& rel)
{
    const char* rootP = std::getenv("ZQ_SOURCE_DIR");
    return std::string(rootP ? rootP : ZQ_SOURCE_ROOT) + "/" + rel;
}

// Position of a text in a log, npos when absent.
size_t At(const std::string& log, const std::string& text) { return log.find(text); }

class GameClientProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* gameDirP = getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameDirP, nullptr) << "ZQ_GAME_DIR is not set";
        const fs::path gameDir = gameDirP;
        std::string tmpl = (fs::temp_directory_path() / "zqgamecl.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_Dir = tmpl;
        for (const char* name : {"client.dll", "cres.dll"})
            fs::copy_file(gameDir / name, m_Dir / name);
        fs::copy_file(ZQ_REPORTER_RECORDER, m_Dir / "scathel.exe");

        zqauthpeer::Options data;
        std::string error;
        ASSERT_TRUE(zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), data, error)) << error;
        m_Auth = std::make_unique<zqauthpeer::CAuthServer>(data);
        ASSERT_TRUE(m_Auth->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        zqmarginpeer::Options margin;
        margin.data = data;
        margin.authPublicKeyPem = m_Auth->GetServerPublicKeyPem();
        margin.listeners = {{"127.0.0.2", {}}, {"127.0.0.3", {}}, {"127.0.0.4", {}}};
        margin.udpReplyStatus = 0;
        margin.gameMessageId = 100;
        m_Margin = std::make_unique<zqmarginpeer::CMarginServer>(margin);
        ASSERT_TRUE(m_Margin->Start(0, error)) << error;

        WriteFile(m_Dir / "hosts.ini", "Amberfall 127.0.0.2\nBrightwater 127.0.0.3\nCindermoor 127.0.0.4\n");
        Player(0, 0);
    }

    void TearDown() override
    {
        if (m_Margin)
            m_Margin->Stop();
        if (m_Auth)
            m_Auth->Stop();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(m_Dir, ec);
        else
            fprintf(stderr, "kept %s\n", m_Dir.c_str());
    }

    void Player(int world, int character)
    {
        WriteFile(m_Dir / "player.ini", "user player\npassword secret\nworld " + std::to_string(world) +
                                            "\ncharacter " + std::to_string(character) + "\n");
    }

    // Runs the launcher with the client in a mode, and every process it leaves behind to its end;
    // returns what it printed (its messages among it).
    std::string Run(const std::string& mode, const std::vector<std::string>& extra = {})
    {
        const fs::path output = m_Dir / "run-output.txt";
        fs::remove(output);
        std::vector<std::string> words = {"60000", output.string(), m_Dir.string(), ZQ_LAUNCHER_PLAY, "-clone",
                                          "-ignoreunknownvars", "+AuthServerDNSName", "127.0.0.1",
                                          "+AuthServerPort", std::to_string(m_Auth->GetPort()),
                                          "+MarginServerPort", std::to_string(m_Margin->GetPort()),
                                          "+MarginServerDNSSuffix", "", "+UsePelldock", "0",
                                          "+ClientStandIn", mode};
        words.insert(words.end(), extra.begin(), extra.end());
        zqplat::CPlatProcess process;
        EXPECT_EQ(launchertest::StartTestInit(process, ZQ_LAUNCHER_TESTINIT, words), 0);
        EXPECT_TRUE(process.WaitForExit(120000));
        uint32_t code = 99;
        EXPECT_TRUE(process.GetExitCode(code));
        EXPECT_NE(code, 3u) << "the run timed out";
        const std::string printed = ReadFile(output);
        // A checked build's findings in the launcher or the client fail the run.
        EXPECT_EQ(printed.find("runtime error:"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("AddressSanitizer"), std::string::npos) << printed;
        return printed;
    }

    std::string ClientLog() const { return ReadFile(m_Dir / "client-standin.log"); }
    std::string ErrorLog() const { return ReadFile(m_Dir / "LauncherErrors.txt"); }

    // The records of every reporter started, in no particular order.
    std::vector<std::string> Reports() const
    {
        std::vector<std::string> reports;
        for (const auto& entry : fs::directory_iterator(m_Dir))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("reporter-", 0) == 0 && entry.path().extension() == ".txt")
                reports.push_back(ReadFile(entry.path()));
        }
        return reports;
    }

    // Nothing crashed: no dump was written and no reporter started.
    void ExpectNoCrash() const
    {
        EXPECT_TRUE(Reports().empty());
        for (const auto& entry : fs::directory_iterator(m_Dir))
            EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
    }

    fs::path m_Dir;
    std::unique_ptr<zqauthpeer::CAuthServer> m_Auth;
    std::unique_ptr<zqmarginpeer::CMarginServer> m_Margin;
};

TEST_F(GameClientProcess, ClientPlaysTheMarginSideThroughEverySlotAndTheExitClosesInOrder)
{
    Player(1, 1);  // Brightwater; the account's second character
    const std::string output = Run("play", {"+Verbose", "7"});
    EXPECT_EQ(output.find("[Quellmark]"), std::string::npos) << output;
    const std::string log = ClientLog();
    // What the launcher handed over: its words after its own switches, both modules, the selection.
    EXPECT_NE(At(log, "init words=16 program=launcher_play selection=0x01000001 quick=0"), std::string::npos) << log;
    EXPECT_NE(At(log, "word +ClientStandIn\nword play\n"), std::string::npos) << log;
    EXPECT_EQ(At(log, "word -clone"), std::string::npos) << log;
    for (const char* proof : {"client-module self", "resource-module cres.dll stand-in",
                              // The mediator's slots, each by an answer only it gives.
                              "slot1 CZQLoginMediator", "slot5 1", "slot24 player", "slot63 3 slot64 Brightwater",
                              "slot55 2 slot56 Brenna", "slot58 7", "slot89 0", "slot75 holder slot76 value",
                              // The engine's fixed answers and its pump, bound to the launcher.
                              "engine11 0 engine12 0 0", "pump 0",
                              // The margin side: session, load, the UDP session through our objects.
                              "event 18", "slot84 1", "event 9", "event 11", "value8", "hook15", "transport18",
                              "info13", "transport11 127.0.0.3:7000 values=hook failover=0", "event 23",
                              "slot96 0 id=1002 a=7 b=9", "event 24", "slot16 1", "slot62 name=Brenna constant=4096 id=1002",
                              "slot32 1 slot43 6000", "hook4 message=100", "slot72 again", "term", "slot90 0"})
        EXPECT_NE(At(log, std::string(proof) + "\n"), std::string::npos) << proof << "\n" << log;
    EXPECT_EQ(At(log, "error"), std::string::npos) << log;
    // The diagnostic report was missing, so the start wrote it.
    EXPECT_FALSE(ReadFile(m_Dir / "DXDiagOutput.txt").empty());

    // The exit: the margin link the client left closed and waited for, then the engine, then the
    // mediator.
    const std::string errors = ErrorLog();
    const size_t closed = At(errors, "Done waiting for event# 15, result = OK");
    const size_t engine = At(errors, "TCP engine deleted");
    const size_t mediator = At(errors, "login mediator terminated");
    ASSERT_NE(closed, std::string::npos) << errors;
    ASSERT_NE(engine, std::string::npos) << errors;
    ASSERT_NE(mediator, std::string::npos) << errors;
    EXPECT_LT(closed, engine);
    EXPECT_LT(engine, mediator);
}

TEST_F(GameClientProcess, NewCharacterRowIsSentAsCharacter255)
{
    Player(2, -1);
    Run("no-run");
    EXPECT_NE(At(ClientLog(), "selection=0xff000002"), std::string::npos) << ClientLog();
}

TEST_F(GameClientProcess, EachFailureShowsItsTextAndTheExitStepStillRuns)
{
    struct Case
    {
        const char* m_Mode;
        const char* m_Library;  // a client.dll to use instead, "" to remove it, null for the stand-in
        const char* m_Message;  // null: nothing shown
        bool m_Terminated;      // TermClientDLL was called
    };
    const std::string noerror = ZQ_CLIENT_NOERROR;
    const Case cases[] = {
        {"fail-init", nullptr,
         "[Quellmark] The file client.dll could not be setup properly.\n\nasked to fail in InitClientDLL\n\nThe "
         "application is now shutting down.",
         false},
        {"fail-run", nullptr,
         "[Quellmark] An error occured while running client.dll.\n\nasked to fail in RunClientDLL\n\nThe application "
         "is now shutting down.",
         false},
        {"fail-term", nullptr, "[Quellmark] Warning! client.dll did not terminate properly.", true},
        {"no-run", noerror.c_str(),
         "[Quellmark] The file client.dll could not be initialized properly.\nThe application is now shutting down.",
         false},
        {"no-run", "",
         "[Quellmark] The file client.dll could not be found, or an error occured while loading it!\nThe application "
         "is now shutting down.",
         false},
    };
    const std::string standIn = ReadFile(m_Dir / "client.dll");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_Mode) + " " + (c.m_Library ? c.m_Library : "stand-in"));
        fs::remove(m_Dir / "client-standin.log");
        fs::remove(m_Dir / "client.dll");
        if (!c.m_Library)
            WriteFile(m_Dir / "client.dll", standIn);
        else if (*c.m_Library)
            fs::copy_file(c.m_Library, m_Dir / "client.dll");
        const std::string output = Run(c.m_Mode);
        EXPECT_NE(output.find(c.m_Message), std::string::npos) << output;
        EXPECT_EQ(ClientLog().find("term\n") != std::string::npos, c.m_Terminated) << ClientLog();
        EXPECT_NE(At(ErrorLog(), "login mediator terminated"), std::string::npos);
    }
    // A library that cannot be loaded: the system's own text comes first.
    const std::string output = Run("no-run");
    EXPECT_LT(output.find("client.dll"), output.find("could not be found")) << output;
}

TEST_F(GameClientProcess, MissingResourceLibraryEndsTheStartSilently)
{
    fs::remove(m_Dir / "cres.dll");
    const std::string output = Run("play");
    EXPECT_EQ(output.find("[Quellmark]"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(m_Dir / "client-standin.log"));
    EXPECT_NE(At(ErrorLog(), "login mediator terminated"), std::string::npos);
}

// The client registered an observer and left it there: the exit step's close of the margin link
// must not call into the library that is gone by then.
TEST_F(GameClientProcess, AnObserverTheClientLeftIsLetGoWithTheClient)
{
    const std::string output = Run("keep-observer", {"+Verbose", "7"});
    const std::string log = ClientLog();
    EXPECT_NE(At(log, "slot89 0\n"), std::string::npos) << log;
    EXPECT_NE(At(log, "slot72 again\n"), std::string::npos) << log;
    EXPECT_EQ(At(log, "slot90"), std::string::npos) << log;
    EXPECT_NE(At(output, "launcher_testinit: exit code 0\n"), std::string::npos) << output;
    ExpectNoCrash();
    const std::string errors = ErrorLog();
    EXPECT_NE(At(errors, "client.dll left 1 login observer registered"), std::string::npos) << errors;
    EXPECT_NE(At(errors, "Done waiting for event# 15, result = OK"), std::string::npos) << errors;
    EXPECT_NE(At(errors, "login mediator terminated"), std::string::npos) << errors;
}

// A client that ends the process itself, with exit() while the engine's threads and the margin
// link still live: the process ends with the client's code by the quick road (the ordinary
// teardown, which would destroy the client's statics, never runs), and nothing crashes on the way.
TEST_F(GameClientProcess, AClientThatCallsExitEndsTheProcessWithItsCode)
{
    const std::string output = Run("exit-run");
    EXPECT_NE(At(ClientLog(), "exit 42\n"), std::string::npos) << ClientLog();
    EXPECT_EQ(At(ClientLog(), "static teardown"), std::string::npos) << ClientLog();
    EXPECT_NE(At(ErrorLog(), "exit(42) while the launcher's threads run: the process ends now, without its teardown"),
              std::string::npos)
        << ErrorLog();
    EXPECT_NE(At(output, "launcher_testinit: exit code 42\n"), std::string::npos) << output;
    ExpectNoCrash();
    EXPECT_EQ(At(ErrorLog(), "CRASH"), std::string::npos) << ErrorLog();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

std::string ExpectedReport(const std::string& intro, const std::string& files)
{
    return "arg +AppName\narg launcher\narg +AppVersion\narg 0.1\narg +Intro\narg " + intro +
           "\narg +Username\narg player\narg +PromptForSecurId\narg 0\narg +DmpFiles\narg " + files +
           "\narg +CrashDumpDir\narg .\nenv secret\n";
}

TEST_F(GameClientProcess, CrashWhileShuttingDownHandsTheDumpsToTheReporterUnlessSwitchedOff)
{
    // Switched off: the crash after a good run writes nothing and starts nothing.
    Run("crash-term", {"+EnableShutdownCrashDumps", "0"});
    EXPECT_NE(At(ClientLog(), "crash\n"), std::string::npos);
    EXPECT_TRUE(Reports().empty());
    for (const auto& entry : fs::directory_iterator(m_Dir))
        EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();

    fs::remove(m_Dir / "client-standin.log");
    Run("crash-term");
    EXPECT_NE(At(ClientLog(), "crash\n"), std::string::npos);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], ExpectedReport("Quellmark client crashed.  ",
                                         ".\\Qorl_Launcher_0.1_crash_0.dmp;.\\LauncherErrors_0.txt"));
    EXPECT_TRUE(fs::exists(m_Dir / "Qorl_Launcher_0.1_crash_0.dmp"));
}

TEST_F(GameClientProcess, DumpsOfAnEarlierCrashGoToTheReporterAtTheNextLogin)
{
    for (const char* name : {"Qorl_Launcher_0.1_crash_3.dmp", "Qorl_Launcher_0.1_crash_12.dmp",
                             "LauncherErrors_3.txt", "LauncherErrors_12.txt", "LauncherErrors_13.txt"})
        WriteFile(m_Dir / name, "earlier crash\n");
    // A value with blanks and quotes stays one word.
    Run("no-run", {"+EnableCrashDumpUploads", "1"});
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], ExpectedReport("Quellmark client crashed at some point in the past and the crash info "
                                         "was never submitted.  ",
                                         ".\\Qorl_Launcher_0.1_crash_12.dmp;.\\Qorl_Launcher_0.1_crash_3.dmp;"
                                         ".\\LauncherErrors_12.txt;.\\LauncherErrors_3.txt"));

    // Switched off, the login starts nothing.
    for (const auto& entry : fs::directory_iterator(m_Dir))
        if (entry.path().filename().string().rfind("reporter-", 0) == 0)
            fs::remove(entry.path());
    Run("no-run", {"+EnableCrashDumpUploads", "0"});
    EXPECT_TRUE(Reports().empty());
}

#endif

} // namespace
