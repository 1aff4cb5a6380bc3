#include "launcher/crashreport.h"

namespace {

SCrashReportParams s_Params = {};

void StoreText(char* toP, const char* fromP)
{
    size_t i = 0;
    for (; fromP[i] && i + 1 < SCrashReportParams::kTextSize; ++i)
        toP[i] = fromP[i];
    toP[i] = 0;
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
