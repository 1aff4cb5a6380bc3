// The embedded browser library dllWebBrowser.dll as its callers see it: CreateBrowser makes a
// browser window under a parent window and hands back its control. The control's table holds
// exactly these four operations in this order (no destructor: the control belongs to its window).
#pragma once

#include <cstdint>

namespace Browser {

// Receives the browser's events. Event 259: a page has finished loading and has painted (a view
// shown then shows the page, not an empty or an older one); its first value is the
// number of the navigation that loaded (the control's Navigate and NavigateWithLogin calls counted
// from 1), 0 from a library that does not tell. Only the page last asked for is reported, once,
// and a page that failed to load is not. The library calls it on its own (toolkit) thread; a
// receiver hands the event on to wherever its window lives.
class IEventSink
{
public:
    virtual void OnBrowserEvent(int event, intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0; // 0

protected:
    ~IEventSink() = default;
};

enum : int
{
    BROWSER_EVENT_PAGELOADED = 259,
};

class IControl
{
public:
    // Opens the page of an address template for a logged-in account.
    virtual void NavigateWithLogin(const char* addressTemplateP, const char* accountP, const char* passwordP,
                                   int flags) = 0;                  // 0
    virtual void Navigate(const char* addressP) = 0;                // 1
    // The browser's own window (a toolkit widget under this system's windows); 0 when it has none.
    virtual uintptr_t GetHWND() = 0;                                // 2
    // Null stops the events; once it returns, no event reaches the previous sink.
    virtual void SetEventSink(IEventSink* sinkP) = 0;               // 3

protected:
    ~IControl() = default;
};

} // namespace Browser

// The window style the library is asked for.
enum : unsigned
{
    BROWSER_WS_CHILD = 0x40000000u,
};

// CreateBrowser(parent window, style, 0) -> the control, or null when no browser could be made.
// parent is the native handle of the window the browser fills.
typedef Browser::IControl* (*PFN_CREATEBROWSER)(uintptr_t parent, unsigned style, int reserved);
