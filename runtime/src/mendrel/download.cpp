/*
 * Fetches one URL into a local file over HTTP, either whole or from a given byte on.
 * RecoverFromURL measures what is already on disk and passes the open file to DownloadFromURL,
 * which opens the URL through OpenURL, checks status, range and length, and then copies the body
 * in small reads, reporting progress and watching for a cancel. A refused range or a body that
 * ends early makes RecoverFromURL delete the file and fetch it once more from byte 0. The access
 * type and the run's timeouts are shared by the whole process, each behind its own mutex.
 */
#include "mendrel/download.h"

#include "mendrel/mendrelbuffers.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace zqhttp;

namespace {

// Also stands in for the body length when neither the server nor the caller gives one.
constexpr uint32_t kDefaultFlush = 100000;
// OpenURL counts this code apart from other failures and retries it at a steady pace.
constexpr unsigned long kForcedRetry = 12032;
// Bytes the C library gathers before a write reaches the system: large, so a 4096-byte read is
// not a system call each; the flushes every flushEvery bytes still put the data on disk.
constexpr size_t kFileBufferSize = 256 * 1024;

// Guards the two values below; the access type is queried once and kept until
// MendrelResetAccessType.
std::mutex s_accessLock;
bool s_accessKnown = false;
unsigned long s_accessType = HTTP_ACCESS_PRECONFIG;

const char* AccessTypeName(unsigned long t) {
    switch (t) {
        case HTTP_ACCESS_PRECONFIG: return "preconfig";
        case HTTP_ACCESS_DIRECT: return "direct";
        case HTTP_ACCESS_PROXY: return "proxy";
        case HTTP_ACCESS_PRECONFIG_NO_AUTOPROXY: return "preconfig no autoproxy";
        default: return "unknown";
    }
}

// "bytes A-B/T": first byte and total (-1 when "*").
bool ParseContentRange(const std::string& v, uint64_t& first, int64_t& total) {
    // "bytes 500-999/1000" gives first 500 and total 1000. The last byte, 999, is skipped over and
    // not checked.
    if (v.compare(0, 6, "bytes ") != 0) return false;
    const char* p = v.c_str() + 6;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value would make a good header fail.
    errno = 0;
    unsigned long long a = std::strtoull(p, &end, 10);
    if (end == p || *end != '-' || errno) return false;
    const char* slash = std::strchr(end, '/');
    if (!slash) return false;
    first = a;
    if (slash[1] == '*') {
        total = -1;
    } else {
        char* tend = nullptr;
        unsigned long long t = std::strtoull(slash + 1, &tend, 10);
        if (tend == slash + 1) return false;
        total = static_cast<int64_t>(t);
    }
    return true;
}

// Nulling the caller's pointer makes a second call harmless.
void CloseFile(FILE*& f) {
    if (f) std::fclose(f);
    f = nullptr;
}

// Closes a downloaded file, flushing it first; 0 when every byte reached the system, else errno.
int CloseDownloadedFile(FILE*& f, const std::string& path) {
    if (!f) return 0;
    MendrelLogExtended("closing downloaded file: %s", path.c_str());
    // The flush error is remembered ahead of the one from fclose, so the first cause is reported;
    // fclose runs in either case, so the handle is released.
    int error = std::fflush(f) != 0 ? errno : 0;
    if (std::fclose(f) != 0 && error == 0) error = errno;
    f = nullptr;
    if (error) {
        MendrelLog("Error: write error closing downloaded file: %s (%s)", path.c_str(), std::strerror(error));
        return error;
    }
    // The reopen serves the log only: a failure is a warning and does not change the result.
    if (MendrelExtendedOn()) {
        FILE* again = MendrelFileOpen(path, "rb");
        if (again) {
            MendrelLogVerbose("Successful exclusive reopen of downloaded file: %s", path.c_str());
            std::fclose(again);
        } else {
            MendrelLog("Warning! Reopen failure \"%s\" reopening downloaded file: %s", std::strerror(errno), path.c_str());
        }
    }
    return 0;
}

// The result of a failed write, flush or close: a full disk is told apart, and the caller may
// answer the file-error question with a cancel.
EMendrelResult WriteFailure(int error, const std::string& path) {
    EMendrelResult code = MendrelWriteFailure(error);
    return NotifyFileError(code, path.c_str()) ? code : MENDRELRESULT_CANCELLED;
}

void DumpHeaders(const CHttpRequest& req) {
    std::string h = req.RawHeaders();
    if (h.empty()) {
        MendrelLogVerbose("HttpQueryInfo failed to obtain headers.  Error = %#010lx", HTTPERR_HEADER_NOT_FOUND);
        return;
    }
    if (h.size() > 4096) h.resize(4096);
    MendrelLogVerbose("HTTP Headers:\n%s", h.c_str());
}

} // namespace

// Codes 12000 to 12999 get their text from the HTTP library, other nonzero codes are taken as
// errno values. Zero, or a code without a text, gets the fallback that starts with '<'.
const char* MendrelSystemErrorText(unsigned long code) {
    char* buf = MendrelErrorTextBuffer();
    const char* text = nullptr;
    if (code >= 12000 && code < 13000) {
        text = HttpErrorText(code);
    } else if (code != 0) {
        text = std::strerror(static_cast<int>(code));
    }
    if (text && *text) {
        // Cuts at the first line break to keep a log entry on one line, and to the buffer size
        // less the terminator.
        size_t n = std::strcspn(text, "\r\n");
        if (n >= MENDREL_ERRORTEXT_SIZE) n = MENDREL_ERRORTEXT_SIZE - 1;
        std::memcpy(buf, text, n);
        buf[n] = '\0';
    } else {
        std::snprintf(buf, MENDREL_ERRORTEXT_SIZE, "<FormatMessage: unknown error message id %lu)>", code);
    }
    return buf;
}

unsigned long LogInternetError(const char* label, unsigned long code) {
    const char* text = MendrelSystemErrorText(code);
    // A leading '<' marks the fallback text of MendrelSystemErrorText, which would only repeat the
    // number.
    if (text[0] && text[0] != '<')
        MendrelLog("%s error: %lu (%s)", label, code, text);
    else
        MendrelLog("%s error: %lu", label, code);
    return code;
}

// Decides whether OpenURL gives up at once or tries again. The ranges include both ends: 12008 and
// 12015 count, while 12007 and 12016 do not and are retried.
bool IsUnrecoverableInternetError(unsigned long c) {
    if (c == 6 || c == 12001 || c == 12005 || c == 12006 || c == 12018 || c == 12021 || c == 12022 || c == 12024 ||
        c == 12025 || c == 12034 || c == 12150 || c == 12151 || c == 12157)
        return true;
    struct {
        unsigned long lo, hi;
    } ranges[] = {{12008, 12015}, {12027, 12029}, {12036, 12038}, {12041, 12048}, {12053, 12057},
                  {12153, 12155}, {12159, 12161}, {12166, 12174}};
    for (const auto& r : ranges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

namespace {
std::mutex s_runTimeoutsLock;
zqhttp::CHttpTimeouts s_runTimeouts = MendrelDefaultTimeouts();
} // namespace

void MendrelSetRunTimeouts(const zqhttp::CHttpTimeouts& t) {
    std::lock_guard<std::mutex> lock(s_runTimeoutsLock);
    s_runTimeouts = t;
}

// Returns a copy made under the lock, so a later MendrelSetRunTimeouts cannot change values a
// caller is using.
zqhttp::CHttpTimeouts MendrelRunTimeouts() {
    std::lock_guard<std::mutex> lock(s_runTimeoutsLock);
    return s_runTimeouts;
}

// Adds "?rq=" and 32 hex digits, 36 characters in all. The '?' is written without looking at url,
// so url must not have a query yet. When no UUID can be made, url stays as it was.
void AppendUniqueURLArgument(std::string& url) {
    CHttpUuid u;
    if (!HttpCreateUuid(u)) return;
    char arg[64];
    std::snprintf(arg, sizeof(arg), "?rq=%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", u.m_data1, u.m_data2,
                  u.m_data3, u.m_data4[0], u.m_data4[1], u.m_data4[2], u.m_data4[3], u.m_data4[4], u.m_data4[5],
                  u.m_data4[6], u.m_data4[7]);
    url += arg;
}

// The lock is held during the query, so threads that arrive together cause one query and get the
// same answer.
unsigned long MendrelAccessType() {
    std::lock_guard<std::mutex> lock(s_accessLock);
    if (s_accessKnown) return s_accessType;
    unsigned long t = HTTP_ACCESS_PRECONFIG;
    if (!HttpQueryAccessType(t)) {
        LogInternetError("InternetQueryOption", HTTPERR_INTERNAL);
        t = HTTP_ACCESS_PRECONFIG;
    } else if (t != HTTP_ACCESS_PRECONFIG && t != HTTP_ACCESS_DIRECT && t != HTTP_ACCESS_PRECONFIG_NO_AUTOPROXY) {
        MendrelLogVerbose("InternetQueryOption access type is (%lu): %s.  Overriding to: preconfig", t,
                          t == HTTP_ACCESS_PROXY ? "proxy" : "unknown");
        t = HTTP_ACCESS_PRECONFIG;
    }
    MendrelLogVerbose("InternetOpen default access type is (%lu): %s", t, AccessTypeName(t));
    // The fallback after a failed query is kept as well, so the query is not repeated for each
    // download.
    s_accessType = t;
    s_accessKnown = true;
    return t;
}

void MendrelResetAccessType() {
    std::lock_guard<std::mutex> lock(s_accessLock);
    // Clearing the flag is enough: the old type is not read again before a new query has replaced
    // it.
    s_accessKnown = false;
}

// Tries to open the URL in rounds. The inner loop makes the attempts of one round, and when they
// are used up the outer loop asks the notify function whether to start another. On
// MENDRELRESULT_OK the request is open and ready for its status to be read.
EMendrelResult CDownloader::OpenURL(CHttpSession& session, CHttpRequest& request, const std::string& url,
                                    uint32_t start, long lenMax) {
    // The body is stored as it comes: no content coding.
    // Nothing between here and the server may answer from a cache.
    std::string headers = "Accept-Encoding: identity\nCache-Control: no-cache\nPragma: no-cache\n";
    char range[64];
    if (lenMax > 0) {
        // HTTP ranges include their last byte, hence the -1: start 1000 and lenMax 500 ask for
        // bytes 1000-1499.
        std::snprintf(range, sizeof(range), "Range: bytes=%u-%u\n", start, static_cast<unsigned>(start + lenMax - 1));
        headers += range;
    } else if (start > 0) {
        std::snprintf(range, sizeof(range), "Range: bytes=%u-\n", start);
        headers += range;
    }
    MendrelLogVerbose("Custom headers added (length=%u):\n%s", static_cast<unsigned>(headers.size()), headers.c_str());
    for (;;) {
        // Both counters start afresh in each round, so agreeing to go on buys the full number of
        // attempts again.
        int forced = 0, other = 0;
        unsigned long last = 0;
        for (;;) {
            // Tested before each attempt, so a cancel made during a retry sleep is seen before the
            // network is used again.
            if (MendrelIsAborted()) return MENDRELRESULT_CANCELLED;
            unsigned long err = 0;
            if (request.Open(session, url, headers, err)) return MENDRELRESULT_OK;
            if (err == HTTPERR_OPERATION_CANCELLED && MendrelIsAborted()) return MENDRELRESULT_CANCELLED;
            last = LogInternetError("InternetOpenURL", err);
            if (IsUnrecoverableInternetError(err)) {
                MendrelLog("URL Open failed: Unrecoverable error.");
                return MENDRELRESULT_URLOPEN;
            }
            if (err == kForcedRetry) {
                // Allows ten retries of this kind; the eleventh such answer ends the round.
                if (++forced > 10) break;
                HttpRetrySleep(1);
                continue;
            }
            // The sleeps grow with the square of the count: 1, 4, 9, 16, 25. The fifth is still
            // waited out before the question is asked.
            ++other;
            HttpRetrySleep(static_cast<unsigned>(other * other));
            if (other >= 5) break;
        }
        // Only the last error of the round picks the question, whatever the earlier attempts
        // failed with.
        EMendrelResult question =
            last == HTTPERR_NAME_NOT_RESOLVED ? MENDRELRESULT_SERVERNOTFOUND : MENDRELRESULT_URLOPEN;
        CMendrelNotifyInfo info;
        MendrelInitNotifyInfo(info);
        info.result = question;
        bool goOn = DispatchNotify(MENDRELNOTIFY_CONNECTRETRY, info);
        // The dispatcher fills resultText only when it calls a function. Without one nobody can
        // be asked, and retrying for ever would hang the run: give up.
        bool asked = info.resultText && info.resultText[0];
        if (!asked) {
            MendrelLog("User abandoning connect retries.");
            return question;
        }
        if (!goOn) {
            MendrelLog("User abandoning connect retries.");
            return MENDRELRESULT_CANCELLED;
        }
        MendrelLogVerbose("User requesting continuation of connect retries.");
    }
}

// Takes over openFile: it is closed on every way out, so the caller must not touch it afterwards.
// With start above 0, openFile must hold the first start bytes and stand at its end, because the
// body is written at the current position. With a null openFile the file is created anew and
// emptied.
EMendrelResult CDownloader::DownloadFromURL(const std::string& url, const std::string& localPath, long expectedLen,
                                            FILE* openFile, uint32_t start, long lenMax, uint32_t flushEvery,
                                            bool expectedIsExact) {
    MendrelLogVerbose("CPatchManager::DownloadFromURL: URL=\"%s\", expLen=%ld, local=\"%s\", start=%u, lenMax=%ld, "
                      "flushEvery=%u",
                      url.c_str(), expectedLen, localPath.c_str(), start, lenMax,
                      flushEvery);
    unsigned long access = MendrelAccessType();
    // Zero would make the read size 0 and divide by zero at the flush test in the read loop.
    if (flushEvery == 0) flushEvery = kDefaultFlush;
    FILE* file = openFile;

    std::string canonical;
    unsigned long err = 0;
    if (!HttpCanonicalizeUrl(url, canonical, MENDREL_MAX_URL, err)) {
        LogInternetError("InternetCanonicalizeUrl", err);
        MendrelLog("Bad URL. InternetCanonicalizeUrl failed.");
        CloseFile(file);
        return MENDRELRESULT_CANONICALIZEURL;
    }
    char agent[64];
    std::snprintf(agent, sizeof(agent), "%s/%d.0", MENDREL_USER_AGENT_NAME, MENDREL_DLL_VERSION);
    CHttpSession session(agent, access);
    if (!session.IsOpen()) {
        LogInternetError("InternetOpen", HTTPERR_INTERNAL);
        MendrelLog("InternetOpen failure for URL: %s", url.c_str());
        CloseFile(file);
        return MENDRELRESULT_INTERNETOPEN;
    }
    session.SetTimeouts(m_timeouts);
    session.SetCancelCheck([] { return MendrelIsAborted(); });

    CHttpRequest req;
    EMendrelResult opened = OpenURL(session, req, canonical, start, lenMax);
    if (opened != MENDRELRESULT_OK) {
        CloseFile(file);
        // An abort outranks whatever error the open ended with.
        if (MendrelIsAborted()) return MENDRELRESULT_CANCELLED;
        MendrelLog("Error: InternetOpenURL failed for URL: %s", url.c_str());
        return opened;
    }
    unsigned long status = 0;
    if (!req.QueryStatusCode(status)) {
        DumpHeaders(req);
        MendrelLog("Warning! HttpQueryInfo failed to obtain status code.  Error = %#010lx", HTTPERR_HEADER_NOT_FOUND);
        CloseFile(file);
        return MENDRELRESULT_FILEREAD;
    }
    m_lastStatus = status;
    MendrelLogVerbose("Status code: %lu", status);

    // A range asked for must come back as that range; a server that ignores it sends the whole
    // file with 200, which is then written from byte 0.
    bool ranged = start > 0 || lenMax > 0;
    // Stays -1 unless a partial answer names the size of the whole file; the check after the loop
    // then uses it.
    int64_t declaredTotal = -1;
    bool restartFromZero = false;
    if (status == 206 && ranged) {
        std::string cr;
        uint64_t first = 0;
        // With start 500, "bytes 500-999/1000" is accepted. "bytes 0-999/1000" is refused, since
        // writing it after the present bytes would corrupt the file.
        if (!req.QueryHeader("Content-Range", cr) || !ParseContentRange(cr, first, declaredTotal) || first != start) {
            MendrelLog("Error: partial content does not start at the byte asked for (%u): \"%s\" %s", start,
                       cr.c_str(), url.c_str());
            CloseFile(file);
            return MENDRELRESULT_RANGENOTSATISFIED;
        }
    } else if (status == 200 && start > 0) {
        MendrelLog("Warning: range of %u- not honoured by the server; receiving the whole file: %s", start,
                   url.c_str());
        // Only a flag for now: the present bytes are cut off further down, after the length check,
        // so a refusal there leaves them untouched.
        restartFromZero = true;
    } else if (status != 200) {
        DumpHeaders(req);
        MendrelLogVerbose("Status text: %s", req.StatusText().c_str());
        CloseFile(file);
        // Everything but 404 gets the range result, a 206 that was not asked for included.
        // RecoverFromURL answers that result with a download from byte 0.
        return status == 404 ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_RANGENOTSATISFIED;
    }
    if (MendrelExtendedOn()) DumpHeaders(req);

    uint64_t contentLength = 0;
    bool lengthGuessed = false;
    int64_t length;
    if (!req.QueryContentLength(contentLength)) {
        lengthGuessed = true;
        if (expectedLen < 0) {
            // The guess feeds only the start and progress figures; it does not decide whether the
            // body is complete.
            length = kDefaultFlush;
            MendrelLogVerbose("Warning! Expected bytes was %ld but HttpQueryInfo failed to obtain Content-Length.  "
                              "Error = %#010lx.  Using approximation of %lld bytes.",
                              expectedLen, HTTPERR_HEADER_NOT_FOUND, static_cast<long long>(length));
        } else {
            length = expectedLen;
            MendrelLogVerbose("Warning! HttpQueryInfo failed to obtain Content-Length.  Error = %#010lx. Using "
                              "expected length of %ld bytes.",
                              HTTPERR_HEADER_NOT_FOUND, expectedLen);
        }
    } else {
        // This is the length of the body, not of the file: resuming a 1000-byte file at 400 gives
        // 600.
        length = static_cast<int64_t>(contentLength);
        MendrelLogVerbose("Content-Length: %lu", static_cast<unsigned long>(contentLength));
    }
    // What may be written at most, whatever the server announces: the listed length when the
    // control file gives the exact length of what is fetched (the check step demands exactly that
    // size), else a bound that keeps a control file or a body of unknown size from filling the disk.
    uint64_t limit = MENDREL_MAX_UNDECLARED_DOWNLOAD;
    if (expectedLen >= 0)
        limit = expectedIsExact ? static_cast<uint64_t>(expectedLen)
                                : std::max<uint64_t>(MENDREL_MAX_UNDECLARED_DOWNLOAD, static_cast<uint64_t>(expectedLen));
    // Where the body's first byte lands in the file; start still has its old value here. With 400
    // bytes present and 600 announced the sum is 1000, which an exact expected length of 1000 just
    // allows.
    uint64_t firstWritten = restartFromZero ? 0 : start;
    if (!lengthGuessed && firstWritten + static_cast<uint64_t>(length) > limit) {
        MendrelLog("Error: download of %" PRIu64 " bytes exceeds the limit of %" PRIu64 " bytes: %s",
                   firstWritten + static_cast<uint64_t>(length), limit, url.c_str());
        CloseFile(file);
        return MENDRELRESULT_DIGESTCHECKFAILED;
    }

    // The body gets the time its size takes at the speed floor: the announced size, else as much
    // as may be written.
    req.LimitBodyTime(lengthGuessed ? limit - std::min(limit, firstWritten) : static_cast<uint64_t>(length));

    // The stream uses this memory until it is closed, so the buffer must outlive it; each return
    // below closes the file first. A file passed in by the caller keeps the caller's buffer.
    std::unique_ptr<char[]> fileBuffer;
    if (!file) {
        EMendrelResult code = MENDRELRESULT_OK;
        file = MendrelFileOpenMakingFolder(localPath, "wb", code);
        if (file) {
            // Without the memory the stream simply keeps the C library's own buffer.
            fileBuffer.reset(new (std::nothrow) char[kFileBufferSize]);
            if (fileBuffer) std::setvbuf(file, fileBuffer.get(), _IOFBF, kFileBufferSize);
        }
        if (!file) {
            MendrelLog("DownloadFromURL: Unable to create file: %s (%s)", localPath.c_str(),
                       MendrelFileErrorText(MendrelFileLastError()));
            req.Close();
            return NotifyFileError(code, localPath.c_str()) ? code : MENDRELRESULT_CANCELLED;
        }
    } else if (restartFromZero) {
        // The order matters: buffered data goes out before the cut, and the seek follows because
        // ftruncate does not move the file position. Without it the new body would start behind a
        // gap of zeros.
        if (std::fflush(file) != 0 || ::ftruncate(fileno(file), 0) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
            int e = errno;
            MendrelLog("Error: write error to file: %s (%s)", localPath.c_str(), std::strerror(e));
            CloseFile(file);
            req.Close();
            return WriteFailure(e, localPath);
        }
    }
    // From here on start + position is the offset in the file in both cases.
    if (restartFromZero) start = 0;

    // A read is never longer than the flush interval, so a small flushEvery keeps its spacing.
    size_t readSize = flushEvery < 4096 ? flushEvery : 4096;
    if (!NotifyDownloadStart(localPath.c_str(), MendrelClampInt(length), QueueSize())) {
        CloseFile(file);
        return MENDRELRESULT_CANCELLED;
    }
    double scale = 1.0;
    // Turns received bytes into shares of the expected length. With 2000 expected and 1000
    // announced, 500 received bytes are reported as 1000 done and 1000 remaining.
    if (expectedLen > 0 && length > 0 && expectedLen != length) scale = static_cast<double>(expectedLen) / length;

    std::vector<char> buf(readSize);
    // Counts this transfer only, without the bytes that were present before.
    uint64_t position = 0;
    int64_t left = length;
    bool readFailed = false;
    unsigned long readError = 0;
    size_t lastRead = 0;
    int64_t lastPercent = 0;
    bool progressSent = false;
    for (;;) {
        size_t got = 0;
        if (!req.Read(buf.data(), buf.size(), got, readError)) {
            // Not an immediate return: what has arrived is still flushed and closed, and the
            // checks after the loop decide whether it is enough.
            readFailed = true;
            break;
        }
        lastRead = got;
        if (got == 0) {
            MendrelLogVerbose("Downloaded %llu bytes: %s", static_cast<unsigned long long>(position), localPath.c_str());
            break;
        }
        // Tested before the write, so the file never grows past the limit; reaching it exactly is
        // allowed.
        if (start + position + got > limit) {
            MendrelLog("Error: download exceeds the limit of %" PRIu64 " bytes: %s", limit, url.c_str());
            CloseFile(file);
            // Not the file asked for: nothing of it is kept for a resume.
            MendrelDeleteFile(localPath);
            return MENDRELRESULT_DIGESTCHECKFAILED;
        }
        uint64_t before = position;
        position += got;
        left -= static_cast<int64_t>(got);
        // Flushes when a multiple of flushEvery is passed: with 100000, going from 98304 to 102400
        // changes the quotient from 0 to 1.
        if (std::fwrite(buf.data(), 1, got, file) != got ||
            (before / flushEvery != position / flushEvery && std::fflush(file) != 0)) {
            int e = errno;
            MendrelLog("Error: write error to file: %s (%s)", localPath.c_str(), std::strerror(e));
            CloseFile(file);
            req.Close();
            return WriteFailure(e, localPath);
        }
        int64_t percent = length > 0 ? static_cast<int64_t>(position * 100 / static_cast<uint64_t>(length)) : lastPercent;
        bool goOn;
        // Progress goes out only when the whole percentage changes, but NotifySliceProcess is
        // called for the other reads, so the run can be cancelled at each one.
        if (percent == lastPercent) {
            goOn = NotifySliceProcess();
        } else {
            lastPercent = percent;
            int64_t done = static_cast<int64_t>(scale * static_cast<double>(position));
            int64_t remaining = expectedLen < 0 ? left : expectedLen - done;
            // Remembers that a report left something outstanding; only then is the closing report
            // with 0 remaining sent after the loop.
            if (remaining != 0) progressSent = true;
            goOn = NotifyDownloadProgress(localPath.c_str(), MendrelClampInt(done), MendrelClampInt(remaining), QueueSize());
        }
        if (!goOn) {
            // The part received so far stays on disk, where a later RecoverFromURL can continue
            // it.
            CloseFile(file);
            return MENDRELRESULT_CANCELLED;
        }
    }
    // Closing comes before any verdict: late write errors show up here, and RecoverFromURL may
    // delete and recreate the same path next.
    if (int e = CloseDownloadedFile(file, localPath)) return WriteFailure(e, localPath);
    if (readFailed && readError == HTTPERR_OPERATION_CANCELLED && MendrelIsAborted())
        return MENDRELRESULT_CANCELLED;
    // What is left of a guessed length says nothing about missing bytes.
    if (lengthGuessed) left = 0;
    // Without a declared length, a file whose length is known must still arrive whole.
    if (lengthGuessed && expectedLen >= 0 && lenMax <= 0 && static_cast<int64_t>(start + position) < expectedLen)
        left = expectedLen - static_cast<int64_t>(start + position);
    // A resumed file must end where the server says the whole file ends.
    if (!lengthGuessed && lenMax <= 0 && declaredTotal >= 0 &&
        static_cast<int64_t>(start + position) != declaredTotal && left <= 0)
        left = declaredTotal - static_cast<int64_t>(start + position);
    // With a declared length a failed read matters only if bytes are missing: 600 announced and
    // 200 received leave 400. Without one, any failed read counts, as nothing else shows where the
    // body ends.
    if (left > 0 || (readFailed && lengthGuessed)) {
        if (readFailed) LogInternetError("InternetReadFile", readError);
        MendrelLog("Error: Unexpected download termination (rcvd %llu but expected %llu, last bytes-read=%u): %s",
                   static_cast<unsigned long long>(position),
                   static_cast<unsigned long long>(position + static_cast<uint64_t>(left > 0 ? left : 0)),
                   static_cast<unsigned>(lastRead), localPath.c_str());
        return MENDRELRESULT_DOWNLOADTRUNCATED;
    }
    if (progressSent) {
        if (!NotifyDownloadProgress(localPath.c_str(), MendrelClampInt(expectedLen), 0, QueueSize()))
            return MENDRELRESULT_CANCELLED;
    }
    return MENDRELRESULT_OK;
}

// Continues a partly present file, or fetches it whole when there is none. With expectedIsExact
// set, expectedLen must not be negative, since it is compared as an unsigned number below.
EMendrelResult CDownloader::RecoverFromURL(const std::string& url, const std::string& localPath, long expectedLen,
                                           uint32_t flushEvery, bool expectedIsExact) {
    MendrelLogVerbose("CPatchManager::RecoverFromURL: URL=\"%s\", local=\"%s\"", url.c_str(), localPath.c_str());
    // Catches a file that exists but cannot be written; otherwise the failed open below would look
    // the same as a missing file.
    if (MendrelFileExists(localPath) && !MendrelCanReadWrite(localPath)) {
        MendrelLog("Error: Cannot write file: %s", localPath.c_str());
        return NotifyFileError(MENDRELRESULT_FILECREATE, localPath.c_str()) ? MENDRELRESULT_FILECREATE
                                                                             : MENDRELRESULT_CANCELLED;
    }
    FILE* f = MendrelFileOpen(localPath, "r+b");
    uint32_t present = 0;
    // Declared at this level because DownloadFromURL goes on writing through it and closes the
    // stream before this function returns.
    std::unique_ptr<char[]> fileBuffer;
    if (f) {
        fileBuffer.reset(new (std::nothrow) char[kFileBufferSize]);
        // setvbuf has to come before any other operation on the stream, so it precedes the seek.
        if (fileBuffer) std::setvbuf(f, fileBuffer.get(), _IOFBF, kFileBufferSize);
        long pos = -1;
        if (std::fseek(f, 0, SEEK_END) != 0) {
            MendrelLog("Error: fseek failed on file: %s", localPath.c_str());
            CloseFile(f);
            if (!NotifyFileError(MENDRELRESULT_FILEOPEN, localPath.c_str())) return MENDRELRESULT_FILEOPEN;
            if (!NotifyResumeDownload(localPath.c_str())) return MENDRELRESULT_CANCELLED;
        } else if ((pos = std::ftell(f)) < 0) {
            MendrelLog("Error: ftell failed on file: %s", localPath.c_str());
            CloseFile(f);
            if (!NotifyFileError(MENDRELRESULT_FILEOPEN, localPath.c_str())) return MENDRELRESULT_CANCELLED;
            return NotifyResumeDownload(localPath.c_str()) ? MENDRELRESULT_FILEOPEN : MENDRELRESULT_CANCELLED;
        } else if (static_cast<uint64_t>(pos) > UINT32_MAX) {
            // Larger than any length a control file can state: start again.
            CloseFile(f);
            MendrelDeleteFile(localPath);
        } else {
            // The seek has left the stream at its end, so the body is appended without a further
            // seek.
            present = static_cast<uint32_t>(pos);
            MendrelLogVerbose("first %u bytes already present for file: %s", present, localPath.c_str());
        }
    }
    // A file of exactly the expected length passes this test and is asked for from its end on; if
    // the server refuses that range, the whole file is fetched below.
    if (expectedIsExact && present > static_cast<uint64_t>(expectedLen)) {
        // Longer than the file can be: not a part of it.
        CloseFile(f);
        MendrelDeleteFile(localPath);
        present = 0;
    }
    // A null f with present 0 makes this a plain full download. Otherwise f belongs to
    // DownloadFromURL from here on.
    EMendrelResult r = DownloadFromURL(url, localPath, expectedLen, f, present, -1, flushEvery, expectedIsExact);
    // The second attempt passes no file and start 0, so no range is sent. Its result is final;
    // there is no third attempt. Other failures, such as a 404 or a cancel, are returned without a
    // retry.
    if (r == MENDRELRESULT_RANGENOTSATISFIED) {
        MendrelLog("Range satisfy denied for file (org len %u): %s (will attempt complete download)",
                   present, localPath.c_str());
        MendrelDeleteFile(localPath);
        r = DownloadFromURL(url, localPath, expectedLen, nullptr, 0, -1, kDefaultFlush, expectedIsExact);
    } else if (r == MENDRELRESULT_DOWNLOADTRUNCATED) {
        MendrelLog("Unexpected partial download on file: %s (will attempt complete download)", localPath.c_str());
        MendrelDeleteFile(localPath);
        r = DownloadFromURL(url, localPath, expectedLen, nullptr, 0, -1, flushEvery, expectedIsExact);
    }
    return r;
}
