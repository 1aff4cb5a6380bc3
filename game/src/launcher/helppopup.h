// The help pop-up: a small window beside the mouse pointer that types out a help text for the
// control under the pointer, a character at a time after a short pause.
//
// Threads: the pop-up is a window object like any other, so it lives on the user-interface thread
// (the GUI thread under wx), where the toolkit already runs its messages; every function here is
// called there. The main window's frame update drives its typing, placement and visibility through
// UpdateHelpPopup. The lock guards the text state all the same, so a text handed over later from
// elsewhere never meets a half-made update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ui/wnd.h"

// What the pop-up asks of the window whose controls it explains.
class CHelpOwner
{
public:
    // The main window: the pop-up shows only while it is in front and under the pointer.
    virtual zqplatform::CZQFrameWnd* GetHelpFrame() = 0;
    virtual void OnEvent(int event, bool automatic = false) = 0;
    // Empties the help text and takes the keyboard back.
    virtual void HideHelp() = 0;

protected:
    ~CHelpOwner() = default;
};

// The focus event the pop-up sends its owner whenever it changes on screen.
constexpr int HELP_EVENT_TAKEFOCUS = 14;

class CPopup_HelpText : public zqplatform::CZQFrameWnd
{
public:
    // Typing starts this long after a new text, then one character per kCharSeconds.
    static constexpr float kDelaySeconds = 1.75f;
    static constexpr float kCharSeconds = 0.02f;
    // The pop-up's top-left corner sits this far right of and above the pointer.
    static constexpr int kPointerOffset = 7;

    CPopup_HelpText();

    // The window from its layout: borderless, topmost, never taking the keyboard, no task-bar
    // entry, hidden. False when the layout or the window cannot be made.
    bool Create();
    // False when the window is gone or disabled; the same text again (shown or still being typed)
    // changes nothing.
    bool SetText(const std::string& text);
    // The per-frame typing step, placement and visibility.
    void TypingStep(float dt);

    const zqplatform::ZQFont& GetFont() const { return m_font; }
    // The text still to be typed (tests).
    std::string GetPendingText();
    // Nothing shown, nothing to type: hiding the help would change nothing.
    bool IsIdle();
    // Seconds until the next step has something to do: the next character, or following the
    // pointer while a text shows; -1 when idle.
    float GetNextStepDelay();

    void OnPaint(zqplatform::CZQDC& dc) override;

private:
    // Sizes the window to the shown text, keeping its position.
    void ResizeToText();

    std::mutex m_lock;
    std::string m_pendingText;
    bool m_restart = false;
    float m_typingClock = -kDelaySeconds;
    zqplatform::ZQFont m_font;
};

// Makes the pop-up for the owner; true. Called once by the main window when it is made; a pop-up
// left from an earlier owner is shut down first.
bool StartHelpPopup(CHelpOwner* ownerP);
// The string-table text to the pop-up; false when the table has no such string.
bool ShowHelpString(uint32_t id);
// False when there is no pop-up or it cannot take a text.
bool SetHelpText(const std::string& text);
// The owner's HideHelp, when there is an owner (the list hides the help this way where its
// columns end).
void HideHelpOfOwner();
// The per-frame step, from the main window's frame update.
void UpdateHelpPopup(float dt);
// When the pop-up next needs a frame; -1 when it does not (no pop-up, disabled or idle).
float GetHelpPopupDelay();
// Forgets the owner and destroys the pop-up; nothing when there is none.
void ShutdownHelpPopup();

// Looks for tests.
CPopup_HelpText* GetHelpPopup();
CHelpOwner* GetHelpOwner();
