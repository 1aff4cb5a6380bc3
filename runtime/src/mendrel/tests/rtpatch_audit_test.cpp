// Builder start failures that are neither a missing file nor a bad executable: -24.
#include "mendrel/rtpatch.h"

#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace mendreltest;

namespace {

TEST(RTPatchBuilderStart, OtherStartFailuresAreSpawnErrors)
{
    CTempDir dir;
    CLogCapture log;
    mkdir(dir.Path("old").c_str(), 0755);
    mkdir(dir.Path("new").c_str(), 0755);
    WriteFile(dir.Path("old/f"), "a");
    WriteFile(dir.Path("new/f"), "b");
    GetRTPatchSystem().SetWorkDirectory(dir.Path());
    // Two links naming each other: the start fails with a loop, not "not found".
    ASSERT_EQ(symlink(dir.Path("loop2").c_str(), dir.Path("loop1").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("loop1").c_str(), dir.Path("loop2").c_str()), 0);
    Mendrel_Set_RTPatch_PatchBld_Path(dir.Path("loop1").c_str());
    long outLen = 0;
    EXPECT_EQ(Mendrel_MakePatchfile_RTPatch(dir.Path("old/").c_str(), dir.Path("new/").c_str(), "f",
                                            dir.Path("out/f").c_str(), outLen),
              MENDRELRESULT_SPAWN);
    EXPECT_TRUE(log.Contains("\" attempting to spawn: " + dir.Path("loop1"))) << log.Text();
    EXPECT_FALSE(Exists(dir.Path("out/f.rtp")));
    // The command file is removed on this path too.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_NE(e.path().filename().string().rfind("_pb", 0), 0u) << e.path();
    Mendrel_Set_RTPatch_PatchBld_Path("");
    GetRTPatchSystem().SetWorkDirectory("");
}

} // namespace
