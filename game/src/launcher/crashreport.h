// The crash-report hand-off: the launcher starts the crash reporter as a child process with the
// files to send and the texts and account data to show. Its stored parameters (the application
// name, the intro text and the account data) are set on the main or the user-interface thread and
// read by whichever thread starts the reporter, the crash handler among them, so they live in fixed
// storage and the start itself takes no lock and no heap.
//
// The reporter gets an argument vector, no shell: "+AppName" name "+AppVersion" version "+Intro"
// text "+Username" name "+PromptForSecurId" 0|1 "+DmpFiles" list, each value one word whatever it
// holds. The password never goes on a command line, which every user of the machine can read: it
// travels in the environment variable ZQ_CRASHREPORT_PASSWORD of the reporter alone. The stored
// password, and the variable built from it, live in secret storage (left out of dumps): a crash
// dump of the launcher holds no copy of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CZQFileList;
class IZQLoginMediator;

// The variable that carries the password to the crash reporter.
constexpr const char* ZQ_CRASHREPORT_PASSWORD_ENV = "ZQ_CRASHREPORT_PASSWORD";

struct SCrashReportParams
{
    static constexpr size_t kTextSize = 512;
    char m_appName[kTextSize];
    char m_intro[kTextSize];
    char m_username[kTextSize];
    bool m_promptForSecurId;
};

// Each text that is given (not null) replaces the stored one; the flag is always stored. Also
// makes the crash handler hand its written files to CrashReport_JoinFileList.
void CrashReport_SetParams(const char* appNameP, const char* introP, const char* usernameP, const char* passwordP,
                           bool promptForSecurId);
void CrashReport_SetUsername(const char* usernameP);
void CrashReport_SetPassword(const char* passwordP);
void CrashReport_SetPromptForSecurId(bool prompt);
const SCrashReportParams& CrashReport_GetParams();
// The stored password (in secret storage; "" when none or when no secret storage could be had).
const char* CrashReport_GetPassword();
// The session ended (logout, a failed login, the exit step): the stored user name and password are
// wiped; a crash from now on hands over none.
void CrashReport_EndSession();

// Starts the reporter (ScathelPath) with the joined file list; a text given as null is the stored
// one. The reporter is not waited for. False when it could not be started (logged).
bool CrashReport_StartReporter(const char* joinedFilesP, const char* appNameP, const char* introP,
                               const char* usernameP, const char* passwordP);
// Joins the list with ";" (no trailing separator) and starts the reporter with it.
bool CrashReport_JoinFileList(const CZQFileList& files, const char* appNameP, const char* introP,
                              const char* usernameP, const char* passwordP);
// With EnableCrashDumpUploads set: every dump waiting in CrashDumpDir, followed by the companion
// files of the same crash numbers, handed to the reporter. The list goes as one argument, which
// the system limits (CRASHREPORT_MAX_FILE_LIST bytes): dumps beyond what fits, with their
// companions, wait for the next login, and the log says how many. False when nothing was started.
bool CrashReport_UploadPendingDumps(const char* appNameP, const char* introP, const char* usernameP,
                                    const char* passwordP);
// After a successful login: the account's name, password and tokencode flag are stored, then the
// dumps of an earlier crash are handed over (intro string 145).
void CrashReport_OnLogin(IZQLoginMediator* mediatorP);

// The longest joined file list one start of the reporter takes: the system's limit on one
// argument, less its terminating zero.
constexpr size_t CRASHREPORT_MAX_FILE_LIST = 32 * 4096 - 1;

// The companion files of the dumps, in the order of the dumps: only what the hand-off itself wrote
// beside a dump belongs to it, the copies of the registered companions under the dump's crash number
// ("LauncherErrors_3.txt" for "..._crash_3.dmp") and the player's descriptions of it ("<dump>.txt",
// "<dump>.<n>.txt"). Each companion is taken once; the rest (a stranger's "notes_3.txt") stay out.
// One group per dump.
std::vector<std::vector<std::string>> CrashReport_MatchCompanions(const std::vector<std::string>& dumps,
                                                                  const std::vector<std::string>& companions);
