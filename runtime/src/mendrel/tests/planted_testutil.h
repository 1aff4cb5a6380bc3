// Files a player or another program may leave under a name the patch library writes, for the
// tests that plant them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// What may stand under a name the library writes under its target.
enum class EPlanted { HardLink, Fifo, Folder, SymLink };

inline const char* PlantedName(EPlanted k)
{
    switch (k) {
    case EPlanted::HardLink: return "hard link";
    case EPlanted::Fifo: return "FIFO";
    case EPlanted::Folder: return "folder";
    case EPlanted::SymLink: return "symbolic link";
    }
    return "?";
}

// Plants k at path; a link (either kind) shares or names the outside file.
inline bool Plant(EPlanted k, const std::string& path, const std::string& outsideFile)
{
    switch (k) {
    case EPlanted::HardLink: return ::link(outsideFile.c_str(), path.c_str()) == 0;
    case EPlanted::Fifo: return ::mkfifo(path.c_str(), 0644) == 0;
    case EPlanted::Folder: return ::mkdir(path.c_str(), 0755) == 0;
    case EPlanted::SymLink: return ::symlink(outsideFile.c_str(), path.c_str()) == 0;
    }
    return false;
}
