#include "launcher/desktopfade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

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
    // One float more, so the last pixel can be read four lanes wide.
    m_Desktop.assign(static_cast<size_t>(w) * h * 3 + 1, 0.0f);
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

namespace {

// One pixel: v = min(base + k * overlay, 1) * 255, truncated, stored as three bytes. base holds the
// channels in lanes 0-2; ovP points at the overlay's {weight, c0, c1, c2}. The operations and their
// order are those of the scalar formula, so the bytes are the same.
inline __m128i PixelBytes(__m128 base, const float* ovP, __m128 o)
{
    const __m128 ovp = _mm_loadu_ps(ovP);
    const __m128 k = _mm_mul_ps(o, _mm_shuffle_ps(ovp, ovp, _MM_SHUFFLE(0, 0, 0, 0)));
    const __m128 channels = _mm_shuffle_ps(ovp, ovp, _MM_SHUFFLE(0, 3, 2, 1));
    __m128 v = _mm_min_ps(_mm_add_ps(base, _mm_mul_ps(k, channels)), _mm_set1_ps(1.0f));
    __m128i q = _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(255.0f)));
    q = _mm_packs_epi32(q, q);
    return _mm_packus_epi16(q, q);
}

// Stores four bytes where three belong (the next pixel's first byte is written again after), except at
// the last pixel, whose neighbour does not exist.
inline void Store(uint8_t* outP, __m128i bytes, bool last)
{
    uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    if (last)
        std::memcpy(outP, &v, 3);
    else
        std::memcpy(outP, &v, 4);
}

} // namespace

void CDesktopFade::ComputeFrame()
{
    if (!m_Active)
        return;
    float o, m, b;
    GetFactors(o, m, b);
    const size_t count = static_cast<size_t>(m_Width) * m_Height;
    const float* ov = m_Overlay.data();
    const float* tg = m_Target.data();
    const float* dk = m_Desktop.data(); // one float of padding past the last pixel
    uint8_t* out = m_Output.data();
    const __m128 vo = _mm_set1_ps(o);

    // The lower part (all of it before the wipe): the desktop with the overlay added.
    size_t lower = count;
    if (m >= 0.0025f)
        lower = std::min(count, static_cast<size_t>((1 - m) * static_cast<float>(count)));
    for (size_t i = 0; i < lower; ++i)
        Store(out + 3 * i, PixelBytes(_mm_loadu_ps(dk + 3 * i), ov + 4 * i, vo), i + 1 == count);

    if (m >= 1) {
        const __m128 vb = _mm_set1_ps(b), one = _mm_set1_ps(1.0f);
        for (size_t i = lower; i < count; ++i) {
            const __m128 t = _mm_loadu_ps(tg + 4 * i);
            const __m128 base = _mm_min_ps(_mm_add_ps(vb, _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 3, 2, 1))), one);
            Store(out + 3 * i, PixelBytes(base, ov + 4 * i, vo), i + 1 == count);
        }
        return;
    }
    // The upper part: pixels whose mask weight the wipe has passed show the
    // target, the others still the desktop, both tinted green by the weight.
    const __m128 vm = _mm_set1_ps(m);
    const __m128 glow = _mm_setr_ps(0, (1 - m) * 1.5f, 0, 0);
    for (size_t i = lower; i < count; ++i) {
        const __m128 t = _mm_loadu_ps(tg + 4 * i);
        const __m128 weight = _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 0, 0, 0));
        const __m128 keepDesktop = _mm_cmpgt_ps(weight, vm);
        const __m128 target = _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 3, 2, 1));
        __m128 base = _mm_or_ps(_mm_and_ps(keepDesktop, _mm_loadu_ps(dk + 3 * i)), _mm_andnot_ps(keepDesktop, target));
        base = _mm_add_ps(base, _mm_mul_ps(weight, glow));
        Store(out + 3 * i, PixelBytes(base, ov + 4 * i, vo), i + 1 == count);
    }
}

void CDesktopFade::Render(CZQDC& dc)
{
    // Painted by the main window, on the UI thread.
    ZQ_ASSERT_UI_THREAD();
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
