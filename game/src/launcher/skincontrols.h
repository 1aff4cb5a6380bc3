// The launcher's skinned controls: bitmap buttons, labels, progress bars and the activity indicator.
// They are window-less children of the main window, which paints them over its background. Like every
// window object they are called on the UI thread alone: a worker's progress or text reaches them through
// zqplatform::PostToUIThread (debug builds assert it).
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/wnd.h"

// What the controls ask of the window that owns them.
class CSkinOwner
{
public:
    // The window the controls are children of.
    virtual zqplatform::CZQWnd* GetSkinWindow() = 0;
    virtual void OnEvent(int event, bool automatic = false) = 0;
    // The hovered button's event (0 when it has none): show or hide its help.
    virtual void ShowButtonHelp(int event) = 0;
    virtual void PlayInterfaceSound(int sound) = 0;

protected:
    ~CSkinOwner() = default;
};

// The focus event every button release sends before its own event.
constexpr int SKIN_EVENT_TAKEFOCUS = 14;

class CBMP_Button : public zqplatform::CZQWnd
{
public:
    bool Create(const std::string& text, int x, int y, CSkinOwner* ownerP, uint32_t normalId, uint32_t pressedId,
                uint32_t disabledId, int commandEvent, uint32_t flashId);
    bool SetBitmaps(uint32_t normalId, uint32_t pressedId, uint32_t disabledId, int commandEvent, uint32_t flashId);
    // The flash step, once a frame.
    void Update(float dt);
    // Seconds of flash steps until the button shows another picture; -1 without a flash picture.
    float GetNextFlashChange() const;
    // Enter on the selected button: its event, when it is enabled.
    void Press();

    int GetCommandEvent() const { return m_CommandEvent; }
    uint32_t GetNormalId() const { return m_NormalId; }
    uint32_t GetPressedId() const { return m_PressedId; }
    uint32_t GetDisabledId() const { return m_DisabledId; }
    uint32_t GetFlashId() const { return m_FlashId; }
    bool IsPressed() const { return m_Pressed; }
    float GetFlashPhase() const { return m_FlashPhase; }

    void OnPaint(zqplatform::CZQDC& dc) override;
    void OnMouseMove(zqplatform::ZQPoint p) override;
    void OnLButtonDown(zqplatform::ZQPoint p) override;
    void OnLButtonUp(zqplatform::ZQPoint p) override;
    void OnCaptureLost() override;

private:
    bool LoadChanged(uint32_t id, uint32_t& currentId, zqplatform::CZQImage& image, bool& loaded);

    CSkinOwner* m_OwnerP = nullptr;
    uint32_t m_NormalId = 0, m_PressedId = 0, m_DisabledId = 0, m_FlashId = 0;
    zqplatform::CZQImage m_Normal, m_PressedImage, m_Disabled, m_Flash;
    int m_CommandEvent = 0;
    float m_FlashPhase = 0;
    bool m_Pressed = false;  // the item state "selected"
    bool m_Tracking = false; // the left button went down on us
};

class CBMP_Static : public zqplatform::CZQWnd
{
public:
    bool Create(uint32_t stringId, uint32_t bitmapId, int x, int y, CSkinOwner* ownerP, zqplatform::COLORREF textColour,
                int fontHeight, bool shadow, int maxWidth);
    void SetText(const std::string& text);
    bool SetBitmap(uint32_t bitmapId);
    // A text drawn as other lines at a face height of their own (the status label lays its texts
    // out to its room); the window text stays the text given.
    void SetFittedText(const std::string& text, const std::string& shown, int shownFontHeight);

    bool HasText() const { return m_HasText; }
    bool HasBitmap() const { return m_HasBitmap; }
    // The picture set last (0: none).
    uint32_t GetBitmapId() const { return m_BitmapId; }
    const zqplatform::ZQFont& GetFont() const { return m_Font; }

    void OnPaint(zqplatform::CZQDC& dc) override;
    // Static controls are transparent to the mouse: the pointer over them belongs to the window.
    bool HitTest(zqplatform::ZQPoint) const override { return false; }

    // The face the labels ask for.
    static constexpr const char* kFontFace = "Lucida Sans Unicode";

private:
    void Resize();
    zqplatform::ZQSize TextSize() const;

    CSkinOwner* m_OwnerP = nullptr;
    zqplatform::COLORREF m_TextColour = 0;
    int m_FontHeight = 0;
    bool m_Shadow = false;
    int m_MaxWidth = 0;
    bool m_HasText = false;
    bool m_HasBitmap = false;
    uint32_t m_BitmapId = 0;
    zqplatform::ZQFont m_Font;
    zqplatform::CZQImage m_Bitmap;
    bool m_HasShown = false; // SetFittedText's lines are drawn in place of the window text
    std::string m_Shown;
    zqplatform::ZQFont m_ShownFont;
};

class CProgress_Bar : public zqplatform::CZQWnd
{
public:
    bool Create(int x, int y, int width, int height, CSkinOwner* ownerP, uint32_t filledId, uint32_t emptyId);
    void SetFraction(float value);
    float GetFraction() const { return m_Fraction; }
    // Pixels of the filled picture the bar shows at its width.
    int FilledWidth() const;

    void OnPaint(zqplatform::CZQDC& dc) override;
    bool HitTest(zqplatform::ZQPoint) const override { return false; }

private:
    zqplatform::CZQImage m_Filled, m_Empty;
    float m_Fraction = 0;
};

class CAnim_Bar : public zqplatform::CZQWnd
{
public:
    bool Create(int x, int y, CSkinOwner* ownerP);
    void Update(float dt);
    float GetPhase() const { return m_Phase; }
    // Seconds of steps until the indicator repaints.
    float GetNextChange() const;
    // Blocks lit at the current phase.
    int LitBlocks() const;

    void OnPaint(zqplatform::CZQDC& dc) override;
    bool HitTest(zqplatform::ZQPoint) const override { return false; }

    static constexpr int kWidth = 37;
    static constexpr int kHeight = 5;

private:
    float m_Phase = 0;
};
