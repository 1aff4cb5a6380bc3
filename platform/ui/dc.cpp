#include "platform/ui/dc.h"

#include <algorithm>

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

namespace {

// Appends the paragraph (no '\n' in it) as lines no wider than width.
void WrapParagraph(const std::string& text, const ZQFont& font, int width, std::vector<std::string>& out)
{
    IZQUIBackend& backend = GetUIBackend();
    auto fits = [&](const std::string& line) { return backend.MeasureText(font, line).cx <= width; };
    size_t start = 0;
    while (start < text.size()) {
        // The longest run of whole words from start that fits.
        size_t end = start, lastFit = std::string::npos;
        while (end <= text.size()) {
            size_t space = text.find(' ', end);
            size_t wordEnd = space == std::string::npos ? text.size() : space;
            if (!fits(text.substr(start, wordEnd - start)))
                break;
            lastFit = wordEnd;
            if (wordEnd == text.size())
                break;
            end = wordEnd + 1;
        }
        if (lastFit == std::string::npos || lastFit == start) {
            // One word wider than the line: as many characters as fit, at least one.
            size_t n = 1;
            while (start + n < text.size() && text[start + n] != ' ' && fits(text.substr(start, n + 1)))
                ++n;
            lastFit = start + n;
        }
        std::string line = text.substr(start, lastFit - start);
        while (line.size() > 1 && line.back() == ' ')
            line.pop_back();
        out.push_back(line);
        start = lastFit;
        // The spaces where a line breaks belong to no line.
        while (start < text.size() && text[start] == ' ')
            ++start;
    }
}

} // namespace

ZQTextLines WrapText(const std::string& text, const ZQFont& font, int width)
{
    ZQTextLines lines;
    lines.m_lineHeight = GetUIBackend().MeasureText(font, " ").cy;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r')
            paragraph.pop_back();
        if (paragraph.empty())
            lines.m_lines.emplace_back();
        else
            WrapParagraph(paragraph, font, std::max(width, 1), lines.m_lines);
        if (end == text.size())
            break;
        start = end + 1;
    }
    return lines;
}

void CZQDC::DrawTextLines(const ZQTextLines& lines, int firstLine, const ZQRect& r, COLORREF colour, const ZQFont& font)
{
    ZQRect clip = r.Offset(m_Origin.x, m_Origin.y).Intersect(m_Clip);
    if (clip.IsEmpty())
        return;
    int y = r.top + m_Origin.y;
    for (int i = std::max(firstLine, 0); i < lines.Count() && y < clip.bottom; ++i, y += lines.m_lineHeight) {
        if (y + lines.m_lineHeight > clip.top && !lines.m_lines[i].empty())
            DoText(lines.m_lines[i], r.left + m_Origin.x, y, clip, colour, font);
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
