/*
 * Keeps the player's choice about a dialog in one registry value: the show check reads it, and
 * both ways of closing pass through RememberChoice before EndDialog.
 */
#include "launcher/helperdlg.h"

#include "libzqbase/outputredir.h"
#include "platform/registry/registry.h"

using namespace zqplatform;

const char kHelperDlgKey[] = "Software\\Tessaro Dividizariz\\Quellmark\\";
const char kHelperDlgValue[] = "HelperDlg_ShowAgain";

bool HelperDlgShowAgain()
{
    uint32_t showAgain = 1;
    if (RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kHelperDlgKey, kHelperDlgValue, showAgain) != ZQREG_OK)
        showAgain = 1;
    return showAgain != 0;
}

CHelper_Dlg::CHelper_Dlg(CZQWnd*) : CZQDialog(264)
{
}

// Writes 0 for a ticked box and nothing for an unticked one, so closing the dialog never turns it
// back on.
void CHelper_Dlg::RememberChoice()
{
    if (!IsDlgButtonChecked(IDC_DONTSHOWAGAIN))
        return;
    // Not being able to remember only means the dialog may come again.
    int result = RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kHelperDlgKey, kHelperDlgValue, 0);
    if (result != ZQREG_OK)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CHelper_Dlg: %s not stored (%d)\n", kHelperDlgValue, result);
}

void CHelper_Dlg::OnOK()
{
    // Reads the checkbox before EndDialog, while the dialog is still up.
    RememberChoice();
    EndDialog(ZQ_IDC_OK);
}

void CHelper_Dlg::OnCancel()
{
    RememberChoice();
    EndDialog(ZQ_IDC_CANCEL);
}
