/*
 * Packs a crash report into an archive and posts it to the crash server as a multipart form, then
 * deletes or moves the reported files that the archive took in. The thread object creates the
 * archive, lets a helper thread do the packing, sending and judging through Upload(), and hands
 * one result to the owner. The archive descriptor runs through all of it: the report writer fills
 * it, the boundary and size are taken from it, and the body source streams it between the form's
 * prefix and suffix. Reported files are touched only after the server has answered with status 200
 * and an accepting result header, so every earlier exit leaves them in place for another attempt.
 */
#include "scathel/uploadthread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqccrservices/reportfile.h"
#include "platform/files/zqfiles.h"
#include "platform/http/httppost.h"
#include "scathel/multipartform.h"
#include "scathel/scathelstrings.h"
#include "scathel/scathelvars.h"

// Shared by all uploads and read without a lock when Upload() sets up its session, so a change
// must be made before the thread starts, as the tests do.
SUploadTimeouts CUploadThread::s_Timeouts;

namespace {

constexpr uint16_t kDefaultPort = 8080;
constexpr const char* kServerUser = "kelp";
constexpr const char* kServerPassword = "kelp";

// "host" or "host:port" (a test's server) into a URL with the upload path.
bool BuildUrl(const std::string& server, const std::string& path, std::string& url)
{
    // A slash, blank, line break or @ in the server text would shift where the URL's host ends or
    // begins, so such text is refused and url stays untouched. The caller turns this into
    // UPLOADRESULT_INTERNETCONNECTFAILED, for example for "bad host/name".
    if (server.empty() || server.find_first_of("/ \t\r\n@") != std::string::npos)
        return false;
    std::string hostPort = server;
    if (server.find(':') == std::string::npos)
        hostPort += ":" + std::to_string(kDefaultPort);
    url = "http://" + hostPort + (path.empty() || path[0] != '/' ? "/" : "") + path;
    return true;
}

// The body: the form's prefix, the archive's bytes read through its descriptor as they are sent,
// the suffix.
class CBodySource
{
public:
    // The descriptor is borrowed: ThreadRun() closes it after Upload() has returned, so this
    // object must not close it.
    CBodySource(std::string prefix, int archiveFd, uint64_t archiveSize, std::string suffix)
        : m_prefix(std::move(prefix)), m_suffix(std::move(suffix)), m_archiveSize(archiveSize), m_fd(archiveFd)
    {
    }
    // Must equal the number of bytes Read() delivers in total, since the sender announces it
    // before the body goes out.
    uint64_t Length() const { return m_prefix.size() + m_archiveSize + m_suffix.size(); }

    // Treats the three pieces as one stream with a single position, and crosses from one piece to
    // the next within a call. It returns fewer bytes than asked only at the end, 0 after that, and
    // SIZE_MAX on failure. With a prefix of 300 bytes, an archive of 1000, a suffix of 50 and a
    // buffer of 512, the calls return 512 (300 + 212), 512, 326 (276 + 50) and 0.
    size_t Read(char* buffer, size_t size)
    {
        size_t out = 0;
        while (out < size)
        {
            if (m_pos < m_prefix.size())
            {
                size_t n = std::min(size - out, static_cast<size_t>(m_prefix.size() - m_pos));
                memcpy(buffer + out, m_prefix.data() + m_pos, n);
                out += n;
                m_pos += n;
            }
            else if (m_pos < m_prefix.size() + m_archiveSize)
            {
                const uint64_t at = m_pos - m_prefix.size();
                // Capped at the size measured before sending, so bytes appended to the archive
                // later could not push the body past its announced length.
                const size_t want = static_cast<size_t>(std::min<uint64_t>(size - out, m_archiveSize - at));
                // pread takes the offset from m_pos and leaves the descriptor's own file position
                // alone, which is why Rewind() needs no seek. A short read is fine, as the loop
                // asks again for the rest.
                const ssize_t n = pread(m_fd, buffer + out, want, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR)
                    continue;
                // The length is promised in the header: an archive that shrank is a failed body.
                if (n <= 0)
                    return SIZE_MAX;
                out += static_cast<size_t>(n);
                m_pos += static_cast<uint64_t>(n);
            }
            else
            {
                uint64_t at = m_pos - m_prefix.size() - m_archiveSize;
                if (at >= m_suffix.size())
                    break;
                size_t n = std::min(size - out, static_cast<size_t>(m_suffix.size() - at));
                memcpy(buffer + out, m_suffix.data() + at, n);
                out += n;
                m_pos += n;
            }
        }
        return out;
    }

    // Lets the sender replay the body from its first byte when it has to send the request again.
    // Resetting the position is enough because none of the three pieces is consumed by reading.
    bool Rewind()
    {
        m_pos = 0;
        return true;
    }

private:
    std::string m_prefix, m_suffix;
    uint64_t m_archiveSize;
    int m_fd;
    uint64_t m_pos = 0;
};

// Ignores case and wants at least one character before the extension: "a.DMP" passes, while ".dmp"
// alone and the description "launcher_3.dmp.txt" do not.
bool IsDumpName(const std::string& name)
{
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dmp") == 0;
}

// Splits at either kind of slash, since dump names may come in both spellings; a path ending in a
// slash gives an empty name.
std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Returns string literals, so the caller frees nothing. Done() writes these names to the log, and
// the tests search for them there.
const char* GetUploadResultName(int result)
{
    switch (result)
    {
    case UPLOADRESULT_SUCCESS: return "UPLOADRESULT_SUCCESS";
    case UPLOADRESULT_ERROR: return "UPLOADRESULT_ERROR";
    case UPLOADRESULT_ZIPNAMEFAILED: return "UPLOADRESULT_ZIPNAMEFAILED";
    case UPLOADRESULT_INTERNETOPENFAILED: return "UPLOADRESULT_INTERNETOPENFAILED";
    case UPLOADRESULT_INTERNETCONNECTFAILED: return "UPLOADRESULT_INTERNETCONNECTFAILED";
    case UPLOADRESULT_HTTPOPENREQUESTFAILED: return "UPLOADRESULT_HTTPOPENREQUESTFAILED";
    case UPLOADRESULT_HTTPSENDREQUESTFAILED: return "UPLOADRESULT_HTTPSENDREQUESTFAILED";
    case UPLOADRESULT_QUERYSTATUSCODEFAILED: return "UPLOADRESULT_QUERYSTATUSCODEFAILED";
    case UPLOADRESULT_POSTFAILED: return "UPLOADRESULT_POSTFAILED";
    case UPLOADRESULT_CUSTOMRESULTQUERYFAILED: return "UPLOADRESULT_CUSTOMRESULTQUERYFAILED";
    case UPLOADRESULT_CREATEREPORTFAILED: return "UPLOADRESULT_CREATEREPORTFAILED";
    case UPLOADRESULT_NODUMPSREAD: return "UPLOADRESULT_NODUMPSREAD";
    default: return "Unknown EUploadResultCode!";
    }
}

// Adds to the base time the seconds the body needs at the floor rate, rounded up. With a base of
// 120 and a rate of 8192, a body of 8192 bytes gives 121 and one of 8193 bytes gives 122.
long CUploadThread::TotalLimitSeconds(const SUploadTimeouts& timeouts, uint64_t bodyBytes)
{
    // A rate of zero or less becomes 1, which keeps the division below defined.
    const uint64_t rate = timeouts.m_totalFloorBytesPerSecond > 0 ? static_cast<uint64_t>(timeouts.m_totalFloorBytesPerSecond) : 1;
    const uint64_t seconds = static_cast<uint64_t>(std::max(timeouts.m_totalBaseSeconds, 1L)) + (bodyBytes + rate - 1) / rate;
    return static_cast<long>(std::min<uint64_t>(seconds, LONG_MAX));
}

CUploadThread::CUploadThread(IUploadOwner* ownerP) : CZQSysThread("CUploadThread"), m_ownerP(ownerP) {}

// The running thread uses this object's members, so destruction blocks until it has ended. The
// flag shortens only the transfer, through the session's cancel check; packing the archive is not
// told of it.
CUploadThread::~CUploadThread()
{
    m_cancel = true;
    Wait();
}

// Both ways out call Done() exactly once, also when no archive could be created, because the owner
// waits for that one result.
int CUploadThread::ThreadRun()
{
    m_ownerP->PostStatus(IDS_COLLECTING);
    // The archive has no name: it is made, written, read and removed through its descriptor, so
    // nothing put under a name in the working folder can take its place.
    const int fd = CreateUnnamedFile(".");
    if (fd < 0)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CUploadThread::ThreadRun(): GetTempFileName failed to get name for zip file with error = %d!\n", errno);
        Done(UPLOADRESULT_ZIPNAMEFAILED);
        return 0;
    }
    // The archive library keeps a large record on the stack; the runtime's threads have 64 KB, so
    // the work runs on a helper thread with the system's default stack.
    int result = UPLOADRESULT_CREATEREPORTFAILED;
    std::thread worker([&] { result = Upload(fd); });
    // The helper writes result and uses fd, both through this frame, so it must have ended before
    // either is read or closed. The descriptor is closed before Done(), so the owner hears the
    // result only once the archive has been let go.
    worker.join();
    close(fd);
    Done(result);
    return 0;
}

// Runs on the helper thread and returns the result code instead of reporting it. The steps are
// ordered so that anything that can fail locally is settled before the owner is told that
// uploading has begun.
int CUploadThread::Upload(int archiveFd)
{
    // The listed files, then the description; a name given twice (a description that is also a
    // companion) goes in once, which the report writer sees to.
    std::vector<std::string> files = m_ownerP->GetDumpFiles();
    const std::string& description = m_ownerP->GetDescriptionPath();
    if (!description.empty())
        files.push_back(description);

    // Below the dump folder the player configured, only what is reached without a link is read and
    // deleted.
    SReportOptions options;
    // Kept in options and used again for the deletion at the end, so reading and deleting follow
    // the same folder even if the variable changes during the transfer.
    options.m_dumpFolder = g_CrashDumpDirVar.GetValue();
    // Receives the names that really went in. Later checks compare them as plain text with the
    // listed names, so both sides must keep the same spelling.
    std::vector<std::string> archived;
    if (!CreateReportFileOn(options, files, archiveFd, &archived))
    {
        // Posting a broken archive would count as a report the server cannot read.
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CUploadThread::ThreadRun(): CreateReportFile failed; nothing is posted and the files stay!\n");
        return UPLOADRESULT_CREATEREPORTFAILED;
    }
    // A report is the dumps: when none of them could be read there is nothing to report, and
    // calling it complete would drop them for good.
    bool anyDumpListed = false, anyDumpRead = false;
    for (const std::string& name : m_ownerP->GetDumpFiles())
    {
        if (!IsDumpName(name))
            continue;
        anyDumpListed = true;
        // One readable dump is enough to go on: with two listed and one unreadable, the report is
        // sent, and the unreadable one stays on disk because it is missing from archived.
        if (std::find(archived.begin(), archived.end(), name) != archived.end())
            anyDumpRead = true;
        else
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
                   "CUploadThread::ThreadRun(): The crash dump %s could not be read; it stays for a later report.\n",
                   name.c_str());
    }
    // When no listed name ends in .dmp, any listed file that was read counts instead. The
    // description never counts, and an empty list ends in UPLOADRESULT_NODUMPSREAD.
    if (!anyDumpListed)
        for (const std::string& name : m_ownerP->GetDumpFiles())
            anyDumpRead |= std::find(archived.begin(), archived.end(), name) != archived.end();
    if (!anyDumpRead)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CUploadThread::ThreadRun(): None of the crash dumps could be read; nothing is posted and the files "
               "stay!\n");
        return UPLOADRESULT_NODUMPSREAD;
    }

    zqhttp::CHttpSession session("Scathel", zqhttp::HTTP_ACCESS_PRECONFIG);
    if (!session.IsOpen())
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): InternetOpen failed with error = %d!\n",
               static_cast<int>(zqhttp::HTTPERR_INTERNAL));
        return UPLOADRESULT_INTERNETOPENFAILED;
    }
    // This is how Cancel() reaches a stalled transfer: the session asks the flag, and Send() then
    // fails like any other broken exchange. Capturing this is fine because the session ends with
    // Upload(), before the destructor's wait can finish.
    session.SetCancelCheck([this] { return m_cancel.load(); });

    std::string url;
    if (!BuildUrl(g_CrashDumpServerVar.GetValue(), g_CrashDumpURLVar.GetValue(), url))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): InternetConnect failed with error = %d!\n",
               static_cast<int>(zqhttp::HTTPERR_INVALID_URL));
        return UPLOADRESULT_INTERNETCONNECTFAILED;
    }

    struct stat archiveInfo;
    std::string boundary;
    // Needs the finished archive: its size becomes part of the announced length, and a multipart
    // boundary must not occur within the data it separates, so it is chosen with the descriptor at
    // hand.
    if (fstat(archiveFd, &archiveInfo) != 0 || !ChooseBoundaryForDescriptor(archiveFd, boundary))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): HttpOpenRequest failed with error = %d!\n",
               errno);
        return UPLOADRESULT_HTTPOPENREQUESTFAILED;
    }
    CMultipartForm form(boundary);
    form.AddField("username", g_UsernameVar.GetValue());
    form.AddField("appname", g_AppNameVar.GetValue());
    form.AddField("appversion", g_AppVersionVar.GetValue());
    // The part carries a fixed file name; the real names travel inside the archive. Fields and
    // file must be set before Prefix() and Suffix() are taken below.
    form.SetFile("userfile", "ignore");
    CBodySource source(form.Prefix(), archiveFd, static_cast<uint64_t>(archiveInfo.st_size), form.Suffix());
    zqhttp::CHttpPostBody body;
    body.m_length = source.Length();
    // Both callbacks hold a reference to source, which therefore has to outlive Send().
    body.m_read = [&source](char* buffer, size_t size) { return source.Read(buffer, size); };
    body.m_rewind = [&source] { return source.Rewind(); };
    zqhttp::CHttpTimeouts timeouts;
    // The limits catch different troubles: the stall limit ends a server that falls silent, while
    // the total limit ends one that keeps dripping bytes and so never counts as stalled.
    timeouts.m_connectSeconds = s_Timeouts.m_connectSeconds;
    timeouts.m_lowSpeedSeconds = s_Timeouts.m_stallSeconds;
    timeouts.m_totalSeconds = TotalLimitSeconds(s_Timeouts, body.m_length);
    session.SetTimeouts(timeouts);

    m_ownerP->PostStatus(IDS_UPLOADING);
    zqhttp::CHttpPost post;
    unsigned long error = 0;
    // Fails only when the exchange itself breaks, by timeout, reset or cancel. An answer such as
    // 404 or 401 counts as sent and is judged by its status below.
    if (!post.Send(session, url, form.ContentTypeHeader(), kServerUser, kServerPassword, body, error))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): HttpSendRequest failed with error = %d!\n",
               static_cast<int>(error));
        return UPLOADRESULT_HTTPSENDREQUESTFAILED;
    }
    unsigned long status = 0;
    if (!post.QueryStatusCode(status))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CUploadThread::ThreadRun(): HttpQueryInfo(HTTP_QUERY_STATUS_CODE) failed with error = %d!\n",
               static_cast<int>(zqhttp::HTTPERR_HEADER_NOT_FOUND));
        return UPLOADRESULT_QUERYSTATUSCODEFAILED;
    }
    // Only 200 will do; other success codes such as 204 are treated as a failed post too.
    if (status != 200)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): POST failed with HTTP status = %d!\n",
               static_cast<int>(status));
        return UPLOADRESULT_POSTFAILED;
    }
    std::string customResult;
    if (!post.QueryHeader("Custom-Form-Result", customResult))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CUploadThread::ThreadRun(): HttpQueryInfo(Custom-Form-Result) failed with error = %d!\n",
               static_cast<int>(zqhttp::HTTPERR_HEADER_NOT_FOUND));
        return UPLOADRESULT_CUSTOMRESULTQUERYFAILED;
    }
    // Only the first character decides: "0" and "0 ok" accept the report, "1" or an empty value
    // refuses it.
    if (customResult.empty() || customResult[0] != '0')
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): Custom-Form-Result indicates failure!\n");
        return UPLOADRESULT_ERROR;
    }

    // Only what reached the server whole leaves this machine's list of pending reports.
    for (const std::string& name : files)
    {
        // The loop walks the listed files rather than the archive's members, so a file the report
        // writer added on its own, such as ccr_autogen.txt, stays on disk.
        if (std::find(archived.begin(), archived.end(), name) == archived.end())
            continue;
        if (g_DeleteUploadedCrashDumpsVar.GetValue())
        {
            // A failed deletion or move is only logged. The server already has the report, so the
            // result remains a success.
            if (!DeleteRegularFileBelow(ZQNativePath(options.m_dumpFolder).c_str(), ZQNativePath(name).c_str(), nullptr))
                ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::ThreadRun(): Failed to delete %s (error %d)!\n",
                       name.c_str(), ZQFileErrorFromErrno(errno));
        }
        else
        {
            MoveDumpToDir(name);
        }
    }
    return UPLOADRESULT_SUCCESS;
}

void CUploadThread::Done(int result)
{
    if (result == UPLOADRESULT_SUCCESS)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CUploadThread::Done(): Upload succeeded!\n");
    else
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_CRITICAL, "CUploadThread::Done(): Upload failed with error = %s (%d)!\n",
               GetUploadResultName(result), result);
    // Runs on the upload thread itself. An owner that destroyed the object inside this call would
    // make the destructor wait for the very thread it runs on.
    m_ownerP->PostUploadComplete(result, this);
}

// Returns true once the file lies in the move folder, including when it was there from the start.
bool CUploadThread::MoveDumpToDir(const std::string& name)
{
    std::string dir = ZQNativePath(g_CrashDumpMoveDirVar.GetValue());
    if (dir.empty())
        dir = ".";
    // Trailing slashes go so that the names built below have a single separator; a lone "/" is
    // kept, as it is the root.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // For "/a/b/c" this creates "/a", "/a/b" and then the folder itself; starting the search at 1
    // skips the root's slash. The results are not checked, because a folder that could not be made
    // shows up as a failed move.
    if (!ZQIsDirectory(dir))
    {
        // Every missing folder on the way, as the shell's move makes them.
        for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
            ZQCreateDirectory(dir.substr(0, slash));
        ZQCreateDirectory(dir);
    }
    // A file already in the folder stays as it is: moving it onto itself would only give it a new
    // name. The folders are compared by identity, whatever the texts that name them.
    const std::string source = ZQNativePath(name);
    const size_t slash = source.find_last_of('/');
    // A bare name lies in the working folder, and "/x.dmp" lies in the root, where cutting at the
    // slash would leave an empty path.
    const std::string sourceDir = slash == std::string::npos ? "." : slash == 0 ? "/" : source.substr(0, slash);
    struct stat dirInfo, sourceDirInfo;
    // Device and inode number together identify a folder, and stat follows links, so "dumplink"
    // pointing to "crashdumps" matches it. If either call fails, the move is tried and reports its
    // own error.
    if (stat(dir.c_str(), &dirInfo) == 0 && stat(sourceDir.c_str(), &sourceDirInfo) == 0 &&
        dirInfo.st_dev == sourceDirInfo.st_dev && dirInfo.st_ino == sourceDirInfo.st_ino)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 3, "CUploadThread::MoveDumpToDir(): %s is already in %s; left where it is.\n",
               name.c_str(), dir.c_str());
        return true;
    }
    const std::string base = BaseName(source);
    const size_t dot = base.rfind('.');
    // Only the last dot splits the name, and a leading dot does not count: "launcher_3.dmp.txt"
    // gives "launcher_3.dmp" and ".txt", while ".hidden" is all stem.
    const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
    // A name already taken in the folder gets a number, as the shell renames on a clash.
    for (int n = 1; n < 1000; ++n)
    {
        // The first try uses the bare name and the second "launcher_3 (2).dmp", so there is never
        // a "(1)". After "(999)" the move gives up.
        const std::string target = dir + "/" + (n == 1 ? base : stem + " (" + std::to_string(n) + ")" + ext);
        if (ZQFileExists(target))
            continue;
        if (ZQMoveFile(name, target))
            return true;
        // Another file system: a copy that must arrive whole before the original goes.
        if (ZQFileLastError() == ZQFILEERR_NOTSAMEDEVICE)
        {
            // The original is deleted only after the copy has succeeded. The loop ends here either
            // way, since another number would not bring the two file systems together.
            if (ZQCopyFile(name, target, true) && ZQDeleteFile(name))
                return true;
            break;
        }
        // The name may have been taken between the check and the move, and then the next number is
        // tried. Any other error would just repeat under each number, so it ends the loop.
        if (ZQFileLastError() != ZQFILEERR_ALREADYEXISTS)
            break;
    }
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CUploadThread::MoveDumpToDir(): Failed to move %s to %s (error %d)!\n",
           name.c_str(), dir.c_str(), ZQFileLastError());
    return false;
}
