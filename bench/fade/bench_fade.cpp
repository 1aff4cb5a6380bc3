// Times one frame of the desktop fade at the launcher window's size (500 x 420): the frame in floating
// point and its conversion to the display bitmap's top-down RGB rows, against pixman compositing the same
// pictures (the desktop copied, the target blended through its mask, the overlay added at its strength).
// With Xvfb at hand it also times the real display route: the frame computed in the window's paint,
// put into the display bitmap and copied through the back buffer to the window.
// Prints the figures and, last, the ratio ours / pixman.

#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "launcher/desktopfade.h"
#include "launcher/launcherresources.h"
#include "platform/ui/resources.h"
#include "platform/ui/uibackend.h"
#ifdef ZQ_FADE_DISPLAY
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wnd.h"
#include "platform/ui/wx/wxui.h"
#include "bench/common/benchargs.h"
#endif

using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;

// Best per-frame milliseconds over several rounds of frames spread across the effect's phases.
template <class Frame>
double BestFrameMs(Frame frame, int rounds, int framesPerRound)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < framesPerRound; ++i)
            frame(i % 32 * (1.602f / 31));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / framesPerRound;
        best = std::min(best, ms);
    }
    return best;
}

std::vector<uint32_t> ToX8R8G8B8(const CZQImage& image, const CZQImage* alphaP)
{
    std::vector<uint32_t> out(static_cast<size_t>(image.Width()) * image.Height());
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            COLORREF c = image.GetPixel(x, y);
            uint32_t a = 255;
            if (alphaP) {
                COLORREF m = alphaP->GetPixel(x, y);
                a = std::max({GetRValue(m), GetGValue(m), GetBValue(m)});
            }
            // Premultiplied, as pixman expects.
            out[static_cast<size_t>(y) * image.Width() + x] =
                (a << 24) | ((GetRValue(c) * a / 255) << 16) | ((GetGValue(c) * a / 255) << 8) | (GetBValue(c) * a / 255);
        }
    return out;
}

#ifdef ZQ_FADE_DISPLAY
// Milliseconds per fade frame through a window on a private X server; negative without one.
double DisplayRouteMs(int rounds, int frames)
{
    zquitest::CXSession session;
    if (!session.Start().empty() || !InstallWxUI())
        return -1;
    class CFadeWindow : public CZQFrameWnd
    {
    public:
        void OnEraseBkgnd(CZQDC& dc) override { m_Fade.Render(dc); }
        CDesktopFade m_Fade;
    } window;
    bool made = false;
    CallOnGuiThread([&] {
        made = window.m_Fade.Start(185, 185, 186, 188, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f) &&
               window.Create("Fade", ZQRect::FromSize(window.m_Fade.GetLeft(), window.m_Fade.GetTop(),
                                                     window.m_Fade.GetWidth(), window.m_Fade.GetHeight()));
        if (made)
            window.ShowWindow(ZQ_SW_SHOW);
    });
    double best = -1;
    if (made) {
        CallOnGuiThread([&] {
            best = BestFrameMs(
                [&](float t) {
                    window.m_Fade.Advance(t - window.m_Fade.GetElapsed());
                    PaintFrameNow(window);
                },
                rounds, frames);
            window.DestroyWindow();
        });
    }
    UninstallWxUI();
    StopGuiThread();
    return best;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "One frame of the launcher's desktop fade at the window's size (500 x 420): the frame in floating\n"
        "point and its conversion to the display bitmap's rows, against pixman compositing the same\n"
        "pictures in the same run. With Xvfb at hand it also times the whole route to the window (the\n"
        "frame computed in the paint and copied through the back buffer). The ratio ours / pixman is the\n"
        "last line.",
        {{"ROUNDS", nullptr, "rounds of 64 frames each side; the best counts (default 15)"}});
    int rounds = static_cast<int>(args.Integer("ROUNDS", 15, 1));
    const int frames = 64;
    InstallLauncherResources();

    // A desktop with some texture behind the window.
    CZQRecordingBackend backend;
    CZQImage screen(1024, 768);
    for (int y = 0; y < 768; ++y)
        for (int x = 0; x < 1024; ++x)
            screen.SetPixel(x, y, RGB(x & 0xFF, y & 0xFF, (x ^ y) & 0xFF));
    backend.SetScreen(screen);
    CZQScopedUIBackend scope(&backend);

    CDesktopFade fade;
    if (!fade.Start(185, 185, 186, 188, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f)) {
        std::fprintf(stderr, "the fade did not start\n");
        return 1;
    }
    const int w = fade.GetWidth(), h = fade.GetHeight();
    std::vector<uint8_t> display(static_cast<size_t>(w) * h * 3);
    double ours = BestFrameMs(
        [&](float t) {
            fade.Advance(t - fade.GetElapsed());
            fade.ComputeFrame();
            CZQImage::DibToRgbTopDown(fade.Output().data(), w, h, display.data());
        },
        rounds, frames);

    double frameOnly = BestFrameMs(
        [&](float t) {
            fade.Advance(t - fade.GetElapsed());
            fade.ComputeFrame();
        },
        rounds, frames);

    // pixman: the same pictures as 32-bit images.
    CZQImage desktop, overlay, target, mask;
    backend.CaptureScreen(ZQRect::FromSize(fade.GetLeft(), fade.GetTop(), w, h), desktop);
    LoadBitmapResource(185, overlay);
    LoadBitmapResource(186, target);
    LoadBitmapResource(188, mask);
    std::vector<uint32_t> desktopBits = ToX8R8G8B8(desktop, nullptr);
    std::vector<uint32_t> overlayBits = ToX8R8G8B8(overlay, &overlay);
    std::vector<uint32_t> targetBits = ToX8R8G8B8(target, &mask);
    std::vector<uint32_t> destBits(static_cast<size_t>(w) * h);
    auto make = [&](pixman_format_code_t format, std::vector<uint32_t>& bits) {
        return pixman_image_create_bits(format, w, h, bits.data(), w * 4);
    };
    pixman_image_t* desktopP = make(PIXMAN_x8r8g8b8, desktopBits);
    pixman_image_t* overlayP = make(PIXMAN_a8r8g8b8, overlayBits);
    pixman_image_t* targetP = make(PIXMAN_a8r8g8b8, targetBits);
    pixman_image_t* destP = make(PIXMAN_x8r8g8b8, destBits);
    double baseline = BestFrameMs(
        [&](float t) {
            uint16_t strength = static_cast<uint16_t>(std::clamp(t / 0.45f, 0.0f, 1.0f) * 0xFFFF);
            pixman_color_t colour{strength, strength, strength, strength};
            pixman_image_t* solidP = pixman_image_create_solid_fill(&colour);
            int wiped = static_cast<int>(h * std::clamp((t - 0.8f) / 0.8f, 0.0f, 1.0f));
            pixman_image_composite32(PIXMAN_OP_SRC, desktopP, nullptr, destP, 0, 0, 0, 0, 0, 0, w, h);
            pixman_image_composite32(PIXMAN_OP_OVER, targetP, nullptr, destP, 0, 0, 0, 0, 0, 0, w, wiped);
            pixman_image_composite32(PIXMAN_OP_ADD, overlayP, solidP, destP, 0, 0, 0, 0, 0, 0, w, h);
            pixman_image_unref(solidP);
        },
        rounds, frames);
    for (pixman_image_t* p : {desktopP, overlayP, targetP, destP})
        pixman_image_unref(p);

    double displayMs = -1;
#ifdef ZQ_FADE_DISPLAY
    // The window's fade captures the private X server's desktop through the wx backend.
    displayMs = DisplayRouteMs(rounds, frames);
#endif

    std::printf("frame %dx%d, best of %d rounds of %d frames\n", w, h, rounds, frames);
    if (displayMs >= 0)
        std::printf("fade frame through the window (paint, display bitmap, window copy): %.3f ms/frame (goal <= 3 ms)\n",
                    displayMs);
    else
        std::printf("fade frame through the window: not measured (no Xvfb)\n");
    std::printf("pixman composite: %.3f ms/frame\n", baseline);
    std::printf("fade frame alone: %.3f ms/frame\n", frameOnly);
    std::printf("fade frame + display conversion: %.3f ms/frame (goal <= 3 ms)\n", ours);
    std::printf("ratio (ours / pixman): %.2f\n", ours / baseline);
    return 0;
}
