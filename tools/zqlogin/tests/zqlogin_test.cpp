// The zqlogin driver as a program against the fake auth server: what it refuses before it
// starts, how soon it ends once the login has failed, and what it keeps of the password.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libzqcrypto/tests/memoryscan.h"
#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"
#include "platform/testing/tempfolder.h"

extern char** environ;

namespace {

std::string SourcePath(const std::string& rel)
{
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

struct ProgramRun
{
    int status = -1;
    std::string output;
};

// Runs zqlogin with the arguments in a directory of its own; its output and exit status.
ProgramRun RunZqlogin(const std::string& args)
{
    const zqtesting::CTempFolder folder("zqlogin_run");
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/tools/zqlogin/zqlogin";
    const std::string cmd = "cd '" + folder.Path() + "' && " + program + " " + args + " 2>&1";
    ProgramRun run;
    if (folder.Path().empty())
        return run;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p))
        run.output += buffer;
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ZqloginProgram, CredentialsLongerThanTheirFieldsAreRefused)
{
    const std::string longText(32, 'a');
    const std::string fits(31, 'a');
    struct Case
    {
        std::string user, password;
    };
    for (const Case& c : {Case{longText, "secret"}, Case{"player", longText}})
    {
        const ProgramRun run = RunZqlogin("--server 127.0.0.1 --port 9 --user " + c.user + " --password " + c.password);
        EXPECT_EQ(2, run.status) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("at most 31 characters")) << run.output;
    }
    // 31 characters are taken (the login then fails on the closed port).
    const ProgramRun run = RunZqlogin("--server 127.0.0.1 --port 9 --timeout 20 --user " + fits + " --password " + fits);
    EXPECT_EQ(1, run.status) << run.output;
}

// A port is read whole: trailing letters, a sign or a number past 65535 are refused, never cut.
TEST(ZqloginProgram, PortsThatAreNoPortNumbersAreRefused)
{
    for (const char* ports : {"--port 9ab", "--port 70000", "--port -9", "--port 0", "--port 9 --margin-port 9ab",
                              "--port 9 --margin-port 70000", "--port 9 --margin-port +9"})
    {
        const ProgramRun run = RunZqlogin(std::string("--server 127.0.0.1 --timeout 20 --user player --password secret ") +
                                          ports);
        EXPECT_EQ(2, run.status) << ports << ": " << run.output;
    }
}

TEST(ZqloginProgram, ARefusedLoginEndsSoonWhenTheServerKeepsTheLinkOpen)
{
    zqauthpeer::Options o;
    std::string error;
    ASSERT_TRUE(zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), o, error)) << error;
    o.keepOpen = true;
    zqauthpeer::CAuthServer server(o);
    ASSERT_TRUE(server.Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
    const uint64_t start = zqplatform::GetTickCount64();
    const ProgramRun run = RunZqlogin("--server 127.0.0.1 --port " + std::to_string(server.GetPort()) +
                               " --timeout 30 --user player --password wrong");
    const uint64_t took = zqplatform::GetTickCount64() - start;
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("ZQLOGINERROR_LOGINREJECTED")) << run.output;
    // Well within the time-out, even on a loaded machine.
    EXPECT_LT(took, 15000u) << run.output;
    server.Stop();
}

// However the password comes (standard input, the environment, the command line), once the login
// is over the program's memory holds it nowhere but in the login's own secret storage: its
// credential record, its reading of the password and the command line's copy are all wiped.
TEST(ZqloginProgram, NoCopyOfThePasswordStaysOnceTheLoginIsOver)
{
    zqauthpeer::Options o;
    std::string error;
    ASSERT_TRUE(zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), o, error)) << error;
    // Distinctive passwords of different lengths (inside a string object and on the heap).
    std::mt19937 random{std::random_device{}()};
    auto distinctive = [&](size_t n) {
        static const char kLetters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::string text = "Zq";
        while (text.size() < n)
            text += kLetters[random() % (sizeof kLetters - 1)];
        return text;
    };
    struct Way
    {
        const char* name;
        std::string password;
    };
    const Way ways[] = {{"stdin", distinctive(20)}, {"environment", distinctive(9)}, {"command line", distinctive(31)}};
    for (const Way& way : ways)
    {
        zqauthpeer::AccountEntry account;
        account.name = std::string("scan") + char('a' + (&way - ways));
        account.password = way.password;
        o.accounts.push_back(account);
    }
    zqauthpeer::CAuthServer server(o);
    ASSERT_TRUE(server.Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/tools/zqlogin/zqlogin";
    // A directory of its own: the program keeps the server's key where it runs.
    const zqtesting::CTempFolder scratch("zqlogin_scan");
    ASSERT_FALSE(scratch.Path().empty());
    const std::string dir = scratch / "run";
    const std::string outputPath = dir + "/output.txt";

    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        const size_t index = size_t(&way - ways);
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer's runtime reads the whole environment into a buffer of its own at
        // start-up and keeps it: a copy the program cannot reach.
        if (index == 1)
            continue;
#endif
        std::vector<std::string> args = {program, "--server", "127.0.0.1", "--port", std::to_string(server.GetPort()),
                                         "--timeout", "60", "--user", std::string("scan") + char('a' + index)};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZQLOGIN_", 0) != 0)
                env.push_back(*e);
        env.push_back("ZQLOGIN_STOP_AFTER_LOGIN=1");
        if (index == 1)
            env.push_back("ZQLOGIN_PASSWORD=" + way.password);
        if (index == 2)
        {
            args.push_back("--password");
            args.push_back(way.password);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ASSERT_EQ(spawned, 0);
        const std::string line = index == 0 ? way.password + "\n" : std::string("\n");
        EXPECT_EQ(::write(input[1], line.data(), line.size()), ssize_t(line.size()));
        ::close(input[1]);

        // Waits for the stop after the login (or the end of a program that never got there).
        int status = 0;
        bool stopped = false, ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopped && !ended && std::chrono::steady_clock::now() < until)
        {
            const pid_t r = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
            if (r == pid)
            {
                stopped = WIFSTOPPED(status);
                ended = !stopped;
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto output = [&] {
            std::ifstream in(outputPath);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        if (!stopped)
        {
            if (!ended)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ADD_FAILURE() << "zqlogin did not stop after its login:\n" << output();
            continue;
        }
        zqtest::MaskedSecret secret;
        for (char c : way.password)
            secret.bytes.push_back(uint8_t(c) ^ secret.mask);
        int unread = 0;
        const std::vector<zqtest::SecretHit> hits = zqtest::FindSecretInMemory(pid, secret, &unread);
        EXPECT_TRUE(hits.empty()) << zqtest::Describe(hits);
        EXPECT_EQ(unread, 0);
        // A scan that reads nothing would find nothing: the program's name is found.
        zqtest::MaskedSecret name;
        for (char c : std::string("scan") + char('a' + index))
            name.bytes.push_back(uint8_t(c) ^ name.mask);
        EXPECT_FALSE(zqtest::FindSecretInMemory(pid, name).empty());

        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
        EXPECT_NE(output().find("event ZQLOGINEVENT_AUTHENTICATED"), std::string::npos) << output();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    server.Stop();
}

} // namespace
