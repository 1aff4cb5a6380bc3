// Stands in for SHFileOperationA's delete with no confirmation, no progress and no error dialog:
// removes a file, or a directory with everything in it.
#pragma once

#include <string>

namespace zqplat {

// 0 when the entry is gone (or was never there); an errno value otherwise. '\' counts as '/'.
// Symbolic links met on the way are removed themselves, never followed.
int ShellDeleteTree(const std::string& path);

} // namespace zqplat
