// BMP files of a picture, for tools and tests (screenshots, generated resources); the shipped
// programs never write or read a picture by name.
#pragma once

#include "platform/ui/image.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zqplatform {

inline bool ZQSaveBmp(const CZQImage& image, const std::string& path)
{
    std::vector<uint8_t> bytes = image.EncodeBmp();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

inline bool ZQLoadBmpFile(CZQImage& image, const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return image.DecodeBmp(bytes.data(), bytes.size());
}

} // namespace zqplatform
