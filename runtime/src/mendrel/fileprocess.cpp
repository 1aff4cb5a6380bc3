// One file entry's steps: check it on disk, fetch a patch or a compressed file, rebuild, verify,
// record in the progress log and put in place; the deletions and the deferred moves.
#include "mendrel/patchmanager.h"

#include "mendrel/mendreldigest.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelpaths.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/mendrelz.h"
#include "mendrel/rtpatch.h"
#include "platform/files/zqfiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The longest path the checks here accept. 259 characters plus a terminator make the 260 that
// DownloadPath names in its message, so a path of 259 passes and one of 260 is refused.
constexpr size_t kMaxPathChars = 259;
// One less than MENDREL_MAX_URL, leaving room for a terminator: a URL of 1023 characters passes,
// one of 1024 does not.
constexpr size_t kMaxUrlChars = 1023;
constexpr uint32_t kFlushEvery = 100000;

// A missing file and a missing directory both count as "already gone", so a deletion that finds
// nothing to delete is treated as done instead of as an error.
bool NotFound(int error)
{
    return error == ZQFILEERR_FILENOTFOUND || error == ZQFILEERR_PATHNOTFOUND;
}

// A fresh, unused file name in dir (which ends in a separator) beginning with prefix.
bool MakeUniqueName(const std::string& dir, const char* prefix, std::string& out)
{
    return MendrelMakeUniqueFile(dir, prefix, out);
}

// Hashes the file at path into out: 1, -15, -11 or -14.
EMendrelResult HashFile(const std::string& path, unsigned char out[20])
{
    // Starts as success so that a null digest without a failure code can be told apart from one
    // with a code; the first case is reported as out of memory, because a null result must never
    // leave here as 1.
    EMendrelResult r = MENDRELRESULT_OK;
    const unsigned char* d = Mendrel_RIPEMD160_Hash_File(path.c_str(), r);
    if (!d)
        return r == MENDRELRESULT_OK ? MENDRELRESULT_OUTOFMEMORY : r;
    // Copied into the caller's buffer at once, so the result does not depend on how long the
    // returned pointer stays valid.
    memcpy(out, d, 20);
    return MENDRELRESULT_OK;
}

// Entry names carry backslashes as separators while a URL path needs forward ones; only
// DownloadUrl uses this, and the local paths keep the name as it is.
std::string ForwardSlashes(std::string s)
{
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

// The mode a rebuilt file gets before it goes in place: that of the file it replaces, else 0644,
// or 0755 for a program or a script (the launcher restarts itself from an updated copy).
void SetInstalledMode(const std::string& rebuilt, const std::string& final)
{
    struct stat st {};
    mode_t mode = 0644;
    int finalFd = MendrelFileOpenFd(final, O_RDONLY, 0);
    // The old file is judged through one open descriptor. If the open or the stat fails, the entry
    // is handled as a new file and its mode comes from the first bytes of the rebuilt one.
    bool replaces = finalFd >= 0 && ::fstat(finalFd, &st) == 0;
    if (finalFd >= 0)
        ::close(finalFd);
    if (replaces) {
        // Keeps the permission, set-id and sticky bits and drops the file type: a regular file
        // with st_mode 0100755 gives 0755.
        mode = st.st_mode & 07777;
    } else if (FILE* f = MendrelFileOpen(rebuilt, "rb")) {
        // Zero-filled, and the count read is tested as well, so a file shorter than four bytes is
        // never compared past its end; a two-byte "#!" still counts as a script.
        unsigned char head[4] = {};
        size_t n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        if ((n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!'))
            mode = 0755;
    }
    // A failure here is only logged. The content is already verified at this point, and the entry
    // goes on to its move with the mode it has.
    if (!MendrelSetMode(rebuilt, mode))
        MendrelLog("Warning: Unable to set the mode of %s (error=%s)", rebuilt.c_str(), std::strerror(errno));
}

} // namespace

// The name of a backup made later by a rename. No placeholder is left there: the recovery log names
// the backup before the move, and replaying it must never put an empty file over the original.
bool MendrelFreshName(const std::string& dir, const char* prefix, std::string& out)
{
    // Asking for a unique name leaves a file under it, which is why the name has to be freed again
    // before it is handed out.
    if (!MakeUniqueName(dir, prefix, out))
        return false;
    MendrelDeleteFile(out);
    return true;
}

// ---------------------------------------------------------------- paths

namespace {

// dir + the entry's name, within the path limit.
EMendrelResult EntryPath(const std::string& dir, const CPatchFileEntry& entry, std::string& out)
{
    // A plain join with nothing put between the two, so dir must already end in a separator. The
    // result is left in out even when the length is refused; callers have to look at the return
    // value first.
    out = dir + entry.m_name;
    if (out.size() > kMaxPathChars) {
        MendrelLog("Error: Target filename format error or exceeds MAX_PATH: %s", entry.m_name.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    return MENDRELRESULT_OK;
}

} // namespace

// Where the finished file ends up in either mode. SetInstalledMode also reads the old file's mode
// from here, and StageOldFile takes the old content from here.
EMendrelResult CPatchManager::FinalPath(const CPatchFileEntry& entry, std::string& out) const
{
    return EntryPath(m_run.m_targetDir, entry, out);
}

// Where UncompressEntry puts its verified result. With deferred apply this is the undo directory,
// and DeferredMoves later takes the file from the same path; otherwise it equals FinalPath and the
// file is in place at once.
EMendrelResult CPatchManager::BuildPath(const CPatchFileEntry& entry, std::string& out) const
{
    return EntryPath(DeferApply() ? m_run.m_undoDir : m_run.m_targetDir, entry, out);
}

// Patching uses the undo directory in both modes. With deferred apply this is the same path as
// BuildPath, so a patched file already lies where DeferredMoves looks for it and needs no move in
// between.
EMendrelResult CPatchManager::WorkPath(const CPatchFileEntry& entry, std::string& out) const
{
    return EntryPath(m_run.m_undoDir, entry, out);
}

// Composes the local name of a download from the entry name, the version and a digest, so files of
// different versions or contents do not get mixed up. An entry "a.dll" for version "12" gives
// "a.dll-12-<digest>.rtp" in the download directory.
EMendrelResult CPatchManager::DownloadPath(const CPatchFileEntry& entry, int kind, std::string& out) const
{
    // A compressed file is identified by what it unpacks to, a patch by the old file it starts
    // from. m_localDigest must therefore be filled by CreateDigest before a patch path or patch
    // URL is asked for.
    const unsigned char* digest = kind == UPDATEFILE_Z ? entry.m_neededDigest : entry.m_localDigest;
    out = m_run.m_downloadDir + entry.m_name + "-" + m_newInfo.m_tvers + "-" + MendrelDigestText(digest) + "." +
          Mendrel_GetUpdateFileTypeExtension(static_cast<EUpdateFileType>(kind));
    if (out.size() > kMaxPathChars) {
        MendrelLog("Error: Download path format error or exceeds lenPath (%u): %s", 260u, entry.m_name.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    return MENDRELRESULT_OK;
}

// Tests the names of the new version and of its delete list against the longest path the run would
// build from them, so that a name that cannot fit is refused up front and not halfway through the
// file changes.
EMendrelResult CPatchManager::CheckPathLengths() const
{
    // The longest of the forms DownloadPath composes: "-<version>-<digest>.rtp" after the name.
    const size_t downloadForm = m_run.m_downloadDir.size() + 1 + m_newInfo.m_tvers.size() + 1 +
                                MENDREL_DIGEST_TEXT_CHARS + 1 +
                                std::strlen(Mendrel_GetUpdateFileTypeExtension(UPDATEFILE_RTP));
    // An entry's name is appended to the target directory and to the undo directory, so the longer
    // of the two decides.
    const size_t inFolders = std::max(m_run.m_targetDir.size(), m_run.m_undoDir.size());
    auto refuse = [&](const std::string& name, size_t chars) {
        MendrelLog("Error: File name too long for this installation folder: \"%s\" (a path of the run for it "
                   "would be %zu characters, more than %zu, in %s); nothing is changed",
                   name.c_str(), chars, kMaxPathChars, m_run.m_targetDir.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    };
    for (const auto& kv : m_newMap) {
        // An entry may not have its name filled in; the map key then stands for it, so that the
        // length is not measured as zero.
        const std::string& name = kv.second.m_name.empty() ? kv.first : kv.second.m_name;
        // The worst case over the folders and the download form. If downloadForm comes to 100 and
        // the longer folder to 60, a name of 159 characters gives 259 and passes, while one of 160
        // gives 260 and is refused.
        size_t longest = std::max(inFolders, downloadForm) + name.size();
        if (longest > kMaxPathChars)
            return refuse(name, longest);
    }
    // Names to delete are only ever joined to the target directory, so the undo and download forms
    // do not count for them. The slash conversion in ProcessDeletions swaps one character for
    // another and leaves this length valid.
    for (const std::string& name : m_newInfo.m_deletedFiles)
        if (m_run.m_targetDir.size() + name.size() > kMaxPathChars)
            return refuse(name, m_run.m_targetDir.size() + name.size());
    return MENDRELRESULT_OK;
}

// Builds the remote counterpart of DownloadPath: same digest choice, same suffix, but with the
// version as a folder and forward slashes. "data\x.dat" for version "12" becomes
// "12/data/x.dat-12-<digest>.rtp" after the base, which has to bring its own trailing slash.
EMendrelResult CPatchManager::DownloadUrl(const CPatchFileEntry& entry, int kind, std::string& out) const
{
    // Must stay the same choice as in DownloadPath; if the two differed, a file would be stored
    // under a name that does not tell what was fetched.
    const unsigned char* digest = kind == UPDATEFILE_Z ? entry.m_neededDigest : entry.m_localDigest;
    out = m_run.m_urlBase + m_newInfo.m_tvers + "/" + ForwardSlashes(entry.m_name) + "-" + m_newInfo.m_tvers + "-" +
          MendrelDigestText(digest) + "." + Mendrel_GetUpdateFileTypeExtension(static_cast<EUpdateFileType>(kind));
    if (out.size() > kMaxUrlChars) {
        MendrelLog("Error: Download URL format error or exceeds max len (%u): %s", 1024u, entry.m_name.c_str());
        return MENDRELRESULT_URLFORMAT;
    }
    return MENDRELRESULT_OK;
}

CDownloader& CPatchManager::DownloaderForThisThread()
{
    // A CDownloader takes one call at a time, so the worker thread and the calling thread each
    // have their own. Without a worker the local one is used.
    return (m_workerP && m_workerP->IsCurrentThread()) ? m_workerDownloader : m_localDownloader;
}

// Picks the best known size for an entry before it is fetched; a negative length means unknown.
// The form the state points to comes first, then the other form, then the final size. A patch
// entry with patch -1, compressed 500 and final 2000 gives 500.
long CPatchManager::GuessDownloadLength(const CPatchFileEntry& e) const
{
    if (e.m_state == PATCHENTRY_DOWNLOADPATCH) {
        if (e.m_lenPatch >= 0)
            return e.m_lenPatch;
        if (e.m_lenCompr >= 0) {
            MendrelLogExtended("Unable to guess at patch download length for %s. Using compressed length = %lld",
                               e.m_name.c_str(), static_cast<long long>(e.m_lenCompr));
            return e.m_lenCompr;
        }
    } else {
        if (e.m_lenCompr >= 0)
            return e.m_lenCompr;
        if (e.m_lenPatch >= 0) {
            MendrelLogExtended("Unable to guess at compressed download length for %s. Using patch length = %lld",
                               e.m_name.c_str(), static_cast<long long>(e.m_lenPatch));
            return e.m_lenPatch;
        }
    }
    MendrelLogVerbose("Unable to guess at download length for %s. Using final length = %lld", e.m_name.c_str(),
                      static_cast<long long>(e.m_lenFinal));
    return e.m_lenFinal;
}

long CPatchManager::CountedLength(const CPatchFileEntry& e, long length) const
{
    // A positive m_reportedBytes takes the place of the nominal length, so the count matches the
    // figure held for the entry. With 800 reported and a length of 500 the first count is 800;
    // both callers then clear the field, and a repeated download counts as 500.
    return e.m_reportedBytes > 0 ? e.m_reportedBytes : length;
}

// ---------------------------------------------------------------- Process

EMendrelResult CPatchManager::Process(CPatchFileEntry& entry)
{
    // One call does one step for the entry's current state. Steps with work left set the next
    // state and put the entry on a queue: the check pushes to the download queue, a finished fetch
    // pushes to the local queue, and a patch to be verified goes to the download queue again.
    MendrelLogVerbose("Processing(state=%d): %s", entry.m_state, entry.m_name.c_str());
    switch (entry.m_state) {
    case PATCHENTRY_CHECK: {
        if (!NotifyApplyStart(entry.m_name.c_str(), MENDRELAPPLY_DIGESTCHECK, entry.m_lenFinal, "")) {
            MendrelLogVerbose("Create digest: User cancelled in NotifyApplyStart");
            return MENDRELRESULT_CANCELLED;
        }
        EMendrelResult r = CreateDigest(entry);
        if (r == MENDRELRESULT_OK) {
            if (memcmp(entry.m_localDigest, entry.m_neededDigest, 20) == 0) {
                MendrelLogVerbose("digest match. \"%s\" up-to-date", entry.m_name.c_str());
                if (!NotifyApplyFinish(entry.m_name.c_str(), MENDRELAPPLY_DIGESTCHECK, entry.m_lenFinal, "")) {
                    MendrelLogVerbose("Create digest: User cancelled in NotifyApplyFinish");
                    return MENDRELRESULT_CANCELLED;
                }
                // No progress block was allocated for a file that is already right, so SetFinal
                // writes nothing to the log here and only takes back the bytes reported for the
                // entry.
                return SetFinal(entry, MENDRELRESULT_OK);
            }
            // Chooses the form to fetch. Without a usable patch system, or in a patch run whose
            // list gives no patch length, the compressed file is taken. In other runs an unknown
            // patch length still leads to a patch attempt, since DownloadPatch falls back when the
            // server does not have it.
            if (!m_patchesUsable) {
                MendrelLogVerbose("digest mismatch and patches cannot be applied. attempting compressed file download for: %s",
                                  entry.m_name.c_str());
                entry.m_state = PATCHENTRY_DOWNLOADCOMPRESSED;
            } else if (m_runKind == MENDRELRUN_PATCH && entry.m_lenPatch < 0) {
                MendrelLogVerbose("digest mismatch but no patch exists. attempting compressed file download for: %s",
                                  entry.m_name.c_str());
                entry.m_state = PATCHENTRY_DOWNLOADCOMPRESSED;
            } else {
                MendrelLogVerbose("digest mismatch. attempting patch download for: %s", entry.m_name.c_str());
                entry.m_state = PATCHENTRY_DOWNLOADPATCH;
            }
        } else if (r == MENDRELRESULT_FILEMISSING) {
            // There is no old file to patch, so only the compressed form can produce this one.
            entry.m_newFile = true;
            entry.m_state = PATCHENTRY_DOWNLOADCOMPRESSED;
        } else {
            return r;
        }
        // A refused push is reported as a cancellation; the entry has not been handed on in that
        // case.
        return QDownloadPush(entry) ? MENDRELRESULT_OK : MENDRELRESULT_CANCELLED;
    }
    case PATCHENTRY_DOWNLOADPATCH:
        return DownloadPatch(entry);
    case PATCHENTRY_DOWNLOADCOMPRESSED:
        // The -1 leaves the choice of length to DownloadCompressed.
        return DownloadCompressed(entry, -1);
    case PATCHENTRY_UNCOMPRESS:
        return RebuildFailed(entry, UPDATEFILE_Z, UncompressEntry(entry));
    case PATCHENTRY_APPLYPATCH:
        // Applied here, checked by the download worker (state 8) while this thread goes on.
        return RebuildFailed(entry, UPDATEFILE_RTP, ApplyPatch(entry, false));
    case PATCHENTRY_VERIFYPATCH:
        return RebuildFailed(entry, UPDATEFILE_RTP, FinishPatched(entry));
    case PATCHENTRY_FINAL:
        return MENDRELRESULT_OK;
    default:
        // Covers the move-pending state too: such an entry belongs to DeferredMoves and must not
        // be queued for Process.
        return MENDRELRESULT_LOGIC;
    }
}

// After a failed rebuild from the downloaded form `kind` (an uncompress, or a patch's apply or
// check): that download is removed and the compressed form is fetched again, up to the limit of
// downloads of one entry.
EMendrelResult CPatchManager::RebuildFailed(CPatchFileEntry& entry, int kind, EMendrelResult r)
{
    // Success and cancellation pass through unchanged, and so does a failure seen after the run
    // was aborted: fetching again would only delay the stop and could hide the first reason.
    if (r == MENDRELRESULT_OK || r == MENDRELRESULT_CANCELLED || MendrelIsAborted())
        return r;
    const bool patch = kind == UPDATEFILE_RTP;
    // The comparison is strict and the counter grows with each completed fetch. Were the limit 3,
    // counts 0 to 3 would still fetch again and a failure at count 4 would be returned. The
    // download methods use the same test, so this one has to stay in step with them.
    if (entry.m_downloadAttempts > MENDREL_MAX_DOWNLOAD_ATTEMPTS) {
        MendrelLog("%s failure (%d).  Giving up retrying/repairing after %d attempts: %s",
                   patch ? "ApplyPatch" : "Uncompress", r, entry.m_downloadAttempts, entry.m_name.c_str());
        return r;
    }
    if (patch)
        MendrelLog("ApplyPatch failure (%d).  Removing temp file and attempting (#%d) download of compressed version of: %s",
                   r, entry.m_downloadAttempts + 1, entry.m_name.c_str());
    else
        MendrelLog("Uncompress failure (%d).  Removing temp file and attempting (#%d) re-download of compressed version of: %s",
                   r, entry.m_downloadAttempts + 1, entry.m_name.c_str());
    std::string path;
    // The failed file goes before the new fetch. For the compressed form DownloadCompressed looks
    // at this very path first, and a leftover would be unpacked once more and then offered for
    // resuming instead of being fetched afresh.
    if (DownloadPath(entry, kind, path) == MENDRELRESULT_OK && !MendrelDeleteFile(path) && patch &&
        !NotFound(MendrelFileLastError()))
        MendrelLog("Warning: Unable to remove file from temp download directory: %s (error=%s)", path.c_str(),
                   MendrelFileErrorText(MendrelFileLastError()));
    return DownloadCompressed(entry, -1);
}

// Fills m_localDigest from the directory control record when that is allowed, else by hashing the
// file. A missing file comes back as MENDRELRESULT_FILEMISSING, which Process uses to recognise a
// new file.
EMendrelResult CPatchManager::CreateDigest(CPatchFileEntry& entry)
{
    MendrelLogVerbose("Creating digest for: %s", entry.m_name.c_str());
    // A record is accepted without looking at the disk, which saves reading unchanged files;
    // m_fullCheckRequired is what forces the file itself to be read.
    if (!m_run.m_fullCheckRequired) {
        auto it = m_dirMap.find(entry.m_name);
        // A record under another case of the name (a case-only rename) says nothing of the file
        // under the new spelling, which this disk may not hold: that one is hashed.
        if (it != m_dirMap.end() && it->first != entry.m_name) {
            MendrelLogVerbose("Prev digest is for another spelling (%s) of: %s", it->first.c_str(), entry.m_name.c_str());
        } else if (it != m_dirMap.end()) {
            // A record without a digest does not end the check: after the log line control falls
            // through to hashing, as it does for a name with no record.
            if (it->second.HasLocalDigest()) {
                MendrelLogVerbose("Prev digest lookup successful for: %s", entry.m_name.c_str());
                memcpy(entry.m_localDigest, it->second.m_localDigest, 20);
                return MENDRELRESULT_OK;
            }
            MendrelLog("Logic error: Empty prev digest found for: %s", entry.m_name.c_str());
        } else {
            MendrelLogVerbose("No prev digest found for: %s", entry.m_name.c_str());
        }
    }
    std::string path;
    EMendrelResult r = FinalPath(entry, path);
    if (r != MENDRELRESULT_OK)
        return r;
    return HashFile(path, entry.m_localDigest);
}

// ---------------------------------------------------------------- downloads

// A whole download left by an earlier run: its bytes count as fetched.
EMendrelResult CPatchManager::CountEarlierDownload(CPatchFileEntry& entry, long length)
{
    long counted = CountedLength(entry, length);
    // Cleared only after CountedLength has read it and before the notification, so these bytes are
    // not counted a second time by a later step of this entry.
    entry.m_reportedBytes = 0;
    // Unlike HandOnFetched this neither raises the attempt count nor queues the entry, because
    // CheckDownloadedFile has already rebuilt the file from the earlier download.
    return DownloadCompleteNotify(entry.m_name, counted, true) ? MENDRELRESULT_OK : MENDRELRESULT_CANCELLED;
}

// A download fetched now: counted, then handed back to the calling thread for its next step.
EMendrelResult CPatchManager::HandOnFetched(CPatchFileEntry& entry, long length, int nextState)
{
    long counted = CountedLength(entry, length);
    entry.m_reportedBytes = 0;
    if (!DownloadCompleteNotify(entry.m_name, counted, false))
        return MENDRELRESULT_CANCELLED;
    // The count and the state are set before the push: once the entry is queued, another thread
    // may take it, and it must not be changed here any more.
    ++entry.m_downloadAttempts;
    entry.m_state = nextState;
    LocalPush(entry);
    return MENDRELRESULT_OK;
}

EMendrelResult CPatchManager::DownloadPatch(CPatchFileEntry& entry)
{
    // RebuildFailed stops retrying at the same limit, so reaching this means an entry was queued
    // again without going through that test.
    if (entry.m_downloadAttempts > MENDREL_MAX_DOWNLOAD_ATTEMPTS) {
        MendrelLog("Logic error (DownloadPatch): download attempts (%d) exceed max of %d", entry.m_downloadAttempts,
                   MENDREL_MAX_DOWNLOAD_ATTEMPTS);
        return MENDRELRESULT_LOGIC;
    }
    // The figure for progress and for the fetch. When the patch length is unknown the compressed
    // length stands in as an estimate, and -1 remains when neither is known.
    long length = entry.m_lenPatch >= 0 ? entry.m_lenPatch : entry.m_lenCompr;
    // More than a check: a whole patch from an earlier run is applied and verified inside this
    // call, so success here means the rebuild is done.
    EMendrelResult r = CheckDownloadedFile(entry, UPDATEFILE_RTP);
    if (r == MENDRELRESULT_OK) {
        MendrelLogVerbose("prev download verified(b) for %s", entry.m_name.c_str());
        return CountEarlierDownload(entry, length);
    }
    // A missing file and a damaged or partial one lead to the same fetch; RecoverFromURL continues
    // from whatever part is still on disk.
    if (r == MENDRELRESULT_FILEMISSING || r == MENDRELRESULT_DIGESTCHECKFAILED) {
        std::string url, path;
        if ((r = DownloadUrl(entry, UPDATEFILE_RTP, url)) != MENDRELRESULT_OK ||
            (r = DownloadPath(entry, UPDATEFILE_RTP, path)) != MENDRELRESULT_OK)
            return r;
        r = DownloaderForThisThread().RecoverFromURL(url, path, length, kFlushEvery, entry.m_lenPatch >= 0);
        if (r == MENDRELRESULT_OK)
            return HandOnFetched(entry, length, PATCHENTRY_APPLYPATCH);
        if (r == MENDRELRESULT_FILEMISSING) {
            MendrelLogVerbose("Patch file not found.  Will download compressed version of  %s", entry.m_name.c_str());
            // Passing the length on keeps the progress figure of the patch. With a patch of 300, a
            // compressed file of 900 and no positive reported bytes, 300 is counted while the
            // fetch itself is measured against 900.
            return DownloadCompressed(entry, length);
        }
        return r;
    }
    // CheckDownloadedFile gives this result only when the patch system faulted and the patch file
    // could not be removed. Fetching to the same path would meet that file again, so the other
    // form is used.
    if (r == MENDRELRESULT_PATCHDLLFAULT) {
        MendrelLog("Patch system fault.  Patch file unusable.  Will download compressed version of %s",
                   entry.m_name.c_str());
        return DownloadCompressed(entry, length);
    }
    return r;
}

// The last way to obtain a file. DownloadPatch and RebuildFailed both fall back to it, and since
// nothing comes after it, a failed fetch here aborts the whole run.
EMendrelResult CPatchManager::DownloadCompressed(CPatchFileEntry& entry, long length)
{
    if (entry.m_downloadAttempts > MENDREL_MAX_DOWNLOAD_ATTEMPTS) {
        MendrelLog("Logic error (DownloadCompressed): download attempts (%d) exceed max of %d", entry.m_downloadAttempts,
                   MENDREL_MAX_DOWNLOAD_ATTEMPTS);
        return MENDRELRESULT_LOGIC;
    }
    // A negative length means the caller has no figure of its own to keep. The compressed length
    // is preferred for the count and the patch length fills in; the value stays -1 when both are
    // unknown.
    if (length < 0)
        length = entry.m_lenCompr >= 0 ? entry.m_lenCompr : entry.m_lenPatch;
    EMendrelResult r = CheckDownloadedFile(entry, UPDATEFILE_Z);
    if (r == MENDRELRESULT_OK) {
        MendrelLogVerbose("prev download verified(a) for %s", entry.m_name.c_str());
        return CountEarlierDownload(entry, length);
    }
    // Only a missing or damaged download is worth fetching. Other results, a cancellation or a
    // path that is too long among them, end the entry here without setting the abort.
    if (r != MENDRELRESULT_FILEMISSING && r != MENDRELRESULT_DIGESTCHECKFAILED)
        return r;
    std::string url, path;
    if ((r = DownloadUrl(entry, UPDATEFILE_Z, url)) != MENDRELRESULT_OK ||
        (r = DownloadPath(entry, UPDATEFILE_Z, path)) != MENDRELRESULT_OK)
        return r;
    // The fetch is measured against the compressed form's own length when the list gives it.
    long fetchLength = entry.m_lenCompr >= 0 ? entry.m_lenCompr : length;
    r = DownloaderForThisThread().RecoverFromURL(url, path, fetchLength, kFlushEvery, entry.m_lenCompr >= 0);
    if (r == MENDRELRESULT_OK)
        return HandOnFetched(entry, length, PATCHENTRY_UNCOMPRESS);
    // An abort already set keeps its own reason; a download cut short because of it must not
    // replace that reason with its own error.
    if (!MendrelIsAborted())
        MendrelSetAbort(r);
    MendrelLog("Error:  Unable to download required file (error %d): %s (url: %s)", r, entry.m_name.c_str(),
               url.c_str());
    return r;
}

// A download left by an earlier run: applied at once when it is whole.
EMendrelResult CPatchManager::CheckDownloadedFile(CPatchFileEntry& entry, int kind)
{
    // Only these two forms have a rebuild step below, so another kind is turned away before a path
    // is made for it.
    if (kind != UPDATEFILE_Z && kind != UPDATEFILE_RTP) {
        MendrelLog("Error: Unsupported update file type: %d", kind);
        return MENDRELRESULT_NOTAVAILABLE;
    }
    std::string path;
    EMendrelResult r = DownloadPath(entry, kind, path);
    if (r != MENDRELRESULT_OK)
        return r;
    CZQFileInfo fi;
    if (!MendrelGetFileInfo(path, fi) || fi.m_isDirectory)
        return MENDRELRESULT_FILEMISSING;
    long known = kind == UPDATEFILE_Z ? entry.m_lenCompr : entry.m_lenPatch;
    // A cheap test before the costly rebuild. With 1000 expected and 400 on disk the file is
    // reported as damaged but stays where it is, so that RecoverFromURL can resume it.
    if (known >= 0 && fi.m_size != static_cast<uint64_t>(known)) {
        MendrelLog("Error: (digest verify) Current sz (%llu) does not match expected sz (%lld): %s",
                   static_cast<unsigned long long>(fi.m_size), static_cast<long long>(known), path.c_str());
        return MENDRELRESULT_DIGESTCHECKFAILED;
    }
    if (kind == UPDATEFILE_Z) {
        r = UncompressEntry(entry);
        // Other failures are folded into a digest failure, because the callers answer that with a
        // new fetch while an unknown code would end the entry. A cancellation must stay visible as
        // such.
        if (r == MENDRELRESULT_OK || r == MENDRELRESULT_CANCELLED)
            return r;
        MendrelLogVerbose("Uncompress failure reported as digest verify failure for: %s", entry.m_name.c_str());
        return MENDRELRESULT_DIGESTCHECKFAILED;
    }
    // Verified in this call and not by the worker: the callers count the entry as complete on
    // success and do not queue it again.
    r = ApplyPatch(entry, true);
    if (r == MENDRELRESULT_OK || r == MENDRELRESULT_CANCELLED)
        return r;
    MendrelLog("Reporting patch system failure as digest verify failure (assuming corrupted - removing patch file) for: %s",
               entry.m_name.c_str());
    // A patch of the right size that does not apply would be taken for a whole download next time,
    // so it is removed and the fetch starts from nothing. A file that is already gone serves the
    // same end.
    if (MendrelDeleteFile(path) || NotFound(MendrelFileLastError()))
        return MENDRELRESULT_DIGESTCHECKFAILED;
    // Only a fault together with a file that cannot be removed is passed on as a fault, which
    // sends DownloadPatch to the compressed form; other failures still allow another attempt at
    // the patch.
    if (r == MENDRELRESULT_PATCHDLLFAULT) {
        MendrelLog("Warning: Patch system faulted and unable to remove file from temp download directory: %s (error=%s)",
                   path.c_str(), MendrelFileErrorText(MendrelFileLastError()));
        return MENDRELRESULT_PATCHDLLFAULT;
    }
    MendrelLog("Warning: Unable to remove file from temp download directory: %s (error=%s)", path.c_str(),
               MendrelFileErrorText(MendrelFileLastError()));
    return MENDRELRESULT_DIGESTCHECKFAILED;
}

// ---------------------------------------------------------------- rebuilds

EMendrelResult CPatchManager::UncompressEntry(CPatchFileEntry& entry)
{
    std::string zPath, temp;
    EMendrelResult r = DownloadPath(entry, UPDATEFILE_Z, zPath);
    if (r != MENDRELRESULT_OK)
        return r;
    // From here on a file exists under temp, and the failure paths up to the move each delete it.
    // A new early return in that stretch has to do the same.
    if (!MakeUniqueName(m_run.m_undoDir, "_pz", temp)) {
        MendrelLog("Error: Unable to create temporary file in: %s", m_run.m_undoDir.c_str());
        return MendrelCreateFailure();
    }
    MendrelLogVerbose("Uncompressing \"%s\" to tmp file: \"%s\"", zPath.c_str(), temp.c_str());
    if (!NotifyApplyStart(entry.m_name.c_str(), MENDRELAPPLY_UNCOMPRESS, entry.m_lenFinal, "")) {
        MendrelLogVerbose("Uncompress: User cancelled in NotifyApplyStart");
        MendrelDeleteFile(temp);
        return MENDRELRESULT_CANCELLED;
    }
    long written = 0;
    // The abort flag is handed down so that a long unpacking can stop partway; a failure then
    // leaves a partial temp file, which is removed below.
    r = MendrelUncompressZ(zPath.c_str(), temp.c_str(), written, MendrelAbortFlag(), entry.m_name.c_str(),
                           entry.m_lenFinal);
    if (r != MENDRELRESULT_OK) {
        MendrelDeleteFile(temp);
        return r;
    }
    // A wrong length is only logged. The digest comparison further down decides, and it would fail
    // for content that really differs.
    if (written != entry.m_lenFinal)
        MendrelLog("Warning! Uncompressed %lld bytes but expected %lld bytes", static_cast<long long>(written),
                   static_cast<long long>(entry.m_lenFinal));
    unsigned char digest[20];
    r = HashFile(temp, digest);
    if (r != MENDRELRESULT_OK) {
        MendrelLog("Error: RIPEMD160 file hash failed (rslt=%d) for %s (%s)", r, entry.m_name.c_str(), temp.c_str());
        MendrelDeleteFile(temp);
        return r;
    }
    if (MendrelExtendedOn()) {
        MendrelLogVerbose("Temp file digest: %s", MendrelDigestText(digest).c_str());
        MendrelLogVerbose("Expected digest: %s", MendrelDigestText(entry.m_neededDigest).c_str());
    }
    // Nothing has touched the target directory so far: a mismatch costs only the temp file, and
    // the old file stays in use.
    if (memcmp(digest, entry.m_neededDigest, 20) != 0) {
        MendrelLog("Error: Digest verification (on %s, len=%lu) failed (virus?) for: %s", temp.c_str(),
                   static_cast<unsigned long>(written), entry.m_name.c_str());
        MendrelDeleteFile(temp);
        // Diagnostics only: the digest of the download itself helps to tell a bad transfer from a
        // bad unpacking. Its result does not change what is returned.
        if (MendrelExtendedOn()) {
            unsigned char zDigest[20];
            EMendrelResult hr = HashFile(zPath, zDigest);
            if (hr == MENDRELRESULT_OK)
                MendrelLogVerbose("Downloaded file digest: %s (len=%lu, file: %s)", MendrelDigestText(zDigest).c_str(),
                                  static_cast<unsigned long>(entry.m_lenCompr), zPath.c_str());
            else
                MendrelLog("Error: RIPEMD160 hash on downloaded file failed (rslt=%d): %s", hr, zPath.c_str());
        }
        return MENDRELRESULT_DIGESTCHECKFAILED;
    }
    MendrelLogVerbose("digest matched (tmp file \"%s\") for: %s", temp.c_str(), entry.m_name.c_str());

    std::string target, final;
    // Both paths are worked out before the progress log is touched, so a name that is too long
    // does not leave a block allocated for nothing. Outside deferred mode the two are equal.
    if ((r = BuildPath(entry, target)) != MENDRELRESULT_OK || (r = FinalPath(entry, final)) != MENDRELRESULT_OK) {
        MendrelDeleteFile(temp);
        return r;
    }
    // The block is allocated before the move, so a log that cannot grow stops the entry while the
    // target is still untouched. Success is 1 and failures are below it, hence the test for less
    // than 1.
    r = m_logs.AllocateProgressBlock(entry);
    if (r < 1) {
        MendrelLog("Error: Progress log entry allocation failed for: %s", entry.m_name.c_str());
        MendrelDeleteFile(temp);
        return r;
    }
    // Set before the move, so the file never appears under its new name with the temp file's mode.
    // It looks at final and not at target, because in deferred mode target lies in the undo
    // directory while the mode must come from the installed file.
    SetInstalledMode(temp, final);
    r = Mendrel_Move(temp.c_str(), target.c_str(), true);
    if (r < 1) {
        MendrelLog("Error: Move of temporary uncompressed file \"%s\" to \"%s\" failed", temp.c_str(), target.c_str());
        MendrelDeleteFile(temp);
        return r;
    }
    // The compressed file is kept until the rebuilt one is at its target; a run stopped earlier
    // can then unpack it again without a new download.
    if (!MendrelDeleteFile(zPath) && !NotFound(MendrelFileLastError())) {
        MendrelLog("Error: Unable to remove compressed file from download directory: %s (error=%s)", zPath.c_str(),
                   MendrelFileErrorText(MendrelFileLastError()));
        return MENDRELRESULT_FILEREMOVE;
    }
    MendrelLogVerbose("%s completed through uncompress", entry.m_name.c_str());
    // In deferred mode the log entry stays unwritten and the file waits in the undo directory;
    // DeferredMoves calls SetFinal once it is really in place.
    if (DeferApply()) {
        entry.m_state = PATCHENTRY_MOVEPENDING;
    } else {
        r = SetFinal(entry, MENDRELRESULT_OK);
        if (r < 1)
            return r;
    }
    // A cancellation here comes after the file was moved and recorded. It stops the run but does
    // not undo this entry.
    if (!NotifyApplyFinish(entry.m_name.c_str(), MENDRELAPPLY_UNCOMPRESS, written, "")) {
        MendrelLogVerbose("Uncompress: User cancelled in NotifyApplyFinish");
        return MENDRELRESULT_CANCELLED;
    }
    return MENDRELRESULT_OK;
}

// Puts the old file at work (in the undo directory) for the apply library to rebuild there: a
// hard link when the file system allows (the library replaces its target by a rename, so the
// file in the target directory is never written), else a copy. 1, or -26, -15, -27, -13, -42.
EMendrelResult CPatchManager::StageOldFile(const std::string& final, const std::string& work)
{
    std::string workDir = Mendrel_GetDirectoryFromPath(work.c_str());
    // Entry names may contain folders, so the matching subfolder has to exist under the undo
    // directory before a link or copy can be made in it.
    if (!Mendrel_MakeDirectory(workDir, false)) {
        MendrelLog("Error: Unable to create directory for file copy: %s", workDir.c_str());
        return MendrelFileLastError() == MENDRELFILEERR_LINK ? MENDRELRESULT_FILENAMEFORMAT
                                                             : MendrelCreateFailure(MENDRELRESULT_DIRCREATE);
    }
    // A leftover from an earlier attempt would make the hard link fail, since a link cannot be
    // created over an existing name. The result is ignored because usually there is nothing to
    // delete.
    MendrelDeleteFile(work);
    if (MendrelHardLink(final, work))
        return MENDRELRESULT_OK;
    if (MendrelCopyFile(final, work))
        return MENDRELRESULT_OK;
    // Taken before anything else is called, so the log line and the mapping below speak of the
    // same error. Codes without a case of their own become the general copy failure.
    int err = MendrelFileLastError();
    MendrelLog("File copy error (%d): %s", err, final.c_str());
    if (err == MENDRELFILEERR_LINK) return MENDRELRESULT_FILENAMEFORMAT;
    if (err == ZQFILEERR_FILENOTFOUND) return MENDRELRESULT_FILEMISSING;
    if (err == ZQFILEERR_PATHNOTFOUND) return MENDRELRESULT_DIRACCESS;
    if (err == ZQFILEERR_DISKFULL) return MENDRELRESULT_DISKFULL;
    return MENDRELRESULT_FILECOPY;
}

// Every patch is applied in the undo directory, never in place: whatever the apply library leaves
// behind when the run is killed in the middle (its temporary files) stays out of the target
// directory and goes with the undo directory at the end of the next successful run. The rebuilt
// file is then checked (FinishPatched): here when verifyHere, else by the download worker, so
// hashing one file overlaps with applying the next.
EMendrelResult CPatchManager::ApplyPatch(CPatchFileEntry& entry, bool verifyHere)
{
    std::string patch, work, final;
    EMendrelResult r = DownloadPath(entry, UPDATEFILE_RTP, patch);
    if (r != MENDRELRESULT_OK)
        return r;
    MendrelLogVerbose("ApplyPatch for: %s (patch file: %s)", entry.m_name.c_str(), patch.c_str());
    if ((r = WorkPath(entry, work)) != MENDRELRESULT_OK || (r = FinalPath(entry, final)) != MENDRELRESULT_OK)
        return r;
    r = StageOldFile(final, work);
    if (r != MENDRELRESULT_OK)
        return r;
    // Without deferral the file goes straight into the target directory after the check, so its
    // block is allocated before the work begins. With deferral FinishPatched allocates it, once
    // the result has been verified.
    if (!DeferApply()) {
        r = m_logs.AllocateProgressBlock(entry);
        if (r < 1) {
            MendrelLog("Unable to allocate/write progress log entry for patching: %s", entry.m_name.c_str());
            return r;
        }
    }
    // The apply library takes paths: it gets the undo directory and the patch's directory as the
    // descriptors judged here, so a link put in their place meanwhile leads it nowhere.
    CMendrelDirHandle undoDir, patchDir;
    // Taken from the patch path and not from the download directory, because an entry name with
    // folders puts the patch deeper.
    std::string patchDirPath = Mendrel_GetDirectoryFromPath(patch.c_str());
    if (!undoDir.Open(m_run.m_undoDir) || !patchDir.Open(patchDirPath)) {
        MendrelLog("Error: Unable to open the working directories for patching: %s", entry.m_name.c_str());
        return MendrelFileLastError() == MENDRELFILEERR_LINK ? MENDRELRESULT_FILENAMEFORMAT : MENDRELRESULT_DIRACCESS;
    }
    // The rest of the patch path after its directory is joined to the opened directory: with
    // "dl/sub/" as directory and "dl/sub/a.rtp" as patch, "a.rtp" is what gets appended.
    std::string patchArg = patchDir.Path() + "/" + patch.substr(patchDirPath.size());
    r = GetRTPatchSystem().ApplyPatchfile(patchArg.c_str(), undoDir.Path().c_str(), entry.m_name.c_str(),
                                          work.c_str(), entry.m_lenFinal);
    if (r != MENDRELRESULT_OK) {
        // Removes the staged name only. It is a separate link or a copy, so the old file under the
        // target directory keeps its name and content.
        MendrelDeleteFile(work);
        return r;
    }
    // Fetched right after the apply, before another patch can be applied and put its own digest
    // there. The flag tells FinishPatched whether the bytes are valid.
    entry.m_haveAppliedDigest = RTPatchCheckedDigest(entry.m_appliedDigest);
    if (verifyHere)
        return FinishPatched(entry);
    // The state goes first and the push last: the download worker may pick the entry up at once,
    // and this thread must not use it afterwards.
    entry.m_state = PATCHENTRY_VERIFYPATCH;
    m_downloadQueue.Push(&entry);
    return MENDRELRESULT_OK;
}

// Every rebuilt file is checked, not only when diagnostics are on: a patch applied to a file that
// was not quite the old version must never be recorded as the new one. The digest is the one the
// apply library reported checking as it wrote the file, else the file is hashed. Then the file is
// put in place (or waits for the deferred moves).
EMendrelResult CPatchManager::FinishPatched(CPatchFileEntry& entry)
{
    std::string work, final;
    EMendrelResult r;
    if ((r = WorkPath(entry, work)) != MENDRELRESULT_OK || (r = FinalPath(entry, final)) != MENDRELRESULT_OK)
        return r;
    unsigned char digest[20];
    if (entry.m_haveAppliedDigest) {
        // The applier hashed the file as it wrote it: no second pass over it.
        memcpy(digest, entry.m_appliedDigest, 20);
        // The digest is good for one check only. Left set, it could vouch for a later rebuild of
        // the same entry that it was never computed from.
        entry.m_haveAppliedDigest = false;
    } else if ((r = HashFile(work, digest)) != MENDRELRESULT_OK) {
        MendrelLog("Error: RIPEMD160 file hash failed (rslt=%d) for %s (%s)", r, entry.m_name.c_str(), work.c_str());
        return r;
    }
    if (memcmp(digest, entry.m_neededDigest, 20) != 0) {
        MendrelLog("Error: Digest verification (on %s) failed for: %s (%s)", work.c_str(), entry.m_name.c_str(),
                   MendrelDigestText(digest).c_str());
        // Removes the wrong result from the undo directory; the old file is still in the target
        // directory, and RebuildFailed goes on to the compressed form.
        MendrelDeleteFile(work);
        return MENDRELRESULT_DIGESTCHECKFAILED;
    }
    MendrelLogVerbose("%s completed (and verified) through patching", entry.m_name.c_str());
    // Done while the old file is still under its final name, since that is where the mode is read
    // from; after the move there would be nothing to copy it from.
    SetInstalledMode(work, final);

    // Direct mode: the progress block already exists from ApplyPatch, so only the move and the
    // final record are left.
    if (!DeferApply()) {
        r = Mendrel_Move(work.c_str(), final.c_str(), true);
        if (r < 1) {
            MendrelLog("Error: Move of patched file \"%s\" to \"%s\" failed", work.c_str(), final.c_str());
            return r;
        }
        return SetFinal(entry, MENDRELRESULT_OK);
    }
    // Deferred mode allocates the block here, before the entry is marked as waiting. If the log
    // cannot take it, the state stays unchanged and DeferredMoves will pass the entry over.
    r = m_logs.AllocateProgressBlock(entry);
    if (r < 1) {
        MendrelLog("Unable to allocate/write progress log entry for undoable move after patch (out of disk space?): %s",
                   entry.m_name.c_str());
        return r;
    }
    entry.m_state = PATCHENTRY_MOVEPENDING;
    return MENDRELRESULT_OK;
}

// Closes an entry: marks it final and writes its progress block if it has one. r is handed back on
// success so callers can return the call directly, but a failure to record replaces it.
EMendrelResult CPatchManager::SetFinal(CPatchFileEntry& entry, EMendrelResult r)
{
    // Makes a second call harmless: the block is not written twice and the reported bytes are not
    // withdrawn twice.
    if (entry.m_state == PATCHENTRY_FINAL) {
        MendrelLogExtended("State already final (progress log entry not re-updated) for: %s", entry.m_name.c_str());
        return r;
    }
    entry.m_state = PATCHENTRY_FINAL;
    // A negative offset means that no block was allocated, as for a file found up to date. What
    // had been announced for download will not be fetched, so it is withdrawn; a negative
    // m_reportedBytes means there is nothing to take back.
    if (entry.m_progressOffset < 0) {
        if (entry.m_reportedBytes >= 0) {
            EMendrelResult w = WithdrawReportedBytes(entry);
            entry.m_reportedBytes = 0;
            if (w != MENDRELRESULT_OK)
                return w;
        }
        return r;
    }
    // Written after the state is set, and by the callers' order after the file is in place, so the
    // log does not claim a file that was never moved.
    EMendrelResult w = m_logs.WriteProgressBlock(entry);
    if (w < 1) {
        MendrelLog("Progress log write failure for: %s", entry.m_name.c_str());
        return w;
    }
    return r;
}

// ---------------------------------------------------------------- deletions and moves

EMendrelResult CPatchManager::ProcessDeletions()
{
    // Removes the files the new version drops, stopping at the first one that fails. Files already
    // gone are accepted, so running it again over a half-finished list works.
    for (const std::string& text : m_newInfo.m_deletedFiles) {
        std::string rel = text;
        // The list may use forward slashes, while the version names and the directory records are
        // looked up with backslashes; without the conversion a listed file could be missed and
        // deleted.
        for (char& c : rel)
            if (c == '/')
                c = '\\';
        // A name the version lists is a file of that version, whatever the delete list says (a
        // case-only rename lists the new spelling and deletes the old one, which on a disk that
        // ignores case is the same file); an old spelling goes with RemoveOldSpellings.
        if (m_versionNames.count(rel)) {
            MendrelLogVerbose("Deleted file is listed by the new version and kept: %s", text.c_str());
            continue;
        }
        std::string path = m_run.m_targetDir + rel;
        if (path.size() > kMaxPathChars) {
            MendrelLog("Error: Target filename format error or exceeds MAX_PATH: %s", text.c_str());
            return MENDRELRESULT_FILENAMEFORMAT;
        }
        if (!MendrelDeleteFile(path)) {
            int err = MendrelFileLastError();
            // Refused instead of skipped: the path leads through a link, so the file meant may lie
            // outside the target directory.
            if (err == MENDRELFILEERR_LINK) {
                MendrelLog("Error: Deleted file lies behind a link: %s", text.c_str());
                return MENDRELRESULT_FILENAMEFORMAT;
            }
            if (NotFound(err)) {
                MendrelLogVerbose("File not removed (not found): %s (ok)", path.c_str());
            } else {
                MendrelLog("Error (%s) removing file: %s", MendrelFileErrorText(err), path.c_str());
                // The run stops in either case; the caller's answer only decides whether it ends
                // as a removal error or as a cancellation.
                return NotifyFileError(MENDRELRESULT_FILEREMOVE, path.c_str()) ? MENDRELRESULT_FILEREMOVE
                                                                                  : MENDRELRESULT_CANCELLED;
            }
        }
        // The record goes only after the file is gone from the disk. The other order could leave a
        // file that no directory record mentions.
        auto it = m_dirMap.find(rel);
        if (it != m_dirMap.end()) {
            m_dirMap.erase(it);
            MendrelLogVerbose("Deleted file removed from directory control file: %s", rel.c_str());
        } else {
            MendrelLogVerbose("Deleted file not found in directory control file: %s", rel.c_str());
        }
    }
    MendrelStep("deletions");
    return MENDRELRESULT_OK;
}

// Second phase of a deferred run: swaps the waiting files into the target directory one by one,
// noting in the recovery log how to undo each swap. The entries touched are collected in moved,
// which RestoreMoved needs if a later one fails.
EMendrelResult CPatchManager::DeferredMoves(std::vector<CPatchFileEntry*>& moved)
{
    for (auto& kv : m_newMap) {
        CPatchFileEntry& e = kv.second;
        if (e.m_state != PATCHENTRY_MOVEPENDING)
            continue;
        std::string final, build;
        EMendrelResult r;
        if ((r = FinalPath(e, final)) != MENDRELRESULT_OK || (r = BuildPath(e, build)) != MENDRELRESULT_OK)
            return r;
        // Decides the kind of undo: an existing file has to be brought back from a backup, while a
        // new one only has to be deleted.
        bool exists = MendrelFileExists(final);
        std::string backup;
        if (!exists) {
            r = m_logs.WriteRecoveryLogUndoNew(e);
        } else {
            if (!MendrelFreshName(m_run.m_undoDir, "_pu", backup)) {
                MendrelLog("Error: Unable to create temporary file in: %s", m_run.m_undoDir.c_str());
                return MendrelCreateFailure();
            }
            // The record is written before either rename, so a run stopped between them can still
            // be undone. The log needs the backup's name in advance, which is why it is chosen
            // first.
            r = m_logs.WriteRecoveryLogUndoMove(e, backup);
        }
        if (r < 1)
            return r;
        MendrelStep("undo record");
        if (exists) {
            r = Mendrel_Move(final.c_str(), backup.c_str(), true);
            if (r < 1)
                return r;
            // Set only after the old file has really been moved away; RestoreMoved takes a filled
            // path as the sign that there is something to bring back.
            e.m_backupPath = backup;
        }
        // Listed before the second move, not after it. If that move fails, the old file is already
        // under its backup name, and only an entry in this list is restored. Had the first move
        // failed, the original would still be in place and need no restoring.
        moved.push_back(&e);
        r = Mendrel_Move(build.c_str(), final.c_str(), !exists);
        if (r < 1)
            return r;
        // The block was allocated when the file was rebuilt; it is completed only now that the
        // file carries its final name.
        r = SetFinal(e, MENDRELRESULT_OK);
        if (r < 1) {
            MendrelLog("Entry update error during move of temp target to final for: %s", e.m_name.c_str());
            return r;
        }
        MendrelStep("moved");
    }
    return MENDRELRESULT_OK;
}

// Brings the old files back after a failed series of moves and returns the number of entries that
// could not be restored. It does not stop at an error: with five backed-up entries, one backup
// missing and one move failing, three come back and the result is 2.
int CPatchManager::RestoreMoved(const std::vector<CPatchFileEntry*>& moved)
{
    int errors = 0;
    for (CPatchFileEntry* e : moved) {
        if (e->m_backupPath.empty())
            continue;   // a new file: the kept recovery log deletes it at the next run
        // Tested before the move so that a lost backup is reported as such, and the file now under
        // the final name is left alone.
        if (!MendrelFileExists(e->m_backupPath)) {
            MendrelLog("Warning (restore): Unable to restore \"%s\" to original.  Recovery file %s missing.",
                       e->m_name.c_str(), e->m_backupPath.c_str());
            ++errors;
            continue;
        }
        std::string final;
        if (FinalPath(*e, final) != MENDRELRESULT_OK) {
            MendrelLog("Warning (restore): Final target directory filename creation error for: \"%s\"", e->m_name.c_str());
            ++errors;
            continue;
        }
        // Puts the old file over the new one, if that had arrived. Entries have separate targets
        // and backups, so the order of restoring does not matter.
        if (Mendrel_Move(e->m_backupPath.c_str(), final.c_str(), true) < 1) {
            MendrelLog("Warning (restore): Final target directory filename move error for: \"%s\"", e->m_name.c_str());
            ++errors;
        }
    }
    return errors;
}
