// The machine's load average over 1, 5 and 15 minutes, as a benchmark prints it beside its figures.
#pragma once

#include <fstream>
#include <string>

namespace zqbench {

inline std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace zqbench
