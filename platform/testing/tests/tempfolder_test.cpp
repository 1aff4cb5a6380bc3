// A test's scratch folder: made and removed, and a test that cannot have one stops at once.
#include "platform/testing/tempfolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(TempFolder, IsMadeAndRemovedWithWhatItHolds)
{
    std::string path;
    {
        const zqtesting::CTempFolder folder("tempfolder_test");
        path = folder.Path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        std::ofstream(folder / "file") << "x";
        EXPECT_TRUE(std::filesystem::exists(path + "/file"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Without a folder, folder / "x" would name "/x": the helper stops the test instead.
TEST(TempFolderDeathTest, StopsWhenNoFolderCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("TMPDIR", "/nonexistent-folder-for-tempfolder-test", 1);
            const zqtesting::CTempFolder folder("tempfolder_test");
            std::printf("%s\n", (folder / "x").c_str());
            std::exit(0);
        },
        "cannot make");
}

} // namespace
