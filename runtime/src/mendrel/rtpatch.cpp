// Binary patches through the outside patch system: apply with patchw32.dll,
// build with patchbld.exe.
#include "mendrel/rtpatch.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelpaths.h"
#include "mendrel/mendrelrunstate.h"
#include "platform/files/zqfiles.h"
#include "platform/modules/zqmodule.h"
#include "platform/process/process.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Turns an apply request into a quoted command line for the library, and answers the library's
// numbered callbacks with notifications, log lines and fixed texts. A build request becomes a
// temporary command file for a builder process. An apply holds m_ApplyLock from loading the
// library to mapping its code, and the callback finds its instance through a global pointer
// because it is passed no context. The digest the library reports is kept per thread, so it has to
// be fetched on the thread that applied, before that thread's next apply.
const char kApplyLibrary[] = "patchw32.dll";
const char kApplyEntry[] = "RTPatchApply32@12";
const char kBuilderProgram[] = "patchbld.exe";
const char kApplySwitches[] = "/q /nos /nop /noi /nod /e ";
// Counts characters without the terminating zero: a line of 1023 passes and one of 1024 is
// refused.
constexpr size_t kMaxCommandLine = 1023;
constexpr size_t kMaxFileName = 259;
// The full scale of the progress callback: 16384 parts of a 1000-byte file mean 500 bytes done.
constexpr uint32_t kProgressParts = 32768;

// The answers are writable arrays because the callback returns void*, and static so that the
// pointers outlive the callback.
char s_emptyAnswer[] = "";
char s_oemAnswer[] = "OEM";
char s_yesAnswer[] = "y";
char s_skipAnswer[] = "SKIP";

// Set just before the call into the library and cleared just after it; while it is null, Callback
// gives the empty answer.
CRTPatchSystem* s_applyingP = nullptr;   // the instance whose apply is running

// What the apply library reported checking during the last apply on this thread.
struct CCheckedDigest {
    // The digest bytes mean something only while this is true.
    bool m_Have = false;
    unsigned char m_Digest[20] = {};
};
thread_local CCheckedDigest t_checked;

// Null becomes an empty text. Only separators change, so "data\a.bin" equals "data/a.bin"
// afterwards, but names that differ in case still differ.
std::string SlashSeparated(const char* name)
{
    std::string out = name ? name : "";
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

struct CRTPatchCodeText {
    uint32_t m_Code;
    const char* m_Text;
};

// The codes have gaps (nothing between 39 and 44, then a jump to 0x8000), so the table is searched
// by code and cannot be indexed by it.
const CRTPatchCodeText kCodeTexts[] = {
    {1, "Invalid command line"},
    {2, "Insufficient memory"},
    {3, "Unable to open patch file"},
    {4, "Error reading patch file"},
    {5, "Invalid patch file"},
    {6, "Unable to open file to be patched"},
    {7, "Error reading file to be patched"},
    {8, "Unable to create output file"},
    {9, "Error writing output file"},
    {10, "Patch file belongs to a different product"},
    {11, "Target directory not found"},
    {12, "File to be patched does not match the patch file"},
    {13, "File already patched"},
    {14, "Patch file data corrupted"},
    {15, "Invalid file attributes"},
    {16, "Unable to open history file"},
    {17, "Error writing file"},
    {18, "Unable to delete file"},
    {19, "Unable to create directory"},
    {20, "Unable to remove directory"},
    {21, "Invalid password"},
    {22, "Failure Renaming File"},
    {23, "Invalid disk in drive"},
    {24, "Unable to open system tag file"},
    {25, "System tag file not found"},
    {26, "Unable to create backup file"},
    {27, "Error writing backup file"},
    {28, "Unable to restore backup"},
    {29, "Insufficient Disk Space to Apply Patch"},
    {30, "Unable to set file date and time"},
    {31, "File is locked by another process"},
    {32, "Too many files in patch"},
    {33, "Invalid file name in patch file"},
    {34, "Patch file version not supported"},
    {35, "Checksum failure in patched file"},
    {36, "Unable to open temporary file"},
    {37, "Error reading temporary file"},
    {38, "Error writing temporary file"},
    {39, "Patch file is incomplete"},
    {44, "Invalid patch file extension"},
    {45, "Unable to open response file"},
    {46, "Invalid option in command line"},
    {47, "Delayed patching failed"},
    {48, "Internal error"},
    {0x8000, "DLL Busy"},
    {0x8001, "User abort"},
    {0x8002, "Invalid callback answer"},
    {0x8003, "User abort/error loading patchw32.dll"},
    {0x8004, "Invalid parameter to patchw32.dll"},
    {0x8005, "patchw32.dll busy"},
};

// Null marks a code the table does not hold; the error text and the mapping both rely on that.
const char* KnownCodeText(uint32_t code)
{
    for (const auto& e : kCodeTexts)
        if (e.m_Code == code)
            return e.m_Text;
    return nullptr;
}

// A fault inside the outside library must not take the process down: faults
// on the calling thread while it is inside the library jump back here.
thread_local sigjmp_buf* t_faultJumpP = nullptr;
// CallGuarded saves and restores the previous actions by position in this array.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Signal actions belong to the whole process but the jump target belongs to one thread, so a fault
// on another thread during an apply also arrives here, with a null target.
void FaultHandler(int sig)
{
    if (t_faultJumpP)
        siglongjmp(*t_faultJumpP, sig);
    // Not ours: let the default action happen.
    std::signal(sig, SIG_DFL);
    // With the default action back in place, raising the same signal ends the process as it would
    // have without the guard.
    std::raise(sig);
}

// Calls the entry with the fault guard in place. False when it faulted.
bool CallGuarded(RTPatchApply32Fn apply, const char* commandLine, RTPatchApply32CallbackFn callback,
                 uint32_t* codeP)
{
    // Holds the process's own actions for the four signals, so that they are back in force after
    // the call.
    struct sigaction saved[sizeof kFaultSignals / sizeof kFaultSignals[0]];
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = FaultHandler;
    sigemptyset(&action.sa_mask);
    // The signal stays unblocked inside the handler, so the raise in FaultHandler takes effect at
    // once.
    action.sa_flags = SA_NODEFER;
    for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
        sigaction(kFaultSignals[i], &action, &saved[i]);
    sigjmp_buf jump;
    bool faulted = false;
    // The direct call returns 0 and a jump returns the signal number, which is never 0. The second
    // argument saves the signal mask, so the jump restores it too.
    if (sigsetjmp(jump, 1) == 0) {
        // Armed only after sigsetjmp has filled the buffer; a jump through an unfilled one would
        // be undefined.
        t_faultJumpP = &jump;
        *codeP = apply(commandLine, callback, 1);
    } else {
        // The assignment to *codeP never happened, so it still holds the caller's starting value;
        // callers have to test the returned bool before trusting the code.
        faulted = true;
    }
    // Cleared on both paths before the buffer goes out of scope, or a later fault would jump into
    // a frame that no longer exists.
    t_faultJumpP = nullptr;
    for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
        sigaction(kFaultSignals[i], &saved[i], nullptr);
    return !faulted;
}

std::string TempDirectory()
{
    // A TMPDIR that is set but empty counts as unset.
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? std::string(t) : std::string("/tmp");
}

// A directory text without its final separator (the quote after it would
// otherwise be escaped on the system the command line is written for).
std::string WithoutLastSeparator(const std::string& dir)
{
    // Removes one separator at most, of either kind.
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        return dir.substr(0, dir.size() - 1);
    return dir;
}

}  // namespace

// Gives a text for every code, so callers can log the result without a check.
std::string RTPatchErrorText(uint32_t code)
{
    if (const char* text = KnownCodeText(code))
        return text;
    // The longest text is 19 characters plus ten digits and the zero, which fits.
    char buf[48];
    std::snprintf(buf, sizeof buf, "Unknown RTP error: %u", code);
    return buf;
}

// Meant for failure codes only: 0 is not in the table and would be logged as unknown, so
// ApplyPatchfile returns before this on success.
EMendrelResult RTPatchMapError(uint32_t code)
{
    switch (code) {
    case 2: return MENDRELRESULT_OUTOFMEMORY;
    case 22: return MENDRELRESULT_FILEMOVE;
    case 29: return MENDRELRESULT_DISKFULL;
    // The text of 0x8003 names either an abort or a load error; both codes are reported as a
    // cancel.
    case 0x8001:
    case 0x8003: return MENDRELRESULT_CANCELLED;
    case 0x8000:
    case 0x8005:
        MendrelLog("RTPatch callback error: (busy)");
        return MENDRELRESULT_PATCHINTERNAL;
    default:
        // Known codes without a case of their own, such as 12, share the internal result without
        // this extra line.
        if (!KnownCodeText(code))
            MendrelLog("Error: Unknown RTPatch error code: %u", code);
        return MENDRELRESULT_PATCHINTERNAL;
    }
}

CRTPatchSystem::CRTPatchSystem()
{
    // The environment is read once, here; SetPatchBldPath replaces the value later. An empty path
    // makes MakePatchfile use the plain program name.
    const char* env = std::getenv("PATCHBLD");
    m_PatchBldPath = env ? env : "";
}

CRTPatchSystem::~CRTPatchSystem()
{
    FreeApplyLibrary();
}

void CRTPatchSystem::SetPatchBldPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_PatchBldPath = path;
}

std::string CRTPatchSystem::GetPatchBldPath() const
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    return m_PatchBldPath;
}

void CRTPatchSystem::SetWorkDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_WorkDir = dir;
}

// Waits for a running apply, since freeing the library under it would pull away the code being
// executed. The locks are taken apply first, then configuration, as LoadApplyLibrary does under
// its caller's apply lock; the reverse order could deadlock.
void CRTPatchSystem::SetModuleDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> applyLock(m_ApplyLock);
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // An unchanged directory keeps the loaded library; a new one drops it, so the next use loads
    // from there.
    if (dir != m_ModuleDir)
        FreeApplyLibrary();
    m_ModuleDir = dir;
}

// The entry address points into the module, so both are cleared together. Outside the destructor,
// the caller holds m_ApplyLock.
void CRTPatchSystem::FreeApplyLibrary()
{
    if (m_ModuleP)
        ZQFreeModule(m_ModuleP);
    m_ModuleP = nullptr;
    m_ApplyP = nullptr;
}

// A library loaded by this test stays loaded, so the next apply skips that work.
bool CRTPatchSystem::ApplyLibraryUsable()
{
    std::lock_guard<std::mutex> lock(m_ApplyLock);
    return LoadApplyLibrary() == MENDRELRESULT_OK;
}

// The caller holds m_ApplyLock. Module and entry are cached separately: if the entry is not found,
// the module stays loaded and the next call repeats only the lookup.
EMendrelResult CRTPatchSystem::LoadApplyLibrary()
{
    if (!m_ModuleP) {
        std::string dir;
        {
            // Held only to copy the directory, so setting a path does not wait for the load.
            std::lock_guard<std::mutex> lock(m_ConfigLock);
            dir = m_ModuleDir;
        }
        std::string path = (dir.empty() ? std::string(".") : ZQNativePath(dir)) + "/" + kApplyLibrary;
        // Tested first so that a missing library and one that will not load give different
        // results.
        if (!ZQFileExists(path)) {
            MendrelLog("Error: patchw32.dll library not loaded (not found)");
            return MENDRELRESULT_PATCHDLLNOTFOUND;
        }
        // Cleared so that a value read after a failed load comes from that load; if none was set,
        // ENOEXEC stands in.
        errno = 0;
        m_ModuleP = ZQLoadModule(dir, kApplyLibrary);
        if (!m_ModuleP) {
            long err = errno ? errno : ENOEXEC;
            MendrelLog("Error: patchw32.dll library load failed.  Error: %ld", err);
            MendrelLogVerbose("patchw32.dll: %s", ZQModuleLastError().c_str());
            return MENDRELRESULT_PATCHDLLLOAD;
        }
    }
    if (!m_ApplyP) {
        void* entry = ZQGetModuleExport(m_ModuleP, kApplyEntry);
        if (!entry) {
            // The module layer maps only the "_Name@N" form; the library's
            // export carries the plain name.
            std::string plain(kApplyEntry);
            // Cutting at the '@' turns "RTPatchApply32@12" into "RTPatchApply32".
            entry = ZQGetModuleExport(m_ModuleP, plain.substr(0, plain.find('@')).c_str());
        }
        if (!entry) {
            MendrelLog("Error: Unable locate proc addr for function: %s (error: %ld)", kApplyEntry, 127L);
            return MENDRELRESULT_PATCHDLLPROC;
        }
        m_ApplyP = reinterpret_cast<RTPatchApply32Fn>(entry);
    }
    return MENDRELRESULT_OK;
}

EMendrelResult CRTPatchSystem::ApplyPatchfile(const char* patchFile, const char* targetDir, const char* relFile,
                                              const char* outFile, long finalLen)
{
    std::lock_guard<std::mutex> lock(m_ApplyLock);
    MendrelLogVerbose("ApplyPatchFile %s (targdir=%s, relf=%s, outf=%s)", patchFile ? patchFile : "",
                      targetDir ? targetDir : "", relFile ? relFile : "", outFile ? outFile : "");
    // Loading comes before the argument check, so an unusable library is reported even when the
    // arguments are bad too.
    EMendrelResult result = LoadApplyLibrary();
    if (result != MENDRELRESULT_OK)
        return result;
    if (!patchFile || !targetDir || !*patchFile || !*targetDir) {
        MendrelLog("Error: Invalid command line for RTPatchApply32 (missing argument)");
        return MENDRELRESULT_PATCHARG;
    }
    std::string patchPath = ZQNativePath(patchFile);
    std::string dir = WithoutLastSeparator(ZQNativePath(targetDir));
    // The quotes keep a path with spaces as one argument.
    std::string commandLine = "\"" + patchPath + "\" \"" + dir + "\" " + kApplySwitches;
    if (commandLine.size() > kMaxCommandLine) {
        MendrelLog("Error: Invalid command line for RTPatchApply32 (too long)");
        return MENDRELRESULT_PATCHARG;
    }
    MendrelLogVerbose("patch command line: %s", commandLine.c_str());

    // From here to s_applyingP is the state the callbacks read, so it has to be in place before
    // the library is entered; the lock keeps another apply from replacing it.
    m_FinalLen = finalLen;
    // Used only to decide whether a reported digest belongs to the wanted file.
    m_RelFile = SlashSeparated(relFile);
    t_checked.m_Have = false;
    m_PatchFile = patchFile;
    m_TargetDir = dir;
    m_CurrentFile.clear();
    m_HeaderText.clear();
    m_FilesAnnounced = 0;
    s_applyingP = this;
    uint32_t code = 0;
    bool completed = CallGuarded(m_ApplyP, commandLine.c_str(), &CRTPatchSystem::Callback, &code);
    s_applyingP = nullptr;
    // The library may report a digest and fail afterwards; only a completed apply with code 0 lets
    // it stand.
    if (code != 0 || !completed)
        t_checked.m_Have = false;
    if (!completed) {
        MendrelLog("RTPatch DLL faulted in RTPatchApply32.");
        return MENDRELRESULT_PATCHDLLFAULT;
    }
    if (code == 0) {
        MendrelLogVerbose("Patch file %s successfully applied to: %s", patchFile, targetDir);
        return MENDRELRESULT_OK;
    }
    std::string text = RTPatchErrorText(code);
    // Low codes are logged in decimal, as ept0012, and high ones in hexadecimal, as 0x8001.
    if (code <= 0x7FFF)
        MendrelLog("RTPatch error (ept%04u): %s", code, text.c_str());
    else
        MendrelLog("RTPatch error %#06lx: %s", static_cast<unsigned long>(code), text.c_str());
    return RTPatchMapError(code);
}

// Static because the library takes a plain function pointer; it passes the call on to the instance
// that is applying.
void* CRTPatchSystem::Callback(uint32_t id, void* parameter)
{
    CRTPatchSystem* self = s_applyingP;
    return self ? self->OnCallback(id, parameter) : s_emptyAnswer;
}

// A null return tells the library to stop, while a text, even an empty one, lets it go on. The
// abort state is tested on each callback, so a cancel takes effect at the next one.
void* CRTPatchSystem::OnCallback(uint32_t id, void* parameter)
{
    if (MendrelIsAborted()) {
        MendrelLog("RTPatchApply32Callback: Cancelled (reason: %d) - RTPatch processing terminated.",
                   MendrelAbortReason());
        return nullptr;
    }
    const char* text = static_cast<const char*>(parameter);
    const char* safeText = text ? text : "";
    // Reads the parameter as a number for the ids that pass one; null counts as 0.
    auto number = [parameter]() -> uint32_t { return parameter ? *static_cast<const uint32_t*>(parameter) : 0; };
    switch (id) {
    case 1:
    case 3:
        // Kept because the warning and error callbacks carry only the body of the message.
        m_HeaderText = safeText;
        return s_emptyAnswer;
    case 2:
        MendrelLog("RTPatch %s\n%s\n%s", "warning", m_HeaderText.c_str(), safeText);
        return s_emptyAnswer;
    case 4:
        MendrelLog("RTPatch %s\n%s\n%s", "error", m_HeaderText.c_str(), safeText);
        return s_emptyAnswer;
    case 5: {
        // Clamped so that the bytes done cannot exceed m_FinalLen, and multiplied in 64 bits:
        // 1,000,000 bytes at 8192 parts needs 8,192,000,000 on the way to 250,000 done and 750,000
        // left.
        uint64_t parts = number();
        if (parts > kProgressParts)
            parts = kProgressParts;
        long done = static_cast<long>(static_cast<int64_t>(m_FinalLen) * static_cast<int64_t>(parts) / kProgressParts);
        if (!NotifyApplyProgress(m_CurrentFile.c_str(), MENDRELAPPLY_PATCH, static_cast<int>(done),
                                 static_cast<int>(m_FinalLen - done), m_PatchFile.c_str())) {
            MendrelLogVerbose("RTPatch callback: User cancelled in NotifyApplyProgress");
            return nullptr;
        }
        return s_emptyAnswer;
    }
    case 6:
        m_FilesAnnounced = static_cast<int>(number());
        MendrelLogVerbose("RTPatch callback: Total files to patch: %d", m_FilesAnnounced);
        return s_emptyAnswer;
    case 7:
        // Copied because the later progress, finish and digest callbacks need the name; one longer
        // than 259 characters is cut.
        m_CurrentFile.assign(safeText, strnlen(safeText, kMaxFileName));
        MendrelLogVerbose("RTPatch start: %s", m_CurrentFile.c_str());
        if (!NotifyApplyStart(m_CurrentFile.c_str(), MENDRELAPPLY_PATCH, static_cast<int>(m_FinalLen),
                              m_PatchFile.c_str())) {
            MendrelLog("RTPatch callback: User cancelled in NotifyApplyStart");
            return nullptr;
        }
        return s_emptyAnswer;
    case 8:
        MendrelLogVerbose("Patch complete: %s", m_CurrentFile.c_str());
        if (!NotifyApplyFinish(m_CurrentFile.c_str(), MENDRELAPPLY_PATCH, static_cast<int>(m_FinalLen),
                               m_PatchFile.c_str())) {
            MendrelLog("RTPatch callback: User cancelled in NotifyApplyFinish");
            return nullptr;
        }
        return s_emptyAnswer;
    case 9:
        MendrelLogVerbose("RTPatch progress: %s", safeText);
        return s_emptyAnswer;
    case 10:
        MendrelLogVerbose("RTPatch help message: %s", safeText);
        return s_emptyAnswer;
    case 11:
        MendrelLogVerbose("RTPatch patch file comment: %s", safeText);
        return s_emptyAnswer;
    case 12:
        return s_oemAnswer;
    case 13:
        MendrelLogVerbose("RTPatch: patch file name requested");
        return nullptr;
    // Ids 14 to 18 report damage or ask for a password or a disk that nothing here can supply, so
    // each is logged and ends the apply.
    case 14:
        MendrelLog("RTPatch: invalid patch file alert (unexpected - aborting)");
        return nullptr;
    case 15:
        MendrelLog("RTPatch: password dialog (unexpected - aborting)");
        return nullptr;
    case 16:
        MendrelLog("RTPatch: Invalid password alert (unexpected - aborting)");
        return nullptr;
    case 17:
        MendrelLog("RTPatch: Invalid next disk dialog alert (corrupt file? unexpected - aborting)");
        return nullptr;
    case 18:
        MendrelLog("RTPatch: Invalid disk alert (corrupt file?  unexpected - aborting)");
        return nullptr;
    case 19:
        return s_yesAnswer;
    case 20:
        // The pointer stays valid while the library runs, since m_TargetDir changes only at the
        // start of an apply.
        return const_cast<char*>(m_TargetDir.c_str());
    case 21:
        if (!NotifySliceProcess()) {
            MendrelLogVerbose("RTPatch callback: User cancelled in NotifySliceProcess");
            return nullptr;
        }
        return s_emptyAnswer;
    case 22:
        MendrelLogVerbose("RTPatch: System tag file search underway");
        return s_emptyAnswer;
    case 23:
    case 24:
    case 25:
        return s_emptyAnswer;
    case 26:
        MendrelLog("RTPatch error: Delayed patching used!");
        return s_emptyAnswer;
    case 28: {
        // Here the parameter is an array of two texts, not one text; a missing array or name is
        // logged as empty.
        const char* const* names = static_cast<const char* const*>(parameter);
        const char* from = names && names[0] ? names[0] : "";
        const char* to = names && names[1] ? names[1] : "";
        MendrelLog("RTPatch [warning]: Delayed patching of %s to %s skipped!", from, to);
        return s_skipAnswer;
    }
    // Relies on id 7 having set m_CurrentFile. Case counts in the comparison, and an empty
    // m_RelFile keeps no digest at all.
    case kRTPatchIdChecked:
        // Kept only for the file the caller asked for: a patch that rebuilt
        // another name says nothing about that file.
        if (parameter && !m_RelFile.empty() && SlashSeparated(m_CurrentFile.c_str()) == m_RelFile) {
            std::memcpy(t_checked.m_Digest, parameter, sizeof t_checked.m_Digest);
            t_checked.m_Have = true;
        }
        return s_emptyAnswer;
    // An id not listed here gets the empty answer, so it does not stop the apply.
    default:
        MendrelLogVerbose("RTPatchApply32Callback: unknown Id = %#06x", id);
        return s_emptyAnswer;
    }
}

// Does not take m_ApplyLock, so a build can run beside an apply. outLen is written only when the
// result is OK.
EMendrelResult CRTPatchSystem::MakePatchfile(const char* oldDir, const char* newDir, const char* file,
                                             const char* outFile, long& outLen)
{
    if (!oldDir || !newDir || !file || !outFile || !*outFile)
        return MENDRELRESULT_INVALIDARG;
    std::string outDir = Mendrel_GetDirectoryFromPath(outFile);
    // An empty directory text means there is nothing to create.
    if (!outDir.empty() && !Mendrel_MakeDirectory(WithoutLastSeparator(outDir), false)) {
        MendrelLog("Error: Unable to create output directory: %s", outDir.c_str());
        return MENDRELRESULT_DIRCREATE;
    }
    // The builder's output carries this ending: outFile "out/a" gives "out/a.rtp".
    std::string patchPath = std::string(outFile) + ".rtp";

    std::string workDir, builder;
    {
        // Both settings are copied under the lock, so it is not held while the builder runs.
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        workDir = m_WorkDir.empty() ? TempDirectory() : ZQNativePath(m_WorkDir);
        builder = m_PatchBldPath;
    }
    std::string commandFile = WithoutLastSeparator(workDir) + "/_pbXXXXXX";
    // mkstemp writes the unique name over the six X characters and creates the file, so builds
    // running at once each get their own.
    int fd = mkstemp(commandFile.data());
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // fdopen can fail after the file was made, so the descriptor and the file are released
        // here; once it succeeds, fclose closes the descriptor.
        if (fd >= 0) {
            close(fd);
            unlink(commandFile.c_str());
        }
        MendrelLog("Error: Unable to create temporary patchbld command file: %s", commandFile.c_str());
        return MENDRELRESULT_FILECREATE;
    }
    errno = 0;
    int written = std::fprintf(f,
                               "OLDDIR \"%s\"/s\nNEWDIR \"%s\"/f\nFILE \"%s\"\nTYPE E\nNODOCFILE\nOUTPUT \"%s\"\n"
                               "NOSUBDIRSEARCH\nNOPATHSEARCH\nINPLACE\n",
                               oldDir, newDir, file, patchPath.c_str());
    // Left out while diagnostics are on, and skipped after a failed write so that the failure is
    // not overwritten.
    if (written >= 0 && !MendrelDiagnosticsOn())
        written = std::fputs("QUIET\n", f);
    int writeErr = written < 0 ? errno : 0;
    // Buffered text reaches the disk at the latest here, so a full disk may show up only now. An
    // earlier error is kept over this one.
    if (std::fclose(f) != 0 && !writeErr)
        writeErr = errno ? errno : EIO;
    if (written < 0 || writeErr) {
        unlink(commandFile.c_str());
        MendrelLog("Error: Unable to write temporary patchbld command file: %s", commandFile.c_str());
        return MendrelWriteFailure(writeErr, MENDRELRESULT_FILECREATE);
    }

    std::string program = builder.empty() ? std::string(kBuilderProgram) : ZQNativePath(builder);
    // The "@" is joined on before quoting, so a path with spaces stays one argument.
    std::string arguments = "-Q " + zqplat::QuoteArgument("@" + commandFile);
    zqplat::CPlatProcess process;
    int startErr = process.Start(program, arguments);
    uint32_t exitCode = 0;
    bool gotExit = false;
    if (startErr == 0) {
        process.WaitForExit(-1);
        gotExit = process.GetExitCode(exitCode);
    }
    // The builder reads this file, so it is removed only after the wait or a failed start, and
    // ahead of the returns below.
    unlink(commandFile.c_str());
    if (startErr != 0) {
        switch (startErr) {
        case ENOENT:
        case ENOTDIR:
            MendrelLog("Error: patchbld executable not found: %s", program.c_str());
            return MENDRELRESULT_FILEMISSING;
        case EACCES:
        case ENOEXEC:
        case EISDIR:
            MendrelLog("Error: Not an executable: %s", program.c_str());
            return MENDRELRESULT_BADEXECUTABLE;
        case ENOMEM:
            MendrelLog("Error: Insufficient memory to run: %s", program.c_str());
            return MENDRELRESULT_OUTOFMEMORY;
        default:
            MendrelLog("Error: \"%s\" attempting to spawn: %s", std::strerror(startErr), program.c_str());
            return MENDRELRESULT_SPAWN;
        }
    }
    if (!gotExit || exitCode != 0) {
        // -1 stands for an exit code that could not be read.
        MendrelLog("Error: patchbld returned error: %d", gotExit ? static_cast<int>(exitCode) : -1);
        return MENDRELRESULT_PATCHBUILD;
    }
    uint64_t size = 0;
    // A builder that exits with 0 but leaves no file is taken to have found no difference.
    if (!ZQGetFileSize(patchPath, size)) {
        MendrelLogVerbose("files are identical: %s", file);
        return MENDRELRESULT_IDENTICAL;
    }
    outLen = static_cast<long>(size);
    return MENDRELRESULT_OK;
}

// False leaves out untouched. A successful read does not clear the digest, so asking again gives
// the same bytes.
bool RTPatchCheckedDigest(unsigned char out[20])
{
    if (!t_checked.m_Have)
        return false;
    std::memcpy(out, t_checked.m_Digest, sizeof t_checked.m_Digest);
    return true;
}

CRTPatchSystem& GetRTPatchSystem()
{
    // Constructed on the first call, so code that runs earlier during loading than s_builtAtLoad
    // still gets a finished object.
    static CRTPatchSystem s_system;
    return s_system;
}

namespace {
// Built when the library loads, as the design has it, not on first use.
[[maybe_unused]] CRTPatchSystem& s_builtAtLoad = GetRTPatchSystem();
}  // namespace

MENDREL_EXPORT void Mendrel_Set_RTPatch_PatchBld_Path(const char* path)
{
    // Null clears the path, which brings back the plain program name.
    GetRTPatchSystem().SetPatchBldPath(path ? path : "");
}

MENDREL_EXPORT EMendrelResult Mendrel_MakePatchfile_RTPatch(const char* oldDir, const char* newDir,
                                                            const char* file, const char* outFile, long& outLen)
{
    return GetRTPatchSystem().MakePatchfile(oldDir, newDir, file, outFile, outLen);
}

MENDREL_EXPORT EMendrelResult Mendrel_ApplyPatchfile_RTPatch(const char* patchFile, const char* targetDir,
                                                             const char* relFile, const char* outFile,
                                                             long finalLen)
{
    return GetRTPatchSystem().ApplyPatchfile(patchFile, targetDir, relFile, outFile, finalLen);
}
