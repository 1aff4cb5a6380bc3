// mendrel.h: the public interface of the patch-control library mendrel.dll.
//
// Callers load the library at run time and bind its C-named exports (see
// platform/modules for the decorated-name mapping). The C++ exports below are
// the helper operations the runs are built from and the patch-server tools use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#define MENDREL_EXPORT __attribute__((visibility("default")))
#define MENDREL_C_EXPORT extern "C" MENDREL_EXPORT

// Interface version returned by Mendrel_GetDllVersion and written into the
// progress-log and recovery-log headers and the control file's pvers.
constexpr int MENDREL_DLL_VERSION = 1;

enum EMendrelResult : int32_t {
    MENDRELRESULT_UNDEFINED = 0,
    MENDRELRESULT_OK = 1,
    MENDRELRESULT_NOUPDATEREQUIRED = 2,
    MENDRELRESULT_IDENTICAL = 3,
    MENDRELRESULT_DIFFERENT = 4,
    MENDRELRESULT_EARLYEXIT = 5,
    MENDRELRESULT_UPDATEREQUIRED = 6,

    MENDRELRESULT_STRUCTSIZE = -1,
    MENDRELRESULT_DIGESTCHECKFAILED = -2,
    MENDRELRESULT_BUSY = -3,
    MENDRELRESULT_CANCELLED = -4,
    MENDRELRESULT_THREADCREATE = -5,
    MENDRELRESULT_NOTAVAILABLE = -6,
    MENDRELRESULT_INTERNETOPEN = -7,
    MENDRELRESULT_CANONICALIZEURL = -8,
    MENDRELRESULT_FILECREATE = -9,
    MENDRELRESULT_FILEWRITE = -10,
    MENDRELRESULT_FILEOPEN = -11,
    MENDRELRESULT_FILEREAD = -12,
    MENDRELRESULT_DISKFULL = -13,
    MENDRELRESULT_OUTOFMEMORY = -14,
    MENDRELRESULT_FILEMISSING = -15,
    MENDRELRESULT_CFFORMAT = -16,
    MENDRELRESULT_CFUNKNOWNATTRIBUTE = -17,
    MENDRELRESULT_CFATTRIBUTEFORMAT = -18,
    MENDRELRESULT_CFUNKNOWNELEMENT = -19,
    MENDRELRESULT_CFNEWERVERSION = -20,
    MENDRELRESULT_CFDIGESTALGORITHM = -21,
    MENDRELRESULT_CFMISSINGATTRIBUTE = -22,
    MENDRELRESULT_BADEXECUTABLE = -23,
    MENDRELRESULT_SPAWN = -24,
    MENDRELRESULT_PATCHBUILD = -25,
    MENDRELRESULT_DIRCREATE = -26,
    MENDRELRESULT_DIRACCESS = -27,
    MENDRELRESULT_LOGIC = -28,
    MENDRELRESULT_FILEREMOVE = -29,
    MENDRELRESULT_FILEMOVE = -30,
    MENDRELRESULT_INVALIDARG = -31,
    MENDRELRESULT_FILENAMEFORMAT = -32,
    MENDRELRESULT_URLFORMAT = -33,
    MENDRELRESULT_NOTRECOVERYCF = -34,
    MENDRELRESULT_NOTPATCHCF = -35,
    MENDRELRESULT_RANGENOTSATISFIED = -36,
    MENDRELRESULT_PATCHDLLNOTFOUND = -37,
    MENDRELRESULT_PATCHDLLLOAD = -38,
    MENDRELRESULT_PATCHDLLPROC = -39,
    MENDRELRESULT_PATCHARG = -40,
    MENDRELRESULT_PATCHINTERNAL = -41,
    MENDRELRESULT_FILECOPY = -42,
    MENDRELRESULT_NOPREVCF = -43,
    MENDRELRESULT_RECOVERYLOGFOUND = -44,
    MENDRELRESULT_RECOVERYLOGCORRUPT = -45,
    MENDRELRESULT_CFSIGNATURE = -46,
    MENDRELRESULT_URLOPEN = -47,
    MENDRELRESULT_DOWNLOADTRUNCATED = -48,
    MENDRELRESULT_SERVERNOTFOUND = -49,
    MENDRELRESULT_PATCHDLLFAULT = -50,
    MENDRELRESULT_FILEFORMAT = -51,
    MENDRELRESULT_PROGRESSLOGCORRUPT = -52,
};

// Option bits of CMendrelInfo::options.
constexpr uint32_t MENDRELOPT_SELFUPDATE = 0x01;
constexpr uint32_t MENDRELOPT_DEFERAPPLY = 0x02;
constexpr uint32_t MENDRELOPT_HTTPSCONTROLFILE = 0x04;
constexpr uint32_t MENDRELOPT_FASTCHECK = 0x08;

// Describes one run; owned by the caller and read only during the call. The
// caller sets size to sizeof(CMendrelInfo); a smaller size means a record of
// an older layout: only the fields it covers are read, the rest count as unset.
struct CMendrelInfo {
    uint32_t size;
    const char* productCode;
    const char* targetDir;
    const char* urlBase;
    const char* tempDownloadSubdir;
    const char* tempUndoSubdir;
    uint32_t options;
    int32_t reserved;
    void* userContext;
};

enum EUpdateFileType : int {
    UPDATEFILE_UNKNOWN = 0,
    UPDATEFILE_ANY = 1,
    UPDATEFILE_Z = 2,
    UPDATEFILE_RTP = 3,
    UPDATEFILE_MLP = 4,
    UPDATEFILE_CAB = 5,
};

// Notification events (1, 2, 6 and 7 are not used; 12 is reserved).
enum EMendrelNotify : int {
    MENDRELNOTIFY_ERROR = 0,
    MENDRELNOTIFY_RESUMEDOWNLOAD = 3,
    MENDRELNOTIFY_FILEERROR = 4,
    MENDRELNOTIFY_SLICEPROCESS = 5,
    MENDRELNOTIFY_APPLYCOUNT = 8,
    MENDRELNOTIFY_APPLYSTART = 9,
    MENDRELNOTIFY_APPLYPROGRESS = 10,
    MENDRELNOTIFY_APPLYFINISH = 11,
    MENDRELNOTIFY_RESERVED12 = 12,
    MENDRELNOTIFY_DOWNLOADQUEUED = 13,
    MENDRELNOTIFY_DOWNLOADSTART = 14,
    MENDRELNOTIFY_DOWNLOADPROGRESS = 15,
    MENDRELNOTIFY_DOWNLOADCOMPLETE = 16,
    MENDRELNOTIFY_VERSION = 17,
    MENDRELNOTIFY_CONNECTRETRY = 18,
};

// Kinds of work reported by the apply events.
enum EMendrelApplyKind : int {
    MENDRELAPPLY_NONE = 0,
    MENDRELAPPLY_DIGESTCHECK = 1,
    MENDRELAPPLY_UNCOMPRESS = 2,
    MENDRELAPPLY_PATCH = 3,
};

// Built on the library's stack for one call of the notification function and
// valid only during it.
struct CMendrelNotifyInfo {
    int32_t size;               // sizeof(CMendrelNotifyInfo)
    void* userContext;          // the run's CMendrelInfo::userContext
    int32_t result;             // an EMendrelResult, 1 unless the event sets it
    const char* versionText;    // the title version last announced by event 17
    const char* fileName;
    const char* sourceFile;
    int32_t applyKind;          // EMendrelApplyKind
    int32_t reserved1;          // always 0
    int32_t expectedBytes;      // event 13: change of the remaining download total
    int32_t reserved2;          // always -1
    int32_t reserved3;          // always -1
    int32_t bytesDone;
    int32_t bytesRemaining;
    int32_t count;
    const char* resultText;     // the result's text when result is negative
};

typedef bool (*MendrelNotifyFunction)(int event, CMendrelNotifyInfo* info);

// ---- C-named exports (bound by the launcher through their decorated names) ----
MENDREL_C_EXPORT int Mendrel_GetDllVersion();
MENDREL_C_EXPORT bool Mendrel_EnableDiagnostics(const char* logPath, bool verbose);
MENDREL_C_EXPORT void Mendrel_DisableDiagnostics();
MENDREL_C_EXPORT void Mendrel_SetNotifyFunction(MendrelNotifyFunction fn);
MENDREL_C_EXPORT EMendrelResult Mendrel_PatchCheck(const CMendrelInfo* info);
MENDREL_C_EXPORT EMendrelResult Mendrel_PatchDirectory(const CMendrelInfo* info);
MENDREL_C_EXPORT EMendrelResult Mendrel_RecoverDirectory(const CMendrelInfo* info);
MENDREL_C_EXPORT const char* Mendrel_GetResultAsString(const EMendrelResult* result);

// Function types of the C-named exports, for callers binding them by name.
typedef int (*PFN_Mendrel_GetDllVersion)();
typedef bool (*PFN_Mendrel_EnableDiagnostics)(const char*, bool);
typedef void (*PFN_Mendrel_DisableDiagnostics)();
typedef void (*PFN_Mendrel_SetNotifyFunction)(MendrelNotifyFunction);
typedef EMendrelResult (*PFN_Mendrel_PatchCheck)(const CMendrelInfo*);
typedef EMendrelResult (*PFN_Mendrel_PatchDirectory)(const CMendrelInfo*);
typedef EMendrelResult (*PFN_Mendrel_RecoverDirectory)(const CMendrelInfo*);
typedef const char* (*PFN_Mendrel_GetResultAsString)(const EMendrelResult*);

// ---- C++ exports ----
// Texts and digests returned as const pointers live in per-thread buffers of
// the library until the next call filling the same buffer on the same thread.
MENDREL_EXPORT const char* Mendrel_FormatFilenameForXML(const char* name);
MENDREL_EXPORT const char* Mendrel_FormatFilenameFromXML(const char* name);
MENDREL_EXPORT std::string Mendrel_GetDirectoryFromPath(const char* path);
MENDREL_EXPORT bool Mendrel_MakeDirectory(const std::string& path, bool replaceFile);
MENDREL_EXPORT std::string Mendrel_MakeBackupFilename(const char* path, const char* extension);
MENDREL_EXPORT EMendrelResult Mendrel_Move(const char* from, const char* to, bool deleteTargetFirst);
MENDREL_EXPORT long Mendrel_RemoveDirectory(const std::string& dir);
MENDREL_EXPORT bool Mendrel_MatchPattern(const unsigned char* name, const unsigned char* pattern);
MENDREL_EXPORT const char* Mendrel_GetUpdateFileTypeExtension(EUpdateFileType kind);

MENDREL_EXPORT EMendrelResult Mendrel_CompressZ(const char* src, const char* dst, long& outLen,
                                                volatile bool& cancel);
MENDREL_EXPORT EMendrelResult Mendrel_UncompressZ(const char* src, const char* dst, long& outLen,
                                                  volatile bool& cancel, const char* notifyName,
                                                  long expectedLen);
// Memory form: *buffer is allocated with malloc and belongs to the caller (free()).
MENDREL_EXPORT EMendrelResult Mendrel_UncompressZ(const char* src, char** buffer, long& len,
                                                  long& timestamp);

MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_Buf(const unsigned char* data,
                                                               unsigned long len);
MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_File(FILE* file);
MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_File(const char* path,
                                                                EMendrelResult& result);
MENDREL_EXPORT const char* Mendrel_RIPEMD160_FormatDigest(const unsigned char* digest, char* dst,
                                                          long& len);
MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_UnformatDigest(const char* text,
                                                                     unsigned char* dst, long& len);
MENDREL_EXPORT unsigned Mendrel_RIPEMD160_GetDigestSize();

MENDREL_EXPORT EMendrelResult Mendrel_Onderteken_MK64(const char* privateKeyFile,
                                                      const char* publicKeyFile, unsigned bits);
MENDREL_EXPORT long Mendrel_Onderteken_ES64(unsigned char* dst, long dstLen,
                                            const unsigned char* data, long len,
                                            const char* privateKeyFile);
MENDREL_EXPORT bool Mendrel_Onderteken_US64(const char* sig, long sigLen, const char* data,
                                            long len, const char* publicKeyFile);

MENDREL_EXPORT void Mendrel_Set_RTPatch_PatchBld_Path(const char* path);
MENDREL_EXPORT EMendrelResult Mendrel_MakePatchfile_RTPatch(const char* oldDir, const char* newDir,
                                                            const char* file, const char* outFile,
                                                            long& outLen);
MENDREL_EXPORT EMendrelResult Mendrel_ApplyPatchfile_RTPatch(const char* patchFile,
                                                             const char* targetDir,
                                                             const char* relFile,
                                                             const char* outFile, long finalLen);

// ---- Exported text constants (character arrays exported as data) ----
extern MENDREL_EXPORT const char MENDREL_ELEM_MENDREL[];
extern MENDREL_EXPORT const char MENDREL_ELEM_OPTS[];
extern MENDREL_EXPORT const char MENDREL_ELEM_FILES[];
extern MENDREL_EXPORT const char MENDREL_ELEM_FILE[];
extern MENDREL_EXPORT const char MENDREL_ELEM_P2PDL[];
extern MENDREL_EXPORT const char MENDREL_ELEM_DELETE[];
extern MENDREL_EXPORT const char MENDREL_ELEM_DELETEDFILE[];
extern MENDREL_EXPORT const char MENDREL_ELEM_SECINFO[];
extern MENDREL_EXPORT const char MENDREL_ELEM_SIGNATURE_DFLT[];
extern MENDREL_EXPORT const char ATTR_MENDREL_MENDREL_VERSION[];
extern MENDREL_EXPORT const char ATTR_MENDREL_GAME_TITLE[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TITLE_VERSION[];
extern MENDREL_EXPORT const char ATTR_MENDREL_RECOVERY[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TOTAL_BYTES[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TOTAL_COMPR_FILES[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TOTAL_COMPR_BYTES[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TOTAL_PATCHED_FILES[];
extern MENDREL_EXPORT const char ATTR_MENDREL_TOTAL_PATCHED_BYTES[];
extern MENDREL_EXPORT const char ATTR_FILES_DIGEST[];
extern MENDREL_EXPORT const char ATTR_FILE_DIGEST[];
extern MENDREL_EXPORT const char ATTR_FILE_LEN_FINAL[];
extern MENDREL_EXPORT const char ATTR_FILE_LEN_COMPR[];
extern MENDREL_EXPORT const char ATTR_FILE_LEN_PATCH[];
extern MENDREL_EXPORT const char ATTR_FILE_VERSION[];
extern MENDREL_EXPORT const char CONTROLFILE_EXTENSION[];
extern MENDREL_EXPORT const char CONTROLFILE_EXTENSIONZ[];
extern MENDREL_EXPORT const char PATCH_CONTROLFILE_PREFIX[];
extern MENDREL_EXPORT const char RECOVERY_CONTROLFILE_NAME[];
extern MENDREL_EXPORT const char RECOVERY_CONTROLFILE_NAMEZ[];
