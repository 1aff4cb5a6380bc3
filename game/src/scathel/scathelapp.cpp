#include "scathel/scathelapp.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libzqbase/outputredir.h"
#include "libzqkernel/zqenvironment.h"
#include "platform/messagebox/messagebox.h"
#include "scathel/crashreportdlg.h"
#include "scathel/scathelvars.h"

CScathelApp theApp;

void LogScathelArguments(int argc, const char* const* argv)
{
    const std::string passwordWord = std::string("+") + g_PasswordVar.GetName();
    for (int i = 0; i < argc; ++i)
    {
        if (i > 0 && argv[i - 1] && strcasecmp(argv[i - 1], passwordWord.c_str()) == 0)
            ZQ_LOG(ZQCHANNEL_DEFAULT, 8, "\tArg #%d: Omitting password\n", i);
        else
            ZQ_LOG(ZQCHANNEL_DEFAULT, 8, "\tArg #%d: \"%s\"\n", i, argv[i] ? argv[i] : "");
    }
}

namespace {

// The password the launcher handed over, between its wipe from the environment and its use.
std::unique_ptr<std::string> s_HandedOverP;

} // namespace

void TakeHandedOverPassword()
{
    const char* valueP = std::getenv(kPasswordEnvironmentName);
    if (!valueP)
        return;
    if (s_HandedOverP)
        explicit_bzero(s_HandedOverP->data(), s_HandedOverP->size());
    s_HandedOverP = std::make_unique<std::string>(valueP);
    ZQWipeEnvironmentValue(kPasswordEnvironmentName);
}

bool CScathelApp::InitInstance(int argc, const char* const* argv)
{
    TakeHandedOverPassword();
    // The crash reporter logs every level unless its settings say otherwise.
    g_VerboseVar.SetValue(7);

    // The "[scathel]" section of the configuration file applies; a -configsection of the command
    // line comes later and replaces it.
    std::vector<const char*> args;
    args.push_back(argc > 0 ? argv[0] : "scathel.exe");
    args.push_back("-configsection");
    args.push_back("scathel");
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    if (!CConsoleVar::InitFromCommandLine(static_cast<int>(args.size()), args.data()))
    {
        zqplatform::MessageBox("Console var initialization failed!", "Error!",
                               zqplatform::ZQ_MB_OK | zqplatform::ZQ_MB_ICONERROR);
        return false;
    }
    // The command line's password wins; the handed-over copy is dropped either way.
    if (s_HandedOverP)
    {
        if (!g_PasswordVar.IsSet())
            g_PasswordVar.SetValue(s_HandedOverP->c_str());
        explicit_bzero(s_HandedOverP->data(), s_HandedOverP->size());
        s_HandedOverP.reset();
    }

    CCrashReportDlg dialog;
    dialog.SetCommandLine(argc, argv);
    dialog.DoModal();
    return false;
}
