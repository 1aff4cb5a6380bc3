// The fake auth server's own behaviour that the agent does not reach: the
// world-list refresh, frames it refuses, and the program's start-up line.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libzqtcp/tests/loopbackpeer.h"
#include "peers/authserver/authserver.h"
#include "platform/testing/tempfolder.h"

namespace {

using namespace loopback;

// With ZQ_SOURCE_DIR unset, the path is taken from the working directory, so the demo data and
// root key are then found only from the top of the source tree.
std::string SourcePath(const std::string& rel)
{
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

// Reads one frame and returns its body without the length prefix. An empty result means that the
// stream ended inside the prefix or that the frame had no body; callers tell a bad read by
// checking the size.
Bytes TakeFrame(int fd)
{
    Bytes prefix = RecvExactly(fd, 1);
    if (prefix.size() != 1)
        return {};
    size_t length = prefix[0];
    if (prefix[0] & 0x80)
    {
        Bytes low = RecvExactly(fd, 1);
        if (low.size() != 1)
            return {};
        // The top bit only marks the two-byte form; the other seven bits are the high part of the
        // length. A prefix of 0x81 0x0D gives 1 << 8 | 13 = 269.
        length = size_t(prefix[0] & 0x7F) << 8 | low[0];
    }
    return RecvExactly(fd, length);
}

class AuthServerPeerTest : public ::testing::Test
{
protected:
    // The options come by value because the data file is loaded into them. Port 0 leaves the
    // choice to the system, so tests ask GetPort() where to connect.
    void Start(zqauthpeer::Options o)
    {
        std::string error;
        ASSERT_TRUE(zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), o, error)) << error;
        m_ServerP = std::make_unique<zqauthpeer::CAuthServer>(o);
        ASSERT_TRUE(m_ServerP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
    }
    std::unique_ptr<zqauthpeer::CAuthServer> m_ServerP;
};

TEST_F(AuthServerPeerTest, WorldListRefreshAnswersANewListOrUpToDate)
{
    zqauthpeer::Options o;
    // The second request below goes over the same connection, which has to outlive the first
    // reply.
    o.keepOpen = true;
    Start(o);
    int fd = ConnectTo(m_ServerP->GetPort());
    ASSERT_GE(fd, 0);
    // The client claims sequence 1 while the server holds 7, so a full list is due. The last byte,
    // 1, is what shows up as manualRefresh below.
    ASSERT_TRUE(SendAll(fd, Frame({53, 1, 0, 0, 0, 1})));
    Bytes reply = TakeFrame(fd);
    // Status 0, sequence 7 (demo.dat), three worlds of 32 bytes behind the fixed part.
    ASSERT_EQ(11u + 2u + 3u * 32u, reply.size());
    EXPECT_EQ(54, reply[0]);
    EXPECT_EQ(0, reply[1] | reply[2] | reply[3] | reply[4]);
    EXPECT_EQ(7, reply[5]);
    // Byte 9 holds the offset of the variable block: 11, right behind the fixed part. The count
    // stands there in two bytes, so the first world begins at byte 13.
    EXPECT_EQ(11, reply[9]);
    EXPECT_EQ(3, reply[11]);
    EXPECT_EQ(std::string("Amberfall"), std::string(reinterpret_cast<const char*>(&reply[13 + 3])));
    EXPECT_TRUE(m_ServerP->GetObserved().manualRefresh);

    // Sequence 7 is already the server's own, so only the 11-byte fixed part comes back, with a
    // nonzero status.
    ASSERT_TRUE(SendAll(fd, Frame({53, 7, 0, 0, 0, 0})));
    reply = TakeFrame(fd);
    ASSERT_EQ(11u, reply.size());
    EXPECT_NE(0, reply[1] | reply[2] | reply[3] | reply[4]);
    ::close(fd);
}

TEST_F(AuthServerPeerTest, ClosesOnOversizedFramesAndUnknownIds)
{
    Start({});
    // The first prefix announces 0x10 << 8 | 1 = 4097 bytes with none following, so the refusal
    // must rest on the prefix alone. The second is a well-formed two-byte frame whose id, 99, the
    // server does not know.
    for (const Bytes& bad : {Bytes{0x90, 0x01}, Bytes{2, 99, 0}})
    {
        // A new connection for each case also shows that refusing one client does not stop the
        // server from accepting the next.
        int fd = ConnectTo(m_ServerP->GetPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, bad));
        bool ended = false;
        RecvToEnd(fd, &ended);
        EXPECT_TRUE(ended);
        ::close(fd);
    }
}

TEST(AuthServerProgram, PrintsItsPortAndRefusesABadDataFile)
{
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/peers/authserver/zq_authserver";
    const std::string root = SourcePath("peers/authserver/keys/root_demo_private.pem");
    // The echo closes the program's standard input soon after the start, so it ends by itself and
    // pclose below does not wait for ever.
    const std::string cmd = "echo | " + program + " --root " + root + " --data " +
                            SourcePath("peers/authserver/demo.dat") + " --until-stdin-closes";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned port = 0;
    EXPECT_EQ(1, fscanf(p, "port %u", &port));
    EXPECT_GT(port, 0u);
    EXPECT_EQ(0, pclose(p));

    const zqtesting::CTempFolder folder("authserverpeer");
    ASSERT_FALSE(folder.Path().empty());
    const std::string bad = folder / "bad_accounts.dat";
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // the program reads it.
    std::ofstream(bad) << "account onlyname\n";
    // popen hands over standard output only; the redirection lets the test read the complaint
    // whichever stream it goes to.
    const std::string badCmd = program + " --root " + root + " --data " + bad + " 2>&1";
    p = popen(badCmd.c_str(), "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    // The message must name the file and the line at fault, here the first and only one.
    EXPECT_NE(std::string(line).find("bad_accounts.dat:1"), std::string::npos) << line;
    EXPECT_NE(0, pclose(p));
}

// The key id a running zq_authserver announces in its key reply.
uint32_t AnnouncedKeyId()
{
    const std::string program = std::string(std::getenv("ZQ_BINARY_DIR")) + "/peers/authserver/zq_authserver";
    const std::string root = SourcePath("peers/authserver/keys/root_demo_private.pem");
    const std::string data = SourcePath("peers/authserver/demo.dat");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return 0;
    // popen gives a pipe in one direction only. Here the test has to hold the program's input open
    // while it reads the port and talks to the server, hence two pipes and a fork.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--data", data.c_str(),
                "--until-stdin-closes", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FILE* outP = ::fdopen(out[0], "r");
    unsigned port = 0;
    uint32_t id = 0;
    // The read waits for the start-up line. If the program dies first it meets end of file
    // instead, because the parent has closed its own copy of the write end.
    if (outP && std::fscanf(outP, "port %u", &port) == 1)
    {
        const int fd = ConnectTo(uint16_t(port));
        if (fd >= 0 && SendAll(fd, Frame({6, 0, 0, 0, 0, 0, 0, 0, 0})))
        {
            const Bytes reply = TakeFrame(fd);
            // The key id is at bytes 9 to 12 of message 7, low byte first: 1, 2, 0, 0 would be
            // 0x0201.
            if (reply.size() >= 13 && reply[0] == 7)
                id = uint32_t(reply[9]) | uint32_t(reply[10]) << 8 | uint32_t(reply[11]) << 16 |
                     uint32_t(reply[12]) << 24;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ::close(in[1]);  // the program stops when its standard input closes
    // The wait must follow that close: with the pipe still open the program would run on and this
    // call would not return.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (outP)
        std::fclose(outP);
    // Zero stands for every failure on the way, from the pipes to a short reply.
    return id;
}

TEST(AuthServerProgram, EveryStartAnnouncesItsNewKeyUnderANewId)
{
    // A client keeps the last key it was given under its id: a new key under the same id would
    // fail every later login.
    const uint32_t first = AnnouncedKeyId();
    const uint32_t second = AnnouncedKeyId();
    // Both are checked against 0 first, since one failed start and one good one would also give
    // two different ids.
    EXPECT_NE(0u, first);
    EXPECT_NE(0u, second);
    EXPECT_NE(first, second);
}

} // namespace
