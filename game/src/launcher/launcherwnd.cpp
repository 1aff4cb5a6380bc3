/*
 * Runs the launcher window as a state machine: SetState() undoes the old state, dresses the
 * controls and starts the work of the new one. Buttons, keys and the window's own code raise the
 * same numbered events, which OnEvent() turns into actions or state changes. Patch passes report
 * by queueing closures under m_reportLock, and Frame() runs them before it advances the timers, so
 * they change the window on the UI thread. GetNextFrameDelay() tells how long the loop may sleep,
 * so it has to know whatever Update() and Frame() wait for. The window ends with a quit message,
 * after flags in g_LauncherStart record a relaunch or play.
 */
#include "launcher/launcherwnd.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "launcher/crashreport.h"
#include "launcher/editconsole.h"
#include "launcher/helperdlg.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherstrings.h"
#include "launcher/serverlist.h"
#include "launcher/statustext.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqkernel/zqversion.h"
#include "libzqtcp/izqtcpengine.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/resources.h"
#include "platform/ui/sound.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

CConsoleInt g_SkipLauncherWebBrowseVar("Skip_Launcher_WebBrowse", 0, "No Description.");
CConsoleString g_PatchNotesURLVar("PatchNotesURL", "https://quellmark.example/patchnotes/", "No Description.");
CConsoleString g_SupportButtonURLVar("SupportButtonURL", "https://support.tessaro.example/", "");
CConsoleString g_CommunityButtonURLVar("CommunityButtonURL", "https://quellmark.example/community/", "");
CConsoleString g_InactiveAccountURLVar("InactiveAccountURL", "https://account.tessaro.example/", "");

namespace {

// Events of the window.
enum : int
{
    // Numbering starts at 1 because the button skins use 0 for a button that sends nothing;
    // OnEvent(0) would fall through to its default and do nothing.
    EV_MINIMIZE = 1,
    EV_QUIT = 2,
    EV_ACCOUNT = 3,
    EV_COMMUNITY = 4,
    EV_SUPPORT = 5,
    EV_RESTART = 6,
    EV_LOGGEDIN = 7,
    EV_PLAY = 8,
    EV_DELETE = 9,
    EV_CONTINUE = 10,
    EV_ACCEPT = 11,
    EV_DECLINE = 12,
    EV_OPTION = 13,
    EV_FOCUS = 14,
    EV_NOSELECTION = 15,
    EV_WORLDSELECTED = 16,
    EV_CHARACTERSELECTED = 17,
    EV_CHARACTERBLOCKED = 18,
    EV_REFRESH = 19,
};

enum : uint32_t
{
    IDS_UNKNOWNVERSION = 123,
    IDS_NEWVERSION = 130,
    IDS_CHECKINGUPDATE = 131,
    IDS_VERSIONS = 150,
    IDS_RESTARTREQUIRED = 158,
    IDS_UNEXPECTEDRESULT = 160,
    IDS_UPDATECOMPLETED = 162,
    IDS_LAUNCHERCURRENT = 167,
    IDS_LAUNCHERPATCHREQUIRED = 168,
    IDS_PATCHCOMPLETED = 169,
    IDS_GAMEPATCHREQUIRED = 195,
    IDS_SYSTEMCURRENT = 58112,
};

// The automatic refresh (120) is longer than the cooldown (30), so in the normal run the cooldown
// is long over when the timer asks, and it holds back just the player's own requests.
constexpr float kRestartSeconds = 1.5f;
constexpr float kHelperSeconds = 30.0f;
constexpr float kRefreshSeconds = 120.0f;
constexpr float kCooldownSeconds = 30.0f;
constexpr unsigned kWorldListStaleSeconds = 120;
// A game pass that leaves the game not current is run once more; then the window gives up.
constexpr int kGameRepeatsAllowed = 1;

// Not above 0 (and not-a-number) gives 0; from 1 up gives 1.
float Clamp01(float f)
{
    // Written as a negation because a comparison with a not-a-number is false: f > 0 fails for it,
    // and it leaves here as 0 instead of passing through to a progress bar.
    if (!(f > 0.0f))
        return 0.0f;
    return f >= 1.0f ? 1.0f : f;
}

// A version of 0 from the lock file counts as unknown, so the console banner shows the text for
// that rather than a row of zeros.
std::string VersionText(const char* fileP)
{
    uint32_t version = ReadVersionLockFile(fileP);
    return version ? PackedVersionToString(version) : std::string(LoadLauncherString(IDS_UNKNOWNVERSION));
}

// One look of a button: three pictures, the event it sends and the picture it flashes with. An
// event or flash of 0 means none. The event travels with the pictures, so changing the look of a
// button also changes what it does.
struct SButtonSkin
{
    uint32_t m_normal, m_pressed, m_disabled;
    int m_event;
    uint32_t m_flash;
};

void SetButton(CBMP_Button& button, const SButtonSkin& skin, bool enabled)
{
    button.SetBitmaps(skin.m_normal, skin.m_pressed, skin.m_disabled, skin.m_event, skin.m_flash);
    button.EnableWindow(enabled);
}

void Show(CZQWnd& wnd, bool show)
{
    wnd.ShowWindow(show ? ZQ_SW_SHOW : ZQ_SW_HIDE);
}

} // namespace

// The login observer starts without a target; entering the world list points it at the list. The
// cast lets a mediator of another type, or none, pass without a wake callback.
CLauncher::CLauncher(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP)
    : m_mediatorP(mediatorP), m_engineP(engineP), m_loginObserver(engineP, nullptr, nullptr)
{
    // The operator client's datagrams wake the resting frame loop, as the engine's queue does.
    if (auto* loginP = dynamic_cast<CZQLoginMediator*>(m_mediatorP))
        loginP->SetPelldockWakeNotify([] { PostToUIThread([] {}); });
}

// The order matters here. The wake callback and the patch passes are cut off first so that they
// stop calling in, then the observer is removed while the list it points at still exists, and the
// console and list go before the window that is their parent.
CLauncher::~CLauncher()
{
    if (auto* loginP = dynamic_cast<CZQLoginMediator*>(m_mediatorP))
        loginP->SetPelldockWakeNotify(nullptr);
    // No pass may report into a window that is going.
    m_gamePatch.DetachWindow();
    m_selfUpdate.DetachWindow();
    if (m_listP && m_listP->m_observerAttached && m_mediatorP)
    {
        m_mediatorP->RemoveObserver(&m_loginObserver);
        m_listP->m_observerAttached = false;
    }
    // The help must not outlive the window it explains.
    if (GetHelpOwner() == this)
        ::ShutdownHelpPopup();
    ReleaseBrowser();
    m_consoleP.reset();
    m_listP.reset();
    DestroyWindow();
}

// Create() treats a null result from this or from MakeWorldList() as a control that could not be
// made, and fails.
std::unique_ptr<CLauncherConsoleBase> CLauncher::MakeConsole()
{
    return std::make_unique<CEdit_Console>();
}

std::unique_ptr<CLauncherWorldListBase> CLauncher::MakeWorldList()
{
    return std::make_unique<CServer_List>();
}

// Takes down whatever Create() had built so far and returns false, so that a failing step can end
// with a single return. m_ready is set at the very end of Create(), so this path does not reach
// it.
bool CLauncher::FailCreate()
{
    m_consoleP.reset();
    m_listP.reset();
    DestroyWindow();
    m_createFailed = true;
    return false;
}

// Builds the window in dependent steps: the fade is started first because its size and position
// give the window's rectangle, the frame window must exist before its controls, and the controls
// before the first SetState(), which may touch them.
bool CLauncher::Create()
{
    if (!m_fade.Start(185, 185, 186, 188, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f))
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher::Create(): the opening pictures are missing\n");
        return FailCreate();
    }
    ZQRect rect = ZQRect::FromSize(m_fade.GetLeft(), m_fade.GetTop(), m_fade.GetWidth(), m_fade.GetHeight());
    if (!CZQFrameWnd::Create("Quellmark", rect))
        return FailCreate();
    SetForegroundWindow();
    SetIcon(131);
    if (!LoadBitmapResource(186, m_background))
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher::Create(): no background bitmap\n");
        return FailCreate();
    }

    const COLORREF white = RGB(255, 255, 255);
    // The chain stops at the first control that fails, so later ones may not exist when ok is
    // false; nothing but FailCreate() may follow then. The events given here are starting values
    // that ApplySkin() and OnEvent() replace as the states change.
    bool ok = m_minimize.Create("", 440, 4, this, 195, 192, 195, EV_MINIMIZE, 0) &&
              m_close.Create("", 470, 4, this, 193, 194, 193, EV_QUIT, 0) &&
              m_main.Create("", 339, 324, this, 198, 199, 200, EV_ACCEPT, 251) &&
              m_second.Create("", 339, 379, this, 201, 202, 197, EV_DECLINE, 0) &&
              m_account.Create("", 9, 376, this, 203, 204, 205, EV_ACCOUNT, 0) &&
              m_community.Create("", 114, 376, this, 206, 207, 208, EV_COMMUNITY, 0) &&
              m_support.Create("", 219, 376, this, 209, 210, 211, EV_SUPPORT, 0) &&
              m_option.Create("", 9, 307, this, 226, 224, 226, EV_OPTION, 0) &&
              m_statusLabel.Create(0, 225, 9, 307, this, RGB(96, 221, 96), 15, false, 303) &&
              m_title.Create(0, 0, 22, 13, this, white, 18, true, 10000) &&
              m_lowerBarImage.Create(0, 0, 75, 360, this, white, 18, true, 10000) &&
              m_upperBarImage.Create(0, 0, 75, 344, this, white, 18, true, 10000) &&
              m_corner.Create(0, 0, 327, 296, this, white, 18, true, 10000) &&
              m_downloadBar.Create(75, 360, 238, 9, this, 220, 219) && m_applyBar.Create(75, 344, 238, 9, this, 222, 221) &&
              m_animBar.Create(274, 309, this);
    // Both objects are made even if an earlier control failed. Testing ok first in the next
    // statement then keeps Create() from being called on them in that case.
    m_consoleP = MakeConsole();
    m_listP = MakeWorldList();
    ok = ok && m_consoleP && m_consoleP->Create(12, 48, 477, 232, this) && m_listP &&
         m_listP->Create(12, 48, 477, 232, this);
    if (!ok)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher::Create(): a control could not be made\n");
        return FailCreate();
    }
    // The fade owns the window until it ends: nothing is drawn over it.
    for (CZQWnd* childP : Children())
        childP->ShowWindow(ZQ_SW_HIDE);
    StartHelpPopup(this);
    PrepareBrowser();

    m_browserSuppressed = true;
    m_showPatchNotes = false;
    m_playNextFrame = false;
    m_helperDelay = kHelperSeconds;
    m_refreshTimer = kRefreshSeconds;
    m_refreshCooldown = kCooldownSeconds;
    SetState(LAUNCHER_FADE);
    // Seeds rand() for RandomFloat(), which picks among the variants of sound 5. The clock is cut
    // to whole seconds, so two starts within the same second draw the same sequence.
    srand(static_cast<unsigned>(GetSystemTimeMs() / 1000));
    if (g_UsePelldockVar.GetValue() && m_mediatorP)
        m_mediatorP->OpenAccountPageIfFirstLogin();
    // Set last, because the frame loop gives frames once the window is ready, and a frame touches
    // the console, the list and the buttons.
    m_ready = true;
    return true;
}

// ---- States --------------------------------------------------------------------------------------

void CLauncher::SetState(int state)
{
    // No check against the current state: entering a patch state again starts its pass again.
    Leave(m_state);
    // States outside this range, such as the fade, get no skin and no entry work. The skin comes
    // before Enter() so that what Enter() sets afterwards, such as the buttons chosen by
    // EV_NOSELECTION or by filling the list, is not painted over.
    if (state >= LAUNCHER_TERMS && state <= LAUNCHER_UPTODATE)
    {
        ApplySkin(state);
        Enter(state);
    }
    // Changed after Enter(), so code called from there still sees the old state. A worker started
    // in Enter() is not affected: its reports wait in the queue until a later RunQueuedReports(),
    // when the new state is in place.
    m_state = state;
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncher::SetState(): state %d\n", state);
    // The buttons took other meanings: the help shown for the old ones goes until the pointer
    // enters a control again.
    if (GetHelpOwner() == this)
        SetHelpText("");
    OnEvent(EV_FOCUS);
    if (state > LAUNCHER_FADE)
        Invalidate(true);
}

// The counterpart of Enter(): it stops what the state had running, so that a timer, an observer or
// a browser page does not carry over into the next one. States without such leftovers fall to the
// default.
void CLauncher::Leave(int state)
{
    switch (state)
    {
    case LAUNCHER_FADE:
        m_fade.Stop();
        Invalidate(true);
        break;
    case LAUNCHER_TERMS:
    case LAUNCHER_UPTODATE:
        m_browserSuppressed = true;
        HideBrowser();
        break;
    case LAUNCHER_SELFUPDATE: ClearWorkerRunning(false); break;
    case LAUNCHER_RESTART: m_restartCountdown = 0; break;
    // The observer is removed on the way out so that login results stop going to a list that is no
    // longer shown. The flag goes down with it, which lets the next visit attach again and keeps
    // the destructor from removing it twice.
    case LAUNCHER_WORLDLIST:
        if (m_listP && m_listP->m_observerAttached)
        {
            if (m_mediatorP)
                m_mediatorP->RemoveObserver(&m_loginObserver);
            m_listP->m_observerAttached = false;
        }
        break;
    case LAUNCHER_GAMEPATCH:
    case LAUNCHER_POSTFIX: ClearWorkerRunning(true); break;
    default: break;
    }
}

// The cast gives both arms of the conditional one type, the shared base; without it the two worker
// classes would have no common reference type and the expression would not compile.
void CLauncher::ClearWorkerRunning(bool game)
{
    (game ? static_cast<CPatchWorker&>(m_gamePatch) : m_selfUpdate).ClearRunning();
}

void CLauncher::Enter(int state)
{
    switch (state)
    {
    case LAUNCHER_TERMS: ShowBrowser(false); break;
    case LAUNCHER_SELFUPDATE:
        m_consoleP->PrintBanner();
        ConsolePrint(FormatLauncherString(IDS_VERSIONS, VersionText("vlck.zqb").c_str(), VersionText("glck.zqb").c_str()) + "\n\n");
        m_downloadBar.SetFraction(0);
        m_applyBar.SetFraction(0);
        StartSelfUpdateWorker();
        break;
    // The countdown is only loaded here. Update() begins to lower it when the console has finished
    // typing the message printed just above, so the player gets 1.5 seconds after the last letter.
    case LAUNCHER_RESTART:
        ConsolePrint(std::string(LoadLauncherString(IDS_RESTARTREQUIRED)) + "\n");
        m_restartCountdown = kRestartSeconds;
        break;
    case LAUNCHER_LOGIN:
        m_helperDelay = kHelperSeconds;
        m_consoleP->SetPromptState(CONSOLE_NAMEPROMPT);
        break;
    case LAUNCHER_WORLDLIST:
    {
        m_browserSuppressed = true;
        HideBrowser();
        SetStatusLabel(LoadLauncherString(IDS_SYSTEMCURRENT));
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        // The flag guards against adding the same observer twice. It is raised even without a
        // mediator, because Update() pumps the engine's queue and IsListeningToNetwork() answers
        // by this flag alone.
        if (!m_listP->m_observerAttached)
        {
            PointLoginObserver(m_loginObserver, &CLauncherWorldListBase::OnLoginResult, m_listP.get());
            if (m_mediatorP)
                m_mediatorP->AddObserver(&m_loginObserver);
            m_listP->m_observerAttached = true;
        }
        m_refreshTimer = kRefreshSeconds;
        m_refreshCooldown = kCooldownSeconds;
        m_worldListLost = false;
        // Clears the buttons before the list is filled; the other way round, this would wipe out
        // the buttons of a selection made during the filling.
        OnEvent(EV_NOSELECTION);
        m_listP->Fill();
        // Taken as unsigned: a list never received counts as very old.
        if (m_mediatorP && static_cast<unsigned>(m_mediatorP->GetSecondsSinceWorldList()) > kWorldListStaleSeconds)
        {
            // The cooldown was set to 30 a few lines up, and EV_REFRESH does nothing while it is
            // above 0. Clearing it lets this one request through, after which the event sets both
            // timers afresh to 120 and 30.
            m_refreshCooldown = 0;
            OnEvent(EV_REFRESH, true);
        }
        // With m_justPatch set, the test ends before a character is looked up. Play is put off to
        // Frame() because SetState() is still under way here: m_state is the old state, and Play()
        // may quit or show a message.
        if (g_LauncherStart.m_justPatch ||
            (g_LauncherStart.m_quickCharacter[0] && m_listP->SelectCharacterByName(g_LauncherStart.m_quickCharacter)))
            m_playNextFrame = true;
        break;
    }
    // Both passes use the same worker, and the argument tells it which one to run. Since
    // SetState() does not compare states, entering the game patch from itself clears the console
    // and bars and starts a fresh pass.
    case LAUNCHER_GAMEPATCH:
    case LAUNCHER_POSTFIX:
        m_consoleP->Clear();
        m_downloadBar.SetFraction(0);
        m_applyBar.SetFraction(0);
        StartGamePatchWorker(state == LAUNCHER_POSTFIX);
        break;
    case LAUNCHER_GAMEPATCHFAILED:
        m_downloadBar.SetFraction(0);
        m_applyBar.SetFraction(0);
        break;
    case LAUNCHER_UPTODATE:
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        break;
    default: break;
    }
}

// The bar images are placed at 75, 360 and 75, 344, the same spots as the two bars, so a skin
// shows one pair or the other. Each call sets every one of these controls, so nothing is left over
// from the previous state.
void CLauncher::ShowContent(bool barImages, bool bars, bool console, bool list, bool status, bool anim)
{
    Show(m_lowerBarImage, barImages);
    Show(m_upperBarImage, barImages);
    Show(m_downloadBar, bars);
    Show(m_applyBar, bars);
    Show(*m_consoleP, console);
    Show(*m_listP, list);
    Show(m_statusLabel, status);
    Show(m_animBar, anim);
}

// The two looks swap their normal and pressed pictures, so holding the button down already shows
// the state it will change to: 224 turns to 226 when on, 226 to 224 when off.
void CLauncher::SetOptionBitmaps()
{
    const SButtonSkin on{224, 226, 224, EV_OPTION, 0}, off{226, 224, 226, EV_OPTION, 0};
    SetButton(m_option, m_optionToggle ? on : off, true);
}

// Sets the controls completely enough that a state can be entered from different predecessors. It
// first shows what the states have in common, then the switch picks the buttons, pictures and
// content of this one.
void CLauncher::ApplySkin(int state)
{
    const SButtonSkin accept{198, 199, 200, EV_ACCEPT, 251}, decline{201, 202, 197, EV_DECLINE, 0};
    const SButtonSkin quit{232, 231, 227, EV_QUIT, 0}, blank{228, 228, 228, 0, 0}, blankSecond{227, 227, 227, 0, 0};
    for (CZQWnd* wndP : std::initializer_list<CZQWnd*>{&m_minimize, &m_close, &m_account, &m_community, &m_support, &m_title, &m_corner})
        Show(*wndP, true);
    for (CBMP_Button* buttonP : {&m_account, &m_community, &m_support})
        buttonP->EnableWindow(true);
    Show(m_main, true);
    Show(m_second, true);
    // These comparisons rest on the numeric order of the states: a new state placed between them
    // changes which ones show this button.
    bool option = state <= LAUNCHER_WORLDLIST;
    Show(m_option, option);
    m_option.EnableWindow(option);
    // Needed when the window comes back from the world list to the login: there this same button
    // was turned into the refresh button, and this gives it back its own pictures and EV_OPTION.
    if (state >= LAUNCHER_TERMS && state <= LAUNCHER_LOGIN)
        SetOptionBitmaps();

    // Defaults for states that name no title or corner of their own; the self-update, for example,
    // ends up with 218 and 254, and the login replaces just the title.
    uint32_t title = 218, corner = 254;
    switch (state)
    {
    case LAUNCHER_TERMS:
        m_main.SetBitmaps(198, 199, 200, EV_ACCEPT, 251);
        m_second.SetBitmaps(201, 202, 197, EV_DECLINE, 0);
        title = 196;
        corner = 250;
        m_lowerBarImage.SetBitmap(245);
        m_upperBarImage.SetBitmap(245);
        ShowContent(true, false, false, false, false, false);
        break;
    case LAUNCHER_SELFUPDATE:
        SetButton(m_main, SButtonSkin{198, 199, 200, 0, 251}, false);
        SetButton(m_second, SButtonSkin{201, 202, 197, 0, 0}, false);
        ShowContent(false, true, true, false, false, false);
        break;
    case LAUNCHER_RESTART:
        SetButton(m_main, SButtonSkin{229, 230, 257, EV_RESTART, 258}, true);
        SetButton(m_second, blankSecond, false);
        ShowContent(false, true, true, false, false, false);
        break;
    case LAUNCHER_SELFUPDATEFAILED:
        SetButton(m_main, blank, false);
        SetButton(m_second, quit, true);
        ShowContent(false, true, true, false, false, false);
        break;
    case LAUNCHER_LOGIN:
        SetButton(m_main, accept, false);
        SetButton(m_second, decline, false);
        title = 217;
        ShowContent(false, true, true, false, false, false);
        break;
    case LAUNCHER_WORLDLIST:
        // Both buttons stay blank until the list reports a selection; the selection events in
        // OnEvent() then give them a look and an action.
        SetButton(m_main, blank, false);
        SetButton(m_second, blankSecond, false);
        SetButton(m_option, SButtonSkin{267, 266, 265, EV_REFRESH, 0}, true);
        title = 215;
        corner = 249;
        ShowContent(false, true, false, true, false, false);
        break;
    case LAUNCHER_GAMEPATCH:
    case LAUNCHER_POSTFIX:
        // Only disabled, with its pictures left alone, so it keeps the look of the state before
        // and sends nothing while the pass runs.
        m_main.EnableWindow(false);
        SetButton(m_second, quit, true);
        title = 216;
        ShowContent(false, true, true, false, true, true);
        break;
    case LAUNCHER_GAMEPATCHFAILED:
        SetButton(m_main, blank, false);
        SetButton(m_second, quit, true);
        title = 242;
        ShowContent(false, true, false, false, true, false);
        break;
    case LAUNCHER_UPTODATE:
        SetButton(m_main, SButtonSkin{260, 261, 262, EV_CONTINUE, 259}, true);
        SetButton(m_second, quit, true);
        title = 247;
        corner = 248;
        ShowContent(false, true, false, false, true, false);
        break;
    default: break;
    }
    m_title.SetBitmap(title);
    m_corner.SetBitmap(corner);
}

// ---- Events --------------------------------------------------------------------------------------

void CLauncher::PostQuit()
{
    PostQuitMessage(0);
}

// Quitting alone does not tell a relaunch from the player's exit; the flag does, so it is set
// before the quit message is posted.
void CLauncher::RelaunchAfterUpdate()
{
    g_LauncherStart.m_relaunch = true;
    ShutdownHelpPopup();
    PostQuit();
}

// A null address is turned into an empty string, since a std::string cannot be built from null. Of
// the answers OpenWebPage() can give, just EINVAL is logged here.
void CLauncher::OpenPage(const char* urlP)
{
    const std::string address = urlP ? urlP : "";
    if (zqplat::OpenWebPage(address) == EINVAL)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher: not a web page, not opened: \"%s\"\n", address.c_str());
}

// Buttons, keys and internal code all come through here, so an action behaves the same however it
// was started. The automatic argument matters to EV_REFRESH alone, which passes its opposite to
// the mediator.
void CLauncher::OnEvent(int event, bool automatic)
{
    const SButtonSkin play{237, 238, 239, EV_PLAY, 253}, create{234, 235, 236, EV_PLAY, 252};
    const SButtonSkin none{228, 228, 228, 0, 0}, noneSecond{227, 227, 227, 0, 0}, remove{240, 241, 233, EV_DELETE, 0};
    switch (event)
    {
    case EV_MINIMIZE: ShowWindow(ZQ_SW_MINIMIZE); break;
    case EV_QUIT:
    case EV_DECLINE:
        ShutdownHelpPopup();
        PostQuit();
        break;
    case EV_ACCOUNT: OpenPage(g_AccountButtonURLVar.GetValue()); break;
    case EV_COMMUNITY: OpenPage(g_CommunityButtonURLVar.GetValue()); break;
    case EV_SUPPORT: OpenPage(g_SupportButtonURLVar.GetValue()); break;
    case EV_RESTART: RelaunchAfterUpdate(); break;
    case EV_LOGGEDIN:
        // Reset on a new login and not on entering the patch state, because AfterGamePatched()
        // enters that state again for its repeat; a reset there would let the repeats go on
        // without end.
        m_gameRepeats = 0;
        SetState(LAUNCHER_GAMEPATCH);
        break;
    case EV_PLAY: Play(); break;
    case EV_DELETE:
        if (m_listP)
            m_listP->DeleteSelectedCharacter();
        break;
    case EV_CONTINUE: SetState(LAUNCHER_WORLDLIST); break;
    case EV_ACCEPT: SetState(LAUNCHER_SELFUPDATE); break;
    case EV_OPTION:
        m_optionToggle = !m_optionToggle;
        SetOptionBitmaps();
        theApp.SetFullSystemCheck(m_optionToggle);
        break;
    case EV_FOCUS: TakeFocus(); break;
    case EV_NOSELECTION:
        SetButton(m_main, none, false);
        SetButton(m_second, noneSecond, false);
        break;
    // A world without a chosen character gets the create pictures but still sends EV_PLAY.
    // ShowButtonHelp() tells the two looks apart by normal picture 234, so that number must stay
    // the same in both places.
    case EV_WORLDSELECTED:
        SetButton(m_main, create, true);
        SetButton(m_second, noneSecond, false);
        break;
    case EV_CHARACTERSELECTED:
        SetButton(m_main, play, true);
        SetButton(m_second, remove, true);
        break;
    // The play pictures stay, but the button is disabled and its event is 0, so neither a click
    // nor a key starts the game. Deleting the character remains possible.
    case EV_CHARACTERBLOCKED:
        SetButton(m_main, SButtonSkin{237, 238, 239, 0, 253}, false);
        SetButton(m_second, remove, true);
        break;
    case EV_REFRESH:
        // A request too soon is dropped, not saved for later. After a refresh at second 0, F5 at
        // second 20 finds 10 seconds of cooldown left and does nothing; at second 31 it asks, and
        // the automatic refresh moves to second 151.
        if (m_refreshCooldown <= 0)
        {
            if (m_mediatorP)
                m_mediatorP->RequestWorldList(!automatic);
            m_refreshTimer = kRefreshSeconds;
            m_refreshCooldown = kCooldownSeconds;
        }
        break;
    default: break;
    }
}

void CLauncher::TakeFocus()
{
    // The list takes the keyboard when the player clicks it, and keeps it while it shows: the help
    // pop-up and the window's own changes send this event and must not take the arrow keys away.
    CZQWnd* focusP = GetFocusWnd();
    // Walks up from the focused control, so focus on a child inside the list counts as focus on
    // the list. A hidden or disabled focus holder does not count, and the window takes the
    // keyboard back from it.
    for (CZQWnd* wndP = focusP; wndP && wndP != this; wndP = wndP->GetParent())
        if (wndP == m_listP.get() && focusP->IsWindowVisible() && focusP->IsWindowEnabled())
            return;
    SetFocus();
}

// The flag goes down first so that the next frame does not come here again. The result is read
// before EndLoginSession(), while the failed login is still there to be asked, and the state
// changes last, when the session is gone.
void CLauncher::LeaveLostWorldList()
{
    m_worldListLost = false;
    const ZQRESULT result = m_mediatorP ? m_mediatorP->GetLastResult() : ZQ_ERROR;
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher: the login under the world list ended (%s)\n",
                 CResultNameArrayItem::GetResultName(result));
    ConsolePrint("\n" + FormatLauncherString(157, LoginFailureText(result, GetUIBackend().IsCapsLockOn()).c_str()) +
                 "\n");
    // Whatever is left of the old login goes; the player logs in afresh.
    EndLoginSession(m_mediatorP);
    SetState(LAUNCHER_LOGIN);
}

void CLauncher::Play()
{
    // The main button can be reached by keyboard or by the deferred play of a quick start, so the
    // selection is tested here again; without one a sound is played and the window stays.
    if (!m_listP || !m_listP->GetSelection())
    {
        PlayInterfaceSound(3);
        return;
    }
    // The check runs inside this call, which is why the cursor shows waiting around it. If it
    // finds an update, the launcher relaunches with m_play untouched, so the game is not marked
    // for starting on old files.
    if (PatchRecheckDue())
    {
        SetCursor(EZQCursor::Wait);
        SetStatusLabel(LoadLauncherString(IDS_CHECKINGUPDATE));
        bool update = RunQuickPatchCheck();
        SetCursor(EZQCursor::Arrow);
        if (update)
        {
            ShowLauncherMessage(LoadLauncherString(IDS_NEWVERSION));
            RelaunchAfterUpdate();
            return;
        }
    }
    // True means an answer is still to come, so the window has to stay open and m_play stays
    // unset. False, or no mediator, means there is nothing to wait for, and the launcher marks
    // play and quits at once.
    if (m_mediatorP && m_mediatorP->RequestPlaySession())
    {
        // The operator's grant comes later, to the world list.
        ShutdownHelpPopup();
        return;
    }
    g_LauncherStart.m_play = true;
    ShutdownHelpPopup();
    PostQuit();
}

// ---- Frames --------------------------------------------------------------------------------------

void CLauncher::Update(float dt)
{
    if (m_mediatorP)
        m_mediatorP->UpdatePelldockClient();
    switch (m_state)
    {
    case LAUNCHER_FADE:
        if (m_fade.IsActive())
            m_fade.Advance(dt);
        // A separate test rather than an else, so that the frame whose Advance() finishes the fade
        // also moves on; otherwise the window would need one more frame that nothing asks for.
        if (m_fade.IsFinished())
            SetState(g_LauncherStart.m_showTerms ? LAUNCHER_TERMS : LAUNCHER_SELFUPDATE);
        break;
    case LAUNCHER_SELFUPDATE: m_selfUpdate.Update(dt); break;
    case LAUNCHER_GAMEPATCH:
    case LAUNCHER_POSTFIX: m_gamePatch.Update(dt); break;
    case LAUNCHER_RESTART:
        // The countdown starts once the console has typed everything out.
        if (m_restartCountdown != 0 && m_consoleP->IsTypingDone())
        {
            m_restartCountdown -= dt;
            if (m_restartCountdown <= 0)
            {
                m_restartCountdown = 0;
                RelaunchAfterUpdate();
            }
        }
        break;
    case LAUNCHER_LOGIN:
        if (m_consoleP->GetPromptState() == CONSOLE_NAMEPROMPT)
        {
            // Offers the help once per visit, in the frame where the delay crosses zero. From 0.01
            // a step of 0.016 gives -0.006 and the dialog may open; the next frame starts below 0
            // and passes by. Time runs only while the name prompt waits, and entering the login
            // loads 30 seconds again.
            float before = m_helperDelay;
            m_helperDelay -= dt;
            if (before > 0 && m_helperDelay <= 0)
            {
                if (HelperDlgShowAgain() && RunHelperDialog())
                    OnEvent(EV_ACCOUNT);
            }
        }
        break;
    case LAUNCHER_WORLDLIST:
        if (m_listP->m_observerAttached)
            PumpNetwork();
        // Tested after the network was pumped, so a loss noted during the pump is handled in the
        // same frame. The break skips the timers, because SetState() has left the list and no
        // refresh should be asked for it.
        if (m_worldListLost)
        {
            LeaveLostWorldList();
            break;
        }
        m_refreshTimer -= dt;
        m_refreshCooldown -= dt;
        // While a cooldown is still running the event does nothing and the timer stays below 0, so
        // the request is tried again in the following frames until it goes out.
        if (m_refreshTimer <= 0)
            OnEvent(EV_REFRESH, true);
        break;
    default: break;
    }
}

// Reports come first so that a finished pass changes the state before Update() looks at it. The
// deferred requests come after the updates, when no state change is half done.
void CLauncher::Frame(float dt)
{
    RunQueuedReports();
    Update(dt);
    if (m_consoleP && m_consoleP->IsCreated() && IsWindowVisible())
        m_consoleP->Update(dt);
    // The bar repaints itself when it shows another picture.
    if (m_animBar.IsWindowVisible())
        m_animBar.Update(dt);
    if (m_main.IsWindowVisible() && m_main.IsWindowEnabled())
        m_main.Update(dt);
    UpdateHelpPopup(dt);
    if (m_showPatchNotes)
    {
        // Lowered before the call so that one request shows the page once, even if the page's work
        // leads back into a frame.
        m_showPatchNotes = false;
        ShowBrowser(true);
    }
    if (m_playNextFrame)
    {
        m_playNextFrame = false;
        OnEvent(EV_PLAY);
    }
    // A run that only patches is left out here, since EV_CONTINUE would change the state to the
    // world list and the next test, which quits in the up-to-date state, would no longer match.
    if (g_LauncherStart.m_quickLogin && m_state == LAUNCHER_UPTODATE && !g_LauncherStart.m_justPatch)
        OnEvent(EV_CONTINUE);
    if (g_LauncherStart.m_justPatch && m_state == LAUNCHER_UPTODATE)
    {
        ShutdownHelpPopup();
        PostQuit();
    }
}

bool CLauncher::IsFadePlaying()
{
    return m_state == LAUNCHER_FADE && m_fade.IsActive();
}

bool CLauncher::IsListeningToNetwork()
{
    if (m_state == LAUNCHER_WORLDLIST && m_listP && m_listP->m_observerAttached)
        return true;
    // The console pumps while it waits for a login.
    return m_consoleP && m_consoleP->IsCreated() && IsWindowVisible() &&
           m_consoleP->GetPromptState() == CONSOLE_AUTHENTICATING;
}

// Gives seconds until the next frame is needed: 0 for at once, negative when nothing is due. It
// repeats the conditions of Update() and Frame(), so a timer or flag added there needs its line
// here too, or the loop sleeps past it.
float CLauncher::GetNextFrameDelay()
{
    // While a login request waits, now and then (its replies come through the engine's queue).
    constexpr float kRequestDeadlineSeconds = 0.1f;
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        if (!m_reports.empty())
            return 0;
    }
    if (IsFadePlaying() || m_showPatchNotes || m_playNextFrame || (m_state == LAUNCHER_WORLDLIST && m_worldListLost))
        return 0;
    if (m_state == LAUNCHER_UPTODATE && (g_LauncherStart.m_quickLogin || g_LauncherStart.m_justPatch))
        return 0;
    // The queue counts only while somebody reads it. In a state that does not pump, waiting
    // messages would stay there and this would answer 0 call after call, keeping the loop from
    // resting.
    if (IsListeningToNetwork() && m_engineP && m_engineP->GetQueuedCount() != 0)
        return 0;

    // A negative delay means no deadline, both in next and in what is offered to soonest. Offers
    // of 30, -1 and 0.5 give 30, then 30 unchanged, then 0.5.
    float next = -1;
    auto soonest = [&next](float delay) {
        if (delay >= 0 && (next < 0 || delay < next))
            next = delay;
    };
    switch (m_state)
    {
    case LAUNCHER_RESTART:
        // The same condition as in Update(). While the console is still typing, its own delay
        // further down brings the frames.
        if (m_restartCountdown != 0 && m_consoleP->IsTypingDone())
            soonest(std::max(m_restartCountdown, 0.0f));
        break;
    case LAUNCHER_LOGIN:
        if (m_consoleP->GetPromptState() == CONSOLE_NAMEPROMPT && m_helperDelay > 0)
            soonest(m_helperDelay);
        break;
    case LAUNCHER_WORLDLIST:
        // The timer's refresh only goes out once the cooldown is over too.
        soonest(std::max({m_refreshTimer, m_refreshCooldown, 0.0f}));
        break;
    default: break;
    }
    if (m_consoleP && m_consoleP->IsCreated() && IsWindowVisible())
        soonest(m_consoleP->GetNextUpdateDelay());
    if (m_animBar.IsWindowVisible())
        soonest(m_animBar.GetNextChange());
    if (m_main.IsWindowVisible() && m_main.IsWindowEnabled())
        soonest(m_main.GetNextFlashChange());
    soonest(GetHelpPopupDelay());
    if (m_mediatorP)
    {
        // The mediator's deadlines and the operator client's own timers (resends, keep-alives,
        // touches, request deadlines); its datagrams wake the loop by themselves.
        if (auto* loginP = dynamic_cast<CZQLoginMediator*>(m_mediatorP))
        {
            // Milliseconds become seconds like the other delays, so 250 is offered as 0.25; a
            // negative answer means the mediator waits for nothing.
            const int ms = loginP->GetNextUpdateDelayMs();
            if (ms >= 0)
                soonest(static_cast<float>(ms) * 0.001f);
        }
        if (m_mediatorP->IsRequestPending())
            soonest(kRequestDeadlineSeconds);
    }
    return next;
}

void CLauncher::PumpNetwork()
{
    m_loginObserver.RunNetworkQueue();
}

// ---- Worker reports ------------------------------------------------------------------------------

void CLauncher::Queue(std::function<void()> report)
{
    // Only the report that finds the queue empty wakes the loop, because one frame takes the whole
    // queue: three reports before the next frame cost one post. The answer is taken under the
    // lock, but the post is made after it is released.
    bool first;
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        first = m_reports.empty();
        m_reports.push_back(std::move(report));
    }
    if (first)
        WakeFrameLoop();
}

void CLauncher::WakeFrameLoop()
{
    // Any post wakes the loop, and its next idle call sees the reports.
    PostToUIThread([] {});
}

// The swap takes all reports in their order and frees the lock before they run. A report may thus
// call Queue() without locking against itself, and what it adds waits for the next frame.
void CLauncher::RunQueuedReports()
{
    std::vector<std::function<void()>> reports;
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        reports.swap(m_reports);
    }
    for (auto& report : reports)
        report();
}

void CLauncher::OnSelfUpdateEvent(int event, float fraction, int lastResult)
{
    Queue([this, event, fraction, lastResult] { HandleSelfUpdateEvent(event, fraction, lastResult); });
}

// The text is copied into the closure because the report runs later, when the caller's buffer may
// be gone. A null text becomes an empty one.
void CLauncher::OnGamePatchEvent(int event, float fraction, const char* textP, int lastResult)
{
    std::string text = textP ? textP : "";
    Queue([this, event, fraction, text, lastResult] { HandleGamePatchEvent(event, fraction, text, lastResult); });
}

void CLauncher::SetPatchStatusText(const char* textP)
{
    std::string text = textP ? textP : "";
    // Stored inside the report, so that m_statusText changes on the UI thread and in step with the
    // other reports.
    Queue([this, text] { m_statusText = text; });
}

void CLauncher::SetPatchCursor(bool busy)
{
    Queue([this, busy] { SetCursor(busy ? EZQCursor::Wait : EZQCursor::Arrow); });
}

void CLauncher::ConsolePrint(const std::string& text)
{
    if (m_consoleP)
        m_consoleP->Print(text);
}

void CLauncher::SetStatusLabel(const std::string& text, bool headed)
{
    SetStatusLabelText(m_statusLabel, headed, m_statusText, text);
}

void CLauncher::HandleSelfUpdateEvent(int event, float fraction, int lastResult)
{
    // A report can arrive after its state has ended, so it is dropped here. If one batch holds a
    // completed patch and then a download step, the first moves on to the restart and the second
    // no longer touches the bar.
    if (m_state != LAUNCHER_SELFUPDATE)
        return;
    switch (event)
    {
    case PATCHREPORT_REQUIRED: ConsolePrint(std::string(LoadLauncherString(IDS_LAUNCHERPATCHREQUIRED)) + "\n"); break;
    case PATCHREPORT_PATCHED:
        ConsolePrint(std::string(LoadLauncherString(IDS_PATCHCOMPLETED)) + "\n");
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        SetState(LAUNCHER_RESTART);
        break;
    case PATCHREPORT_UPTODATE:
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        ConsolePrint(std::string(LoadLauncherString(IDS_LAUNCHERCURRENT)) + "\n");
        SetState(LAUNCHER_LOGIN);
        break;
    case 4: SetState(LAUNCHER_RESTART); break;
    case PATCHREPORT_FAILED:
    case PATCHREPORT_UNEXPECTED:
        ConsolePrint(FormatLauncherString(IDS_UNEXPECTEDRESULT, lastResult) + "\n");
        SetState(LAUNCHER_SELFUPDATEFAILED);
        break;
    case PATCHREPORT_DOWNLOAD: m_downloadBar.SetFraction(Clamp01(fraction)); break;
    case PATCHREPORT_APPLY: m_applyBar.SetFraction(Clamp01(fraction)); break;
    default: break;
    }
}

void CLauncher::HandleGamePatchEvent(int event, float fraction, const std::string& text, int lastResult)
{
    if (m_state != LAUNCHER_GAMEPATCH && m_state != LAUNCHER_POSTFIX)
        return;
    switch (event)
    {
    case PATCHREPORT_REQUIRED:
        SetStatusLabel(LoadLauncherString(IDS_GAMEPATCHREQUIRED), true);
        // Only a flag: Frame() opens the page later in the same frame, after the remaining reports
        // and the state's own update have run.
        m_showPatchNotes = true;
        break;
    case PATCHREPORT_PATCHED:
        SetStatusLabel(LoadLauncherString(IDS_UPDATECOMPLETED));
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        // Done before AfterGamePatched(), which may start another pass, so the request for a full
        // check does not carry over into it.
        theApp.SetFullSystemCheck(false);
        // The second pass ends the patching whatever it changed, while a first pass that changed
        // files must be checked again before it counts as done.
        if (m_state == LAUNCHER_POSTFIX)
            SetState(LAUNCHER_UPTODATE);
        else
            AfterGamePatched();
        break;
    case PATCHREPORT_UPTODATE:
        m_downloadBar.SetFraction(1.0f);
        m_applyBar.SetFraction(1.0f);
        // Being current in the first pass leads to the second one, and being current in the second
        // leads to the end: game patch, then post-fix, then up to date.
        if (m_state == LAUNCHER_GAMEPATCH)
        {
            SetStatusLabel(LoadLauncherString(IDS_SYSTEMCURRENT));
            ConsolePrint(std::string("\n") + LoadLauncherString(IDS_SYSTEMCURRENT));
            SetState(LAUNCHER_POSTFIX);
        }
        else
            SetState(LAUNCHER_UPTODATE);
        // Raised after SetState(), and left for Frame() to act on, so the page opens over the new
        // state and is not hidden by the change itself.
        m_showPatchNotes = true;
        break;
    case PATCHREPORT_FAILED:
    case PATCHREPORT_UNEXPECTED:
        SetStatusLabel(FormatLauncherString(IDS_UNEXPECTEDRESULT, lastResult));
        SetState(LAUNCHER_GAMEPATCHFAILED);
        break;
    case PATCHREPORT_DOWNLOAD: m_downloadBar.SetFraction(Clamp01(fraction)); break;
    case PATCHREPORT_APPLY: m_applyBar.SetFraction(Clamp01(fraction)); break;
    case PATCHREPORT_TEXT: SetStatusLabel(text, true); break;
    default: break;
    }
}

void CLauncher::AfterGamePatched()
{
    // A game patch may have brought a newer launcher with it.
    int launcherResult = 0, gameResult = 0;
    // A failed check is treated like an outdated launcher: both go through the restart. The game's
    // result is looked at only when the launcher is known to be current.
    if (!RunRecheckPatches(&launcherResult, &gameResult) || launcherResult != MENDRELRESULT_NOUPDATEREQUIRED)
    {
        SetState(LAUNCHER_RESTART);
        return;
    }
    if (gameResult == MENDRELRESULT_NOUPDATEREQUIRED)
    {
        SetState(LAUNCHER_POSTFIX);
        return;
    }
    // Still not current after a pass: once more, then give up rather than patch for ever.
    if (m_gameRepeats < kGameRepeatsAllowed)
    {
        ++m_gameRepeats;
        SetState(LAUNCHER_GAMEPATCH);
        return;
    }
    SetStatusLabel(FormatLauncherString(IDS_UNEXPECTEDRESULT, gameResult));
    SetState(LAUNCHER_GAMEPATCHFAILED);
}

// ---- Input, painting, pages ----------------------------------------------------------------------

void CLauncher::OnChar(unsigned code)
{
    switch (m_state)
    {
    // Skipping the fade leads to the terms whatever m_showTerms says; only a fade that plays to
    // its end goes by that flag.
    case LAUNCHER_FADE:
        if (code == ZQ_VK_ESCAPE || code == ZQ_VK_RETURN)
            SetState(LAUNCHER_TERMS);
        break;
    case LAUNCHER_TERMS:
        if (code == ZQ_VK_ESCAPE)
            OnEvent(EV_DECLINE);
        break;
    case LAUNCHER_RESTART:
        if (code == ZQ_VK_RETURN)
            OnEvent(EV_RESTART);
        break;
    case LAUNCHER_SELFUPDATEFAILED:
        if (code == ZQ_VK_RETURN)
            OnEvent(EV_QUIT);
        break;
    case LAUNCHER_LOGIN: m_consoleP->OnConsoleChar(code); break;
    case LAUNCHER_WORLDLIST:
        // Presses the button instead of raising EV_PLAY, so the key follows the event the button
        // carries for the current selection.
        if (code == ZQ_VK_RETURN)
            m_main.Press();
        break;
    case LAUNCHER_UPTODATE:
        if (code == ZQ_VK_RETURN)
            OnEvent(EV_CONTINUE);
        break;
    default: break;
    }
}

void CLauncher::OnKeyDown(unsigned code)
{
    // Passing false marks the refresh as the player's own, so the mediator is asked with true; the
    // cooldown applies to it all the same.
    if (m_state == LAUNCHER_WORLDLIST && code == ZQ_VK_F5)
        OnEvent(EV_REFRESH, false);
}

void CLauncher::OnActivate(bool active)
{
    if (active)
        OnEvent(EV_FOCUS);
}

void CLauncher::OnClose()
{
    ShutdownHelpPopup();
    PostQuit();
}

void CLauncher::OnEraseBkgnd(CZQDC& dc)
{
    // During the fade the background is left out, because OnPaint() draws the fade's own picture
    // and erasing with this one would show through it.
    if (m_state > LAUNCHER_FADE)
        dc.BitBlt(0, 0, m_background.Width(), m_background.Height(), m_background, 0, 0);
}

void CLauncher::OnPaint(CZQDC& dc)
{
    if (m_state == LAUNCHER_FADE)
        m_fade.Render(dc);
}

void CLauncher::OnLButtonDown(ZQPoint)
{
    // The window can be moved by pressing on its own surface anywhere, not just along the top.
    BeginMoveDrag();
}

bool CLauncher::RunHelperDialog()
{
    CHelper_Dlg dialog(this);
    return dialog.DoModal() == ZQ_IDC_OK;
}

// This and the two wrappers below call the free functions of the same name. The leading colons are
// required: without them each method would call itself without end.
void CLauncher::ShutdownHelpPopup()
{
    ::ShutdownHelpPopup();
}

void CLauncher::UpdateHelpPopup(float dt)
{
    ::UpdateHelpPopup(dt);
}

float CLauncher::GetHelpPopupDelay()
{
    return ::GetHelpPopupDelay();
}

// Events without a text leave it at 0, and the help is taken away rather than left showing for the
// control before. For EV_PLAY, normal picture 234 gives text 198 and the play look, 237, gives
// 200.
void CLauncher::ShowButtonHelp(int event)
{
    uint32_t text = 0;
    switch (event)
    {
    case EV_ACCOUNT: text = 201; break;
    case EV_COMMUNITY: text = 203; break;
    case EV_SUPPORT: text = 202; break;
    // The main button shows its create look while the selected world has no character.
    case EV_PLAY: text = m_main.GetNormalId() == 234 ? 198 : 200; break;
    case EV_CHARACTERSELECTED: text = 198; break;
    case EV_DELETE: text = 199; break;
    case EV_ACCEPT: text = 196; break;
    case EV_DECLINE: text = 197; break;
    case EV_OPTION: text = 204; break;
    default: break;
    }
    if (text)
        ShowHelpString(text);
    else
        HideHelp();
}

void CLauncher::HideHelp()
{
    // Emptying the text comes with EV_FOCUS, which returns the keyboard to the window unless the
    // list is holding it.
    SetHelpText("");
    OnEvent(EV_FOCUS);
}

void CLauncher::OnMouseMove(ZQPoint p)
{
    // The labels left of the bars explain them too; right and bottom edges are outside.
    static const ZQRect kDownloadLabel{8, 358, 69, 370}, kApplyLabel{8, 342, 69, 354};
    auto over = [&](const CProgress_Bar& bar) { return bar.IsWindowVisible() && bar.GetWindowRect().Contains(p); };
    // The bars are tested only while visible, the label areas at any time. For the download label,
    // x = 68 is inside and x = 69 outside.
    if (over(m_downloadBar) || kDownloadLabel.Contains(p))
        ShowHelpString(206);
    else if (over(m_applyBar) || kApplyLabel.Contains(p))
        ShowHelpString(207);
    else
        HideHelp();
}

// Gives a value from low up to but not including high: the largest draw is 32767, and
// RandomFloat(0, 1) then returns about 0.99997. That keeps the choice in InterfaceSoundResource()
// within its four quarters.
float RandomFloat(float low, float high)
{
    // rand() here reaches 2^31 - 1: its top 15 bits keep the value below 1 as 32768 intends.
    return low + static_cast<float>(rand() >> 16) / 32768.0f * (high - low);
}

// Turns a sound number into a wave resource, or 0 for none. Numbers 0 to 4 come from the table and
// ignore x; for 5, x picks one of four, so 0.25 gives 137 and 0.6 gives 138.
uint32_t InterfaceSoundResource(int sound, float x)
{
    static const uint32_t kSounds[] = {243, 244, 245, 138, 134};
    if (sound >= 0 && sound < 5)
        return kSounds[sound];
    if (sound == 5)
        return x < 0.25f ? 136 : x < 0.5f ? 137 : x < 0.75f ? 138 : 140;
    return sound == 6 ? 148 : 0;
}

void CLauncher::PlayInterfaceSound(int sound)
{
    // A random number is drawn for sound 5 alone, as the others do not use it. An unknown sound
    // gives 0 and stays silent.
    uint32_t wave = InterfaceSoundResource(sound, sound == 5 ? RandomFloat(0, 1) : 0);
    if (wave)
        PlaySoundResource(wave);
}
