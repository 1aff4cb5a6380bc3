// The fake auth server's own behaviour that the agent does not reach: the
// world-list refresh, frames it refuses, and the program's start-up line.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libzqtcp/tests/loopbackpeer.h"
#include "peers/authserver/authserver.h"

namespace {

using namespace loopback;

std::string SourcePath(const std::string& rel)
{
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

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
        length = size_t(prefix[0] & 0x7F) << 8 | low[0];
    }
    return RecvExactly(fd, length);
}

class AuthServerPeerTest : public ::testing::Test
{
protected:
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
    o.keepOpen = true;
    Start(o);
    int fd = ConnectTo(m_ServerP->GetPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Frame({53, 1, 0, 0, 0, 1})));
    Bytes reply = TakeFrame(fd);
    // Status 0, sequence 7 (demo.dat), three worlds of 32 bytes behind the fixed part.
    ASSERT_EQ(11u + 2u + 3u * 32u, reply.size());
    EXPECT_EQ(54, reply[0]);
    EXPECT_EQ(0, reply[1] | reply[2] | reply[3] | reply[4]);
    EXPECT_EQ(7, reply[5]);
    EXPECT_EQ(11, reply[9]);
    EXPECT_EQ(3, reply[11]);
    EXPECT_EQ(std::string("Amberfall"), std::string(reinterpret_cast<const char*>(&reply[13 + 3])));
    EXPECT_TRUE(m_ServerP->GetObserved().manualRefresh);

    ASSERT_TRUE(SendAll(fd, Frame({53, 7, 0, 0, 0, 0})));
    reply = TakeFrame(fd);
    ASSERT_EQ(11u, reply.size());
    EXPECT_NE(0, reply[1] | reply[2] | reply[3] | reply[4]);
    ::close(fd);
}

TEST_F(AuthServerPeerTest, ClosesOnOversizedFramesAndUnknownIds)
{
    Start({});
    for (const Bytes& bad : {Bytes{0x90, 0x01}, Bytes{2, 99, 0}})
    {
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
    const std::string cmd = "echo | " + program + " --root " + root + " --data " +
                            SourcePath("peers/authserver/demo.dat") + " --until-stdin-closes";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned port = 0;
    EXPECT_EQ(1, fscanf(p, "port %u", &port));
    EXPECT_GT(port, 0u);
    EXPECT_EQ(0, pclose(p));

    const std::string bad = testing::TempDir() + "bad_accounts.dat";
    std::ofstream(bad) << "account onlyname\n";
    const std::string badCmd = program + " --root " + root + " --data " + bad + " 2>&1";
    p = popen(badCmd.c_str(), "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_NE(std::string(line).find("bad_accounts.dat:1"), std::string::npos) << line;
    EXPECT_NE(0, pclose(p));
}

} // namespace
