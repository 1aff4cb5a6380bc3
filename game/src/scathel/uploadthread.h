// CUploadThread: packs the crash report into a temporary archive, posts it to the crash-report
// server as a multipart form, judges the answer, and removes or moves the reported files after
// an accepted upload. It reports its end once, through its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "libzqkernel/zqsysthread.h"

enum EUploadResultCode
{
    UPLOADRESULT_SUCCESS = 0,
    UPLOADRESULT_ERROR = 1,
    UPLOADRESULT_ZIPNAMEFAILED = 2,
    UPLOADRESULT_INTERNETOPENFAILED = 3,
    UPLOADRESULT_INTERNETCONNECTFAILED = 4,
    UPLOADRESULT_HTTPOPENREQUESTFAILED = 5,
    UPLOADRESULT_HTTPSENDREQUESTFAILED = 6,
    UPLOADRESULT_QUERYSTATUSCODEFAILED = 7,
    UPLOADRESULT_POSTFAILED = 8,
    UPLOADRESULT_CUSTOMRESULTQUERYFAILED = 9,
    // The archive could not be built: nothing is posted and every file stays.
    UPLOADRESULT_CREATEREPORTFAILED = 10,
    // None of the listed dumps could be read: nothing is posted and every file stays.
    UPLOADRESULT_NODUMPSREAD = 11,
};

const char* GetUploadResultName(int result);

class CUploadThread;

// What the thread needs from the dialog that started it. PostStatus and PostUploadComplete are called
// on the upload thread and must only post to the dialog's thread.
class IUploadOwner
{
public:
    virtual ~IUploadOwner() = default;
    virtual const std::vector<std::string>& GetDumpFiles() const = 0;
    virtual const std::string& GetDescriptionPath() const = 0;
    virtual void PostStatus(uint32_t stringId) = 0;
    virtual void PostUploadComplete(int result, CUploadThread* threadP) = 0;
};

// Time limits of the upload; tests shorten them.
struct SUploadTimeouts
{
    long m_connectSeconds = 30;
    long m_stallSeconds = 60;   // no byte moving for this long ends the transfer
    // The whole exchange, from connecting to the answer's last header, ends after
    // base + ceil(body bytes / floor rate) seconds: a drip above the stall floor cannot hold it for ever.
    long m_totalBaseSeconds = 120;
    long m_totalFloorBytesPerSecond = 8192;
};

class CUploadThread : public CZQSysThread
{
public:
    explicit CUploadThread(IUploadOwner* ownerP);
    ~CUploadThread() override;

    int ThreadRun() override;
    void Done(int result);
    // Moves one reported file into CrashDumpMoveDir; false when it did not get there.
    static bool MoveDumpToDir(const std::string& name);

    // Ends the transfer at its next step; the thread still reports its end.
    void Cancel() { m_cancel = true; }
    bool IsCancelled() const { return m_cancel; }

    static SUploadTimeouts s_Timeouts;
    // The overall limit of an exchange that sends bodyBytes: base + ceil(bodyBytes / floor rate).
    static long TotalLimitSeconds(const SUploadTimeouts& timeouts, uint64_t bodyBytes);

private:
    int Upload(int archiveFd);

    IUploadOwner* m_ownerP;
    std::atomic<bool> m_cancel{false};
};
