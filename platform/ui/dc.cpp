/*
 * Turns painting calls made in a window's client coordinates into device coordinates, cuts them to
 * the clip and passes what remains to the Do methods that a backend implements. Every drawing call
 * reads the origin and clip held by the object, so both must be set before a window paints. Blits
 * and fills arrive already cut, while text and DIBs keep their full position and take the clip
 * rectangle along. Breaking text is separate from drawing it: WrapText measures through the UI
 * backend and leaves the splitting to WrapLines, and DrawTextLines paints the result without
 * measuring again.
 */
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
    // A negative source start skips pixels the image does not have: x 5, w 10 and sx -3 become x
    // 8, w 7 and sx 0.
    if (sx < 0) { x -= sx; w += sx; sx = 0; }
    if (sy < 0) { y -= sy; h += sy; sy = 0; }
    w = std::min(w, src.Width() - sx);
    h = std::min(h, src.Height() - sy);
    ZQRect r = ZQRect::FromSize(x, y, w, h).Intersect(m_Clip);
    if (r.IsEmpty())
        return;
    // What the clip cuts off at the left or top is skipped in the source too: with x 8 and a clip
    // starting at 12, reading begins at sx + 4.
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
        // An empty line is measured as a space, so that it still moves y down.
        y += GetUIBackend().MeasureText(font, line.empty() ? std::string(" ") : line).cy;
        if (y >= clip.bottom)
            break;
        start = end + 1;
    }
}

namespace {

// The length in bytes of the UTF-8 character that starts at text[i] (1 for a stray byte).
size_t CharacterLength(const std::string& text, size_t i)
{
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// Appends the paragraph (no '\n' in it) as lines no wider than width.
void WrapParagraph(const std::string& text, const std::function<int(const std::string&)>& widthOf, int width,
                   std::vector<std::string>& out)
{
    auto fits = [&](const std::string& line) { return widthOf(line) <= width; };
    size_t start = 0;
    while (start < text.size()) {
        // The longest run of whole words from start that fits.
        size_t end = start, lastFit = std::string::npos;
        // With characters one pixel wide and a width of 5, "ab cd efg" fits up to 2 and 5 but not
        // 9, so the line is "ab cd". After a trailing space end equals the size, and the last pass
        // takes that space in.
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
        // lastFit equals start when the paragraph opens with a space and its first word does not
        // fit; using it would add an empty line. Taking one character even if it is too wide keeps
        // start moving, so the outer loop ends at any width.
        if (lastFit == std::string::npos || lastFit == start) {
            // One word wider than the line: as many whole characters as fit, at least one.
            size_t n = CharacterLength(text, start);
            while (start + n < text.size() && text[start + n] != ' ') {
                const size_t next = n + CharacterLength(text, start + n);
                if (!fits(text.substr(start, next)))
                    break;
                n = next;
            }
            lastFit = start + n;
        }
        std::string line = text.substr(start, lastFit - start);
        // One space stays, so a paragraph of spaces alone does not become an empty line.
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
    lines.m_lines =
        WrapLines(text, [&](const std::string& line) { return GetUIBackend().MeasureText(font, line).cx; }, width);
    return lines;
}

std::vector<std::string> WrapLines(const std::string& text, const std::function<int(const std::string&)>& widthOf,
                                   int width)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r')
            paragraph.pop_back();
        // WrapParagraph adds nothing for empty text, so the blank line is added here.
        if (paragraph.empty())
            lines.emplace_back();
        else
            WrapParagraph(paragraph, widthOf, std::max(width, 1), lines);
        // Reached only after the last paragraph is added: "a\n" gives "a" and an empty line, and
        // empty text gives one empty line.
        if (end == text.size())
            break;
        start = end + 1;
    }
    return lines;
}

std::string ShownText(const std::string& utf8, bool keepLineFeeds)
{
    std::string shown;
    shown.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == '\n' && keepLineFeeds) {
            shown += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            shown += ' ';
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // C2 80 to C2 9F is one control character in two bytes, so it gives one space and the
            // second byte is skipped; C2 A0 and above are kept.
            shown += ' ';
            ++i;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void CZQDC::DrawTextLines(const ZQTextLines& lines, int firstLine, const ZQRect& r, COLORREF colour, const ZQFont& font)
{
    ZQRect clip = r.Offset(m_Origin.x, m_Origin.y).Intersect(m_Clip);
    if (clip.IsEmpty())
        return;
    int y = r.top + m_Origin.y;
    for (int i = std::max(firstLine, 0); i < lines.Count() && y < clip.bottom; ++i, y += lines.m_lineHeight) {
        // Lines wholly above the clip are skipped but still advance y: with height 16, y 0 and
        // clip.top 20, the first line is passed over and the second, at 16, is drawn.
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
    // The whole block's position and size go along with the clip, because row length and bottom-up
    // row order follow from the full w and h.
    if (!clip.IsEmpty())
        DoDib(d.left, d.top, w, h, bottomUpBgrP, clip);
}

} // namespace zqplatform
