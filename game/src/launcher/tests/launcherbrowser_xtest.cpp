// The main window's embedded browser for real: the launcher's window under a private X server loads
// dllWebBrowser.dll from its working directory, shows the terms page of that directory in state 2
// and the patch notes from nginx in state 11, and hides the page on the way to the world list.
// Screenshots: <build>/artefacts/ui/launcher_browser_*.png.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "peers/patchserver/nginxharness.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/enginestorage.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

#if defined(__SANITIZE_ADDRESS__)
// The web engine runs threads of its own that the leak checker's tracer cannot walk: it faults in
// them after the test has passed. The engine's memory is not ours to check.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}
#endif

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CXSession;
using zquitest::RemoveScratchWithEngineStorage;
using zquitest::UseEngineStorageIn;
using zquitest::WaitFor;

namespace {

// The page colours the screen is checked for.
constexpr COLORREF kTermsColour = RGB(0x1c, 0x24, 0x30);
constexpr COLORREF kNotesColour = RGB(0x2a, 0x4a, 0x2a);
const char* const kPassword = "s3cret-pass";

std::string ReadText(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a frame of the page area shows.
enum class EPage
{
    Skin,  // the skin's own background, as the window draws it without a page
    Terms,
    Notes,
    White, // most of the area pure white
    Black, // most of the area pure black
    Other, // anything between (the fade, a page half painted, the console)
};

const char* PageName(EPage page)
{
    static const char* const names[] = {"skin", "terms", "notes", "white", "black", "other"};
    return names[static_cast<int>(page)];
}

bool Near(COLORREF p, COLORREF q, int tolerance)
{
    return std::abs(int(GetRValue(p)) - int(GetRValue(q))) <= tolerance &&
           std::abs(int(GetGValue(p)) - int(GetGValue(q))) <= tolerance &&
           std::abs(int(GetBValue(p)) - int(GetBValue(q))) <= tolerance;
}

// How a player reads a page: its background is the colour most of it shows, its text the pixels
// far from that in brightness (at least 96 of 255). Counted: such pixels in horizontal runs shorter
// than a rule across the page; some hundreds for a line of readable text, none for dark text on a
// dark ground.
int LegiblePixels(const CZQImage& page)
{
    auto brightness = [](COLORREF p) {
        return int(299 * GetRValue(p) + 587 * GetGValue(p) + 114 * GetBValue(p)) / 1000;
    };
    std::map<COLORREF, int> counts;
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x)
            ++counts[page.GetPixel(x, y)];
    COLORREF background = 0;
    int most = 0;
    for (const auto& [colour, count] : counts)
        if (count > most)
            most = count, background = colour;
    const int ground = brightness(background);
    int legible = 0;
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width();)
        {
            int run = 0;
            while (x + run < page.Width() && std::abs(brightness(page.GetPixel(x + run, y)) - ground) >= 96)
                ++run;
            if (run < 40)
                legible += run;
            x += std::max(run, 1);
        }
    return legible;
}

// Samples the page area off the root window every few milliseconds, on a thread of its own, and
// sorts each frame. The test marks the phases it goes through; each frame is kept with the phase
// it was taken in, and the first frame of each kind in a phase is kept as a picture.
class CPageSampler
{
public:
    struct SFrame
    {
        uint64_t m_ms;
        int m_phase;
        EPage m_page;
    };

    // r: the page area on the screen; skin: the skin's background under it.
    CPageSampler(const ZQRect& r, CZQImage skin) : m_rect(r), m_skin(std::move(skin)) {}
    ~CPageSampler() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                CZQImage image;
                if (!CaptureRootWindow(m_rect, image))
                    continue;
                const int phase = m_phase;
                const EPage page = Sort(image);
                std::lock_guard<std::mutex> guard(m_lock);
                m_frames.push_back({GetTickCount64(), phase, page});
                m_last = page;
                auto key = std::make_pair(phase, page);
                if (!m_pictures.count(key))
                    m_pictures.emplace(key, std::move(image));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void SetPhase(int phase) { m_phase = phase; }
    EPage Last()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_last;
    }
    // The frames taken so far with this phase.
    std::vector<SFrame> Frames(int phase)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<SFrame> frames;
        for (const SFrame& f : m_frames)
            if (f.m_phase == phase)
                frames.push_back(f);
        return frames;
    }
    // The kinds a phase showed, in the order they first came, with how long each lasted.
    std::string Describe(int phase)
    {
        std::vector<SFrame> frames = Frames(phase);
        std::string text;
        for (size_t i = 0; i < frames.size();)
        {
            size_t j = i;
            while (j < frames.size() && frames[j].m_page == frames[i].m_page)
                ++j;
            const uint64_t end = j < frames.size() ? frames[j].m_ms : frames[j - 1].m_ms;
            text += std::string(text.empty() ? "" : ", ") + PageName(frames[i].m_page) + " " +
                    std::to_string(end - frames[i].m_ms) + " ms";
            i = j;
        }
        return text + " (" + std::to_string(frames.size()) + " frames)";
    }
    // The first frame of each kind of each phase, as <artefacts>/<prefix>_<phase>_<kind>.png.
    void SavePictures(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const fs::path dir = CXSession::ArtefactDir();
        // Those of an earlier run go first.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind(prefix + "_", 0) == 0)
                fs::remove(entry.path());
        for (auto& [key, image] : m_pictures)
        {
            const std::string name = prefix + "_" + std::to_string(key.first) + "_" + PageName(key.second);
            const fs::path bmp = dir / (name + ".bmp");
            if (!ZQSaveBmp(image, bmp.string()))
                continue;
            zqplat::CPlatProcess convert;
            std::string tool = zquitest::FindProgram("convert");
            if (!tool.empty() && convert.Start(tool, bmp.string() + " " + (dir / (name + ".png")).string()) == 0 &&
                convert.WaitForExit(20000))
                fs::remove(bmp);
        }
    }

private:
    EPage Sort(const CZQImage& image) const
    {
        int skin = 0, terms = 0, notes = 0, white = 0, black = 0;
        const int w = image.Width(), h = image.Height();
        for (int y = 0; y < h; y += 2)
            for (int x = 0; x < w; x += 2)
            {
                const COLORREF p = image.GetPixel(x, y);
                skin += !m_skin.IsEmpty() && Near(p, m_skin.GetPixel(x, y), 8);
                terms += Near(p, kTermsColour, 6);
                notes += Near(p, kNotesColour, 6);
                white += Near(p, RGB(255, 255, 255), 3);
                black += Near(p, RGB(0, 0, 0), 3);
            }
        const int all = ((w + 1) / 2) * ((h + 1) / 2);
        // A page of text is mostly its background; the skin is matched nearly whole.
        if (white * 4 > all)
            return EPage::White;
        if (black * 4 > all)
            return EPage::Black;
        if (terms * 10 > all * 6)
            return EPage::Terms;
        if (notes * 10 > all * 6)
            return EPage::Notes;
        if (skin * 10 > all * 9)
            return EPage::Skin;
        return EPage::Other;
    }

    const ZQRect m_rect;
    const CZQImage m_skin;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_phase{0};
    std::mutex m_lock;
    std::vector<SFrame> m_frames;
    EPage m_last = EPage::Other;
    std::map<std::pair<int, EPage>, CZQImage> m_pictures;
};

class CLoginMediator : public CZQLoginMediator
{
public:
    void UpdatePelldockClient() override {}
    void OpenAccountPageIfFirstLogin() override {}
    const char* GetAccountName() override { return "ilsa"; }
    const char* GetPassword() override { return kPassword; }
};

// The real window with the patch workers left out: the test makes their reports.
class CWindow : public CLauncher
{
public:
    explicit CWindow(CLoginMediator* mediatorP) : CLauncher(mediatorP, nullptr) {}
    void PostQuit() override { ++m_quits; }
    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
    void PumpNetwork() override {}
    using CLauncher::ShowBrowser;

    std::atomic<int> m_quits{0};
};

struct LauncherBrowserWindow : testing::Test
{
    void SetUp() override
    {
        if (!zqpeers::CNginxServer::Available())
            GTEST_SKIP() << "nginx not installed";
        const char* gameP = std::getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameP, nullptr);
        const fs::path game = gameP, library = game / "dllWebBrowser.dll";
        if (!fs::exists(library))
            GTEST_SKIP() << "no dllWebBrowser.dll in this build";
        std::string why = session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        std::string tmpl = (fs::temp_directory_path() / "zqbrowser.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_TRUE(UseEngineStorageIn(dir));
        InstallLauncherResources();
        ASSERT_TRUE(InstallWxUI());
        // The player's directory holds the library and the terms page, as the installation does.
        fs::create_directories(dir / "player");
        fs::copy_file(library, dir / "player" / "dllWebBrowser.dll");
        fs::copy_file(game / "Terms of Conduct.html", dir / "player" / "Terms of Conduct.html");
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previousDir = cwd;
        ASSERT_EQ(chdir((dir / "player").c_str()), 0);
        SetRegistryFile((dir / "registry").string());

        fs::create_directories(dir / "root");
        std::ofstream(dir / "root" / "notes.html")
            << "<html><body style=\"background:#2a4a2a;color:#e0f0d0;font-family:sans-serif\">"
               "<h2>Patch notes</h2><p>Bridges mended in the lower town.</p></body></html>\n";
        ASSERT_TRUE(nginx.Start((dir / "root").string(), (dir / "nginx").string()));
        notesBefore = g_PatchNotesURLVar.GetValue();
        skipBefore = g_SkipLauncherWebBrowseVar.GetValue();
        g_SkipLauncherWebBrowseVar.SetValue(0);
        // The account goes in the template; the page must come without it and without the password.
        g_PatchNotesURLVar.SetValue(
            ("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/notes.html?account=%s").c_str());
        g_LauncherStart.Reset();
    }
    void TearDown() override
    {
        if (IsGuiThreadRunning())
            CallOnGuiThread([&] { window.reset(); });
        UninstallWxUI();
        StopGuiThread();
        session.Stop();
        nginx.Stop();
        if (!previousDir.empty())
        {
            g_PatchNotesURLVar.SetValue(notesBefore.c_str());
            g_SkipLauncherWebBrowseVar.SetValue(skipBefore);
            SetRegistryFile("");
            EXPECT_EQ(chdir(previousDir.c_str()), 0);
        }
        if (!dir.empty() && !HasFailure()) {
            EXPECT_TRUE(RemoveScratchWithEngineStorage(dir)) << dir;
        }
    }

    void Frame(float dt = 0.02f)
    {
        CallOnGuiThread([&] { window->Frame(dt); });
    }
    int State()
    {
        int state = 0;
        CallOnGuiThread([&] { state = window->GetState(); });
        return state;
    }
    // Frames until the condition holds, bounded in time.
    bool FramesUntil(const std::function<bool()>& done, int timeoutMs = 60000)
    {
        return WaitFor(
            [&] {
                Frame();
                return done();
            },
            timeoutMs);
    }
    // The page area on the screen, and the skin's background under it.
    ZQRect PageRect() const { return ZQRect::FromSize(origin.x + 11, origin.y + 47, 479, 234); }
    static CZQImage SkinUnderPage()
    {
        CZQImage background, skin(479, 234);
        if (LoadBitmapResource(186, background))
            skin.Blit(0, 0, 479, 234, background, 11, 47);
        return skin;
    }
    void MakeWindow()
    {
        ASSERT_TRUE(CallOnGuiThread([&] {
            window = std::make_unique<CWindow>(&mediator);
            window->Create();
            window->ShowWindow(ZQ_SW_SHOW);
        }));
        ASSERT_TRUE(window->IsReady());
        origin = {window->GetFade().GetLeft(), window->GetFade().GetTop()};
    }
    // Frames until the sampler has seen the page for a while: a page that shows and goes again
    // (or flickers) is seen.
    bool FramesWhilePageShows(CPageSampler& sampler, int phase, EPage page, size_t frames = 40)
    {
        return FramesUntil([&] {
            size_t seen = 0;
            for (const CPageSampler::SFrame& f : sampler.Frames(phase))
                seen = f.m_page == page ? seen + 1 : 0;
            return seen >= frames;
        });
    }
    // How much of the browser's rectangle shows the colour.
    double BrowserShare(COLORREF colour)
    {
        ZQRect r = ZQRect::FromSize(origin.x + 11, origin.y + 47, 479, 234);
        CZQImage captured;
        if (!CaptureRootWindow(r, captured))
            return 0;
        CZQImage page(r.Width(), r.Height());
        for (int y = 0; y < r.Height(); ++y)
            for (int x = 0; x < r.Width(); ++x)
                page.SetPixel(x, y, colour);
        int different = zquitest::CountDifferent(page, ZQRect{0, 0, r.Width(), r.Height()}, captured, 0, 0, 6);
        return 1.0 - double(different) / (r.Width() * r.Height());
    }

    // True once the page has been put in its place in the window.
    bool PageInPlace()
    {
        bool inPlace = false;
        CallOnGuiThread([&] { inPlace = window->GetBrowserArea().GetRect().left == 11; });
        return inPlace;
    }
    // The page area once two captures a little apart agree (the page has settled); false when it
    // never does.
    bool SettledPage(CZQImage& page)
    {
        return zquitest::WaitForSettled(
            [&](CZQImage& capture) {
                Frame();
                return CaptureRootWindow(PageRect(), capture);
            },
            page, 20000);
    }
    // From the accepted terms, the passes report everything current, up to the up-to-date screen,
    // which opens the notes.
    void PassToUpToDate()
    {
        window->OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
        ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_LOGIN; }));
        CallOnGuiThread([&] { window->OnEvent(7); });
        window->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_POSTFIX; }));
        window->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_UPTODATE; }));
    }
    // Through the terms (accepted) and the passes to the up-to-date screen.
    void AcceptAndReachNotes()
    {
        CallOnGuiThread([&] { window->OnEvent(11); });
        PassToUpToDate();
    }

    CXSession session;
    zqpeers::CNginxServer nginx;
    CLoginMediator mediator;
    std::unique_ptr<CWindow> window;
    fs::path dir;
    std::string previousDir, notesBefore;
    int skipBefore = 0;
    ZQPoint origin;
};

} // namespace

TEST_F(LauncherBrowserWindow, TermsInStateTwoAndPatchNotesFromTheServerInStateEleven)
{
    // The engine's view is made with the window, before it shows, so that no frame waits for it.
    bool madeBeforeShowing = false;
    ASSERT_TRUE(CallOnGuiThread([&] {
        window = std::make_unique<CWindow>(&mediator);
        window->Create();
        madeBeforeShowing = window->GetBrowser() != nullptr;
        window->ShowWindow(ZQ_SW_SHOW);
    }));
    ASSERT_TRUE(window->IsReady());
    EXPECT_TRUE(madeBeforeShowing);
    origin = {window->GetFade().GetLeft(), window->GetFade().GetTop()};

    // The fade ends in the terms; the page shows once loaded, in the browser's rectangle.
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS; }));
    ASSERT_TRUE(FramesUntil([&] { return BrowserShare(kTermsColour) > 0.8; }))
        << "share " << BrowserShare(kTermsColour);
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("launcher_browser_terms", shot));
    ASSERT_NE(window->GetBrowser(), nullptr);

    // Accepted: the page goes; the passes report the game current and state 11 opens the notes.
    CallOnGuiThread([&] { window->OnEvent(11); });
    EXPECT_TRUE(FramesUntil([&] { return BrowserShare(kTermsColour) < 0.2; }));
    ASSERT_NO_FATAL_FAILURE(PassToUpToDate());
    bool notesShown = FramesUntil([&] { return BrowserShare(kNotesColour) > 0.8; });
    EXPECT_TRUE(session.Screenshot("launcher_browser_patchnotes", shot));
    ASSERT_TRUE(notesShown) << "share " << BrowserShare(kNotesColour) << "\n" << ReadText(dir / "nginx" / "access.log");

    // The notes came from the server without the account or the password in the address.
    std::string access = ReadText(dir / "nginx" / "access.log");
    EXPECT_NE(access.find("GET /notes.html?account= "), std::string::npos) << access;
    EXPECT_EQ(access.find(kPassword), std::string::npos) << access;
    EXPECT_EQ(access.find("ilsa"), std::string::npos) << access;

    // On to the world list: the page is hidden.
    CallOnGuiThread([&] { window->OnEvent(10); });
    EXPECT_EQ(State(), LAUNCHER_WORLDLIST);
    EXPECT_TRUE(FramesUntil([&] { return BrowserShare(kNotesColour) < 0.2; }));
    EXPECT_TRUE(session.Screenshot("launcher_browser_worldlist", shot));
}

TEST_F(LauncherBrowserWindow, APageShowsOnlyOncePaintedAndChangesWithoutAStrayPage)
{
    ASSERT_NO_FATAL_FAILURE(MakeWindow());
    CPageSampler sampler(PageRect(), SkinUnderPage());
    sampler.Start();

    // Through the fade's end to the terms: the area goes from the fade to the skin or straight to
    // the painted page, never through a white or black page.
    enum { kFade = 1, kAccepted, kPatching };
    sampler.SetPhase(kFade);
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS; }));
    ASSERT_TRUE(FramesWhilePageShows(sampler, kFade, EPage::Terms)) << sampler.Describe(kFade);

    // Accepted, the launcher current, logged in: the game patch starts and asks for the notes. The
    // terms go and never come back; the notes follow the console or the skin.
    sampler.SetPhase(kAccepted);
    CallOnGuiThread([&] { window->OnEvent(11); });
    ASSERT_TRUE(FramesUntil([&] { return sampler.Last() != EPage::Terms; })) << sampler.Describe(kAccepted);
    window->OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_LOGIN; }));
    CallOnGuiThread([&] { window->OnEvent(7); });
    ASSERT_EQ(State(), LAUNCHER_GAMEPATCH);
    Frame();
    sampler.SetPhase(kPatching);
    window->OnGamePatchEvent(PATCHREPORT_REQUIRED, 0, "", 0);
    window->OnGamePatchEvent(PATCHREPORT_TEXT, 0, "Patching v1.0...", 0);
    const bool notesShown = FramesWhilePageShows(sampler, kPatching, EPage::Notes);
    sampler.Stop();
    sampler.SavePictures("launcher_browser_frames");
    ASSERT_TRUE(notesShown) << sampler.Describe(kPatching);

    // The terms may still show as the accept is taken, not once they went.
    bool leftTerms = false;
    for (int phase : {kFade, kAccepted, kPatching})
    {
        // What the phase showed that it must not have, or "".
        std::string wrong;
        for (const CPageSampler::SFrame& f : sampler.Frames(phase))
        {
            leftTerms = leftTerms || (phase != kFade && f.m_page != EPage::Terms);
            if (f.m_page == EPage::White || f.m_page == EPage::Black ||
                (phase != kFade && leftTerms && f.m_page == EPage::Terms) ||
                (phase != kPatching && f.m_page == EPage::Notes))
            {
                wrong = PageName(f.m_page);
                break;
            }
        }
        EXPECT_EQ(wrong, "") << "phase " << phase << ": " << sampler.Describe(phase);
    }
}

TEST_F(LauncherBrowserWindow, APageUncoveredIsPaintedAgain)
{
    ASSERT_NO_FATAL_FAILURE(MakeWindow());
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS; }));
    ASSERT_TRUE(FramesUntil([&] { return BrowserShare(kTermsColour) > 0.8; }));

    // Another program's window over the middle of the page, then gone.
    Display* displayP = session.GetDisplay();
    const ZQRect page = PageRect();
    const ZQRect hole = ZQRect::FromSize(page.left + 90, page.top + 80, 300, 80);
    CZQImage before;
    ASSERT_TRUE(CaptureRootWindow(hole, before));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xC828A0;
    const Window other = XCreateWindow(displayP, DefaultRootWindow(displayP), hole.left, hole.top, hole.Width(),
                                       hole.Height(), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(displayP, other);
    XSync(displayP, False);
    auto share = [&](COLORREF colour) {
        CZQImage captured;
        if (!CaptureRootWindow(hole, captured))
            return 0.0;
        int near = 0;
        for (int y = 0; y < hole.Height(); ++y)
            for (int x = 0; x < hole.Width(); ++x)
                near += Near(captured.GetPixel(x, y), colour, 6);
        return double(near) / (hole.Width() * hole.Height());
    };
    ASSERT_TRUE(FramesUntil([&] { return share(RGB(0xC8, 0x28, 0xA0)) > 0.95; }));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("launcher_browser_covered", shot));
    XDestroyWindow(displayP, other);
    XSync(displayP, False);

    // The page shows again where the window was, as it was, with no help from the pointer or the
    // player.
    auto changed = [&] {
        CZQImage now;
        if (!CaptureRootWindow(hole, now))
            return hole.Width() * hole.Height();
        return zquitest::CountDifferent(before, ZQRect{0, 0, hole.Width(), hole.Height()}, now, 0, 0, 6);
    };
    const bool repainted = FramesUntil([&] { return changed() == 0; }, 5000);
    EXPECT_TRUE(session.Screenshot("launcher_browser_uncovered", shot));
    EXPECT_TRUE(repainted) << changed() << " pixels differ, white " << share(RGB(255, 255, 255));
}

namespace {

// A page that sets no colours of its own, as an operator may ship terms or notes.
const char* const kPlainTerms = "<html><body><h3>Terms of Conduct</h3><p>By choosing Accept you agree to play "
                                "fairly.</p><p>Choose Decline to leave without playing.</p></body></html>\n";
const char* const kPlainNotes = "<html><body><h2>Patch notes</h2><p>Bridges mended in the lower town.</p>"
                                "<p>The ferry runs again.</p></body></html>\n";

} // namespace

// Pages without colours of their own get the engine's ordinary readable default, and the shipped
// pages keep theirs: the text of each stands out from its background on the screen.
TEST_F(LauncherBrowserWindow, PagesWithoutColoursOfTheirOwnAreReadable)
{
    struct SCase
    {
        const char* m_name;
        bool m_plainTerms;    // the terms page sets no colours (or is the shipped one)
        const char* m_notesP; // the notes' file on the server (missing: the server's 404 page)
        const char* m_notesTextP;
    };
    const SCase cases[] = {
        {"plain", true, "plain.html", kPlainNotes},
        {"shipped_404", false, "missing.html", nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        if (c.m_plainTerms)
            std::ofstream(dir / "player" / "Terms of Conduct.html", std::ios::trunc) << kPlainTerms;
        else
            fs::copy_file(fs::path(std::getenv("ZQ_GAME_DIR")) / "Terms of Conduct.html",
                          dir / "player" / "Terms of Conduct.html", fs::copy_options::overwrite_existing);
        if (c.m_notesTextP)
            std::ofstream(dir / "root" / c.m_notesP, std::ios::trunc) << c.m_notesTextP;
        g_PatchNotesURLVar.SetValue(
            ("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/" + c.m_notesP + "?account=%s").c_str());
        ASSERT_NO_FATAL_FAILURE(MakeWindow());

        // Frames until the page in place reads (bounded), then the judgement on the last look.
        CZQImage page, shot;
        auto readable = [&] { return CaptureRootWindow(PageRect(), page) && LegiblePixels(page) > 300; };
        ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS && PageInPlace(); }));
        FramesUntil(readable, 10000);
        EXPECT_TRUE(session.Screenshot(std::string("launcher_browser_readable_terms_") + c.m_name, shot));
        EXPECT_GT(LegiblePixels(page), 300) << "terms";

        ASSERT_NO_FATAL_FAILURE(AcceptAndReachNotes());
        ASSERT_TRUE(FramesUntil([&] { return PageInPlace(); }));
        FramesUntil(readable, 10000);
        EXPECT_TRUE(session.Screenshot(std::string("launcher_browser_readable_notes_") + c.m_name, shot));
        EXPECT_GT(LegiblePixels(page), 300) << "notes";
        CallOnGuiThread([&] { window.reset(); });
    }
}

// A page waiting for its paint is kept out of sight: nothing of it shows on the window, not even at
// the corner it waits beyond, while a page loads and when it never does.
TEST_F(LauncherBrowserWindow, NothingOfAPageWaitingOutOfSightShows)
{
    CZQImage background;
    ASSERT_TRUE(LoadBitmapResource(186, background));
    const COLORREF skinCorner = background.GetPixel(0, 0);
    // A port that refuses connections, and a server that takes them (the system completes them) and
    // never answers.
    const int refused = loopback::UnusedPort();
    loopback::Listener silent;
    ASSERT_NE(refused, 0);
    ASSERT_NE(silent.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(MakeWindow());

    // Frames until done (or for ms when done is null), the window's corner looked at in each;
    // returns what it showed that the skin does not, or "".
    bool onScreen = false;
    auto watchCorner = [&](const std::function<bool()>& done, int ms) {
        std::string wrong;
        const uint64_t end = GetTickCount64() + ms;
        while (GetTickCount64() < end && !(done && done()))
        {
            Frame();
            CZQImage pixel;
            if (!CaptureRootWindow(ZQRect::FromSize(origin.x, origin.y, 1, 1), pixel))
                continue;
            const COLORREF p = pixel.GetPixel(0, 0);
            // Until the window is on the screen (a loaded machine maps it late) the desktop shows.
            onScreen = onScreen || !Near(p, CXSession::kRootColour, 0);
            if (onScreen && !Near(p, skinCorner, 2) && wrong.empty())
            {
                char text[64];
                std::snprintf(text, sizeof(text), "#%02x%02x%02x at %llu ms", GetRValue(p), GetGValue(p), GetBValue(p),
                              static_cast<unsigned long long>(ms - (end - GetTickCount64())));
                wrong = text;
            }
        }
        return wrong;
    };
    auto notesFrom = [&](int port, const char* path) {
        g_PatchNotesURLVar.SetValue(("http://127.0.0.1:" + std::to_string(port) + path).c_str());
    };
    CZQImage shot;

    // The terms load after the fade.
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS; }));
    EXPECT_EQ(watchCorner([&] { return PageInPlace(); }, 30000), "") << "terms loading";
    EXPECT_TRUE(PageInPlace());
    EXPECT_TRUE(session.Screenshot("launcher_browser_corner_terms", shot));

    // The notes load from the server.
    ASSERT_NO_FATAL_FAILURE(AcceptAndReachNotes());
    EXPECT_EQ(watchCorner([&] { return PageInPlace(); }, 30000), "") << "notes loading";
    EXPECT_TRUE(PageInPlace());

    // Notes that never load: a port that refuses, a server that never answers. The page is never put
    // in place, and the corner stays the skin's all along.
    const std::pair<const char*, int> never[] = {{"refused", refused}, {"silent", int(silent.Port())}};
    for (const auto& [name, port] : never)
    {
        SCOPED_TRACE(name);
        notesFrom(port, "/notes.html?account=%s");
        CallOnGuiThread([&] { window->ShowBrowser(true); });
        EXPECT_EQ(watchCorner(nullptr, 2500), "");
        EXPECT_FALSE(PageInPlace());
        EXPECT_TRUE(session.Screenshot(std::string("launcher_browser_corner_") + name, shot));
    }
}

// The window's keys work whatever part of it the player clicked last: Escape declines the terms and
// Enter goes on from the up-to-date screen after a click inside the page.
TEST_F(LauncherBrowserWindow, TheWindowsKeysWorkAfterAClickInThePage)
{
    ASSERT_NO_FATAL_FAILURE(MakeWindow());
    ASSERT_TRUE(session.XDoTool("search --sync --name Quellmark windowactivate --sync"));
    const ZQRect page = PageRect();
    // A move with --sync waits for the pointer to move: each click is somewhere else.
    auto inPage = [&](int x) {
        return "mousemove --sync " + std::to_string(page.left + x) + " " + std::to_string(page.top + 150) + " click 1";
    };
    CZQImage settled, shot;

    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS && PageInPlace(); }));
    ASSERT_TRUE(SettledPage(settled));
    ASSERT_TRUE(session.XDoTool(inPage(200)));
    FramesUntil([] { return false; }, 300);
    ASSERT_TRUE(session.XDoTool("key Escape"));
    EXPECT_TRUE(FramesUntil([&] { return window->m_quits > 0; }, 5000)) << "Escape after a click in the terms";
    EXPECT_TRUE(session.Screenshot("launcher_browser_keys_terms", shot));

    ASSERT_NO_FATAL_FAILURE(AcceptAndReachNotes());
    ASSERT_TRUE(FramesUntil([&] { return PageInPlace(); }));
    ASSERT_TRUE(SettledPage(settled));
    ASSERT_TRUE(session.XDoTool(inPage(240)));
    FramesUntil([] { return false; }, 300);
    ASSERT_TRUE(session.XDoTool("key Return"));
    EXPECT_TRUE(FramesUntil([&] { return State() == LAUNCHER_WORLDLIST; }, 5000)) << "Enter after a click in the notes";
    EXPECT_TRUE(session.Screenshot("launcher_browser_keys_notes", shot));
}
