// Stands in for the Win32 file and directory calls (CreateDirectory, MoveFile, DeleteFile,
// RemoveDirectory, Get/SetFileAttributes, FindFirstFile, GetFullPathName, _access, _utime).
//
// Paths may use '\' as the system's code builds them; every call turns it into '/'. Failures
// set a per-thread last error with Windows-like meaning (ZQFileLastError), because callers
// choose their results by it (not found, path not found, exists, access denied).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

enum EZQFileError : int {
    ZQFILEERR_NONE = 0,
    ZQFILEERR_FILENOTFOUND = 2,   // the named file (or source) does not exist
    ZQFILEERR_PATHNOTFOUND = 3,   // a directory on the way does not exist
    ZQFILEERR_ACCESSDENIED = 5,   // permissions, read-only attribute, or a directory where a file was meant
    ZQFILEERR_DISKFULL = 112,
    ZQFILEERR_ALREADYEXISTS = 183,
    ZQFILEERR_DIRNOTEMPTY = 145,
    ZQFILEERR_NOTSAMEDEVICE = 17,
    ZQFILEERR_OTHER = 31,
};

struct CZQFileInfo {
    bool m_exists = false;
    bool m_isDirectory = false;
    bool m_readOnly = false;       // no write permission for the owner: Windows' read-only attribute
    uint64_t m_size = 0;
    time_t m_modifyTime = 0;       // seconds since 1970 UTC
    time_t m_accessTime = 0;
};

struct stat;
// The information of an existing file as stat or lstat reports it.
CZQFileInfo ZQFileInfoFromStat(const struct stat& st);

struct CZQDirEntry {
    std::string m_name;
    bool m_isDirectory = false;
};

// The EZQFileError code of an errno value.
int ZQFileErrorFromErrno(int err);
// Last error of the calling thread's last failed call of this layer.
int ZQFileLastError();
// The last failing errno, for texts ("run-time library error text").
int ZQFileLastErrno();
// Readable text for an EZQFileError code.
const char* ZQFileErrorText(int error);

// '\' -> '/'.
std::string ZQNativePath(const std::string& path);

// fopen with the path translated, under the one file rule of zqregularfile.h (OpenRegularFile): a
// link, FIFO or folder under the name is refused (access denied), a write makes the file new. The
// last error is set on failure (errno stays set too).
FILE* ZQFileOpen(const std::string& path, const char* mode);

bool ZQGetFileInfo(const std::string& path, CZQFileInfo& info);
bool ZQFileExists(const std::string& path);
bool ZQIsDirectory(const std::string& path);
bool ZQGetFileSize(const std::string& path, uint64_t& size);

// Creates one directory level. An existing entry of that name fails with ZQFILEERR_ALREADYEXISTS,
// whether it is a directory or a file: the caller decides which counts as made.
bool ZQCreateDirectory(const std::string& path);
bool ZQRemoveDirectory(const std::string& path);
// Deletes a file; a read-only file or a directory fails with ZQFILEERR_ACCESSDENIED.
bool ZQDeleteFile(const std::string& path);
// Renames a file or directory; an existing target fails with ZQFILEERR_ALREADYEXISTS, a missing
// source with ZQFILEERR_FILENOTFOUND, a missing target directory with ZQFILEERR_PATHNOTFOUND.
bool ZQMoveFile(const std::string& from, const std::string& to);
bool ZQCopyFile(const std::string& from, const std::string& to, bool failIfExists);

bool ZQSetReadOnly(const std::string& path, bool readOnly);
bool ZQSetFileTimes(const std::string& path, time_t accessTime, time_t modifyTime);

// Both readable and writable, a read-only file or directory counting as not writable.
bool ZQCanReadWrite(const std::string& path);

// Absolute form of path with "." and ".." resolved lexically (the entry need not exist).
std::string ZQFullPath(const std::string& path);

// Entries of a directory except "." and "..".
bool ZQListDirectory(const std::string& path, std::vector<CZQDirEntry>& entries);

// Descriptor walks: a folder reached without following a link, acted on through its descriptor.
// Opens the folder a caller names (a path taken as it stands); -1 and errno on failure.
int ZQOpenFolder(const std::string& path);
// Opens the folder name below dirFd without following a link (ELOOP or ENOTDIR for a link or a
// file); -1 and errno on failure.
int ZQOpenFolderAt(int dirFd, const char* nameP);
// Removes the folder name below dirFd with everything in it, through descriptors: each folder is
// opened below its parent without following a link, and links are removed as names. 0 or an errno
// value (ELOOP or ENOTDIR when name itself is a link or no folder).
int ZQDeleteTreeAt(int dirFd, const char* nameP);
