/*
 * Keeps two small text logs in the target directory, so that an interrupted run can be resumed
 * from one or undone from the other. BeginRun sets the directory and both paths; everything else
 * builds on them, so it has to come first. The progress log holds one fixed-size block per file,
 * appended with a zero digest when work on the file begins and overwritten in place with the final
 * digest; LoadProgressLog later merges the blocks into the directory map. The recovery log is a
 * list of undo steps, which CheckRecoveryLog replays and then removes. Writers open their file on
 * first use and flush it to disk before returning, and one re-entrant lock lets these methods call
 * each other while holding it.
 */
#include "mendrel/mendrellogs.h"
#include "mendrel/mendreldigest.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Both signatures are compared as a prefix of the first line on reading, so the version number
// written after them is not checked.
const char kProgressSignature[] = "mendrel-progress-log";
const char kRecoverySignature[] = "mendrel-recovery-log";
// TargetPath uses this as an exclusive limit on the full path (259 characters at most), while the
// progress log uses it as an inclusive limit on the bare entry name (260).
constexpr size_t kMaxPath = 260;

// The logs are written with "\r\n" endings, and the "\r" survives a text-mode read on this
// platform. Trimming it is what lets the parsers test for an empty line or for a digest of exactly
// 40 characters. The casts keep bytes above 127 from reaching isspace as negative values, which is
// undefined.
std::string Trim(const char* s) {
    size_t b = 0, e = std::strlen(s);
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s + b, e - b);
}

// Reads one line of at most max-1 characters, trimmed at both ends. False at the end of the file
// (or on a read error, which the caller tells apart with ferror).
bool ReadLine(FILE* f, char* buf, int max, std::string& line) {
    // fgets stops after max-1 characters, so a longer line comes back in pieces, each looking like
    // a line of its own to the caller.
    if (!std::fgets(buf, max, f)) return false;
    line = Trim(buf);
    return true;
}

// The length depends on the name alone, because the digest text is 40 characters in both states:
// name + 48 bytes, so "a.dat" gives 7 + 2 + 40 + 4 = 53. That is what allows a block to be
// overwritten in place. The quotes also protect spaces at either end of the name from Trim.
std::string ProgressBlock(const std::string& name, const std::string& digestText) {
    return "\"" + name + "\"\r\n" + digestText + "\r\n\r\n";
}

// Written blocks and entries must be on disk when the write returns.
bool FlushThrough(FILE* f) { return std::fflush(f) == 0 && ::fdatasync(fileno(f)) == 0; }

// Twenty zero bytes are the binary form of the 40 zeros AllocateProgressBlock writes, the mark of
// a file whose rebuild began but was not recorded as finished.
bool IsZeroDigest(const unsigned char* d) {
    for (int i = 0; i < 20; ++i)
        if (d[i]) return false;
    return true;
}

} // namespace

// Only the handles are released here. The files stay on disk, where the next run can find them.
CMendrelLogs::~CMendrelLogs() {
    CloseProgressLog();
    CloseRecoveryLog();
}

void CMendrelLogs::BeginRun(const std::string& targetDir, bool selfUpdate) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The handles must go before the paths change: the writers reuse an open handle without
    // comparing it to the path, so entries of the new run would land in the old directory's logs.
    CloseProgressLog();
    CloseRecoveryLog();
    m_targetDir = targetDir;
    m_progressPath = targetDir + (selfUpdate ? MENDREL_PROGRESSLOG_NAME_SELFUPDATE : MENDREL_PROGRESSLOG_NAME);
    m_recoveryPath = targetDir + (selfUpdate ? MENDREL_RECOVERYLOG_NAME_SELFUPDATE : MENDREL_RECOVERYLOG_NAME);
}

// Fills out even when it returns false. The directory is joined without adding a separator, so
// m_targetDir has to end in one.
bool CMendrelLogs::TargetPath(const std::string& name, std::string& out) const {
    out = m_targetDir + name;
    return out.size() < kMaxPath;
}

// ---------------------------------------------------------------- progress log

EMendrelResult CMendrelLogs::OpenProgressLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CloseProgressLog();
    MendrelLogVerbose("Creating Progress log file: %s", m_progressPath.c_str());
    bool created = false;
    // "r+b" keeps the blocks of an earlier run. "w+b" truncates, so it is tried only when the file
    // does not exist; any other open error is reported instead of risking the contents.
    m_progressP = MendrelFileOpen(m_progressPath, "r+b");
    if (!m_progressP && errno == ENOENT) {
        m_progressP = MendrelFileOpen(m_progressPath, "w+b");
        created = m_progressP != nullptr;
    }
    if (!m_progressP) {
        MendrelLog("Error: (%s) creating progress log file: %s", std::strerror(errno), m_progressPath.c_str());
        return MendrelCreateFailure();
    }
    long len = 0;
    // Seeking to the end gives the length and also leaves the position where the header belongs.
    // On failure the handle is closed again, so later calls do not take a half-prepared log for an
    // open one.
    if (std::fseek(m_progressP, 0, SEEK_END) != 0 || (len = std::ftell(m_progressP)) < 0) {
        MendrelLog("Error: (%s) initializing progress log file for append: %s", std::strerror(errno),
                   m_progressPath.c_str());
        CloseProgressLog();
        return MENDRELRESULT_FILEOPEN;
    }
    if (created)
        MendrelLogExtended("New progress log file created: %s", m_progressPath.c_str());
    else
        MendrelLogVerbose("Existing progress log file found (len=%d): %s", static_cast<int>(len), m_progressPath.c_str());
    // The length decides, not the created flag, so an existing file left empty by an interrupted
    // run also gets its header.
    if (len == 0) {
        char header[64];
        std::snprintf(header, sizeof(header), "%s %d.0\r\n", kProgressSignature, MENDREL_DLL_VERSION);
        return WriteProgress(header);
    }
    return MENDRELRESULT_OK;
}

// Writes at the current file position, so the caller must have opened the log and placed the
// position first: at the end for a new block, at the block's offset for a rewrite.
EMendrelResult CMendrelLogs::WriteProgress(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_progressP) != bytes.size() || !FlushThrough(m_progressP)) {
        // errno is saved before logging, since the log call may itself change it and the result
        // code is derived from it.
        int e = errno;
        MendrelLog("Error: Write I/O error (%s) writing to progress log", std::strerror(e));
        return MendrelWriteFailure(e);
    }
    return MENDRELRESULT_OK;
}

EMendrelResult CMendrelLogs::AllocateProgressBlock(CPatchFileEntry& entry) {
    // A negative offset means the entry has no block. Zero or more means one was already appended,
    // and a second call must not add another.
    if (entry.m_progressOffset >= 0) {
        MendrelLogVerbose("Already has progress log block allocated (ofst=%d, len=%d): %s",
                          static_cast<int>(entry.m_progressOffset), entry.m_progressSize, entry.m_name.c_str());
        return MENDRELRESULT_OK;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_progressP) {
        EMendrelResult r = OpenProgressLog();
        if (r < 1) return r;
    }
    // The loader accepts lines of up to 262 characters, which is a 260-character name plus its
    // quotes, so this limit keeps written names readable.
    if (entry.m_name.size() > kMaxPath) {
        MendrelLog("Logic error: progress log entry filename length (%d) exceeds MAX_PATH - cannot allocate block.",
                   static_cast<int>(entry.m_name.size()));
        return MENDRELRESULT_LOGIC;
    }
    long offset = -1;
    if (std::fseek(m_progressP, 0, SEEK_END) != 0 || (offset = std::ftell(m_progressP)) < 0) {
        MendrelLog("Error: (%s) setting block offset for progress log entry: %s", std::strerror(errno),
                   entry.m_name.c_str());
        return MENDRELRESULT_FILEOPEN;
    }
    // Forty zeros hold the place of the digest. If the run stops before WriteProgressBlock,
    // LoadProgressLog finds them and drops the file from the map.
    std::string block = ProgressBlock(entry.m_name, std::string(40, '0'));
    MendrelLogExtended("Allocated progress log entry (block ofst=%d, size=%d) for: %s", static_cast<int>(offset),
                       static_cast<int>(block.size()), entry.m_name.c_str());
    EMendrelResult r = WriteProgress(block);
    if (r < 1) return r;
    // The place is stored only after the write succeeded. After a failure the offset stays
    // negative, and WriteProgressBlock refuses the entry.
    entry.m_progressOffset = offset;
    entry.m_progressSize = static_cast<int32_t>(block.size());
    return MENDRELRESULT_OK;
}

// Needs an earlier AllocateProgressBlock for the same entry. Call it only once the file is
// complete on disk, because a later load takes the digest written here as the file's local digest
// without hashing the file.
EMendrelResult CMendrelLogs::WriteProgressBlock(CPatchFileEntry& entry) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The log may have been closed since the block was allocated. Reopening keeps the existing
    // contents, so the stored offset still points at the block.
    if (!m_progressP) {
        EMendrelResult r = OpenProgressLog();
        if (r < 1) return r;
    }
    if (entry.m_name.size() > kMaxPath) {
        MendrelLog("Logic error: progress log entry filename length (%d) exceeds MAX_PATH - cannot write block.",
                   static_cast<int>(entry.m_name.size()));
        return MENDRELRESULT_LOGIC;
    }
    if (entry.m_progressOffset < 0) {
        MendrelLog("Logic error.  No progress log block allocated for entry: %s", entry.m_name.c_str());
        return MENDRELRESULT_LOGIC;
    }
    MendrelLogExtended("Writing progress log entry (block ofst=%d, size=%d) for: %s",
                       static_cast<int>(entry.m_progressOffset), entry.m_progressSize, entry.m_name.c_str());
    std::string block = ProgressBlock(entry.m_name, MendrelDigestText(entry.m_neededDigest));
    // A block of another length would run into the block after it or leave remains of the old one.
    // The sizes differ if, for example, the entry's name changed after allocation.
    if (static_cast<int32_t>(block.size()) != entry.m_progressSize) {
        MendrelLog("Logic error.  Progress log block length mismatch (is %d but expected %d) for entry: %s",
                   static_cast<int>(block.size()), entry.m_progressSize, entry.m_name.c_str());
        return MENDRELRESULT_LOGIC;
    }
    if (std::fseek(m_progressP, static_cast<long>(entry.m_progressOffset), SEEK_SET) != 0) {
        MendrelLog("Error: (%s) setting block offset (%d) for progress log entry: %s", std::strerror(errno),
                   static_cast<int>(entry.m_progressOffset), entry.m_name.c_str());
        return MENDRELRESULT_FILEOPEN;
    }
    return WriteProgress(block);
}

void CMendrelLogs::CloseProgressLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_progressP) std::fclose(m_progressP);
    // Clearing the pointer makes repeated closing harmless and tells the writers to open the log
    // again.
    m_progressP = nullptr;
}

EMendrelResult CMendrelLogs::RemoveProgressLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Closed first, because a handle kept open would go on accepting writes to a file that no
    // longer has a name.
    CloseProgressLog();
    if (!MendrelDeleteFile(m_progressPath)) {
        int e = MendrelFileLastError();
        // The goal is that no log remains, so a missing file or a missing directory counts as
        // success.
        if (e == ZQFILEERR_FILENOTFOUND || e == ZQFILEERR_PATHNOTFOUND) {
            MendrelLogExtended("Progress log \"%s\" not found - ok", m_progressPath.c_str());
            return MENDRELRESULT_OK;
        }
        MendrelLog("Error: Unable to remove progress log (%s): %s", MendrelFileErrorText(e), m_progressPath.c_str());
        return MENDRELRESULT_FILEREMOVE;
    }
    MendrelLogVerbose("Removed progress log file: %s", m_progressPath.c_str());
    return MENDRELRESULT_OK;
}

// Works in two passes: the whole log is parsed into a list, then the list is applied to dirMap. A
// format or read error therefore leaves the map untouched, while a missing target found in the
// second pass returns after earlier blocks were already applied.
EMendrelResult CMendrelLogs::LoadProgressLog(CPatchFileMap& dirMap) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CMendrelTreeScope tree(m_targetDir);
    // The writing handle is given up and the log is read through one of its own. The next progress
    // write reopens the file and appends.
    CloseProgressLog();
    // Opened as the resume it is: only a regular file with one link is the run's own log; anything
    // else under its name counts as no log and is replaced when the log is next written.
    FILE* f = nullptr;
    int fd = MendrelFileOpenFd(m_progressPath, O_RDWR, 0);
    if (fd >= 0 && !(f = ::fdopen(fd, "r"))) {
        int e = errno;
        ::close(fd);
        // close may overwrite errno, and the test below needs the value left by fdopen.
        errno = e;
    }
    if (!f) {
        if (errno == ENOENT) {
            MendrelLogExtended("Progress log not found (ok): %s", m_progressPath.c_str());
            return MENDRELRESULT_NOUPDATEREQUIRED;
        }
        MendrelLog("Error (%s) opening progress log: %s", std::strerror(errno), m_progressPath.c_str());
        return MENDRELRESULT_FILEOPEN;
    }
    MendrelLogVerbose("Processing Progress log file: %s", m_progressPath.c_str());
    // A run killed between creating the log and writing its first line leaves it empty: nothing
    // was recorded, so it counts as no log rather than a corrupt one.
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) == 0) {
        std::fclose(f);
        MendrelLogVerbose("Progress log empty (ok): %s", m_progressPath.c_str());
        return MENDRELRESULT_NOUPDATEREQUIRED;
    }
    // Returns to the start after the length check and also clears the stream's error flag, so the
    // ferror test after the loop speaks only for the reads made from here on.
    std::rewind(f);

    struct CBlock {
        std::string m_name;
        unsigned char m_digest[20];
    };
    std::vector<CBlock> blocks;
    char buf[1024];
    std::string line;
    const char* error = nullptr;
    char errorText[160] = "";
    // Setting error is what ends parsing: it keeps the block loop from starting or continuing and
    // selects the corrupt result afterwards. Messages without a %d simply ignore the value.
    auto corrupt = [&](const char* fmt, int value) {
        std::snprintf(errorText, sizeof(errorText), fmt, value);
        error = errorText;
    };

    if (!ReadLine(f, buf, sizeof(buf), line)) {
        corrupt("Progress log: Missing signature.  Assuming file corruption.", 0);
    } else if (line.compare(0, sizeof(kProgressSignature) - 1, kProgressSignature) != 0) {
        MendrelLog("Progress log: Invalid signature (corruption or format change): %s", line.c_str());
        corrupt("Progress log: Invalid signature (corruption or format change)", 0);
    }
    while (!error) {
        // Name line, after any blank lines between blocks.
        bool got = false;
        while ((got = ReadLine(f, buf, sizeof(buf), line)) && line.empty()) {
        }
        // The end of the file is a normal stop only here, between blocks. Inside a block it means
        // a truncated log. A read error also arrives here and is separated by ferror below.
        if (!got) break;
        // The quotes do not count against the name's limit.
        if (line.size() > kMaxPath + 2) {
            corrupt("Progress log: Filename too long (len=%d). Assuming corruption.", static_cast<int>(line.size()));
            break;
        }
        // Three characters is the shortest valid line, a one-letter name in quotes. Without the
        // length test a lone quote would pass as both first and last character, and "" would give
        // an empty name.
        if (line.size() < 3 || line.front() != '"' || line.back() != '"') {
            corrupt("Progress log: Filename format error. Assuming corruption or truncation.", 0);
            break;
        }
        CBlock block;
        block.m_name = line.substr(1, line.size() - 2);
        // The name is joined to the target directory and opened later, so a name leading elsewhere
        // must be refused before it gets that far.
        if (!InsideTarget(m_targetDir + block.m_name)) {
            corrupt("Progress log: Name outside the target directory. Assuming corruption.", 0);
            break;
        }
        MendrelLogExtended("file (len=%d): %s", static_cast<int>(block.m_name.size()), block.m_name.c_str());
        if (!ReadLine(f, buf, sizeof(buf), line)) {
            corrupt("Progress log: Missing digest entry. Assuming corruption.", 0);
            break;
        }
        if (line.empty()) continue;   // a block whose digest never got written
        MendrelLogExtended("digest (len=%d): \"%s\"", static_cast<int>(line.size()), line.c_str());
        // Two hex digits for each of the 20 digest bytes.
        if (line.size() != 40) {
            corrupt("Progress log: Invalid digest entry (len=%d). Assuming corruption.", static_cast<int>(line.size()));
            break;
        }
        long dlen = 20;
        if (!Mendrel_RIPEMD160_UnformatDigest(line.c_str(), block.m_digest, dlen)) {
            corrupt("Progress log: Digest unformat error. Assuming corruption. len=%d", static_cast<int>(line.size()));
            break;
        }
        // The blank line closing a block is required even for the last one, so a log cut off right
        // after a digest is reported as corrupt.
        if (!ReadLine(f, buf, sizeof(buf), line)) {
            corrupt("Progress log: Missing data. Assuming corruption. (len=%d)", 0);
            break;
        }
        if (!line.empty()) {
            corrupt("Progress log: Unexpected input. Assuming corruption. (len=%d)", static_cast<int>(line.size()));
            break;
        }
        blocks.push_back(block);
    }
    if (error) {
        std::fclose(f);
        MendrelLog("%s", error);
        MendrelLog("Error: Progress file format error: %s", m_progressPath.c_str());
        return MENDRELRESULT_PROGRESSLOGCORRUPT;
    }
    if (std::ferror(f)) {
        MendrelLog("Error: Progress file read error (%s): %s", std::strerror(errno), m_progressPath.c_str());
        std::fclose(f);
        return MENDRELRESULT_FILEREAD;
    }
    std::fclose(f);

    // Blocks are applied in file order, so when a name occurs twice the later block decides: a
    // finished block after a zero one puts the entry back, and a zero one after a finished one
    // removes it.
    for (const CBlock& b : blocks) {
        if (IsZeroDigest(b.m_digest)) {
            auto it = dirMap.find(b.m_name);
            if (it != dirMap.end()) {
                // The file on disk may be half rebuilt, so what the map says about it no longer
                // holds.
                dirMap.erase(it);
                MendrelLog("Progress log: Incompletely processed entry found and removed from map: %s", b.m_name.c_str());
            } else {
                MendrelLog("Progress log: Incompletely processed entry found (but was not mapped): %s", b.m_name.c_str());
            }
            continue;
        }
        std::string target;
        uint64_t size = 0;
        // A finished block promises a file on disk. If it is absent, is a directory or has too
        // long a path, the log no longer matches the tree and is rejected as a whole.
        if (!TargetPath(b.m_name, target) || !MendrelGetFileSize(target, size) || MendrelIsDirectory(target)) {
            MendrelLog("Progress log: Target not found - assuming synchronization problem: %s", b.m_name.c_str());
            return MENDRELRESULT_PROGRESSLOGCORRUPT;
        }
        std::string digestText = MendrelDigestText(b.m_digest);
        auto it = dirMap.find(b.m_name);
        if (it != dirMap.end()) {
            // The digest comes from the log and the length from the disk; the file's contents are
            // not read here.
            std::memcpy(it->second.m_localDigest, b.m_digest, 20);
            it->second.m_lenFinal = static_cast<int64_t>(size);
            MendrelLogVerbose("Progress log: updating entry (len=%llu, digest=%s): %s",
                              static_cast<unsigned long long>(size),
                              digestText.c_str(), b.m_name.c_str());
        } else {
            // Files finished by the interrupted run but unknown to the map are added. Only the
            // name, final length and local digest are set; the other fields keep their defaults.
            CPatchFileEntry e;
            e.m_name = b.m_name;
            e.m_lenFinal = static_cast<int64_t>(size);
            std::memcpy(e.m_localDigest, b.m_digest, 20);
            dirMap.emplace(b.m_name, e);
            MendrelLogVerbose("Progress log: adding new entry (len=%llu, digest=%s): %s",
                              static_cast<unsigned long long>(size),
                              digestText.c_str(), b.m_name.c_str());
        }
    }
    MendrelLogVerbose("Progress file load successful.");
    return MENDRELRESULT_OK;
}

// ---------------------------------------------------------------- recovery log

EMendrelResult CMendrelLogs::WriteRecoveryEntry(const char* who, const std::string& text) {
    // The limit covers the whole entry, including its type line and line endings, not just one
    // path.
    if (text.size() > 1023) {
        MendrelLog("Error: (%s) Filename format error (too long?) for: %s", who, text.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    if (!m_recoveryP) {
        MendrelLogVerbose("Creating recovery log file: %s", m_recoveryPath.c_str());
        // "wb" discards whatever the file held, so a leftover log must go through CheckRecoveryLog
        // before the first undo entry of a new run, or its undo steps are lost.
        m_recoveryP = MendrelFileOpen(m_recoveryPath, "wb");
        if (!m_recoveryP) {
            MendrelLog("Error: (%s) creating recovery log file: %s", std::strerror(errno), m_recoveryPath.c_str());
            return MendrelCreateFailure();
        }
        char header[64];
        std::snprintf(header, sizeof(header), "%s %d.0\r\n", kRecoverySignature, MENDREL_DLL_VERSION);
        std::string h = header;
        if (std::fwrite(h.data(), 1, h.size(), m_recoveryP) != h.size() || !FlushThrough(m_recoveryP)) {
            int e = errno;
            MendrelLog("Error: Write I/O error (%s) writing to recovery log", std::strerror(e));
            return MendrelWriteFailure(e);
        }
    }
    // The entry is on disk when this returns, so a caller that records first and changes the file
    // afterwards can be undone at whatever point it stops.
    if (std::fwrite(text.data(), 1, text.size(), m_recoveryP) != text.size() || !FlushThrough(m_recoveryP)) {
        int e = errno;
        MendrelLog("Error: Write I/O error (%s) writing to recovery log", std::strerror(e));
        return MendrelWriteFailure(e);
    }
    return MENDRELRESULT_OK;
}

EMendrelResult CMendrelLogs::WriteRecoveryLogUndoMove(const CPatchFileEntry& entry, const std::string& backupPath) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::string target;
    if (!TargetPath(entry.m_name, target)) {
        MendrelLog("Error: (WriteRecoveryLogUndoMove) Target filename format error (too long?) for: %s",
                   entry.m_name.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    // The backup comes first and the target second, the order in which RestoreFromRecoveryLog
    // reads them: the undo moves from the first path to the second. Both must lie inside the
    // target directory, or the replay rejects the log.
    return WriteRecoveryEntry("WriteRecoveryLogUndoMove", "*MOV\r\n" + backupPath + "\r\n" + target + "\r\n");
}

EMendrelResult CMendrelLogs::WriteRecoveryLogUndoNew(const CPatchFileEntry& entry) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::string target;
    if (!TargetPath(entry.m_name, target)) {
        MendrelLog("Error: (WriteRecoveryLogUndoNew) Target filename format error (too long?) for: %s",
                   entry.m_name.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    return WriteRecoveryEntry("WriteRecoveryLogUndoNew", "*DEL\r\n" + target + "\r\n");
}

void CMendrelLogs::CloseRecoveryLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_recoveryP) std::fclose(m_recoveryP);
    // With the pointer cleared, the next undo entry starts a fresh log instead of appending to
    // this one.
    m_recoveryP = nullptr;
}

EMendrelResult CMendrelLogs::RemoveRecoveryLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CloseRecoveryLog();
    MendrelLogVerbose("Removing recovery log file: %s", m_recoveryPath.c_str());
    if (!MendrelDeleteFile(m_recoveryPath)) {
        int e = MendrelFileLastError();
        if (e == ZQFILEERR_FILENOTFOUND || e == ZQFILEERR_PATHNOTFOUND) {
            MendrelLogVerbose("Recovery log \"%s\" not found - ok", m_recoveryPath.c_str());
            return MENDRELRESULT_OK;
        }
        MendrelLog("Error: Unable to remove recovery log (%s): %s", MendrelFileErrorText(e), m_recoveryPath.c_str());
        return MENDRELRESULT_FILEREMOVE;
    }
    return MENDRELRESULT_OK;
}

// With a target of "/game/", the path "/game/data/a.dat" passes the prefix test and "data/a.dat"
// is judged as a relative name. The separator ending the directory keeps "/game2/a.dat" from
// matching. An empty directory is refused, because it would be a prefix of every path.
bool CMendrelLogs::InsideTarget(const std::string& path) const {
    if (m_targetDir.empty() || path.size() <= m_targetDir.size() || path.compare(0, m_targetDir.size(), m_targetDir) != 0)
        return false;
    // Only the text is judged here: every action is judged against the tree when it is made, so an
    // earlier action of the same log cannot make a later check stale.
    return MendrelIsSafeRelativeName(path.substr(m_targetDir.size()));
}

EMendrelResult CMendrelLogs::RestoreFromRecoveryLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Every step is made relative to the target directory (the run's, when a run holds it).
    CMendrelTreeScope tree(m_targetDir);
    // An open writing handle is dropped before the same file is read back.
    CloseRecoveryLog();
    FILE* f = MendrelFileOpen(m_recoveryPath, "r");
    if (!f) {
        if (errno == ENOENT) {
            MendrelLogVerbose("Recovery log not found: %s", m_recoveryPath.c_str());
            return MENDRELRESULT_FILEMISSING;
        }
        MendrelLog("Error (%s) opening recovery log: %s", std::strerror(errno), m_recoveryPath.c_str());
        return MENDRELRESULT_FILEOPEN;
    }
    MendrelLogVerbose("Processing recovery log file: %s", m_recoveryPath.c_str());
    // The whole log is read and checked before anything is done: it is outside input too, and a
    // damaged one (or one naming a place outside the target directory) is never acted on.
    struct CAction {
        bool m_move;
        std::string m_from;   // the backup of a move
        std::string m_path;   // the file deleted, or the target of a move
    };
    std::vector<CAction> actions;
    // Names what the next non-blank line must be. A delete goes TYPE, DELPATH, TYPE and a move
    // goes TYPE, MOVFROM, MOVTO, TYPE, so TYPE is the only state in which an entry is complete.
    enum { SIGNATURE, TYPE, DELPATH, MOVFROM, MOVTO } state = SIGNATURE;
    char buf[520];
    std::string line, moveFrom;
    EMendrelResult result = MENDRELRESULT_OK;
    bool ended = false;
    // Setting ended stops the loop and also skips the end-of-file checks, so the result chosen
    // here is kept.
    auto damaged = [&](const char* what, const std::string& text) {
        MendrelLog(what, text.c_str());
        result = MENDRELRESULT_RECOVERYLOGCORRUPT;
        ended = true;
    };
    while (!ended) {
        if (!ReadLine(f, buf, sizeof(buf), line)) break;
        if (line.empty()) continue;
        switch (state) {
            case SIGNATURE:
                if (line.compare(0, sizeof(kRecoverySignature) - 1, kRecoverySignature) != 0)
                    damaged("Recovery log: Invalid signature (assuming corruption): %s", line);
                else
                    state = TYPE;
                break;
            case TYPE:
                if (line == "*DEL") {
                    MendrelLogVerbose("Recovery log: found delete entry");
                    state = DELPATH;
                } else if (line == "*MOV") {
                    MendrelLogVerbose("Recovery log: found move entry");
                    state = MOVFROM;
                } else if (line.size() == 4 && line[0] == '*' && std::isupper(static_cast<unsigned char>(line[1])) &&
                           std::isupper(static_cast<unsigned char>(line[2])) &&
                           std::isupper(static_cast<unsigned char>(line[3]))) {
                    // An entry kind of a later format: its lines are read as type lines and skipped.
                    MendrelLogVerbose("Recovery log: Unexpected type (ignored): %s", line.c_str());
                } else {
                    damaged("Recovery log: Invalid type (assuming corruption): %s", line);
                }
                break;
            case DELPATH:
                if (!InsideTarget(line)) {
                    damaged("Recovery log: Path outside the target directory (assuming corruption): %s", line);
                    break;
                }
                actions.push_back({false, std::string(), line});
                state = TYPE;
                break;
            case MOVFROM:
                if (!InsideTarget(line)) {
                    damaged("Recovery log: Path outside the target directory (assuming corruption): %s", line);
                    break;
                }
                // Held until the target line arrives, so that a move enters the list only with
                // both of its paths.
                moveFrom = line;
                state = MOVTO;
                break;
            case MOVTO:
                if (!InsideTarget(line)) {
                    damaged("Recovery log: Path outside the target directory (assuming corruption): %s", line);
                    break;
                }
                actions.push_back({true, moveFrom, line});
                state = TYPE;
                break;
        }
    }
    if (!ended) {
        // Stopping in another state means an entry was cut short, such as a *MOV with only one
        // path, or that the file had no signature line at all. No action is taken then, not even
        // for the complete entries before it.
        if (state != TYPE) {
            MendrelLog("Error: Recovery file corruption: %s", m_recoveryPath.c_str());
            result = MENDRELRESULT_RECOVERYLOGCORRUPT;
        } else if (std::ferror(f)) {
            MendrelLog("Error: Recovery file read error (%s): %s", std::strerror(errno), m_recoveryPath.c_str());
            result = MENDRELRESULT_FILEREAD;
        }
    }
    std::fclose(f);
    if (result != MENDRELRESULT_OK) return result;

    // Actions run in the order they were logged, and the first real failure stops the replay with
    // the earlier ones already done.
    for (const CAction& a : actions) {
        if (a.m_move) {
            MendrelLogVerbose("Recovery log: Move from: %s", a.m_from.c_str());
            // A backup that was never made (the run stopped before its move) leaves the file as it is.
            EMendrelResult r = Mendrel_Move(a.m_from.c_str(), a.m_path.c_str(), true);
            // A missing backup is accepted; other move errors end the replay as corruption, which
            // keeps CheckRecoveryLog from treating the tree as restored.
            if (r != MENDRELRESULT_OK && r != MENDRELRESULT_FILEMISSING) {
                MendrelLog("Recovery log: Move error moving \"%s\" to \"%s\"", a.m_from.c_str(), a.m_path.c_str());
                return MENDRELRESULT_RECOVERYLOGCORRUPT;
            }
        } else if (MendrelDeleteFile(a.m_path)) {
            MendrelLogVerbose("Recovery log: Deleted file: %s", a.m_path.c_str());
        } else if (MendrelFileLastError() == ZQFILEERR_FILENOTFOUND || MendrelFileLastError() == ZQFILEERR_PATHNOTFOUND) {
            MendrelLogVerbose("Recovery log: File not deleted (not found) (ok): %s", a.m_path.c_str());
        } else {
            MendrelLog("Recovery log: Error (%s) deleting file: %s", MendrelFileErrorText(MendrelFileLastError()), a.m_path.c_str());
            return MENDRELRESULT_RECOVERYLOGCORRUPT;
        }
    }
    MendrelLogVerbose("Recovery file processing successful.");
    return MENDRELRESULT_OK;
}

// Meant for the start of a run, before new undo entries are written. The log is removed only after
// a full replay, or in a recovery run that gives up on it.
EMendrelResult CMendrelLogs::CheckRecoveryLog(bool recoveryRun) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EMendrelResult r = RestoreFromRecoveryLog();
    if (r == MENDRELRESULT_OK) {
        EMendrelResult removed = RemoveRecoveryLog();
        // A patch run is told that something was undone even though the replay worked, so its
        // caller can react. If the removal failed, that error is returned instead.
        if (!recoveryRun && removed == MENDRELRESULT_OK) {
            MendrelLog("Warning: Recovery log found, processed, and removed.  Recovery update recommended.");
            return MENDRELRESULT_RECOVERYLOGFOUND;
        }
        return removed;
    }
    if (r == MENDRELRESULT_FILEMISSING) return r;
    // Besides real corruption, this covers a log that could not be opened or read. A patch run
    // leaves the file in place, so the next run meets it again.
    if (!recoveryRun) {
        MendrelLog("Corrupted recovery log.  Recovery update recommended.");
        return MENDRELRESULT_RECOVERYLOGCORRUPT;
    }
    MendrelLog("Corrupted recovery log but in recovery update - removing and continuing");
    // A recovery run goes on without the replay, and the removal's result becomes its answer.
    return RemoveRecoveryLog();
}
