/*
 * Builds event records and hands them to one registered function. A sender fills a record with
 * defaults, sets the fields its event uses and passes it to DispatchNotify, which adds the user
 * context and version text and makes the call. The function pointer, the context and the version
 * text are shared by all threads and guarded by one recursive lock. A false answer marks the run
 * cancelled and removes the function; sends after that make no call and just report whether the
 * run is aborted.
 */
#include "mendrel/mendrelnotify.h"

#include "mendrel/mendrelresult.h"
#include "mendrel/mendrelrunstate.h"

#include <mutex>

namespace {

// Recursive: a notification function may register another function (or none) from within.
std::recursive_mutex s_notifyLock;
MendrelNotifyFunction s_notifyFunction = nullptr;
void* s_userContext = nullptr;
std::string s_versionText;

// Keeps null out of the records and out of the std::string assignment in NotifyVersion, where a
// null pointer would be undefined behaviour.
const char* OrEmpty(const char* text) { return text ? text : ""; }

} // namespace

void MendrelInitNotifyInfo(CMendrelNotifyInfo& info)
{
    info.size = static_cast<int32_t>(sizeof(CMendrelNotifyInfo));
    info.userContext = nullptr;
    info.result = MENDRELRESULT_OK;
    info.versionText = "";
    info.fileName = "";
    info.sourceFile = "";
    info.applyKind = MENDRELAPPLY_NONE;
    info.reserved1 = 0;
    // Minus one means the sender gave no value, while bytesDone starts at 0. A sender that leaves
    // a field alone passes these defaults on to the function.
    info.expectedBytes = -1;
    info.reserved2 = -1;
    info.reserved3 = -1;
    info.bytesDone = 0;
    info.bytesRemaining = -1;
    info.count = -1;
    info.resultText = "";
}

// Takes the lock twice: first to leave early when nobody listens, then for the call itself. The
// pointer is tested again the second time because another thread may have removed the function in
// between; answer then stays true and the abort state alone decides.
bool DispatchNotify(int event, CMendrelNotifyInfo& info)
{
    {
        std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
        if (!s_notifyFunction)
            return !MendrelIsAborted();
    }
    if (info.result < 0 && event != MENDRELNOTIFY_RESERVED12)
        info.resultText = MendrelResultText(info.result);
    bool answer = true;
    {
        std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
        info.userContext = s_userContext;
        // Points straight into s_versionText, so the text holds while the lock is held and the
        // string is unchanged. A function that wants to keep it has to copy it.
        info.versionText = s_versionText.c_str();
        if (s_notifyFunction)
            answer = s_notifyFunction(event, &info);
    }
    // The abort is recorded before the function goes. A function that registers a successor and
    // then answers false loses the successor too, since the pointer is cleared whatever it holds
    // by now.
    if (!answer) {
        MendrelSetAbort(MENDRELRESULT_CANCELLED);
        Mendrel_SetNotifyFunction(nullptr);
    }
    // A true answer does not decide this alone: an abort set elsewhere during the call also gives
    // false.
    return !MendrelIsAborted();
}

void MendrelSetNotifyUserContext(void* userContext)
{
    std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
    s_userContext = userContext;
}

std::string MendrelGetVersionText()
{
    std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
    // The copy is made under the lock, so the caller's string is not touched by a later
    // NotifyVersion or reset.
    return s_versionText;
}

void MendrelResetNotify()
{
    std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
    s_notifyFunction = nullptr;
    s_userContext = nullptr;
    s_versionText.clear();
}

MENDREL_C_EXPORT void Mendrel_SetNotifyFunction(MendrelNotifyFunction fn)
{
    std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
    s_notifyFunction = fn;
}

bool NotifyError()
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.result = MENDRELRESULT_OUTOFMEMORY;
    return DispatchNotify(MENDRELNOTIFY_ERROR, info);
}

bool NotifyResumeDownload(const char* localPath)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(localPath);
    return DispatchNotify(MENDRELNOTIFY_RESUMEDOWNLOAD, info);
}

bool NotifyFileError(int result, const char* path)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.result = result;
    info.fileName = OrEmpty(path);
    info.sourceFile = "";
    return DispatchNotify(MENDRELNOTIFY_FILEERROR, info);
}

bool NotifySliceProcess()
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    return DispatchNotify(MENDRELNOTIFY_SLICEPROCESS, info);
}

bool NotifyApplyCount(int count)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.count = count;
    return DispatchNotify(MENDRELNOTIFY_APPLYCOUNT, info);
}

bool NotifyApplyStart(const char* fileName, int applyKind, int64_t finalLength, const char* sourceFile)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(fileName);
    info.applyKind = applyKind;
    // At the start the whole length is still to do. A length of 6,000,000,000 arrives as
    // 2,147,483,647 instead of wrapping to some other number.
    info.bytesRemaining = MendrelClampInt(finalLength);
    info.sourceFile = OrEmpty(sourceFile);
    return DispatchNotify(MENDRELNOTIFY_APPLYSTART, info);
}

bool NotifyApplyProgress(const char* fileName, int applyKind, int64_t bytesDone, int64_t bytesRemaining,
                         const char* sourceFile)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(fileName);
    info.applyKind = applyKind;
    // The two counts are clamped separately, so for large files their sum need not be the total:
    // 3,000,000,000 done and 1,000,000,000 left arrive as 2,147,483,647 and 1,000,000,000.
    info.bytesDone = MendrelClampInt(bytesDone);
    info.bytesRemaining = MendrelClampInt(bytesRemaining);
    info.sourceFile = OrEmpty(sourceFile);
    return DispatchNotify(MENDRELNOTIFY_APPLYPROGRESS, info);
}

bool NotifyApplyFinish(const char* fileName, int applyKind, int64_t bytesDone, const char* sourceFile)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(fileName);
    info.applyKind = applyKind;
    info.bytesDone = MendrelClampInt(bytesDone);
    info.sourceFile = OrEmpty(sourceFile);
    return DispatchNotify(MENDRELNOTIFY_APPLYFINISH, info);
}

bool NotifyDownloadQueued(int count, int64_t bytesRemaining, int64_t expectedBytes)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.count = count;
    info.bytesRemaining = MendrelClampInt(bytesRemaining);
    info.expectedBytes = MendrelClampInt(expectedBytes);
    return DispatchNotify(MENDRELNOTIFY_DOWNLOADQUEUED, info);
}

bool NotifyDownloadStart(const char* localPath, int64_t bytesRemaining, int count)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(localPath);
    info.bytesRemaining = MendrelClampInt(bytesRemaining);
    info.count = count;
    return DispatchNotify(MENDRELNOTIFY_DOWNLOADSTART, info);
}

bool NotifyDownloadProgress(const char* fileName, int64_t bytesDone, int64_t bytesRemaining, int count)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(fileName);
    info.bytesDone = MendrelClampInt(bytesDone);
    info.bytesRemaining = MendrelClampInt(bytesRemaining);
    info.count = count;
    return DispatchNotify(MENDRELNOTIFY_DOWNLOADPROGRESS, info);
}

bool NotifyDownloadComplete(const char* fileName, int64_t bytesDone, int count)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.fileName = OrEmpty(fileName);
    info.bytesDone = MendrelClampInt(bytesDone);
    info.count = count;
    return DispatchNotify(MENDRELNOTIFY_DOWNLOADCOMPLETE, info);
}

bool NotifyVersion(const char* version)
{
    {
        // The new version is stored even with no function registered: later events carry it.
        std::lock_guard<std::recursive_mutex> lock(s_notifyLock);
        s_versionText = OrEmpty(version);
    }
    // The lock is released before the send. The record needs no version set here, because
    // DispatchNotify puts the stored text into it.
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    return DispatchNotify(MENDRELNOTIFY_VERSION, info);
}

bool NotifyConnectRetry(int result)
{
    CMendrelNotifyInfo info;
    MendrelInitNotifyInfo(info);
    info.result = result;
    return DispatchNotify(MENDRELNOTIFY_CONNECTRETRY, info);
}
