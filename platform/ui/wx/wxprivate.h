// Pieces the wx backend's files share.
#pragma once

#include <memory>

class wxTextCtrl;

namespace zqplatform {

class CZQDialog;
class IZQDialogHost;
std::unique_ptr<IZQDialogHost> CreateWxDialogHost(CZQDialog& dialog);

// Answers every message box still open or queued with its safe answer (GUI thread, at loop end).
void AnswerPendingBoxes();
// Ends every box still open with its safe answer (GUI thread, before the loop ends).
void CloseAllBoxes();
// Destroys the top-level windows still up, before the loop ends.
void CloseAllFrameHosts();
// Keeps a wrapping multi-line box's lines at its left edge, with a small margin on each side; false
// when the toolkit's text view could not be reached.
bool HoldWrappedTextAtLeft(wxTextCtrl* boxP);

} // namespace zqplatform
