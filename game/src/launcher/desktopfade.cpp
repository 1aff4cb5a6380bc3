#include "launcher/desktopfade.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/resources.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

constexpr float kByte = 1.0f / 255.0f;

// Picture and mask as {weight, c0, c1, c2} a pixel, bottom row first, channels blue, green, red.
void BuildWeighted(const CZQImage& picture, const CZQImage& mask, std::vector<float>& out)
{
    int w = picture.Width(), h = picture.Height();
    out.resize(static_cast<size_t>(w) * h * 4);
    float* p = out.data();
    for (int row = h - 1; row >= 0; --row) {
        const uint8_t* c = picture.Row(row);
        const uint8_t* m = mask.Row(row);
        for (int x = 0; x < w; ++x, c += 3, m += 3, p += 4) {
            p[0] = std::max({m[0], m[1], m[2]}) * kByte;
            p[1] = c[0] * kByte;
            p[2] = c[1] * kByte;
            p[3] = c[2] * kByte;
        }
    }
}

inline uint8_t ToByte(float v)
{
    return static_cast<uint8_t>(std::min(v, 1.0f) * 255.0f);
}

} // namespace

CDesktopFade::~CDesktopFade()
{
    Stop();
}

bool CDesktopFade::Start(uint32_t overlayId, uint32_t overlayMaskId, uint32_t targetId, uint32_t targetMaskId, float d1,
                         float d2, float d3, float d4, float d5, float d6)
{
    Stop();
    const float d[6] = {d1, d2, d3, d4, d5, d6};
    std::copy(std::begin(d), std::end(d), m_D);

    CZQImage overlay, overlayMask, target, targetMask;
    if (!LoadBitmapResource(overlayId, overlay) || !LoadBitmapResource(overlayMaskId, overlayMask) ||
        !LoadBitmapResource(targetId, target) || !LoadBitmapResource(targetMaskId, targetMask))
        return false;
    int w = overlay.Width(), h = overlay.Height();
    for (const CZQImage* imageP : {&overlayMask, &target, &targetMask}) {
        if (imageP->Width() != w || imageP->Height() != h)
            return false;
    }

    ZQSize screen = GetUIBackend().GetScreenSize();
    m_ScreenWidth = screen.cx;
    m_ScreenHeight = screen.cy;
    m_Width = w;
    m_Height = h;
    m_Left = (m_ScreenWidth - w) / 2;
    m_Top = (m_ScreenHeight - h) / 2;

    BuildWeighted(overlay, overlayMask, m_Overlay);
    BuildWeighted(target, targetMask, m_Target);

    // The desktop behind the rectangle; what lies off the screen comes back black.
    CZQImage desktop;
    GetUIBackend().CaptureScreen(ZQRect::FromSize(m_Left, m_Top, w, h), desktop);
    m_Desktop.resize(static_cast<size_t>(w) * h * 3);
    float* p = m_Desktop.data();
    for (int row = h - 1; row >= 0; --row) {
        const uint8_t* c = desktop.Row(row);
        for (int x = 0; x < w * 3; ++x)
            *p++ = c[x] * kByte;
    }

    m_Output.assign(static_cast<size_t>(w) * h * 3, 0);
    m_FinishPending = true;
    m_Active = true;
    return true;
}

bool CDesktopFade::IsFinished()
{
    float total = m_D[0] + m_D[1] + m_D[2] + m_D[3] + m_D[4] + m_D[5];
    if (m_Elapsed < total) {
        m_FinishPending = true;
        return false;
    }
    // One more frame after the end, so the last picture gets painted.
    if (m_FinishPending) {
        m_FinishPending = false;
        return false;
    }
    return true;
}

void CDesktopFade::GetFactors(float& o, float& m, float& b) const
{
    o = 0;
    m = 1;
    b = 0;
    if (!m_Active || m_D[0] == 0)
        return;
    const float t = m_Elapsed;
    const float t1 = m_D[0], t2 = t1 + m_D[1], t3 = t2 + m_D[2], t4 = t3 + m_D[3], t5 = t4 + m_D[4], t6 = t5 + m_D[5];

    if (t < t1)
        o = t / m_D[0];
    else if (t < t2)
        o = 1 - 0.6f * (t - t1) / m_D[1];
    else if (t <= t3)
        o = 0.4f;
    else if (t < t4)
        o = 0.4f * std::pow(1 - (t - t3) / m_D[3], 0.25f);
    else
        o = 0;

    if (t < t3)
        m = 0;
    else if (t < t4)
        m = std::sqrt((t - t3) / m_D[3]);
    else
        m = 1;

    if (t < t4) {
        b = 0;
    } else if (t < t5) {
        float x = (t - t4) / m_D[4];
        b = 0.35f * x * x;
    } else if (t < t6) {
        float x = 1 - (t - t5) / m_D[5];
        b = 0.35f * x * x;
    } else {
        b = 0;
    }
}

void CDesktopFade::ComputeFrame()
{
    if (!m_Active)
        return;
    float o, m, b;
    GetFactors(o, m, b);
    const size_t count = static_cast<size_t>(m_Width) * m_Height;
    const float* ov = m_Overlay.data();
    const float* tg = m_Target.data();
    const float* dk = m_Desktop.data();
    uint8_t* out = m_Output.data();

    // The lower part (all of it before the wipe): the desktop with the overlay added.
    size_t lower = count;
    if (m >= 0.0025f)
        lower = std::min(count, static_cast<size_t>((1 - m) * static_cast<float>(count)));
    for (size_t i = 0; i < lower; ++i) {
        const float k = o * ov[4 * i];
        out[3 * i + 0] = ToByte(dk[3 * i + 0] + k * ov[4 * i + 1]);
        out[3 * i + 1] = ToByte(dk[3 * i + 1] + k * ov[4 * i + 2]);
        out[3 * i + 2] = ToByte(dk[3 * i + 2] + k * ov[4 * i + 3]);
    }

    if (m >= 1) {
        for (size_t i = lower; i < count; ++i) {
            const float k = o * ov[4 * i];
            for (int ch = 0; ch < 3; ++ch)
                out[3 * i + ch] = ToByte(std::min(b + tg[4 * i + 1 + ch], 1.0f) + k * ov[4 * i + 1 + ch]);
        }
        return;
    }
    // The upper part: pixels whose mask weight the wipe has passed show the
    // target, the others still the desktop, both tinted green by the weight.
    const float glow = (1 - m) * 1.5f;
    for (size_t i = lower; i < count; ++i) {
        const float k = o * ov[4 * i];
        const float weight = tg[4 * i];
        float c0, c1, c2;
        if (weight > m) {
            c0 = dk[3 * i + 0];
            c1 = dk[3 * i + 1];
            c2 = dk[3 * i + 2];
        } else {
            c0 = tg[4 * i + 1];
            c1 = tg[4 * i + 2];
            c2 = tg[4 * i + 3];
        }
        c1 += weight * glow;
        out[3 * i + 0] = ToByte(c0 + k * ov[4 * i + 1]);
        out[3 * i + 1] = ToByte(c1 + k * ov[4 * i + 2]);
        out[3 * i + 2] = ToByte(c2 + k * ov[4 * i + 3]);
    }
}

void CDesktopFade::Render(CZQDC& dc)
{
    if (!m_Active)
        return;
    ComputeFrame();
    dc.SetDIBitsToDevice(0, 0, m_Width, m_Height, m_Output.data());
}

void CDesktopFade::Stop()
{
    if (!m_Active)
        return;
    // The desktop under the rectangle repaints itself once our window leaves it.
    std::vector<float>().swap(m_Overlay);
    std::vector<float>().swap(m_Target);
    std::vector<float>().swap(m_Desktop);
    std::vector<uint8_t>().swap(m_Output);
    m_Active = false;
}
