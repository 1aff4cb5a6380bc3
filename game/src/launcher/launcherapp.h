// CLauncherApp: the launcher program's start-up on the main thread: the single-instance and parent
// checks, the error log, the command line, the self-clone into zorvan.exe, and in the clone the
// networking, the user interface and the game client, then the exit step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "libzqbase/consolevar.h"

class IZQLoginMediator;
class IZQTCPEngine;

// Size of each quick-login text buffer; a value holds at most 255 characters.
constexpr size_t LAUNCHER_QUICKLOGIN_SIZE = 256;

// The quick-login password's buffer (LAUNCHER_QUICKLOGIN_SIZE bytes): one per process, in secret
// storage where it can be had, so no dump carries it. Every start state points at it: making one
// leaves the password as it is, and only CLauncherStartState::Reset wipes it.
char* LauncherQuickPasswordBuffer();

// Start-up state: set on the main thread before the user-interface thread exists, read afterwards
// (the relaunch and play flags are written by the user-interface side and read after it ended).
struct CLauncherStartState
{
    bool m_clone = false;
    bool m_recover = false;
    bool m_justPatch = false;
    bool m_showTerms = true;
    bool m_quickLogin = false;
    char m_quickUser[LAUNCHER_QUICKLOGIN_SIZE] = {};
    char* m_quickPassword = LauncherQuickPasswordBuffer();
    char m_quickCharacter[LAUNCHER_QUICKLOGIN_SIZE] = {};
    bool m_runSettingsAutoDetection = false;
    bool m_relaunch = false;
    bool m_play = false;

    // Back to a fresh start: every field to its default and the password's bytes zeroed.
    void Reset();
};
extern CLauncherStartState g_LauncherStart;

// The environment variable that carries a quick-login password to the clone and to a restarted
// launcher, in place of -pwd on their command lines (which every user of the machine may read);
// the started program reads it once, wipes it and removes it from its environment.
constexpr char LAUNCHER_PASSWORD_ENV[] = "ZQLAUNCHER_PWD";

extern CConsoleString g_LauncherErrorLogFileVar;  // LauncherErrorLogFile
extern CConsoleString g_CrashDumpPrefixVar;       // CrashDumpPrefix

// The login mediator ("IZQLoginMediator.Default"), filled by the interface database.
extern IZQLoginMediator* g_LauncherLoginMediatorP;
// A login ends (it failed, or its world list was lost): the mediator (when there is one) logs out
// and the crash report forgets the account, so a crash from now on hands over none.
void EndLoginSession(IZQLoginMediator* mediatorP);
// The TCP engine, from StartNetworking to StopNetworking.
extern IZQTCPEngine* g_LauncherEngineP;

// While on, an exit() anywhere in the process (a game client ending the game its own way, a library
// giving up) ends the process at once with its code: the destructors of the static objects, which
// the engine's threads, the mediator's links and a client kept loaded may still be using, do not
// run. Turning it on registers the ending again, so it comes before the destructors of every static
// object built so far. Off once the exit step has stopped all of that.
void SetQuickExit(bool on);

// The launcher's one message box: caption string 170; OK with the exclamation icon, or OK/Cancel
// with the question icon when a choice is asked. The text is also logged (channel 1, level 5).
// False only when a choice was asked and the player cancelled. Any thread may call it.
bool ShowLauncherMessage(const char* textP, bool askChoice = false);

// The settings auto-detection rule for a settings file: run when it is missing, or when its date
// (UTC) is before 25 April 2005 and `now` is 25 April 2005 or later.
bool DecideSettingsAutoDetection(const char* pathP, time_t now);

class CLauncherApp
{
public:
    CLauncherApp() = default;
    ~CLauncherApp();
    CLauncherApp(const CLauncherApp&) = delete;
    CLauncherApp& operator=(const CLauncherApp&) = delete;

    // The whole program. Returns false always: all work is done here.
    bool InitInstance(int argc, const char* const* argv);
    // The program's own argument vector: a password word on it is wiped once it has been taken,
    // so neither /proc/<pid>/cmdline nor a dump of the stack shows it.
    bool InitInstance(int argc, char** argv);
    // The process's exit status after InitInstance: 1 when the start ended in a refusal or a failure
    // (a message box, or console variables that could not be set), else 0.
    int GetExitStatus() const { return m_exitStatus; }
    void SetExitStatus(int status) { m_exitStatus = status; }

    // The launcher's own switches; everything else becomes a client argument word. Also makes the
    // settings auto-detection decision.
    void ParseCommandLine();
    // True when too many instances run.
    bool CountRunningInstances();
    // False only when the expected parent is still running after the wait.
    bool WaitForParentExit();
    bool CreateClone();
    // Both show string 179 when the program cannot be started; true when it was.
    bool StartClone();
    bool RestartLauncher();
    bool StartNetworking();
    void StopNetworking();
    void FreeClientArguments();
    void SetFullSystemCheck(bool on) { m_fullSystemCheck = on; }
    bool GetFullSystemCheck() const { return m_fullSystemCheck; }

    // The argument texts the clone and the restarted launcher get: the words as given, without a
    // password switch and its value (the password travels in the environment).
    std::string BuildCloneArguments() const;
    std::string BuildRestartArguments() const;

    // For the command-line walk without a full start.
    void SetArguments(int argc, const char* const* argv)
    {
        m_argc = argc;
        m_argvPP = argv;
        m_writableArgvPP = nullptr;
    }
    void SetWritableArguments(int argc, char** argv)
    {
        SetArguments(argc, const_cast<const char* const*>(argv));
        m_writableArgvPP = argv;
    }
    const std::vector<std::string>& GetClientWords() const { return m_clientWords; }
    int GetClientArgumentCount() const { return static_cast<int>(m_clientWords.size()); }
    const char* const* GetClientArguments() const { return m_clientArgvP.data(); }

    int m_selectedWorld = 0;
    int m_selectedCharacter = -1;
    void* m_clientModuleP = nullptr;
    void* m_cresModuleP = nullptr;

private:
    // The start itself, once the arguments are set.
    bool Run();
    bool StartProgram(const char* programNameP, const std::string& arguments);
    // The word at i is a password switch or its value, as the last command-line walk found.
    bool IsPasswordWord(int i) const;

    int m_argc = 0;
    const char* const* m_argvPP = nullptr;
    char** m_writableArgvPP = nullptr;  // the same words, when they may be wiped
    std::vector<std::string> m_clientWords;
    std::vector<const char*> m_clientArgvP;
    std::vector<int> m_passwordWords;  // indices of -pwd/-qlpwd switches and their values
    bool m_fullSystemCheck = false;
    int m_exitStatus = 0;
};

extern CLauncherApp theApp;

// Sends every line of every channel to the error log at path (log-file target 6, rewritten) and
// makes crash dumps carry it. When the file cannot be opened the routing stays as it was and the
// failure is logged there; false then.
bool OpenLauncherErrorLog(const char* pathP);
