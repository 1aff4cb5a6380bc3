/*
 * Runs the launcher's typed login: it shows text character by character, asks for an account name
 * and then a password, and hands both to the login mediator. Output waits in m_pendingOutput as
 * Windows-1252 bytes until Update moves it into m_displayedText, which Lines wraps for OnPaint.
 * Keys go through OnConsoleChar into m_inputLine, and Enter moves SetPromptState from name to
 * password to authenticating. The mediator's answer returns through OnLoginResult and leads either
 * to idle or back to the name prompt. Create must succeed first: until then the public calls do
 * nothing.
 */
#include "launcher/editconsole.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "launcher/crashreport.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqcrypto/zqsecret.h"
#include "platform/clock/clock.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

// Interface sounds.
enum : int
{
    SOUND_ACCEPT = 0,
    // Update plays this as queued output appears, while SOUND_KEY answers an accepted key at the
    // moment it is pressed.
    SOUND_TYPED = 1,
    SOUND_REFUSED = 3,
    SOUND_ERASE = 4,
    SOUND_KEY = 5,
};

// The launcher's event for a finished login.
constexpr int kEventLoggedIn = 7;

// Lines wraps with this font and OnPaint draws with it; two different fonts would break lines in
// places that do not fit what is drawn.
const ZQFont kConsoleFont{"Lucida Sans Unicode", 16, 700};
constexpr COLORREF kConsoleText = RGB(82, 198, 87);
constexpr COLORREF kConsoleField = RGB(6, 33, 7);

// Code points of Windows-1252's bytes 0x80 to 0x9F; 0 where the byte has no character. Those five
// bytes stand for the C1 control of their own value, as the system's conversion maps them: shown as
// every other control byte is, and kept through a round trip.
constexpr uint16_t kHighBlock[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Appends one code point in one to four bytes. The lead byte takes the top bits and each following
// byte six more: 0x20AC gives E2, 82, AC. Surrogates and values past 0x10FFFF are not checked
// here, so callers must pass valid code points.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Besides the codes below 32 this covers 127 and the C1 range 0x80 to 0x9F, so a code such as 0x81
// is refused as input although UnicodeToWindows1252 can map it.
bool IsControl(uint32_t cp)
{
    return cp < 32 || (cp >= 127 && cp < 0xA0);
}

bool IsBlank(char byte)
{
    // The cast matters: isspace is undefined for negative values, which bytes from 0x80 up become
    // where char is signed.
    return isspace(static_cast<unsigned char>(byte)) != 0;
}

// Pairs a login result with the id of its launcher string. Id 0 cannot be used in an entry, since
// LoginFailureStringId returns it for "no text of its own".
struct SFailureText
{
    ZQRESULT m_result;
    uint32_t m_string;
};

const SFailureText kFailureTexts[] = {
    {ZQTCP_CONNREFUSED, 124},
    {ZQTCP_HOSTUNREACH, 182},
    {ZQAS_USERNAMEPASSWORDMISMATCH, 114},
    {ZQAS_ACCOUNTISBANNED, 274},
    {ZQAS_ACCOUNTINUSE, 115},
    {ZQAS_ACCOUNTINACTIVE, 128},
    {ZQAS_ADMINNOTINSECUREZONE, 213},
    {ZQAS_MISSINGORINVALIDTOKENCODE, 215},
    {ZQAS_INCORRECTTOKENCODE, 214},
    {ZQAS_SECURIDSUPPORTDISABLED, 218},
    {ZQAS_RADIUSTIMEOUT, 217},
    {ZQAS_RADIUSMAXATTEMPTS, 216},
    {ZQAS_DATABASECONNDOWN, 116},
    {ZQAS_INCOMPATIBLECLIENTVERSION, 117},
    {ZQLO_SERVERREQUESTTIMEDOUT, 146},
    {ZQLO_ALREADYLOGGEDIN, 219},
    {ZQLO_CERTVERIFYFAILED, 221},
    {ZQLO_NOQORLSUB, 226},
    {ZQLO_NEXT_PASSCODE, 228},
    {ZQLO_NEW_PIN_REQUESTED, 229},
    {ZQLO_NEW_PIN_REJECTED, 231},
    {ZQLO_NEW_PIN_ACCEPTED, 230},
    {ZQAUTH_AUTHKEYSIGINVALID, 220},
    // What a link lost at any step ends with (cut, closed, a frame over the limit), and a reply
    // the client cannot read: a sentence as for the unanswered request, not the code's name.
    {ZQ_ERROR, 182},
    {ZQLO_UNEXPECTEDAUTHMSG, 221},
    {ZQLO_UNEXPECTEDMARGINMSG, 221},
};

} // namespace

// ---- Code page -----------------------------------------------------------------------------------

int UnicodeToWindows1252(uint32_t codePoint)
{
    // Outside 0x80 to 0x9F the code page and Unicode agree up to 0xFF, so the value is its own
    // byte.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<int>(codePoint);
    // A filled slot matches its table entry, an empty one the control code of its own value:
    // 0x20AC gives 0x80 and 0x81 gives 0x81, but code point 0x80 finds slot 0 taken by 0x20AC and
    // ends as -1.
    for (int i = 0; i < 32; ++i)
        if (kHighBlock[i] != 0 ? kHighBlock[i] == codePoint : codePoint == 0x80u + i)
            return 0x80 + i;
    return -1;
}

// Never fails: a malformed sequence yields U+FFFD for its first byte and decoding resumes at the
// very next byte. A text ending in E2 82 without its third byte therefore gives two U+FFFD, one
// for each byte.
std::u32string DecodeUtf8(const std::string& utf8)
{
    std::u32string out;
    size_t i = 0, n = utf8.size();
    while (i < n)
    {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte's high bits tell how many bytes follow; -1 marks a byte that cannot lead,
        // such as a stray continuation byte.
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t cp = more == 0 ? c : more == 1 ? (c & 0x1Fu) : more == 2 ? (c & 0x0Fu) : (c & 0x07u);
        // Checked before the loop reads ahead, so a sequence cut off by the end of the text is
        // never read past it.
        bool ok = more >= 0 && i + static_cast<size_t>(more) < n;
        for (int k = 1; ok && k <= more; ++k)
        {
            unsigned char t = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            ok = (t & 0xC0) == 0x80;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (t & 0x3Fu);
        }
        // Overlong forms, surrogates and values past Unicode are malformed too.
        static const uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
        // The ok test must stay first, because more may be -1 and would index outside kLeast. The
        // bytes C0 AF, for instance, decode to 0x2F, below the 0x80 a two-byte form must reach,
        // and are refused.
        if (ok && (cp < kLeast[static_cast<size_t>(more)] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (!ok)
        {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += static_cast<char32_t>(cp);
        i += static_cast<size_t>(more) + 1;
    }
    return out;
}

// Gives one byte for each decoded code point, so the result is never longer than the input and the
// reserve is enough. A malformed byte also ends as the replacement, since U+FFFD has no place in
// the code page.
std::string Utf8ToWindows1252(const std::string& utf8, char replacement)
{
    std::string out;
    out.reserve(utf8.size());
    for (char32_t cp : DecodeUtf8(utf8))
    {
        int byte = UnicodeToWindows1252(cp);
        out += byte < 0 ? replacement : static_cast<char>(byte);
    }
    return out;
}

// The result can outgrow the reserve: byte 0x80 becomes the three bytes of 0x20AC. Every byte maps
// to something, so this direction cannot fail.
std::string Windows1252ToUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
    {
        unsigned char byte = static_cast<unsigned char>(ch);
        uint32_t cp = byte;
        if (byte >= 0x80 && byte < 0xA0)
            cp = kHighBlock[byte - 0x80] ? kHighBlock[byte - 0x80] : byte;
        AppendUtf8(out, cp);
    }
    return out;
}

// Returns 0 for a result without a text of its own. With Caps Lock on, a wrong name or password
// gets string 225 in place of the table's 114.
uint32_t LoginFailureStringId(ZQRESULT result, bool capsLockOn)
{
    if (result == ZQAS_USERNAMEPASSWORDMISMATCH && capsLockOn)
        return 225;
    for (const SFailureText& t : kFailureTexts)
        if (t.m_result == result)
            return t.m_string;
    return 0;
}

std::string LoginFailureText(ZQRESULT result, bool capsLockOn)
{
    uint32_t id = LoginFailureStringId(result, capsLockOn);
    if (id)
        return LoadLauncherString(id);
    // Results outside the table are still reported, by the name of their code set into string 222.
    return FormatLauncherString(222, CResultNameArrayItem::GetResultName(result));
}

// ---- Console -------------------------------------------------------------------------------------

CEdit_Console::~CEdit_Console()
{
    // The observer carries a pointer to this console, so it has to leave the mediator before the
    // object goes. While it is attached the owner must still be alive, since Detach asks it for
    // the mediator.
    Detach();
}

bool CEdit_Console::Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP)
{
    m_ownerP = ownerP;
    m_displayedText.clear();
    m_pendingOutput.clear();
    // The typed line and the password taken from it keep one buffer each, never moved, so what
    // is wiped is every copy there was.
    m_inputLine.reserve(kInputMax);
    // TypeAtPrompt assigns the typed line to this string; with the room reserved, the assignment
    // fits the existing buffer.
    m_password.reserve(kInputMax);
    ZQWipeString(m_inputLine);
    m_linesValid = false;
    m_firstLine = 0;
    // The owner must also be a window, as the console becomes its child. If it is not, or the
    // child cannot be created, Create returns false before m_created is set.
    CZQWnd* parentP = dynamic_cast<CZQWnd*>(ownerP);
    if (!parentP || !CreateChild(parentP, ZQRect::FromSize(x, y, width, height), ""))
        return false;
    // The window shows it when its state wants it.
    ShowWindow(ZQ_SW_HIDE);
    m_created = true;
    return true;
}

// Takes UTF-8 and queues one byte a character, which is what lets a queued backspace erase exactly
// one character with a single pop_back.
bool CEdit_Console::Print(const std::string& text)
{
    if (!m_created)
        return false;
    Queue(Utf8ToWindows1252(text));
    return true;
}

bool CEdit_Console::PrintString(uint32_t id)
{
    if (!m_created || !HasLauncherString(id))
        return false;
    return Print(LoadLauncherString(id));
}

void CEdit_Console::PrintBanner()
{
    if (!m_created)
        return;
    PrintString(102);
    Print("\n");
    // The long form of the local date and time.
    time_t now = static_cast<time_t>(GetSystemTimeMs() / 1000);
    struct tm local;
    char text[128] = {};
    // When the result does not fit, strftime returns 0 and leaves the buffer's contents
    // unspecified, so the text is emptied instead of printed.
    if (!localtime_r(&now, &local) || strftime(text, sizeof(text), "%A, %B %d, %Y %H:%M:%S", &local) == 0)
        text[0] = 0;
    Print(text);
    Print("\n");
    Print("\n");
}

// Also drops output not yet typed out. The return to idle matters: SetPromptState ignores a state
// already in force, so without it asking for the same prompt again would print nothing.
void CEdit_Console::Clear()
{
    if (!m_created)
        return;
    m_displayedText.clear();
    m_pendingOutput.clear();
    ZQWipeString(m_inputLine);
    m_promptState = CONSOLE_IDLE;
    m_cursorEnabled = false;
    m_cursorShown = false;
    m_linesValid = false;
    m_firstLine = 0;
    Invalidate();
}

// Asking for the current state does nothing. Any other call starts a new line and wipes the typed
// line first, so a caller must take what it needs from m_inputLine beforehand. With command-line
// data waiting, one call for the name prompt can run through the whole login before it returns.
void CEdit_Console::SetPromptState(int state)
{
    if (!m_created || state == m_promptState)
        return;
    Print("\n");
    ZQWipeString(m_inputLine);
    switch (state)
    {
    case CONSOLE_IDLE:
        // The cursor goes with the prompt.
        if (m_cursorShown)
        {
            m_cursorShown = false;
            m_linesValid = false;
            Invalidate();
        }
        m_cursorEnabled = false;
        Detach();
        m_promptState = CONSOLE_IDLE;
        break;
    case CONSOLE_NAMEPROMPT: StartPrompt(CONSOLE_NAMEPROMPT, 151, m_accountName, g_LauncherStart.m_quickUser); break;
    case CONSOLE_PASSWORDPROMPT:
        StartPrompt(CONSOLE_PASSWORDPROMPT, 152, m_password, g_LauncherStart.m_quickPassword);
        break;
    case CONSOLE_AUTHENTICATING:
        m_cursorEnabled = true;
        m_blinkTimer = 0;
        Print("\n");
        PrintString(156);
        m_promptState = CONSOLE_AUTHENTICATING;
        break;
    default: break;
    }
}

void CEdit_Console::StartPrompt(int state, uint32_t promptId, std::string& field, char* commandLineP)
{
    m_cursorEnabled = true;
    m_blinkTimer = 0;
    field.clear();
    PrintString(promptId);
    Print(" ");
    // Set before the command-line text is typed, because OnConsoleChar goes by the state to decide
    // which prompt receives the keys.
    m_promptState = state;
    TypeCommandLine(commandLineP);
}

// Feeds a name or password from the command line through the same path as real keys, ending with
// Enter. An empty buffer leaves the prompt to the player, and as the buffer is emptied on first
// use, a failed login does not submit it again.
void CEdit_Console::TypeCommandLine(char* bufferP)
{
    if (!bufferP[0])
        return;
    // Emptied first: the Enter below may come back here through the next prompt.
    std::string text = bufferP;
    ZQWipe(bufferP, text.size());
    std::u32string keys = DecodeUtf8(text);
    ZQWipeString(text);
    for (char32_t cp : keys)
        OnConsoleChar(static_cast<unsigned>(cp));
    ZQWipe(keys.data(), keys.capacity() * sizeof(char32_t));
    OnConsoleChar(ZQ_VK_RETURN);
}

void CEdit_Console::Sound(int sound)
{
    if (m_ownerP)
        m_ownerP->PlayInterfaceSound(sound);
}

void CEdit_Console::OnConsoleChar(unsigned code)
{
    if (!m_created)
        return;
    if (m_promptState == CONSOLE_NAMEPROMPT)
        TypeAtPrompt(code, false);
    else if (m_promptState == CONSOLE_PASSWORDPROMPT)
        TypeAtPrompt(code, true);
}

// Backspace, Tab and Enter act on the line, Escape is refused, and other codes must pass the code
// page and length checks. The name prompt refuses an empty line; the password prompt accepts one.
void CEdit_Console::TypeAtPrompt(unsigned code, bool password)
{
    switch (code)
    {
    case ZQ_VK_ESCAPE: Sound(SOUND_REFUSED); return;
    case ZQ_VK_BACK:
        if (m_inputLine.empty())
        {
            Sound(SOUND_REFUSED);
            return;
        }
        Sound(SOUND_ERASE);
        m_inputLine.pop_back();
        // The erasure goes through the output queue like any character, so it takes effect after
        // the character it removes has been typed out.
        Queue("\b");
        return;
    case ZQ_VK_TAB:
    case ZQ_VK_RETURN:
    {
        if (!password)
        {
            if (m_inputLine.empty())
            {
                Sound(SOUND_REFUSED);
                return;
            }
            Sound(SOUND_ACCEPT);
            // Copied before the state changes, since SetPromptState wipes the line.
            m_accountName = m_inputLine;
            SetPromptState(CONSOLE_PASSWORDPROMPT);
            return;
        }
        Sound(SOUND_ACCEPT);
        m_password = m_inputLine;
        ZQWipeString(m_inputLine);
        // Handed to the mediator, which keeps what the login needs: the console keeps nothing.
        const bool submitted = SubmitLogin();
        ZQWipeString(m_password);
        if (submitted)
            SetPromptState(CONSOLE_AUTHENTICATING);
        else
        {
            Print("\n\n");
            PrintString(180);
            Print("\n");
            SetPromptState(CONSOLE_NAMEPROMPT);
        }
        return;
    }
    case ZQ_VK_PASTE: Paste(password); return;
    default: break;
    }
    // Other control characters and what the code page cannot hold never reach the fields.
    int byte = IsControl(code) ? -1 : UnicodeToWindows1252(code);
    // A name cannot be typed with a leading blank, while in a password blanks count like any other
    // character.
    if (byte < 0 || (!password && m_inputLine.empty() && IsBlank(static_cast<char>(byte))) ||
        m_inputLine.size() >= kInputMax)
    {
        Sound(SOUND_REFUSED);
        return;
    }
    Sound(SOUND_KEY);
    AppendInput(static_cast<char>(byte), password);
}

// Callers check the length against kInputMax first, which keeps the append within the room Create
// reserved. A password shows one star for each byte, so each Backspace removes one star.
void CEdit_Console::AppendInput(char byte, bool password)
{
    m_inputLine += byte;
    Queue(password ? std::string("*") : std::string(1, byte));
}

void CEdit_Console::Paste(bool password)
{
    std::string clip;
    if (!GetUIBackend().GetClipboardText(clip))
        return;
    // One sound answers the whole paste, chosen by whether the line still had room.
    Sound(m_inputLine.size() < kInputMax ? SOUND_KEY : SOUND_REFUSED);
    // A pasted password leaves no copy behind.
    std::u32string keys = DecodeUtf8(clip);
    ZQWipeString(clip);
    // A control character ends the paste: a pasted line feed must not take half a password along,
    // nor may a character the code page cannot hold be dropped from the middle of one.
    for (char32_t cp : keys)
    {
        // What came before the stop stays in the line: pasting "abc", a line feed and "def" leaves
        // "abc", and Enter is still the player's to press.
        if (m_inputLine.size() >= kInputMax || IsControl(cp))
            break;
        int byte = UnicodeToWindows1252(cp);
        if (byte < 0)
        {
            Sound(SOUND_REFUSED);
            break;
        }
        AppendInput(static_cast<char>(byte), password);
    }
    ZQWipe(keys.data(), keys.capacity() * sizeof(char32_t));
}

// Returns whether the mediator accepted the request, not whether the login succeeded; the outcome
// arrives later in OnLoginEvent.
bool CEdit_Console::SubmitLogin()
{
    if (!m_created || !m_ownerP)
        return false;
    IZQLoginMediator* mediatorP = m_ownerP->GetMediator();
    if (!mediatorP)
        return false;
    CZQLoginObserver_PassThrough& observer = m_ownerP->GetLoginObserver();
    PointLoginObserver(observer, &CEdit_Console::OnLoginResult, this);
    // The observer stays attached after a failed login, so the flag keeps the next attempt from
    // adding it a second time.
    if (!m_observerAttached)
    {
        mediatorP->AddObserver(&observer);
        m_observerAttached = true;
    }
    ZQLoginCredentials credentials{};
    // Trims blanks at both ends of the name, which a paste can bring in. The password is passed on
    // untrimmed.
    size_t first = 0, last = m_accountName.size();
    while (first < last && IsBlank(m_accountName[first]))
        ++first;
    while (last > first && IsBlank(m_accountName[last - 1]))
        --last;
    std::string name = m_accountName.substr(first, last - first);
    // The struct starts zeroed and at most its size less one is copied, so both fields stay
    // terminated; anything longer is cut.
    memcpy(credentials.UserName, name.data(), std::min(name.size(), sizeof(credentials.UserName) - 1));
    memcpy(credentials.Password, m_password.data(), std::min(m_password.size(), sizeof(credentials.Password) - 1));
    const bool started = ZQ_SUCCEEDED(mediatorP->Login(&credentials));
    ZQWipe(&credentials, sizeof credentials);
    return started;
}

void CEdit_Console::OnLoginResult(int isError, int event, int, void* userP)
{
    if (userP)
        static_cast<CEdit_Console*>(userP)->OnLoginEvent(isError, event);
}

// Acts only while authenticating, so an event that arrives in another state changes nothing. An
// error returns to the name prompt; without one, events other than the authenticated one are
// passed over and the wait goes on.
void CEdit_Console::OnLoginEvent(int isError, int event)
{
    if (!m_created || m_promptState != CONSOLE_AUTHENTICATING || !m_ownerP)
        return;
    IZQLoginMediator* mediatorP = m_ownerP->GetMediator();
    if (!mediatorP)
        return;
    if (isError)
    {
        // Fetched before EndLoginSession is called below, as the message and the inactive-account
        // page both depend on it.
        ZQRESULT result = mediatorP->GetLastResult();
        if (result == ZQAS_ACCOUNTINACTIVE)
            m_ownerP->OpenPage(g_InactiveAccountURLVar.GetValue());
        Print(FormatLauncherString(157, LoginFailureText(result, GetUIBackend().IsCapsLockOn()).c_str()));
        Print("\n");
        EndLoginSession(mediatorP);
        SetPromptState(CONSOLE_NAMEPROMPT);
        return;
    }
    if (event != ZQLOGINEVENT_AUTHENTICATED)
        return;
    // Comes before the launcher's own event, so a crash while the launcher reacts to the login
    // already finds the account stored.
    CrashReport_OnLogin(mediatorP);
    m_ownerP->OnEvent(kEventLoggedIn);
    // Called directly because SetPromptState returns early if the event above already left the
    // console idle. Otherwise its own Detach finds the flag cleared and does nothing.
    Detach();
    SetPromptState(CONSOLE_IDLE);
}

void CEdit_Console::Detach()
{
    if (!m_observerAttached || !m_ownerP)
        return;
    if (IZQLoginMediator* mediatorP = m_ownerP->GetMediator())
        mediatorP->RemoveObserver(&m_ownerP->GetLoginObserver());
    m_observerAttached = false;
}

// Does the timed work of one frame: network while logging in, cursor blink, then typing. The blink
// waits for an empty queue, so the cursor does not toggle during typing.
void CEdit_Console::Update(float dt)
{
    if (!m_created)
        return;
    if (m_promptState == CONSOLE_AUTHENTICATING && m_ownerP)
        m_ownerP->PumpNetwork();
    // The cursor blinks only while nothing is being typed.
    if (m_cursorEnabled && m_pendingOutput.empty())
    {
        m_blinkTimer -= dt;
        if (m_blinkTimer <= 0)
        {
            m_cursorShown = !m_cursorShown;
            m_blinkTimer = kBlinkSeconds;
            m_linesValid = false;
            Invalidate();
        }
    }
    if (m_pendingOutput.empty())
    {
        m_typingIdle = true;
        return;
    }
    // Text printed after the window rested starts typing now rather than all at once.
    constexpr float kRestSeconds = 0.1f;
    // After a rest, dt covers the whole pause: five seconds would release 250 characters at once.
    // Counting it as zero starts the typing with the next frame.
    if (m_typingIdle && dt > kRestSeconds)
        dt = 0;
    m_typingIdle = false;
    // 50 characters a second however irregular the frames: what a frame leaves over carries on.
    m_typingRemainder += dt;
    // At 0.02 seconds a character, a frame of 0.05 with nothing carried over types two characters
    // and leaves 0.01 for the next.
    int n = static_cast<int>(m_typingRemainder / kSecondsPerCharacter);
    m_typingRemainder -= static_cast<float>(n) * kSecondsPerCharacter;
    size_t taken = 0;
    for (int i = 0; i < n && taken < m_pendingOutput.size(); ++i)
    {
        char ch = m_pendingOutput[taken++];
        // A single echoed key is the last of its burst, so it makes only the key sound. Erasing
        // sounds in either case.
        bool more = taken < m_pendingOutput.size();
        if (ch == '\b')
        {
            if (m_displayedText.empty())
                continue;
            m_displayedText.pop_back();
            ScrollToCaret();
            Sound(SOUND_TYPED);
            continue;
        }
        m_displayedText += ch;
        ScrollToCaret();
        // The last character of a burst is silent.
        if (more)
            Sound(SOUND_TYPED);
    }
    m_pendingOutput.erase(0, taken);
    if (taken)
    {
        m_linesValid = false;
        Invalidate();
    }
}

// Gives the seconds until Update next has typing or blinking to do, and -1 when neither is due.
// Text queued after a rest gives 0, so Update runs at once and clears the idle flag.
float CEdit_Console::GetNextUpdateDelay() const
{
    if (!m_created)
        return -1;
    if (!m_pendingOutput.empty())
        return m_typingIdle ? 0 : std::max(kSecondsPerCharacter - m_typingRemainder, 0.0f);
    return m_cursorEnabled ? std::max(m_blinkTimer, 0.0f) : -1;
}

// Lines wraps to this width and OnPaint draws into this rectangle, so the two agree on the
// margins.
ZQRect CEdit_Console::TextRect() const
{
    ZQRect r = GetClientRect();
    return ZQRect{r.left + 4, r.top + 2, r.right - 4, r.bottom - 2};
}

const ZQTextLines& CEdit_Console::Lines()
{
    if (m_linesValid)
        return m_lines;
    // Paragraphs wrap on their own, and text is only added or erased at the end: the lines of
    // everything before the last line feed are kept, and only the last paragraph is wrapped again.
    std::string text = ControlText();
    // The last feed belongs to neither part: "abc", a feed and "def" split into "abc" and "def",
    // and their lines are joined again below.
    size_t feed = text.rfind('\n');
    size_t prefix = feed == std::string::npos ? 0 : feed;
    int width = TextRect().Width();
    if (m_prefix.size() != prefix || text.compare(0, prefix, m_prefix) != 0 || m_prefixWidth != width)
    {
        m_prefix = text.substr(0, prefix);
        m_prefixWidth = width;
        m_prefixLines = feed == std::string::npos ? ZQTextLines{} : WrapText(Windows1252ToUtf8(m_prefix), kConsoleFont, width);
    }
    m_lines = m_prefixLines;
    ZQTextLines last =
        WrapText(Windows1252ToUtf8(feed == std::string::npos ? text : text.substr(feed + 1)), kConsoleFont, width);
    // Taken from the last paragraph because without a line feed m_prefixLines is a default object
    // that was never measured.
    m_lines.m_lineHeight = last.m_lineHeight;
    m_lines.m_lines.insert(m_lines.m_lines.end(), last.m_lines.begin(), last.m_lines.end());
    m_linesValid = true;
    return m_lines;
}

void CEdit_Console::ScrollToCaret()
{
    // The caret sits at the end of the text: keep its line within twelve lines of the top.
    m_linesValid = false;
    bool shown = m_cursorShown;
    m_cursorShown = false;
    int line = Lines().Count() - 1;
    m_cursorShown = shown;
    m_linesValid = false;
    if (m_firstLine + kScrollLines < line)
        m_firstLine = line - kScrollLines;
}

void CEdit_Console::OnPaint(CZQDC& dc)
{
    dc.FillSolidRect(GetClientRect(), kConsoleField);
    dc.DrawTextLines(Lines(), m_firstLine, TextRect(), kConsoleText, kConsoleFont);
}
