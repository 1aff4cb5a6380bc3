// The login console without a display: a small frame as its owner that records sounds, pages and
// events, a mediator that records logins and answers from its fields, the recording backend for the
// clipboard and Caps Lock, and frames of chosen lengths for the typewriter and the cursor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "launcher/crashreport.h"
#include "launcher/editconsole.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqcrypto/tests/memoryscan.h"
#include "libzqcrypto/zqsecret.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

class CFakeMediator : public CZQLoginMediator
{
public:
    int AddObserver(IZQLoginObserver* observerP) override
    {
        m_observers.push_back(observerP);
        return 0;
    }
    int RemoveObserver(IZQLoginObserver* observerP) override
    {
        std::erase(m_observers, observerP);
        return 0;
    }
    ZQRESULT Login(const ZQLoginCredentials* credentialsP) override
    {
        // For the tests of what stays in memory: only the password's length, no copy.
        m_logins.emplace_back(credentialsP->UserName, m_recordLengths ? std::to_string(std::strlen(credentialsP->Password))
                                                                      : std::string(credentialsP->Password));
        return m_loginResult;
    }
    void Logout() override { ++m_logouts; }
    ZQRESULT GetLastResult() override { return m_lastResult; }
    const char* GetAccountName() override { return "crashname"; }
    const char* GetPassword() override { return "crashword"; }
    bool HasSecurIdTokencode() override { return true; }

    std::vector<IZQLoginObserver*> m_observers;
    std::vector<std::pair<std::string, std::string>> m_logins;
    ZQRESULT m_loginResult = ZQ_OK;
    ZQRESULT m_lastResult = ZQ_OK;
    int m_logouts = 0;
    bool m_recordLengths = false;
};

// The main window's part: a frame that owns the console and records what the console asks of it.
class CHost : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    explicit CHost(IZQLoginMediator* mediatorP) : m_mediatorP(mediatorP) {}
    ~CHost() override { DestroyWindow(); }

    void OnEvent(int event, bool) override { m_events.push_back(event); }
    IZQLoginMediator* GetMediator() override { return m_mediatorP; }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_observer; }
    void PumpNetwork() override { ++m_pumps; }
    void PlayInterfaceSound(int sound) override { m_sounds.push_back(sound); }
    void OpenPage(const char* urlP) override { m_pages.push_back(urlP ? urlP : ""); }

    std::vector<int> TakeSounds()
    {
        std::vector<int> s;
        s.swap(m_sounds);
        return s;
    }

    IZQLoginMediator* m_mediatorP;
    CZQLoginObserver_PassThrough m_observer{nullptr, nullptr, nullptr};
    std::vector<int> m_events, m_sounds;
    std::vector<std::string> m_pages;
    int m_pumps = 0;
};

// n key clicks, then a refusal.
std::vector<int> KeysThenRefusal(size_t n)
{
    std::vector<int> sounds(n, 5);
    sounds.push_back(3);
    return sounds;
}

std::string Text(uint32_t id)
{
    return LoadLauncherString(id);
}

class EditConsoleTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        g_LauncherStart.Reset();
        ASSERT_TRUE(m_host.Create("console", ZQRect::FromSize(0, 0, 501, 400)));
        ASSERT_TRUE(m_console.Create(12, 48, 477, 232, &m_host));
        m_console.ShowWindow(ZQ_SW_SHOW);
    }
    void TearDown() override { g_LauncherStart.Reset(); }

    void Type(const std::u32string& text)
    {
        for (char32_t c : text)
            m_console.OnConsoleChar(static_cast<unsigned>(c));
    }
    void TypeOut()
    {
        for (int i = 0; i < 100000 && !m_console.IsTypingDone(); ++i)
            m_console.Update(0.02f);
    }
    // To the password prompt with a name typed and accepted.
    void ToPassword(const std::u32string& name = U"tester")
    {
        m_console.SetPromptState(CONSOLE_NAMEPROMPT);
        Type(name + U"\r");
        ASSERT_EQ(m_console.GetPromptState(), CONSOLE_PASSWORDPROMPT);
    }
    // A cleared console at one of the two prompts.
    void AtPrompt(bool password)
    {
        m_console.Clear();
        if (password)
            ToPassword();
        else
            m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    }
    void ToAuthenticating()
    {
        ToPassword();
        Type(U"pw\r");
        ASSERT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);
    }

    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    CFakeMediator m_mediator;
    CHost m_host{&m_mediator};
    CEdit_Console m_console;
};

// ---- Prompts -------------------------------------------------------------------------------------

TEST_F(EditConsoleTest, PromptChangesPrintALineFeedFirstAndTheSamePromptNothing)
{
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    EXPECT_EQ(m_console.GetAllText(), "\n" + Text(151) + " ");
    EXPECT_TRUE(m_console.IsCursorEnabled());
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    EXPECT_EQ(m_console.GetAllText(), "\n" + Text(151) + " ");

    Type(U"ab\t");
    EXPECT_EQ(m_console.GetAccountName(), "ab");
    EXPECT_EQ(m_console.GetAllText(), "\n" + Text(151) + " ab\n" + Text(152) + " ");
    Type(U"pw\r");
    EXPECT_EQ(m_console.GetAllText(), "\n" + Text(151) + " ab\n" + Text(152) + " **\n\n" + Text(156));
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);

    // Idle ends the cursor and lets the observer go.
    EXPECT_TRUE(m_console.IsObserverAttached());
    m_console.SetPromptState(CONSOLE_IDLE);
    EXPECT_FALSE(m_console.IsCursorEnabled());
    EXPECT_FALSE(m_console.IsObserverAttached());
    EXPECT_TRUE(m_mediator.m_observers.empty());

    // Clear empties everything without a line feed.
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    m_console.Clear();
    EXPECT_EQ(m_console.GetAllText(), "");
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_IDLE);
    EXPECT_FALSE(m_console.IsCursorShown());
}

TEST_F(EditConsoleTest, NothingHappensBeforeCreate)
{
    CEdit_Console console;
    EXPECT_FALSE(console.Print("x"));
    EXPECT_FALSE(console.PrintString(151));
    console.SetPromptState(CONSOLE_NAMEPROMPT);
    console.OnConsoleChar('a');
    console.Update(1.0f);
    EXPECT_EQ(console.GetPromptState(), CONSOLE_IDLE);
    EXPECT_EQ(console.GetAllText(), "");
    // An id the table does not hold prints nothing.
    EXPECT_FALSE(m_console.PrintString(99999));
}

// ---- Typing --------------------------------------------------------------------------------------

TEST_F(EditConsoleTest, TypingRulesAtBothPrompts)
{
    const std::u32string name31(31, U'n');
    struct SCase
    {
        const char* m_name;
        bool m_password;
        std::u32string m_typed;
        std::vector<int> m_sounds;
        std::string m_input; // bytes of Windows-1252
        std::string m_echo;  // what the prompt printed (UTF-8)
    };
    const SCase cases[] = {
        {"escape is refused", false, U"\x1b", {3}, "", ""},
        {"backspace on nothing is refused", false, U"\b", {3}, "", ""},
        {"backspace erases", false, U"ab\b", {5, 5, 4}, "a", "ab\b"},
        {"leading space refused, inner space kept", false, U" a b", {3, 5, 5, 5}, "a b", "a b"},
        {"enter on an empty name refused", false, U"\r", {3}, "", ""},
        {"the 32nd character refused", false, name31 + U"x", KeysThenRefusal(31),
         std::string(31, 'n'), std::string(31, 'n')},
        {"other control characters refused", false, U"\x01\x7f\x1a", {3, 3, 3}, "", ""},
        {"Latin-1 letters are single bytes", false, U"\u00e9", {5}, "\xe9", "\u00e9"},
        {"the euro sign is byte 0x80", false, U"\u20ac", {5}, "\x80", "\u20ac"},
        {"characters the code page lacks are refused", false, U"a\u4e2d\u0100\u0085", {5, 3, 3, 3}, "a", "a"},
        {"password: leading space kept and hidden", true, U" p", {5, 5}, " p", "**"},
        {"password: escape refused", true, U"\x1b", {3}, "", ""},
        {"password: backspace erases a star", true, U"ab\b", {5, 5, 4}, "a", "**\b"},
        {"password: the 32nd character refused", true, name31 + U"x", KeysThenRefusal(31),
         std::string(31, 'n'), std::string(31, '*')},
        {"password: foreign characters refused", true, U"\u4e2d", {3}, "", ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        AtPrompt(c.m_password);
        std::string before = m_console.GetAllText();
        m_host.TakeSounds();
        Type(c.m_typed);
        EXPECT_EQ(m_host.TakeSounds(), c.m_sounds);
        EXPECT_EQ(m_console.GetInputLine(), c.m_input);
        EXPECT_EQ(m_console.GetAllText(), before + c.m_echo);
        EXPECT_EQ(m_console.GetPromptState(), c.m_password ? CONSOLE_PASSWORDPROMPT : CONSOLE_NAMEPROMPT);
    }
    EXPECT_TRUE(m_mediator.m_logins.empty());
}

TEST_F(EditConsoleTest, CharactersOutsideThePromptsAreIgnored)
{
    for (int state : {CONSOLE_IDLE, CONSOLE_AUTHENTICATING})
    {
        m_console.Clear();
        if (state == CONSOLE_AUTHENTICATING)
            ToAuthenticating();
        std::string before = m_console.GetAllText();
        m_host.TakeSounds();
        Type(U"ab\r\x1b");
        EXPECT_TRUE(m_host.TakeSounds().empty());
        EXPECT_EQ(m_console.GetAllText(), before);
    }
}

TEST_F(EditConsoleTest, TheNameSentIsTrimmedAndThePasswordKeptAsTyped)
{
    // Pasted text skips the leading-space rule, so a name can start with a space.
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    m_backend.SetClipboardText("  b\u00f6b  ");
    m_console.OnConsoleChar(ZQ_VK_PASTE);
    Type(U"\r p w \u20ac\r");
    ASSERT_EQ(m_mediator.m_logins.size(), 1u);
    EXPECT_EQ(m_mediator.m_logins[0].first, "b\xf6" "b");
    EXPECT_EQ(m_mediator.m_logins[0].second, " p w \x80");
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);
    EXPECT_EQ(m_mediator.m_observers.size(), 1u);

    // 31 two-byte characters of UTF-8 are 31 bytes in the field, all of them sent.
    m_console.Clear();
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    std::u32string keys(32, U'\u00e9');
    keys += U'\r';
    keys.append(31, U'\u00fc');
    keys += U'\r';
    Type(keys);
    ASSERT_EQ(m_mediator.m_logins.size(), 2u);
    EXPECT_EQ(m_mediator.m_logins[1].first, std::string(31, '\xe9'));
    EXPECT_EQ(m_mediator.m_logins[1].second, std::string(31, '\xfc'));
    // The observer was added once.
    EXPECT_EQ(m_mediator.m_observers.size(), 1u);
}

TEST_F(EditConsoleTest, ARefusedRequestSaysSoAndPromptsForTheNameAgain)
{
    m_mediator.m_loginResult = ZQ_INVALIDPARAMS;
    ToPassword();
    m_host.TakeSounds();
    std::string before = m_console.GetAllText();
    // Enter on an empty password still submits.
    Type(U"\r");
    EXPECT_EQ(m_host.TakeSounds(), std::vector<int>{0});
    ASSERT_EQ(m_mediator.m_logins.size(), 1u);
    EXPECT_EQ(m_mediator.m_logins[0].second, "");
    EXPECT_EQ(m_console.GetAllText(), before + "\n\n" + Text(180) + "\n\n" + Text(151) + " ");
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_NAMEPROMPT);
    EXPECT_EQ(m_console.GetAccountName(), "");
}

TEST_F(EditConsoleTest, CommandLineAccountLogsInOnceWithoutAKey)
{
    strcpy(g_LauncherStart.m_quickUser, "quick");
    strcpy(g_LauncherStart.m_quickPassword, "pass word");
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    ASSERT_EQ(m_mediator.m_logins.size(), 1u);
    EXPECT_EQ(m_mediator.m_logins[0], (std::pair<std::string, std::string>{"quick", "pass word"}));
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);
    EXPECT_EQ(g_LauncherStart.m_quickUser[0], 0);
    EXPECT_EQ(g_LauncherStart.m_quickPassword[0], 0);
    // A failure brings the prompt back and waits for the player.
    m_mediator.m_lastResult = ZQAS_USERNAMEPASSWORDMISMATCH;
    m_host.m_observer.OnLoginError(ZQLOGINERROR_AUTHENTICATIONFAILED);
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_NAMEPROMPT);
    EXPECT_EQ(m_mediator.m_logins.size(), 1u);
}

// Once the password has been handed to the mediator, the console keeps no copy of it anywhere in
// the process's memory: not in its fields, its typed line, the credential record it filled, nor the
// command line's buffer it typed from. The password is only ever held here masked.
TEST_F(EditConsoleTest, NoCopyOfThePasswordStaysOnceItIsHandedOver)
{
    m_mediator.m_recordLengths = true;
    std::mt19937 random{std::random_device{}()};
    static const char kLetters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    struct Way
    {
        const char* name;
        size_t length;
        bool commandLine;
    };
    for (const Way& way : {Way{"typed", 20, false}, Way{"typed, short", 9, false}, Way{"command line", 25, true}})
    {
        SCOPED_TRACE(way.name);
        zqtest::MaskedSecret secret;
        for (size_t i = 0; i < way.length; ++i)
            secret.bytes.push_back(uint8_t(i < 2 ? "Zq"[i] : kLetters[random() % (sizeof kLetters - 1)]) ^ secret.mask);
        m_console.Clear();
        if (way.commandLine)
        {
            strcpy(g_LauncherStart.m_quickUser, "quick");
            for (size_t i = 0; i < secret.bytes.size(); ++i)
                g_LauncherStart.m_quickPassword[i] = char(secret.bytes[i] ^ secret.mask);
            g_LauncherStart.m_quickPassword[secret.bytes.size()] = 0;
            m_console.SetPromptState(CONSOLE_NAMEPROMPT);
        }
        else
        {
            ToPassword();
            for (uint8_t b : secret.bytes)
                m_console.OnConsoleChar(uint8_t(b ^ secret.mask));
            m_console.OnConsoleChar(ZQ_VK_RETURN);
        }
        ASSERT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);
        ASSERT_FALSE(m_mediator.m_logins.empty());
        EXPECT_EQ(m_mediator.m_logins.back().second, std::to_string(way.length));
        const std::vector<zqtest::SecretHit> hits = zqtest::FindSecretInMemory(getpid(), secret);
        EXPECT_TRUE(hits.empty()) << zqtest::Describe(hits);
        m_console.SetPromptState(CONSOLE_IDLE);
        // The scan sees the heap: a copy made now is found.
        std::string planted(64, ' ');
        for (size_t i = 0; i < secret.bytes.size(); ++i)
            planted[i] = char(secret.bytes[i] ^ secret.mask);
        EXPECT_EQ(zqtest::FindSecretInMemory(getpid(), secret).size(), 1u);
        ZQWipeString(planted);
    }
}

// ---- Paste ---------------------------------------------------------------------------------------

TEST_F(EditConsoleTest, PasteStopsAtEveryControlCharacterAndWhatTheCodePageLacks)
{
    struct SCase
    {
        const char* m_name;
        bool m_password;
        std::string m_typedFirst;
        std::string m_clipboard; // UTF-8
        std::vector<int> m_sounds;
        std::string m_input;
    };
    const SCase cases[] = {
        {"carriage return ends it", false, "", "abc\rdef", {5}, "abc"},
        {"line feed ends it", true, "", "abc\ndef", {5}, "abc"},
        {"NUL ends it", true, "", std::string("ab\0cd", 5), {5}, "ab"},
        {"any other control character ends it", false, "", "ab\x01" "cd", {5}, "ab"},
        {"delete ends it", false, "", "ab\x7f" "cd", {5}, "ab"},
        {"tab and escape end it", true, "", "a\tb\x1b" "c", {5}, "a"},
        {"leading spaces are pasted", false, "", "  x", {5}, "  x"},
        {"mapped to the code page", false, "", "\u00e9\u20ac\u2122", {5}, "\xe9\x80\x99"},
        {"a character the code page lacks ends it with a refusal", true, "", "ab\u4e2d" "cd", {5, 3}, "ab"},
        {"malformed UTF-8 ends it", false, "", "ab\xff" "cd", {5, 3}, "ab"},
        {"only up to 31 bytes", false, std::string(29, 'k'), "xyz", {5}, std::string(29, 'k') + "xy"},
        {"a full line refuses", true, std::string(31, 'k'), "xyz", {3}, std::string(31, 'k')},
        {"an empty clipboard", false, "", "", {5}, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        AtPrompt(c.m_password);
        // The first characters arrive as a paste too, so a leading space is allowed.
        if (!c.m_typedFirst.empty())
        {
            m_backend.SetClipboardText(c.m_typedFirst);
            m_console.OnConsoleChar(ZQ_VK_PASTE);
        }
        std::string before = m_console.GetAllText();
        m_host.TakeSounds();
        m_backend.SetClipboardText(c.m_clipboard);
        m_console.OnConsoleChar(ZQ_VK_PASTE);
        EXPECT_EQ(m_host.TakeSounds(), c.m_sounds);
        EXPECT_EQ(m_console.GetInputLine(), c.m_input);
        std::string pasted = c.m_input.substr(std::min(c.m_input.size(), c.m_typedFirst.size()));
        EXPECT_EQ(m_console.GetAllText(),
                  before + (c.m_password ? std::string(pasted.size(), '*') : Windows1252ToUtf8(pasted)));
        // Nothing was submitted by a pasted line end.
        EXPECT_EQ(m_console.GetPromptState(), c.m_password ? CONSOLE_PASSWORDPROMPT : CONSOLE_NAMEPROMPT);
    }
    EXPECT_TRUE(m_mediator.m_logins.empty());
}

TEST_F(EditConsoleTest, CodePageRoundTrip)
{
    for (int b = 0; b < 256; ++b)
    {
        std::string byte(1, static_cast<char>(b));
        std::string utf8 = Windows1252ToUtf8(byte);
        // The bytes the code page leaves undefined are the C1 controls of their value.
        bool hole = b == 0x81 || b == 0x8d || b == 0x8f || b == 0x90 || b == 0x9d;
        if (hole)
        {
            EXPECT_EQ(utf8, std::string({char(0xC2), char(b)})) << b;
        }
        EXPECT_EQ(Utf8ToWindows1252(utf8), byte) << b;
    }
    EXPECT_EQ(Utf8ToWindows1252("a\u4e2d\xc0\x80z"), "a???z");
    EXPECT_EQ(UnicodeToWindows1252(0x80), -1);
    EXPECT_EQ(UnicodeToWindows1252(0x178), 0x9f);
}

// ---- Results -------------------------------------------------------------------------------------

TEST_F(EditConsoleTest, FailureTextsByLastResult)
{
    struct SCase
    {
        ZQRESULT m_result;
        bool m_capsLock;
        std::string m_text;
    };
    const SCase cases[] = {
        {ZQTCP_CONNREFUSED, false, Text(124)},
        {ZQTCP_HOSTUNREACH, false, Text(182)},
        {ZQAS_USERNAMEPASSWORDMISMATCH, false, Text(114)},
        {ZQAS_USERNAMEPASSWORDMISMATCH, true, Text(225)},
        {ZQAS_ACCOUNTISBANNED, true, Text(274)},
        {ZQAS_ACCOUNTINUSE, false, Text(115)},
        {ZQAS_ACCOUNTINACTIVE, false, Text(128)},
        {ZQAS_ADMINNOTINSECUREZONE, false, Text(213)},
        {ZQAS_MISSINGORINVALIDTOKENCODE, false, Text(215)},
        {ZQAS_INCORRECTTOKENCODE, false, Text(214)},
        {ZQAS_SECURIDSUPPORTDISABLED, false, Text(218)},
        {ZQAS_RADIUSTIMEOUT, false, Text(217)},
        {ZQAS_RADIUSMAXATTEMPTS, false, Text(216)},
        {ZQAS_DATABASECONNDOWN, false, Text(116)},
        {ZQAS_INCOMPATIBLECLIENTVERSION, false, Text(117)},
        {ZQLO_SERVERREQUESTTIMEDOUT, false, Text(146)},
        {ZQLO_ALREADYLOGGEDIN, false, Text(219)},
        {ZQLO_CERTVERIFYFAILED, false, Text(221)},
        {ZQLO_NOQORLSUB, false, Text(226)},
        {ZQLO_NEXT_PASSCODE, false, Text(228)},
        {ZQLO_NEW_PIN_REQUESTED, false, Text(229)},
        {ZQLO_NEW_PIN_REJECTED, false, Text(231)},
        {ZQLO_NEW_PIN_ACCEPTED, false, Text(230)},
        {ZQAUTH_AUTHKEYSIGINVALID, false, Text(220)},
        // A link lost or a reply the client cannot read: a sentence, never the code's name.
        {ZQ_ERROR, false, Text(182)},
        {ZQLO_UNEXPECTEDAUTHMSG, false, Text(221)},
        {ZQLO_UNEXPECTEDMARGINMSG, false, Text(221)},
        {ZQAS_CHARACTERLIMITREACHED, false, "(AS_CHARACTERLIMITREACHED)"},
        {ZQMakeResult(0x55, false, 0x1234), false, "(UNKNOWN ZQRESULT)"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(CResultNameArrayItem::GetResultName(c.m_result));
        EXPECT_EQ(LoginFailureText(c.m_result, c.m_capsLock), c.m_text);
        m_console.Clear();
        ToAuthenticating();
        m_backend.SetCapsLock(c.m_capsLock);
        m_mediator.m_lastResult = c.m_result;
        m_host.m_pages.clear();
        int logouts = m_mediator.m_logouts;
        CrashReport_SetParams(nullptr, nullptr, "crashname", "crashword", false);
        std::string before = m_console.GetAllText();
        // Whatever the error number: the last result picks the text.
        m_host.m_observer.OnLoginError(ZQLOGINERROR_AUTHCONNECTFAILED);
        EXPECT_EQ(m_console.GetAllText(),
                  before + FormatLauncherString(157, c.m_text.c_str()) + "\n\n" + Text(151) + " ");
        EXPECT_EQ(m_mediator.m_logouts, logouts + 1);
        // The failed login's account is not handed to a crash report.
        EXPECT_STREQ(CrashReport_GetParams().m_username, "");
        EXPECT_STREQ(CrashReport_GetPassword(), "");
        EXPECT_EQ(m_console.GetPromptState(), CONSOLE_NAMEPROMPT);
        // The observer stays for the next try.
        EXPECT_TRUE(m_console.IsObserverAttached());
        EXPECT_EQ(m_host.m_pages, c.m_result == ZQAS_ACCOUNTINACTIVE
                                      ? std::vector<std::string>{g_InactiveAccountURLVar.GetValue()}
                                      : std::vector<std::string>{});
    }
    m_backend.SetCapsLock(false);
}

TEST_F(EditConsoleTest, AuthenticatedHandsTheAccountOverAndGoesIdle)
{
    ToAuthenticating();
    CrashReport_SetParams(nullptr, nullptr, "", "", false);
    // Other events and errors before the authenticated event change nothing.
    m_host.m_observer.OnLoginEvent(ZQLOGINEVENT_AUTHCONNECTED);
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_AUTHENTICATING);
    m_host.m_observer.OnLoginEvent(ZQLOGINEVENT_AUTHENTICATED);
    EXPECT_STREQ(CrashReport_GetParams().m_username, "crashname");
    EXPECT_STREQ(CrashReport_GetPassword(), "crashword");
    EXPECT_TRUE(CrashReport_GetParams().m_promptForSecurId);
    EXPECT_EQ(m_host.m_events, std::vector<int>{7});
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_IDLE);
    EXPECT_FALSE(m_console.IsObserverAttached());
    EXPECT_TRUE(m_mediator.m_observers.empty());
    // Late news finds the console idle and does nothing.
    m_mediator.m_lastResult = ZQAS_ACCOUNTINUSE;
    std::string after = m_console.GetAllText();
    m_host.m_observer.OnLoginError(ZQLOGINERROR_AUTHENTICATIONFAILED);
    EXPECT_EQ(m_console.GetAllText(), after);
    EXPECT_EQ(m_mediator.m_logouts, 0);
}

TEST_F(EditConsoleTest, TheNetworkIsPumpedOnlyWhileAuthenticating)
{
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    m_console.Update(0.01f);
    EXPECT_EQ(m_host.m_pumps, 0);
    Type(U"a\rb\r");
    m_console.Update(0.01f);
    m_console.Update(0.01f);
    EXPECT_EQ(m_host.m_pumps, 2);
}

// ---- Typewriter, cursor, scrolling ----------------------------------------------------------------

TEST_F(EditConsoleTest, TypewriterCarriesRemaindersAndTheLastCharacterIsSilent)
{
    m_console.Print("0123456789");
    m_host.TakeSounds();
    m_console.Update(0.05f);
    EXPECT_EQ(m_console.GetDisplayedText(), "01");
    EXPECT_NEAR(m_console.GetTypingRemainder(), 0.01f, 1e-5);
    EXPECT_EQ(m_host.TakeSounds(), (std::vector<int>{1, 1}));
    m_console.Update(0.01f);
    EXPECT_EQ(m_console.GetDisplayedText(), "012");
    // The rest in one long frame: every character but the last one sounds.
    m_console.Update(1.0f);
    EXPECT_EQ(m_console.GetDisplayedText(), "0123456789");
    EXPECT_EQ(m_host.TakeSounds(), std::vector<int>(7, 1));

    // Irregular frames still type 50 characters a second.
    m_console.Clear();
    m_console.Print(std::string(200, 'x'));
    for (int i = 0; i < 143; ++i)
        m_console.Update(0.007f);
    EXPECT_NEAR(static_cast<int>(m_console.GetDisplayedText().size()), 50, 1);

    // A backspace erases what was typed and sounds; with nothing to erase it is used up silently.
    m_console.Clear();
    m_console.Print("\bab\b");
    m_host.TakeSounds();
    m_console.Update(0.08f);
    EXPECT_EQ(m_console.GetDisplayedText(), "a");
    EXPECT_EQ(m_host.TakeSounds(), (std::vector<int>{1, 1, 1}));
}

TEST_F(EditConsoleTest, TheNextUpdateIsDueForTypingAndBlinkingAndTextAfterARestStartsThen)
{
    // Nothing printed and no prompt: the console needs no frame.
    EXPECT_LT(m_console.GetNextUpdateDelay(), 0);
    m_console.Print("abc");
    EXPECT_EQ(m_console.GetNextUpdateDelay(), 0);
    // The window rested for seconds before the frame that follows the print: typing starts there.
    m_console.Update(3.0f);
    EXPECT_EQ(m_console.GetDisplayedText(), "");
    EXPECT_NEAR(m_console.GetNextUpdateDelay(), CEdit_Console::kSecondsPerCharacter, 1e-5);
    m_console.Update(0.03f);
    EXPECT_EQ(m_console.GetDisplayedText(), "a");
    EXPECT_NEAR(m_console.GetNextUpdateDelay(), 0.01f, 1e-5);
    TypeOut();
    EXPECT_LT(m_console.GetNextUpdateDelay(), 0);

    // At a prompt the cursor's next blink is due.
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    TypeOut();
    m_console.Update(0.1f);
    float delay = m_console.GetNextUpdateDelay();
    EXPECT_GT(delay, 0);
    EXPECT_LE(delay, CEdit_Console::kBlinkSeconds);
}

TEST_F(EditConsoleTest, CursorBlinksOnlyWhenNothingIsPending)
{
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    TypeOut();
    std::string shown = m_console.GetDisplayedText();
    // The cursor does not move while the prompt types out, then shows at once.
    m_console.Update(0.001f);
    EXPECT_TRUE(m_console.IsCursorShown());
    EXPECT_EQ(m_console.GetControlText(), shown + "_");
    m_console.Update(0.29f);
    EXPECT_TRUE(m_console.IsCursorShown());
    m_console.Update(0.02f);
    EXPECT_FALSE(m_console.IsCursorShown());
    EXPECT_EQ(m_console.GetControlText(), shown);
    m_console.Update(0.3f);
    EXPECT_TRUE(m_console.IsCursorShown());

    // Typing freezes the blink; the cursor stays behind the text as it grows.
    Type(U"abcdefghij");
    for (int i = 0; i < 9; ++i)
    {
        m_console.Update(0.02f);
        EXPECT_TRUE(m_console.IsCursorShown()) << i;
        EXPECT_EQ(m_console.GetControlText(), m_console.GetDisplayedText() + "_");
    }
    m_console.Update(1.0f);
    // The queue emptied in that frame; the blink resumes on the next.
    EXPECT_TRUE(m_console.IsCursorShown());
    m_console.Update(0.3f);
    EXPECT_FALSE(m_console.IsCursorShown());

    // No cursor without a prompt.
    m_console.Clear();
    m_console.Print("x");
    for (int i = 0; i < 50; ++i)
        m_console.Update(0.1f);
    EXPECT_FALSE(m_console.IsCursorShown());
}

TEST_F(EditConsoleTest, ScrollingKeepsTheCaretWithinTwelveLines)
{
    for (int i = 0; i < 12; ++i)
        m_console.Print("line " + std::to_string(i) + "\n");
    TypeOut();
    // Thirteen lines (the last one empty) all fit.
    EXPECT_EQ(m_console.GetFirstVisibleLine(), 0);
    m_console.Print("x");
    TypeOut();
    EXPECT_EQ(m_console.GetFirstVisibleLine(), 0);
    m_console.Print("\n");
    TypeOut();
    EXPECT_EQ(m_console.GetFirstVisibleLine(), 1);
    // A long line wraps onto lines of its own, and they count.
    m_console.Print(std::string(400, 'w'));
    TypeOut();
    ZQTextLines lines = WrapText(m_console.GetDisplayedText(), ZQFont{"Lucida Sans Unicode", 16, 700}, 469);
    EXPECT_GT(lines.Count(), 15);
    EXPECT_EQ(m_console.GetFirstVisibleLine(), lines.Count() - 1 - CEdit_Console::kScrollLines);
    // Erasing never scrolls back up.
    int first = m_console.GetFirstVisibleLine();
    m_console.Print(std::string(300, '\b'));
    TypeOut();
    EXPECT_EQ(m_console.GetFirstVisibleLine(), first);
}

TEST_F(EditConsoleTest, PaintDrawsTheVisibleLinesFromTheFirstOne)
{
    for (int i = 0; i < 20; ++i)
        m_console.Print("row" + std::to_string(i) + "\n");
    TypeOut();
    CZQImage target(501, 400);
    CZQImageDC dc(target);
    m_console.OnPaint(dc);
    std::vector<CZQImageDC::SOp> texts = dc.TextOps();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().m_text, "row" + std::to_string(m_console.GetFirstVisibleLine()));
    EXPECT_EQ(texts.front().m_colour, RGB(82, 198, 87));
    EXPECT_EQ(texts.front().m_font.m_weight, 700);

    // Long paragraphs, erasing back over a line feed and typing on: what is painted is the whole
    // text wrapped afresh.
    m_console.Print(std::string(150, 'p') + " " + std::string(90, 'q') + "\nshort\n" + std::string(7, '\b') +
                    " tail words that wrap " + std::string(120, 't'));
    TypeOut();
    ZQTextLines expected =
        WrapText(m_console.GetControlText(), ZQFont{"Lucida Sans Unicode", 16, 700}, 469);
    dc.ClearOps();
    m_console.OnPaint(dc);
    texts = dc.TextOps();
    int first = m_console.GetFirstVisibleLine();
    ASSERT_EQ(static_cast<int>(texts.size()), expected.Count() - first);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i].m_text, expected.m_lines[static_cast<size_t>(first) + i]) << i;
}

} // namespace
