// The fake service's own DES against the openssl command line, and the
// program serving a login to the real client over loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libpelldockapi/client/pelldockapiclient.h"
#include "peers/operatorserver/operatorserver.h"
#include "platform/clock/clock.h"
#include "platform/testing/tempfolder.h"

using namespace zqoperatorpeer;

namespace {

// Two lowercase digits per byte, the form openssl takes for -K and -iv; the third character of the
// buffer is for the NUL.
std::string Hex(const Bytes& bytes)
{
    std::string out;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        out += digits;
    }
    return out;
}

// DES-CBC without padding through `openssl enc` (legacy provider), IV = key.
Bytes OpensslDes(const Bytes& key, const Bytes& input, bool decrypt)
{
    const zqtesting::CTempFolder folder("opdes");
    if (folder.Path().empty())
        return {};
    const std::string in = folder / "in", out = folder / "out";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before openssl opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    const std::string cmd = "openssl enc -des-cbc -provider legacy -provider default -nopad" +
                            std::string(decrypt ? " -d" : "") + " -K " + Hex(key) + " -iv " + Hex(key) + " -in '" +
                            in + "' -out '" + out + "' 2>/dev/null";
    // A failed command gives an empty result, which the comparisons in the test then report as a
    // mismatch.
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream file(out, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Checks each direction against an independent implementation, so an error made alike in
// EncryptField and DecryptField cannot cancel out. The texts run from empty to 31 characters, the
// longest that still leaves a NUL in the field.
TEST(OperatorServerDes, FieldsMatchTheOpensslCommand)
{
    const Bytes key = ServiceDesKey();
    ASSERT_EQ(key.size(), 8u);
    for (const std::string& text : std::vector<std::string>{"", "secret", "S000000000000001", std::string(31, 'q')}) {
        SCOPED_TRACE(text);
        const Bytes field = EncryptField(text);
        ASSERT_EQ(field.size(), 32u);
        Bytes plain(text.begin(), text.end());
        plain.resize(32, 0);
        EXPECT_EQ(Hex(OpensslDes(key, field, true)), Hex(plain));
        EXPECT_EQ(Hex(OpensslDes(key, plain, false)), Hex(field));
        std::string back;
        ASSERT_TRUE(DecryptField(field, back));
        EXPECT_EQ(back, text);
    }
    std::string text;
    // One byte short of a full field has to be refused.
    EXPECT_FALSE(DecryptField(Bytes(31, 0), text));
}

// The program on pipes: our end of its standard input keeps it running.
class CProgram
{
public:
    explicit CProgram(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        // Both pipes exist before the fork, so parent and child each hold all four ends and must
        // close the ones they do not use.
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept the writing end of its own standard input, it would never see end
            // of file when the parent closes its end.
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, the child holds the last writing end, so ReadPort sees
        // end of file instead of blocking if the program dies early.
        close(out[1]);
        m_Stdin = in[1];
        m_Stdout = fdopen(out[0], "r");
    }
    ~CProgram()
    {
        // Closing standard input is what tells the program to end, so it comes before waitpid; the
        // other way round the wait would not return. This relies on the program having been
        // started with --until-stdin-closes.
        if (m_Stdin >= 0)
            close(m_Stdin);
        if (m_Pid > 0) {
            int status = 0;
            waitpid(m_Pid, &status, 0);
        }
        if (m_Stdout)
            fclose(m_Stdout);
    }
    // Blocks until the program prints its port, which it does only after binding, so the client
    // can connect straight away. Returns 0 when the program could not be started or ended without
    // the line.
    unsigned ReadPort()
    {
        unsigned port = 0;
        return m_Stdout && fscanf(m_Stdout, "port %u", &port) == 1 ? port : 0;
    }

private:
    pid_t m_Pid = -1;
    int m_Stdin = -1;
    FILE* m_Stdout = nullptr;
};

// Copies what the callbacks deliver into plain fields the test can poll. The starting values, 99
// and -1, differ from the expected ones, so a callback that never ran cannot pass for a success.
class CLoginClient : public CPelldockApiClient
{
public:
    using CPelldockApiClient::CPelldockApiClient;
    void OnConnectionsOpened(const char*, int) override { opened = true; }
    void OnLoginReply(uint32_t, uint32_t r, const CPelldockAccountInfo*, uint32_t, const CPelldockSubscription* subs,
                      uint32_t count, const char* sessionId, void*) override
    {
        result = r;
        session = sessionId;
        status = count > 0 ? int(subs[0].Status) : -1;
        replied = true;
    }
    bool opened = false;
    bool replied = false;
    uint32_t result = 99;
    int status = -1;
    std::string session;
};

TEST(OperatorServerProgram, ServesALoginOverLoopback)
{
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/peers/operatorserver/zq_operatorserver";
    // Status 9 differs from the default 2, so finding it in the reply shows the account option
    // went all the way through. Port 0 is left as the default to avoid clashes between tests.
    CProgram server({program, "--account", "alice", "secret", "9", "--crc", "2", "--method1", "3",
                     "--until-stdin-closes"});
    const unsigned port = server.ReadPort();
    ASSERT_GT(port, 0u);
    CLoginClient client(("127.0.0.1:" + std::to_string(port)).c_str(), 30, 0);
    // Real time here: wait for each event, at most ten seconds.
    auto waitFor = [&](const bool& flag) {
        // The flag is taken by reference because it changes during client.Update; a copy would
        // keep the loop going to the deadline.
        const uint64_t end = zqplatform::GetTickCount64() + 10000;
        while (!flag && zqplatform::GetTickCount64() < end) {
            client.Update();
            zqplatform::Sleep(1);
        }
        return flag;
    };
    ASSERT_TRUE(waitFor(client.opened));
    client.RequestLogin("alice", "secret", nullptr, nullptr);
    ASSERT_TRUE(waitFor(client.replied));
    EXPECT_EQ(client.result, 0u);
    EXPECT_EQ(client.status, 9);
    // 16 is the default sessionIdLength, which the program has no option to change.
    EXPECT_EQ(client.session.size(), 16u);
}

} // namespace
