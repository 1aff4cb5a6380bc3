#include "scathel/scathelapp.h"

#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libzqbase/outputredir.h"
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

bool CScathelApp::InitInstance(int argc, const char* const* argv)
{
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
    // The launcher hands the password over in the environment, never on the command line where
    // every user of the machine could read it; it is taken once and removed.
    if (const char* passwordP = std::getenv(kPasswordEnvironmentName))
    {
        if (!g_PasswordVar.IsSet())
            g_PasswordVar.SetValue(passwordP);
        unsetenv(kPasswordEnvironmentName);
    }

    CCrashReportDlg dialog;
    dialog.SetCommandLine(argc, argv);
    dialog.DoModal();
    return false;
}
