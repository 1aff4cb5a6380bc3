// CLauncher: the launcher's one window and its states: the fade over the desktop, the terms, the
// self-update, the login prompt, the game patch and post-fix passes, the up-to-date screen and the
// world and character list. Buttons, keys and the workers' reports arrive as numbered events; the
// frame loop of the user-interface thread calls Frame once a frame.
//
// Threads: everything runs on the user-interface thread except the workers' reports
// (ILauncherPatchWindow), which any thread may make: they are queued and applied at the start of
// the next frame, so the state machine never runs on two threads and a report never waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/desktopfade.h"
#include "launcher/helppopup.h"
#include "launcher/launcherpanels.h"
#include "launcher/patchworkers.h"
#include "launcher/skincontrols.h"
#include "libzqbase/consolevar.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "outside/webbrowser/browsercontrol.h"
#include "platform/ui/wnd.h"

class IZQLoginMediator;
class IZQTCPEngine;

extern CConsoleInt g_SkipLauncherWebBrowseVar;  // Skip_Launcher_WebBrowse
extern CConsoleString g_PatchNotesURLVar;       // PatchNotesURL
extern CConsoleString g_SupportButtonURLVar;    // SupportButtonURL
extern CConsoleString g_CommunityButtonURLVar;  // CommunityButtonURL
extern CConsoleString g_InactiveAccountURLVar;  // InactiveAccountURL

// low + rand()/32768 x (high - low), from 15 random bits: low up to, not including, high.
float RandomFloat(float low, float high);
// The wave resource of an interface sound; x picks among the four of sound 5. 0: nothing to play.
uint32_t InterfaceSoundResource(int sound, float x);

// The window's states.
enum : int
{
    LAUNCHER_FADE = 1,
    LAUNCHER_TERMS = 2,
    LAUNCHER_SELFUPDATE = 3,
    LAUNCHER_RESTART = 4,
    LAUNCHER_SELFUPDATEFAILED = 5,
    LAUNCHER_LOGIN = 6,
    LAUNCHER_WORLDLIST = 7,
    LAUNCHER_GAMEPATCH = 8,
    LAUNCHER_POSTFIX = 9,
    LAUNCHER_GAMEPATCHFAILED = 10,
    LAUNCHER_UPTODATE = 11,
};

class CLauncher : public zqplatform::CZQFrameWnd,
                  public CSkinOwner,
                  public ILauncherPatchWindow,
                  public ILauncherPanelOwner,
                  public CHelpOwner,
                  public Browser::IEventSink
{
public:
    CLauncher(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP);
    ~CLauncher() override;

    // The window, its controls and state 1; false (and the create-failed flag) when the fade, the
    // window or the background cannot be made.
    bool Create();
    bool IsReady() const { return m_ready; }
    bool HasCreateFailed() const { return m_createFailed; }

    void SetState(int state);
    int GetState() const { return m_state; }
    void OnEvent(int event, bool automatic = false) override;
    void Update(float dt);
    void Frame(float dt);
    void RelaunchAfterUpdate();
    // The opening fade still plays: the frame loop runs without sleeping and repaints every frame.
    bool IsFadePlaying();
    // Seconds until a frame has something to do: a timer runs out, an animation or the console's
    // typing steps, a report or the network waits; 0 at the next frame, -1 nothing until an event,
    // a post or the network wakes the loop. The frame loop rests until then.
    float GetNextFrameDelay();

    // ILauncherPatchWindow: queued for the next frame.
    void OnSelfUpdateEvent(int event, float fraction, int lastResult) override;
    void OnGamePatchEvent(int event, float fraction, const char* textP, int lastResult) override;
    void SetPatchStatusText(const char* textP) override;
    void SetPatchCursor(bool busy) override;

    // Browser::IEventSink: any thread; applied at the next frame.
    void OnBrowserEvent(int event, intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;

    // CSkinOwner and ILauncherPanelOwner.
    zqplatform::CZQWnd* GetSkinWindow() override { return this; }
    void ShowButtonHelp(int event) override;
    void PlayInterfaceSound(int sound) override;
    IZQLoginMediator* GetMediator() override { return m_mediatorP; }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_loginObserver; }
    void PumpNetwork() override;
    void OnWorldListLost() override { m_worldListLost = true; }
    // CHelpOwner: the hover help.
    zqplatform::CZQFrameWnd* GetHelpFrame() override { return this; }
    void HideHelp() override;

    // Window messages.
    void OnChar(unsigned code) override;
    void OnKeyDown(unsigned code) override;
    void OnActivate(bool active) override;
    void OnClose() override;
    void OnEraseBkgnd(zqplatform::CZQDC& dc) override;
    void OnPaint(zqplatform::CZQDC& dc) override;
    void OnLButtonDown(zqplatform::ZQPoint p) override;
    // The pointer over the window itself: the bars' help, or none.
    void OnMouseMove(zqplatform::ZQPoint p) override;

    // Looks for tests and the driver.
    CLauncherConsoleBase* GetConsole() { return m_consoleP.get(); }
    CLauncherWorldListBase* GetWorldList() { return m_listP.get(); }
    CBMP_Button& GetMainButton() { return m_main; }
    CBMP_Button& GetSecondButton() { return m_second; }
    CBMP_Button& GetOptionButton() { return m_option; }
    CBMP_Static& GetStatusLabel() { return m_statusLabel; }
    CProgress_Bar& GetDownloadBar() { return m_downloadBar; }
    CProgress_Bar& GetApplyBar() { return m_applyBar; }
    CAnim_Bar& GetAnimBar() { return m_animBar; }
    CDesktopFade& GetFade() { return m_fade; }
    float GetRestartCountdown() const { return m_restartCountdown; }
    float GetHelperDelay() const { return m_helperDelay; }
    float GetRefreshTimer() const { return m_refreshTimer; }
    float GetRefreshCooldown() const { return m_refreshCooldown; }
    bool IsBrowserSuppressed() const { return m_browserSuppressed; }
    Browser::IControl* GetBrowser() { return m_browserP; }
    const zqplatform::CZQNativeArea& GetBrowserArea() const { return m_browserArea; }
    bool GetOptionToggle() const { return m_optionToggle; }
    const std::string& GetStatusText() const { return m_statusText; }

protected:
    // The calls that reach past the window, each a seam a test can take over.
    virtual bool StartSelfUpdateWorker() { return m_selfUpdate.Start(this); }
    virtual bool StartGamePatchWorker(bool postFix) { return m_gamePatch.Start(this, postFix); }
    virtual void ClearWorkerRunning(bool game);
    virtual bool PatchRecheckDue() { return IsPatchRecheckDue(); }
    virtual bool RunQuickPatchCheck() { return QuickPatchCheck(); }
    virtual bool RunRecheckPatches(int* launcherResultP, int* gameResultP)
    {
        return RecheckPatches(launcherResultP, gameResultP);
    }
    // The helper dialog; true when the player chose to see the account page.
    virtual bool RunHelperDialog();
    // The embedded page (terms or patch notes).
    virtual void ShowBrowser(bool patchNotes);
    virtual void HideBrowser();
    // CreateBrowser of the browser library, loaded at its first use.
    virtual Browser::IControl* CreateBrowserControl(uintptr_t parent, unsigned style);
    virtual void ShutdownHelpPopup();
    virtual void UpdateHelpPopup(float dt);
    // Seconds until the help pop-up's next step (typing, following the pointer); -1 none.
    virtual float GetHelpPopupDelay();
    // Ends the user-interface session: PostQuitMessage(0).
    virtual void PostQuit();
    // A report was queued into an empty queue: the frame loop, which may be resting, must run.
    virtual void WakeFrameLoop();
    virtual std::unique_ptr<CLauncherConsoleBase> MakeConsole();
    virtual std::unique_ptr<CLauncherWorldListBase> MakeWorldList();

private:
    bool FailCreate();
    void Leave(int state);
    void Enter(int state);
    void ApplySkin(int state);
    void ShowContent(bool barImages, bool bars, bool console, bool list, bool status, bool anim);
    void SetOptionBitmaps();
    bool IsListeningToNetwork();
    void OpenPage(const char* urlP) override;
    void Play();
    // The login under the list has ended: the failure in the console and the login prompt again.
    void LeaveLostWorldList();
    // Event 14: the window takes the keyboard, unless the list the player clicked holds it.
    void TakeFocus();
    void Queue(std::function<void()> report);
    void RunQueuedReports();
    void HandleSelfUpdateEvent(int event, float fraction, int lastResult);
    void HandleGamePatchEvent(int event, float fraction, const std::string& text, int lastResult);
    void AfterGamePatched();
    // The text, under the patch pass's status text when headed, laid out to the label's lines.
    void SetStatusLabel(const std::string& text, bool headed = false);
    void ConsolePrint(const std::string& text);
    // Makes the browser ahead of its first page, before the window first shows: building the web
    // view holds the GUI thread for a while (seconds on a cold start), which no frame may wait for.
    void PrepareBrowser();
    bool MakeBrowser();
    // Shows the browser at its place, over the console.
    void PutBrowserInPlace();
    void ReleaseBrowser();

    IZQLoginMediator* m_mediatorP;
    IZQTCPEngine* m_engineP;
    int m_state = 0;
    CZQLoginObserver_PassThrough m_loginObserver;

    CBMP_Button m_minimize, m_close, m_main, m_second, m_account, m_community, m_support, m_option;
    CBMP_Static m_statusLabel, m_title, m_lowerBarImage, m_upperBarImage, m_corner;
    CProgress_Bar m_downloadBar, m_applyBar;
    CAnim_Bar m_animBar;
    std::unique_ptr<CLauncherConsoleBase> m_consoleP;
    std::unique_ptr<CLauncherWorldListBase> m_listP;
    CDesktopFade m_fade;
    zqplatform::CZQImage m_background;
    // The browser, made with the window (or at a later page when that failed), and the child window
    // it fills.
    Browser::IControl* m_browserP = nullptr;
    zqplatform::CZQNativeArea m_browserArea;
    // The page last asked of the browser, the number of that navigation (the browser's navigation
    // calls counted from 1) and the number of the last one reported loaded.
    std::string m_browserPage;
    unsigned m_browserNavigation = 0;
    unsigned m_browserLoaded = 0;

    std::string m_statusText;
    float m_restartCountdown = 0;
    float m_helperDelay = 30;
    float m_refreshTimer = 120;
    float m_refreshCooldown = 30;
    bool m_ready = false;
    bool m_createFailed = false;
    bool m_browserSuppressed = true;
    bool m_showPatchNotes = false;
    bool m_playNextFrame = false;
    bool m_optionToggle = false;
    // The list reported that the login under it ended; acted on after the frame's pump.
    bool m_worldListLost = false;
    // Game passes in a row after which the game was still not current.
    int m_gameRepeats = 0;

    std::mutex m_reportLock;
    std::vector<std::function<void()>> m_reports;

    // Last: stopped first when the window goes, so no pass reports into a half-destroyed window.
    CSelfUpdateWorker m_selfUpdate;
    CGamePatchWorker m_gamePatch;
};
