/*
 * Draws the launcher's buttons, labels and bars from pictures and text, and turns mouse input into
 * events for their owner. Create loads what a control needs and attaches it to the owner's window;
 * the setters change the stored state and ask for a repaint, which OnPaint later carries out. A
 * click runs from OnLButtonDown, which takes the mouse capture, through OnMouseMove to
 * OnLButtonUp, which tells the owner. The flashing button and the activity indicator keep a phase
 * that Update moves on, and their GetNext methods work out from it how long the picture on show
 * will last.
 */
#include "launcher/skincontrols.h"

#include <algorithm>
#include <cmath>

#include "launcher/launcherstrings.h"
#include "platform/ui/resources.h"

using namespace zqplatform;

// ---------------------------------------------------------------- CBMP_Button

bool CBMP_Button::LoadChanged(uint32_t id, uint32_t& currentId, CZQImage& image, bool& loaded)
{
    // The id counts only together with the flag: a caller passing loaded as false forces a load
    // even when the ids agree.
    if (loaded && id == currentId)
        return true;
    // Loading into a local keeps the old picture and its id paired and usable when the load fails.
    CZQImage fresh;
    if (!LoadBitmapResource(id, fresh))
        return false;
    image = std::move(fresh);
    currentId = id;
    loaded = true;
    return true;
}

bool CBMP_Button::Create(const std::string& text, int x, int y, CSkinOwner* ownerP, uint32_t normalId,
                         uint32_t pressedId, uint32_t disabledId, int commandEvent, uint32_t flashId)
{
    if (!ownerP)
        return false;
    m_OwnerP = ownerP;
    m_CommandEvent = commandEvent;
    bool loaded = false;
    // The pictures come before the window because the normal picture's size becomes the window's
    // size. Resetting the flag before each load makes a repeated Create read every picture anew.
    if (!LoadChanged(normalId, m_NormalId, m_Normal, loaded))
        return false;
    loaded = false;
    if (!LoadChanged(pressedId, m_PressedId, m_PressedImage, loaded))
        return false;
    loaded = false;
    if (!LoadChanged(disabledId, m_DisabledId, m_Disabled, loaded))
        return false;
    m_FlashId = 0;
    m_Flash = CZQImage();
    if (flashId != 0) {
        loaded = false;
        if (!LoadChanged(flashId, m_FlashId, m_Flash, loaded))
            return false;
    }
    // Phase 0 is the start of the normal half of the flash cycle.
    m_FlashPhase = 0;
    return CreateChild(ownerP->GetSkinWindow(), ZQRect::FromSize(x, y, m_Normal.Width(), m_Normal.Height()), text);
}

bool CBMP_Button::SetBitmaps(uint32_t normalId, uint32_t pressedId, uint32_t disabledId, int commandEvent,
                             uint32_t flashId)
{
    ZQ_ASSERT_UI_THREAD();
    m_CommandEvent = commandEvent;
    // The pictures of an earlier Create count as loaded, so an unchanged id costs no load. The
    // window keeps the size it got in Create, whatever the size of the new pictures.
    bool loaded = true;
    if (!LoadChanged(normalId, m_NormalId, m_Normal, loaded) || !LoadChanged(pressedId, m_PressedId, m_PressedImage, loaded) ||
        !LoadChanged(disabledId, m_DisabledId, m_Disabled, loaded))
        return false;
    if (flashId == 0) {
        m_FlashId = 0;
        m_Flash = CZQImage();
    } else {
        // Without a flash picture so far, the flag is false and the load is forced.
        bool hasFlash = m_FlashId != 0;
        if (!LoadChanged(flashId, m_FlashId, m_Flash, hasFlash))
            return false;
    }
    Invalidate(true);
    return true;
}

void CBMP_Button::Update(float dt)
{
    ZQ_ASSERT_UI_THREAD();
    // The owner steps only a visible, enabled button; a hidden or disabled
    // one keeps its phase so it does not flash on its own.
    if (!IsWindowVisible() || !IsWindowEnabled())
        return;
    // The phase before the step shows whether this step crosses the middle, so a repaint is asked
    // for at the two picture changes and not on each frame. With steps of 0.3 from 0, the phase
    // goes 0.3, 0.6 (repaint), 0.9, then 1.2, which becomes 0 (repaint).
    float before = m_FlashPhase;
    m_FlashPhase += dt;
    if (m_FlashPhase > 1) {
        m_FlashPhase = 0;
        Invalidate(true);
    } else if (before < 0.5f && m_FlashPhase >= 0.5f) {
        Invalidate(true);
    }
}

float CBMP_Button::GetNextFlashChange() const
{
    // A phase of 0.2 gives 0.3 seconds, and a phase of 0.7 gives 0.301.
    if (m_FlashId == 0)
        return -1;
    // The phase must pass 1, not only reach it, before it starts again: a millisecond more.
    return m_FlashPhase < 0.5f ? 0.5f - m_FlashPhase : std::max(1.0f - m_FlashPhase, 0.0f) + 0.001f;
}

void CBMP_Button::Press()
{
    // Unlike a mouse release, this sends neither the focus event nor a sound.
    if (IsWindowEnabled() && m_OwnerP)
        m_OwnerP->OnEvent(m_CommandEvent);
}

void CBMP_Button::OnPaint(CZQDC& dc)
{
    // The order of the tests ranks the states: pressed hides disabled, and both hide the flash.
    // The flash picture has the second half of the cycle, matching the repaint in Update at 0.5.
    const CZQImage* imageP = &m_Normal;
    if (m_Pressed)
        imageP = &m_PressedImage;
    else if (!IsWindowEnabled())
        imageP = &m_Disabled;
    else if (m_FlashId != 0 && m_FlashPhase >= 0.5f)
        imageP = &m_Flash;
    dc.BitBlt(0, 0, imageP->Width(), imageP->Height(), *imageP, 0, 0);
}

void CBMP_Button::OnMouseMove(ZQPoint p)
{
    if (IsWindowEnabled() && m_OwnerP)
        m_OwnerP->ShowButtonHelp(m_CommandEvent);
    // The default handling: while the button is held, it shows pressed only with the pointer over it.
    if (m_Tracking) {
        bool inside = GetClientRect().Contains(p);
        if (inside != m_Pressed) {
            m_Pressed = inside;
            Invalidate(false);
        }
    }
}

void CBMP_Button::OnLButtonDown(ZQPoint p)
{
    (void)p;
    if (m_OwnerP)
        m_OwnerP->PlayInterfaceSound(0);
    m_Tracking = true;
    m_Pressed = true;
    // With the capture held, moves and the release reach the button even when the pointer has left
    // it, which lets OnMouseMove lift the picture and OnLButtonUp end the press.
    SetCapture();
    Invalidate(false);
}

void CBMP_Button::OnLButtonUp(ZQPoint p)
{
    // The default handling ends the press; its click notification is not
    // passed on, so the release itself is the click. A release away from
    // the button (the player dragged off to think again) clicks nothing.
    bool inside = GetClientRect().Contains(p);
    if (m_Tracking) {
        // Both flags are cleared before the capture is given up, so an OnCaptureLost arriving from
        // that call finds nothing left to undo.
        m_Tracking = false;
        m_Pressed = false;
        ReleaseCapture();
        Invalidate(false);
    }
    if (!m_OwnerP)
        return;
    // The focus event goes out even for a release outside. The button's members are read again
    // after it, so handling this event must not destroy the button.
    m_OwnerP->OnEvent(SKIN_EVENT_TAKEFOCUS);
    if (m_CommandEvent != 0 && inside)
        m_OwnerP->OnEvent(m_CommandEvent);
}

void CBMP_Button::OnCaptureLost()
{
    m_Tracking = false;
    if (m_Pressed) {
        m_Pressed = false;
        Invalidate(false);
    }
}

// ---------------------------------------------------------------- CBMP_Static

ZQSize CBMP_Static::TextSize() const
{
    // Measures the text that OnPaint will draw, in the font it will use: the fitted lines if there
    // are some, otherwise the window text. The extra 8 pixels cover the 2 pixel inset and the 2
    // pixel shadow.
    ZQSize size = m_HasShown ? GetUIBackend().MeasureText(m_ShownFont, m_Shown)
                             : GetUIBackend().MeasureText(m_Font, GetWindowText());
    size.cx += GetUIBackend().MenuCheckMarkWidth() + 8;
    return size;
}

bool CBMP_Static::Create(uint32_t stringId, uint32_t bitmapId, int x, int y, CSkinOwner* ownerP, COLORREF textColour,
                         int fontHeight, bool shadow, int maxWidth)
{
    if (!ownerP)
        return false;
    m_OwnerP = ownerP;
    m_TextColour = textColour;
    // Kept even when no string is given, because SetText and SetFittedText build the font from it
    // when the first text arrives later.
    m_FontHeight = fontHeight;
    m_Shadow = shadow;
    m_MaxWidth = maxWidth;
    int width = 0, height = 0;
    if (bitmapId != 0) {
        if (!LoadBitmapResource(bitmapId, m_Bitmap))
            return false;
        m_HasBitmap = true;
        m_BitmapId = bitmapId;
        width = m_Bitmap.Width();
        height = m_Bitmap.Height();
    }
    std::string text;
    if (stringId != 0) {
        m_Font = ZQFont{kFontFace, fontHeight, 400};
        text = LoadLauncherString(stringId);
        m_HasText = true;
        ZQSize extent = GetUIBackend().MeasureText(m_Font, text);
        // The label takes the larger of picture and text in each direction. A text 80 wide with a
        // check mark width of 16 needs 80 + 16 + 8 = 104 pixels, so a picture 120 wide decides the
        // width. The maximum width is not applied here but in Resize and OnPaint.
        width = std::max(width, extent.cx + GetUIBackend().MenuCheckMarkWidth() + 8);
        height = std::max(height, extent.cy);
    }
    return CreateChild(ownerP->GetSkinWindow(), ZQRect::FromSize(x, y, width, height), text);
}

void CBMP_Static::SetText(const std::string& text)
{
    ZQ_ASSERT_UI_THREAD();
    if (!m_HasText) {
        m_Font = ZQFont{kFontFace, m_FontHeight, 400};
        m_HasText = true;
    }
    // Drops the fitted lines before Resize, which would otherwise measure them in place of the new
    // text.
    m_HasShown = false;
    SetWindowText(text);
    Resize();
    Invalidate(true);
}

void CBMP_Static::SetFittedText(const std::string& text, const std::string& shown, int shownFontHeight)
{
    ZQ_ASSERT_UI_THREAD();
    if (!m_HasText) {
        m_Font = ZQFont{kFontFace, m_FontHeight, 400};
        m_HasText = true;
    }
    // The drawn lines and their font must be in place before Resize, since TextSize reads them;
    // the window text plays no part in the size while they are set.
    m_HasShown = true;
    m_Shown = shown;
    m_ShownFont = ZQFont{kFontFace, shownFontHeight, 400};
    SetWindowText(text);
    Resize();
    Invalidate(true);
}

bool CBMP_Static::SetBitmap(uint32_t bitmapId)
{
    ZQ_ASSERT_UI_THREAD();
    m_Bitmap = CZQImage();
    m_BitmapId = bitmapId;
    if (bitmapId != 0) {
        if (!LoadBitmapResource(bitmapId, m_Bitmap)) {
            m_HasBitmap = false;
            return false;
        }
        m_HasBitmap = true;
    } else {
        m_HasBitmap = false;
    }
    Resize();
    Invalidate(true);
    return true;
}

// Grows the window to hold picture and text, starting from its present size, so a shorter text
// does not shrink it. Only the maximum width can make it narrower: at 120 wide with a text needing
// 350 and a maximum of 303, it becomes 303. The height has no such limit.
void CBMP_Static::Resize()
{
    ZQRect rect = GetWindowRect();
    int width = rect.Width(), height = rect.Height();
    if (m_HasBitmap) {
        width = std::max(width, m_Bitmap.Width());
        height = std::max(height, m_Bitmap.Height());
    }
    if (m_HasText) {
        ZQSize text = TextSize();
        width = std::max(width, text.cx);
        height = std::max(height, text.cy);
    }
    width = std::min(width, m_MaxWidth);
    MoveWindow(ZQRect::FromSize(rect.left, rect.top, width, height));
}

void CBMP_Static::OnPaint(CZQDC& dc)
{
    if (m_HasBitmap)
        dc.BitBlt(0, 0, m_Bitmap.Width(), m_Bitmap.Height(), m_Bitmap, 0, 0);
    if (!m_HasText)
        return;
    ZQRect item = GetClientRect();
    ZQRect textRect = item.Offset(2, -1);
    // Cut at maxWidth past the shifted left edge.
    textRect.right = std::min(textRect.right, item.left + 2 + m_MaxWidth);
    const std::string& text = m_HasShown ? m_Shown : GetWindowText();
    const ZQFont& font = m_HasShown ? m_ShownFont : m_Font;
    // The shadow goes first so that the text covers it where they overlap.
    if (m_Shadow)
        dc.DrawText(text, textRect.Offset(2, 2), RGB(0, 0, 0), font);
    dc.DrawText(text, textRect, m_TextColour, font);
}

// ---------------------------------------------------------------- CProgress_Bar

bool CProgress_Bar::Create(int x, int y, int width, int height, CSkinOwner* ownerP, uint32_t filledId, uint32_t emptyId)
{
    if (!ownerP || !CreateChild(ownerP->GetSkinWindow(), ZQRect::FromSize(x, y, width, height), ""))
        return false;
    // The window exists by now, so a failed load has to take it down again before reporting
    // failure.
    if (!LoadBitmapResource(filledId, m_Filled) || !LoadBitmapResource(emptyId, m_Empty)) {
        DestroyWindow();
        return false;
    }
    return true;
}

void CProgress_Bar::SetFraction(float value)
{
    ZQ_ASSERT_UI_THREAD();
    // "!(value > 0)" also takes a NaN to an empty bar.
    if (!(value > 0))
        value = 0;
    else if (value >= 1)
        value = 1;
    m_Fraction = value;
    Invalidate(false);
}

int CProgress_Bar::FilledWidth() const
{
    // A started bar never looks empty and an unfinished one never looks full.
    double f = m_Fraction;
    // Squeezes the open range 0 to 1 into 0.0075 to 0.9925, while exact 0 and 1 stay as they are.
    // On a bar 200 wide, 0.001 gives 1 pixel and 0.999 gives 198. The lower end amounts to a whole
    // pixel from a width of 134 up.
    if (f > 0 && f < 1)
        f = f * 0.985 + 0.0075;
    return static_cast<int>(GetClientRect().Width() * f);
}

void CProgress_Bar::OnPaint(CZQDC& dc)
{
    int w = GetClientRect().Width(), h = GetClientRect().Height();
    int n = FilledWidth();
    // The two pictures meet at n and together cover the whole width, so neither is drawn over the
    // other.
    dc.BitBlt(0, 0, n, h, m_Filled, 0, 0);
    dc.BitBlt(n, 0, w - n, h, m_Empty, 0, 0);
}

// ---------------------------------------------------------------- CAnim_Bar

bool CAnim_Bar::Create(int x, int y, CSkinOwner* ownerP)
{
    m_Phase = 0;
    return ownerP && CreateChild(ownerP->GetSkinWindow(), ZQRect::FromSize(x, y, kWidth, kHeight), "");
}

void CAnim_Bar::Update(float dt)
{
    ZQ_ASSERT_UI_THREAD();
    float before = m_Phase;
    // Halving the step makes a cycle last two seconds. The phase is then read in sixths, and a
    // repaint is due only when a step enters a new sixth or starts the cycle again.
    m_Phase += dt / 2;
    if (m_Phase > 1) {
        m_Phase = 0;
        Invalidate(false);
    } else if (static_cast<int>(m_Phase * 6) > static_cast<int>(before * 6)) {
        Invalidate(false);
    }
}

float CAnim_Bar::GetNextChange() const
{
    // At phase 0.25 the current sixth is 1, the next boundary is 2/6, and the result is about
    // 0.168 seconds.
    int whole = static_cast<int>(m_Phase * 6);
    // The phase stands at the very end of the cycle, so the next small step passes 1 and restarts
    // it.
    if (whole >= 6)
        return 0.001f;
    // Two seconds a cycle; the boundary is reached, or at the cycle's end passed, a millisecond late.
    return (static_cast<float>(whole + 1) / 6 - m_Phase) * 2 + 0.001f;
}

int CAnim_Bar::LitBlocks() const
{
    // Phase 0 lights none and 0.5 lights three. The limit matters at phase 1, where the product is
    // 6 but there are five blocks.
    return std::min(5, static_cast<int>(m_Phase * 6));
}

void CAnim_Bar::OnPaint(CZQDC& dc)
{
    const COLORREF gap = RGB(6, 33, 7);
    // Blocks are 5 wide at a spacing of 8, so five of them end at 37, the window's width. The
    // colours brighten to the right. With two lit, the last fill runs from 16 to 40; with five it
    // is empty.
    int k = LitBlocks();
    for (int i = 0; i < k; ++i) {
        dc.FillSolidRect(ZQRect::FromSize(8 * i, 0, 5, 5), RGB(27 * (i + 1), 80 + 22 * i, 25 * (i + 1)));
        dc.FillSolidRect(ZQRect::FromSize(8 * i + 5, 0, 3, 5), gap);
    }
    dc.FillSolidRect(ZQRect{8 * k, 0, 40, 5}, gap);
}
