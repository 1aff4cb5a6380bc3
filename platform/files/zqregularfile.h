// The one rule for every file the shipped programs open, and the opens that keep it.
//
// A folder we read or write may hold what a player, another program or a crash left there: links,
// FIFOs, devices, folders where a file is expected, a second name of someone else's file. So:
//   - a read takes only a regular file reached without following a link, opened without blocking;
//   - a write makes the file new: a regular file under the name loses the name first (or a new
//     file is renamed over it), so nothing is ever truncated or written through an existing name;
//   - a resume or an append takes only a regular file with one link (a second name means the
//     file is shared with something else); an append then starts afresh, a resume is refused.
// Whatever else stands under the name (a link, a FIFO, a device, a folder) is never opened: the
// opens below refuse it; WriteNewRegularFile, the patch library's walk and the crash handler, which
// own the names they write, replace it (but a folder). The
// stream layer (libzqbase/zqstream.h) hands these opens to the runtime; the settings store, the
// platform file layer's ZQFileOpen and the patch library's descriptor walk sit below it and use
// them, or the predicates below, directly. The crash handler's signal-safe writer keeps its own
// system calls but judges by the same predicates and flags.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <functional>

// Added to every open of a name by the rule: no link followed, no waiting for a FIFO's other end,
// not inherited by programs we start, never a controlling terminal.
constexpr int kZQRuleOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What a read may take (status from fstat, or fstatat without following). Signal-safe.
inline bool ZQRuleMayRead(const struct stat& info)
{
    return S_ISREG(info.st_mode);
}

// What a resume or an append may take, and what may be handed over as a file of our own: a
// regular file with no other name. Signal-safe.
inline bool ZQRuleMayResume(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// fopen(path, mode) under the rule ("r", "w", "a", with "+", "b", "x"): "r" reads, "w" makes new,
// "a" appends (afresh when the file has another name), "r+" resumes. A relative path is walked
// one folder at a time without following a link; an absolute path's folders are taken as given.
// notRegularP, when given, tells a refusal by the rule from a file that does not open (errno set).
// A write that makes new refuses a read-only file (EACCES) and gives the new file the old one's
// permissions.
FILE* OpenRegularFile(const char* pathP, const char* modeP, bool* notRegularP);

// OpenRegularFile for a path that may lie below a folder the caller names (absolute, or relative to
// the working folder; null, empty or "." for none): a path below it has that folder opened as it
// stands and the rest walked one folder at a time without following a link, as a relative path is,
// and a ".." in it is refused. "./" in front and "/" behind name the same folder.
FILE* OpenRegularFileBelow(const char* folderP, const char* pathP, const char* modeP, bool* notRegularP);

// Removes the regular file path reached by OpenRegularFileBelow's walk, through its folder's
// descriptor. False on failure, errno set; refusedP, when given, tells a folder on the way that is a
// link or no folder, or a name that is no regular file (a link is not removed either).
bool DeleteRegularFileBelow(const char* folderP, const char* pathP, bool* refusedP);

// Writes size bytes as a new regular file at path, reached by OpenRegularFileBelow's walk from
// folderP (so what is written is what that walk reads back): made under a fresh name with O_EXCL in
// that folder, then renamed over the last name through the folder's descriptor, so whatever stood
// under the name (a link, a pipe, an older file) is replaced and never written through. False on
// failure, errno set; refusedP, when given, tells a folder on the way that is a link or no folder.
bool WriteNewRegularFile(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP);

// WriteNewRegularFile that keeps an older regular file under the name: false with *keptP set (and
// nothing written there) when the name already holds one; anything else under the name (a link, a
// pipe) is replaced as WriteNewRegularFile replaces it. The name is taken with link(), so two writers
// never both believe they made it.
bool WriteNewRegularFileKeeping(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP,
                                bool* keptP);

// WriteNewRegularFile (WriteNewRegularFileKeeping with keep) whose content fill writes to the new
// file's descriptor; fill returning false, errno set, abandons the file and leaves the name as it
// was. A read-only regular file under the name is refused (EACCES), as a write that makes new
// refuses it.
bool WriteNewRegularFileWith(const char* folderP, const char* pathP, const std::function<bool(int)>& fill,
                             bool keep, bool* refusedP, bool* keptP);

// A file without a name in folderP, open for reading and writing and not inherited: nothing can be
// put under its name, for it has none, and it goes when its descriptor is closed. Where the file
// system cannot make one, it is made new under a fresh name that is removed at once. -1 and errno
// on failure.
int CreateUnnamedFile(const char* folderP);
