// The wxWidgets (GTK3) backend of the window layer: one GUI thread for the process, frames as borderless
// top-level windows, message boxes that do not block the main window, and the X screen capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/uitypes.h"

namespace zqplatform {

// Starts the GUI thread (wx is initialised there) unless it runs already.
// False when there is no display to open (said on stderr), and after
// StopGuiThread: the toolkit starts once a process.
bool StartGuiThread();
bool IsGuiThreadRunning();
bool IsGuiThread();
// Runs fn on the GUI thread and waits for it; runs at once on the GUI
// thread itself. False, without running fn, when the GUI is not up.
bool CallOnGuiThread(const std::function<void()>& fn);
// Queues fn for the GUI thread without waiting, from any thread. False, with
// fn dropped, once the loop has ended (or is ending): posts that come late are
// refused, and posted work the loop did not reach is dropped unrun.
bool PostToGuiThread(std::function<void()> fn);
// Called whenever the GUI loop is idle; returning true asks for another
// call at once. Never re-entered: idle time inside a modal loop that the
// handler opened is skipped, so frames never nest.
void SetGuiIdleHandler(std::function<bool()> handler);
// The same for a handler that says when it wants its next call: 0 at once, a positive number of
// milliseconds after a rest (sooner when events or posts wake the loop first), or -1 only when
// something happens. The loop sleeps meanwhile, so an idle program takes no processor time.
void SetGuiRestingIdleHandler(std::function<int()> handler);
// Called once on the GUI thread as soon as its loop has ended (posts are refused from then on),
// before the toolkit is torn down; null takes it away. A handler set after the loop ended is never
// called: whoever waits on it checks IsGuiThreadRunning after setting it.
void SetGuiLoopEndHandler(std::function<void()> handler);
// Ends the GUI loop and tears the toolkit down; message boxes still open get their safe answer. The
// thread itself then sleeps until the process ends (see GuiThreadMain).
void StopGuiThread();

// Starts the GUI thread and makes wx the window backend and the message box
// sink of the process. False without a display: the backend is installed all
// the same, and every window's creation then fails with a line on stderr.
bool InstallWxUI();
void UninstallWxUI();

class CZQFrameWnd;
// Paints the whole frame at once through the route a paint takes (back buffer, then the window), for
// timing it; false for a frame without a wx window.
bool PaintFrameNow(CZQFrameWnd& frame);
// How many pictures were converted to display bitmaps so far.
uint64_t ConvertedBitmapCount();

class CZQDialog;
// For layout checks: where an open dialog's items need more room than its layout gives them (a text
// wrapped onto more lines than fit, a label wider than its item) or overlap each other, in words.
std::vector<std::string> DialogLayoutFaults(CZQDialog& dialog);

// The X root window: its size, and the pixels inside r. Parts of r off the
// screen, and a root that is not 24-bit true colour, come back black; an X
// error is reported as false, never ends the process.
bool GetRootWindowSize(ZQSize& size);
bool CaptureRootWindow(const ZQRect& r, CZQImage& out);
// The Caps Lock indicator.
bool IsCapsLockLit();

} // namespace zqplatform
