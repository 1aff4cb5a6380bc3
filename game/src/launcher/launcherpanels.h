// The two panels that fill the main window's middle: the login console and the world and character
// list. The window talks to them only through these bases (editconsole.h and serverlist.h hold the
// panels themselves).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/wnd.h"

class IZQLoginMediator;
class IZQLoginObserver;
class CZQLoginObserver_PassThrough;

// Points the observer's callback and user value at a new receiver, in place.
using ZQLoginObserverCallback = void (*)(int isError, int event, int error, void* userP);
void PointLoginObserver(CZQLoginObserver_PassThrough& observer, ZQLoginObserverCallback callback, void* userP);

// What a panel asks of the main window.
class ILauncherPanelOwner
{
public:
    virtual void OnEvent(int event, bool automatic = false) = 0;
    virtual IZQLoginMediator* GetMediator() = 0;
    // The window's pass-through observer, which a panel points at its own handler while it listens.
    virtual CZQLoginObserver_PassThrough& GetLoginObserver() = 0;
    // Runs the engine's completed operations through the window's observer.
    virtual void PumpNetwork() = 0;
    virtual void PlayInterfaceSound(int sound) = 0;
    // Opens a page in the system's browser.
    virtual void OpenPage(const char* urlP) = 0;
    // The login under the world list has ended (a failed refresh, a lost link): the rows no longer
    // stand for anything the player can play. Called from inside a login callback; the window acts
    // on it after the pump.
    virtual void OnWorldListLost() {}

protected:
    ~ILauncherPanelOwner() = default;
};

// Prompt states of the console.
enum : int
{
    CONSOLE_IDLE = 0,
    CONSOLE_NAMEPROMPT = 1,
    CONSOLE_PASSWORDPROMPT = 2,
    CONSOLE_AUTHENTICATING = 3,
};

class CLauncherConsoleBase : public zqplatform::CZQWnd
{
public:
    virtual bool Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP) = 0;
    virtual bool Print(const std::string& text) = 0;
    virtual void PrintBanner() = 0;
    virtual void Clear() = 0;
    virtual void SetPromptState(int state) = 0;
    virtual int GetPromptState() const = 0;
    // A character the window forwards in its login state.
    virtual void OnConsoleChar(unsigned code) = 0;
    virtual void Update(float dt) = 0;
    // Everything printed so far has been typed out.
    virtual bool IsTypingDone() const = 0;
    // Seconds until Update has something to do (the next character to type, a caret to blink): 0 at
    // the next frame, -1 nothing until the console is told something. The window's frame loop rests
    // until then; waiting for the network is the window's own look-out.
    virtual float GetNextUpdateDelay() const { return IsTypingDone() ? -1.0f : 0.0f; }
};

class CLauncherWorldListBase : public zqplatform::CZQWnd
{
public:
    virtual bool Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP) = 0;
    // Rebuilds the rows from the mediator's lists.
    virtual void Fill() = 0;
    // Stores the chosen world and character with the application; false when the selection cannot play.
    virtual bool GetSelection() = 0;
    virtual bool SelectCharacterByName(const char* nameP) = 0;
    virtual void DeleteSelectedCharacter() = 0;
    // The login observer's callback while the list listens; userP is the list.
    static void OnLoginResult(int isError, int event, int error, void* userP);
    virtual void OnLoginEvent(int isError, int event, int error) = 0;

    // The window's observer is registered with the mediator for the list.
    bool m_observerAttached = false;
};
