// The helper dialog: offered once at the login prompt when the player lingers there, it points to
// the account, support and community buttons and can be told not to come again.
#pragma once

#include "platform/ui/dialog.h"

namespace zqplatform {
class CZQWnd;
}

// Where the "don't show again" choice is kept.
extern const char kHelperDlgKey[];      // under the local machine's hive
extern const char kHelperDlgValue[];    // HelperDlg_ShowAgain, a DWORD: 0 means never show

// Whether the dialog may show: a missing or unreadable value counts as yes.
bool HelperDlgShowAgain();

class CHelper_Dlg : public zqplatform::CZQDialog
{
public:
    enum : int
    {
        IDC_DONTSHOWAGAIN = 1030,
    };

    // The dialog runs as a top-level window of its own; the parent is only the window that asked.
    explicit CHelper_Dlg(zqplatform::CZQWnd* parentP = nullptr);

    // "Take me there now" and "Close": a ticked box is remembered first, whichever ends the dialog.
    void OnOK() override;
    void OnCancel() override;

private:
    void RememberChoice();
};
