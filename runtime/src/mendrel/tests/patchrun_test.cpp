// Whole runs against nginx on loopback serving trees made by the patch server's publisher:
// recovery from nothing, patch runs with patches and compressed files, the self-update with
// deferred apply, the post-fix pass, check runs, refused control files, and runs killed at
// every step and resumed.
#include "controlfile_testutil.h"
#include "mendrelbase_testutil.h"
#include "planted_testutil.h"
#include "mendrel/controlfile.h"
#include "mendrel/mendrel.h"
#include "mendrel/mendrellogs.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/patchmanager.h"
#include "mendrel/rtpatch.h"
#include "mendrel/workqueue.h"
#include "peers/patchserver/faultserver.h"
#include "peers/patchserver/nginxharness.h"
#include "peers/patchserver/publisher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace cftest;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;   // relative name ('/') -> content

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Deterministic content: text-like (compresses, patches well) or random bytes.
std::string MakeContent(std::mt19937& rng, size_t size, bool text)
{
    static const char* words[] = {"patch ", "file ", "zorvan ", "map ", "tile ", "unit ", "sound ", "\n", "0x1f ", "data "};
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        if (text)
            s += words[rng() % 10];
        else
            s += static_cast<char>(rng());
    }
    s.resize(size);
    return s;
}

// A small change in the middle of a file, the way a new build changes most files.
std::string Mutate(std::mt19937& rng, std::string s)
{
    if (s.empty())
        return "now not empty";
    size_t at = rng() % s.size();
    std::string insert = MakeContent(rng, 1 + rng() % 64, false);
    s.insert(at, insert);
    for (int i = 0; i < 8; ++i)
        s[rng() % s.size()] ^= 0x5a;
    return s;
}

struct CTreePair {
    Tree a, b;
};

// Version A and B of a tree: `files` files of mixed sizes in a few directories, `large` of them
// large; in B about a third changed, some deleted, some added.
CTreePair MakeTrees(unsigned seed, int files, int large, size_t largeSize)
{
    std::mt19937 rng(seed);
    const char* dirs[] = {"", "data/", "data/maps/", "ui/", "sound/fx/"};
    CTreePair t;
    for (int i = 0; i < files; ++i) {
        std::string name = std::string(dirs[i % 5]) + (i % 17 == 3 ? "file " : "file") + std::to_string(i) +
                           (i % 2 ? ".dat" : ".txt");
        size_t size = i < large ? largeSize / 2 + rng() % (largeSize / 2)
                                : (i % 6 == 0 ? 8000 + rng() % 40000 : rng() % 4000);
        if (i == files - 1)
            size = 0;
        t.a[name] = MakeContent(rng, size, i % 3 != 0 || i < large);
    }
    int n = 0;
    for (const auto& [name, content] : t.a) {
        ++n;
        if (n % 20 == 7)
            continue;   // deleted in B
        t.b[name] = (n % 3 == 0 || n <= 2) ? Mutate(rng, content) : content;
    }
    for (int i = 0; i < std::max(2, files / 20); ++i)
        t.b["new/added" + std::to_string(i) + ".bin"] = MakeContent(rng, rng() % 20000, i % 2);
    return t;
}

void WriteTree(const std::string& dir, const Tree& tree)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& [name, content] : tree)
        WriteFile(dir + "/" + name, content);
}

// What a directory holds, without the library's own files.
Tree ReadTree(const std::string& dir)
{
    Tree t;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::string rel = fs::relative(it->path(), dir).generic_string();
        // The directory control file (and its XML form, kept while extended diagnostics are on).
        if (rel.rfind("_patchcf.prev", 0) == 0 || rel.rfind("_patchupcf.prev", 0) == 0)
            continue;
        t[rel] = ReadFile(it->path().string());
    }
    return t;
}

// Names where two trees differ (for a short failure message).
std::string TreeDiff(const Tree& got, const Tree& want)
{
    std::string out;
    int shown = 0;
    for (const auto& [name, content] : want) {
        auto it = got.find(name);
        if ((it == got.end() || it->second != content) && shown++ < 8)
            out += (it == got.end() ? " missing:" : " differs:") + name;
    }
    for (const auto& [name, content] : got)
        if (!want.count(name) && shown++ < 16)
            out += " extra:" + name;
    return out;
}

size_t CountMatches(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string GameDir()
{
    const char* d = std::getenv("ZQ_GAME_DIR");
    return d ? d : "";
}

// A served tree: publishes versions with the publisher under a root that nginx serves.
class CServedTrees {
public:
    bool Start(const std::string& base)
    {
        m_base = base;
        fs::create_directories(base + "/root");
        return m_nginx.Start(base + "/root", base + "/nginx");
    }
    // Publishes versions (oldest first) under root/<sub>.
    bool Publish(const std::string& sub, const std::vector<std::pair<std::string, const Tree*>>& versions,
                 std::string& error, const std::string& title = "demo",
                 size_t installFolderChars = zqpeers::kDefaultInstallFolderChars)
    {
        zqpeers::CPublisher pub(title, DemoPrivateKey(), m_base + "/root/" + sub);
        pub.SetPatches(true, 3);
        pub.SetInstallFolderChars(installFolderChars);
        for (const auto& [name, tree] : versions) {
            std::string dir = m_base + "/src/" + sub + name;
            if (!fs::exists(dir))
                WriteTree(dir, *tree);
            pub.AddVersion(name, dir);
        }
        return pub.Publish(error);
    }
    std::string Url() const { return m_nginx.BaseUrl(); }
    // Requests nginx has logged since the last call.
    std::string TakeRequests()
    {
        std::string all = ReadFile(m_base + "/nginx/access.log");
        std::string fresh = all.substr(std::min(m_seen, all.size()));
        m_seen = all.size();
        return fresh;
    }

private:
    std::string m_base;
    zqpeers::CNginxServer m_nginx;
    size_t m_seen = 0;
};

// One process-wide notification hook for the in-process runs.
std::function<bool(int, CMendrelNotifyInfo*)> s_hook;
bool HookNotify(int event, CMendrelNotifyInfo* info) { return s_hook ? s_hook(event, info) : true; }

class PatchRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zqpeers::CNginxServer::Available())
            GTEST_SKIP() << "nginx not installed";
        ASSERT_FALSE(GameDir().empty()) << "ZQ_GAME_DIR not set";
        ASSERT_TRUE(m_server.Start(m_dir.Path("srv"))) << ReadFile(m_dir.Path("srv/nginx/error.log"));
        fs::create_directories(m_dir.Path("target"));
        fs::create_directories(m_dir.Path("nolib"));
        GetRTPatchSystem().SetModuleDirectory(GameDir());
        Mendrel_SetNotifyFunction(&HookNotify);
    }
    void TearDown() override
    {
        Mendrel_SetNotifyFunction(nullptr);
        s_hook = nullptr;
    }

    CMendrelInfo Info(uint32_t options, const std::string& url = std::string())
    {
        m_url = url.empty() ? m_server.Url() : url;
        m_target = m_dir.Path("target");
        CMendrelInfo info;
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        info.productCode = "Qorl";
        info.targetDir = m_target.c_str();
        info.urlBase = m_url.c_str();
        info.options = options;
        return info;
    }
    EMendrelResult Check(uint32_t options)
    {
        CMendrelInfo i = Info(options);
        return Mendrel_PatchCheck(&i);
    }
    EMendrelResult Patch(uint32_t options)
    {
        CMendrelInfo i = Info(options);
        return Mendrel_PatchDirectory(&i);
    }
    EMendrelResult Recover(uint32_t options, const std::string& url = std::string())
    {
        CMendrelInfo i = Info(options, url);
        return Mendrel_RecoverDirectory(&i);
    }
    Tree Target() { return ReadTree(m_dir.Path("target")); }
    // A fresh start on one road: no published versions, an empty target, then A (as 1.0) installed
    // there by a recovery run.
    void InstallA(const std::string& sub, const Tree& a, uint32_t options)
    {
        fs::remove_all(m_dir.Path("srv/root"));
        fs::remove_all(m_dir.Path("srv/src"));
        fs::remove_all(m_dir.Path("target"));
        fs::create_directories(m_dir.Path("target"));
        std::string error;
        ASSERT_TRUE(m_server.Publish(sub, {{"1.0", &a}}, error)) << error;
        ASSERT_EQ(Recover(options), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
    }

    CScratchDir m_dir;
    CDiagnostics m_diag{true};
    CServedTrees m_server;
    std::string m_url, m_target;
};

constexpr uint32_t kGame = MENDRELOPT_FASTCHECK;
constexpr uint32_t kSelf = MENDRELOPT_SELFUPDATE | MENDRELOPT_DEFERAPPLY;

CTreePair BigTrees()
{
    // A few hundred files; the large ones are smaller under the sanitizer.
    return MakeTrees(11, kSanitized ? 150 : 300, 4, kSanitized ? 400000 : 1500000);
}

// Nothing -> A by a recovery run, A -> B by a patch run with patches for the changed files and
// compressed files for the new ones; check runs before, between and after.
TEST_F(PatchRunTest, RecoveryToAThenPatchToBWithPatches)
{
    CTreePair t = BigTrees();
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;

    // No directory control file yet: the check cannot say, the patch run asks for a recovery.
    EXPECT_EQ(Check(0), MENDRELRESULT_FILEMISSING);
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_FILEMISSING);
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK) << m_diag.Text().substr(0, 4000);
    ASSERT_TRUE(Target() == t.a) << TreeDiff(Target(), t.a);
    EXPECT_TRUE(Exists(m_dir.Path("target/_patchcf.prev.zcf")));
    EXPECT_FALSE(Exists(m_dir.Path("target/_mendreldltemp")));
    EXPECT_FALSE(Exists(m_dir.Path("target/_mendreltgtemp")));
    EXPECT_EQ(Check(0), MENDRELRESULT_NOUPDATEREQUIRED);
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);

    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;
    EXPECT_EQ(Check(0), MENDRELRESULT_UPDATEREQUIRED);
    m_server.TakeRequests();
    int versionEvents = 0, countEvent = -1;
    s_hook = [&](int event, CMendrelNotifyInfo* info) {
        if (event == MENDRELNOTIFY_VERSION && std::string(info->versionText) == "2.0")
            ++versionEvents;
        if (event == MENDRELNOTIFY_APPLYCOUNT)
            countEvent = info->count;
        return true;
    };
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK) << m_diag.Text().substr(0, 4000);
    s_hook = nullptr;
    ASSERT_TRUE(Target() == t.b) << TreeDiff(Target(), t.b);
    EXPECT_EQ(versionEvents, 1);
    EXPECT_EQ(countEvent, static_cast<int>(t.b.size()));

    // Changed files came as patches where one is offered (smaller than the compressed file), the
    // others and new ones as compressed files; nothing else was fetched.
    CPatchFileMap offered;
    CControlFileInfo offeredInfo;
    ASSERT_EQ(LoadControlFile(m_dir.Path("srv/root/patchcf-1.0.zcf"), offered, offeredInfo, CControlFileLoad{}),
              MENDRELRESULT_OK);
    size_t patched = 0, whole = 0;
    for (const auto& [name, content] : t.b) {
        auto a = t.a.find(name);
        std::string key = name;
        std::replace(key.begin(), key.end(), '/', '\\');
        if (a == t.a.end())
            ++whole;
        else if (a->second != content)
            ++(offered.at(key).m_lenPatch >= 0 ? patched : whole);
    }
    EXPECT_GT(patched, whole);
    std::string requests = m_server.TakeRequests();
    EXPECT_EQ(CountMatches(requests, ".rtp HTTP"), patched);
    EXPECT_EQ(CountMatches(requests, ".z HTTP"), whole);
    EXPECT_EQ(CountMatches(requests, "\" 404 "), 0u);

    EXPECT_EQ(Check(0), MENDRELRESULT_NOUPDATEREQUIRED);
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);
    // A full check of B finds everything in place and fetches nothing.
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    EXPECT_EQ(CountMatches(m_server.TakeRequests(), "/2.0/"), 0u);
    EXPECT_TRUE(Target() == t.b);
}

// Without the patch-apply library every changed file is fetched whole, and no patch at all.
TEST_F(PatchRunTest, WithoutTheApplyLibraryCompressedFilesAreFetched)
{
    CTreePair t = MakeTrees(12, 60, 1, 200000);
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;
    GetRTPatchSystem().SetModuleDirectory(m_dir.Path("nolib"));
    m_server.TakeRequests();
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK) << m_diag.Text().substr(0, 4000);
    EXPECT_TRUE(Target() == t.b) << TreeDiff(Target(), t.b);
    std::string requests = m_server.TakeRequests();
    EXPECT_EQ(CountMatches(requests, ".rtp"), 0u);
    size_t differing = 0;
    for (const auto& [name, content] : t.b)
        if (!t.a.count(name) || t.a.at(name) != content)
            ++differing;
    EXPECT_EQ(CountMatches(requests, ".z HTTP"), differing);
}

// The launcher's self-update: a patch run that asks for a recovery, the recovery run, then a
// patch run with deferred apply that leaves the directory alone until every file is rebuilt.
// Then the game's post-fix pass over the same directory layout.
TEST_F(PatchRunTest, SelfUpdateWithDeferredApplyAndPostFixPass)
{
    CTreePair t = MakeTrees(13, 40, 1, 100000);
    std::string error;
    ASSERT_TRUE(m_server.Publish("mendrel/", {{"1.0p", &t.a}}, error)) << error;

    EMendrelResult r = Patch(kSelf);
    EXPECT_EQ(r, MENDRELRESULT_FILEMISSING);
    ASSERT_EQ(Recover(kSelf), MENDRELRESULT_OK) << m_diag.Text().substr(0, 4000);
    EXPECT_TRUE(Target() == t.a) << TreeDiff(Target(), t.a);
    EXPECT_TRUE(Exists(m_dir.Path("target/_patchupcf.prev.zcf")));
    EXPECT_FALSE(Exists(m_dir.Path("target/_patchcf.prev.zcf")));
    EXPECT_EQ(Check(MENDRELOPT_SELFUPDATE), MENDRELRESULT_NOUPDATEREQUIRED);

    ASSERT_TRUE(m_server.Publish("mendrel/", {{"1.0p", &t.a}, {"1.1p", &t.b}}, error)) << error;
    EXPECT_EQ(Check(MENDRELOPT_SELFUPDATE), MENDRELRESULT_UPDATEREQUIRED);
    // Until the end of the run the directory still holds A: every rebuild goes to the undo
    // directory.
    int finishes = 0;
    bool untouched = true;
    s_hook = [&](int event, CMendrelNotifyInfo*) {
        if (event == MENDRELNOTIFY_APPLYFINISH && ++finishes % 5 == 0) {
            Tree now = ReadTree(m_target);
            for (const auto& [name, content] : t.a)
                if (now[name] != content)
                    untouched = false;
        }
        return true;
    };
    ASSERT_EQ(Patch(kSelf), MENDRELRESULT_OK) << m_diag.Text().substr(0, 4000);
    s_hook = nullptr;
    EXPECT_TRUE(untouched);
    EXPECT_GT(finishes, 0);
    EXPECT_TRUE(Target() == t.b) << TreeDiff(Target(), t.b);
    EXPECT_FALSE(Exists(m_dir.Path("target/_patchuptgtemp")));
    EXPECT_FALSE(Exists(m_dir.Path("target/_patchuprecovery.log")));
    EXPECT_EQ(Check(MENDRELOPT_SELFUPDATE), MENDRELRESULT_NOUPDATEREQUIRED);

    // Post-fix pass: a few files replaced and one added under URL + "postfix/", same version.
    Tree fix;
    auto it = t.b.begin();
    fix[it->first] = "fixed " + it->first;
    ++it;
    fix[it->first] = it->second;   // already right: not fetched
    fix["fix/new.txt"] = "a new file from the post-fix pass";
    ASSERT_TRUE(m_server.Publish("postfix/", {{"1.1p", &fix}}, error)) << error;
    m_server.TakeRequests();
    ASSERT_EQ(Recover(MENDRELOPT_FASTCHECK | MENDRELOPT_DEFERAPPLY, m_server.Url() + "postfix/"), MENDRELRESULT_OK)
        << m_diag.Text().substr(0, 4000);
    Tree want = t.b;
    for (const auto& [name, content] : fix)
        want[name] = content;
    EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
    EXPECT_EQ(CountMatches(m_server.TakeRequests(), ".z HTTP"), 2u);
}

// A check run reads only: an interrupted run's progress log and downloads stay for its resume.
// So does a run cancelled before its first file, and a run entered during another is refused.
TEST_F(PatchRunTest, CheckRunLeavesAnInterruptedRunAlone)
{
    CTreePair t = MakeTrees(14, 20, 0, 0);
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;
    // Interrupt a patch run after its first rebuilt file.
    s_hook = [](int event, CMendrelNotifyInfo* info) {
        return event != MENDRELNOTIFY_APPLYFINISH || info->applyKind == MENDRELAPPLY_DIGESTCHECK;
    };
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_CANCELLED);
    s_hook = nullptr;
    std::string progress = ReadFile(m_dir.Path("target/_patchprogress.log"));
    std::string dircf = ReadFile(m_dir.Path("target/_patchcf.prev.zcf"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Check(0), MENDRELRESULT_UPDATEREQUIRED);
    EXPECT_EQ(ReadFile(m_dir.Path("target/_patchprogress.log")), progress);
    EXPECT_EQ(ReadFile(m_dir.Path("target/_patchcf.prev.zcf")), dircf);
    // A run cancelled at its file count touches nothing either; a run entered meanwhile is refused.
    // (A false answer unregisters the notification function.)
    Mendrel_SetNotifyFunction(&HookNotify);
    Tree before = Target();
    EMendrelResult inner = MENDRELRESULT_UNDEFINED;
    s_hook = [&](int event, CMendrelNotifyInfo*) {
        if (event != MENDRELNOTIFY_APPLYCOUNT)
            return true;
        inner = Check(0);
        return false;
    };
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_CANCELLED);
    s_hook = nullptr;
    Mendrel_SetNotifyFunction(&HookNotify);
    EXPECT_EQ(inner, MENDRELRESULT_BUSY);
    EXPECT_TRUE(Target() == before);
    EXPECT_EQ(ReadFile(m_dir.Path("target/_patchprogress.log")), progress);
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK);
    EXPECT_TRUE(Target() == t.b) << TreeDiff(Target(), t.b);
}

// A refused run leaves none of the working folders it made.
void ExpectNoWorkingFolders(const std::string& target)
{
    for (const char* d : {"_mendreldltemp", "_mendreltgtemp", "_patchupdltemp", "_patchuptgtemp"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(target + "/" + d))) << d << " left behind";
}

// Names and versions that would leave the target directory fail the run before any file is
// touched, and nothing is written outside.
TEST_F(PatchRunTest, ControlFilesNamingPlacesOutsideTheTargetFail)
{
    struct {
        const char* what;
        std::string name;
        std::string tvers;
        std::string deleted;
    } const cases[] = {
        {"parent", "../escaped.txt", "1.0", ""},
        {"parent inside", "data\\..\\..\\escaped.txt", "1.0", ""},
        {"absolute", "/tmp/escaped.txt", "1.0", ""},
        {"drive", "c:\\escaped.txt", "1.0", ""},
        {"root", "\\escaped.txt", "1.0", ""},
        {"version", "ok.txt", "..", ""},
        {"version path", "ok.txt", "../1.0", ""},
        {"deleted", "ok.txt", "1.0", "../outside.txt"},
        // The library's own files and folders are not a control file's to name.
        {"progress log", "_patchprogress.log", "1.0", ""},
        {"recovery log", "_PatchRecovery.log", "1.0", ""},
        {"directory control file", "_patchcf.prev.zcf", "1.0", ""},
        {"self-update control file", "_patchupcf.prev.zcf", "1.0", ""},
        {"download folder", "_mendreldltemp/x.bin", "1.0", ""},
        {"undo folder", "_mendreltgtemp\\x.bin", "1.0", ""},
        {"downloaded control file", "recoverycf.zcf", "1.0", ""},
        {"key file", "Mendrel_PubRsa.key", "1.0", ""},
        {"lock file", "_mendrel.lock", "1.0", ""},
        {"deleted progress log", "ok.txt", "1.0", "_patchprogress.log"},
    };
    WriteFile(m_dir.Path("outside.txt"), "keep me");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zqpeers::CControlFileSpec spec;
        spec.m_title = "demo";
        spec.m_tvers = c.tvers;
        spec.m_recovery = true;
        spec.m_files.push_back(File(c.name, "content", 20));
        if (!c.deleted.empty())
            spec.m_deleted.push_back(c.deleted);
        std::string doc = SignedDocument(spec);
        ASSERT_FALSE(doc.empty());
        ASSERT_TRUE(zqpeers::WriteZContainer(m_dir.Path("srv/root/recoverycf.zcf"), 1700000000u, doc));
        EMendrelResult r = Recover(kGame);
        EXPECT_LT(r, 0);
        EXPECT_EQ(ReadFile(m_dir.Path("outside.txt")), "keep me");
        EXPECT_FALSE(Exists(m_dir.Path("escaped.txt")));
        EXPECT_FALSE(Exists("/tmp/escaped.txt"));
        // Nothing stays, not even the refused control file.
        Tree left = Target();
        EXPECT_TRUE(left.empty()) << TreeDiff(left, {});
        ExpectNoWorkingFolders(m_target);
    }
    // Nor does one that fails to load at all.
    for (const std::string& bad : {std::string("not a control file"), SignedDocument({}).substr(0, 40)}) {
        ASSERT_TRUE(zqpeers::WriteZContainer(m_dir.Path("srv/root/recoverycf.zcf"), 1700000000u, bad));
        EXPECT_LT(Recover(kGame), 0);
        EXPECT_TRUE(Target().empty()) << TreeDiff(Target(), {});
    }
}

// A patch that applies but does not give the listed digest is caught with diagnostics off: the
// file is fetched whole instead, and the wrong result never reaches the directory.
TEST_F(PatchRunTest, PatchedFileWithTheWrongDigestIsFetchedWholeWithoutDiagnostics)
{
    Tree a = {{"f.bin", std::string(5000, 'a') + "old"}}, b = {{"f.bin", std::string(5000, 'a') + "new"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    // The list now wants other content than the patch makes; its compressed file has it.
    const std::string wanted = std::string(5000, 'a') + "right";
    std::string z = m_dir.Path("srv/root/2.0/f.bin-2.0-" + zqpeers::Ripemd160Hex(wanted) + ".z");
    ASSERT_TRUE(zqpeers::WriteZContainer(z, 1700000000u, wanted));
    std::string patch = "2.0/f.bin-2.0-" + zqpeers::Ripemd160Hex(a["f.bin"]) + ".rtp";
    zqpeers::CControlFileSpec spec;
    spec.m_title = "demo";
    spec.m_tvers = "2.0";
    spec.m_files.push_back(File("f.bin", wanted, static_cast<int64_t>(ReadFile(z).size()),
                                static_cast<int64_t>(ReadFile(m_dir.Path("srv/root/" + patch)).size())));
    ASSERT_TRUE(zqpeers::WriteZContainer(m_dir.Path("srv/root/patchcf-1.0.zcf"), 1700000000u, SignedDocument(spec)));
    MendrelResetDiagnostics();
    m_server.TakeRequests();
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(m_dir.Path("target/f.bin")), wanted);
    std::string requests = m_server.TakeRequests();
    EXPECT_EQ(CountMatches(requests, ".rtp HTTP"), 1u);
    EXPECT_EQ(CountMatches(requests, ".z HTTP"), 1u);
}

// A download worker that cannot start ends the run with -5 at once; the next run goes on.
TEST_F(PatchRunTest, DownloadWorkerThatCannotStartEndsTheRun)
{
    CTreePair t = MakeTrees(15, 10, 0, 0);
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;
    MendrelFailNextThreadStart(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Recover(0), MENDRELRESULT_THREADCREATE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(m_diag.Contains("Error: Can't create thread"));
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    EXPECT_TRUE(Target() == t.a);
}

// Names the directory control file of dir records, with '/' separators.
std::set<std::string> RecordedNames(const std::string& cf)
{
    CPatchFileMap map;
    CControlFileInfo info;
    CControlFileLoad how;
    how.m_prev = true;
    std::set<std::string> names;
    if (LoadControlFile(cf, map, info, how) != MENDRELRESULT_OK)
        return {"(unreadable)"};
    for (const auto& kv : map) {
        std::string n = kv.first;
        std::replace(n.begin(), n.end(), '\\', '/');
        names.insert(n);
    }
    return names;
}

std::set<std::string> NamesOf(const Tree& t)
{
    std::set<std::string> names;
    for (const auto& kv : t)
        names.insert(kv.first);
    return names;
}

// A run interrupted on the way to a version that drops files, then a recovery run: the files the
// library installed and the version no longer lists are gone and no longer recorded, so later
// runs converge; files the library never installed stay.
TEST_F(PatchRunTest, FilesTheNewVersionDropsGoAfterAnInterruptedRun)
{
    Tree a = {{"keep.txt", "same"}, {"gone.txt", "old file"}, {"dir/gone2.bin", std::string(3000, 'g')},
              {"changed.txt", std::string(4000, 'c') + "1"}};
    Tree b = {{"keep.txt", "same"}, {"changed.txt", std::string(4000, 'c') + "2"}, {"added.txt", "new in b"}};
    struct {
        const char* road;
        std::string sub;
        uint32_t options;
        const char* cf;
    } const roads[] = {
        {"game", "", kGame, "_patchcf.prev.zcf"},
        {"self", "mendrel/", kSelf, "_patchupcf.prev.zcf"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        ASSERT_NO_FATAL_FAILURE(InstallA(road.sub, a, road.options));
        std::string error;
        WriteFile(m_dir.Path("target/player.cfg"), "mine");
        WriteFile(m_dir.Path("target/dir/notes.txt"), "mine too");
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &a}, {"2.0", &b}}, error)) << error;
        s_hook = [](int event, CMendrelNotifyInfo* info) {
            return event != MENDRELNOTIFY_APPLYFINISH || info->applyKind == MENDRELAPPLY_DIGESTCHECK;
        };
        EXPECT_EQ(Patch(road.options), MENDRELRESULT_CANCELLED);
        s_hook = nullptr;
        Mendrel_SetNotifyFunction(&HookNotify);
        ASSERT_EQ(Recover(road.options), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        Tree want = b;
        want["player.cfg"] = "mine";
        want["dir/notes.txt"] = "mine too";
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
        EXPECT_EQ(RecordedNames(m_dir.Path("target/") + road.cf), NamesOf(b));
        EXPECT_EQ(Check(road.options & MENDRELOPT_SELFUPDATE), MENDRELRESULT_NOUPDATEREQUIRED);
    }
}

// What a killed or damaged run leaves must cost nothing: a corrupt progress log keeps the names
// the directory control file records (only their digests go), so the recovery run still removes
// the files the new version drops; and a control file left over from a killed run is removed by
// the next run of either kind.
TEST_F(PatchRunTest, LeftOversOfAKilledRunCostNothing)
{
    Tree a = {{"keep.txt", "same"}, {"gone.txt", "old file"}, {"dir/gone2.bin", std::string(3000, 'g')},
              {"changed.txt", std::string(4000, 'c') + "1"}};
    Tree b = {{"keep.txt", "same"}, {"changed.txt", std::string(4000, 'c') + "2"}, {"added.txt", "new in b"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK);
    WriteFile(m_dir.Path("target/player.cfg"), "mine");
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    Tree want = b;
    want["player.cfg"] = "mine";

    WriteFile(m_dir.Path("target/_patchprogress.log"), "mendrel-progress-log 1.0\r\n\"keep.txt\"\r\nnot a digest\r\n");
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_PROGRESSLOGCORRUPT);
    EXPECT_FALSE(Exists(m_dir.Path("target/_patchprogress.log")));
    EXPECT_EQ(RecordedNames(m_dir.Path("target/_patchcf.prev.zcf")), NamesOf(a));
    ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
    EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
    EXPECT_EQ(RecordedNames(m_dir.Path("target/_patchcf.prev.zcf")), NamesOf(b));

    // Left-over control files: a patch run, a recovery run and a check run each start clean.
    for (auto run : {std::function<EMendrelResult()>([&] { return Patch(kGame); }),
                     std::function<EMendrelResult()>([&] { return Recover(kGame); }),
                     std::function<EMendrelResult()>([&] { return Check(0); })}) {
        fs::copy_file(m_dir.Path("srv/root/recoverycf.zcf"), m_dir.Path("target/recoverycf.zcf"),
                      fs::copy_options::overwrite_existing);
        WriteFile(m_dir.Path("target/patchcf-2.0.zcf"), "cut short");
        EXPECT_GE(run(), 1);
        EXPECT_FALSE(Exists(m_dir.Path("target/recoverycf.zcf")));
        EXPECT_FALSE(Exists(m_dir.Path("target/patchcf-2.0.zcf")));
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
    }
}

// A tree without the library's logs and temporary folders.
Tree PlayerView(Tree t)
{
    for (auto it = t.begin(); it != t.end();)
        it = it->first.rfind("_patchup", 0) == 0 || it->first.rfind("_mendrel", 0) == 0 ? t.erase(it) : std::next(it);
    return t;
}

// The post-fix pass is a recovery run over the game directory whose list holds only the files it
// mends, at the version the directory already has: every other game file stays, and stays
// recorded.
TEST_F(PatchRunTest, PostFixPassKeepsTheFilesItDoesNotList)
{
    Tree game = {{"game.bin", std::string(3000, 'g')}, {"data/map.dat", "map"}, {"ui/skin.txt", "skin"}};
    Tree fix = {{"data/map.dat", "mended map"}, {"fix/new.txt", "added by the post-fix pass"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &game}}, error)) << error;
    ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("postfix/", {{"1.0", &fix}}, error)) << error;
    ASSERT_EQ(Recover(MENDRELOPT_FASTCHECK | MENDRELOPT_DEFERAPPLY, m_server.Url() + "postfix/"), MENDRELRESULT_OK)
        << m_diag.Text().substr(0, 3000);
    Tree want = game;
    for (const auto& [name, content] : fix)
        want[name] = content;
    EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
    EXPECT_EQ(RecordedNames(m_dir.Path("target/_patchcf.prev.zcf")), NamesOf(want));
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);
}

// A delete list that names a file the same version lists (in its own spelling or in another
// case) never costs that file, on either road: the game road deletes before it fetches, the
// self-update road after its deferred moves. The name the library removes for good is only the
// one the version drops.
TEST_F(PatchRunTest, ADeletedNameTheVersionListsStays)
{
    Tree a = {{"file35.txt", "thirty-five"}, {"ui/skin.txt", "skin"}, {"gone.txt", "dropped"}};
    struct {
        const char* road;
        std::string sub;
        uint32_t options;
    } const roads[] = {
        {"self", "mendrel/", kSelf},
        {"game", "", kGame},
        {"game, every file hashed", "", 0},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        ASSERT_NO_FATAL_FAILURE(InstallA(road.sub, a, road.options));

        zqpeers::CControlFileSpec spec;
        spec.m_title = "demo";
        spec.m_tvers = "1.1";
        spec.m_files.push_back(File("file35.txt", a["file35.txt"], 20));
        spec.m_files.push_back(File("ui/skin.txt", a["ui/skin.txt"], 20));
        spec.m_deleted = {"gone.txt", "file35.txt", "UI/Skin.txt"};
        std::string doc = SignedDocument(spec);
        ASSERT_FALSE(doc.empty());
        for (const char* from : {"patchcf-1.0.zcf", "patchcf-1.1.zcf"})
            ASSERT_TRUE(zqpeers::WriteZContainer(m_dir.Path("srv/root/") + road.sub + from, 1700000000u, doc));
        ASSERT_EQ(Patch(road.options), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        Tree want = {{"file35.txt", "thirty-five"}, {"ui/skin.txt", "skin"}};
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
        EXPECT_EQ(Patch(road.options), MENDRELRESULT_NOUPDATEREQUIRED);
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
    }
}

// A version that renames a file and a folder by case only. On this case-sensitive disk every road
// leaves exactly the new version's names: the old spellings the library installed go, the
// player's own files (in the old folder, or under another case of a listed name) stay, the
// directory control file records the new spellings, and the next run changes nothing.
TEST_F(PatchRunTest, ACaseOnlyRenameConvergesOnEveryRoad)
{
    Tree a = {{"keep.txt", "same"}, {"ui/file1.txt", "file one"}, {"sound/a.wav", std::string(3000, 'a')},
              {"sound/fx/b.wav", std::string(3000, 'b') + "1"}};
    Tree b = {{"keep.txt", "same"}, {"ui/File1.txt", "file one"}, {"Sound/a.wav", std::string(3000, 'a')},
              {"Sound/fx/b.wav", std::string(3000, 'b') + "2"}};
    struct {
        const char* road;
        std::string sub;
        uint32_t options;
        bool recovery;
        const char* cf;
    } const roads[] = {
        {"game", "", kGame, false, "_patchcf.prev.zcf"},
        {"patch, every file hashed", "", 0, false, "_patchcf.prev.zcf"},
        {"self", "mendrel/", kSelf, false, "_patchupcf.prev.zcf"},
        {"recovery", "", kGame, true, "_patchcf.prev.zcf"},
        {"full recovery", "", 0, true, "_patchcf.prev.zcf"},
        {"self recovery", "mendrel/", kSelf, true, "_patchupcf.prev.zcf"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        ASSERT_NO_FATAL_FAILURE(InstallA(road.sub, a, road.options));
        std::string error;
        WriteFile(m_dir.Path("target/sound/mine.txt"), "the player's");
        WriteFile(m_dir.Path("target/ui/FILE1.TXT"), "the player's too");
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &a}, {"2.0", &b}}, error)) << error;
        ASSERT_EQ(road.recovery ? Recover(road.options) : Patch(road.options), MENDRELRESULT_OK)
            << m_diag.Text().substr(0, 3000);
        Tree want = b;
        want["sound/mine.txt"] = "the player's";
        want["ui/FILE1.TXT"] = "the player's too";
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
        EXPECT_FALSE(Exists(m_dir.Path("target/sound/fx"))) << "an emptied old-case folder stays";
        EXPECT_EQ(RecordedNames(m_dir.Path("target/") + road.cf), NamesOf(b));
        EXPECT_EQ(road.recovery ? Recover(road.options) : Patch(road.options),
                  road.recovery ? MENDRELRESULT_OK : MENDRELRESULT_NOUPDATEREQUIRED);
        EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
        EXPECT_EQ(RecordedNames(m_dir.Path("target/") + road.cf), NamesOf(b));
    }
}

// A deferred move that fails puts back what it had moved; the recovery log it leaves must not
// then cost those files when the next run replays it.
TEST_F(PatchRunTest, FailedDeferredMoveKeepsEveryFileThroughTheNextRun)
{
    Tree a = {{"a.txt", std::string(3000, 'a') + "1"}, {"b.txt", std::string(3000, 'b') + "1"}};
    Tree b = {{"a.txt", std::string(3000, 'a') + "2"}, {"b.txt", std::string(3000, 'b') + "2"}, {"new/c.txt", "c"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("mendrel/", {{"1.0", &a}}, error)) << error;
    ASSERT_EQ(Recover(kSelf), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("mendrel/", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    // A player's file where the new version wants a directory: the last move fails.
    WriteFile(m_dir.Path("target/new"), "in the way");
    EXPECT_LT(Patch(kSelf), 0);
    Tree want = a;
    want["new"] = "in the way";
    EXPECT_TRUE(PlayerView(Target()) == want) << TreeDiff(PlayerView(Target()), want);
    fs::remove(m_dir.Path("target/new"));
    Tree atStart;
    s_hook = [&](int event, CMendrelNotifyInfo*) {
        if (event == MENDRELNOTIFY_VERSION)
            atStart = PlayerView(Target());
        return true;
    };
    ASSERT_EQ(Patch(kSelf), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
    s_hook = nullptr;
    EXPECT_TRUE(atStart == a) << TreeDiff(atStart, a);
    EXPECT_TRUE(Target() == b) << TreeDiff(Target(), b);
}

// Installed files get ordinary modes: a replaced file keeps its own, a new one 0644, or 0755 for
// a program or a script. With extended diagnostics the XML copy of the directory control file is
// named after it.
TEST_F(PatchRunTest, InstalledFilesGetOrdinaryModes)
{
    Tree a = {{"run.sh", "#!/bin/sh\necho hello\n"},
              {"prog", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(2000, '\0')},
              {"data.txt", std::string(3000, 'd') + "1"}};
    Tree b = a;
    b["data.txt"] = std::string(3000, 'd') + "2";
    auto mode = [&](const std::string& name) {
        struct stat st {};
        ::stat(m_dir.Path("target/" + name).c_str(), &st);
        return st.st_mode & 07777;
    };
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    EXPECT_EQ(mode("run.sh"), 0755u);
    EXPECT_EQ(mode("prog"), 0755u);
    EXPECT_EQ(mode("data.txt"), 0644u);
    EXPECT_TRUE(Exists(m_dir.Path("target/_patchcf.prev.xml")));
    EXPECT_FALSE(Exists(m_dir.Path("target/_patchcf.prev.new.xml")));
    ::chmod(m_dir.Path("target/data.txt").c_str(), 0640);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK);
    EXPECT_TRUE(Target() == b) << TreeDiff(Target(), b);
    EXPECT_EQ(mode("data.txt"), 0640u);
}

void NoSleep(unsigned) {}

// A hostile server: every answer may be cut, stalled, dripped, shifted, refused or have a byte
// flipped, at random for several seeds. No run may report success with a tree other than the
// target, and a normal run afterwards always ends at the target.
TEST_F(PatchRunTest, HostileServerNeverGivesSuccessWithAWrongTree)
{
    CTreePair t = MakeTrees(31, 30, 1, 150000);
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;
    ASSERT_EQ(Recover(0), MENDRELRESULT_OK);
    std::string snapshot = m_dir.Path("a-snapshot");
    fs::copy(m_dir.Path("target"), snapshot, fs::copy_options::recursive);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;

    zqhttp::CHttpTimeouts quick = MendrelDefaultTimeouts();
    quick.m_connectSeconds = 5;
    quick.m_lowSpeedSeconds = 1;
    MendrelSetRunTimeouts(quick);
    zqhttp::SetHttpSleepHook(&NoSleep);
    std::mutex rngLock;
    std::mt19937 rng;
    zqpeers::CFaultServer hostile;
    hostile.SetFileRoot(m_dir.Path("srv/root"), [&](const std::string&) {
        std::lock_guard<std::mutex> lock(rngLock);
        zqpeers::CFaultRoute r;
        static const zqpeers::EFaultKind kinds[] = {
            zqpeers::EFaultKind::Truncate,  zqpeers::EFaultKind::WrongRange,      zqpeers::EFaultKind::FlipByte,
            zqpeers::EFaultKind::Stall,     zqpeers::EFaultKind::Drip,            zqpeers::EFaultKind::HangUp,
            zqpeers::EFaultKind::Status,    zqpeers::EFaultKind::PartialFromZero, zqpeers::EFaultKind::NoLength,
            zqpeers::EFaultKind::IgnoreRange};
        r.m_kind = rng() % 5 < 2 ? kinds[rng() % 10] : zqpeers::EFaultKind::Normal;
        r.m_cutAt = rng() % 100000;
        r.m_status = 500;
        r.m_rate = 300;
        return r;
    });
    ASSERT_TRUE(hostile.Start());
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        {
            std::lock_guard<std::mutex> lock(rngLock);
            rng.seed(seed);
        }
        fs::remove_all(m_dir.Path("target"));
        fs::copy(snapshot, m_dir.Path("target"), fs::copy_options::recursive);
        int questions = 0;
        s_hook = [&](int event, CMendrelNotifyInfo*) { return event != MENDRELNOTIFY_CONNECTRETRY || ++questions < 4; };
        // Odd seeds attack a patch run, even ones a recovery run; both with interrupted earlier work.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CMendrelInfo info = Info(kGame, hostile.Url("/"));
            EMendrelResult r = seed % 2 ? Mendrel_PatchDirectory(&info) : Mendrel_RecoverDirectory(&info);
            Mendrel_SetNotifyFunction(&HookNotify);
            if (r >= 1) {
                ASSERT_TRUE(Target() == t.b) << "result " << r << TreeDiff(Target(), t.b);
            }
        }
        s_hook = nullptr;
        EMendrelResult r = Patch(kGame);
        if (r < 0)
            r = Recover(kGame);
        ASSERT_GE(r, 1) << m_diag.Text().substr(0, 3000);
        ASSERT_TRUE(Target() == t.b) << TreeDiff(Target(), t.b);
        ASSERT_EQ(RecordedNames(m_dir.Path("target/_patchcf.prev.zcf")), NamesOf(t.b));
    }
    hostile.Stop();
    zqhttp::SetHttpSleepHook(nullptr);
    MendrelSetRunTimeouts(MendrelDefaultTimeouts());
}

// Every file under dir (relative name -> content), links not followed.
Tree Snapshot(const std::string& dir)
{
    Tree t;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            t[fs::relative(it->path(), dir).generic_string()] = ReadFile(it->path().string());
    return t;
}

// A '\' in the installation folder's own name is a character of that name, never a separator: a
// folder the library cannot name so is refused on every road and nothing outside it is touched
// (here the installation "a/b" beside the folder "a\b").
TEST_F(PatchRunTest, ABackslashInTheFolderNameNeverReachesAnotherFolder)
{
    Tree a = {{"one.txt", "version one"}};
    Tree b = {{"one.txt", "version two"}, {"two.txt", "new in two"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    std::string other = m_dir.Path("a/b"), named = m_dir.Path("a\\b");
    fs::create_directories(other);
    fs::create_directories(named);
    CMendrelInfo info = Info(kGame);
    info.targetDir = other.c_str();
    ASSERT_EQ(Mendrel_RecoverDirectory(&info), MENDRELRESULT_OK);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    Tree otherBefore = Snapshot(other);
    for (const std::string& dir : {named, named + "\\", m_dir.Path("a\\b/")}) {
        SCOPED_TRACE(dir);
        info.targetDir = dir.c_str();
        EXPECT_EQ(Mendrel_PatchDirectory(&info), MENDRELRESULT_INVALIDARG);
        EXPECT_EQ(Mendrel_RecoverDirectory(&info), MENDRELRESULT_INVALIDARG);
        EXPECT_EQ(Mendrel_PatchCheck(&info), MENDRELRESULT_INVALIDARG);
        EXPECT_TRUE(Snapshot(other) == otherBefore) << TreeDiff(Snapshot(other), otherBefore);
        EXPECT_TRUE(fs::is_empty(named));
    }
    EXPECT_TRUE(m_diag.Contains("holds a '\\'")) << m_diag.Text().substr(0, 2000);
}

// A disk out of inodes is a full disk: on a small tmpfs with a handful of inodes left, every run
// on either road that cannot create what it needs says -13, never another failure; once
// inodes are free again the run converges on B. Needs root (to mount); skipped otherwise.
TEST_F(PatchRunTest, InodesExhaustedReadAsDiskFull)
{
    std::string small = m_dir.Path("small");
    fs::create_directories(small);
    std::string opts = "size=64m,nr_inodes=400,mode=0755";
    const mendreltest::CSmallTmpfs tmpfs(small, opts);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Tree a = {{"a.txt", std::string(3000, 'a') + "1"}, {"data/b.txt", "b"}};
    Tree b = {{"a.txt", std::string(3000, 'a') + "2"}, {"data/b.txt", "b"}};
    for (int i = 0; i < 6; ++i)
        b["new" + std::to_string(i) + "/c" + std::to_string(i) + ".txt"] = "new file " + std::to_string(i);
    auto freeInodes = [&] {
        struct statvfs sv {};
        return ::statvfs(small.c_str(), &sv) == 0 ? static_cast<long>(sv.f_ffree) : -1L;
    };
    struct {
        const char* road;
        std::string sub;
        uint32_t options;
    } const roads[] = {{"game", "", kGame}, {"self", "mendrel/", kSelf}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        std::string target = small + "/" + road.road;
        fs::create_directories(target);
        std::string error;
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &a}}, error)) << error;
        CMendrelInfo info = Info(road.options);
        info.targetDir = target.c_str();
        ASSERT_EQ(Mendrel_RecoverDirectory(&info), MENDRELRESULT_OK);
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &a}, {"2.0", &b}}, error)) << error;
        // Fill every inode, then give back a few more before each run until one goes through.
        std::vector<std::string> fillers;
        for (int i = 0; i < 1000; ++i) {
            std::string f = small + "/filler" + std::to_string(i);
            int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                break;
            ::close(fd);
            fillers.push_back(f);
        }
        ASSERT_EQ(freeInodes(), 0);
        EMendrelResult r = MENDRELRESULT_DISKFULL;
        int diskFull = 0;
        for (size_t give = 0; give <= fillers.size() && r == MENDRELRESULT_DISKFULL; ++give) {
            if (give > 0)
                ::unlink(fillers[fillers.size() - give].c_str());
            r = Mendrel_PatchDirectory(&info);
            if (r == MENDRELRESULT_DISKFULL)
                ++diskFull;
        }
        EXPECT_GT(diskFull, 0);
        EXPECT_EQ(r, MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        EXPECT_TRUE(ReadTree(target) == b) << TreeDiff(ReadTree(target), b);
        for (const std::string& f : fillers)
            ::unlink(f.c_str());
        if (HasFatalFailure())
            return;
    }
}

// A link planted in the target under the name of a working folder fails the run before anything
// is written through it, and what the link names stays whole; without it the run goes through.
TEST_F(PatchRunTest, PlantedWorkingFolderLinksLeadNowhere)
{
    Tree a = {{"a.txt", "first"}, {"data/b.bin", std::string(3000, 'b')}};
    struct {
        const char* link;
        std::string sub;
        uint32_t options;
    } const cases[] = {
        {"_mendreldltemp", "", kGame},
        {"_mendreltgtemp", "", kGame},
        {"_patchupdltemp", "mendrel/", kSelf},
        {"_patchuptgtemp", "mendrel/", kSelf},
    };
    std::string error;
    Tree precious = {{"precious.txt", "never touch"}, {"deep/more.txt", "nor this"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_TRUE(m_server.Publish(c.sub, {{"1.0", &a}}, error)) << error;
        fs::remove_all(m_dir.Path("target"));
        fs::remove_all(m_dir.Path("outside"));
        fs::create_directories(m_dir.Path("target"));
        WriteTree(m_dir.Path("outside"), precious);
        fs::create_directory_symlink(m_dir.Path("outside"), m_dir.Path("target/") + c.link);
        EXPECT_EQ(Recover(c.options), MENDRELRESULT_DIRCREATE);
        EXPECT_TRUE(Snapshot(m_dir.Path("outside")) == precious) << TreeDiff(Snapshot(m_dir.Path("outside")), precious);
        fs::remove(m_dir.Path("target/") + c.link);
        ASSERT_EQ(Recover(c.options), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        EXPECT_TRUE(Target() == a) << TreeDiff(Target(), a);
    }
}

// A recovery log is judged step by step against the tree as it is when each step runs: a move
// that makes a planted link a folder of the target, then steps that name paths through that
// folder, never reach outside, and no link is left under a new name.
TEST_F(PatchRunTest, RecoveryLogStepsNeverReachOutsideWhateverEarlierStepsDid)
{
    Tree a = {{"file11.txt", "eleven"}, {"keep.txt", "kept"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    Tree victim = {{"a.txt", "the player's a"}, {"sub/b.txt", "the player's b"}};
    for (bool patchFirst : {true, false}) {
        SCOPED_TRACE(patchFirst ? "patch run, then recovery" : "recovery run");
        fs::remove_all(m_dir.Path("target"));
        fs::remove_all(m_dir.Path("outside"));
        fs::create_directories(m_dir.Path("target"));
        ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK);
        WriteTree(m_dir.Path("outside/victim"), victim);
        fs::create_directory_symlink(m_dir.Path("outside/victim"), m_dir.Path("target/evil"));
        // The library's own form of a path: the full target directory, then '\' separators.
        std::string t = m_target + "\\";
        WriteFile(m_dir.Path("target/_patchrecovery.log"),
                  "mendrel-recovery-log 1.0\r\n*MOV\r\n" + t + "evil\r\n" + t + "dd\r\n*DEL\r\n" + t +
                      "dd\\a.txt\r\n*MOV\r\n" + t + "file11.txt\r\n" + t + "dd\\sub\\b.txt\r\n");
        if (patchFirst) {
            EXPECT_LT(Patch(kGame), 0);
            EXPECT_TRUE(Snapshot(m_dir.Path("outside/victim")) == victim)
                << TreeDiff(Snapshot(m_dir.Path("outside/victim")), victim);
        }
        EXPECT_EQ(Recover(kGame), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        EXPECT_TRUE(Snapshot(m_dir.Path("outside/victim")) == victim)
            << TreeDiff(Snapshot(m_dir.Path("outside/victim")), victim);
        EXPECT_FALSE(fs::is_symlink(m_dir.Path("target/dd")));
        EXPECT_TRUE(Target() == a) << TreeDiff(Target(), a);
    }
}

// A link on the way to a file that a run writes, moves or deletes is refused with -32 on every
// road, at the moment of the action, whether it leads outside the target or to a folder inside;
// nothing is written through it. Without the link the roads go through.
TEST_F(PatchRunTest, LinksOnTheWayAreRefusedOnEveryRoad)
{
    Tree a = {{"keep.txt", "kept"}, {"sound/s1.wav", std::string(3000, 's') + "1"}, {"sound/s2.wav", "two"}};
    Tree b = a;
    b["sound/s1.wav"] = std::string(3000, 's') + "2";
    for (int i = 1; i <= 3; ++i)
        b["new/added" + std::to_string(i) + ".txt"] = "added " + std::to_string(i);
    Tree players = {{"s1.wav", "the player's own"}, {"s2.wav", "also the player's"}, {"added1.txt", "mine"}};
    struct {
        const char* what;
        const char* link;       // made in the target at version 1.0
        bool inside;            // the link names a folder inside the target
        std::string sub;
        uint32_t options;
    } const cases[] = {
        {"new folder, game", "new", false, "", kGame},
        {"new folder, self-update", "new", false, "mendrel/", kSelf},
        {"existing folder, game", "sound", false, "", kGame},
        {"existing folder, self-update", "sound", false, "mendrel/", kSelf},
        {"folder inside the target, game", "new", true, "", kGame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        fs::remove_all(m_dir.Path("outside"));
        ASSERT_NO_FATAL_FAILURE(InstallA(c.sub, a, c.options));
        ASSERT_TRUE(m_server.Publish(c.sub, {{"1.0", &a}, {"2.0", &b}}, error)) << error;
        WriteTree(m_dir.Path("outside"), players);
        std::string linked = c.inside ? m_dir.Path("target/sound") : m_dir.Path("outside");
        fs::remove_all(m_dir.Path("target/") + c.link);
        fs::create_directory_symlink(linked, m_dir.Path("target/") + c.link);
        Tree soundBefore = Snapshot(m_dir.Path("target/sound"));
        // The launcher's road: a patch run, then a recovery run when it fails; then a recovery
        // run on its own, as a player's repair would.
        EXPECT_EQ(Patch(c.options), MENDRELRESULT_FILENAMEFORMAT);
        EXPECT_EQ(Recover(c.options), MENDRELRESULT_FILENAMEFORMAT);
        EXPECT_EQ(Recover(c.options & ~MENDRELOPT_FASTCHECK), MENDRELRESULT_FILENAMEFORMAT);
        EXPECT_TRUE(Snapshot(m_dir.Path("outside")) == players) << TreeDiff(Snapshot(m_dir.Path("outside")), players);
        EXPECT_TRUE(fs::is_symlink(m_dir.Path("target/") + c.link));
        if (c.inside) {
            EXPECT_TRUE(Snapshot(m_dir.Path("target/sound")) == soundBefore);
        }
        fs::remove(m_dir.Path("target/") + c.link);
        // Without the link a full recovery run brings the tree to B (the link took the folder's files).
        ASSERT_EQ(Recover(c.options & ~MENDRELOPT_FASTCHECK), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        EXPECT_TRUE(Target() == b) << TreeDiff(Target(), b);
    }
}

// Validly signed control files that do not fit the directory: one for the other title, one that
// takes it back to an older version (through either run), and a patch control file that lists
// only some of the files. None may cost a file the directory holds.
TEST_F(PatchRunTest, ControlFilesThatDoNotFitTheDirectory)
{
    Tree a = {{"a.txt", "version one"}, {"data/b.bin", std::string(3000, 'b') + "1"}, {"c.txt", "same"}};
    Tree b = {{"a.txt", "version two"}, {"data/b.bin", std::string(3000, 'b') + "2"}, {"c.txt", "same"},
              {"d.txt", "new in two"}};
    Tree c = b;
    c["a.txt"] = "version three";
    std::string error;
    // The directory at 2.0, with a player's file.
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK);
    WriteFile(m_dir.Path("target/player.cfg"), "mine");
    Tree installed = b;
    installed["player.cfg"] = "mine";
    std::string snapshot = m_dir.Path("b-snapshot");
    fs::copy(m_dir.Path("target"), snapshot, fs::copy_options::recursive);

    struct {
        const char* what;
        std::function<bool(std::string&)> publish;
        bool recovery;
        EMendrelResult expected;
    } const cases[] = {
        {"other title, patch run",
         [&](std::string& e) { return m_server.Publish("", {{"2.0", &b}, {"3.0", &c}}, e, "launcher"); }, false,
         MENDRELRESULT_NOTPATCHCF},
        {"other title, recovery run",
         [&](std::string& e) { return m_server.Publish("", {{"2.0", &b}, {"3.0", &c}}, e, "launcher"); }, true,
         MENDRELRESULT_NOTRECOVERYCF},
        // The publisher takes the last version as the newest: 2.0 -> 1.0.
        {"older version, patch run", [&](std::string& e) { return m_server.Publish("", {{"2.0", &b}, {"1.0", &a}}, e); },
         false, MENDRELRESULT_NOTPATCHCF},
        {"older version, recovery run",
         [&](std::string& e) { return m_server.Publish("", {{"2.0", &b}, {"1.0", &a}}, e); }, true,
         MENDRELRESULT_NOTRECOVERYCF},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(m_dir.Path("srv/root"));
        fs::remove_all(m_dir.Path("srv/src"));
        ASSERT_TRUE(k.publish(error)) << error;
        EXPECT_EQ(k.recovery ? Recover(kGame) : Patch(kGame), k.expected);
        EXPECT_TRUE(Target() == installed) << TreeDiff(Target(), installed);
        ExpectNoWorkingFolders(m_target);
        // The self-update road refuses the launcher's control files for another title alike.
        if (k.recovery) {
            EXPECT_LT(Recover(kSelf), 0);
            ExpectNoWorkingFolders(m_target);
        }
        EXPECT_EQ(Check(0), MENDRELRESULT_NOTPATCHCF);
        fs::remove_all(m_dir.Path("target"));
        fs::copy(snapshot, m_dir.Path("target"), fs::copy_options::recursive);
    }

    // A newer version whose patch control file lists a subset and deletes only what it names.
    zqpeers::CControlFileSpec spec;
    spec.m_title = "demo";
    spec.m_tvers = "3.0";
    spec.m_files.push_back(File("c.txt", "same", 20));
    spec.m_deleted.push_back("d.txt");
    std::string doc = SignedDocument(spec);
    ASSERT_FALSE(doc.empty());
    ASSERT_TRUE(zqpeers::WriteZContainer(m_dir.Path("srv/root/patchcf-2.0.zcf"), 1700000000u, doc));
    ASSERT_EQ(Patch(kGame), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
    Tree want = installed;
    want.erase("d.txt");
    EXPECT_TRUE(Target() == want) << TreeDiff(Target(), want);
}

// The names the library writes in the target (its directory control file's XML and new forms on
// both roads, the progress log it resumes, a partial download it resumes, a game file that stays
// the same), each taken by a hard link to an outside file, a FIFO, a folder or a symbolic link. The
// outside file never changes and keeps its one name; what stood there is replaced and the run
// brings the tree to B, but for a folder, which fails the run with an error naming it until it is
// removed.
TEST_F(PatchRunTest, PlantedFilesUnderTheLibrarysOwnNamesAreReplacedNeverWrittenThrough)
{
    Tree a = {{"keep.txt", "kept the same"}, {"a.txt", "version one"}, {"data/b.bin", std::string(3000, 'b') + "1"}};
    Tree b = a;
    b["a.txt"] = "version two";
    b["data/b.bin"] = std::string(3000, 'b') + "2";
    b["added.txt"] = "new in two";
    std::string error;
    // The target at 1.0 on each road, copied for every case to start from.
    for (const char* road : {"game", "self"}) {
        bool self = std::string(road) == "self";
        ASSERT_TRUE(m_server.Publish(self ? "mendrel/" : "", {{"1.0", &a}}, error)) << error;
        fs::remove_all(m_dir.Path("target"));
        fs::create_directories(m_dir.Path("target"));
        ASSERT_EQ(Recover(self ? kSelf : kGame), MENDRELRESULT_OK);
        fs::copy(m_dir.Path("target"), m_dir.Path(std::string(road) + "-a"), fs::copy_options::recursive);
        ASSERT_TRUE(m_server.Publish(self ? "mendrel/" : "", {{"1.0", &a}, {"2.0", &b}}, error)) << error;
    }
    const std::string partial = "_mendreldltemp/added.txt-2.0-" + zqpeers::Ripemd160Hex(b["added.txt"]) + ".z";
    struct {
        std::string name;
        bool self;
        bool recovery;
    } const names[] = {
        {"_patchcf.prev.xml", false, false},
        {"_patchcf.prev.new.zcf", false, false},
        {"_patchcf.prev.zcf", false, true},   // the directory control file itself, replaced at the end
        {"_patchupcf.prev.new.zcf", true, false},
        {"_patchprogress.log", false, false},
        {partial, false, false},
        {partial, false, true},
        {"keep.txt", false, true},   // a game file a full recovery run hashes and leaves as it is
    };
    const std::string outsideFile = m_dir.Path("players.txt");
    const std::string outsideText = "outside, 17 bytes";
    for (const auto& n : names) {
        for (EPlanted kind : {EPlanted::HardLink, EPlanted::Fifo, EPlanted::Folder, EPlanted::SymLink}) {
            if (kind == EPlanted::Folder && n.name == "keep.txt")
                continue;
            SCOPED_TRACE(n.name + (n.recovery ? " (recovery run), " : ", ") + PlantedName(kind));
            fs::remove_all(m_dir.Path("target"));
            fs::copy(m_dir.Path(n.self ? "self-a" : "game-a"), m_dir.Path("target"), fs::copy_options::recursive);
            WriteFile(outsideFile, outsideText);
            const std::string planted = m_dir.Path("target/") + n.name;
            fs::create_directories(fs::path(planted).parent_path());
            fs::remove(planted);
            ASSERT_TRUE(Plant(kind, planted, outsideFile));
            const uint32_t options = (n.self ? kSelf : kGame) & ~(n.name == "keep.txt" ? MENDRELOPT_FASTCHECK : 0u);
            auto run = [&] { return n.recovery ? Recover(options) : Patch(options); };
            EMendrelResult r = run();
            EXPECT_EQ(ReadFile(outsideFile), outsideText);
            struct stat st;
            ASSERT_EQ(::stat(outsideFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u);
            if (kind == EPlanted::Folder) {
                EXPECT_LT(r, 0);
                EXPECT_TRUE(m_diag.Contains("A folder stands where the library writes a file; remove it: " + planted))
                    << m_diag.Text().substr(0, 3000);
                fs::remove(planted);
                r = run();
            }
            EXPECT_EQ(r, MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
            EXPECT_TRUE(Target() == b) << TreeDiff(Target(), b);
            EXPECT_EQ(ReadFile(outsideFile), outsideText);
            if (HasFatalFailure())
                return;
        }
    }
}

std::function<void(const char*)> s_step;
void StepHook(const char* step)
{
    if (s_step)
        s_step(step);
}

// The lock file is made, held and removed through the target's descriptor: a link in the
// installation path re-pointed to another folder while the run holds the lock never makes the run
// remove that folder's lock file. A FIFO under the lock file's name is replaced; a folder there
// fails the run with an error that names it.
TEST_F(PatchRunTest, LockFileIsReleasedInTheFolderItWasTakenIn)
{
    Tree a = {{"a.txt", "one"}, {"data/b.txt", "two"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    const std::string install = m_dir.Path("install"), other = m_dir.Path("other");
    fs::create_directories(other);
    WriteFile(other + "/_mendrel.lock", "another folder's lock");
    fs::create_directory_symlink(m_dir.Path("target"), install);
    bool repointed = false;
    s_step = [&](const char* step) {
        if (repointed || std::strcmp(step, "recovery log removed") != 0)
            return;
        fs::remove(install);
        fs::create_directory_symlink(other, install);
        repointed = true;
    };
    MendrelSetStepHook(&StepHook);
    CMendrelInfo info = Info(kGame);
    info.targetDir = install.c_str();
    EXPECT_EQ(Mendrel_RecoverDirectory(&info), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
    MendrelSetStepHook(nullptr);
    s_step = nullptr;
    EXPECT_TRUE(repointed);
    EXPECT_EQ(ReadFile(other + "/_mendrel.lock"), "another folder's lock");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir.Path("target/_mendrel.lock"))));
    EXPECT_TRUE(Target() == a) << TreeDiff(Target(), a);

    ASSERT_EQ(::mkfifo(m_dir.Path("target/_mendrel.lock").c_str(), 0644), 0);
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir.Path("target/_mendrel.lock"))));
    fs::create_directories(m_dir.Path("target/_mendrel.lock"));
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_DIRACCESS);
    EXPECT_TRUE(m_diag.Contains("A folder stands under the lock file's name; remove it: " + m_target +
                                "/_mendrel.lock"));
    EXPECT_TRUE(fs::is_directory(m_dir.Path("target/_mendrel.lock")));
    fs::remove(m_dir.Path("target/_mendrel.lock"));
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);
}

// A version whose file names fit the shortest installation folder but not this one (a tree the
// publisher was told to serve such folders only): every road refuses the run with -32 before any
// file changes, with an error naming the file, and the target stays as it was. Without that name
// the same version goes through.
TEST_F(PatchRunTest, NamesTooLongForThisInstallationFolderChangeNothing)
{
    Tree a = {{"a.txt", "version one"}, {"data/b.bin", std::string(3000, 'b') + "1"}, {"keep.txt", "same"}};
    Tree b = a;
    b["a.txt"] = "version two";
    b["data/b.bin"] = std::string(3000, 'b') + "2";
    // In the download folder inside "/" its path has 252 characters, inside this target more than 259.
    const std::string longName = "zz/" + std::string(180, 'n') + ".dat";
    b[longName] = "far too deep";
    std::string error;
    for (const char* sub : {"", "mendrel/"}) {
        SCOPED_TRACE(*sub ? "self-update road" : "game road");
        const uint32_t options = *sub ? kSelf : kGame;
        ASSERT_NO_FATAL_FAILURE(InstallA(sub, a, options));
        // The publisher refuses the tree for ordinary installation folders; told to serve "/" only, it
        // publishes it.
        EXPECT_FALSE(m_server.Publish(sub, {{"1.0", &a}, {"2.0", &b}}, error));
        EXPECT_NE(error.find(longName), std::string::npos) << error;
        ASSERT_TRUE(m_server.Publish(sub, {{"1.0", &a}, {"2.0", &b}}, error, "demo", 1)) << error;
        const Tree before = Snapshot(m_dir.Path("target"));
        for (int road = 0; road < 3; ++road) {
            SCOPED_TRACE(road == 0 ? "patch run" : road == 1 ? "recovery run" : "full recovery run");
            EMendrelResult r = road == 0   ? Patch(options)
                               : road == 1 ? Recover(options)
                                           : Recover(options & ~MENDRELOPT_FASTCHECK);
            EXPECT_EQ(r, MENDRELRESULT_FILENAMEFORMAT);
            EXPECT_TRUE(m_diag.Contains("Error: File name too long for this installation folder: \"" +
                                        std::string("zz\\") + std::string(180, 'n') + ".dat\""))
                << m_diag.Text().substr(0, 3000);
            Tree now = Snapshot(m_dir.Path("target"));
            EXPECT_TRUE(now == before) << TreeDiff(now, before);
            ExpectNoWorkingFolders(m_target);
        }
        b.erase(longName);
        fs::remove_all(m_dir.Path("srv/src/") + sub + "2.0");
        ASSERT_TRUE(m_server.Publish(sub, {{"1.0", &a}, {"2.0", &b}}, error)) << error;
        EXPECT_EQ(Patch(options), MENDRELRESULT_OK) << m_diag.Text().substr(0, 3000);
        EXPECT_TRUE(Target() == b) << TreeDiff(Target(), b);
        b[longName] = "far too deep";
    }
}

TEST(PatchVersions, DottedNumbersAreOrdered)
{
    struct {
        const char* a;
        const char* b;
        bool lower;
    } const cases[] = {
        {"1.0", "2.0", true},   {"2.0", "1.0", false},  {"1.9", "1.10", true}, {"1.0", "1.0.0", false},
        {"1", "1.0.1", true},   {"2.0", "2.0", false},  {"1.0p", "2.0", false}, {"1.0", "2.0beta", false},
        {"", "1.0", false},     {"1..0", "2.0", false}, {"1.0.", "2.0", false},
        {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MendrelVersionIsLower(c.a, c.b), c.lower) << c.a << " < " << c.b;
}

// Another process holding the directory answers busy for every kind of run, on both roads (they
// share the folder); killed, it holds nothing, and the empty lock file it leaves is no obstacle.
TEST_F(PatchRunTest, AnotherProcessOnTheDirectoryAnswersBusy)
{
    Tree a = {{"a.txt", "one"}};
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &a}}, error)) << error;
    ASSERT_TRUE(m_server.Publish("mendrel/", {{"1.0", &a}}, error)) << error;
    ASSERT_EQ(Recover(kGame), MENDRELRESULT_OK);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CMendrelDirLock lock;
        const int dirFd = ::open(m_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char c = dirFd >= 0 && lock.Acquire(dirFd, m_target) == CMendrelDirLock::ACQUIRED ? 'y' : 'n';
        ssize_t w = ::write(ready[1], &c, 1);
        (void)w;
        ssize_t r = ::read(hold[0], &c, 1);   // until killed
        (void)r;
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Tree before = Target();
    EXPECT_EQ(Check(0), MENDRELRESULT_BUSY);
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_BUSY);
    EXPECT_EQ(Recover(kGame), MENDRELRESULT_BUSY);
    EXPECT_EQ(Patch(kSelf), MENDRELRESULT_BUSY);
    EXPECT_TRUE(Target() == before);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]})
        ::close(fd);
    EXPECT_TRUE(Exists(m_dir.Path("target/_mendrel.lock")));
    EXPECT_EQ(Patch(kGame), MENDRELRESULT_NOUPDATEREQUIRED);
    EXPECT_FALSE(Exists(m_dir.Path("target/_mendrel.lock")));
}

// The remaining download total never goes below zero, whatever a finished download subtracts.
TEST(WorkQueues, FinishedDownloadNeverTakesTheTotalBelowZero)
{
    CDiagnostics diag(true);
    CPatchManager& m = GetPatchManager();
    ASSERT_EQ(m.RemainingDownloadTotal(), 0);
    EXPECT_TRUE(m.DownloadCompleteNotify("x", 100, false));
    EXPECT_EQ(m.RemainingDownloadTotal(), 0);
    EXPECT_TRUE(diag.Contains("Bytes expected (100) was greater than remaining (0)"));
}

// ---------------------------------------------------------------- killed and resumed

struct CDriverRun {
    bool killed = false;
    int exitCode = -1;
    long notifications = 0;
    std::string output;
};

CDriverRun RunDriver(const std::string& args)
{
    CDriverRun run;
    std::string cmd = std::string(MENDRELRUN_PROGRAM) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return run;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        run.output.append(buf, n);
    int status = ::pclose(p);
    // The shell reports a child killed by a signal as 128 + the signal.
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
        run.killed = run.exitCode == 128 + SIGKILL || run.exitCode == 137;
    } else if (WIFSIGNALED(status)) {
        run.killed = true;
    }
    size_t at = run.output.rfind("notifications: ");
    if (at != std::string::npos)
        run.notifications = std::atol(run.output.c_str() + at + 15);
    return run;
}

// After a kill: the directory control file is whole, and every digest that the next run would
// take from it and the progress log matches the file on disk.
void ExpectRecordsTrue(const std::string& dir, bool selfUpdate, const std::string& when)
{
    std::string cf = dir + "/" + (selfUpdate ? "_patchupcf.prev.zcf" : "_patchcf.prev.zcf");
    ASSERT_TRUE(Exists(cf)) << when << ": directory control file missing";
    CPatchFileMap map;
    CControlFileInfo info;
    CControlFileLoad how;
    how.m_prev = true;
    ASSERT_EQ(LoadControlFile(cf, map, info, how), MENDRELRESULT_OK) << when << ": directory control file unreadable";
    CMendrelLogs logs;
    logs.BeginRun(dir + "/", selfUpdate);
    ASSERT_GE(logs.LoadProgressLog(map), 1) << when << ": progress log unreadable\n"
                                            << ReadFile(logs.ProgressLogPath()).substr(0, 3000);
    for (const auto& [name, e] : map) {
        if (!e.HasLocalDigest())
            continue;
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        std::string path = dir + "/" + rel;
        if (!Exists(path)) {
            // A file that the interrupted run deleted: only a listed file may carry a digest.
            continue;
        }
        std::string hex = zqpeers::Ripemd160Hex(ReadFile(path));
        char want[41];
        long len = sizeof want;
        Mendrel_RIPEMD160_FormatDigest(e.m_localDigest, want, len);
        EXPECT_EQ(hex, std::string(want, 40)) << when << ": recorded digest does not match " << name;
    }
}

class KillResumeTest : public PatchRunTest {
protected:
    // Brings a copy of the A state to B through the road, killed at sampled notifications, each
    // kill followed by an uninterrupted run of the same road.
    void KillEverywhere(const std::string& road, const std::string& sub, bool selfUpdate)
    {
        KillAt(road, sub, selfUpdate, true);
    }
    // The same at each step of the run's end that changes the directory (no notification comes
    // there): after each deferred move, the deletions, and each log and control-file change.
    void KillAtEndSteps(const std::string& road, const std::string& sub, bool selfUpdate)
    {
        KillAt(road, sub, selfUpdate, false);
    }

    void KillAt(const std::string& road, const std::string& sub, bool selfUpdate, bool notifications)
    {
        CTreePair t = MakeTrees(21, 24, 1, 60000);
        std::string error, v1 = selfUpdate ? "1.0p" : "1.0", v2 = selfUpdate ? "1.1p" : "2.0";
        ASSERT_TRUE(m_server.Publish(sub, {{v1, &t.a}}, error)) << error;
        std::string base = " --url " + m_server.Url() + " --patchlib " + GameDir() + " --quiet";
        std::string snapshot = m_dir.Path(road + "-snapshot");
        fs::create_directories(snapshot);
        CDriverRun r = RunDriver(road + base + " --dir " + snapshot);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ASSERT_TRUE(ReadTree(snapshot) == t.a);
        ASSERT_TRUE(m_server.Publish(sub, {{v1, &t.a}, {v2, &t.b}}, error)) << error;

        auto copyTo = [&](const std::string& to) {
            std::error_code ec;
            fs::remove_all(to, ec);
            fs::copy(snapshot, to, fs::copy_options::recursive, ec);
            return !ec;
        };
        std::string work = m_dir.Path(road + "-work");
        ASSERT_TRUE(copyTo(work));
        CDriverRun whole = RunDriver(road + base + " --dir " + work);
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        ASSERT_TRUE(ReadTree(work) == t.b) << TreeDiff(ReadTree(work), t.b);
        ASSERT_GT(whole.notifications, 10);

        // Every notification when that stays within the time, else an even spread with the first
        // and last ones.
        long total = whole.notifications;
        long budget = kSanitized ? 30 : 40;
        long step = std::max(1L, total / budget);
        std::vector<std::string> points;
        if (notifications) {
            for (long n = 1; n <= total; n += step)
                points.push_back("--kill-at " + std::to_string(n));
            points.push_back("--kill-at " + std::to_string(total));
        } else {
            // "undo record": between a move's undo record and the move itself.
            for (const char* s : {"undo record:2", "moved:1", "moved:3", "deletions", "recovery log removed",
                                  "directory control file", "progress log removed"})
                if (selfUpdate || (std::string(s).rfind("moved", 0) != 0 && std::string(s).rfind("undo", 0) != 0))
                    points.push_back("--kill-at-step '" + std::string(s) + "'");
        }
        int kills = 0;
        for (const std::string& point : points) {
            std::string when = road + " killed with " + point + " (" + std::to_string(total) + " notifications)";
            ASSERT_TRUE(copyTo(work));
            CDriverRun k = RunDriver(road + base + " --dir " + work + " " + point);
            ASSERT_TRUE(k.killed) << when << "\n" << k.output;
            ++kills;
            ExpectRecordsTrue(work, selfUpdate, when);
            CDriverRun again = RunDriver(road + base + " --dir " + work);
            ASSERT_EQ(again.exitCode, 0) << when << "\n" << again.output;
            ASSERT_TRUE(ReadTree(work) == t.b) << when << TreeDiff(ReadTree(work), t.b);
            ExpectRecordsTrue(work, selfUpdate, when + ", resumed");
            if (HasFatalFailure())
                return;
        }
        EXPECT_GE(kills, notifications ? std::min<long>(total, 30) : 4);
    }
};

// Roads mixed: a patch run killed, then a recovery run killed, then the launcher's road. The tree
// ends equal to B and the directory control file lists exactly B's files.
TEST_F(KillResumeTest, PatchKilledThenRecoveryKilledThenPatchEndsAtB)
{
    CTreePair t = MakeTrees(22, 24, 1, 60000);
    struct {
        const char* road;
        std::string sub;
        const char* patchOptions;
        const char* recoverOptions;
        const char* cf;
    } const roads[] = {
        {"game", "", "8", "8", "_patchcf.prev.zcf"},
        {"game", "", "8", "0", "_patchcf.prev.zcf"},   // the recovery run hashes every file
        {"self", "mendrel/", "3", "3", "_patchupcf.prev.zcf"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.road) + " recovering with options " + road.recoverOptions);
        std::string error;
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &t.a}}, error)) << error;
        std::string base = " --url " + m_server.Url() + " --patchlib " + GameDir() + " --quiet";
        std::string snapshot = m_dir.Path(std::string(road.road) + road.recoverOptions + "-mixed-snapshot");
        fs::create_directories(snapshot);
        CDriverRun r = RunDriver(std::string(road.road) + base + " --dir " + snapshot);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ASSERT_TRUE(m_server.Publish(road.sub, {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;
        std::string work = m_dir.Path(std::string(road.road) + road.recoverOptions + "-mixed-work");
        auto copyTo = [&](const std::string& to) {
            std::error_code ec;
            fs::remove_all(to, ec);
            fs::copy(snapshot, to, fs::copy_options::recursive, ec);
            return !ec;
        };
        ASSERT_TRUE(copyTo(work));
        CDriverRun whole = RunDriver("patch --options " + std::string(road.patchOptions) + base + " --dir " + work);
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        long total = whole.notifications;
        ASSERT_GT(total, 8);
        for (long n : {total / 5, total / 2, total - 2}) {
            for (long m : {3L, 15L, 1000000L}) {   // the last recovery run is never killed
                std::string when = "patch killed at " + std::to_string(n) + ", recovery at " + std::to_string(m);
                ASSERT_TRUE(copyTo(work));
                CDriverRun k = RunDriver("patch --options " + std::string(road.patchOptions) + base + " --dir " + work +
                                         " --kill-at " + std::to_string(n));
                ASSERT_TRUE(k.killed) << when << "\n" << k.output;
                RunDriver("recover --options " + std::string(road.recoverOptions) + base + " --dir " + work +
                          " --kill-at " + std::to_string(m));
                CDriverRun last = RunDriver(std::string(road.road) + base + " --dir " + work);
                ASSERT_EQ(last.exitCode, 0) << when << "\n" << last.output;
                ASSERT_TRUE(ReadTree(work) == t.b) << when << TreeDiff(ReadTree(work), t.b);
                ASSERT_EQ(RecordedNames(work + "/" + road.cf), NamesOf(t.b)) << when;
            }
        }
    }
}

TEST_F(KillResumeTest, GamePatchKilledAtEveryStepEndsAtB) { KillEverywhere("game", "", false); }

TEST_F(KillResumeTest, SelfUpdateKilledAtEveryStepEndsAtB) { KillEverywhere("self", "mendrel/", true); }

TEST_F(KillResumeTest, KilledAtTheEndOfARunEndsAtB)
{
    KillAtEndSteps("game", "", false);
    KillAtEndSteps("self", "mendrel/", true);
}

// A long mixed run of the launcher's game road in its own process against a server that sends some
// files without end: killed at random points, with links planted in the target (the working
// folders, a folder a forged recovery log names a path through). Nothing outside the target is
// touched, the directory never grows past what the version needs, no run reports success with a
// tree other than B, and a normal run at the end always gives B.
TEST_F(KillResumeTest, KillsPlantedLinksAndAnEndlessServerNeverCostAFile)
{
    CTreePair t = MakeTrees(23, 24, 1, 60000);
    std::string error;
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}}, error)) << error;
    std::string work = m_dir.Path("mixed-work");
    fs::create_directories(work);
    std::string nginx = " --url " + m_server.Url() + " --patchlib " + GameDir() + " --quiet --dir " + work;
    ASSERT_EQ(RunDriver("game" + nginx).exitCode, 0);
    ASSERT_TRUE(m_server.Publish("", {{"1.0", &t.a}, {"2.0", &t.b}}, error)) << error;

    std::mutex rngLock;
    std::mt19937 rng(23);
    zqpeers::CFaultServer endless;
    endless.SetFileRoot(m_dir.Path("srv/root"), [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(rngLock);
        zqpeers::CFaultRoute r;
        bool file = path.size() > 2 && (path.compare(path.size() - 2, 2, ".z") == 0 || path.find(".rtp") != std::string::npos);
        if (file && rng() % 4 == 0) {
            r.m_kind = zqpeers::EFaultKind::Endless;
            r.m_cutAt = rng() % 2 ? 1000000000000ull : 0;   // 10^12 announced, or nothing
        }
        return r;
    });
    ASSERT_TRUE(endless.Start());
    std::string hostile = " --url " + endless.Url("/") + " --patchlib " + GameDir() + " --quiet --dir " + work;

    Tree precious = {{"precious.txt", "never touch"}, {"deep/more.txt", "nor this"}};
    std::string outside = m_dir.Path("mixed-outside");
    WriteTree(outside, precious);
    uint64_t needed = 0;
    for (const auto& [name, content] : t.b)
        needed += content.size();
    const int rounds = kSanitized ? 12 : 24;
    for (int round = 0; round < rounds; ++round) {
        std::string when = "round " + std::to_string(round);
        std::vector<std::string> planted;
        switch (round % 4) {
        case 1:
            planted.push_back(work + "/_mendreldltemp");
            break;
        case 2:
            planted.push_back(work + "/_mendreltgtemp");
            break;
        case 3:
            // A recovery log a killed run left stays as it is; otherwise one that names a file
            // through a planted link.
            planted.push_back(work + "/lnk");
            if (!Exists(work + "/_patchrecovery.log"))
                WriteFile(work + "/_patchrecovery.log",
                          "mendrel-recovery-log 1.0\r\n*DEL\r\n" + work + "/lnk\\precious.txt\r\n");
            break;
        default:
            break;
        }
        for (const std::string& link : planted) {
            std::error_code ec;
            fs::remove_all(link, ec);
            fs::create_directory_symlink(outside, link);
        }
        long killAt;
        {
            std::lock_guard<std::mutex> lock(rngLock);
            killAt = rng() % 3 == 0 ? -1 : 1 + static_cast<long>(rng() % 60);
        }
        CDriverRun r = RunDriver("game" + hostile + (killAt > 0 ? " --kill-at " + std::to_string(killAt) : ""));
        ASSERT_TRUE(Snapshot(outside) == precious) << when << TreeDiff(Snapshot(outside), precious) << r.output;
        uint64_t held = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_symlink() && it->is_regular_file())
                held += it->file_size();
        // The old and new forms of every file, downloads and undo copies: a few times the version.
        ASSERT_LT(held, 6 * needed) << when;
        if (r.exitCode == 0) {
            ASSERT_TRUE(ReadTree(work) == t.b) << when << TreeDiff(ReadTree(work), t.b);
        }
        for (const std::string& link : planted)
            fs::remove(link, ec);
        if (HasFatalFailure())
            return;
    }
    endless.Stop();
    CDriverRun last = RunDriver("game" + nginx);
    ASSERT_EQ(last.exitCode, 0) << last.output;
    EXPECT_TRUE(ReadTree(work) == t.b) << TreeDiff(ReadTree(work), t.b);
    EXPECT_EQ(RecordedNames(work + "/_patchcf.prev.zcf"), NamesOf(t.b));
    EXPECT_TRUE(Snapshot(outside) == precious);
}

} // namespace
