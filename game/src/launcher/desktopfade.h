// The opening effect of the main window: a picture fades in over the desktop behind the window, dims, and
// the window's own picture is wiped in from the top with a green glow, ending in a short brightness flash.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/dc.h"

class CDesktopFade
{
public:
    CDesktopFade() = default;
    virtual ~CDesktopFade();
    CDesktopFade(const CDesktopFade&) = delete;
    CDesktopFade& operator=(const CDesktopFade&) = delete;

    bool Start(uint32_t overlayId, uint32_t overlayMaskId, uint32_t targetId, uint32_t targetMaskId, float d1, float d2,
               float d3, float d4, float d5, float d6);
    void Advance(float dt) { m_Elapsed += dt; }
    bool IsFinished();
    // Computes the frame of the elapsed time and draws it at (0, 0).
    void Render(zqplatform::CZQDC& dc);
    void Stop();

    bool IsActive() const { return m_Active; }
    float GetElapsed() const { return m_Elapsed; }
    int GetLeft() const { return m_Left; }
    int GetTop() const { return m_Top; }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }

    // The overlay's strength o, the wipe's progress m and the closing brightness b at the elapsed time.
    void GetFactors(float& o, float& m, float& b) const;
    // One frame into Output(): a 24-bit bottom-up DIB without row padding.
    void ComputeFrame();
    const std::vector<uint8_t>& Output() const { return m_Output; }

private:
    bool m_Active = false;
    bool m_FinishPending = false;
    float m_Elapsed = 0;
    float m_D[6] = {};
    int m_ScreenWidth = 0, m_ScreenHeight = 0;
    int m_Left = 0, m_Top = 0, m_Width = 0, m_Height = 0;
    std::vector<float> m_Overlay; // {weight, c0, c1, c2} a pixel
    std::vector<float> m_Target;  // {weight, c0, c1, c2} a pixel
    std::vector<float> m_Desktop; // {c0, c1, c2} a pixel
    std::vector<uint8_t> m_Output;
};
