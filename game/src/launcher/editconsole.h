// The login console: the green-on-black terminal in the main window. It types the window's messages
// and its own prompts out at 50 characters a second under a blinking underscore, takes the account
// name and the password, starts the login through the mediator, waits for the outcome while the
// frame pumps the network, and prints the outcome.
//
// Text inside the console is single bytes of Windows-1252, the code page of the fields the login
// sends: typed characters arrive as Unicode code points and are mapped, and printed texts (UTF-8)
// are converted; painting converts back. A character the code page cannot hold is refused.
//
// Threads: the UI thread alone (typed characters, frames, and the login callbacks, which arrive
// while the frame pumps the engine's queue).
#pragma once

#include <cstdint>
#include <string>

#include "launcher/launcherpanels.h"
#include "libzqbase/zqresult.h"
#include "platform/ui/dc.h"

// The Windows-1252 byte of a Unicode code point, or -1 when the code page has none.
int UnicodeToWindows1252(uint32_t codePoint);
// UTF-8 to Windows-1252; every code point the code page cannot hold (and every malformed byte)
// becomes `replacement`.
std::string Utf8ToWindows1252(const std::string& utf8, char replacement = '?');
std::string Windows1252ToUtf8(const std::string& text);
// The code points of a UTF-8 text in order; a malformed byte gives U+FFFD.
std::u32string DecodeUtf8(const std::string& utf8);

// The string id of the failure text for a login's last result (Caps Lock chooses between the two
// mismatch texts); 0 for a result that has no text of its own.
uint32_t LoginFailureStringId(ZQRESULT result, bool capsLockOn);
// The whole failure line's text for a result: its string, or "(NAME)" with the result's name.
std::string LoginFailureText(ZQRESULT result, bool capsLockOn);

class CEdit_Console : public CLauncherConsoleBase
{
public:
    // Lines the newest line may sit below the first visible one.
    static constexpr int kScrollLines = 12;
    static constexpr float kSecondsPerCharacter = 0.02f;
    static constexpr float kBlinkSeconds = 0.3f;
    // Bytes of input a prompt takes: the 32-byte fields of the login with their terminating zero.
    static constexpr size_t kInputMax = 31;

    CEdit_Console() = default;
    ~CEdit_Console() override;

    bool Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP) override;
    bool Print(const std::string& text) override;
    bool PrintString(uint32_t id);
    void PrintBanner() override;
    void Clear() override;
    void SetPromptState(int state) override;
    int GetPromptState() const override { return m_promptState; }
    void OnConsoleChar(unsigned code) override;
    void Update(float dt) override;
    bool IsTypingDone() const override { return m_pendingOutput.empty(); }
    // The next typed character or cursor blink; -1 when nothing is due.
    float GetNextUpdateDelay() const override;
    void OnPaint(zqplatform::CZQDC& dc) override;

    bool SubmitLogin();
    static void OnLoginResult(int isError, int event, int error, void* userP);

    // Looks for tests (texts as UTF-8).
    std::string GetDisplayedText() const { return Windows1252ToUtf8(m_displayedText); }
    std::string GetPendingText() const { return Windows1252ToUtf8(m_pendingOutput); }
    // Typed and pending text together.
    std::string GetAllText() const { return Windows1252ToUtf8(m_displayedText + m_pendingOutput); }
    // What the control shows: the displayed text and, while it shows, the cursor.
    std::string GetControlText() const { return Windows1252ToUtf8(ControlText()); }
    // The input line in the bytes the login gets.
    const std::string& GetInputLine() const { return m_inputLine; }
    const std::string& GetAccountName() const { return m_accountName; }
    bool IsCursorShown() const { return m_cursorShown; }
    bool IsCursorEnabled() const { return m_cursorEnabled; }
    bool IsObserverAttached() const { return m_observerAttached; }
    int GetFirstVisibleLine() const { return m_firstLine; }
    float GetTypingRemainder() const { return m_typingRemainder; }

private:
    void Queue(const std::string& bytes) { m_pendingOutput += bytes; }
    void TypeAtPrompt(unsigned code, bool password);
    void Paste(bool password);
    void AppendInput(char byte, bool password);
    // Shows a prompt for a field, then types the command line's value for it in, if any.
    void StartPrompt(int state, uint32_t promptId, std::string& field, char* commandLineP);
    void TypeCommandLine(char* bufferP);
    void Detach();
    void Sound(int sound);
    std::string ControlText() const { return m_cursorShown ? m_displayedText + "_" : m_displayedText; }
    const zqplatform::ZQTextLines& Lines();
    void ScrollToCaret();
    zqplatform::ZQRect TextRect() const;
    void OnLoginEvent(int isError, int event);

    ILauncherPanelOwner* m_ownerP = nullptr;
    bool m_created = false;
    bool m_observerAttached = false;
    bool m_cursorEnabled = false;
    bool m_cursorShown = false;
    float m_blinkTimer = 0;
    int m_promptState = CONSOLE_IDLE;
    float m_typingRemainder = 0;
    // Nothing was waiting to be typed at the last update.
    bool m_typingIdle = true;
    std::string m_displayedText, m_pendingOutput, m_inputLine, m_accountName, m_password;

    // The wrapped control text, remade when the text changes, and the lines of the text before its
    // last line feed, which typing at the end leaves alone.
    zqplatform::ZQTextLines m_lines;
    bool m_linesValid = false;
    std::string m_prefix;
    int m_prefixWidth = -1;
    zqplatform::ZQTextLines m_prefixLines;
    int m_firstLine = 0;
};
