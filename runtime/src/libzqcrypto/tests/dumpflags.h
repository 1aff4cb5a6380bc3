// For tests of secrets: whether the mapping that holds an address is left out of core files, read
// from the VmFlags of /proc/self/smaps ("dd").
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace zqtest {

// The VmFlags line of the mapping that holds the address; empty when none does.
inline std::string FlagsOfMappingAt(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    while (std::getline(smaps, line))
    {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-')
            inside = at >= from && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

inline bool IsLeftOutOfDumps(const void* p) { return FlagsOfMappingAt(p).find(" dd") != std::string::npos; }

inline bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

} // namespace zqtest
