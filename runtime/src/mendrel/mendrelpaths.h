// Checks of paths in the target directory against links that lead out of it: a link planted in
// the directory must never make the library write, move or delete anything outside.
#pragma once

#include <string>

// True when path names a symbolic link (the link itself, not what it names).
bool MendrelIsLink(const std::string& path);

// True when the directory that holds path, with every link on the way resolved, lies inside dir
// (resolved too) or is dir itself. Parts of the path that do not exist yet resolve to themselves.
bool MendrelParentResolvesInside(const std::string& dir, const std::string& path);

// Makes one of the run's working folders (downloads, undo copies). An existing link of that name
// is refused, not followed: the folder's files are written and later removed wholesale.
bool MendrelMakeRunDirectory(const std::string& path);
