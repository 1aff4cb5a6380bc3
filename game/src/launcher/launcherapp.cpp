#include "launcher/launcherapp.h"

#include "launcher/crashreport.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherstrings.h"
#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqkernel/zqenvironment.h"
#include "libzqkernel/zqversion.h"
#include "platform/clock/clock.h"
#include "platform/filecopy/filecopy.h"
#include "platform/messagebox/messagebox.h"
#include "platform/process/process.h"
#include "platform/shell/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

char* LauncherQuickPasswordBuffer()
{
    static CZQSecretBytes<LAUNCHER_QUICKLOGIN_SIZE> s_Password;
    return reinterpret_cast<char*>(s_Password.data());
}

void CLauncherStartState::Reset()
{
    *this = CLauncherStartState();
    ZQWipe(m_quickPassword, LAUNCHER_QUICKLOGIN_SIZE);
}

CLauncherStartState g_LauncherStart;

CConsoleString g_LauncherErrorLogFileVar("LauncherErrorLogFile", "LauncherErrors.txt", "");
CConsoleString g_CrashDumpPrefixVar("CrashDumpPrefix", "Qorl_Launcher", "");

IZQLoginMediator* g_LauncherLoginMediatorP = nullptr;
static CZQInterfaceHolder<IZQLoginMediator> s_loginMediatorHolder("IZQLoginMediator.Default",
                                                                  &g_LauncherLoginMediatorP, 1);

void EndLoginSession(IZQLoginMediator* mediatorP)
{
    if (mediatorP)
        mediatorP->Logout();
    CrashReport_EndSession();
}

IZQTCPEngine* g_LauncherEngineP = nullptr;

namespace {

const char kLauncherProgram[] = "launcher.exe";
const char kCloneProgram[] = "zorvan.exe";

// How long a start waits for the program that started it to end.
constexpr int kParentWaitMs = 5000;

bool EqualNoCase(const char* aP, const char* bP)
{
    return aP && bP && strcasecmp(aP, bP) == 0;
}

std::string CurrentDirectory()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string(".");
}

// The error number a failed start reports, as the Windows call would give it.
int StartErrorCode(int err)
{
    switch (err)
    {
    case ENOENT:
    case ENOTDIR: return 2;
    case EACCES:
    case EPERM: return 5;
    default: return err;
    }
}

// Copies a quick-login value. An over-long value is refused, not cut: a shortened account name or
// password could only fail, so the buffer stays empty and the player types them in.
void CopyQuickLoginValue(char* bufferP, const char* valueP, const char* switchP)
{
    size_t length = strlen(valueP);
    if (length >= LAUNCHER_QUICKLOGIN_SIZE)
    {
        bufferP[0] = 0;
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
                     "CLauncherApp::ParseCommandLine(): value of %s is longer than %d characters and was ignored\n",
                     switchP, static_cast<int>(LAUNCHER_QUICKLOGIN_SIZE - 1));
        return;
    }
    memcpy(bufferP, valueP, length + 1);
}

// A password that the launcher which started this one handed over in the environment: taken when
// the command line gave none, and wiped either way.
void TakeHandedOverPassword()
{
    const char* valueP = getenv(LAUNCHER_PASSWORD_ENV);
    if (!valueP)
        return;
    if (!g_LauncherStart.m_quickPassword[0])
        CopyQuickLoginValue(g_LauncherStart.m_quickPassword, valueP, LAUNCHER_PASSWORD_ENV);
    ZQWipeEnvironmentValue(LAUNCHER_PASSWORD_ENV);
}

// A date before 25 April 2005.
bool IsBeforeCutoff(const struct tm& t)
{
    int year = t.tm_year + 1900;
    int month = t.tm_mon + 1;
    if (year != 2005)
        return year < 2005;
    if (month != 4)
        return month < 4;
    return t.tm_mday <= 24;
}

std::atomic<bool> s_QuickExit{false};

void EndAtExit(int status, void*)
{
    // A crash handled on another thread ends the process with its own status.
    WaitWhileCrashHandling();
    if (!s_QuickExit.load())
        return;
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
                 "exit(%d) while the launcher's threads run: the process ends now, without its teardown\n", status);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

} // namespace

CLauncherApp theApp;

void SetQuickExit(bool on)
{
    if (on && on_exit(&EndAtExit, nullptr) != 0)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "SetQuickExit(): the exit handler could not be registered\n");
    s_QuickExit = on;
}

// ---- Message box -------------------------------------------------------------------------------

bool ShowLauncherMessage(const char* textP, bool askChoice)
{
    if (!textP)
        textP = "";
    unsigned type = askChoice ? (zqplatform::ZQ_MB_OKCANCEL | zqplatform::ZQ_MB_ICONQUESTION)
                              : (zqplatform::ZQ_MB_OK | zqplatform::ZQ_MB_ICONEXCLAMATION);
    int answer = zqplatform::MessageBox(textP, LoadLauncherString(IDS_LAUNCHER_CAPTION), type);
    if (g_OutputRedirP)
        OutputRedirPrintf(g_OutputRedirP, ZQCHANNEL_DEFAULT, ZQLOG_MINOR, nullptr,
                          g_LogFileNamesVar.GetValue() ? "launcher.cpp" : nullptr, 203, 0xFFFFFFFFu, "%s\n", textP);
    return !(askChoice && answer == zqplatform::ZQ_IDCANCEL);
}

bool DecideSettingsAutoDetection(const char* pathP, time_t now)
{
    struct stat st;
    if (stat(pathP, &st) != 0)
        return true;
    struct tm fileTime;
    time_t modified = st.st_mtime;
    if (!gmtime_r(&modified, &fileTime))
        return false;
    struct tm nowTime;
    if (!gmtime_r(&now, &nowTime))
        return true;
    return IsBeforeCutoff(fileTime) && !IsBeforeCutoff(nowTime);
}

bool OpenLauncherErrorLog(const char* pathP)
{
    if (!g_OutputRedirP || !pathP || !*pathP)
        return false;
    if (!g_OutputRedirP->OpenLogFile(ZQOUT_LOGFILE0, pathP, false))
    {
        // Routing every line to a target without a file would lose them all.
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "OpenLauncherErrorLog(): Couldn't open the error log (%s): %s\n",
                     pathP, strerror(errno));
        return false;
    }
    g_OutputRedirP->EnableTarget(ZQOUT_LOGFILE0, 1);
    g_OutputRedirP->SetTargetCallback(ZQOUT_LOGFILE0, &FormatLogLinePrefix);
    g_OutputRedirP->SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_LOGFILE0);
    AddCrashDumpCompanionFile(pathP);
    return true;
}

// ---- Application -------------------------------------------------------------------------------

CLauncherApp::~CLauncherApp()
{
    FreeClientArguments();
}

void CLauncherApp::FreeClientArguments()
{
    m_clientWords.clear();
    m_clientArgvP.clear();
    m_passwordWords.clear();
}

bool CLauncherApp::IsPasswordWord(int i) const
{
    return std::find(m_passwordWords.begin(), m_passwordWords.end(), i) != m_passwordWords.end();
}

void CLauncherApp::ParseCommandLine()
{
    FreeClientArguments();
    m_clientWords.reserve(static_cast<size_t>(m_argc > 0 ? m_argc : 0));

    enum EPending { NONE, USER, PASSWORD, CHARACTER, DROP } pending = NONE;
    const char* pendingSwitchP = nullptr;
    for (int i = 0; i < m_argc; ++i)
    {
        const char* wordP = m_argvPP[i];
        if (!wordP)
            continue;
        if (pending != NONE)
        {
            switch (pending)
            {
            case USER: CopyQuickLoginValue(g_LauncherStart.m_quickUser, wordP, pendingSwitchP); break;
            case PASSWORD:
                CopyQuickLoginValue(g_LauncherStart.m_quickPassword, wordP, pendingSwitchP);
                m_passwordWords.push_back(i);
                // Taken into secret storage: the word itself, which /proc/<pid>/cmdline and every
                // dump of the main thread's stack show, is wiped.
                if (m_writableArgvPP)
                    ZQWipe(m_writableArgvPP[i], strlen(wordP));
                break;
            case CHARACTER: CopyQuickLoginValue(g_LauncherStart.m_quickCharacter, wordP, pendingSwitchP); break;
            default: break;
            }
            pending = NONE;
            continue;
        }
        if (EqualNoCase(wordP, "-clone"))
            g_LauncherStart.m_clone = true;
        else if (EqualNoCase(wordP, "-recover"))
            g_LauncherStart.m_recover = true;
        else if (EqualNoCase(wordP, "-justpatch"))
        {
            g_LauncherStart.m_justPatch = true;
            g_LauncherStart.m_showTerms = false;
        }
        else if (EqualNoCase(wordP, "-user") || EqualNoCase(wordP, "-qluser"))
            pending = USER;
        else if (EqualNoCase(wordP, "-pwd") || EqualNoCase(wordP, "-qlpwd"))
        {
            pending = PASSWORD;
            m_passwordWords.push_back(i);
        }
        else if (EqualNoCase(wordP, "-char") || EqualNoCase(wordP, "-qlchar"))
            pending = CHARACTER;
        else if (EqualNoCase(wordP, "-qlver"))
            pending = DROP;
        else if (EqualNoCase(wordP, "-silent") || EqualNoCase(wordP, "-nopatch") || EqualNoCase(wordP, "-deletechar") ||
                 EqualNoCase(wordP, "-noeula") || EqualNoCase(wordP, "-skiplaunch") || EqualNoCase(wordP, "-lptest"))
        {
        }
        else
            m_clientWords.emplace_back(wordP);
        if (pending != NONE)
            pendingSwitchP = wordP;
    }
    for (const std::string& word : m_clientWords)
        m_clientArgvP.push_back(word.c_str());
    m_clientArgvP.push_back(nullptr);
    TakeHandedOverPassword();

    g_LauncherStart.m_quickLogin = g_LauncherStart.m_quickUser[0] && g_LauncherStart.m_quickPassword[0] &&
                                   g_LauncherStart.m_quickCharacter[0] && !g_LauncherStart.m_justPatch;

    time_t now = static_cast<time_t>(zqplatform::GetSystemTimeMs() / 1000);
    g_LauncherStart.m_runSettingsAutoDetection = DecideSettingsAutoDetection("options.cfg", now);
}

bool CLauncherApp::CountRunningInstances()
{
    int launchers = zqplat::CountProcessesByName(kLauncherProgram);
    int clones = zqplat::CountProcessesByName(kCloneProgram);
    // A list that cannot be read counts as no conflict.
    return launchers >= 2 || clones >= 2;
}

bool CLauncherApp::WaitForParentExit()
{
    bool clone = false;
    for (int i = 0; i < m_argc; ++i)
        clone = clone || EqualNoCase(m_argvPP[i], "-clone");

    zqplat::SProcessEntry self, parent;
    if (!zqplat::GetProcessEntry(zqplat::GetCurrentProcessId(), self))
        return true;
    if (!zqplat::GetProcessEntry(self.m_parentPid, parent))
        return true;
    if (!EqualNoCase(parent.m_exeName.c_str(), clone ? kLauncherProgram : kCloneProgram))
        return true;
    zqplat::CPlatProcess process;
    if (process.Open(parent.m_pid) != 0)
        return true;
    return process.WaitForExit(kParentWaitMs);
}

bool CLauncherApp::CreateClone()
{
    const std::string dir = CurrentDirectory();
    // The running program file is what the first argument names on the original platform.
    std::string self;
    if (zqplat::GetCurrentProgramPath(self) != 0)
        self = m_argc > 0 && m_argvPP[0] ? m_argvPP[0] : "";

    struct SCopy
    {
        std::string m_from;
        std::string m_to;
    };
    const SCopy copies[] = {
        {self, dir + "/" + kCloneProgram},
        {dir + "/p_dlls/dllWebBrowser.dll", dir + "/dllWebBrowser.dll"},
        {dir + "/p_dlls/patchw32.dll", dir + "/patchw32.dll"},
        {dir + "/p_dlls/mendrel.dll", dir + "/mendrel.dll"},
    };
    bool ok = true;
    for (const SCopy& copy : copies)
    {
        int err = zqplat::CopyFileIfChanged(copy.m_from, copy.m_to);
        if (err != 0)
        {
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncherApp::CreateClone(): copy of %s to %s failed: %s\n",
                         copy.m_from.c_str(), copy.m_to.c_str(), strerror(err));
            ok = false;
        }
    }
    return ok;
}

std::string CLauncherApp::BuildCloneArguments() const
{
    std::string text;
    for (int i = 1; i < m_argc; ++i)
        if (m_argvPP[i] && !IsPasswordWord(i))
            text += " " + zqplat::QuoteArgument(m_argvPP[i]);
    return text + " -clone";
}

std::string CLauncherApp::BuildRestartArguments() const
{
    std::string text;
    for (int i = 1; i < m_argc; ++i)
    {
        const char* wordP = m_argvPP[i];
        if (!wordP || EqualNoCase(wordP, "-clone") || EqualNoCase(wordP, "-recover") || IsPasswordWord(i))
            continue;
        text += " " + zqplat::QuoteArgument(wordP);
    }
    return text;
}

bool CLauncherApp::StartProgram(const char* programNameP, const std::string& arguments)
{
    const std::string dir = CurrentDirectory();
    zqplat::SShellRequest request;
    request.m_file = dir + "/" + programNameP;
    request.m_parameters = arguments;
    request.m_directory = dir;
    // The started program inherits the environment, which only this user can read.
    const bool handOver = g_LauncherStart.m_quickPassword[0] != 0;
    if (handOver)
        setenv(LAUNCHER_PASSWORD_ENV, g_LauncherStart.m_quickPassword, 1);
    int err = zqplat::ShellExecute(request);
    if (handOver)
        ZQWipeEnvironmentValue(LAUNCHER_PASSWORD_ENV);
    if (err != 0)
    {
        // Every failure counts, whatever number the start reports.
        ShowLauncherMessage(FormatLauncherString(IDS_LAUNCHER_CLONENOTSTARTED, StartErrorCode(err)).c_str());
        return false;
    }
    return true;
}

bool CLauncherApp::StartClone()
{
    return StartProgram(kCloneProgram, BuildCloneArguments());
}

bool CLauncherApp::RestartLauncher()
{
    return StartProgram(kLauncherProgram, BuildRestartArguments());
}

bool CLauncherApp::StartNetworking()
{
    g_LauncherEngineP = CreateLauncherTCPEngine();
    if (!g_LauncherEngineP)
        return false;
    if (!g_LauncherLoginMediatorP)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "IZQLoginMediator.Default: not built yet\n");
        return false;
    }
    return InitLoginMediator(g_LauncherLoginMediatorP, g_LauncherEngineP) < 1;
}

void CLauncherApp::StopNetworking()
{
    // No connection may be deleted while its worker still runs: close and wait, stop the engine,
    // and only then let the mediator free what is left.
    if (g_LauncherLoginMediatorP && g_LauncherEngineP)
        DisconnectLoginMediator(g_LauncherLoginMediatorP, g_LauncherEngineP);
    if (g_LauncherEngineP)
    {
        DeleteLauncherTCPEngine(g_LauncherEngineP);
        g_LauncherEngineP = nullptr;
    }
    if (g_LauncherLoginMediatorP)
        TermLoginMediator(g_LauncherLoginMediatorP);
    CrashReport_EndSession();
}

bool CLauncherApp::InitInstance(int argc, const char* const* argv)
{
    SetArguments(argc, argv);
    return Run();
}

bool CLauncherApp::InitInstance(int argc, char** argv)
{
    SetWritableArguments(argc, argv);
    return Run();
}

bool CLauncherApp::Run()
{
    // 1. One launcher.exe and one zorvan.exe at a time (a parent and its clone).
    if (CountRunningInstances())
    {
        ShowLauncherMessage(LoadLauncherString(IDS_LAUNCHER_ONEINSTANCE));
        m_exitStatus = 1;
        return false;
    }

    // 2. A clone waits for the launcher.exe that started it; a restarted launcher for its clone.
    if (!WaitForParentExit())
    {
        ShowLauncherMessage(FormatLauncherString(IDS_LAUNCHER_PARENTRUNNING, kLauncherProgram, kCloneProgram).c_str());
        m_exitStatus = 1;
        return false;
    }

    // 3. Crash handling.
    SetCrashDumpPrefix(g_CrashDumpPrefixVar.GetValue());
    CrashReport_SetParams("launcher", "Quellmark client crashed.  ", nullptr, nullptr, false);
    InstallCrashHandler(CrashExceptionFilter, 0);

    // 4. The error log takes every line of every channel.
    const char* logPathP = g_LauncherErrorLogFileVar.GetValue();
    if (logPathP && *logPathP)
        OpenLauncherErrorLog(logPathP);

    // 5. and 6. Our switches, then the console variables from the rest and from autoexec.cfg.
    ParseCommandLine();
    std::string configError;
    if (!CConsoleVar::InitFromCommandLine(GetClientArgumentCount(), GetClientArguments(), &configError))
    {
        // No message box, but the reason reaches the error log whatever Verbose says, and the
        // process says it failed.
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncherApp::InitInstance(): Console variables not set: %s\n",
                     configError.empty() ? "(no reason given)" : configError.c_str());
        m_exitStatus = 1;
        FreeClientArguments();
        return false;
    }

    // 7. The name this program runs under.
    const char* programP = m_argc > 0 && m_argvPP[0] ? m_argvPP[0] : "";
    const char* slashP = strrchr(programP, '/');
    std::string programName = slashP ? slashP + 1 : programP;

    // 8. The first start: clone and end.
    if (!g_LauncherStart.m_clone)
    {
        if (EqualNoCase(programName.c_str(), kCloneProgram))
        {
            ShowLauncherMessage(LoadLauncherString(IDS_LAUNCHER_WRONGPROGRAM));
            m_exitStatus = 1;
            return false;
        }
        FreeClientArguments();
        // A script or a desktop starter must see a start that ended in a message box fail.
        if (CreateClone())
            m_exitStatus = StartClone() ? 0 : 1;
        else
        {
            ShowLauncherMessage(LoadLauncherString(IDS_LAUNCHER_CLONEFAILED));
            m_exitStatus = 1;
        }
        return false;
    }

    // 9. The clone. From the engine's first thread on, exit() must not tear the statics down.
    SetQuickExit(true);
    if (!StartNetworking())
    {
        ShowLauncherMessage(LoadLauncherString(IDS_LAUNCHER_NONETWORK));
        m_exitStatus = 1;
    }
    else
    {
        g_LauncherStart.m_play = RunLauncherUI(this);
        if (!g_LauncherStart.m_play)
        {
            if (g_LauncherStart.m_relaunch)
                RestartLauncher();
        }
        else
            RunGameClient(this);
    }

    // 10. Exit step; none while a crash on another thread is being handled.
    WaitWhileCrashHandling();
    EndLauncherUI();
    StopNetworking();
    // A client kept loaded after its failure may still run threads of its own.
    SetQuickExit(m_clientModuleP != nullptr);
    FreeClientArguments();
    CleanupStackDumpSymbols();
    return false;
}
