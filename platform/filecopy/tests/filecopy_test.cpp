#include "platform/filecopy/filecopy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zqplat;

namespace {

class FileCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zqcopy.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Write(const char* name, const std::string& data, mode_t mode = 0644, time_t mtime = 1000000000)
    {
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << data;
        chmod(Path(name).c_str(), mode);
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, Path(name).c_str(), t, 0);
    }
    std::string Read(const char* name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    struct stat Stat(const char* name) const
    {
        struct stat st{};
        stat(Path(name).c_str(), &st);
        return st;
    }
    // Names of leftover temporary files in the folder.
    int Leftovers() const
    {
        int n = 0;
        for (auto& e : fs::directory_iterator(m_dir))
            n += e.path().filename().string().rfind(".zqcopy", 0) == 0;
        return n;
    }

    std::string m_dir;
};

} // namespace

TEST_F(FileCopy, CopyKeepsContentTimeAndExecuteBit)
{
    std::string content(200000, 'x');
    content += "end";
    Write("prog", content, 0755, 1100000000);
    ASSERT_EQ(CopyFileReplacing(Path("prog"), Path("copy"), false), 0);
    EXPECT_EQ(Read("copy"), Read("prog"));
    EXPECT_EQ(Stat("copy").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(Stat("copy").st_mode & 0777, 0755u);
    EXPECT_EQ(CopyFileReplacing(Path("prog"), Path("copy"), false), EEXIST);
    EXPECT_EQ(CopyFileReplacing(Path("missing"), Path("copy2"), true), ENOENT);
    EXPECT_EQ(CopyFileReplacing(Path("prog"), Path("nodir/copy"), true), ENOENT);
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileCopy, ReplacesARunningProgramsFileByRename)
{
    Write("new", "new content", 0755, 1200000000);
    Write("old", "old content", 0755, 1000000000);
    ino_t before = Stat("old").st_ino;
    ASSERT_EQ(CopyFileReplacing(Path("new"), Path("old"), true), 0);
    EXPECT_EQ(Read("old"), "new content");
    // A new file took the name: whoever had the old one open (a running program) keeps it.
    EXPECT_NE(Stat("old").st_ino, before);
}

TEST_F(FileCopy, ReadOnlyTargetRefusedByPlainCopy)
{
    Write("src", "data");
    Write("dst", "other", 0444);
    EXPECT_TRUE(IsFileReadOnly(Path("dst")));
    EXPECT_EQ(CopyFileReplacing(Path("src"), Path("dst"), true), EACCES);
    EXPECT_EQ(Read("dst"), "other");
}

TEST_F(FileCopy, CopyIfChangedRules)
{
    Write("src", "0123456789", 0755, 1300000000);
    bool copied = false;

    // Missing target: copied.
    ASSERT_EQ(CopyFileIfChanged(Path("src"), Path("dst"), &copied), 0);
    EXPECT_TRUE(copied);

    // Same size and time: left alone even though the bytes differ.
    Write("dst", "abcdefghij", 0644, 1300000000);
    ASSERT_EQ(CopyFileIfChanged(Path("src"), Path("dst"), &copied), 0);
    EXPECT_FALSE(copied);
    EXPECT_EQ(Read("dst"), "abcdefghij");

    // Same size, other time: copied.
    Write("dst", "abcdefghij", 0644, 1300000001);
    ASSERT_EQ(CopyFileIfChanged(Path("src"), Path("dst"), &copied), 0);
    EXPECT_TRUE(copied);
    EXPECT_EQ(Read("dst"), "0123456789");

    // Read-only target with another size: made writable and overwritten.
    Write("dst", "short", 0444, 1300000000);
    ASSERT_EQ(CopyFileIfChanged(Path("src"), Path("dst"), &copied), 0);
    EXPECT_TRUE(copied);
    EXPECT_EQ(Read("dst"), "0123456789");
    EXPECT_FALSE(IsFileReadOnly(Path("dst")));

    // Missing source: failure, target untouched.
    EXPECT_EQ(CopyFileIfChanged(Path("nothing"), Path("dst"), &copied), ENOENT);
    EXPECT_FALSE(copied);
    EXPECT_EQ(Leftovers(), 0);
}

// A link planted under the target's name is a name to replace, never followed: what it points to
// keeps its bytes and its permission bits (a read-only file elsewhere is not made writable), a link
// to a file that looks like the copy does not count as the copy, and a FIFO as source is refused
// without waiting.
TEST_F(FileCopy, APlantedLinkAtTheTargetIsReplacedAndNotFollowed)
{
    Write("src", "0123456789", 0755, 1300000000);
    Write("victim", "short", 0444, 1300000000);
    Write("lookalike", "abcdefghij", 0644, 1300000000);
    const struct
    {
        const char* what;
        const char* pointsTo;
        bool ifChanged;
    } cases[] = {{"read-only file, copy if changed", "victim", true},
                 {"read-only file, plain copy", "victim", false},
                 {"same size and time, copy if changed", "lookalike", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(Path("dst"));
        fs::create_symlink(Path(c.pointsTo), Path("dst"));
        bool copied = false;
        EXPECT_EQ(c.ifChanged ? CopyFileIfChanged(Path("src"), Path("dst"), &copied)
                              : CopyFileReplacing(Path("src"), Path("dst"), true),
                  0);
        EXPECT_TRUE(!c.ifChanged || copied);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("dst"))));
        EXPECT_EQ(Read("dst"), "0123456789");
    }
    EXPECT_EQ(Read("victim"), "short");
    EXPECT_EQ(Stat("victim").st_mode & 07777, 0444u);
    EXPECT_EQ(Read("lookalike"), "abcdefghij");

    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    bool copied = true;
    EXPECT_EQ(CopyFileIfChanged(Path("fifo"), Path("dst"), &copied), EINVAL);
    EXPECT_FALSE(copied);
    EXPECT_EQ(CopyFileReplacing(Path("fifo"), Path("dst"), true), EINVAL);
    EXPECT_EQ(Read("dst"), "0123456789");
    EXPECT_EQ(Leftovers(), 0);
}

// A copy that fails half-way through its data (a full disk; here the file-size limit) leaves no
// piece of itself: a new target does not appear, an existing one keeps its old bytes whole.
TEST_F(FileCopy, ACopyFailingHalfWayLeavesNoPieceOfItself)
{
    const std::string big(300000, 'n');
    Write("src", big, 0755, 1400000000);
    Write("old", "the old program, whole", 0755, 1000000000);
    struct Case
    {
        const char* m_target;
        bool m_existed;
    };
    for (const Case& c : {Case{"new", false}, Case{"old", true}})
    {
        SCOPED_TRACE(c.m_target);
        const std::string before = c.m_existed ? Read(c.m_target) : "";
        // In a child: the limit and the ignored signal are the process's.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {100000, 100000};
            setrlimit(RLIMIT_FSIZE, &limit);
            bool copied = true;
            const int err = CopyFileIfChanged(Path("src"), Path(c.m_target), &copied);
            _exit(err == EFBIG && !copied ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not fail with EFBIG";
        EXPECT_EQ(fs::exists(Path(c.m_target)), c.m_existed);
        if (c.m_existed)
        {
            EXPECT_EQ(Read(c.m_target), before);
        }
        EXPECT_EQ(Leftovers(), 0);
    }
}
