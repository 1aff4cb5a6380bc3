// Shared by the log fuzz targets: a scratch target directory of this process with a few files the
// logs may name, and the input written as a log with "@T/" standing for that directory, so
// inputs can reach the entries that act on files.
#pragma once

#include "mendrel/mendrel.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzlogs {

inline char s_made[32] = "/tmp/mendrelfuzzXXXXXX";

inline const std::string& TargetDir()
{
    static const std::string s_dir = [] {
        if (!::mkdtemp(s_made))
            std::abort();
        // Removed at exit through its own copy of the name: the string may be gone by then.
        std::atexit([] { std::filesystem::remove_all(s_made); });
        return std::string(s_made) + "/";
    }();
    return s_dir;
}

inline void Put(const std::string& path, const std::string& text)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Resets the directory's files and writes the log named name with the input in it.
inline void PrepareLog(const char* name, const uint8_t* data, size_t size)
{
    const std::string& t = TargetDir();
    ::mkdir((t + "sub").c_str(), 0755);
    ::mkdir((t + "undo").c_str(), 0755);
    Put(t + "a.txt", "a");
    Put(t + "sub/b.bin", "bb");
    Put(t + "undo/_pu0001", "old");
    std::string text(reinterpret_cast<const char*>(data), size), out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "@T/") == 0) {
            out += t;
            i += 2;
        } else {
            out += text[i];
        }
    }
    Put(t + name, out);
}

inline void QuietLog()
{
    static const bool s_logOpen = Mendrel_EnableDiagnostics("/dev/null", false);
    (void)s_logOpen;
}

} // namespace fuzzlogs
