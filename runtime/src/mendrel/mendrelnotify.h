// Notifications to the caller's function, one call at a time under the notification lock.
//
// Every sender fills a fresh record with the defaults and its own fields and returns the
// dispatcher's answer: true to go on, false when the run is (now) cancelled.
#pragma once

#include "mendrel/mendrel.h"

#include <climits>
#include <cstdint>
#include <string>

// Byte counts are 64-bit inside the library; the notification record's fields are 32-bit.
inline int MendrelClampInt(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A record holding every field's default (userContext and versionText are set at dispatch).
void MendrelInitNotifyInfo(CMendrelNotifyInfo& info);
// Sends one event; a false answer of the function aborts the run with -4 and unregisters it.
bool DispatchNotify(int event, CMendrelNotifyInfo& info);

// The run's user context, copied into every record.
void MendrelSetNotifyUserContext(void* userContext);
// The title version last announced (empty before the first).
std::string MendrelGetVersionText();
// Back to the state of a freshly loaded library (no function, no context, empty version).
void MendrelResetNotify();

bool NotifyError();
bool NotifyResumeDownload(const char* localPath);
bool NotifyFileError(int result, const char* path);
bool NotifySliceProcess();
bool NotifyApplyCount(int count);
bool NotifyApplyStart(const char* fileName, int applyKind, int64_t finalLength, const char* sourceFile);
bool NotifyApplyProgress(const char* fileName, int applyKind, int64_t bytesDone, int64_t bytesRemaining,
                         const char* sourceFile);
bool NotifyApplyFinish(const char* fileName, int applyKind, int64_t bytesDone, const char* sourceFile);
bool NotifyDownloadQueued(int count, int64_t bytesRemaining, int64_t expectedBytes);
bool NotifyDownloadStart(const char* localPath, int64_t bytesRemaining, int count);
bool NotifyDownloadProgress(const char* fileName, int64_t bytesDone, int64_t bytesRemaining, int count);
bool NotifyDownloadComplete(const char* fileName, int64_t bytesDone, int count);
bool NotifyVersion(const char* version);
bool NotifyConnectRetry(int result);
