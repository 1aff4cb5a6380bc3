/*
 * Keeps a tree of windows under a frame and carries painting, invalidation and input between that
 * tree and the frame's host. A child's rectangle is relative to its parent, while the frame's is
 * in screen coordinates. Invalidation climbs to the frame and reaches the host in client
 * coordinates; paint and mouse events come in at the frame and go down to the children. The frame
 * also holds the capture and focus pointers, which are cleared when the window they name is
 * destroyed. A parent must be created before its children, and parents point to children without
 * owning them.
 */
#include "platform/ui/wnd.h"

#include <algorithm>

namespace zqplatform {

CZQWnd::~CZQWnd()
{
    // Takes the window out of its parent's list, which would otherwise keep a dangling pointer. A
    // window already destroyed returns at once.
    CZQWnd::DestroyWindow();
}

bool CZQWnd::CreateChild(CZQWnd* parentP, const ZQRect& rect, const std::string& text)
{
    ZQ_ASSERT_UI_THREAD();
    if (!parentP || !parentP->m_Created || m_Created)
        return false;
    m_ParentP = parentP;
    m_Rect = rect;
    m_Text = text;
    m_Visible = true;
    m_Enabled = true;
    // The parent link and m_Created are set before Invalidate, which has to climb to the frame.
    // Being added last puts the new child on top of its siblings.
    m_Created = true;
    parentP->m_Children.push_back(this);
    Invalidate();
    return true;
}

// The loop over the children ends because each child's DestroyWindow removes that child from
// m_Children. The created test comes before the thread check, so a window that was never created
// may be destroyed on any thread.
void CZQWnd::DestroyWindow()
{
    if (!m_Created)
        return;
    ZQ_ASSERT_UI_THREAD();
    // Children go with their parent, the top one first.
    while (!m_Children.empty())
        m_Children.back()->DestroyWindow();
    // Done while the parent link and m_Created still stand, since GetFrame needs both to find the
    // frame.
    if (CZQFrameWnd* frameP = GetFrame())
        frameP->Forget(this);
    if (m_ParentP) {
        auto& siblings = m_ParentP->m_Children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        // m_Rect is already in the parent's client coordinates, so the parent can repaint exactly
        // the spot left bare.
        m_ParentP->Invalidate(m_Rect);
    }
    m_ParentP = nullptr;
    m_Created = false;
    m_Visible = false;
}

// Climbs to the root of the tree; the answer is null if that root is not created or is not a
// frame.
CZQFrameWnd* CZQWnd::GetFrame()
{
    CZQWnd* p = this;
    while (p->m_ParentP)
        p = p->m_ParentP;
    return p->m_Created ? dynamic_cast<CZQFrameWnd*>(p) : nullptr;
}

void CZQWnd::ShowWindow(int command)
{
    ZQ_ASSERT_UI_THREAD();
    bool visible = command != ZQ_SW_HIDE;
    if (visible == m_Visible)
        return;
    m_Visible = visible;
    if (!visible) {
        // DispatchMouse sends to the capture holder without asking whether it is visible, so a
        // window being hidden has to let go. Focus may stay, because the key dispatchers pass over
        // a hidden window.
        if (CZQFrameWnd* frameP = GetFrame()) {
            if (frameP->m_CaptureP == this)
                ReleaseCapture();
        }
    }
    Invalidate();
}

bool CZQWnd::IsWindowVisible() const
{
    // The whole chain counts: a visible child in a hidden frame is not visible.
    for (const CZQWnd* p = this; p; p = p->m_ParentP) {
        if (!p->m_Created || !p->m_Visible)
            return false;
    }
    return true;
}

void CZQWnd::EnableWindow(bool enable)
{
    ZQ_ASSERT_UI_THREAD();
    if (enable == m_Enabled)
        return;
    m_Enabled = enable;
    Invalidate();
}

void CZQWnd::MoveWindow(const ZQRect& rect, bool repaint)
{
    ZQ_ASSERT_UI_THREAD();
    ZQRect old = m_Rect;
    m_Rect = rect;
    if (repaint && m_ParentP) {
        // Both places need paint: the old one to show what was beneath, the new one to show the
        // window. Without repaint, neither is invalidated.
        m_ParentP->Invalidate(old);
        m_ParentP->Invalidate(rect);
    }
}

ZQPoint CZQWnd::ClientToFrame(ZQPoint p) const
{
    // Stops before adding the frame's own rectangle, which is in screen coordinates. For a button
    // at 10,5 in a panel at 100,50, the point 1,1 becomes 111,56.
    for (const CZQWnd* w = this; w->m_ParentP; w = w->m_ParentP) {
        p.x += w->m_Rect.left;
        p.y += w->m_Rect.top;
    }
    return p;
}

void CZQWnd::BringWindowToTop()
{
    ZQ_ASSERT_UI_THREAD();
    if (!m_ParentP)
        return;
    // Position in this list is the stacking order: PaintTree draws from the front, ChildAt
    // searches from the back, so the last entry is on top.
    auto& siblings = m_ParentP->m_Children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    siblings.push_back(this);
    Invalidate();
}

void CZQWnd::Invalidate(bool erase)
{
    (void)erase;
    Invalidate(GetClientRect());
}

void CZQWnd::Invalidate(const ZQRect& r)
{
    ZQ_ASSERT_UI_THREAD();
    CZQFrameWnd* frameP = GetFrame();
    if (!frameP || !frameP->m_HostP)
        return;
    // In the frame's client area, and only what the parents let show.
    ZQPoint origin = ClientToFrame(ZQPoint{});
    // Visibility is not looked at, which lets ShowWindow invalidate the area of a window it has
    // just hidden.
    ZQRect area = r.Intersect(GetClientRect()).Offset(origin.x, origin.y);
    for (const CZQWnd* p = m_ParentP; p; p = p->m_ParentP) {
        ZQPoint parentOrigin = p->ClientToFrame(ZQPoint{});
        // Cuts the area to each ancestor in turn: a child spanning 90 to 110 in a parent whose
        // client area ends at 100 invalidates only 90 to 100.
        area = area.Intersect(p->GetClientRect().Offset(parentOrigin.x, parentOrigin.y));
    }
    if (!area.IsEmpty())
        frameP->m_HostP->InvalidateRect(area);
}

void CZQWnd::UpdateWindow()
{
    ZQ_ASSERT_UI_THREAD();
    CZQFrameWnd* frameP = GetFrame();
    if (frameP && frameP->m_HostP)
        frameP->m_HostP->UpdateWindow();
}

void CZQWnd::SetCapture()
{
    ZQ_ASSERT_UI_THREAD();
    CZQFrameWnd* frameP = GetFrame();
    if (!frameP)
        return;
    frameP->m_CaptureP = this;
    if (frameP->m_HostP)
        frameP->m_HostP->CaptureMouse(true);
}

// Drops the capture whichever window of the frame holds it, so callers that mean only their own
// test for that first, as ShowWindow does.
void CZQWnd::ReleaseCapture()
{
    CZQFrameWnd* frameP = GetFrame();
    if (!frameP || !frameP->m_CaptureP)
        return;
    frameP->m_CaptureP = nullptr;
    if (frameP->m_HostP)
        frameP->m_HostP->CaptureMouse(false);
}

bool CZQWnd::HasCapture() const
{
    CZQFrameWnd* frameP = const_cast<CZQWnd*>(this)->GetFrame();
    return frameP && frameP->m_CaptureP == this;
}

void CZQWnd::SetFocus()
{
    ZQ_ASSERT_UI_THREAD();
    if (CZQFrameWnd* frameP = GetFrame())
        frameP->m_FocusP = this;
}

void CZQWnd::PaintTree(CZQDC& dc, ZQPoint frameOrigin)
{
    ZQ_ASSERT_UI_THREAD();
    for (CZQWnd* childP : m_Children) {
        if (!childP->m_Visible)
            continue;
        ZQPoint origin{frameOrigin.x + childP->m_Rect.left, frameOrigin.y + childP->m_Rect.top};
        ZQRect savedClip = dc.GetClip();
        ZQPoint savedOrigin = dc.GetOrigin();
        // The clip is in frame coordinates and only narrows on the way down. A child at
        // 10,10,60,40 under origin 100,0 covers 110,10,160,40; a saved clip ending at x 150 leaves
        // 110,10,150,40.
        dc.SetClip(childP->m_Rect.Offset(frameOrigin.x, frameOrigin.y).Intersect(savedClip));
        dc.SetOrigin(origin);
        // An empty clip skips the whole branch, as descendants could not show either. The window
        // paints before its children, so they appear over it.
        if (!dc.GetClip().IsEmpty()) {
            childP->OnPaint(dc);
            childP->PaintTree(dc, origin);
        }
        // Put back after each child, or the next sibling would be cut to this one's area.
        dc.SetClip(savedClip);
        dc.SetOrigin(savedOrigin);
    }
}

// Takes a point in this window's client coordinates and returns the deepest visible window there,
// topmost first. Disabled windows are returned too; the dispatchers climb past them.
CZQWnd* CZQWnd::ChildAt(ZQPoint p)
{
    for (auto it = m_Children.rbegin(); it != m_Children.rend(); ++it) {
        CZQWnd* childP = *it;
        if (!childP->m_Visible || !childP->m_Rect.Contains(p))
            continue;
        ZQPoint local{p.x - childP->m_Rect.left, p.y - childP->m_Rect.top};
        // A child that refuses the point is passed over with all its children, and the siblings
        // beneath it get their turn.
        if (!childP->HitTest(local))
            continue;
        CZQWnd* deeperP = childP->ChildAt(local);
        return deeperP ? deeperP : childP;
    }
    return nullptr;
}

CZQFrameWnd::~CZQFrameWnd()
{
    // Has to happen here, while the frame part still exists: in the base destructor GetFrame's
    // cast would no longer find a frame.
    CZQFrameWnd::DestroyWindow();
}

bool CZQFrameWnd::Create(const std::string& title, const ZQRect& screenRect, unsigned style)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_Created)
        return false;
    m_Style = style;
    m_Rect = screenRect;
    m_Text = title;
    m_Created = true;
    m_Visible = false;
    // The fields above are filled in first, so the backend is given a complete frame; m_Created is
    // taken back if no host comes.
    m_HostP = GetUIBackend().CreateFrameHost(*this);
    if (!m_HostP) {
        m_Created = false;
        return false;
    }
    m_HostP->SetTitle(title);
    m_HostP->Move(screenRect);
    return true;
}

void CZQFrameWnd::DestroyWindow()
{
    if (!m_Created)
        return;
    ZQ_ASSERT_UI_THREAD();
    // The children go while the host still exists, because Forget and Invalidate call it during
    // the teardown.
    CZQWnd::DestroyWindow();
    m_HostP.reset();
    m_CaptureP = nullptr;
    m_FocusP = nullptr;
}

void CZQFrameWnd::ShowWindow(int command)
{
    ZQ_ASSERT_UI_THREAD();
    // Unlike a child's ShowWindow, an unchanged visibility does not return early: minimizing a
    // shown frame must still reach the host.
    m_Visible = command != ZQ_SW_HIDE;
    if (m_HostP)
        m_HostP->Show(command);
}

bool CZQFrameWnd::IsIconic() const
{
    return m_HostP && m_HostP->IsIconic();
}

void CZQFrameWnd::MoveWindow(const ZQRect& screenRect, bool repaint)
{
    ZQ_ASSERT_UI_THREAD();
    m_Rect = screenRect;
    if (m_HostP) {
        m_HostP->Move(screenRect);
        if (repaint)
            m_HostP->Invalidate();
    }
}

void CZQFrameWnd::SetForegroundWindow()
{
    if (m_HostP)
        m_HostP->SetForeground();
}

bool CZQFrameWnd::IsForeground() const
{
    return m_HostP && m_HostP->IsForeground();
}

void CZQFrameWnd::DispatchClose()
{
    ZQ_ASSERT_UI_THREAD();
    // A close that arrives after the frame was destroyed is dropped.
    if (m_Created)
        OnClose();
}

void CZQFrameWnd::DispatchActivate(bool active)
{
    ZQ_ASSERT_UI_THREAD();
    OnActivate(active);
}

void CZQFrameWnd::SetIcon(uint32_t iconId)
{
    if (m_HostP)
        m_HostP->SetIcon(iconId);
}

void CZQFrameWnd::SetCursor(EZQCursor cursor)
{
    if (m_HostP)
        m_HostP->SetCursor(cursor);
}

ZQPoint CZQFrameWnd::GetCursorPos() const
{
    return m_HostP ? m_HostP->GetCursorPos() : ZQPoint{};
}

void CZQFrameWnd::Paint(CZQDC& dc)
{
    ZQ_ASSERT_UI_THREAD();
    dc.SetOrigin(ZQPoint{});
    OnEraseBkgnd(dc);
    OnPaint(dc);
    PaintTree(dc, ZQPoint{});
}

void CZQFrameWnd::BeginMoveDrag()
{
    if (!m_HostP)
        return;
    // The start position of pointer and frame is kept, and each move is worked out from it, so
    // steps do not add up errors. Only the host captures the mouse; m_CaptureP is untouched.
    m_Dragging = true;
    m_DragCursor = m_HostP->GetCursorPos();
    m_DragRect = m_Rect;
    m_HostP->CaptureMouse(true);
}

void CZQFrameWnd::DispatchMouse(EZQMouse kind, ZQPoint p)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_Dragging) {
        // The pointer's screen position, not the event's client point: the window moves under it.
        ZQPoint cursor = m_HostP ? m_HostP->GetCursorPos() : m_DragCursor;
        if (kind == EZQMouse::Move) {
            // With the pointer from 500,300 to 520,290, a frame that started at 100,100 goes to
            // 120,90.
            ZQRect moved = m_DragRect.Offset(cursor.x - m_DragCursor.x, cursor.y - m_DragCursor.y);
            if (!(moved == m_Rect))
                MoveWindow(moved, true);
        } else if (kind == EZQMouse::LButtonUp) {
            m_Dragging = false;
            if (m_HostP)
                m_HostP->CaptureMouse(false);
        }
        // While dragging, no window gets mouse events.
        return;
    }
    // The capture holder gets the event wherever the pointer is, so its local coordinates may be
    // negative or past its edges.
    CZQWnd* targetP = m_CaptureP;
    if (!targetP) {
        targetP = ChildAt(p);
        // A disabled control's input belongs to the window under it.
        while (targetP && !targetP->m_Enabled)
            targetP = targetP->m_ParentP;
        if (!targetP)
            targetP = this;
    }
    ZQPoint origin = targetP->ClientToFrame(ZQPoint{});
    ZQPoint local{p.x - origin.x, p.y - origin.y};
    switch (kind) {
    case EZQMouse::Move:
        targetP->OnMouseMove(local);
        break;
    case EZQMouse::LButtonDown:
        targetP->OnLButtonDown(local);
        break;
    case EZQMouse::LButtonUp:
        targetP->OnLButtonUp(local);
        break;
    case EZQMouse::LButtonDblClk:
        targetP->OnLButtonDblClk(local);
        break;
    }
}

void CZQFrameWnd::DispatchWheel(ZQPoint p, int delta)
{
    ZQ_ASSERT_UI_THREAD();
    // To the window under the pointer, as the system's wheel goes.
    CZQWnd* targetP = ChildAt(p);
    while (targetP && !targetP->m_Enabled)
        targetP = targetP->m_ParentP;
    (targetP ? targetP : this)->OnMouseWheel(delta);
}

void CZQFrameWnd::DispatchChar(unsigned code)
{
    ZQ_ASSERT_UI_THREAD();
    // Keys fall back to the frame when the focus window is hidden, by itself or through a parent,
    // or is disabled.
    CZQWnd* targetP = m_FocusP && m_FocusP->IsWindowVisible() && m_FocusP->m_Enabled ? m_FocusP : this;
    targetP->OnChar(code);
}

void CZQFrameWnd::DispatchKeyDown(unsigned code)
{
    ZQ_ASSERT_UI_THREAD();
    CZQWnd* targetP = m_FocusP && m_FocusP->IsWindowVisible() && m_FocusP->m_Enabled ? m_FocusP : this;
    targetP->OnKeyDown(code);
}

void CZQFrameWnd::DispatchCaptureLost()
{
    m_Dragging = false;
    CZQWnd* capturedP = m_CaptureP;
    // Cleared before the handler runs, so HasCapture is already false there and a capture the
    // handler takes anew is not wiped out.
    m_CaptureP = nullptr;
    if (capturedP)
        capturedP->OnCaptureLost();
}

void CZQFrameWnd::Forget(CZQWnd* wndP)
{
    // Called while a window is being destroyed; without it the next mouse or key event would go to
    // a dead window.
    if (m_CaptureP == wndP) {
        m_CaptureP = nullptr;
        if (m_HostP)
            m_HostP->CaptureMouse(false);
    }
    if (m_FocusP == wndP)
        m_FocusP = nullptr;
}

bool CZQNativeArea::Create(CZQFrameWnd& frame, const ZQRect& clientRect, COLORREF background)
{
    ZQ_ASSERT_UI_THREAD();
    // Gives up any earlier child first, so creating twice does not leave one behind; a failed
    // Create leaves the area empty.
    Destroy();
    if (!frame.Host())
        return false;
    m_Handle = frame.Host()->CreateNativeChild(clientRect, background);
    if (!m_Handle)
        return false;
    // Set only together with a non-zero handle, so the other methods test m_Handle alone before
    // using m_FrameP. The frame object must stay alive until Destroy, though its window may go
    // earlier.
    m_FrameP = &frame;
    m_Rect = clientRect;
    return true;
}

void CZQNativeArea::Move(const ZQRect& clientRect)
{
    ZQ_ASSERT_UI_THREAD();
    m_Rect = clientRect;
    if (m_Handle && m_FrameP->Host())
        m_FrameP->Host()->MoveNativeChild(m_Handle, clientRect);
}

void CZQNativeArea::Show(bool show)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_Handle && m_FrameP->Host())
        m_FrameP->Host()->ShowNativeChild(m_Handle, show);
}

void CZQNativeArea::Conceal(bool concealed)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_Handle && m_FrameP->Host())
        m_FrameP->Host()->ConcealNativeChild(m_Handle, concealed);
}

void CZQNativeArea::Destroy()
{
    if (!m_Handle)
        return;
    ZQ_ASSERT_UI_THREAD();
    // A frame destroyed first took its children with it.
    if (m_FrameP->Host())
        m_FrameP->Host()->DestroyNativeChild(m_Handle);
    m_Handle = 0;
    m_FrameP = nullptr;
}

} // namespace zqplatform
