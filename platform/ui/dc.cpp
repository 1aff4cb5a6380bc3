#include "platform/ui/dc.h"

#include "platform/ui/uibackend.h"

namespace zqplatform {

const char* StandInFontFace()
{
    return "DejaVu Sans";
}

void CZQDC::BitBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy)
{
    // Limit to the source, then to the clip, moving both origins alike.
    x += m_Origin.x;
    y += m_Origin.y;
    if (sx < 0) { x -= sx; w += sx; sx = 0; }
    if (sy < 0) { y -= sy; h += sy; sy = 0; }
    w = std::min(w, src.Width() - sx);
    h = std::min(h, src.Height() - sy);
    ZQRect r = ZQRect::FromSize(x, y, w, h).Intersect(m_Clip);
    if (r.IsEmpty())
        return;
    DoBlt(r.left, r.top, r.Width(), r.Height(), src, sx + (r.left - x), sy + (r.top - y));
}

void CZQDC::FillSolidRect(const ZQRect& r, COLORREF c)
{
    ZQRect d = r.Offset(m_Origin.x, m_Origin.y).Intersect(m_Clip);
    if (!d.IsEmpty())
        DoFill(d, c);
}

void CZQDC::DrawText(const std::string& text, const ZQRect& r, COLORREF colour, const ZQFont& font)
{
    ZQRect clip = r.Offset(m_Origin.x, m_Origin.y).Intersect(m_Clip);
    if (clip.IsEmpty())
        return;
    int y = r.top + m_Origin.y;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            DoText(line, r.left + m_Origin.x, y, clip, colour, font);
        y += GetUIBackend().MeasureText(font, line.empty() ? std::string(" ") : line).cy;
        if (y >= clip.bottom)
            break;
        start = end + 1;
    }
}

void CZQDC::SetDIBitsToDevice(int x, int y, int w, int h, const uint8_t* bottomUpBgrP)
{
    if (!bottomUpBgrP || w <= 0 || h <= 0)
        return;
    ZQRect d = ZQRect::FromSize(x + m_Origin.x, y + m_Origin.y, w, h);
    ZQRect clip = d.Intersect(m_Clip);
    if (!clip.IsEmpty())
        DoDib(d.left, d.top, w, h, bottomUpBgrP, clip);
}

} // namespace zqplatform
