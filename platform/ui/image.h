// Stands in for device-independent bitmaps: 24-bit pixel buffers, BMP decoding and GetDIBits-style reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

namespace zqplatform {

// A 24-bit picture held top-down, three bytes a pixel in the order blue,
// green, red, rows packed without padding.
class CZQImage
{
public:
    CZQImage() = default;
    CZQImage(int width, int height, COLORREF fill = 0);

    int Width() const { return m_Width; }
    int Height() const { return m_Height; }
    bool IsEmpty() const { return m_Width <= 0 || m_Height <= 0; }
    void Reset(int width, int height, COLORREF fill = 0);

    // Writable rows: the picture counts as changed.
    uint8_t* Row(int y)
    {
        Touch();
        return m_Pixels.data() + static_cast<size_t>(y) * m_Width * 3;
    }
    const uint8_t* Row(int y) const { return m_Pixels.data() + static_cast<size_t>(y) * m_Width * 3; }
    const std::vector<uint8_t>& Pixels() const { return m_Pixels; }
    // Names the picture's content: it changes whenever the pixels may have, and a copy keeps it, so
    // a display's converted copy of a picture is found again by it. 0 for a picture never written.
    uint64_t Stamp() const { return m_Stamp; }

    COLORREF GetPixel(int x, int y) const;
    void SetPixel(int x, int y, COLORREF c);
    void Fill(const ZQRect& r, COLORREF c);
    // Copies a w x h block of src at (sx, sy) to (x, y); both sides clipped.
    void Blit(int x, int y, int w, int h, const CZQImage& src, int sx, int sy);

    // Decodes a Windows BMP file (24- or 32-bit, bottom-up or top-down, any
    // row padding). False on anything malformed or truncated.
    bool DecodeBmp(const uint8_t* dataP, size_t size);
    // A 24-bit bottom-up BMP file of this picture.
    std::vector<uint8_t> EncodeBmp() const;

    // The picture as GetDIBits gives a 24-bit bottom-up DIB: the bottom row
    // first, rows padded to four bytes.
    std::vector<uint8_t> ReadDib24() const;
    // Fills the picture from such rows (stride in bytes, at least width * 3).
    void WriteDib24(int width, int height, const uint8_t* bottomUpP, size_t stride);

    // The picture from a bottom-up DIB without row padding (width * 3 bytes a row).
    static void DibToRgbTopDown(const uint8_t* bottomUpBgrP, int width, int height, uint8_t* rgbP);

private:
    void Touch();

    int m_Width = 0;
    int m_Height = 0;
    std::vector<uint8_t> m_Pixels;
    uint64_t m_Stamp = 0;
};

} // namespace zqplatform
