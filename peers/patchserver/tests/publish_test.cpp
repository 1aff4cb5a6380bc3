// zq_publish as an operator runs it: names the players' library could not take (not UTF-8, too
// long for a file name or for the library's download folder) and versions out of order are
// refused before anything is written, with a message naming the file; what is accepted at the
// limits is published.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Env("ZQ_BINARY_DIR").empty());
        char tmpl[] = "/tmp/zqpublish_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Write("v1/data/app.bin", "first version");
        Write("v1/readme.txt", "hello");
        Write("v2/data/app.bin", "second version");
        Write("v2/readme.txt", "hello");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const std::string& rel, const std::string& content) {
        fs::path p = m_dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Runs zq_publish with args; its exit status (128 + signal when killed), output in m_output.
    int Publish(const std::vector<std::string>& args) {
        std::string command = "'" + Env("ZQ_BINARY_DIR") + "/peers/patchserver/zq_publish'";
        for (const std::string& a : args) {
            std::string quoted;
            for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            command += " '" + quoted + "'";
        }
        command += " > '" + (m_dir / "output.txt").string() + "' 2>&1";
        int status = std::system(command.c_str());
        std::ifstream in(m_dir / "output.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        m_output = ss.str();
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // folderChars: the longest installation folder to serve ("" for the default).
    std::vector<std::string> Args(const std::vector<std::string>& versions, const std::string& folderChars = "") {
        std::vector<std::string> a = {"--title", "demo", "--key",
                                      Env("ZQ_SOURCE_DIR") + "/peers/patchserver/keys/demo_private.pem", "--out",
                                      (m_dir / "tree").string(), "--public-key-out", (m_dir / "pub.key").string()};
        if (!folderChars.empty()) {
            a.push_back("--install-folder-chars");
            a.push_back(folderChars);
        }
        a.insert(a.end(), versions.begin(), versions.end());
        return a;
    }
    std::string V(const char* name, const char* dir) { return std::string(name) + "=" + (m_dir / dir).string(); }
    // Every file under the tree with its size and time, to see that a refusal changed nothing.
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(m_dir / "tree", ec), end; !ec && it != end; it.increment(ec))
            files[it->path().string()] =
                it->is_regular_file() ? std::to_string(it->file_size()) + "@" +
                                            std::to_string(it->last_write_time().time_since_epoch().count())
                                      : "dir";
        return files;
    }

    fs::path m_dir;
    std::string m_output;
};

// Names the library would refuse or fail on: refused, named, and nothing written, whether the
// tree is new or already holds an earlier publication. The tree serves the shortest installation
// folder ("/") here; the default folder is below.
TEST_F(PublishTest, NamesThePlayersLibraryCannotTakeAreRefusedBeforeAnythingIsWritten) {
    // With "2.0" as the newest version a downloaded form adds 49 characters to a name, and the
    // download folder 15 more, inside the shortest installation folder ("/") of a 259-character
    // limit: 194 characters of relative name fit, 195 do not.
    const std::string deep = std::string(9, 'd') + "/" + std::string(9, 'e') + "/" + std::string(174, 'f');
    struct Case {
        const char* what;
        std::string name;
        const char* expected;
    } const cases[] = {
        {"a byte that is not UTF-8", "a\377b.txt", "UTF-8"},
        {"an overlong UTF-8 form", "a\xc0\xafz.txt", "UTF-8"},
        {"a UTF-8 surrogate", "a\xed\xa0\x80z.txt", "UTF-8"},
        {"U+FFFF, not an XML character", "a\xef\xbf\xbfz.txt", "UTF-8"},
        {"a 254-byte name", std::string(254, 'n'), "downloaded form's name"},
        {"a name just too long for its downloaded form", std::string(207, 'n'), "downloaded form's name"},
        {"a path one past the download folder's limit", deep + "x", "download folder"},
    };
    std::map<std::string, std::string> published;
    for (bool existing : {false, true}) {
        if (existing) {
            ASSERT_EQ(Publish(Args({V("1.0", "v1")}, "1")), 0) << m_output;
            published = Snapshot();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? " (over a published tree)" : ""));
            if (!existing) fs::remove_all(m_dir / "tree");
            fs::remove(m_dir / "pub.key");
            Write("v2/" + c.name, "x");
            EXPECT_EQ(Publish(Args({V("1.0", "v1"), V("2.0", "v2")}, "1")), 1);
            EXPECT_NE(m_output.find(c.expected), std::string::npos) << m_output;
            EXPECT_NE(m_output.find(c.name.substr(c.name.rfind('/') + 1)), std::string::npos) << m_output;
            if (existing)
                EXPECT_EQ(Snapshot(), published);
            else
                EXPECT_FALSE(fs::exists(m_dir / "tree"));
            EXPECT_FALSE(fs::exists(m_dir / "pub.key"));
            fs::remove_all(m_dir / "v2" / fs::path(c.name).begin()->string());
        }
    }
    // At the limits, and in UTF-8 beyond ASCII, names are published.
    fs::remove_all(m_dir / "tree");
    Write("v2/" + deep, "deepest");
    Write("v2/" + std::string(194, 'n'), "longest");
    Write("v2/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x8e\xb2.txt", "utf-8");
    EXPECT_EQ(Publish(Args({V("1.0", "v1"), V("2.0", "v2")}, "1")), 0) << m_output;
    EXPECT_TRUE(fs::exists(m_dir / "tree/recoverycf.zcf"));
    EXPECT_TRUE(fs::exists(m_dir / "pub.key"));
}

// By default the tree serves installation folders of up to 64 characters (an ordinary
// "C:\Program Files (x86)\<game>\"): a tree that would fit "/" only, 30 folders deep or with a
// long name, is refused and named before anything is written; 131 characters of relative name fit
// (64 + 15 + 131 + 49 = 259), 132 do not. --install-folder-chars sets the folder; what it cannot
// take is refused.
TEST_F(PublishTest, TreesAreCheckedForTheLongestInstallationFolderToServe) {
    std::string nested;
    for (int i = 0; i < 30; ++i) nested += "d" + std::to_string(i % 10) + "/";
    nested += "deep.txt";   // 98 characters, 30 folders
    struct Case {
        const char* what;
        std::string name;
        const char* folderChars;
        int status;
    } const cases[] = {
        {"30 nested folders, default", std::string(90, 'x') + "/" + nested, "", 1},
        {"a 164-byte name, default", std::string(164, 'n'), "", 1},
        {"one past the default", "sub/" + std::string(128, 'n'), "", 1},
        {"at the default", "sub/" + std::string(127, 'n'), "", 0},
        {"30 nested folders, the shortest folder", std::string(90, 'x') + "/" + nested, "1", 0},
        {"a longer folder than the tree fits", "sub/" + std::string(127, 'n'), "65", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir / "tree");
        fs::remove(m_dir / "pub.key");
        Write("v2/" + c.name, "x");
        EXPECT_EQ(Publish(Args({V("1.0", "v1"), V("2.0", "v2")}, c.folderChars)), c.status) << m_output;
        if (c.status != 0) {
            EXPECT_NE(m_output.find(c.name.substr(c.name.rfind('/') + 1)), std::string::npos) << m_output;
            EXPECT_NE(m_output.find("--install-folder-chars"), std::string::npos) << m_output;
            EXPECT_FALSE(fs::exists(m_dir / "tree"));
        } else {
            EXPECT_TRUE(fs::exists(m_dir / "tree/recoverycf.zcf"));
        }
        fs::remove_all(m_dir / "v2" / fs::path(c.name).begin()->string());
    }
    for (const char* bad : {"0", "-1", "x", "1000"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Publish(Args({V("1.0", "v1"), V("2.0", "v2")}, bad)), 2) << m_output;
    }
}

// The last version given is published as the newest: dotted numbers given out of order, or one
// version twice, are refused; --help says so.
TEST_F(PublishTest, VersionsAreGivenFromTheOldest) {
    Write("v3/data/app.bin", "third version");
    const std::vector<std::vector<std::string>> refused = {
        {V("2.0", "v2"), V("1.0", "v1")},
        {V("1.0", "v1"), V("1", "v2")},
        {V("1.10", "v1"), V("1.9", "v2")},
        {V("1.0", "v1"), V("2.0", "v2"), V("1.5", "v3")},
        {V("beta", "v1"), V("BETA", "v2")},
    };
    for (const auto& versions : refused) {
        SCOPED_TRACE(versions.front() + " ... " + versions.back());
        EXPECT_EQ(Publish(Args(versions)), 1);
        EXPECT_TRUE(m_output.find("from the oldest to the newest") != std::string::npos ||
                    m_output.find("given twice") != std::string::npos)
            << m_output;
        EXPECT_FALSE(fs::exists(m_dir / "tree"));
    }
    EXPECT_EQ(Publish(Args({V("1.9", "v1"), V("1.10", "v2"), V("2", "v3")})), 0) << m_output;
    EXPECT_TRUE(fs::exists(m_dir / "tree/patchcf-1.9.zcf"));
    EXPECT_TRUE(fs::exists(m_dir / "tree/2"));
    EXPECT_FALSE(fs::exists(m_dir / "tree/1.10"));

    EXPECT_EQ(Publish({"--help"}), 0);
    EXPECT_NE(m_output.find("from the oldest to the newest"), std::string::npos) << m_output;
}

} // namespace
