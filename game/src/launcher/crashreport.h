// The crash-report hand-off's stored parameters: the application name, the intro text and the
// account data that the crash reporter is started with. Set on the main or the user-interface
// thread, read by whichever thread starts the reporter (the crash handler among them), so they
// live in fixed storage.
#pragma once

#include <cstddef>

struct SCrashReportParams
{
    static constexpr size_t kTextSize = 512;
    char m_appName[kTextSize];
    char m_intro[kTextSize];
    char m_username[kTextSize];
    char m_password[kTextSize];
    bool m_promptForSecurId;
};

// Each text that is given (not null) replaces the stored one; the flag is always stored.
void CrashReport_SetParams(const char* appNameP, const char* introP, const char* usernameP, const char* passwordP,
                           bool promptForSecurId);
void CrashReport_SetUsername(const char* usernameP);
void CrashReport_SetPassword(const char* passwordP);
void CrashReport_SetPromptForSecurId(bool prompt);
const SCrashReportParams& CrashReport_GetParams();
