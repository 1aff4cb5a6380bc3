#include "launcher/crashreport.h"

#include "launcher/launcherstrings.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqkernel/zqversion.h"
#include "platform/modules/zqmodule.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

enum : uint32_t
{
    IDS_CRASH_PENDING_INTRO = 145,
};

SCrashReportParams s_Params = {};
// Taken once on the main thread before the crash handler exists: the crash handler can build neither.
char s_AppVersion[32];
char s_ProgramDir[1024];

// Working storage of a start: the crash handler starts the reporter without the heap.
constexpr size_t kJoinedSize = CZQFileList::kCapacity * CZQFileList::kPathSize;
constexpr int kMaxEnvironment = 1024;
char s_Joined[kJoinedSize];
char s_ProgramPath[1024 + 256];
char s_PasswordVariable[SCrashReportParams::kTextSize + 32];
char* s_Environment[kMaxEnvironment + 2];

void StoreText(char* toP, const char* fromP, size_t size = SCrashReportParams::kTextSize)
{
    size_t i = 0;
    for (; fromP[i] && i + 1 < size; ++i)
        toP[i] = fromP[i];
    toP[i] = 0;
}

bool AppendText(char* toP, size_t& length, size_t size, const char* fromP)
{
    for (; *fromP; ++fromP)
    {
        if (length + 1 >= size)
            return false;
        toP[length++] = *fromP;
    }
    toP[length] = 0;
    return true;
}

bool s_FactsTaken = false;

void TakeProgramFacts()
{
    if (s_FactsTaken)
        return;
    s_FactsTaken = true;
    StoreText(s_AppVersion, PackedVersionToString(GetAppVersion()).c_str(), sizeof(s_AppVersion));
    const std::string program = ZQGetExecutableFileName();
    const size_t slash = program.rfind('/');
    if (slash != std::string::npos)
        StoreText(s_ProgramDir, program.substr(0, slash).c_str(), sizeof(s_ProgramDir));
}

// The reporter's file: a path is taken as it stands (from our working directory); a bare name
// is looked for beside our program, then in the working directory.
bool ResolveReporter(const char* nameP)
{
    size_t length = 0;
    s_ProgramPath[0] = 0;
    if (!strchr(nameP, '/') && s_ProgramDir[0])
    {
        if (AppendText(s_ProgramPath, length, sizeof(s_ProgramPath), s_ProgramDir) &&
            AppendText(s_ProgramPath, length, sizeof(s_ProgramPath), "/") &&
            AppendText(s_ProgramPath, length, sizeof(s_ProgramPath), nameP) && access(s_ProgramPath, X_OK) == 0)
            return true;
        length = 0;
    }
    if (!strchr(nameP, '/'))
        AppendText(s_ProgramPath, length, sizeof(s_ProgramPath), "./");
    return AppendText(s_ProgramPath, length, sizeof(s_ProgramPath), nameP) && access(s_ProgramPath, X_OK) == 0;
}

// Our environment without any password variable of its own, then the password for the reporter.
void BuildEnvironment(const char* passwordP)
{
    const size_t nameLength = strlen(ZQ_CRASHREPORT_PASSWORD_ENV);
    int count = 0;
    for (char** entryPP = environ; entryPP && *entryPP && count < kMaxEnvironment; ++entryPP)
        if (strncmp(*entryPP, ZQ_CRASHREPORT_PASSWORD_ENV, nameLength) != 0 || (*entryPP)[nameLength] != '=')
            s_Environment[count++] = *entryPP;
    size_t length = 0;
    AppendText(s_PasswordVariable, length, sizeof(s_PasswordVariable), ZQ_CRASHREPORT_PASSWORD_ENV);
    AppendText(s_PasswordVariable, length, sizeof(s_PasswordVariable), "=");
    AppendText(s_PasswordVariable, length, sizeof(s_PasswordVariable), passwordP);
    s_Environment[count++] = s_PasswordVariable;
    s_Environment[count] = nullptr;
}

// Starts the program without waiting for it and without leaving a child behind: an intermediate
// process starts it and ends at once. Only calls a signal handler may make.
bool SpawnDetached(char* const* argv)
{
    const long child = syscall(SYS_fork);
    if (child < 0)
        return false;
    if (child == 0)
    {
        if (syscall(SYS_fork) == 0)
        {
            execve(s_ProgramPath, argv, s_Environment);
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR)
    {
    }
    return true;
}

// The file name of a path, whichever separator it uses.
const char* FileNamePart(const char* pathP)
{
    const char* nameP = pathP;
    for (const char* p = pathP; *p; ++p)
        if (*p == '\\' || *p == '/')
            nameP = p + 1;
    return nameP;
}

void HandOffCrash(const CZQFileList& files)
{
    CrashReport_JoinFileList(files, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

void CrashReport_SetParams(const char* appNameP, const char* introP, const char* usernameP, const char* passwordP,
                           bool promptForSecurId)
{
    if (appNameP)
        StoreText(s_Params.m_appName, appNameP);
    if (introP)
        StoreText(s_Params.m_intro, introP);
    if (usernameP)
        StoreText(s_Params.m_username, usernameP);
    if (passwordP)
        StoreText(s_Params.m_password, passwordP);
    s_Params.m_promptForSecurId = promptForSecurId;
    TakeProgramFacts();
    SetCrashReportHandOff(&HandOffCrash);
}

void CrashReport_SetUsername(const char* usernameP)
{
    if (usernameP)
        StoreText(s_Params.m_username, usernameP);
}

void CrashReport_SetPassword(const char* passwordP)
{
    if (passwordP)
        StoreText(s_Params.m_password, passwordP);
}

void CrashReport_SetPromptForSecurId(bool prompt) { s_Params.m_promptForSecurId = prompt; }

const SCrashReportParams& CrashReport_GetParams() { return s_Params; }

bool CrashReport_StartReporter(const char* joinedFilesP, const char* appNameP, const char* introP,
                               const char* usernameP, const char* passwordP)
{
    TakeProgramFacts();
    const char* reporterP = g_ScathelPathVar.GetValue();
    if (!reporterP || !*reporterP || !ResolveReporter(reporterP))
    {
        CrashLogPrintf(1, 6, "CrashReport_StartReporter(): %s could not be started: not found or not runnable\n",
                       reporterP ? reporterP : "(no path)");
        return false;
    }
    BuildEnvironment(passwordP ? passwordP : s_Params.m_password);
    const char* argv[] = {
        s_ProgramPath,
        "+AppName", appNameP ? appNameP : s_Params.m_appName,
        "+AppVersion", s_AppVersion,
        "+Intro", introP ? introP : s_Params.m_intro,
        "+Username", usernameP ? usernameP : s_Params.m_username,
        "+PromptForSecurId", s_Params.m_promptForSecurId ? "1" : "0",
        "+DmpFiles", joinedFilesP ? joinedFilesP : "",
        nullptr,
    };
    if (!SpawnDetached(const_cast<char* const*>(argv)))
    {
        CrashLogPrintf(1, 6, "CrashReport_StartReporter(): %s could not be started (error %d)\n", s_ProgramPath, errno);
        return false;
    }
    return true;
}

bool CrashReport_JoinFileList(const CZQFileList& files, const char* appNameP, const char* introP,
                              const char* usernameP, const char* passwordP)
{
    size_t length = 0;
    s_Joined[0] = 0;
    for (int i = 0; i < files.GetCount(); ++i)
        if ((i > 0 && !AppendText(s_Joined, length, sizeof(s_Joined), ";")) ||
            !AppendText(s_Joined, length, sizeof(s_Joined), files.Get(i)))
            break;
    return CrashReport_StartReporter(s_Joined, appNameP, introP, usernameP, passwordP);
}

void CrashReport_MatchCompanions(const CZQFileList& dumps, const CZQFileList& companions, CZQFileList& matched)
{
    std::unique_ptr<bool[]> taken(new bool[size_t(companions.GetCount()) + 1]());
    for (int d = 0; d < dumps.GetCount(); ++d)
    {
        // The key comes from the file name: a directory with "_" or "." in it must not count.
        const char* nameP = FileNamePart(dumps.Get(d));
        const char* underscoreP = strrchr(nameP, '_');
        const char* pointP = underscoreP ? strchr(underscoreP, '.') : nullptr;
        if (!pointP)
            continue;
        const std::string key(underscoreP, pointP + 1);
        for (int c = 0; c < companions.GetCount(); ++c)
        {
            if (taken[c])
                continue;
            const char* companionP = companions.Get(c);
            if (strstr(FileNamePart(companionP), key.c_str()))
            {
                taken[c] = true;
                matched.Add(companionP);
            }
        }
    }
}

bool CrashReport_UploadPendingDumps(const char* appNameP, const char* introP, const char* usernameP,
                                    const char* passwordP)
{
    if (!g_EnableCrashDumpUploadsVar.GetValue())
        return false;
    const char* directoryP = g_CrashDumpDirVar.GetValue();
    auto dumps = std::make_unique<CZQFileList>();
    FindFilesInDirectory(directoryP, "*.dmp", *dumps);
    if (dumps->GetCount() == 0)
        return false;
    auto companions = std::make_unique<CZQFileList>();
    FindFilesInDirectory(directoryP, "*.txt", *companions);
    auto matched = std::make_unique<CZQFileList>();
    CrashReport_MatchCompanions(*dumps, *companions, *matched);
    for (int i = 0; i < matched->GetCount(); ++i)
        dumps->Add(matched->Get(i));
    return CrashReport_JoinFileList(*dumps, appNameP, introP, usernameP, passwordP);
}

void CrashReport_OnLogin(IZQLoginMediator* mediatorP)
{
    if (!mediatorP)
        return;
    CrashReport_SetUsername(mediatorP->GetAccountName());
    CrashReport_SetPassword(mediatorP->GetPassword());
    CrashReport_SetPromptForSecurId(mediatorP->HasSecurIdTokencode());
    CrashReport_UploadPendingDumps(nullptr, LoadLauncherString(IDS_CRASH_PENDING_INTRO), nullptr, nullptr);
}
