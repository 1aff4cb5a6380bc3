#include "launcher/crashreport.h"

#include "launcher/launcherstrings.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqkernel/zqversion.h"
#include "platform/modules/zqmodule.h"
#include "platform/process/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
char* s_Environment[kMaxEnvironment + 2];

// The password and the reporter's variable made of it: in secret storage, taken on the main thread
// before the crash handler may need them (the handler cannot allocate). Null when none could be
// had: then no password is kept at all rather than one in memory that dumps carry.
void StoreText(char* toP, const char* fromP, size_t size = SCrashReportParams::kTextSize);

constexpr size_t kPasswordVariableSize = SCrashReportParams::kTextSize + 32;
char* s_PasswordP = nullptr;
char* s_PasswordVariableP = nullptr;

void TakeSecretStorage()
{
    if (!s_PasswordP)
        s_PasswordP = static_cast<char*>(ZQSecretAllocate(SCrashReportParams::kTextSize));
    if (!s_PasswordVariableP)
        s_PasswordVariableP = static_cast<char*>(ZQSecretAllocate(kPasswordVariableSize));
    if (s_PasswordP)
        s_PasswordP[0] = 0;
    if (s_PasswordVariableP)
        s_PasswordVariableP[0] = 0;
}

void StorePassword(const char* passwordP)
{
    if (!s_PasswordP)
        TakeSecretStorage();
    if (!s_PasswordP)
        return;
    ZQWipe(s_PasswordP, SCrashReportParams::kTextSize);
    StoreText(s_PasswordP, passwordP);
}

void StoreText(char* toP, const char* fromP, size_t size)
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
    if (s_PasswordVariableP)
    {
        size_t length = 0;
        AppendText(s_PasswordVariableP, length, kPasswordVariableSize, ZQ_CRASHREPORT_PASSWORD_ENV);
        AppendText(s_PasswordVariableP, length, kPasswordVariableSize, "=");
        AppendText(s_PasswordVariableP, length, kPasswordVariableSize, passwordP);
        s_Environment[count++] = s_PasswordVariableP;
    }
    s_Environment[count] = nullptr;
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
    TakeSecretStorage();
    if (passwordP)
        StorePassword(passwordP);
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
        StorePassword(passwordP);
}

const char* CrashReport_GetPassword() { return s_PasswordP ? s_PasswordP : ""; }

void CrashReport_EndSession()
{
    ZQWipe(s_Params.m_username, sizeof(s_Params.m_username));
    if (s_PasswordP)
        ZQWipe(s_PasswordP, SCrashReportParams::kTextSize);
    if (s_PasswordVariableP)
        ZQWipe(s_PasswordVariableP, kPasswordVariableSize);
    s_Params.m_promptForSecurId = false;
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
    BuildEnvironment(passwordP ? passwordP : CrashReport_GetPassword());
    const char* argv[] = {
        s_ProgramPath,
        "+AppName", appNameP ? appNameP : s_Params.m_appName,
        "+AppVersion", s_AppVersion,
        "+Intro", introP ? introP : s_Params.m_intro,
        "+Username", usernameP ? usernameP : s_Params.m_username,
        "+PromptForSecurId", s_Params.m_promptForSecurId ? "1" : "0",
        "+DmpFiles", joinedFilesP ? joinedFilesP : "",
        "+CrashDumpDir", g_CrashDumpDirVar.GetValue() ? g_CrashDumpDirVar.GetValue() : "",
        nullptr,
    };
    // Detached, and with descriptors 0 to 2 alone: the error log, a dump being written or whatever
    // we inherited stay ours.
    const int err = zqplat::SpawnDetachedSignalSafe(s_ProgramPath, const_cast<char* const*>(argv), s_Environment);
    // The child has its own copy now.
    if (s_PasswordVariableP)
        ZQWipe(s_PasswordVariableP, kPasswordVariableSize);
    if (err != 0)
    {
        CrashLogPrintf(1, 6, "CrashReport_StartReporter(): %s could not be started (error %d)\n", s_ProgramPath, err);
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
    {
        const size_t before = length;
        if ((i > 0 && !AppendText(s_Joined, length, sizeof(s_Joined), ";")) ||
            !AppendText(s_Joined, length, sizeof(s_Joined), files.Get(i)))
        {
            // No piece of a name: the list ends with the last whole one.
            s_Joined[before] = 0;
            CrashLogPrintf(1, 6, "CrashReport_JoinFileList(): the file list holds %d of %d files; it is full\n", i,
                           files.GetCount());
            break;
        }
    }
    return CrashReport_StartReporter(s_Joined, appNameP, introP, usernameP, passwordP);
}

namespace {

// The names the hand-off itself writes beside a dump: the copies of the registered companions
// under the dump's crash number, and the player's descriptions "<dump>.txt" and "<dump>.<n>.txt".
bool IsCompanionOf(const char* dumpNameP, const char* nameP)
{
    if (IsDumpDescriptionName(dumpNameP, nameP))
        return true;
    // The crash number: the digits between the last "_" and the "." after it.
    const char* underscoreP = strrchr(dumpNameP, '_');
    const char* pointP = underscoreP ? strchr(underscoreP, '.') : nullptr;
    if (!pointP || pointP == underscoreP + 1 || pointP - underscoreP > 11)
        return false;
    uint64_t number = 0;
    for (const char* p = underscoreP + 1; p < pointP; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (number > 0xFFFFFFFFull)
        return false;
    const CZQFileList& registered = GetCrashDumpCompanionFiles();
    for (int i = 0; i < registered.GetCount(); ++i)
    {
        char copy[CZQFileList::kPathSize];
        BuildCompanionCopyName(copy, sizeof(copy), "", registered.Get(i), static_cast<uint32_t>(number));
        if (strcmp(FileNamePart(copy), nameP) == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::vector<std::string>> CrashReport_MatchCompanions(const std::vector<std::string>& dumps,
                                                                  const std::vector<std::string>& companions)
{
    std::vector<std::vector<std::string>> groups(dumps.size());
    std::vector<bool> taken(companions.size(), false);
    for (size_t d = 0; d < dumps.size(); ++d)
    {
        // Names only: a directory with "_" or "." in it must not count. A file whose name merely
        // holds the dump's number is someone else's and is neither sent nor deleted.
        const char* dumpNameP = FileNamePart(dumps[d].c_str());
        for (size_t c = 0; c < companions.size(); ++c)
            if (!taken[c] && IsCompanionOf(dumpNameP, FileNamePart(companions[c].c_str())))
            {
                taken[c] = true;
                groups[d].push_back(companions[c]);
            }
    }
    return groups;
}

bool CrashReport_UploadPendingDumps(const char* appNameP, const char* introP, const char* usernameP,
                                    const char* passwordP)
{
    if (!g_EnableCrashDumpUploadsVar.GetValue())
        return false;
    const char* directoryP = g_CrashDumpDirVar.GetValue();
    std::vector<std::string> dumps;
    FindFilesInDirectory(directoryP, "*.dmp", dumps);
    if (dumps.empty())
        return false;
    std::vector<std::string> companions;
    FindFilesInDirectory(directoryP, "*.txt", companions);
    const std::vector<std::vector<std::string>> groups = CrashReport_MatchCompanions(dumps, companions);

    // The dumps in order, then their companions; as many dumps as fit one argument with theirs.
    std::string dumpList, companionList;
    size_t sent = 0;
    for (; sent < dumps.size(); ++sent)
    {
        std::string moreDumps = dumpList.empty() ? dumps[sent] : dumpList + ";" + dumps[sent];
        std::string moreCompanions = companionList;
        for (const std::string& companion : groups[sent])
            moreCompanions += (moreCompanions.empty() ? "" : ";") + companion;
        if (moreDumps.size() + (moreCompanions.empty() ? 0 : moreCompanions.size() + 1) > CRASHREPORT_MAX_FILE_LIST)
            break;
        dumpList.swap(moreDumps);
        companionList.swap(moreCompanions);
    }
    if (sent < dumps.size())
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
                     "CrashReport_UploadPendingDumps(): %d of %d crash dumps go to the reporter; the other %d do not "
                     "fit its file list and wait for the next login\n",
                     static_cast<int>(sent), static_cast<int>(dumps.size()), static_cast<int>(dumps.size() - sent));
    if (sent == 0)
        return false;
    const std::string joined = companionList.empty() ? dumpList : dumpList + ";" + companionList;
    return CrashReport_StartReporter(joined.c_str(), appNameP, introP, usernameP, passwordP);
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
