// The publisher's binary patches: one per changed file of every older version, named by the old
// file's digest, listed as lp in that version's control file, applied by the library through the
// patch stand-ins, and never rewritten once published.
#include "controlfile_testutil.h"
#include "mendrel/controlfile.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/rtpatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

using namespace cftest;

namespace {

std::string Binary(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (i % 7 == 0) ? char(0xE8) : char(rng() % 64);
    return s;
}

class PublishPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* game = std::getenv("ZQ_GAME_DIR");
        ASSERT_NE(game, nullptr);
        MendrelResetNotify();
        MendrelClearAbort();
        GetRTPatchSystem().SetModuleDirectory(game);
        m_app1 = Binary(60000, 1);
        m_app2 = m_app1;
        m_app2.insert(1000, "second version");
        m_app3 = m_app2;
        m_app3.replace(30000, 10, "third vers");
        m_app3 += "tail";
        WriteFile(m_dir.Path("v1/data/app.bin"), m_app1);
        WriteFile(m_dir.Path("v1/same.txt"), "unchanged");
        WriteFile(m_dir.Path("v1/gone.txt"), "removed in 3");
        WriteFile(m_dir.Path("v2/data/app.bin"), m_app2);
        WriteFile(m_dir.Path("v2/same.txt"), "unchanged");
        WriteFile(m_dir.Path("v3/data/app.bin"), m_app3);
        WriteFile(m_dir.Path("v3/same.txt"), "unchanged");
        WriteFile(m_dir.Path("v3/new.txt"), "new in 3");
    }
    void TearDown() override { GetRTPatchSystem().SetModuleDirectory(""); }

    bool Publish(std::string& error) {
        zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("tree"));
        pub.AddVersion("1", m_dir.Path("v1"));
        pub.AddVersion("2", m_dir.Path("v2"));
        pub.AddVersion("3", m_dir.Path("v3"));
        return pub.Publish(error);
    }
    std::string PatchName(const std::string& oldContent) {
        return "3/data/app.bin-3-" + zqpeers::Ripemd160Hex(oldContent) + ".rtp";
    }

    CScratchDir m_dir;
    CDiagnostics m_diag;
    std::string m_app1, m_app2, m_app3;
};

TEST_F(PublishPatchTest, EveryOlderVersionGetsPatchesToTheNewest) {
    std::string error;
    ASSERT_TRUE(Publish(error)) << error;
    struct Case {
        const char* version;
        std::string* old;
    } const cases[] = {{"1", &m_app1}, {"2", &m_app2}};
    for (const auto& c : cases) {
        std::string patch = m_dir.Path("tree/" + PatchName(*c.old));
        ASSERT_TRUE(Exists(patch)) << c.version;
        CPatchFileMap map;
        CControlFileInfo info;
        ASSERT_EQ(LoadControlFile(m_dir.Path(std::string("tree/patchcf-") + c.version + ".zcf"), map, info,
                                  CControlFileLoad{}),
                  MENDRELRESULT_OK)
            << c.version;
        EXPECT_EQ(info.m_tvers, "3");
        auto app = map.find("data\\app.bin");
        ASSERT_NE(app, map.end());
        EXPECT_EQ(app->second.m_lenPatch, static_cast<int32_t>(ReadFile(patch).size())) << c.version;
        EXPECT_GT(app->second.m_lenCompr, 0);
        // Files the newest version did not change, and files new in it, have no patch.
        EXPECT_EQ(map.at("same.txt").m_lenPatch, MENDREL_LEN_ABSENT);
        EXPECT_EQ(map.at("new.txt").m_lenPatch, MENDREL_LEN_ABSENT);

        // The library applies it to an installation of the old version.
        std::string target = m_dir.Path(std::string("install") + c.version);
        WriteFile(target + "/data/app.bin", *c.old);
        EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(patch.c_str(), (target + "\\").c_str(), "data\\app.bin",
                                                 "data\\app.bin", static_cast<long>(m_app3.size())),
                  MENDRELRESULT_OK)
            << c.version;
        EXPECT_EQ(ReadFile(target + "/data/app.bin"), m_app3) << c.version;
    }
    // The newest version's own control file and the recovery one list no patches.
    for (const char* cf : {"tree/patchcf-3.zcf", "tree/recoverycf.zcf"}) {
        CPatchFileMap map;
        CControlFileInfo info;
        CControlFileLoad how;
        how.m_runKind = std::string(cf).find("recovery") != std::string::npos ? 2 : 1;
        ASSERT_EQ(LoadControlFile(m_dir.Path(cf), map, info, how), MENDRELRESULT_OK) << cf;
        for (const auto& kv : map) EXPECT_EQ(kv.second.m_lenPatch, MENDREL_LEN_ABSENT) << cf << " " << kv.first;
    }
    // A patch applied to the wrong old file is refused and leaves the file alone.
    std::string wrong = m_dir.Path("wrong");
    WriteFile(wrong + "/data/app.bin", m_app2);
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_dir.Path("tree/" + PatchName(m_app1)).c_str(), (wrong + "\\").c_str(),
                                             "data\\app.bin", "data\\app.bin", static_cast<long>(m_app3.size())),
              MENDRELRESULT_PATCHINTERNAL);
    EXPECT_EQ(ReadFile(wrong + "/data/app.bin"), m_app2);
}

TEST_F(PublishPatchTest, PublishedPatchesAreNeverRewritten) {
    std::string error;
    ASSERT_TRUE(Publish(error)) << error;
    std::string patch = m_dir.Path("tree/" + PatchName(m_app1));
    // Whatever lies at a published URL stays, also when the publisher runs again.
    WriteFile(patch, "published earlier");
    ASSERT_TRUE(Publish(error)) << error;
    EXPECT_EQ(ReadFile(patch), "published earlier");
    CPatchFileMap map;
    CControlFileInfo info;
    ASSERT_EQ(LoadControlFile(m_dir.Path("tree/patchcf-1.zcf"), map, info, CControlFileLoad{}), MENDRELRESULT_OK);
    EXPECT_EQ(map.at("data\\app.bin").m_lenPatch, static_cast<int32_t>(std::string("published earlier").size()));
}

// Everything published is readable by a web server running as another user, and a patch is
// listed only when it is smaller than the compressed file it stands for.
TEST_F(PublishPatchTest, PublishedFilesAreReadableAndPatchesSmaller) {
    WriteFile(m_dir.Path("v1/tiny.txt"), "1");
    WriteFile(m_dir.Path("v2/tiny.txt"), "1");
    WriteFile(m_dir.Path("v3/tiny.txt"), "2");
    ::umask(077);
    std::string error;
    bool published = Publish(error);
    ::umask(022);
    ASSERT_TRUE(published) << error;
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir.Path("tree"))) {
        ++files;
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::others_read, std::filesystem::perms::others_read)
            << e.path();
    }
    EXPECT_GT(files, 5u);
    for (const char* v : {"1", "2"}) {
        CPatchFileMap map;
        CControlFileInfo info;
        ASSERT_EQ(LoadControlFile(m_dir.Path(std::string("tree/patchcf-") + v + ".zcf"), map, info, CControlFileLoad{}),
                  MENDRELRESULT_OK);
        for (const auto& kv : map)
            EXPECT_TRUE(kv.second.m_lenPatch == MENDREL_LEN_ABSENT || kv.second.m_lenPatch < kv.second.m_lenCompr)
                << v << " " << kv.first << " lp=" << kv.second.m_lenPatch << " lz=" << kv.second.m_lenCompr;
        EXPECT_NE(map.at("data\\app.bin").m_lenPatch, MENDREL_LEN_ABSENT) << v;
    }
}

// The publisher never follows a link out of a version folder and refuses the names the library
// would not take as they are, before it writes or signs anything.
TEST_F(PublishPatchTest, LinksAndUnusableNamesAreRefusedBeforeAnythingIsWritten) {
    WriteFile(m_dir.Path("secret.txt"), "outside the version folder");
    enum { kFile, kLink, kFifo };
    struct {
        const char* what;
        std::string name;   // a file, link or FIFO in v3
        int kind;
        const char* expected;
    } const cases[] = {
        {"link to a file outside", "leak.txt", kLink, "symbolic link"},
        {"leading space", " lead.txt", kFile, "unusable file name"},
        {"trailing space", "dir/trail.txt ", kFile, "unusable file name"},
        {"folder ending in a space", "dir /x.txt", kFile, "unusable file name"},
        {"backslash", "a\\b.txt", kFile, "unusable file name"},
        {"newline", "two\nlines.txt", kFile, "control character"},
        {"tab", "dir/a\tb.txt", kFile, "control character"},
        {"other control character", "bell\x07.txt", kFile, "control character"},
        {"delete character", "del\x7f.txt", kFile, "control character"},
        {"two names differing in case", "DATA/App.bin", kFile, "differ only in case"},
        {"FIFO", "pipe", kFifo, "not a regular file"},
        {"progress log", "_patchprogress.log", kFile, "reserved"},
        {"download folder", "_MendrelDlTemp/x.bin", kFile, "reserved"},
        {"directory control file", "_patchcf.prev.zcf", kFile, "reserved"},
        {"key file", "Mendrel_PubRsa.key", kFile, "reserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = m_dir.Path("v3/" + c.name);
        if (c.kind == kLink) {
            ASSERT_EQ(::symlink(m_dir.Path("secret.txt").c_str(), path.c_str()), 0);
        } else if (c.kind == kFifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else {
            WriteFile(path, "x");
        }
        std::string error;
        EXPECT_FALSE(Publish(error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(Exists(m_dir.Path("tree")));
        std::filesystem::remove(path);
        std::filesystem::remove(m_dir.Path("v3/DATA"));
    }
    // A version name that is not one folder.
    zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("tree"));
    pub.AddVersion("../up", m_dir.Path("v1"));
    std::string error;
    EXPECT_FALSE(pub.Publish(error));
    EXPECT_FALSE(Exists(m_dir.Path("tree")));
    EXPECT_FALSE(Exists(m_dir.Path("up")));
}

} // namespace

namespace {

// The names a published control file deletes and lists, as the library reads them.
void ReadPublished(const std::string& zcf, std::vector<std::string>& deleted, std::set<std::string>& listed) {
    CPatchFileMap map;
    CControlFileInfo info;
    CControlFileLoad how;
    ASSERT_EQ(LoadControlFile(zcf, map, info, how), MENDRELRESULT_OK) << zcf;
    deleted = info.m_deletedFiles;
    listed.clear();
    for (const auto& kv : map) listed.insert(kv.first);
}

// A version that renames a file and a folder by case only lists the new spellings and deletes
// nothing of them (the library would take the deletion for the listed file); a file it really
// drops is still deleted.
TEST_F(PublishPatchTest, CaseOnlyRenamesAreNeverDeleted) {
    WriteFile(m_dir.Path("c1/ui/file1.txt"), "one");
    WriteFile(m_dir.Path("c1/sound/a.wav"), "a");
    WriteFile(m_dir.Path("c1/sound/fx/b.wav"), "b");
    WriteFile(m_dir.Path("c1/gone.txt"), "dropped");
    WriteFile(m_dir.Path("c2/ui/File1.txt"), "one");
    WriteFile(m_dir.Path("c2/Sound/a.wav"), "a");
    WriteFile(m_dir.Path("c2/Sound/fx/b.wav"), "b changed");
    zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("ctree"));
    pub.AddVersion("1", m_dir.Path("c1"));
    pub.AddVersion("2", m_dir.Path("c2"));
    std::string error;
    ASSERT_TRUE(pub.Publish(error)) << error;
    std::vector<std::string> deleted;
    std::set<std::string> listed;
    ReadPublished(m_dir.Path("ctree/patchcf-1.zcf"), deleted, listed);
    EXPECT_EQ(deleted, std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(listed, (std::set<std::string>{"Sound\\a.wav", "Sound\\fx\\b.wav", "ui\\File1.txt"}));
}

// A tree whose control file the players' library would not read (past its limit once
// uncompressed) is refused with a message naming the limit, before anything is written. The
// limit is lowered here; the publisher's own is the library's.
TEST_F(PublishPatchTest, ControlFilesPastTheLibrarysLimitAreRefused) {
    static_assert(zqpeers::kMaxControlFileBytes == MENDREL_MAX_CONTROLFILE_BYTES);
    for (int i = 0; i < 40; ++i) WriteFile(m_dir.Path("v3/many/file" + std::to_string(i) + ".txt"), "x");
    zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("tree"));
    pub.AddVersion("1", m_dir.Path("v1"));
    pub.AddVersion("3", m_dir.Path("v3"));
    pub.SetControlFileLimit(4000);
    std::string error;
    EXPECT_FALSE(pub.Publish(error));
    EXPECT_NE(error.find("more than the 4000 bytes"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path("tree")));
    pub.SetControlFileLimit(zqpeers::kMaxControlFileBytes);
    EXPECT_TRUE(pub.Publish(error)) << error;
}

} // namespace
