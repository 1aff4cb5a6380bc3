// The zqlogin driver as a program against the fake auth server: what it refuses before it
// starts, and how soon it ends once the login has failed.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"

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
    const std::string dir = testing::TempDir() + "zqlogin_run_" + std::to_string(::getpid());
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/tools/zqlogin/zqlogin";
    const std::string cmd = "mkdir -p " + dir + " && cd " + dir + " && " + program + " " + args + " 2>&1";
    ProgramRun run;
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

} // namespace
