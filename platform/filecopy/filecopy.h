// Stands in for CopyFileA and the launcher's copy-if-changed rule (_stat, SetFileAttributesA,
// CopyFileA): copies that keep size, modification time and the execute bit.
#pragma once

#include <string>

namespace zqplat {

// Copies source to target with its content, modification time and permission bits. The data go
// to a temporary file beside the target that is then renamed into place, so a program file that is
// running can be replaced and a failed copy never leaves a half-written target. Without overwrite
// an existing target fails with EEXIST; a read-only target (no owner write permission) fails with
// EACCES, as the Windows copy does. The source is judged through the descriptor the copy reads (a
// FIFO is refused, not waited on); the target by its name alone: a link there is a name the copy
// replaces, never followed. Returns 0 or an errno value.
int CopyFileReplacing(const std::string& source, const std::string& target, bool overwrite);

// Copies only when needed: the source must exist (ENOENT otherwise); a target with the same size
// and the same modification time (whole seconds) is left alone (only a regular file, not a link,
// counts); a read-only target is replaced by the copy, nothing being made writable by its name,
// and a link there is replaced, never followed. `copied` (optional) says
// whether data were copied. Returns 0 or an errno value.
int CopyFileIfChanged(const std::string& source, const std::string& target, bool* copied = nullptr);

// Read-only in the Windows sense: the owner may not write the file (a regular file under that very
// name; a link is not followed).
bool IsFileReadOnly(const std::string& path);

} // namespace zqplat
