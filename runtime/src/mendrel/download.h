// Downloads over HTTP: one GET into a local file with progress events, the resume of a partial
// file, the connection retry policy with the caller's retry question, and the request argument
// that keeps caches from answering for control files.
#pragma once

#include "mendrel/mendrel.h"
#include "platform/http/http.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// User agent of every request: "%s/%d.0".
constexpr char MENDREL_USER_AGENT_NAME[] = "Tessaro PatchManager";
constexpr size_t MENDREL_MAX_URL = 1024;
// A body is refused past this size, or past the expected length when that is larger, unless the
// expected length is exact; control files are fetched with no expected length.
constexpr uint64_t MENDREL_MAX_UNDECLARED_DOWNLOAD = 64u * 1024u * 1024u;

// A transfer averaging under 1 KB/s over a minute (a server that never answers included) fails
// and enters the retry series, so a drip-feeding or silent server cannot hold a run.
constexpr long MENDREL_LOW_SPEED_BYTES = 1024;
constexpr long MENDREL_LOW_SPEED_SECONDS = 60;
inline zqhttp::CHttpTimeouts MendrelDefaultTimeouts()
{
    zqhttp::CHttpTimeouts t;
    t.m_lowSpeedBytes = MENDREL_LOW_SPEED_BYTES;
    t.m_lowSpeedSeconds = MENDREL_LOW_SPEED_SECONDS;
    return t;
}

// Test seam: the time limits the runs' downloads take (the defaults above unless replaced), so a
// test of a stalling server waits seconds, not minutes.
void MendrelSetRunTimeouts(const zqhttp::CHttpTimeouts& t);
zqhttp::CHttpTimeouts MendrelRunTimeouts();

// Appends "?rq=" and 32 hex digits of a fresh UUID (nothing when no UUID can be made).
void AppendUniqueURLArgument(std::string& url);

// Logs a failure of the HTTP layer under label ("%s error: %lu (%s)") and returns the code.
unsigned long LogInternetError(const char* label, unsigned long code);
// Text of a system or HTTP-layer error number in the calling thread's error-text buffer.
const char* MendrelSystemErrorText(unsigned long code);

// The access type decided once per loaded library (preconfigured, direct, or preconfigured
// without auto-proxy; anything else becomes preconfigured). Tests reset it.
unsigned long MendrelAccessType();
void MendrelResetAccessType();

// One download path of the patch manager. A run owns one; its calls are made one at a time.
class CDownloader {
public:
    CDownloader() = default;

    // The download-queue size the download events carry.
    void SetQueueSizeFunction(std::function<int()> fn) { m_queueSize = std::move(fn); }
    void SetTimeouts(const zqhttp::CHttpTimeouts& t) { m_timeouts = t; }
    const zqhttp::CHttpTimeouts& Timeouts() const { return m_timeouts; }

    // One GET of url into localPath (or appended to openFile, which this call closes on every
    // path). expectedLen -1 when unknown; start: first byte wanted; lenMax -1 for all;
    // flushEvery 0 means 100,000; expectedIsExact: expectedLen is the signed length of what is
    // fetched, so a longer body is refused. Every write, flush and close is checked (-13 for a full
    // disk). Results: 1, -2, -4, -7, -8, -9, -10, -12, -13, -15, -36, -47, -48, -49.
    EMendrelResult DownloadFromURL(const std::string& url, const std::string& localPath, long expectedLen,
                                   FILE* openFile, uint32_t start, long lenMax, uint32_t flushEvery,
                                   bool expectedIsExact = false);

    // Downloads url into localPath, resuming a partial file; a refused range or a cut transfer
    // removes the file and fetches it once more from byte 0.
    EMendrelResult RecoverFromURL(const std::string& url, const std::string& localPath, long expectedLen,
                                  uint32_t flushEvery, bool expectedIsExact = false);

    unsigned long LastStatusCode() const { return m_lastStatus; }

private:
    // A series of connection attempts (more when the caller answers the retry question "go on").
    // 1 with the request open, else -4, -47 or -49.
    EMendrelResult OpenURL(zqhttp::CHttpSession& session, zqhttp::CHttpRequest& request, const std::string& url,
                           uint32_t start, long lenMax);
    int QueueSize() const { return m_queueSize ? m_queueSize() : 0; }

    std::function<int()> m_queueSize;
    zqhttp::CHttpTimeouts m_timeouts = MendrelDefaultTimeouts();
    unsigned long m_lastStatus = 0;
};

// Whether a failure number ends the connection attempts at once (WinInet's unrecoverable set).
bool IsUnrecoverableInternetError(unsigned long code);
