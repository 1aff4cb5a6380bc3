// The binary-patch system: applying patch files through the outside apply
// library patchw32.dll and building them with the outside program patchbld.exe.
#pragma once

#include "mendrel/mendrel.h"

#include <cstdint>
#include <mutex>
#include <string>

// A patching system as the per-file processing sees it.
class CPatchSystem {
public:
    virtual ~CPatchSystem() = default;
    virtual EMendrelResult ApplyPatchfile(const char* patchFile, const char* targetDir, const char* relFile,
                                          const char* outFile, long finalLen) = 0;
    virtual EMendrelResult MakePatchfile(const char* oldDir, const char* newDir, const char* file,
                                         const char* outFile, long& outLen) = 0;
};

// The apply library's entry and the callback it is given. The callback answers
// a text; null makes the library stop. Ids 5 and 6 pass a pointer to a uint32_t
// (progress in 1/32768 parts, number of files), id 28 a pointer to two texts,
// the text ids the text itself.
typedef void* (*RTPatchApply32CallbackFn)(uint32_t id, void* parameter);
typedef uint32_t (*RTPatchApply32Fn)(const char* commandLine, RTPatchApply32CallbackFn callback, int wait);

class CRTPatchSystem : public CPatchSystem {
public:
    CRTPatchSystem();
    ~CRTPatchSystem() override;
    CRTPatchSystem(const CRTPatchSystem&) = delete;
    CRTPatchSystem& operator=(const CRTPatchSystem&) = delete;

    EMendrelResult ApplyPatchfile(const char* patchFile, const char* targetDir, const char* relFile,
                                  const char* outFile, long finalLen) override;
    EMendrelResult MakePatchfile(const char* oldDir, const char* newDir, const char* file, const char* outFile,
                                 long& outLen) override;

    // Whether patches can be applied at all: the apply library loads and has its entry. A run
    // asks once, so a missing library sends every changed file to the compressed form at once
    // instead of after a useless patch download.
    bool ApplyLibraryUsable();

    // Empty: search "patchbld.exe" on the program search path.
    void SetPatchBldPath(const std::string& path);
    std::string GetPatchBldPath() const;
    // Where command files for the builder go: the run's undo directory. Empty
    // (no run has set one): the system's temporary directory.
    void SetWorkDirectory(const std::string& dir);
    // Where patchw32.dll is loaded from; empty is the current directory. A new
    // directory drops a library loaded from the old one.
    void SetModuleDirectory(const std::string& dir);

private:
    static void* Callback(uint32_t id, void* parameter);
    void* OnCallback(uint32_t id, void* parameter);
    EMendrelResult LoadApplyLibrary();
    void FreeApplyLibrary();

    mutable std::mutex m_ConfigLock;
    std::string m_PatchBldPath;
    std::string m_WorkDir;
    std::string m_ModuleDir;

    std::mutex m_ApplyLock;   // one apply at a time: the callback state is process-wide
    void* m_ModuleP = nullptr;
    RTPatchApply32Fn m_ApplyP = nullptr;

    // State of the apply in progress, for the callback.
    long m_FinalLen = 0;
    std::string m_PatchFile;
    std::string m_TargetDir;
    std::string m_CurrentFile;
    std::string m_RelFile;       // the file the caller asked for, '/'-separated
    std::string m_HeaderText;
    int m_FilesAnnounced = 0;
};

// The callback id by which the apply library reports the RIPEMD-160 digest it
// checked while writing the file announced last (parameter: 20 bytes).
constexpr uint32_t kRTPatchIdChecked = 40;

// After an ApplyPatchfile on this thread returned 1: the digest the apply
// library reported for the rebuilt file (relFile itself, not another name), so
// the caller can check it without reading the file again. False when the
// library reported none.
bool RTPatchCheckedDigest(unsigned char out[20]);

// The process-wide instance, built when the library loads.
CRTPatchSystem& GetRTPatchSystem();

// The text logged for an apply-library code: its known message, else
// "Unknown RTP error: %u".
std::string RTPatchErrorText(uint32_t code);
// The library's result for an apply-library code other than 0.
EMendrelResult RTPatchMapError(uint32_t code);
