// For browser tests and benchmarks: the web engine keeps its caches and storage under the user's
// folders (XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME). A run gives them folders of its own inside
// its scratch folder, so runs beside it, or an earlier one that ended badly, cannot get in its way.
//
// The engine's helper processes outlive the view, and until they end they may write into those folders
// again while the run removes them. A single recursive removal stops at the first folder that gains an
// entry under it, and leaves every name it had not reached yet, the run's own files among them. So the
// run's own files go first, on their own, and only then the storage folders, tried a few times.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zquitest {

inline const char* const kEngineStorageNames[] = {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

inline bool IsEngineStorageName(const std::string& name)
{
    for (const char* storageP : kEngineStorageNames)
        if (name == storageP)
            return true;
    return false;
}

// Makes the storage folders inside the scratch folder and points this process's engine at them.
inline bool UseEngineStorageIn(const std::filesystem::path& dir)
{
    for (const char* nameP : kEngineStorageNames) {
        std::error_code error;
        std::filesystem::create_directories(dir / nameP, error);
        if (error || setenv(nameP, (dir / nameP).c_str(), 1) != 0)
            return false;
    }
    return true;
}

// Removes a scratch folder that holds engine storage. True when every name of the run's own is gone;
// the storage folders are let go of if the helpers still write into them after a few tries.
inline bool RemoveScratchWithEngineStorage(const std::filesystem::path& dir)
{
    std::error_code error;
    std::vector<std::filesystem::path> own;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (!IsEngineStorageName(it->path().filename().string()))
            own.push_back(it->path());
    if (error)
        return false;
    bool ownGone = true;
    for (const std::filesystem::path& path : own) {
        std::error_code removeError;
        std::filesystem::remove_all(path, removeError);
        ownGone = ownGone && !removeError;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code removeError;
        std::filesystem::remove_all(dir, removeError);
        if (!removeError)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ownGone;
}

} // namespace zquitest
