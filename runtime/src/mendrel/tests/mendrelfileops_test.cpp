// File operations: directory part, directory creation, backup names, moves, tree removal,
// wildcard matching.
#include "mendrelbase_testutil.h"
#include "planted_testutil.h"
#include "mendrel/mendrelpaths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

using namespace mendreltest;

namespace {

bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MendrelFileOps, DirectoryFromPath)
{
    struct {
        const char* path;
        const char* dir;
    } const cases[] = {
        {"c:\\games\\x\\file.pak", "c:\\games\\x\\"},
        {"/tmp/a/b.txt", "/tmp/a/"},
        {"dir\\sub/file", "dir\\sub/"},
        {"file.txt", ""},
        {"c:file.txt", "c:"},
        {"dir\\", "dir\\"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mendrel_GetDirectoryFromPath(c.path), c.dir) << c.path;
    EXPECT_EQ(Mendrel_GetDirectoryFromPath(nullptr), "");
}

TEST(MendrelFileOps, BackupFilename)
{
    struct {
        std::string path;
        const char* ext;
        std::string expected;
    } const cases[] = {
        {"dir\\file.zcf", ".xml", "dir\\file.xml"},
        {"dir\\file.zcf", "xml", "dir\\file.xml"},
        {"file", "bak", "file.bak"},
        {"a.b.c", "d", "a.b.d"},
        // A '.' in a directory name does not start an extension.
        {"a.b\\c", "xml", "a.b\\c.xml"},
        {"/x.y/z", "bak", "/x.y/z.bak"},
        {"plain", "", "plain."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mendrel_MakeBackupFilename(c.path.c_str(), c.ext), c.expected) << c.path;

    // Too long: the extension takes the last characters of a 259-character name.
    std::string longPath(300, 'p');
    std::string r = Mendrel_MakeBackupFilename(longPath.c_str(), "bak");
    EXPECT_EQ(r.size(), 259u);
    EXPECT_EQ(r.substr(254), "p.bak");
    EXPECT_EQ(r.substr(0, 255), std::string(255, 'p'));
    std::string exact(255, 'q');
    EXPECT_EQ(Mendrel_MakeBackupFilename(exact.c_str(), "bak").size(), 259u);
}

TEST(MendrelFileOps, MakeDirectory)
{
    CTempDir dir;
    CLogCapture log;
    // Several missing levels, with '\' separators.
    std::string deep = dir.Path("a") + "\\b\\c";
    EXPECT_TRUE(Mendrel_MakeDirectory(deep, false));
    EXPECT_TRUE(IsDir(dir.Path("a/b/c")));
    // An existing directory counts as made.
    EXPECT_TRUE(Mendrel_MakeDirectory(deep, false));

    // A plain file of that name is not a directory.
    WriteFile(dir.Path("f"), "x");
    EXPECT_FALSE(Mendrel_MakeDirectory(dir.Path("f"), false));
    EXPECT_TRUE(log.Contains("Error: Unable to create directory (file with same name exists): " + dir.Path("f")));
    EXPECT_FALSE(IsDir(dir.Path("f")));
    EXPECT_TRUE(Mendrel_MakeDirectory(dir.Path("f"), true));
    EXPECT_TRUE(IsDir(dir.Path("f")));

    // A file where a parent must be is replaced, and the levels below are made.
    WriteFile(dir.Path("x"), "in the way");
    EXPECT_TRUE(Mendrel_MakeDirectory(dir.Path("x/y/z"), false));
    EXPECT_TRUE(IsDir(dir.Path("x/y/z")));

    // A read-only file where a parent must be: no recursion without end, just a failure.
    WriteFile(dir.Path("ro2"), "");
    chmod(dir.Path("ro2").c_str(), 0444);
    EXPECT_FALSE(Mendrel_MakeDirectory(dir.Path("ro2/sub/deeper"), false));
    // A relative path whose first level is missing has no parent to make.
    EXPECT_FALSE(Mendrel_MakeDirectory("mendrel-no-such-dir-1/x", false));
}

TEST(MendrelFileOps, Move)
{
    CTempDir dir;
    CLogCapture log;
    WriteFile(dir.Path("src"), "new");
    WriteFile(dir.Path("dst"), "old");
    // Never onto an existing file.
    EXPECT_EQ(Mendrel_Move(dir.Path("src").c_str(), dir.Path("dst").c_str(), false), MENDRELRESULT_FILEMOVE);
    EXPECT_EQ(ReadFile(dir.Path("dst")), "old");
    EXPECT_TRUE(log.Contains("Error: Unable to move " + dir.Path("src") + " to target " + dir.Path("dst")));
    // Unless the target is removed first.
    EXPECT_EQ(Mendrel_Move(dir.Path("src").c_str(), dir.Path("dst").c_str(), true), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(dir.Path("dst")), "new");
    EXPECT_FALSE(Exists(dir.Path("src")));
    // A missing target is fine to "remove first".
    WriteFile(dir.Path("s2"), "2");
    EXPECT_EQ(Mendrel_Move(dir.Path("s2").c_str(), dir.Path("t2").c_str(), true), MENDRELRESULT_OK);
    // The target's directory is made when missing ('\' separators).
    WriteFile(dir.Path("s3"), "3");
    std::string deep = dir.Path("m") + "\\n\\t3";
    EXPECT_EQ(Mendrel_Move(dir.Path("s3").c_str(), deep.c_str(), false), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(dir.Path("m/n/t3")), "3");
    // A missing source.
    EXPECT_EQ(Mendrel_Move(dir.Path("none").c_str(), dir.Path("t4").c_str(), false), MENDRELRESULT_FILEMISSING);
    // ... never costs the target it would have replaced.
    WriteFile(dir.Path("t6"), "keep");
    EXPECT_EQ(Mendrel_Move(dir.Path("none").c_str(), dir.Path("t6").c_str(), true), MENDRELRESULT_FILEMISSING);
    EXPECT_EQ(ReadFile(dir.Path("t6")), "keep");
    // A read-only target cannot be removed first.
    WriteFile(dir.Path("s5"), "5");
    WriteFile(dir.Path("t5"), "ro");
    chmod(dir.Path("t5").c_str(), 0444);
    EXPECT_EQ(Mendrel_Move(dir.Path("s5").c_str(), dir.Path("t5").c_str(), true), MENDRELRESULT_FILEREMOVE);
    EXPECT_TRUE(log.Contains("Error: Unable to remove target file for move " + dir.Path("t5")));
    EXPECT_EQ(ReadFile(dir.Path("t5")), "ro");
}

TEST(MendrelFileOps, RemoveDirectory)
{
    CTempDir dir;
    CLogCapture log;
    EXPECT_EQ(Mendrel_RemoveDirectory(""), 1);
    ASSERT_EQ(mkdir(dir.Path("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("t/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("t/a/b").c_str(), 0755), 0);
    WriteFile(dir.Path("t/f1"), "1");
    WriteFile(dir.Path("t/a/f2"), "2");
    WriteFile(dir.Path("t/a/b/f3"), "3");
    // A link to a directory outside is removed as an entry, never followed.
    ASSERT_EQ(mkdir(dir.Path("outside").c_str(), 0755), 0);
    WriteFile(dir.Path("outside/keep"), "k");
    ASSERT_EQ(symlink(dir.Path("outside").c_str(), dir.Path("t/a/link").c_str()), 0);
    EXPECT_EQ(Mendrel_RemoveDirectory(dir.Path("t")), 0);
    EXPECT_FALSE(Exists(dir.Path("t")));
    EXPECT_TRUE(Exists(dir.Path("outside/keep")));

    // A read-only file stays and is counted, and so is the directory holding it.
    ASSERT_EQ(mkdir(dir.Path("r").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("r/s").c_str(), 0755), 0);
    WriteFile(dir.Path("r/s/ro"), "x");
    WriteFile(dir.Path("r/ok"), "x");
    chmod(dir.Path("r/s/ro").c_str(), 0444);
    EXPECT_EQ(Mendrel_RemoveDirectory(dir.Path("r") + "\\"), 3);
    EXPECT_TRUE(Exists(dir.Path("r/s/ro")));
    EXPECT_FALSE(Exists(dir.Path("r/ok")));
    EXPECT_TRUE(log.Contains("Warning: Unable to delete file: " + dir.Path("r") + "\\s\\ro"));
}

// Links in a tree being removed are removed as links; what they name stays, and a working
// folder that is a link is refused rather than written through.
TEST(MendrelFileOps, LinksAreNeverFollowed)
{
    CTempDir dir, outside;
    CLogCapture log;
    ASSERT_TRUE(Mendrel_MakeDirectory(outside.Path("keep"), false));
    ASSERT_TRUE(Mendrel_MakeDirectory(dir.Path("t"), false));
    WriteFile(outside.Path("keep/a.txt"), "a");
    WriteFile(outside.Path("b.txt"), "b");
    // A tree holding a link to a folder, and a tree that is itself a link.
    WriteFile(dir.Path("t/own.txt"), "x");
    ASSERT_EQ(::symlink(outside.Path("keep").c_str(), dir.Path("t/inner").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Path("whole").c_str()), 0);
    EXPECT_EQ(Mendrel_RemoveDirectory(dir.Path("t")), 0);
    EXPECT_EQ(Mendrel_RemoveDirectory(dir.Path("whole") + "\\"), 0);
    EXPECT_FALSE(IsDir(dir.Path("t")));
    struct stat st;
    EXPECT_NE(::lstat(dir.Path("whole").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(outside.Path("keep/a.txt")), "a");
    EXPECT_EQ(ReadFile(outside.Path("b.txt")), "b");

    ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Path("work").c_str()), 0);
    EXPECT_FALSE(MendrelMakeRunDirectory(dir.Path("work") + "\\"));
    EXPECT_TRUE(MendrelMakeRunDirectory(dir.Path("fresh") + "\\"));
    EXPECT_TRUE(MendrelMakeRunDirectory(dir.Path("fresh")));
    EXPECT_TRUE(IsDir(dir.Path("fresh")));

    // Under a run's target every path is walked without following a link, whether the link leads
    // out of the target or to a folder inside it.
    ASSERT_EQ(::symlink(dir.Path("fresh").c_str(), dir.Path("alias").c_str()), 0);
    CMendrelTreeScope tree(dir.Path() + "\\");
    ASSERT_TRUE(tree.IsOpen());
    struct {
        std::string path;
        int error;   // 0: created
    } const cases[] = {
        {dir.Path("a.txt"), 0},
        {dir.Path("fresh\\b.txt"), 0},
        {dir.Path("missing/deeper/a.txt"), ZQFILEERR_PATHNOTFOUND},
        {dir.Path("alias/a.txt"), MENDRELFILEERR_LINK},   // a link that stays inside
        {dir.Path("work/a.txt"), MENDRELFILEERR_LINK},
        {dir.Path("work\\missing\\a.txt"), MENDRELFILEERR_LINK},
        {dir.Path("missing/../../a.txt"), MENDRELFILEERR_LINK},
    };
    for (const auto& c : cases) {
        FILE* f = MendrelFileOpen(c.path, "wb");
        EXPECT_EQ(f != nullptr, c.error == 0) << c.path;
        if (f)
            std::fclose(f);
        else
            EXPECT_EQ(MendrelFileLastError(), c.error) << c.path;
    }
    EXPECT_FALSE(Exists(outside.Path("a.txt")));
    EXPECT_FALSE(Exists(dir.Path("fresh/a.txt")));
}

// Under a run's target a file written new is made new, whatever stands under its name: another name
// of an outside file, a FIFO or a link is replaced, never written through, and never blocks; a folder
// is refused with a logged error. A resume ("r+b") or an append takes a regular file with one link
// only: anything else reads as no file, and what stood there stays as it was. A read finds no file
// where a FIFO or link stands.
TEST(MendrelFileOps, NamesTakenByPlantedFilesAreNeverWrittenThrough)
{
    CLogCapture log;
    CTempDir dir, outside;
    const std::string outsideFile = outside.Path("players.txt");
    const std::string outsideText = "outside, 17 bytes";
    CMendrelTreeScope tree(dir.Path() + "/");
    ASSERT_TRUE(tree.IsOpen());
    struct {
        const char* what;
        std::function<bool(const std::string&)> open;   // true: the name now holds a file of ours
        bool replaces;   // whether what stood there is replaced (true) or left and the open refused
    } const opens[] = {
        {"fopen wb",
         [](const std::string& p) {
             FILE* f = MendrelFileOpen(p, "wb");
             if (!f)
                 return false;
             std::fputs("ours", f);
             return std::fclose(f) == 0;
         },
         true},
        {"gzip wb",
         [](const std::string& p) {
             gzFile gz = MendrelGzOpen(p, "wb");
             if (!gz)
                 return false;
             gzputs(gz, "ours");
             return gzclose(gz) == Z_OK;
         },
         true},
        {"descriptor O_CREAT|O_APPEND",
         [](const std::string& p) {
             int fd = MendrelFileOpenFd(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
             if (fd < 0)
                 return false;
             bool ok = ::write(fd, "ours", 4) == 4;
             return ::close(fd) == 0 && ok;
         },
         true},
        {"resume r+b",
         [](const std::string& p) {
             FILE* f = MendrelFileOpen(p, "r+b");
             if (!f)
                 return false;
             std::fseek(f, 0, SEEK_END);
             std::fputs("appended", f);
             std::fclose(f);
             return true;
         },
         false},
        {"read rb",
         [](const std::string& p) {
             FILE* f = MendrelFileOpen(p, "rb");
             if (f)
                 std::fclose(f);
             return f != nullptr;
         },
         false},
    };
    for (EPlanted kind : {EPlanted::HardLink, EPlanted::Fifo, EPlanted::Folder, EPlanted::SymLink}) {
        for (const auto& o : opens) {
            SCOPED_TRACE(std::string(PlantedName(kind)) + ", " + o.what);
            WriteFile(outsideFile, outsideText);
            const std::string path = dir.Path("_owned.file");
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            ASSERT_TRUE(Plant(kind, path, outsideFile));
            bool opened = o.open(path);
            EXPECT_EQ(ReadFile(outsideFile), outsideText);
            struct stat out, st;
            ASSERT_EQ(::stat(outsideFile.c_str(), &out), 0);
            // The outside file keeps its one name unless the refused resume or the read left the link.
            EXPECT_EQ(out.st_nlink, o.replaces || kind != EPlanted::HardLink ? 1u : 2u);
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            if (kind == EPlanted::Folder) {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                if (o.replaces) {
                    EXPECT_TRUE(log.Contains("A folder stands where the library writes a file; remove it: " + path));
                }
            } else if (o.replaces) {
                EXPECT_TRUE(opened);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_nlink, 1u);
            } else if (kind == EPlanted::HardLink && std::string(o.what) == "read rb") {
                EXPECT_TRUE(opened);   // reading a file that has other names writes nothing
            } else {
                EXPECT_FALSE(opened);
                EXPECT_EQ(MendrelFileLastError(), ZQFILEERR_FILENOTFOUND);
                EXPECT_EQ(S_ISREG(st.st_mode), kind == EPlanted::HardLink);
            }
        }
    }
    // A regular file with one link is resumed as it is.
    WriteFile(dir.Path("mine.part"), "part");
    FILE* f = MendrelFileOpen(dir.Path("mine.part"), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    std::fputs("+more", f);
    std::fclose(f);
    EXPECT_EQ(ReadFile(dir.Path("mine.part")), "part+more");
}

// A hard link is made with both names under the target, or both outside it; never from one to the
// other.
TEST(MendrelFileOps, HardLinksNeverCrossTheTarget)
{
    CLogCapture log;
    CTempDir dir, outside;
    WriteFile(dir.Path("inside.txt"), "in");
    WriteFile(outside.Path("outside.txt"), "out");
    {
        CMendrelTreeScope tree(dir.Path() + "/");
        ASSERT_TRUE(tree.IsOpen());
        EXPECT_FALSE(MendrelHardLink(dir.Path("inside.txt"), outside.Path("copy.txt")));
        EXPECT_EQ(MendrelFileLastError(), MENDRELFILEERR_LINK);
        EXPECT_FALSE(MendrelHardLink(outside.Path("outside.txt"), dir.Path("copy.txt")));
        EXPECT_EQ(MendrelFileLastError(), MENDRELFILEERR_LINK);
        EXPECT_FALSE(Exists(outside.Path("copy.txt")));
        EXPECT_FALSE(Exists(dir.Path("copy.txt")));
        EXPECT_TRUE(MendrelHardLink(dir.Path("inside.txt"), dir.Path("copy.txt")));
        EXPECT_EQ(ReadFile(dir.Path("copy.txt")), "in");
    }
    EXPECT_TRUE(MendrelHardLink(outside.Path("outside.txt"), outside.Path("copy.txt")));
    EXPECT_EQ(ReadFile(outside.Path("copy.txt")), "out");
}

TEST(MendrelFileOps, MatchPattern)
{
    struct {
        const char* name;
        const char* pattern;
        bool match;
    } const cases[] = {
        {"Data.PAK", "*.pak", true},
        {"data.pak", "*.PAK", true},
        {"b", "[a-z]", true},
        {"a", "[A-Z]", false},
        {"B", "[a-z]", true},
        {"x", "[abc]", false},
        {"c", "[abx-z]", false},
        {"y", "[abx-z]", true},
        {"a", "[a", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "*", true},
        {"abcabd", "*ab?", true},
        {"abcabe", "*abd", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"file1.txt", "file[0-9].txt", true},
        {"dir\\file.txt", "*\\*.txt", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a*b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mendrel_MatchPattern(reinterpret_cast<const unsigned char*>(c.name),
                                       reinterpret_cast<const unsigned char*>(c.pattern)),
                  c.match)
            << c.name << " ~ " << c.pattern;
}

// A write that runs out of room reads as a full disk whether bytes or the quota ran out, as a create does.
TEST(MendrelFileOps, WriteFailuresReadLikeCreateFailures)
{
    struct {
        int err;
        EMendrelResult result;
    } const cases[] = {
        {ENOSPC, MENDRELRESULT_DISKFULL}, {EDQUOT, MENDRELRESULT_DISKFULL}, {EIO, MENDRELRESULT_FILEWRITE},
        {EACCES, MENDRELRESULT_FILEWRITE}, {0, MENDRELRESULT_FILEWRITE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MendrelWriteFailure(c.err), c.result) << c.err;
        EXPECT_EQ(MendrelWriteFailure(c.err, MENDRELRESULT_FILECREATE),
                  c.result == MENDRELRESULT_DISKFULL ? MENDRELRESULT_DISKFULL : MENDRELRESULT_FILECREATE)
            << c.err;
    }
}

} // namespace
