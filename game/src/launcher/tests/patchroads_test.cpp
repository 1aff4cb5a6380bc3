// The patch workers against the real mendrel.dll and the patch server (nginx serving trees the
// publisher writes): the self-update to a new launcher, the game patch with its full system check,
// the post-fix pass, "up to date", and a quit during a patch that the next pass resumes.
#include "patchworkers_testutil.h"

#include "peers/patchserver/nginxharness.h"
#include "peers/patchserver/publisher.h"

#include <map>
#include <random>

using namespace pwtest;

namespace {

using Tree = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

std::string EnvDir(const char* nameP, const char* fallbackP)
{
    const char* v = std::getenv(nameP);
    return v && *v ? v : fallbackP;
}

std::string SourceDir()
{
#ifdef ZQ_TEST_SOURCE_DIR
    return EnvDir("ZQ_SOURCE_DIR", ZQ_TEST_SOURCE_DIR);
#else
    return EnvDir("ZQ_SOURCE_DIR", ".");
#endif
}

// count files of a few kilobytes; in the next version about a third changed, one gone, one added.
Tree MakeTree(unsigned seed, const std::string& prefix, int count)
{
    std::mt19937 rng(seed);
    Tree t;
    for (int i = 0; i < count; ++i)
    {
        std::string content;
        size_t size = 500 + rng() % 6000;
        while (content.size() < size)
            content += "line " + std::to_string(rng() % 1000) + " of " + prefix + "\n";
        t[prefix + (i % 3 ? "data/" : "") + "file" + std::to_string(i) + ".dat"] = content;
    }
    return t;
}

Tree NextVersion(const Tree& old, unsigned seed, const std::string& prefix)
{
    std::mt19937 rng(seed);
    Tree t;
    int n = 0;
    for (const auto& [name, content] : old)
    {
        if (++n == 2)
            continue;
        t[name] = (n % 3 == 0) ? content + "changed " + std::to_string(rng()) + "\n" : content;
    }
    t[prefix + "new/added.bin"] = "a file of the new version " + std::to_string(seed);
    return t;
}

class PatchRoads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zqpeers::CNginxServer::Available())
            GTEST_SKIP() << "nginx not installed";
        std::string game = EnvDir("ZQ_GAME_DIR", "");
        ASSERT_FALSE(game.empty()) << "ZQ_GAME_DIR not set";
        // The player's directory: the patch library and its apply library beside the game files.
        for (const char* lib : {"mendrel.dll", "patchw32.dll"})
            fs::copy_file(game + "/" + lib, m_scene.Path(lib), fs::copy_options::overwrite_existing);
        m_server = m_scene.m_dir + ".srv";
        fs::create_directories(m_server + "/root");
        ASSERT_TRUE(m_nginx.Start(m_server + "/root", m_server + "/nginx")) << ReadText(m_server + "/nginx/error.log");
        g_PatchServerDNSNameVar.SetValue(("127.0.0.1:" + std::to_string(m_nginx.Port())).c_str());
        ForgetLauncherUpdateURL();
    }
    void TearDown() override
    {
        m_nginx.Stop();
        std::error_code ec;
        fs::remove_all(m_server, ec);
    }

    void Publish(const std::string& sub, const std::vector<std::pair<std::string, const Tree*>>& versions)
    {
        zqpeers::CPublisher pub("demo", SourceDir() + "/peers/patchserver/keys/demo_private.pem",
                                m_server + "/root/" + sub);
        pub.SetPatches(true, 3);
        for (const auto& [name, tree] : versions)
        {
            std::string dir = m_server + "/src/" + sub + name;
            if (!fs::exists(dir))
                for (const auto& [file, content] : *tree)
                    WriteText(dir + "/" + file, content);
            pub.AddVersion(name, dir);
        }
        std::string error;
        ASSERT_TRUE(pub.Publish(error)) << error;
    }

    // Names of the tree that differ in the player's directory.
    std::string Differences(const Tree& want)
    {
        std::string out;
        for (const auto& [name, content] : want)
            if (ReadText(m_scene.Path(name)) != content)
                out += " " + name;
        return out;
    }

    template <typename Worker, typename... Args>
    int Pass(Worker& worker, CRecordingWindow& window, Args... args)
    {
        EXPECT_TRUE(worker.Start(&window, args...));
        EXPECT_TRUE(worker.WaitForEnd(120000));
        return worker.GetLastResult();
    }

    CPatchScene m_scene;
    CBoxes m_boxes;
    zqpeers::CNginxServer m_nginx;
    std::string m_server;
};

TEST_F(PatchRoads, SelfUpdateToANewLauncherAndThenUpToDate)
{
    Tree l1 = MakeTree(1, "launcherfiles/", 12);
    Tree l2 = NextVersion(l1, 2, "launcherfiles/");
    Publish("mendrel/", {{"1.0p", &l1}});
    {
        // Nothing there yet: the patch run fails and the recovery run fetches the launcher.
        CRecordingWindow window;
        CSelfUpdateWorker worker;
        EXPECT_EQ(Pass(worker, window), MENDRELRESULT_OK);
        EXPECT_EQ(Differences(l1), "");
        EXPECT_TRUE(window.m_record.Has("S2 0.00 r1"));
    }
    Publish("mendrel/", {{"1.0p", &l1}, {"1.1p", &l2}});
    EXPECT_TRUE(QuickPatchCheck());   // a newer launcher is there
    {
        CRecordingWindow window;
        CSelfUpdateWorker worker;
        MediatorCalls().Clear();
        EXPECT_EQ(Pass(worker, window), MENDRELRESULT_OK);
        EXPECT_EQ(Differences(l2), "");
        Lines reports = window.m_record.Lines();
        ASSERT_FALSE(reports.empty());
        // Patched: the window asks for the restart.
        EXPECT_EQ(reports.back(), "S2 0.00 r1");
        EXPECT_TRUE(window.m_record.Has("S1 0.00 r0"));
        EXPECT_TRUE(window.m_record.Has("S8 1.00 r0"));
        EXPECT_TRUE(window.m_record.Has("S7 1.00 r0"));
        EXPECT_TRUE(MediatorCalls().Has("launcher version 1.1"));
    }
    {
        CRecordingWindow window;
        CSelfUpdateWorker worker;
        SetPatchCheckTime(0);
        EXPECT_EQ(Pass(worker, window), MENDRELRESULT_NOUPDATEREQUIRED);
        EXPECT_EQ(window.m_record.Lines().back(), "S3 0.00 r2");
        EXPECT_NE(GetPatchCheckTime(), 0);
    }
    EXPECT_FALSE(QuickPatchCheck());
    EXPECT_TRUE(m_boxes.m_record.Lines().empty()) << m_boxes.m_record.Lines().front();
    // The deferred-apply run has moved everything into place.
    EXPECT_FALSE(fs::exists(m_scene.Path("_patchuptgtemp")));
}

TEST_F(PatchRoads, GamePatchFullCheckPostFixAndAQuitThatTheNextPassResumes)
{
    Tree a = MakeTree(3, "", 30);
    Tree b = NextVersion(a, 4, "");
    Tree c = NextVersion(b, 5, "");
    Publish("", {{"1.0", &a}});

    // A first pass over an empty directory: the normal pass fails and the full check follows.
    {
        CRecordingWindow window;
        CGamePatchWorker worker;
        EXPECT_EQ(Pass(worker, window, false), MENDRELRESULT_OK);
        EXPECT_EQ(Differences(a), "");
        Lines r = window.m_record.Lines();
        auto has = [&](const std::string& line) { return std::find(r.begin(), r.end(), line) != r.end(); };
        EXPECT_TRUE(has("G9 0.00 r0 Zorvan server is version 1.0"));
        EXPECT_TRUE(has("G9 0.00 r0 Initiating full system check."));
        EXPECT_TRUE(has("G9 0.00 r1 System update completed..."));
        EXPECT_EQ(r.back(), "cursor 0");
        EXPECT_EQ(r[r.size() - 2], "G2 0.00 r1 ");
        EXPECT_TRUE(MediatorCalls().Has("client version 1.0"));
        EXPECT_TRUE(MediatorCalls().Has("client patched"));
    }
    int launcher = 0, game = 0;
    ASSERT_TRUE(RecheckPatches(&launcher, &game));
    EXPECT_EQ(game, MENDRELRESULT_NOUPDATEREQUIRED);

    // A quit during the patch to B: the pass ends within the bound.
    Publish("", {{"1.0", &a}, {"1.1", &b}});
    {
        auto windowP = std::make_unique<CRecordingWindow>();
        CGamePatchWorker worker;
        ASSERT_TRUE(worker.Start(windowP.get(), false));
        ASSERT_TRUE(windowP->m_record.WaitFor("G1 0.00 r0 ", 60));
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(worker.Stop(20000));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        windowP.reset();
        EXPECT_EQ(worker.GetLastResult(), MENDRELRESULT_CANCELLED);
        EXPECT_TRUE(m_boxes.m_record.Lines().empty());
    }
    // The next pass picks the directory up and ends at B.
    {
        CRecordingWindow window;
        CGamePatchWorker worker;
        int r = Pass(worker, window, false);
        EXPECT_EQ(r, MENDRELRESULT_OK);
        EXPECT_EQ(Differences(b), "");
        EXPECT_TRUE(window.m_record.Has("G9 0.00 r0 Zorvan server is version 1.1"));
    }
    // Up to date.
    {
        CRecordingWindow window;
        CGamePatchWorker worker;
        EXPECT_EQ(Pass(worker, window, false), MENDRELRESULT_NOUPDATEREQUIRED);
        Lines r = window.m_record.Lines();
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[r.size() - 3], "G9 0.00 r2 System is up to date.  Access granted.");
        EXPECT_EQ(r[r.size() - 2], "G3 0.00 r2 ");
    }
    // The post-fix pass: two files replaced under the post-fix directory, same version.
    Tree fix;
    fix[b.begin()->first] = "fixed after the release";
    fix["fix/extra.txt"] = "a file only the post-fix pass brings";
    Publish("postfix/", {{"1.1", &fix}});
    {
        CRecordingWindow window;
        CGamePatchWorker worker;
        EXPECT_EQ(Pass(worker, window, true), MENDRELRESULT_OK);
        EXPECT_EQ(Differences(fix), "");
        EXPECT_EQ(window.m_record.Lines()[window.m_record.Lines().size() - 2], "G2 0.00 r1 ");
        // The post-fix pass always writes the library's log.
        EXPECT_TRUE(fs::exists(m_scene.Path("mendrel.log")));
    }
    EXPECT_TRUE(m_boxes.m_record.Lines().empty());
}

} // namespace
