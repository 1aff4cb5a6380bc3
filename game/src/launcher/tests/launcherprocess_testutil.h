// Helpers of the tests that run launcher programs as processes.
#pragma once

#include "platform/process/process.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace launchertest {

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Copies what a player's installation holds from the build's game folder: its programs, libraries
// and data folders, not the build's own folders of objects (src, CMakeFiles) nested beside them,
// which are gigabytes under the sanitizers.
inline void CopyInstallation(const std::filesystem::path& game, const std::filesystem::path& to)
{
    namespace fs = std::filesystem;
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(game))
    {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && (name == "src" || name == "CMakeFiles"))
            continue;
        if (entry.path().extension() == ".cmake")
            continue;
        fs::copy(entry.path(), to / name, fs::copy_options::recursive);
    }
}

// True when this system lets us give each run a process namespace of its own, so that programs of
// the same names elsewhere on the machine (other tests' launchers) do not count as other instances.
inline bool CanIsolate()
{
    static int s_can = -1;
    if (s_can < 0)
    {
        zqplat::CPlatProcess probe;
        uint32_t code = 1;
        s_can = probe.Start("unshare", "--pid --fork --mount-proc /bin/true") == 0 && probe.WaitForExit(30000) &&
                probe.GetExitCode(code) && code == 0;
    }
    return s_can == 1;
}

// Starts the test init program with its words, in a process namespace of its own where it can.
inline int StartTestInit(zqplat::CPlatProcess& process, const std::string& testInit, std::vector<std::string> words)
{
    if (!CanIsolate())
        return process.Start(testInit, zqplat::JoinCommandLine(words));
    words.insert(words.begin(), {"--pid", "--fork", "--mount-proc", testInit});
    return process.Start("unshare", zqplat::JoinCommandLine(words));
}

} // namespace launchertest
