/*
 * Logs a failed check and decides whether its site goes quiet, by setting the static flag that the
 * macros test before calling again.
 */
#include "libzqccrservices/zqassert.h"

#include "libzqbase/outputredir.h"

CConsoleBool g_IgnoreAllAssertsVar("IgnoreAllAsserts", false, "No Description.");
CConsoleBool g_AssertOnceAndIgnoreVar("AssertOnceAndIgnore", true, "No Description.");

void ZQAssertFailed(bool& ignoreFlag, const char* expressionP, const char* messageP, const char* fileP, int line)
{
    if (g_IgnoreAllAssertsVar.GetValue())
    {
        // The flag outlasts the variable: switching IgnoreAllAsserts off later does not bring the
        // site back.
        ignoreFlag = true;
        return;
    }
    if (messageP)
        LogPrintf(g_OutputRedirP, ZQCHANNEL_DEFAULT, ZQLOG_MINOR, nullptr, fileP, line, 0,
                  "ZQASSERT (%s) failed! (msg = %s)\n", expressionP, messageP);
    else
        LogPrintf(g_OutputRedirP, ZQCHANNEL_DEFAULT, ZQLOG_MINOR, nullptr, fileP, line, 0, "ZQASSERT (%s) failed!\n",
                  expressionP);
    if (g_AssertOnceAndIgnoreVar.GetValue())
        ignoreFlag = true;
}
