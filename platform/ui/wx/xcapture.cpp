// The X root window read through a connection of our own, so the toolkit's connection and its error
// handling stay untouched.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>

#include "platform/ui/wx/wxui.h"

namespace zqplatform {

namespace {

// Reads the root window's size and pixels and the Caps Lock light over a private X connection. The
// three public functions take this mutex before they touch the connection, which also guards the
// error flag below. A capture clips the rectangle to the screen, fetches that part with a
// temporary error handler in place, and turns each pixel into three bytes by the image's colour
// masks.
std::mutex s_XMutex;
bool s_XError = false;

// Xlib's default handler ends the process; ours notes the error and carries on.
int NoteXError(Display*, XErrorEvent*)
{
    s_XError = true;
    return 0;
}

// One connection for the process, opened on first use.
Display* OurDisplay()
{
    // Opened once; a failed open leaves null for good and is not tried again.
    static Display* s_DisplayP = XOpenDisplay(nullptr);
    return s_DisplayP;
}

// Position of the mask's lowest set bit: 0xFF0000 gives 16. An empty mask gives 0 rather than
// looping forever.
int ShiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int BitsOf(unsigned long mask)
{
    int bits = 0;
    for (; mask; mask >>= 1)
        bits += mask & 1;
    return bits;
}

// Scales a colour field to 8 bits. Wider fields drop their low bits (10 bits: 1023 >> 2 = 255);
// narrower ones are stretched so that full stays full (5 bits: 16 * 255 / 31 = 131). An empty mask
// gives 0.
uint8_t Channel(unsigned long pixel, unsigned long mask)
{
    unsigned long v = (pixel & mask) >> ShiftOf(mask);
    int bits = BitsOf(mask);
    if (bits >= 8)
        return static_cast<uint8_t>(v >> (bits - 8));
    return bits ? static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1)) : 0;
}

} // namespace

bool GetRootWindowSize(ZQSize& size)
{
    std::lock_guard<std::mutex> guard(s_XMutex);
    Display* displayP = OurDisplay();
    if (!displayP)
        return false;
    int screen = DefaultScreen(displayP);
    size = ZQSize{DisplayWidth(displayP, screen), DisplayHeight(displayP, screen)};
    return true;
}

bool CaptureRootWindow(const ZQRect& r, CZQImage& out)
{
    // Sized to the whole of r, not the visible part, so the early returns below still leave an
    // image of the size asked for.
    out.Reset(r.Width(), r.Height());
    std::lock_guard<std::mutex> guard(s_XMutex);
    Display* displayP = OurDisplay();
    if (!displayP || out.IsEmpty())
        return false;
    int screen = DefaultScreen(displayP);
    Window root = RootWindow(displayP, screen);
    // XGetImage fails with an error if the rectangle reaches past the screen, hence the clipping.
    ZQRect onScreen = r.Intersect(ZQRect{0, 0, DisplayWidth(displayP, screen), DisplayHeight(displayP, screen)});
    if (onScreen.IsEmpty())
        return true;
    // Only 24-bit true colour is read; any other depth leaves the capture black.
    if (DefaultDepth(displayP, screen) != 24 || DefaultVisual(displayP, screen)->c_class != TrueColor)
        return true;

    XErrorHandler previous = XSetErrorHandler(NoteXError);
    s_XError = false;
    XImage* imageP = XGetImage(displayP, root, onScreen.left, onScreen.top, static_cast<unsigned>(onScreen.Width()),
                               static_cast<unsigned>(onScreen.Height()), AllPlanes, ZPixmap);
    // Makes sure any error from the request has arrived while NoteXError is still installed; later
    // it would go to the previous handler.
    XSync(displayP, False);
    XSetErrorHandler(previous);
    if (!imageP || s_XError) {
        if (imageP)
            XDestroyImage(imageP);
        return false;
    }
    const bool fast = imageP->bits_per_pixel == 32 && imageP->byte_order == LSBFirst;
    for (int y = 0; y < onScreen.Height(); ++y) {
        // Rows at the image's own stride, which may carry padding.
        const uint8_t* rowP = reinterpret_cast<const uint8_t*>(imageP->data) + static_cast<size_t>(y) * imageP->bytes_per_line;
        // Shifts by what was clipped off: a capture from (-10, -10) puts screen pixel (0, 0) in
        // row 10, 30 bytes in.
        uint8_t* dstP = out.Row(onScreen.top - r.top + y) + (onScreen.left - r.left) * 3;
        for (int x = 0; x < onScreen.Width(); ++x, dstP += 3) {
            unsigned long pixel;
            if (fast) {
                uint32_t v;
                std::memcpy(&v, rowP + x * 4, 4);
                pixel = v;
            } else {
                pixel = XGetPixel(imageP, x, y);
            }
            // Bytes are stored blue first, whatever order the X image uses.
            dstP[0] = Channel(pixel, imageP->blue_mask);
            dstP[1] = Channel(pixel, imageP->green_mask);
            dstP[2] = Channel(pixel, imageP->red_mask);
        }
    }
    XDestroyImage(imageP);
    return true;
}

// False also when there is no display or the query fails, so a caller can't tell "off" from
// "unknown".
bool IsCapsLockLit()
{
    std::lock_guard<std::mutex> guard(s_XMutex);
    Display* displayP = OurDisplay();
    unsigned state = 0;
    if (!displayP || XkbGetIndicatorState(displayP, XkbUseCoreKbd, &state) != Success)
        return false;
    return (state & 1) != 0;
}

} // namespace zqplatform
