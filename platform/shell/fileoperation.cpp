#include "platform/shell/fileoperation.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace zqplat {

int ShellDeleteTree(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    std::string native = path;
    for (char& c : native)
        if (c == '\\')
            c = '/';
    std::error_code ec;
    // remove_all removes links as entries and never descends through them.
    std::filesystem::remove_all(native, ec);
    return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

} // namespace zqplat
