/*
 * Packs a file into a gzip stream and unpacks it again, to a file or to memory. The stream's
 * content starts with four bytes holding the source's modification time, and the file's data
 * follows. The exported and internal entry points share two templates and differ in how the cancel
 * flag is read. Each reader goes through OpenCompressed and then ReadTimestamp before it touches
 * the data, since the stamp comes first in the same stream. Once an output file is open, a failure
 * or cancel closes both handles and deletes that output.
 */
#include "mendrel/mendrelz.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr size_t kPiece = 4096;
constexpr size_t kMemoryPiece = 65536;
// Bytes of output between progress calls. Full pieces of 4096 give the first call after 245 of
// them, at 1003520 bytes, as 244 make just 999424.
constexpr long kReportEvery = 999999;

// A null pointer can go neither into std::string nor to %s, so it reads as an empty path.
const char* Str(const char* s) { return s ? s : ""; }

// zlib's error number and text of a gzip handle (or of errno when there is none).
void GzError(gzFile gz, int& num, const char*& text)
{
    num = Z_ERRNO;
    text = nullptr;
    if (gz)
        text = gzerror(gz, &num);
    // zlib leaves file system errors to errno. With Z_OK its text is empty, so errno's text is
    // taken there too while num stays Z_OK; ReadTimestamp replaces that text for a stream that
    // just ended.
    if (num == Z_ERRNO || !text || !*text)
        text = strerror(errno);
}

bool NotFound(int err) { return err == ZQFILEERR_FILENOTFOUND || err == ZQFILEERR_PATHNOTFOUND; }

bool MakeDirectoryFor(const char* path)
{
    std::string dir = Mendrel_GetDirectoryFromPath(path);
    if (dir.empty())
        return true;
    return Mendrel_MakeDirectory(dir, false);
}

// Opens a compressed file for reading. Input that is no gzip stream at all is refused: zlib
// would otherwise hand it through as it stands.
gzFile OpenCompressed(const char* src, char tag, EMendrelResult& result)
{
    std::string native = ZQNativePath(Str(src));
    // Cleared so that an open which fails without setting errno does not log an older error.
    errno = 0;
    gzFile gz = MendrelGzOpen(Str(src), "rb");
    if (!gz) {
        int err = errno;
        CZQFileInfo info;
        bool missing = !MendrelGetFileInfo(Str(src), info);
        MendrelLog("Error: (%d - %s) (%c) opening compressed file: %s", Z_ERRNO, strerror(err), tag, Str(src));
        result = missing ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEOPEN;
        return nullptr;
    }
    // zlib takes a buffer size only before the first read, so this precedes gzgetc.
    gzbuffer(gz, 64 * 1024);
    // gzdirect() needs the header looked at first. An empty input falls through to the
    // time-stamp read, which fails on it.
    int c = gzgetc(gz);
    if (c != -1) {
        // The byte goes back because it is the first of the time stamp.
        gzungetc(c, gz);
        if (gzdirect(gz)) {
            MendrelLog("Error: (%d - %s) (%c) opening compressed file: %s", Z_DATA_ERROR,
                       "not a compressed file", tag, Str(src));
            gzclose(gz);
            result = MENDRELRESULT_FILEOPEN;
            return nullptr;
        }
    }
    result = MENDRELRESULT_OK;
    return gz;
}

// Reads the 4-byte time stamp; false when the stream ends or fails before it.
bool ReadTimestamp(gzFile gz, const char* src, unsigned long& stamp)
{
    unsigned char b[4];
    int n = gzread(gz, b, 4);
    if (n != 4) {
        int num;
        const char* text;
        GzError(gz, num, text);
        // Content of fewer than four bytes in a complete stream gives a short count with no zlib
        // error, so the reason is named here.
        if (n >= 0 && num == Z_OK)
            text = "unexpected end of file";
        MendrelLog("Error: Uncompress/read error %d (%s) reading timestamp for file: %s", num, text, Str(src));
        return false;
    }
    // Highest byte first, whatever the machine's own order: 0, 0, 1, 2 gives 256 + 2 = 258.
    stamp = (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
    return true;
}

// Cancel is any callable returning bool, asked before each piece. outLen is set on success alone,
// to the size of the compressed file.
template <class Cancel>
EMendrelResult CompressZ(const char* src, const char* dst, long& outLen, Cancel cancelled)
{
    FILE* in = MendrelFileOpen(Str(src), "rb");
    if (!in) {
        int err = MendrelFileLastError();
        MendrelLog("Error (%s) opening file:  %s", strerror(errno), Str(src));
        return NotFound(err) ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEOPEN;
    }
    CZQFileInfo srcInfo;
    MendrelGetFileInfo(Str(src), srcInfo);

    std::string native = ZQNativePath(Str(dst));
    gzFile gz = MendrelGzOpen(Str(dst), "wb");
    // The folder may be missing, so it is made and the open tried once more. In the result a full
    // disk takes precedence over the folder or create code.
    if (!gz) {
        if (!MakeDirectoryFor(dst)) {
            MendrelLog("Error: Unable to create subdirectories for: %s", Str(dst));
            fclose(in);
            return MendrelCreateFailure(MENDRELRESULT_DIRCREATE);
        }
        gz = MendrelGzOpen(Str(dst), "wb");
        if (!gz) {
            MendrelLog("Error: (%d - %s)(a) opening compressed file: %s", Z_ERRNO, strerror(errno), Str(dst));
            fclose(in);
            return MendrelCreateFailure();
        }
    }

    // Closes before deleting and keeps the first error. It must not be used after the loop, where
    // both handles are already closed and a second close would be undefined.
    auto failWith = [&](EMendrelResult r) {
        gzclose(gz);
        fclose(in);
        MendrelDeleteFile(Str(dst));
        return r;
    };

    // Keeps the low 32 bits, unsigned, so times up to 4294967295 survive. A stamp of 0 tells
    // UncompressZ to leave the output's time alone.
    uint32_t stamp = static_cast<uint32_t>(srcInfo.m_modifyTime);
    unsigned char b[4] = {static_cast<unsigned char>(stamp >> 24), static_cast<unsigned char>(stamp >> 16),
                          static_cast<unsigned char>(stamp >> 8), static_cast<unsigned char>(stamp)};
    if (gzwrite(gz, b, 4) != 4) {
        int num;
        const char* text;
        GzError(gz, num, text);
        MendrelLog("Error: (%d - %s) writing compressed file timestamp: %s", num, text, Str(dst));
        return failWith(MENDRELRESULT_FILEWRITE);
    }

    char buf[kPiece];
    bool cancel = false;
    for (;;) {
        if (cancelled()) {
            cancel = true;
            break;
        }
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n == 0) {
            // fread returns 0 at the end and on an error alike; ferror tells them apart.
            if (ferror(in)) {
                int err = errno;
                MendrelLog("Error: Read error %d (%s) on file: %s", err, strerror(err), Str(src));
                return failWith(MENDRELRESULT_FILEREAD);
            }
            break;
        }
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            int num;
            const char* text;
            GzError(gz, num, text);
            MendrelLog("Error: (%d - %s) writing compressed file: %s", num, text, Str(dst));
            return failWith(MENDRELRESULT_FILEWRITE);
        }
    }
    fclose(in);
    int closed = gzclose(gz);
    // Tested before the close result, so a cancelled run reports the cancel even if the last write
    // failed.
    if (cancel) {
        MendrelLogVerbose("Cancelled by user.  Removing: %s", Str(dst));
        MendrelDeleteFile(Str(dst));
        return MENDRELRESULT_CANCELLED;
    }
    if (closed != Z_OK) {
        // The last compressed bytes are written at close.
        MendrelLog("Error: (%d - %s) writing compressed file: %s", closed, strerror(errno), Str(dst));
        MendrelDeleteFile(Str(dst));
        return MENDRELRESULT_FILEWRITE;
    }
    uint64_t size = 0;
    MendrelGetFileSize(Str(dst), size);
    outLen = static_cast<long>(size);
    return MENDRELRESULT_OK;
}

// A null notifyName turns off both the progress calls and the length limit; a negative expectedLen
// turns off the limit alone. outLen receives the number of content bytes, without the four of the
// stamp.
template <class Cancel>
EMendrelResult UncompressZ(const char* src, const char* dst, long& outLen, Cancel cancelled,
                           const char* notifyName, long expectedLen)
{
    EMendrelResult result;
    gzFile gz = OpenCompressed(src, 'c', result);
    if (!gz)
        return result;

    EMendrelResult openFailure = MENDRELRESULT_OK;
    FILE* out = MendrelFileOpenMakingFolder(Str(dst), "wb", openFailure);
    if (!out) {
        MendrelLog("Error: Unable to create output file: %s", Str(dst));
        gzclose(gz);
        return openFailure;
    }

    auto failWith = [&](EMendrelResult r) {
        gzclose(gz);
        fclose(out);
        MendrelDeleteFile(Str(dst));
        return r;
    };

    unsigned long stamp = 0;
    if (!ReadTimestamp(gz, src, stamp))
        return failWith(MENDRELRESULT_FILEREAD);

    char buf[kPiece];
    long written = 0;
    long lastReport = 0;
    bool cancel = false;
    for (;;) {
        if (cancelled()) {
            cancel = true;
            break;
        }
        // With a known final length, never more than one byte past it is read: a stream that
        // expands beyond it is stopped there, however far it would go.
        unsigned want = sizeof buf;
        // With expectedLen 5000 the first read asks for 4096 and the second for 5000 - 4096 + 1 =
        // 905. If all 905 arrive, written is 5001 and the check below refuses the file. At exactly
        // 5000 the next read asks for 1, never 0, since a read of 0 bytes would look like the end.
        if (notifyName && expectedLen >= 0 && expectedLen - written + 1 < static_cast<long>(want))
            want = static_cast<unsigned>(expectedLen - written + 1);
        int n = gzread(gz, buf, want);
        if (n < 0) {
            int num;
            const char* text;
            GzError(gz, num, text);
            MendrelLog("Error: Uncompress/read error %d (%s) on file: %s", num, text, Str(src));
            return failWith(MENDRELRESULT_FILEREAD);
        }
        if (n == 0) {
            // A stream cut short ends without its trailer: zlib reports it only here.
            int num;
            const char* text = gzerror(gz, &num);
            if (num != Z_OK) {
                MendrelLog("Error: Uncompress/read error %d (%s) on file: %s", num, text, Str(src));
                return failWith(MENDRELRESULT_FILEREAD);
            }
            break;
        }
        if (fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            int err = errno;
            MendrelLog("Error: Write error to file: %s (%s)", Str(dst), strerror(err));
            return failWith(MendrelWriteFailure(err));
        }
        written += n;
        // The run knows the final length: more output than that is a corrupt or hostile file,
        // stopped before it fills the disk.
        if (notifyName && expectedLen >= 0 && written > expectedLen) {
            // Only an excess fails here; shorter output ends with OK and its real count in outLen.
            MendrelLog("Error: Uncompressed data exceeds expected length (%ld) for file: %s", expectedLen, Str(src));
            return failWith(MENDRELRESULT_DIGESTCHECKFAILED);
        }
        if (notifyName && written - lastReport > kReportEvery) {
            lastReport = written;
            if (!NotifyApplyProgress(notifyName, MENDRELAPPLY_UNCOMPRESS, written, expectedLen - written, src)) {
                gzclose(gz);
                fclose(out);
                MendrelLogVerbose("Mendrel_UncompressZ: User cancelled in NotifyApplyProgress. Removing %s", Str(dst));
                MendrelDeleteFile(Str(dst));
                return MENDRELRESULT_CANCELLED;
            }
        }
    }
    gzclose(gz);
    // Buffered output may reach the file only now, so a full disk can first show here. This is
    // tested ahead of the cancel, unlike in CompressZ.
    if (fclose(out) != 0) {
        int err = errno;
        MendrelLog("Error: Write error to file: %s (%s)", Str(dst), strerror(err));
        MendrelDeleteFile(Str(dst));
        return MendrelWriteFailure(err);
    }
    if (cancel) {
        MendrelLogVerbose("cancelled by user.  removing: %s", Str(dst));
        MendrelDeleteFile(Str(dst));
        return MENDRELRESULT_CANCELLED;
    }
    // Set after the file is closed, so the last buffered write cannot move the time again.
    if (stamp != 0)
        MendrelSetFileTimes(Str(dst), static_cast<time_t>(stamp), static_cast<time_t>(stamp));
    outLen = written;
    // Reports the full length with nothing left, so a file too short for the periodic calls still
    // gets one. A cancel even here removes the finished file.
    if (notifyName &&
        !NotifyApplyProgress(notifyName, MENDRELAPPLY_UNCOMPRESS, expectedLen, 0, src)) {
        MendrelLogVerbose("Mendrel_UncompressZ: User cancelled in final NotifyApplyProgress. Removing %s", Str(dst));
        MendrelDeleteFile(Str(dst));
        return MENDRELRESULT_CANCELLED;
    }
    return MENDRELRESULT_OK;
}

} // namespace

EMendrelResult MendrelCompressZ(const char* src, const char* dst, long& outLen,
                                const std::atomic<bool>& cancel)
{
    // Captured by reference, so each call reads the flag as it stands then.
    return CompressZ(src, dst, outLen, [&] { return cancel.load(); });
}

EMendrelResult MendrelUncompressZ(const char* src, const char* dst, long& outLen,
                                  const std::atomic<bool>& cancel, const char* notifyName,
                                  long expectedLen)
{
    return UncompressZ(src, dst, outLen, [&] { return cancel.load(); }, notifyName, expectedLen);
}

MENDREL_EXPORT EMendrelResult Mendrel_CompressZ(const char* src, const char* dst, long& outLen,
                                                volatile bool& cancel)
{
    return CompressZ(src, dst, outLen, [&] { return static_cast<bool>(cancel); });
}

MENDREL_EXPORT EMendrelResult Mendrel_UncompressZ(const char* src, const char* dst, long& outLen,
                                                  volatile bool& cancel, const char* notifyName,
                                                  long expectedLen)
{
    return UncompressZ(src, dst, outLen, [&] { return static_cast<bool>(cancel); }, notifyName,
                       expectedLen);
}

// Reads the whole content into memory. On success *buffer is a malloc block that passes to the
// caller, to be released with free. On failure *buffer and len are left alone, though timestamp
// may already be set.
MENDREL_EXPORT EMendrelResult Mendrel_UncompressZ(const char* src, char** buffer, long& len,
                                                  long& timestamp)
{
    EMendrelResult result;
    gzFile gz = OpenCompressed(src, 'b', result);
    if (!gz)
        return result;
    unsigned long stamp = 0;
    if (!ReadTimestamp(gz, src, stamp)) {
        gzclose(gz);
        return MENDRELRESULT_FILEREAD;
    }
    timestamp = static_cast<long>(stamp);

    std::string content;
    char piece[kMemoryPiece];
    for (;;) {
        int n = gzread(gz, piece, sizeof piece);
        int num = Z_OK;
        const char* text = n <= 0 ? gzerror(gz, &num) : nullptr;
        // No bytes with Z_OK is the true end; no bytes with another code is a stream cut short or
        // damaged.
        if (n < 0 || (n == 0 && num != Z_OK)) {
            if (num == Z_ERRNO)
                text = strerror(errno);
            MendrelLog("Error: Uncompress/read error %d (%s) on file: %s", num, text, Str(src));
            gzclose(gz);
            return MENDRELRESULT_FILEREAD;
        }
        if (n == 0)
            break;
        // Checked before the append, so content never grows past the limit; exactly the limit is
        // accepted.
        if (content.size() + static_cast<size_t>(n) > static_cast<size_t>(MENDREL_MAX_Z_MEMORY)) {
            MendrelLog("Error: Out of memory allocating buffer space (len=%d) for file: %s",
                       static_cast<int>(content.size() + n), Str(src));
            gzclose(gz);
            return MENDRELRESULT_OUTOFMEMORY;
        }
        try {
            content.append(piece, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            MendrelLog("Error: Out of memory!");
            gzclose(gz);
            return MENDRELRESULT_OUTOFMEMORY;
        }
    }
    gzclose(gz);
    // One byte more than the content, so an empty file still gets a buffer of its own.
    char* out = static_cast<char*>(malloc(content.size() + 1));
    if (!out) {
        MendrelLog("Error: Out of memory allocating buffer space (len=%d) for file: %s",
                   static_cast<int>(content.size()), Str(src));
        return MENDRELRESULT_OUTOFMEMORY;
    }
    memcpy(out, content.data(), content.size());
    // The closing zero is not counted: 3 bytes of content take a block of 4 and give len 3.
    out[content.size()] = 0;
    *buffer = out;
    len = static_cast<long>(content.size());
    return MENDRELRESULT_OK;
}
