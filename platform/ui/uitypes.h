// Stands in for the Win32 geometry and colour types the windows use (RECT, POINT, SIZE, COLORREF).
#pragma once

#include <algorithm>
#include <cstdint>

namespace zqplatform {

using COLORREF = uint32_t;

// 0x00BBGGRR, as the system's colours are written.
constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b)
{
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}
constexpr unsigned GetRValue(COLORREF c) { return c & 0xFF; }
constexpr unsigned GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr unsigned GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

struct ZQPoint
{
    int x = 0;
    int y = 0;
    bool operator==(const ZQPoint&) const = default;
};

struct ZQSize
{
    int cx = 0;
    int cy = 0;
    bool operator==(const ZQSize&) const = default;
};

// Right and bottom edges excluded, as in Win32.
struct ZQRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    static ZQRect FromSize(int x, int y, int w, int h) { return ZQRect{x, y, x + w, y + h}; }
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(ZQPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    ZQRect Offset(int dx, int dy) const { return ZQRect{left + dx, top + dy, right + dx, bottom + dy}; }
    // The smallest rectangle holding both.
    ZQRect Union(const ZQRect& o) const
    {
        return ZQRect{std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
    }
    ZQRect Intersect(const ZQRect& o) const
    {
        ZQRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
        if (r.IsEmpty())
            return ZQRect{};
        return r;
    }
    bool operator==(const ZQRect&) const = default;
};

} // namespace zqplatform
