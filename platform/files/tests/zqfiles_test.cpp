// The file layer's Windows semantics that callers choose results by.
#include "platform/files/zqfiles.h"
#include "platform/testing/pipeguard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Each test gets a folder of its own, so exact entry counts and names such as "f" or "a" cannot
// clash between tests or parallel runs.
class ZQFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zqfilesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        // Errors go into ec because cleanup must not throw after a test that left things half
        // made. Each entry gets mode 0755 before it.increment steps into it, so a folder without
        // owner write or search permission can still be entered and emptied by remove_all.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_dir, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string P(const std::string& rel) const { return m_dir + "/" + rel; }
    // Goes straight to std::ofstream, not through the layer under test, so a broken ZQFileOpen
    // cannot spoil the setup. The file gets the default mode, which leaves the tests to chmod
    // where permissions matter.
    void Write(const std::string& rel, const std::string& content)
    {
        std::ofstream(P(rel), std::ios::binary) << content;
    }
    std::string m_dir;
};

TEST_F(ZQFilesTest, BackslashPathsAreNative)
{
    // The trailing backslash has to survive as a slash, since ZQFullPath keeps a trailing
    // separator too.
    EXPECT_EQ(ZQNativePath("a\\b/c\\"), "a/b/c/");
    ASSERT_TRUE(ZQCreateDirectory(m_dir + "\\sub"));
    FILE* f = ZQFileOpen(m_dir + "\\sub\\f.txt", "wb");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    uint64_t size = 0;
    EXPECT_TRUE(ZQGetFileSize(P("sub/f.txt"), size));
    EXPECT_EQ(size, 2u);
    // Both opens fail with ENOENT. The code differs by the parent: "none" does not exist, so the
    // path is missing, while none.txt lies in the existing test folder, so only the file is
    // missing.
    EXPECT_EQ(ZQFileOpen(P("none/f.txt"), "rb"), nullptr);
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_PATHNOTFOUND);
    EXPECT_EQ(ZQFileOpen(P("none.txt"), "rb"), nullptr);
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_FILENOTFOUND);
}

// The layer's plain-path open keeps the file rule: a dangling link left under a marker's name is
// not followed (its target is never created), and a hard link is not truncated through.
TEST_F(ZQFilesTest, OpenNeitherFollowsALinkNorWritesThroughASecondName)
{
    std::filesystem::create_symlink(P("created-by-link"), P("quendal_login"));
    EXPECT_EQ(ZQFileOpen(P("quendal_login"), "w"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(P("created-by-link")));
    EXPECT_TRUE(std::filesystem::is_symlink(P("quendal_login")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ACCESSDENIED);
    Write("outside", "keep");
    std::filesystem::create_hard_link(P("outside"), P("second"));
    // The open succeeds because the write puts a new file under "second". The old file, still
    // named "outside", keeps its 4 bytes; truncating through the shared name would make this size
    // 0.
    FILE* f = ZQFileOpen(P("second"), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    uint64_t size = 0;
    EXPECT_TRUE(ZQGetFileSize(P("outside"), size));
    EXPECT_EQ(size, 4u);
}

// A write makes the file new, yet a read-only file is refused (as its delete is) and a file kept
// to its owner stays so.
TEST_F(ZQFilesTest, WriteRefusesAReadOnlyFileAndKeepsPermissions)
{
    Write("readonly", "keep");
    ASSERT_EQ(chmod(P("readonly").c_str(), 0444), 0);
    // The three modes all start from an empty file, so a refusal that came too late would show as
    // a size of 0 below instead of 4.
    for (const char* mode : {"w", "wb", "w+b"}) {
        EXPECT_EQ(ZQFileOpen(P("readonly"), mode), nullptr) << mode;
        EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ACCESSDENIED) << mode;
    }
    uint64_t size = 0;
    EXPECT_TRUE(ZQGetFileSize(P("readonly"), size));
    EXPECT_EQ(size, 4u);

    Write("private", "secret");
    ASSERT_EQ(chmod(P("private").c_str(), 0600), 0);
    FILE* f = ZQFileOpen(P("private"), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(P("private").c_str(), &st), 0);
    // The file made new must take over the mode 0600 of the one it replaces, not the default for
    // new files. Its size is 0 because nothing was written before the close.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

// Covers the three errno values mkdir gives here: EEXIST for a folder or a file under the name,
// ENOENT for a missing parent, and ENOTDIR for a parent that is a file. The last two must both
// read as a missing path.
TEST_F(ZQFilesTest, CreateDirectoryReportsWhatStandsInTheWay)
{
    ASSERT_TRUE(ZQCreateDirectory(P("d")));
    EXPECT_FALSE(ZQCreateDirectory(P("d")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ALREADYEXISTS);
    Write("f", "x");
    EXPECT_FALSE(ZQCreateDirectory(P("f")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ALREADYEXISTS);
    EXPECT_FALSE(ZQIsDirectory(P("f")));
    EXPECT_FALSE(ZQCreateDirectory(P("x/y")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_PATHNOTFOUND);
    // A file on the way counts as a missing path, as on Windows.
    EXPECT_FALSE(ZQCreateDirectory(P("f/y")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_PATHNOTFOUND);
}

// The order matters: the three refused moves must leave "a" in place, because the successful move
// to "c" at the end still needs it.
TEST_F(ZQFilesTest, MoveNeverReplaces)
{
    Write("a", "A");
    Write("b", "B");
    EXPECT_FALSE(ZQMoveFile(P("a"), P("b")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ALREADYEXISTS);
    std::ifstream in(P("b"));
    std::string content;
    in >> content;
    EXPECT_EQ(content, "B");
    EXPECT_FALSE(ZQMoveFile(P("missing"), P("c")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_FILENOTFOUND);
    // The source exists here, so the missing thing can only be the target's folder, which is
    // reported as a path and not as a file.
    EXPECT_FALSE(ZQMoveFile(P("a"), P("nodir/c")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_PATHNOTFOUND);
    EXPECT_TRUE(ZQMoveFile(P("a"), P("c")));
    EXPECT_FALSE(ZQFileExists(P("a")));
    // Directories move too.
    ASSERT_TRUE(ZQCreateDirectory(P("d1")));
    EXPECT_TRUE(ZQMoveFile(P("d1"), P("d2")));
    EXPECT_TRUE(ZQIsDirectory(P("d2")));
}

TEST_F(ZQFilesTest, ReadOnlyAttributeAndDelete)
{
    Write("r", "x");
    ASSERT_TRUE(ZQSetReadOnly(P("r"), true));
    CZQFileInfo info;
    ASSERT_TRUE(ZQGetFileInfo(P("r"), info));
    // ZQSetReadOnly clears the write bits and m_readOnly is read back from the owner's bit, so
    // this checks that the two agree.
    EXPECT_TRUE(info.m_readOnly);
    EXPECT_FALSE(ZQCanReadWrite(P("r")));
    // A read-only file cannot be deleted until it is made writable.
    EXPECT_FALSE(ZQDeleteFile(P("r")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ACCESSDENIED);
    ASSERT_TRUE(ZQSetReadOnly(P("r"), false));
    EXPECT_TRUE(ZQCanReadWrite(P("r")));
    EXPECT_TRUE(ZQDeleteFile(P("r")));
    // The second delete finds no entry in a folder that exists, hence file not found and not path
    // not found.
    EXPECT_FALSE(ZQDeleteFile(P("r")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_FILENOTFOUND);
    // DeleteFile does not remove directories.
    ASSERT_TRUE(ZQCreateDirectory(P("dir")));
    EXPECT_FALSE(ZQDeleteFile(P("dir")));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ACCESSDENIED);
    EXPECT_TRUE(ZQRemoveDirectory(P("dir")));
}

TEST_F(ZQFilesTest, TimesCopyAndListing)
{
    Write("t", "data");
    // The access and modification times differ on purpose: swapped arguments or swapped fields
    // would fail the checks below.
    ASSERT_TRUE(ZQSetFileTimes(P("t"), 1000000000, 1100000000));
    CZQFileInfo info;
    ASSERT_TRUE(ZQGetFileInfo(P("t"), info));
    EXPECT_EQ(info.m_modifyTime, 1100000000);
    EXPECT_EQ(info.m_accessTime, 1000000000);

    // With failIfExists true the first copy succeeds because t2 is new, the second is refused
    // because t2 now exists, and the third, with false, replaces it.
    EXPECT_TRUE(ZQCopyFile(P("t"), P("t2"), true));
    ASSERT_TRUE(ZQGetFileInfo(P("t2"), info));
    EXPECT_EQ(info.m_size, 4u);
    EXPECT_EQ(info.m_modifyTime, 1100000000);
    EXPECT_FALSE(ZQCopyFile(P("t"), P("t2"), true));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_ALREADYEXISTS);
    EXPECT_TRUE(ZQCopyFile(P("t"), P("t2"), false));

    ASSERT_TRUE(ZQCreateDirectory(P("sub")));
    std::vector<CZQDirEntry> entries;
    ASSERT_TRUE(ZQListDirectory(m_dir + "\\", entries));
    // The three entries are t, t2 and sub; "." and ".." are not listed, and a temporary file left
    // by the copies would raise the count. The trailing backslash in the path must not matter.
    ASSERT_EQ(entries.size(), 3u);
    int dirs = 0;
    for (const auto& e : entries)
        dirs += e.m_isDirectory;
    EXPECT_EQ(dirs, 1);
    EXPECT_FALSE(ZQListDirectory(P("nothere"), entries));
}

// A copy opens both ends under the file rule, whatever was planted at either: a pipe or a link as
// the source is refused without waiting, a link or a second name as the target is never written
// through, and a read-only target is refused.
TEST_F(ZQFilesTest, CopyKeepsTheFileRuleAtBothEnds)
{
    Write("source", "new content");
    Write("victim", "victim");
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(P("source"), P("source-link"));
    std::filesystem::create_symlink(P("victim"), P("target-link"));
    std::filesystem::create_hard_link(P("victim"), P("target-hard"));
    Write("target-readonly", "keep");
    ASSERT_EQ(chmod(P("target-readonly").c_str(), 0444), 0);
    // DENIED_OR_COPIED accepts two results for a link as the target: a refusal, or a copy that
    // takes the link's place. In both, the file the link points to must stay unchanged, which is
    // checked after every case.
    enum EOutcome { COPIED, DENIED, DENIED_OR_COPIED };
    struct {
        const char* from;
        const char* to;
        EOutcome outcome;
    } const cases[] = {
        {"fifo", "copy-of-fifo", DENIED},
        {"source-link", "copy-of-link", DENIED},
        {"source", "target-link", DENIED_OR_COPIED},
        {"source", "target-hard", COPIED},
        {"source", "target-readonly", DENIED},
    };
    auto read = [&](const char* name) {
        std::ifstream in(P(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        bool copied = false;
        int error = ZQFILEERR_NONE;
        // The copy runs under a time limit because opening a FIFO that has no writer would
        // otherwise block. The error is read inside the same lambda since the layer keeps it per
        // thread.
        EXPECT_TRUE(ZQFinishesWithin(
            [&] {
                copied = ZQCopyFile(P(c.from), P(c.to), false);
                error = ZQFileLastError();
            },
            {P("fifo")}))
            << c.from << " waited";
        // A plain COPIED case enters this branch even when the copy failed, so that the first
        // check reports it.
        if (c.outcome == COPIED || (c.outcome == DENIED_OR_COPIED && copied)) {
            EXPECT_TRUE(copied) << c.from << " -> " << c.to;
            EXPECT_FALSE(std::filesystem::is_symlink(P(c.to))) << c.to;
            EXPECT_EQ(read(c.to), "new content") << c.to;
        } else {
            EXPECT_FALSE(copied) << c.from << " -> " << c.to;
            EXPECT_EQ(error, ZQFILEERR_ACCESSDENIED) << c.from << " -> " << c.to;
        }
        EXPECT_EQ(read("victim"), "victim") << c.from << " -> " << c.to;
    }
    // A refused source must not leave an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(P("copy-of-fifo")));
    EXPECT_FALSE(std::filesystem::exists(P("copy-of-link")));
    EXPECT_EQ(read("target-readonly"), "keep");
    EXPECT_TRUE(std::filesystem::is_fifo(P("fifo")));
}

// A copy that fails part way (here a source that opens but cannot be read) leaves the target as it
// was and no half-made copy beside it.
TEST_F(ZQFilesTest, AFailedCopyLeavesTheTargetAsItWas)
{
    Write("target", "old");
    EXPECT_FALSE(ZQCopyFile("/proc/self/mem", P("target"), false));
    EXPECT_EQ(ZQFileLastError(), ZQFILEERR_OTHER);
    std::ifstream in(P("target"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    std::vector<CZQDirEntry> entries;
    // The one entry is the target itself; a temporary copy left behind would make it two.
    ASSERT_TRUE(ZQListDirectory(m_dir, entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ZQFilesTest, FullPath)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The cases cover a ".." that removes the part before it, backslashes with a trailing
    // separator that is kept, a ".." at the root that has nothing to remove, and relative paths
    // joined to the working directory. The last one, ".", must not gain a trailing slash.
    struct {
        std::string in, out;
    } const cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"/a\\b\\", "/a/b/"},
        {"/..", "/"},
        {"x/y", std::string(cwd) + "/x/y"},
        {".", std::string(cwd)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZQFullPath(c.in), c.out) << c.in;
}

} // namespace
