/*
 * Packs crash files into one ZIP archive through minizip, with all archive output going to a
 * descriptor that minizip itself never closes. Both public functions end in CreateReportOn, which
 * empties the descriptor, hands minizip the Fd callbacks and passes the open archive to
 * FillReport. FillReport settles the list of names, may write a generated diagnostic report as the
 * first member, then lets AddFile copy the files one after another. minizip has one member open at
 * a time, so a member must be closed before the next begins. A file that cannot be added does not
 * fail the archive; its name is just not reported back.
 */
#include "libzqccrservices/reportfile.h"

#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <ctime>
#include <memory>

#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqccrservices/zqassert.h"
#include "platform/files/zqfiles.h"

namespace {

constexpr size_t kCopyBlock = 4096;
constexpr const char* kGeneratedDxDiagName = "DXDiagOutput.txt";
constexpr const char* kAutogenName = "ccr_autogen.txt";

zip_fileinfo MemberInfo(const std::tm& local)
{
    zip_fileinfo info{};
    info.tmz_date.tm_sec = local.tm_sec;
    info.tmz_date.tm_min = local.tm_min;
    info.tmz_date.tm_hour = local.tm_hour;
    info.tmz_date.tm_mday = local.tm_mday;
    info.tmz_date.tm_mon = local.tm_mon;
    // std::tm counts years from 1900, while this field takes the full year: 124 becomes 2024. The
    // month is copied unchanged because both structures count it from 0.
    info.tmz_date.tm_year = local.tm_year + 1900;
    return info;
}

// After success the archive has this member open, and the caller must end it with
// zipCloseFileInZip. The large flag asks for the zip64 form, which has to be chosen before the
// first byte is written.
bool OpenMember(zipFile zipP, const std::string& name, const std::tm& local, bool large)
{
    zip_fileinfo info = MemberInfo(local);
    return zipOpenNewFileInZip64(zipP, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, large ? 1 : 0) == ZIP_OK;
}

// Sends diagnostic text into whichever member is open in the archive, so it may be used only
// between OpenMember and zipCloseFileInZip. It borrows the archive handle and does not close it.
class CMemberSink : public IDxDiagSink
{
public:
    explicit CMemberSink(zipFile zipP) : m_zipP(zipP) {}
    bool Write(const char* data, size_t size) override
    {
        return zipWriteInFileInZip(m_zipP, data, static_cast<unsigned>(size)) == ZIP_OK;
    }
    zipFile m_zipP;
};

void WriteDxDiagToReport(zipFile zipP, const std::tm& local)
{
    if (!OpenMember(zipP, kGeneratedDxDiagName, local, false))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to add file \"%s\" to CCR report file.\n", kGeneratedDxDiagName);
        return;
    }
    CMemberSink sink(zipP);
    // With true, root keys that are missing from the provider's tree are noted in the text as
    // well.
    WriteDxDiag(sink, true);
    zipCloseFileInZip(zipP);
}

// Whether the working directory holds an entry of that name, of whatever kind (a link not followed).
bool EntryExists(const char* nameP)
{
    struct stat st;
    return lstat(nameP, &st) == 0;
}

// False both for a missing name and for one that is a link or directory; FillReport asks
// EntryExists to tell these apart, so that only the second kind is logged.
bool IsRegularEntry(const char* nameP)
{
    struct stat st;
    return lstat(nameP, &st) == 0 && S_ISREG(st.st_mode);
}

void LogRefused(const std::string& name, const std::string& archivePath)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
           "Left file \"%s\" out of report file named \"%s\": not a regular file reached without a link.\n",
           name.c_str(), archivePath.c_str());
}

// One file into its member; true when all of its bytes went in.
bool AddFile(zipFile zipP, const std::string& name, const std::string& archivePath, const std::string& dumpFolder)
{
    // Names may carry the system's backslashes; the member keeps the name as given. Only a regular
    // file reached without a link is read: a planted link would send what it points to.
    bool notRegular = false;
    // The unique_ptr closes the input on each return below. notRegular separates a refused entry,
    // which is logged, from another failure to open, which returns false without a log line here.
    std::unique_ptr<FILE, int (*)(FILE*)> inputP(
        OpenRegularFileBelow(ZQNativePath(dumpFolder).c_str(), ZQNativePath(name).c_str(), "rb", &notRegular), fclose);
    if (!inputP)
    {
        if (notRegular)
            LogRefused(name, archivePath);
        return false;
    }
    struct stat st;
    std::tm local{};
    // The details are taken from the open descriptor and not from the name, so size and time
    // belong to the very file being read even if the name is replaced meanwhile.
    if (fstat(fileno(inputP.get()), &st) != 0 || !localtime_r(&st.st_mtime, &local))
        return false;
    // A size of 4294967295 bytes or more does not fit the plain 32-bit size fields, where that
    // value itself marks a zip64 entry, so such members get the zip64 form.
    if (!OpenMember(zipP, name, local, static_cast<uint64_t>(st.st_size) >= 0xffffffffull))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to add file \"%s\" to report file named \"%s\".\n", name.c_str(),
               archivePath.c_str());
        return false;
    }
    char buffer[kCopyBlock];
    uint64_t copied = 0;
    bool whole = true;
    for (;;)
    {
        // A 10000-byte file arrives as 4096, 4096 and 1808 bytes, then 0. Zero means either the
        // end or a read error, which only ferror can tell apart.
        size_t n = fread(buffer, 1, sizeof buffer, inputP.get());
        if (n == 0)
        {
            if (ferror(inputP.get()))
            {
                ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
                       "Read file error for file \"%s\" being added to report file named \"%s\".\n", name.c_str(),
                       archivePath.c_str());
                whole = false;
            }
            else
            {
                ZQ_ASSERT(feof(inputP.get()));
            }
            break;
        }
        if (zipWriteInFileInZip(zipP, buffer, static_cast<unsigned>(n)) != ZIP_OK)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to add file \"%s\" to report file named \"%s\".\n",
                   name.c_str(), archivePath.c_str());
            whole = false;
            break;
        }
        copied += n;
    }
    // The member is closed even after a failed copy, so that the next one can be opened. Closing
    // also flushes the remaining compressed data, so it can fail although the writes before it
    // succeeded.
    if (zipCloseFileInZip(zipP) != ZIP_OK)
        whole = false;
    // A file that grew or shrank while it was copied is not the file that was reported.
    return whole && copied == static_cast<uint64_t>(st.st_size);
}

// Written through the caller's descriptor: minizip's file functions over fd, which is never closed here.
struct SFdStream
{
    int m_fd;
    // Once set it stays set for the life of the stream, and FdError reports it to minizip.
    bool m_error = false;
};

// Copies the descriptor out of opaque and ignores the file name. The nothrow form keeps an
// exception from passing through minizip's C code; a null result makes zipOpen2_64 fail instead.
voidpf ZCALLBACK FdOpen(voidpf opaque, const void*, int) { return new (std::nothrow) SFdStream{*static_cast<int*>(opaque)}; }

uLong ZCALLBACK FdRead(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto* streamP = static_cast<SFdStream*>(stream);
    uLong done = 0;
    while (done < size)
    {
        const ssize_t n = read(streamP->m_fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and only shortens the count returned; a negative result also
        // marks the stream as failed.
        if (n <= 0)
        {
            streamP->m_error |= n < 0;
            break;
        }
        done += static_cast<uLong>(n);
    }
    return done;
}

uLong ZCALLBACK FdWrite(voidpf, voidpf stream, const void* buffer, uLong size)
{
    auto* streamP = static_cast<SFdStream*>(stream);
    uLong done = 0;
    while (done < size)
    {
        // write may take only part of the data: if 3000 of 4096 bytes go out, the next round sends
        // the other 1096. A call interrupted by a signal is repeated, and a total below size tells
        // minizip that the write failed.
        const ssize_t n = write(streamP->m_fd, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            streamP->m_error = true;
            break;
        }
        done += static_cast<uLong>(n);
    }
    return done;
}

ZPOS64_T ZCALLBACK FdTell(voidpf, voidpf stream)
{
    const off_t at = lseek(static_cast<SFdStream*>(stream)->m_fd, 0, SEEK_CUR);
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

// minizip goes back to a member's header to fill in its checksum and sizes when the member is
// closed, so the descriptor must be seekable. The result is 0 or -1, not the new position as with
// lseek.
long ZCALLBACK FdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return lseek(static_cast<SFdStream*>(stream)->m_fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

int ZCALLBACK FdClose(voidpf, voidpf stream)
{
    // Frees only the stream record; the descriptor still belongs to the caller.
    delete static_cast<SFdStream*>(stream);
    return 0;
}

int ZCALLBACK FdError(voidpf, voidpf stream) { return static_cast<SFdStream*>(stream)->m_error ? 1 : 0; }

bool FillReport(zipFile zipP, const SReportOptions& options, const std::vector<std::string>& files,
                const std::string& archiveName, std::vector<std::string>* addedP)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    // One member per name: a file listed twice (a description that is also a companion) goes in once.
    std::vector<std::string> members;
    // Names are compared exactly as given, before ZQNativePath is applied. A linear search keeps
    // the caller's order, which is also the order of the members.
    for (const std::string& name : files)
        if (std::find(members.begin(), members.end(), name) == members.end())
            members.push_back(name);
    // Whatever stands under these names is judged when it is read (and a link is left out, logged).
    if (EntryExists(kAutogenName) && std::find(members.begin(), members.end(), kAutogenName) == members.end())
        members.push_back(kAutogenName);
    if (options.m_flags & CCR_OPTION_DXDIAG)
    {
        // A report file that is a link or no file is left out; the generated report takes its place.
        const std::string reportName = g_CCRDxDiagVar.GetValue();
        if (IsRegularEntry(ZQNativePath(reportName).c_str()))
        {
            if (std::find(members.begin(), members.end(), reportName) == members.end())
                members.push_back(reportName);
        }
        else
        {
            if (EntryExists(ZQNativePath(reportName).c_str()))
                LogRefused(reportName, archiveName);
            // Written before the loop below opens other members. The generated member has no file
            // behind it, so its name is not put into addedP.
            WriteDxDiagToReport(zipP, local);
        }
    }

    for (const std::string& name : members)
        if (AddFile(zipP, name, archiveName, options.m_dumpFolder) && addedP)
            addedP->push_back(name);

    // Writes the central directory, without which the members cannot be listed, and releases the
    // stream through FdClose.
    if (zipClose(zipP, nullptr) != ZIP_OK)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to create report file named \"%s\".\n", archiveName.c_str());
        return false;
    }
    return true;
}

// The archive written through archiveFd; name is the one its log lines give it.
bool CreateReportOn(const SReportOptions& options, const std::vector<std::string>& files, int archiveFd,
                    const std::string& name, std::vector<std::string>* addedP)
{
    // Without the truncation, a 5000-byte archive written over an old one of 9000 bytes would
    // leave 4000 stale bytes behind its end. lseek returns the new position, so 0 is success here;
    // a descriptor that cannot seek, such as a pipe, is refused.
    if (archiveFd < 0 || ftruncate(archiveFd, 0) != 0 || lseek(archiveFd, 0, SEEK_SET) != 0)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to create report file named \"%s\".\n", name.c_str());
        return false;
    }
    // FdOpen reads this through opaque during zipOpen2_64 and keeps its own copy of the number.
    int fd = archiveFd;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &FdOpen;
    functions.zread_file = &FdRead;
    functions.zwrite_file = &FdWrite;
    functions.ztell64_file = &FdTell;
    functions.zseek64_file = &FdSeek;
    functions.zclose_file = &FdClose;
    functions.zerror_file = &FdError;
    functions.opaque = &fd;
    zipFile zipP = zipOpen2_64(name.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zipP)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to create report file named \"%s\".\n", name.c_str());
        return false;
    }
    return FillReport(zipP, options, files, name, addedP);
}

} // namespace

bool CreateReportFile(const SReportOptions& options, const std::vector<std::string>& files,
                      const std::string& archivePath, std::vector<std::string>* addedP)
{
    // Made new under the file rule, then written through its descriptor like the upload's archive.
    FILE* fileP = OpenRegularFile(archivePath.c_str(), "w+b", nullptr);
    if (!fileP)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to create report file named \"%s\".\n", archivePath.c_str());
        return false;
    }
    const bool ok = CreateReportOn(options, files, fileno(fileP), archivePath, addedP);
    // fclose stands first so that the file is closed even when ok is false.
    return fclose(fileP) == 0 && ok;
}

bool CreateReportFileOn(const SReportOptions& options, const std::vector<std::string>& files, int archiveFd,
                        std::vector<std::string>* addedP)
{
    // The fixed name serves the log lines; the callbacks never open anything by it.
    return CreateReportOn(options, files, archiveFd, "(upload archive)", addedP);
}
