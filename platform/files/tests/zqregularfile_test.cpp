// The file rule's opens and writes, each against what may be planted under the name.
#include "platform/files/zqregularfile.h"
#include "platform/testing/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A hard link is a name that exists: a file written is made new, never truncated or written
// through the name, and a file appended to or resumed must have no other name, so a log or report
// whose name was planted as a second name of someone else's file leaves that file as it was.
TEST(ZQRegularFile, AHardLinkUnderTheNameIsNeverWrittenThrough)
{
    namespace fs = std::filesystem;
    const zqtesting::CTempFolder folder("zqregularfile_hardlink");
    const fs::path dir = folder.Path();
    const fs::path outside = dir / "outside.txt";
    const fs::path name = dir / "LauncherErrors.txt";
    struct Case
    {
        const char* m_mode;
        bool m_opens;
        const char* m_name;  // the name's content afterwards, when it opens
    };
    const Case cases[] = {{"w", true, "new"},  {"wb", true, "new"},  {"w+b", true, "new"},
                          {"a", true, "new"},  {"a+b", true, "new"}, {"r+b", false, nullptr},
                          {"rb", true, "secret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_mode);
        fs::remove(name);
        std::ofstream(outside, std::ios::trunc) << "secret";
        fs::create_hard_link(outside, name);
        bool notRegular = false;
        FILE* fileP = OpenRegularFile(name.c_str(), c.m_mode, &notRegular);
        EXPECT_EQ(fileP != nullptr, c.m_opens);
        EXPECT_EQ(notRegular, !c.m_opens);
        if (fileP) {
            if (c.m_mode[0] != 'r') {
                EXPECT_EQ(std::fwrite("new", 1, 3, fileP), 3u);
            }
            std::fclose(fileP);
        }
        std::ifstream kept(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "secret");
        if (c.m_name) {
            std::ifstream now(name);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), c.m_name);
        }
    }
}

// A regular file already under the name is kept and said so; a link or a pipe under it is replaced,
// its target untouched; a new name is written. No temporary name stays behind.
TEST(ZQRegularFile, WritingNewKeepsAnOlderRegularFileAndReplacesAnythingElse)
{
    namespace fs = std::filesystem;
    const zqtesting::CTempFolder folder("zqregularfile_keep");
    const fs::path dir = folder.Path();
    std::ofstream(dir / "old.txt") << "older";
    std::ofstream(dir / "target.txt") << "target";
    fs::create_symlink(dir / "target.txt", dir / "link.txt");
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    const struct {
        const char* name;
        bool written, kept;
    } cases[] = {{"old.txt", false, true}, {"link.txt", true, false}, {"pipe.txt", true, false}, {"new.txt", true, false}};
    for (const auto& c : cases) {
        bool refused = true, kept = !c.kept;
        const std::string path = (dir / c.name).string();
        EXPECT_EQ(WriteNewRegularFileKeeping(dir.c_str(), path.c_str(), "fresh", 5, &refused, &kept), c.written) << c.name;
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_FALSE(refused);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written ? "fresh" : "older") << c.name;
    }
    std::ifstream target(dir / "target.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "target");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 5u);
}

// The unnamed file is read and written through its descriptor and leaves no name in its folder.
TEST(ZQRegularFile, AnUnnamedFileLeavesNoName)
{
    namespace fs = std::filesystem;
    const zqtesting::CTempFolder folder("zqregularfile_unnamed");
    const std::string tmpl = folder.Path();
    const int fd = CreateUnnamedFile(tmpl.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "bytes", 5), 5);
    char back[5] = {};
    EXPECT_EQ(pread(fd, back, 5, 0), 5);
    EXPECT_EQ(std::string(back, 5), "bytes");
    EXPECT_TRUE(fs::is_empty(tmpl));
    close(fd);
    EXPECT_LT(CreateUnnamedFile((tmpl + "/missing").c_str()), 0);
}

} // namespace
