// A picture of the window layer as a toolkit bitmap, converted pixel by pixel, for the benchmarks'
// toolkit-only baselines.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>

#include "platform/ui/image.h"

inline wxBitmap ToWxBitmap(const zqplatform::CZQImage& image)
{
    wxImage wx(image.Width(), image.Height(), false);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            zqplatform::COLORREF c = image.GetPixel(x, y);
            wx.SetRGB(x, y, zqplatform::GetRValue(c), zqplatform::GetGValue(c), zqplatform::GetBValue(c));
        }
    return wxBitmap(wx, 24);
}
