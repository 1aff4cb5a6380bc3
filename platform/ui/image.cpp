/*
 * Holds pictures as packed blue-green-red rows, top row first, and converts them to and from BMP
 * files and bottom-up rows. Reset sets the size and allocates the pixels, and drawing then clips
 * to that size. Writers get their rows from the non-const Row, which renews the stamp, while
 * readers use the const one and leave the stamp alone. Row padding and the bottom-up order exist
 * only in the converted data.
 */
#include "platform/ui/image.h"

#include <atomic>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace zqplatform {

namespace {

// Builds the value from single bytes, so neither the alignment of p nor the machine's byte order
// matters: 36 00 00 00 in hex reads as 54. The top byte is cast first because shifting it as an
// int could overflow.
uint32_t ReadU32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutU16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Pictures larger than this are refused rather than allocated.
constexpr int64_t kMaxPixels = 64LL * 1024 * 1024;

} // namespace

void CZQImage::Touch()
{
    // One counter serves all pictures, so two separate changes never share a stamp. Relaxed order
    // is enough because only the uniqueness counts, and adding 1 keeps 0 for a picture never
    // written.
    static std::atomic<uint64_t> s_NextStamp{0};
    m_Stamp = s_NextStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

CZQImage::CZQImage(int width, int height, COLORREF fill)
{
    Reset(width, height, fill);
}

void CZQImage::Reset(int width, int height, COLORREF fill)
{
    Touch();
    if (width <= 0 || height <= 0) {
        m_Width = m_Height = 0;
        m_Pixels.clear();
        return;
    }
    m_Width = width;
    m_Height = height;
    // The cast makes the whole product size_t, so it cannot overflow int. Zeroed pixels are
    // already black, so a fill of 0 needs no second pass.
    m_Pixels.assign(static_cast<size_t>(width) * height * 3, 0);
    if (fill)
        Fill(ZQRect{0, 0, width, height}, fill);
}

COLORREF CZQImage::GetPixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_Width || y >= m_Height)
        return 0;
    const uint8_t* p = Row(y) + x * 3;
    return RGB(p[2], p[1], p[0]);
}

void CZQImage::SetPixel(int x, int y, COLORREF c)
{
    if (x < 0 || y < 0 || x >= m_Width || y >= m_Height)
        return;
    uint8_t* p = Row(y) + x * 3;
    p[0] = static_cast<uint8_t>(GetBValue(c));
    p[1] = static_cast<uint8_t>(GetGValue(c));
    p[2] = static_cast<uint8_t>(GetRValue(c));
}

void CZQImage::Fill(const ZQRect& r, COLORREF c)
{
    ZQRect clip = r.Intersect(ZQRect{0, 0, m_Width, m_Height});
    for (int y = clip.top; y < clip.bottom; ++y) {
        uint8_t* p = Row(y) + clip.left * 3;
        for (int x = clip.left; x < clip.right; ++x, p += 3) {
            p[0] = static_cast<uint8_t>(GetBValue(c));
            p[1] = static_cast<uint8_t>(GetGValue(c));
            p[2] = static_cast<uint8_t>(GetRValue(c));
        }
    }
}

void CZQImage::Blit(int x, int y, int w, int h, const CZQImage& src, int sx, int sy)
{
    // Clip against the source, then the destination, moving both origins alike.
    if (sx < 0) { x -= sx; w += sx; sx = 0; }
    if (sy < 0) { y -= sy; h += sy; sy = 0; }
    // A block of width 10 placed at x -3 from sx 0 becomes width 7 at x 0 from sx 3. Blocks that
    // do not overlap end with a width or height of 0 or less.
    if (x < 0) { sx -= x; w += x; x = 0; }
    if (y < 0) { sy -= y; h += y; y = 0; }
    w = std::min({w, src.m_Width - sx, m_Width - x});
    h = std::min({h, src.m_Height - sy, m_Height - y});
    if (w <= 0 || h <= 0)
        return;
    for (int row = 0; row < h; ++row)
        std::memcpy(Row(y + row) + x * 3, src.Row(sy + row) + sx * 3, static_cast<size_t>(w) * 3);
}

bool CZQImage::DecodeBmp(const uint8_t* dataP, size_t size)
{
    // The 54 bytes are the 14-byte file header and the 40-byte info header, which covers every
    // fixed offset read below.
    if (!dataP || size < 54 || dataP[0] != 'B' || dataP[1] != 'M')
        return false;
    uint32_t pixelOffset = ReadU32(dataP + 10);
    uint32_t headerSize = ReadU32(dataP + 14);
    if (headerSize < 40 || 14 + static_cast<uint64_t>(headerSize) > size)
        return false;
    int32_t width = static_cast<int32_t>(ReadU32(dataP + 18));
    int32_t height = static_cast<int32_t>(ReadU32(dataP + 22));
    uint16_t bits = ReadU16(dataP + 28);
    uint32_t compression = ReadU32(dataP + 30);
    // A negative height marks top-down rows; INT32_MIN is refused because its negation does not
    // fit an int.
    if ((bits != 24 && bits != 32) || compression != 0 || width <= 0 || height == 0 || height == INT32_MIN)
        return false;
    bool topDown = height < 0;
    int h = topDown ? -height : height;
    if (static_cast<int64_t>(width) * h > kMaxPixels)
        return false;
    size_t bytesPerPixel = bits / 8;
    // Rounds a row up to four bytes: 5 pixels of 24 bits take 15 bytes and a stride of 16.
    size_t stride = (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t(3);
    // The offset is compared first so that the subtraction cannot wrap below zero.
    if (pixelOffset > size || stride * h > size - pixelOffset)
        return false;
    // The picture changes only after every check has passed, so a refused file leaves the old one
    // intact.
    Reset(width, h);
    for (int row = 0; row < h; ++row) {
        const uint8_t* srcP = dataP + pixelOffset + stride * (topDown ? row : h - 1 - row);
        uint8_t* dstP = Row(row);
        for (int x = 0; x < width; ++x) {
            dstP[x * 3 + 0] = srcP[x * bytesPerPixel + 0];
            dstP[x * 3 + 1] = srcP[x * bytesPerPixel + 1];
            dstP[x * 3 + 2] = srcP[x * bytesPerPixel + 2];
        }
    }
    return true;
}

std::vector<uint8_t> CZQImage::EncodeBmp() const
{
    std::vector<uint8_t> dib = ReadDib24();
    std::vector<uint8_t> out;
    out.reserve(54 + dib.size());
    out.push_back('B');
    out.push_back('M');
    PutU32(out, static_cast<uint32_t>(54 + dib.size()));
    PutU32(out, 0);
    PutU32(out, 54);
    PutU32(out, 40);
    PutU32(out, static_cast<uint32_t>(m_Width));
    PutU32(out, static_cast<uint32_t>(m_Height));
    PutU16(out, 1);
    PutU16(out, 24);
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(dib.size()));
    PutU32(out, 2835);
    PutU32(out, 2835);
    PutU32(out, 0);
    PutU32(out, 0);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

std::vector<uint8_t> CZQImage::ReadDib24() const
{
    size_t stride = (static_cast<size_t>(m_Width) * 3 + 3) & ~size_t(3);
    // The zero fill supplies the padding bytes, which the row copies below never touch.
    std::vector<uint8_t> out(stride * m_Height, 0);
    for (int row = 0; row < m_Height; ++row)
        std::memcpy(out.data() + stride * row, Row(m_Height - 1 - row), static_cast<size_t>(m_Width) * 3);
    return out;
}

void CZQImage::WriteDib24(int width, int height, const uint8_t* bottomUpP, size_t stride)
{
    // The old picture is gone even if the stride is then refused; what remains is a black one of
    // the new size.
    Reset(width, height);
    if (IsEmpty() || stride < static_cast<size_t>(width) * 3)
        return;
    for (int row = 0; row < height; ++row)
        std::memcpy(Row(height - 1 - row), bottomUpP + stride * row, static_cast<size_t>(width) * 3);
}

// Rows are taken as exactly width * 3 bytes, so the output of ReadDib24 fits only where that is a
// multiple of four. The two buffers must not overlap, because rows are written in the opposite
// order to the one they are read in.
void CZQImage::DibToRgbTopDown(const uint8_t* bottomUpBgrP, int width, int height, uint8_t* rgbP)
{
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int row = 0; row < height; ++row) {
        const uint8_t* srcP = bottomUpBgrP + rowBytes * (height - 1 - row);
        uint8_t* dstP = rgbP + rowBytes * row;
        for (size_t i = 0; i < rowBytes; i += 3) {
            dstP[i + 0] = srcP[i + 2];
            dstP[i + 1] = srcP[i + 1];
            dstP[i + 2] = srcP[i + 0];
        }
    }
}

} // namespace zqplatform
