// Stands in for the device context (CDC) the windows paint with: blits, fills, text and DIB output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/uitypes.h"

namespace zqplatform {

// A font by face, cell height in pixels and weight (400 normal, 700 bold).
// The face names the programs ask for map to the free face shipped with us.
struct ZQFont
{
    std::string m_face;
    int m_height = 0;
    int m_weight = 400;
    bool operator==(const ZQFont&) const = default;
};

// The face that stands in for every face the programs name.
const char* StandInFontFace();

// Text broken into the lines it takes at a width: at each '\n', and after the last space that keeps a
// line within the width; a word wider than the width alone is cut between characters. Every line is
// m_lineHeight high, so a window scrolls it by whole lines.
struct ZQTextLines
{
    std::vector<std::string> m_lines;
    int m_lineHeight = 0;
    int Count() const { return static_cast<int>(m_lines.size()); }
    int Height() const { return Count() * m_lineHeight; }
};
ZQTextLines WrapText(const std::string& text, const ZQFont& font, int width);
// The same breaking for text measured some other way (a toolkit's own control): widthOf gives a
// line's width in pixels.
std::vector<std::string> WrapLines(const std::string& text, const std::function<int(const std::string&)>& widthOf,
                                   int width);

// UTF-8 text as every window shows it: each control character (C0, DEL, C1, which is where the
// game's code page puts the bytes it leaves undefined) becomes a space, so a name reads the same in
// a list's cell and in a message box. keepLineFeeds leaves '\n' as the break it is.
std::string ShownText(const std::string& utf8, bool keepLineFeeds);

// Coordinates given to the drawing calls are the painted window's client
// coordinates; the frame sets the origin and the clip while it paints each
// child, so a child never draws outside its rectangle.
class CZQDC
{
public:
    virtual ~CZQDC() = default;

    // Copies the w x h block of src at (sx, sy) unscaled to (x, y).
    void BitBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy);
    void FillSolidRect(const ZQRect& r, COLORREF c);
    // Text on a transparent background, top-left aligned in r, lines split
    // at '\n', cut at r's edges.
    void DrawText(const std::string& text, const ZQRect& r, COLORREF colour, const ZQFont& font);
    // Wrapped lines from firstLine on, one under the other from r's top, cut at r's edges.
    void DrawTextLines(const ZQTextLines& lines, int firstLine, const ZQRect& r, COLORREF colour, const ZQFont& font);
    // A 24-bit bottom-up DIB whose rows are w * 3 bytes (SetDIBitsToDevice).
    void SetDIBitsToDevice(int x, int y, int w, int h, const uint8_t* bottomUpBgrP);

    ZQPoint GetOrigin() const { return m_Origin; }
    ZQRect GetClip() const { return m_Clip; }
    void SetOrigin(ZQPoint origin) { m_Origin = origin; }
    // In device coordinates.
    void SetClip(const ZQRect& clip) { m_Clip = clip; }

protected:
    explicit CZQDC(const ZQRect& deviceBounds) : m_Clip(deviceBounds) {}

    // Device coordinates, already clipped to m_Clip.
    virtual void DoBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy) = 0;
    virtual void DoFill(const ZQRect& r, COLORREF c) = 0;
    // One line at (x, y); clip is the device rectangle the text must not leave.
    virtual void DoText(const std::string& line, int x, int y, const ZQRect& clip, COLORREF colour,
                        const ZQFont& font) = 0;
    // The block (x, y, w, h) of a bottom-up DIB of full size fullW x fullH drawn at (dx, dy).
    virtual void DoDib(int dx, int dy, int fullW, int fullH, const uint8_t* bottomUpBgrP, const ZQRect& clip) = 0;

private:
    ZQPoint m_Origin;
    ZQRect m_Clip;
};

} // namespace zqplatform
