// launcher.exe from a copy of the installation tree, under a private X server, against nginx serving
// published launcher, game and post-fix trees and the fake auth server: the window opens with its
// fade, shows the terms, checks itself, asks for the login, patches the game, runs the post-fix
// pass, says it is up to date and lists the worlds. Every state it shows is kept as a screenshot
// (<build>/artefacts/ui/launcher_state_N.png), and each is checked by the state's title picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/launcherresources.h"
#include "launcherprocess_testutil.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "peers/patchserver/nginxharness.h"
#include "peers/patchserver/publisher.h"
#include "platform/ui/resources.h"
#include "platform/ui/sound.h"
#include "platform/ui/testing/xsession.h"

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CServerProcess;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

using Tree = std::map<std::string, std::string>;

std::string ReadText(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Env(const char* nameP)
{
    const char* v = std::getenv(nameP);
    return v ? v : "";
}

// The title picture each state shows at (22, 13) of the window.
const std::map<int, uint32_t> kTitles = {
    {2, 196}, {3, 218}, {6, 217}, {7, 215}, {8, 216}, {9, 216}, {11, 247},
};

class LauncherRoad : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!zqpeers::CNginxServer::Available())
            GTEST_SKIP() << "nginx not installed";
        std::string why = m_session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        InstallLauncherResources();

        std::string tmpl = (fs::temp_directory_path() / "zqroad.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_player = m_dir / "player";
        fs::path game = Env("ZQ_GAME_DIR");
        ASSERT_TRUE(fs::exists(game / "launcher.exe"));
        launchertest::CopyInstallation(game, m_player);
        for (const char* name : {"zorvan.exe", "mendrel.dll", "patchw32.dll", "dllWebBrowser.dll", "LauncherErrors.txt"})
            fs::remove(m_player / name);
        for (const char* name : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
            if (!fs::exists(m_player / "p_dlls" / name))
                WriteText(m_player / "p_dlls" / name, std::string("stand-in for ") + name + "\n");
    }
    void TearDown() override
    {
        // A launcher still up loses its display with the X server and ends with it.
        m_session.Stop();
        if (m_launcher)
        {
            WaitFor([&] { return m_launcher->HasExited(); }, 30000);
            m_launcher->Stop();
        }
        m_auth.Stop();
        m_nginx.Stop();
        m_session.Stop();
        std::error_code ec;
        if (!m_dir.empty() && !HasFailure())
            fs::remove_all(m_dir, ec);
    }

    void Publish(const std::string& sub, const std::string& version, const Tree& tree)
    {
        zqpeers::CPublisher pub("demo", Env("ZQ_SOURCE_DIR") + "/peers/patchserver/keys/demo_private.pem",
                                (m_dir / "root" / sub).string());
        fs::path src = m_dir / "src" / (sub + version);
        for (const auto& [file, content] : tree)
            WriteText(src / file, content);
        pub.AddVersion(version, src.string());
        std::string error;
        ASSERT_TRUE(pub.Publish(error)) << error;
    }

    // The states the launcher has logged so far, in order.
    std::vector<int> States()
    {
        std::vector<int> states;
        std::string log = ReadText(m_player / "LauncherErrors.txt");
        const std::string mark = "CLauncher::SetState(): state ";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            states.push_back(std::atoi(log.c_str() + at + mark.size()));
        return states;
    }
    int State()
    {
        auto s = States();
        return s.empty() ? 0 : s.back();
    }

    // The state's screenshot, kept, and its title picture found where the window shows it. The
    // state is logged before the window repaints, so the title is looked for again while the state
    // lasts; a state the launcher leaves before its title is painted is not held against it.
    void Shoot(int state)
    {
        if (m_shot.count(state))
            return;
        m_shot.insert(state);
        const std::string name = "launcher_state_" + std::to_string(state);
        CZQImage screen;
        ASSERT_TRUE(m_session.Screenshot(name, screen));
        auto title = kTitles.find(state);
        if (title == kTitles.end())
            return;
        CZQImage picture, fade;
        ASSERT_TRUE(LoadBitmapResource(title->second, picture));
        ASSERT_TRUE(LoadBitmapResource(186, fade));
        // The window sits where the fade put it: the middle of the screen.
        int left = (screen.Width() - fade.Width()) / 2, top = (screen.Height() - fade.Height()) / 2;
        ZQRect r = ZQRect::FromSize(left + 22, top + 13, picture.Width(), picture.Height());
        const int allowed = picture.Width() * picture.Height() / 50;
        auto different = [&] { return zquitest::CountDifferent(screen, r, picture, -(left + 22), -(top + 13), 24); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (different() > allowed && State() == state && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(m_session.Screenshot(name, screen));
        }
        if (different() > allowed && State() != state)
        {
            std::fprintf(stderr, "state %d ended before its title was painted\n", state);
            return;
        }
        EXPECT_LE(different(), allowed) << "state " << state;
    }

    // Waits for a state, shooting every state that shows on the way.
    bool WaitState(int state, int timeoutMs = 60000)
    {
        return WaitFor(
            [&] {
                int now = State();
                if (now > 1)
                    Shoot(now);
                return now == state || (m_launcher && m_launcher->HasExited());
            },
            timeoutMs) &&
               State() == state;
    }

    // Input to the launcher's window, at window coordinates.
    zqplatform::ZQPoint Origin()
    {
        CZQImage fade;
        LoadBitmapResource(186, fade);
        return {(CXSession::kWidth - fade.Width()) / 2, (CXSession::kHeight - fade.Height()) / 2};
    }
    bool Activate() { return m_session.XDoTool("search --sync --name Quellmark windowactivate --sync"); }
    bool Key(const std::string& keys) { return Activate() && m_session.XDoTool("key --delay 30 " + keys); }
    bool Type(const std::string& text) { return Activate() && m_session.XDoTool("type --delay 30 " + text); }
    bool Click(int x, int y)
    {
        ZQPoint o = Origin();
        return m_session.XDoTool("mousemove --sync " + std::to_string(o.x + x) + " " + std::to_string(o.y + y) +
                                 " click 1");
    }

    CXSession m_session;
    zqpeers::CNginxServer m_nginx;
    CServerProcess m_auth;
    std::unique_ptr<CServerProcess> m_launcher;
    fs::path m_dir, m_player;
    std::set<int> m_shot;
};

TEST_F(LauncherRoad, FromTheFadeToTheWorldList)
{
    // The launcher's own files are current; the game is missing and comes from the server, then
    // its post-fix file.
    const Tree launcherFiles = {{"launcherfiles/readme.txt", "launcher files of 1.0\n"}};
    Tree gameFiles;
    for (int i = 0; i < 12; ++i)
        gameFiles["data/file" + std::to_string(i) + ".dat"] = std::string(3000 + 500 * i, static_cast<char>('a' + i));
    Publish("mendrel/", "1.0p", launcherFiles);
    Publish("", "1.0", gameFiles);
    Publish("postfix/", "1.0", {{"data/fix.dat", "fixed\n"}});
    for (const auto& [file, content] : launcherFiles)
        WriteText(m_player / file, content);
    fs::create_directories(m_dir / "nginx");
    ASSERT_TRUE(m_nginx.Start((m_dir / "root").string(), (m_dir / "nginx").string()));

    int authPort = loopback::UnusedPort();
    ASSERT_GT(authPort, 0);
    const std::string source = Env("ZQ_SOURCE_DIR");
    ASSERT_TRUE(m_auth.Start({Env("ZQ_BINARY_DIR") + "/peers/authserver/zq_authserver", "--root",
                              source + "/peers/authserver/keys/root_demo_private.pem", "--data",
                              source + "/peers/authserver/demo.dat", "--port", std::to_string(authPort),
                              "--keep-open"}));
    WriteText(m_player / "autoexec.cfg", "AuthServerDNSName = 127.0.0.1\nAuthServerPort = " + std::to_string(authPort) +
                                             "\nUsePelldock = 0\nVerbose = 7\nPatchServerDNSName = 127.0.0.1:" +
                                             std::to_string(m_nginx.Port()) + "\nSkip_Launcher_WebBrowse = 1\n");

    // A launcher that has checked itself before: a self-update run in this directory leaves the
    // record of its files, so the window's own pass finds the launcher current.
    const std::string seed = "cd '" + m_player.string() + "' && '" + std::string(ZQ_MENDRELRUN) +
                             "' self --quiet --url http://127.0.0.1:" + std::to_string(m_nginx.Port()) +
                             "/ --dir . --patchlib '" + Env("ZQ_GAME_DIR") + "' > '" + (m_dir / "seed.txt").string() +
                             "' 2>&1";
    ASSERT_EQ(std::system(seed.c_str()), 0) << ReadText(m_dir / "seed.txt");

    // What the launcher plays is captured: ALSA's file device keeps every sample it is given, a new
    // numbered file each time the device is opened.
    const fs::path sound = m_dir / "sound";
    fs::create_directories(sound);
    WriteText(sound / "asound.conf", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                         (sound / "played.raw").string() +
                                         "\"\n  format \"raw\"\n  truncate false\n}\n");
    setenv("ALSA_CONFIG_PATH", (sound / "asound.conf").c_str(), 1);

    // The first start copies itself and starts the clone, which opens the window; the reaper ends
    // when both have ended.
    // In a process namespace of its own where the system allows, so launchers of other tests running
    // at the same time do not count as a second instance.
    std::vector<std::string> words = {ZQ_LAUNCHER_TESTINIT, "280000", (m_dir / "output.txt").string(),
                                      m_player.string(), (m_player / "launcher.exe").string()};
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0)
        words.insert(words.begin(), {zquitest::FindProgram("unshare"), "--pid", "--fork", "--mount-proc"});
    m_launcher = std::make_unique<CServerProcess>();
    ASSERT_TRUE(m_launcher->Start(words));

    ASSERT_TRUE(WaitFor([&] { return State() >= 1; }, 60000)) << ReadText(m_player / "LauncherErrors.txt");
    // The fade plays over the desktop.
    CZQImage fadeShot;
    EXPECT_TRUE(m_session.Screenshot("launcher_state_1", fadeShot));

    ASSERT_TRUE(WaitState(2)) << ReadText(m_player / "LauncherErrors.txt");
    // Accept the terms: the main button.
    ASSERT_TRUE(Click(339 + 40, 324 + 15));
    ASSERT_TRUE(WaitState(6)) << ReadText(m_player / "LauncherErrors.txt");
    // Let the prompt be typed out, then log in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    m_shot.erase(6);
    Shoot(6);
    ASSERT_TRUE(Type("player"));
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(Type("secret"));
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(WaitState(11, 120000)) << ReadText(m_player / "LauncherErrors.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    m_shot.erase(11);
    Shoot(11);
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(WaitState(7)) << ReadText(m_player / "LauncherErrors.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    m_shot.erase(7);
    Shoot(7);

    // The road went through every state in order.
    EXPECT_EQ(States(), (std::vector<int>{1, 2, 3, 6, 8, 9, 11, 7}));
    // The game arrived.
    for (const auto& [file, content] : gameFiles)
        EXPECT_EQ(ReadText(m_player / file), content) << file;
    EXPECT_EQ(ReadText(m_player / "data/fix.dat"), "fixed\n");

    // The close button ends the launcher (and so the reaper). On a heavily loaded machine a click
    // has been seen to go unanswered: the screen is kept and the button clicked once more, and the
    // log says so, so a launcher that hangs on its way out still fails here.
    ASSERT_TRUE(Click(470 + 10, 4 + 8));
    if (!WaitFor([&] { return m_launcher->HasExited(); }, 30000))
    {
        CZQImage screen;
        m_session.Screenshot("launcher_after_close_click", screen);
        std::fprintf(stderr, "the launcher was still running 30 s after the close click: clicking again\n");
        Click(470 + 10, 4 + 8);
    }
    EXPECT_TRUE(WaitFor([&] { return m_launcher->HasExited(); }, 60000)) << ReadText(m_dir / "output.txt");
    // The start-up sound was heard first and whole, and a typed key's click whole after it.
    std::vector<fs::path> captures;
    for (const auto& entry : fs::directory_iterator(sound))
        if (entry.path().filename().string().rfind("played.raw", 0) == 0)
            captures.push_back(entry.path());
    std::sort(captures.begin(), captures.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
    });
    std::string played;
    for (const auto& file : captures)
        played += ReadText(file);
    InstallLauncherResources();
    auto samples = [](uint32_t id) {
        zqplatform::ZQResourceData data = zqplatform::FindResourceData(zqplatform::EZQResourceKind::Wave, id);
        zqplatform::ZQWave wave;
        if (!zqplatform::DecodeWave(data.m_dataP, data.m_size, wave))
            return std::string();
        return std::string(reinterpret_cast<const char*>(data.m_dataP) + wave.m_dataOffset, wave.m_dataBytes);
    };
    const std::string startup = samples(189);
    ASSERT_FALSE(startup.empty());
    EXPECT_EQ(played.compare(0, startup.size(), startup), 0) << played.size() << " bytes played";
    bool clickHeard = false;
    for (uint32_t click : {136u, 137u, 138u, 140u})
        clickHeard = clickHeard || played.find(samples(click), startup.size()) != std::string::npos;
    EXPECT_TRUE(clickHeard) << played.size() << " bytes played";

    // It ended cleanly: no crash dump on the way out.
    for (const auto& entry : fs::directory_iterator(m_player))
        EXPECT_NE(entry.path().extension(), ".dmp") << entry.path() << "\n" << ReadText(m_player / "LauncherErrors.txt");
}

} // namespace
