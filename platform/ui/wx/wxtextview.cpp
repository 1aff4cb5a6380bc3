// The multi-line edit box over the toolkit's text view.
//
// The text view wraps its lines at the box's width, yet a blank at the end of a wrapped line hangs past
// that width, and a caret placed after it makes the view scroll sideways to show it. The next letter
// starts a new line and the view stays scrolled: every line then shows a few pixels to the left of its
// start, and a narrow first letter ("I", "i") is out of sight. A box that wraps never has anything to
// show sideways, so its horizontal position is held at the left edge. The box also gets a small margin
// on both sides, so text and caret do not touch its frame, as in the edit boxes the dialogs are laid
// out for.
//
// The toolkit's library is loaded with the window library; its few functions used here are looked up
// in the process rather than linked, so the build needs none of its development files.
#include <dlfcn.h>

#include <wx/textctrl.h>

#include "platform/ui/wx/wxprivate.h"

namespace zqplatform {

namespace {

using GetAdjustmentFn = void* (*)(void* scrollable);
using GetValueFn = double (*)(void* adjustment);
using SetValueFn = void (*)(void* adjustment, double value);
using SetMarginFn = void (*)(void* view, int margin);
using ConnectFn = unsigned long (*)(void* instance, const char* signal, void (*handler)(), void* data,
                                    void (*destroy)(void*, void*), int flags);

struct STextViewCalls
{
    GetAdjustmentFn m_getHorizontal = nullptr;
    GetValueFn m_getValue = nullptr;
    SetValueFn m_setValue = nullptr;
    SetMarginFn m_setLeftMargin = nullptr;
    SetMarginFn m_setRightMargin = nullptr;
    ConnectFn m_connect = nullptr;

    bool Complete() const
    {
        return m_getHorizontal && m_getValue && m_setValue && m_setLeftMargin && m_setRightMargin && m_connect;
    }
};

const STextViewCalls& Calls()
{
    static const STextViewCalls calls = [] {
        STextViewCalls c;
        c.m_getHorizontal = reinterpret_cast<GetAdjustmentFn>(dlsym(RTLD_DEFAULT, "gtk_scrollable_get_hadjustment"));
        c.m_getValue = reinterpret_cast<GetValueFn>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_value"));
        c.m_setValue = reinterpret_cast<SetValueFn>(dlsym(RTLD_DEFAULT, "gtk_adjustment_set_value"));
        c.m_setLeftMargin = reinterpret_cast<SetMarginFn>(dlsym(RTLD_DEFAULT, "gtk_text_view_set_left_margin"));
        c.m_setRightMargin = reinterpret_cast<SetMarginFn>(dlsym(RTLD_DEFAULT, "gtk_text_view_set_right_margin"));
        c.m_connect = reinterpret_cast<ConnectFn>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
        return c;
    }();
    return calls;
}

// "value-changed" of the view's horizontal adjustment: back to the left edge.
void HoldAtLeft(void* adjustment, void*)
{
    if (Calls().m_getValue(adjustment) != 0.0)
        Calls().m_setValue(adjustment, 0.0);
}

constexpr int kTextMargin = 2;

} // namespace

bool HoldWrappedTextAtLeft(wxTextCtrl* boxP)
{
    const STextViewCalls& calls = Calls();
    void* viewP = boxP ? boxP->GetConnectWidget() : nullptr;
    if (!viewP || !calls.Complete())
        return false;
    void* adjustmentP = calls.m_getHorizontal(viewP);
    if (!adjustmentP)
        return false;
    calls.m_setLeftMargin(viewP, kTextMargin);
    calls.m_setRightMargin(viewP, kTextMargin);
    calls.m_connect(adjustmentP, "value-changed", reinterpret_cast<void (*)()>(&HoldAtLeft), nullptr, nullptr, 0);
    HoldAtLeft(adjustmentP, nullptr);
    return true;
}

} // namespace zqplatform
