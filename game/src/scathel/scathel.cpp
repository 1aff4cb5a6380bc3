// scathel.exe: the crash reporter the launcher starts when crash dumps wait to be reported.
#include "platform/ui/wx/wxui.h"
#include "scathel/crashreportdlg.h"
#include "scathel/scathelapp.h"
#include "scathel/scathelresources.h"

int main(int argc, char** argv)
{
    TakeHandedOverPassword();
    InstallScathelResources();
    // Without a display the dialog cannot be shown; the recording backend then ends it at once
    // and nothing is uploaded, so the dumps wait for the next run.
    zqplatform::InstallWxUI();
    theApp.InitInstance(argc, argv);
    zqplatform::UninstallWxUI();
    zqplatform::StopGuiThread();
    return 0;
}
