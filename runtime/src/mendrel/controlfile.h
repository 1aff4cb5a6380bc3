// Control files: the signed XML list of a version's files (read from the patch server) and the
// unsigned directory control file that records what the last run left in the target directory.
#pragma once

#include "mendrel/mendrel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// An uncompressed control file larger than this is refused (-2) instead of filling memory.
constexpr size_t MENDREL_MAX_CONTROLFILE_BYTES = 64u * 1024u * 1024u;
// Longest relative name a control file may list (MAX_PATH less the terminator).
constexpr size_t MENDREL_MAX_ENTRY_NAME = 260;

// Where a file entry stands in a run.
enum EPatchEntryState : int {
    PATCHENTRY_NONE = 0,
    PATCHENTRY_CHECK = 1,             // check the file on disk (local queue)
    PATCHENTRY_DOWNLOADPATCH = 2,     // download queue
    PATCHENTRY_DOWNLOADCOMPRESSED = 3,
    PATCHENTRY_UNCOMPRESS = 4,        // local queue
    PATCHENTRY_APPLYPATCH = 5,
    PATCHENTRY_MOVEPENDING = 6,       // rebuilt in the undo directory, not queued
    PATCHENTRY_FINAL = 7,
    PATCHENTRY_VERIFYPATCH = 8,       // patched in the undo directory, waiting for its check (download queue)
};

constexpr int64_t MENDREL_LEN_ABSENT = -1;

// One file of a control file, the value of a file map.
struct CPatchFileEntry {
    int m_state = PATCHENTRY_NONE;
    int64_t m_lenFinal = MENDREL_LEN_ABSENT;   // l
    int64_t m_lenCompr = MENDREL_LEN_ABSENT;   // lz
    int64_t m_lenPatch = MENDREL_LEN_ABSENT;   // lp
    unsigned char m_localDigest[20] = {};      // the file as it is in the target directory
    unsigned char m_neededDigest[20] = {};     // the file as the new version wants it
    std::string m_name;                        // the map key: relative name, '\' separators
    bool m_newFile = false;
    std::string m_backupPath;
    int m_downloadAttempts = 0;
    int64_t m_progressOffset = -1;             // progress-log block, -1 when none
    int32_t m_progressSize = -1;
    int64_t m_reportedBytes = -1;              // counted in the remaining download total, -1 when not
    // The rebuilt file's digest as the patch applier checked it while writing it.
    bool m_haveAppliedDigest = false;
    unsigned char m_appliedDigest[20] = {};

    bool HasLocalDigest() const { return !AllZero(m_localDigest); }

private:
    static bool AllZero(const unsigned char* d) {
        for (int i = 0; i < 20; ++i)
            if (d[i]) return false;
        return true;
    }
};

// Names compare without regard to case, as the file system the format was made for does.
struct CNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using CPatchFileMap = std::map<std::string, CPatchFileEntry, CNoCaseLess>;

// Root values and lists of the control file last read.
struct CControlFileInfo {
    std::string m_pvers;
    std::string m_title;
    std::string m_tvers;
    std::string m_rcvry;          // empty when absent
    uint64_t m_totalBytes = 0;    // tb
    uint64_t m_totalComprFiles = 0;
    uint64_t m_totalComprBytes = 0;
    uint64_t m_totalPatchedFiles = 0;
    uint64_t m_totalPatchedBytes = 0;
    bool m_recovery = false;
    std::string m_digestAlgorithm;
    bool m_p2pdl = false;
    std::vector<std::string> m_deletedFiles;   // texts as they stand, in document order
};

// A relative name that stays inside the directory it is joined to: not empty, no root or drive
// prefix, no ':', no empty, "." or ".." component.
bool MendrelIsSafeRelativeName(const std::string& name);
// A name whose first component is one the library keeps for itself in a target directory (its
// logs, directory control files, downloaded control files, temporary folders), or one of
// alsoReserved; compared without regard to case.
bool MendrelIsReservedName(const std::string& name, const std::vector<std::string>& alsoReserved);
// "recoverycf.zcf" or "patchcf-<version>.zcf" (without regard to case): a control file as a run
// downloads it into the target directory.
bool MendrelIsDownloadedControlFileName(const std::string& name);

// Element indices in the order of the format's table; 0 for any other name.
enum EControlFileElement : int {
    CFELEM_UNKNOWN = 0,
    CFELEM_MENDREL = 1,
    CFELEM_OPTS = 2,
    CFELEM_P2PDL = 3,
    CFELEM_FILES = 4,
    CFELEM_FILE = 5,
    CFELEM_DELETE = 6,
    CFELEM_DELETEDFILE = 7,
    CFELEM_SECINFO = 8,
    CFELEM_SIGNATURE = 9,
};
int FindElementType(const char* name);
// Value of an attribute in expat's name/value list, or null.
const char* FindXMLAttribute(const char* name, const char** attributes);

// How a control file is read.
struct CControlFileLoad {
    bool m_prev = false;       // the directory control file: no signature, no kind check, local digests
    bool m_infoOnly = false;   // stop after the root element
    int m_runKind = 1;         // 1 check or patch run, 2 recovery run
};

// Reads the compressed control file at path into map and info. Returns 1 (also for infoOnly),
// or -15/-11/-12/-14 (reading), -2 (larger than the cap), -51 (bad time stamp), -46 (signature),
// -16 (not well formed), -22, -18, -19, -21, -34, -35, -4.
EMendrelResult LoadControlFile(const std::string& path, CPatchFileMap& map, CControlFileInfo& info,
                               const CControlFileLoad& how);

// The same from the uncompressed XML bytes (after the time stamp). checkSignature is separate so
// a fuzzer can reach the parser; LoadControlFile sets it unless prev or infoOnly.
EMendrelResult ParseControlDocument(const char* data, size_t len, CPatchFileMap& map,
                                    CControlFileInfo& info, const CControlFileLoad& how,
                                    bool checkSignature, const std::string& cfName);

// Length of the signed text when the signature section is found and verifies, else -1.
// keyFile: a public key file, or null for the built-in key.
long CheckControlFileSignature(const char* data, size_t len, const char* keyFile);

// The key file that replaces the built-in key when it lies in the current directory, else null.
const char* ControlFileKeyFile();

// End of a successful run: unless a full system check was made, folds the new-version map into
// the directory map (new entries added, present ones get the needed digest and length), then
// writes the directory control file at zcfPath through an XML file (xmlPath; empty: beside zcfPath,
// with the extension "xml"). Returns runResult
// on success, else -9, -10, -21, -29 or the compressor's failure.
EMendrelResult WriteDirectoryControlFile(const std::string& zcfPath, const std::string& title,
                                         const std::string& tvers, CPatchFileMap& dirMap,
                                         const CPatchFileMap& newMap, bool fullCheckMade,
                                         EMendrelResult runResult, const std::string& xmlPath = std::string());

// Writes the XML text of a directory control file (local or needed digests) to xmlPath.
EMendrelResult WriteXMLControlFile(const std::string& xmlPath, const std::string& title,
                                   const std::string& tvers, const CPatchFileMap& map,
                                   bool localDigests);
