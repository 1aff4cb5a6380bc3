/*
 * Implements byte streams over a stdio file, a fixed memory block and a growable vector, and the
 * file operations beside them. Strings, skipping and copying are built on each stream's own Read,
 * Write and Seek, so they inherit its rules for short and empty transfers. The file operations
 * first get a descriptor for the parent folder from OpenParentFolder and then act on the last name
 * relative to it, without following a link there. New content is written under a temporary name
 * and moved into place only when complete. Failures come back as null, false or -1, and cleanup
 * mostly preserves errno for the caller.
 */
#include "libzqbase/zqstream.h"

#include "libzqutil/zqalloc.h"
#include "libzqutil/zqsuballocator.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kCopyPiece = 512;

// The small stream objects come from pools of their own. The pools live for the whole process, so
// a stream released by a static destructor still has its pool. They take their lock: a resource
// loader thread may open streams while the main thread does.
template <class T>
CZQSubAllocator& StreamPool()
{
    static CZQSubAllocator* s_poolP = new CZQSubAllocator(sizeof(T));
    return *s_poolP;
}

// Returns null when the pool has no memory. The arguments are passed by value, so a pointer
// argument is handed on as a plain pointer.
template <class T, class... Args>
T* NewPooled(Args... args)
{
    void* memP = StreamPool<T>().Allocate();
    return memP ? new (memP) T(args...) : nullptr;
}

// The pool only takes back memory, so the destructor is run by hand first; for a file stream that
// is what closes the file.
template <class T>
void DeletePooled(T* objectP)
{
    objectP->~T();
    StreamPool<T>().Free(objectP);
}

} // namespace

// ---- Shared operations ---------------------------------------------------------------------------

bool IZQStream::Skip(uint32_t count)
{
    // Bytes are dropped by reading them, so this works on a stream of any kind: a count of 600 is
    // read as 256, 256 and 88. A failure part way leaves the earlier pieces consumed.
    uint8_t scratch[256];
    while (count > 0)
    {
        uint32_t piece = count < sizeof(scratch) ? count : static_cast<uint32_t>(sizeof(scratch));
        if (Read(scratch, piece) != piece)
            return false;
        count -= piece;
    }
    return true;
}

// Reads a two-byte length, low byte first, then that many characters without a terminator. A given
// buffer is terminated on every path. A text that is too long is cut and still counts as success:
// "hello" into 4 bytes gives "hel", and the other 2 bytes are skipped.
bool IZQStream::ReadString(char* bufferP, uint32_t bufferSize)
{
    uint8_t lengthBytes[2];
    if (Read(lengthBytes, 2) != 2)
    {
        if (bufferP && bufferSize)
            bufferP[0] = 0;
        return false;
    }
    uint32_t length = static_cast<uint32_t>(lengthBytes[0]) | (static_cast<uint32_t>(lengthBytes[1]) << 8);

    // An empty text must not reach Read: the file stream answers 1 for a count of 0, which would
    // not equal the length and would look like a failure.
    if (length == 0)
    {
        if (bufferP && bufferSize)
            bufferP[0] = 0;
        return true;
    }
    // Without a buffer the text is still consumed, so that the next read starts behind it.
    if (!bufferP || bufferSize == 0)
        return Skip(length);
    // Strictly less, to leave room for the terminator; a text of exactly bufferSize characters
    // takes the cutting path below.
    if (length < bufferSize)
    {
        bool ok = Read(bufferP, length) == length;
        bufferP[ok ? length : 0] = 0;
        return ok;
    }
    // A 1-byte buffer has keep 0: nothing is read, the buffer becomes an empty string and the
    // whole text is skipped.
    uint32_t keep = bufferSize - 1;
    bool ok = keep == 0 || Read(bufferP, keep) == keep;
    bufferP[ok ? keep : 0] = 0;
    Skip(length - keep);
    return ok;
}

// Counterpart of ReadString. The length is checked before anything is written, so a text over
// 65535 bytes leaves the stream untouched; a failure after that can leave the length without its
// text.
bool IZQStream::WriteString(const char* textP)
{
    if (!textP)
        return false;
    size_t length = strlen(textP);
    if (length > 0xFFFF)
        return false;
    // A length of 300 (0x012C) is written as 2C 01.
    uint8_t lengthBytes[2] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
    if (Write(lengthBytes, 2) != 2)
        return false;
    return length == 0 || Write(textP, static_cast<uint32_t>(length)) == length;
}

// Copies the source bytes from start up to, but not including, end to this stream's current
// position. -1 means the beginning for start and the source's length for end; other negative
// values are refused. A failure part way leaves the pieces already written.
bool IZQStream::CopyFrom(IZQStream* sourceP, int32_t start, int32_t end)
{
    if (!sourceP)
        return false;
    uint32_t from = 0;
    uint32_t to = 0;
    if (start != -1)
    {
        if (start < 0)
            return false;
        from = static_cast<uint32_t>(start);
    }
    if (end == -1)
    {
        if (!sourceP->GetLength(to))
            return false;
    }
    else
    {
        if (end < 0)
            return false;
        to = static_cast<uint32_t>(end);
    }
    if (to < from)
        return false;
    // The copy starts where the caller said, not wherever the source happens to stand.
    if (!sourceP->Seek(from))
        return false;

    // A range of 1100 bytes goes through in pieces of 512, 512 and 76, or in more when the source
    // reads short.
    uint8_t piece[kCopyPiece];
    uint32_t left = to - from;
    while (left > 0)
    {
        uint32_t want = left < kCopyPiece ? left : kCopyPiece;
        uint32_t got = sourceP->Read(piece, want);
        // Zero means the source ended before the range did. More than was asked for would overrun
        // the piece and make left wrap around.
        if (got == 0 || got > want)
            return false;
        if (Write(piece, got) != got)
            return false;
        left -= got;
    }
    // Complete counts are not enough: an error held by either stream also fails the copy.
    return sourceP->IsOk() && IsOk();
}

// ---- File stream -------------------------------------------------------------------------------

CZQFileStream::~CZQFileStream()
{
    if (m_fileP)
        fclose(m_fileP);
}

void CZQFileStream::Release()
{
    DeletePooled(this);
}

uint32_t CZQFileStream::Read(void* bufferP, uint32_t count)
{
    if (!m_fileP)
        return 0;
    // An empty transfer answers 1, so that 0 is left to mean failure; the result is then not a
    // byte count. Write does the same.
    if (count == 0)
        return 1;
    return static_cast<uint32_t>(fread(bufferP, 1, count, m_fileP));
}

uint32_t CZQFileStream::Write(const void* dataP, uint32_t count)
{
    if (!m_fileP)
        return 0;
    if (count == 0)
        return 1;
    return static_cast<uint32_t>(fwrite(dataP, 1, count, m_fileP));
}

bool CZQFileStream::Seek(uint32_t position)
{
    return m_fileP && fseeko(m_fileP, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool CZQFileStream::Tell(uint32_t& position)
{
    position = 0;
    if (!m_fileP)
        return false;
    off_t at = ftello(m_fileP);
    // Positions are 32 bits wide in this interface, so one beyond 4 GiB is reported as a failure
    // instead of being cut.
    if (at < 0 || at > static_cast<off_t>(UINT32_MAX))
        return false;
    position = static_cast<uint32_t>(at);
    return true;
}

// Measures by moving to the end and back, so the file position is the same afterwards. A file of 5
// GiB reports UINT32_MAX, the largest value that fits.
bool CZQFileStream::GetLength(uint32_t& length)
{
    length = 0;
    if (!m_fileP)
        return false;
    off_t at = ftello(m_fileP);
    if (fseeko(m_fileP, 0, SEEK_END) == 0)
    {
        off_t endAt = ftello(m_fileP);
        if (endAt > 0)
            length = endAt > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(endAt);
    }
    // A negative value means the old position could not be read, so there is none to return to.
    if (at >= 0)
        fseeko(m_fileP, at, SEEK_SET);
    return true;
}

// ---- Memory stream -----------------------------------------------------------------------------

void CZQMemoryStream::Release()
{
    DeletePooled(this);
}

// All or nothing: with 10 bytes and the position at 8, a read of 4 delivers none of the last 2.
// The buffer is zeroed, the position moves to the end and the error flag is set. The subtraction
// needs m_position <= m_size, which Seek and both transfers keep.
uint32_t CZQMemoryStream::Read(void* bufferP, uint32_t count)
{
    if (count == 0)
        return 0;
    // Compared against what is left, so no sum can wrap around.
    if (count > m_size - m_position)
    {
        m_position = m_size;
        m_error = true;
        memset(bufferP, 0, count);
        return 0;
    }
    memcpy(bufferP, m_dataP + m_position, count);
    m_position += count;
    return count;
}

// Also all or nothing, but a write that does not fit changes neither the position nor the error
// flag.
uint32_t CZQMemoryStream::Write(const void* dataP, uint32_t count)
{
    if (count == 0 || count > m_size - m_position)
        return 0;
    memcpy(m_dataP + m_position, dataP, count);
    m_position += count;
    return count;
}

bool CZQMemoryStream::Seek(uint32_t position)
{
    // The position just behind the last byte is allowed.
    if (position > m_size)
        return false;
    m_position = position;
    return true;
}

bool CZQMemoryStream::Tell(uint32_t& position)
{
    position = m_position;
    return true;
}

bool CZQMemoryStream::GetLength(uint32_t& length)
{
    length = m_size;
    return true;
}

// ---- Growable memory stream ----------------------------------------------------------------------

void CZQGrowableMemoryStream::Release()
{
    // CreateGrowableMemoryStream makes this kind with plain new, so it must not go back to a pool.
    delete this;
}

// Only ever grows the data, filling with zeros, and turns a failed allocation into false. The
// limit keeps the 32-bit position and length able to describe the whole content.
bool CZQGrowableMemoryStream::EnsureSize(uint64_t size)
{
    if (size > UINT32_MAX)
        return false;
    if (size <= m_data.size())
        return true;
    try
    {
        m_data.resize(static_cast<size_t>(size), 0);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

uint32_t CZQGrowableMemoryStream::Read(void* bufferP, uint32_t count)
{
    if (count == 0)
        return 1;
    const uint32_t size = static_cast<uint32_t>(m_data.size());
    // Only a read that starts at the end sets the error flag; the buffer is zeroed in that case
    // too.
    if (m_position >= size)
    {
        m_position = size;
        m_error = true;
        memset(bufferP, 0, count);
        return 0;
    }
    uint32_t available = size - m_position;
    // With 10 bytes and the position at 8, a read of 4 returns 2 bytes and 2 zeros, and the
    // position becomes 10.
    if (count > available)
    {
        // A short read keeps the stream OK: the caller gets what there is and zeros after it.
        memset(static_cast<uint8_t*>(bufferP) + available, 0, count - available);
        count = available;
    }
    memcpy(bufferP, m_data.data() + m_position, count);
    m_position += count;
    return count;
}

uint32_t CZQGrowableMemoryStream::Write(const void* dataP, uint32_t count)
{
    if (count == 0)
        return 0;
    // Added in 64 bits: position 4294967290 plus 10 would wrap to 4 in 32 bits and pass as small
    // enough.
    if (!EnsureSize(static_cast<uint64_t>(m_position) + count))
        return 0;
    memcpy(m_data.data() + m_position, dataP, count);
    m_position += count;
    return count;
}

bool CZQGrowableMemoryStream::Seek(uint32_t position)
{
    // Since the position cannot go past the end, a write never leaves a gap.
    if (position > m_data.size())
        return false;
    m_position = position;
    return true;
}

bool CZQGrowableMemoryStream::Tell(uint32_t& position)
{
    position = m_position;
    return true;
}

bool CZQGrowableMemoryStream::GetLength(uint32_t& length)
{
    length = static_cast<uint32_t>(m_data.size());
    return true;
}

// Same range rules as the shared version, but with one large read instead of pieces. A short read
// returns false, yet the bytes that arrived stay and the position moves behind them.
bool CZQGrowableMemoryStream::CopyFrom(IZQStream* sourceP, int32_t start, int32_t end)
{
    if (!sourceP)
        return false;
    uint32_t from = start == -1 ? 0 : static_cast<uint32_t>(start);
    uint32_t to = 0;
    if (start < -1 || end < -1)
        return false;
    if (end == -1)
    {
        if (!sourceP->GetLength(to))
            return false;
    }
    else
        to = static_cast<uint32_t>(end);
    if (to < from)
        return false;
    if (!sourceP->Seek(from))
        return false;

    uint32_t count = to - from;
    if (count == 0)
        return sourceP->IsOk();
    // Taken before growing, because the cut at the end needs to know how much was there.
    const size_t oldSize = m_data.size();
    if (!EnsureSize(static_cast<uint64_t>(m_position) + count))
        return false;
    // Straight into the vector; a source may deliver nothing on a first try.
    uint32_t got = sourceP->Read(m_data.data() + m_position, count);
    if (got == 0)
        got = sourceP->Read(m_data.data() + m_position, count);
    // A source claiming more than was asked for is treated as having delivered nothing.
    if (got > count)
        got = 0;
    // Keep what was there before; drop only the part of the growth that received nothing.
    size_t filled = static_cast<size_t>(m_position) + got;
    // Old size 100, position 90, count 50: the data grows to 140. If 20 bytes arrive it is cut to
    // 110; if only 5 arrive it goes back to 100.
    m_data.resize(filled > oldSize ? filled : oldSize);
    m_position += got;
    return got == count && sourceP->IsOk();
}

// ---- Construction ------------------------------------------------------------------------------

namespace {

// The folder a relative path's last name lies in, walked one folder at a time without following a
// link (a planted link to a folder elsewhere is refused like a linked file). An absolute path is
// taken as given up to its last name. Sets last to that name; -1 when a folder is refused.
// With a folder the caller names (absolute), a path below it is walked the same way from that
// folder, which is taken as it stands.
int OpenParentFolderWalk(const char* pathP, std::string& last, const char* folderP)
{
    std::string path = pathP;
    const size_t slash = path.find_last_of('/');
    // "a/b/c.txt" gives "c.txt"; a path that ends in a slash gives an empty name, which callers
    // have to handle.
    last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos)
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A caller's folder that is not absolute is ignored, and the path is treated as if none had
    // been given.
    std::string folder = folderP && folderP[0] == '/' ? folderP : "";
    // "/data/" has to compare like "/data"; a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The character after the folder must be a slash, so that "/data" covers "/data/a/f" but not
    // "/database/f".
    const bool below = !folder.empty() && path.size() > folder.size() &&
                       path.compare(0, folder.size(), folder) == 0 &&
                       (folder == "/" || path[folder.size()] == '/');
    // For "/f" the part before the slash is empty, so the root is named outright.
    if (path[0] == '/' && !below)
        return open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dirFd = open(below ? folder.c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // For folder "/data" and path "/data/a/f" the walk starts at the slash at index 5: the first
    // name is empty and skipped, then "a" is opened, and the loop ends before "f".
    size_t start = below ? folder.size() : 0;
    while (dirFd >= 0 && start < slash) {
        size_t end = path.find('/', start);
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        // Each step is opened relative to the descriptor of the one before, so renaming a folder
        // already passed does not redirect the rest of the walk.
        int nextFd = openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirFd);
        dirFd = nextFd;
    }
    return dirFd;
}

// OpenParentFolderWalk, and *refusedP set when a folder on the way is a link (or no folder); one
// that is missing leaves it as it is.
int OpenParentFolder(const char* pathP, std::string& last, const char* folderP, bool* refusedP)
{
    const int dirFd = OpenParentFolderWalk(pathP, last, folderP);
    // The flag is only ever set here, so callers clear it first. On Linux a link opened with
    // O_DIRECTORY and O_NOFOLLOW reports ENOTDIR, the same as a plain file in a folder's place.
    if (dirFd < 0 && refusedP && (errno == ELOOP || errno == ENOTDIR))
        *refusedP = true;
    return dirFd;
}

} // namespace

FILE* OpenRegularFile(const char* pathP, const char* modeP, bool* notRegularP)
{
    return OpenRegularFileBelow(nullptr, pathP, modeP, notRegularP);
}

// Takes an fopen-style mode and returns a FILE the caller must close, or null. notRegularP
// separates a refused link, pipe, device or folder from other failures such as a missing file.
FILE* OpenRegularFileBelow(const char* folderP, const char* pathP, const char* modeP, bool* notRegularP)
{
    if (notRegularP)
        *notRegularP = false;
    if (!pathP || !modeP || !*pathP)
        return nullptr;
    int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    bool truncate = false;
    const bool update = std::strchr(modeP, '+') != nullptr;
    // Truncation is only noted for 'w', not requested by a flag, because it must wait until the
    // opened file has been checked.
    switch (modeP[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT; truncate = true; break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
    }
    if (std::strchr(modeP, 'x'))
        flags |= O_EXCL;

    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, notRegularP);
    if (dirFd < 0)
        return nullptr;
    // Looked at before it is opened: opening a pipe waits for its other end, and opening a device
    // may do something of its own. A link is not followed, wherever it points.
    struct stat info;
    // A name that does not exist passes this test: 'w' and 'a' may create it, and for 'r' the open
    // reports it.
    if (fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        close(dirFd);
        if (notRegularP)
            *notRegularP = true;
        return nullptr;
    }
    // Without waiting, in case the name was replaced by a pipe meanwhile; and truncated only once
    // it is known to be a regular file.
    int fd = openat(dirFd, last.c_str(), flags, 0666);
    // Saved because close may change errno.
    const int openErrno = errno;
    close(dirFd);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means that the last name is a link, put there after the look
        // above.
        if (notRegularP && openErrno == ELOOP)
            *notRegularP = true;
        errno = openErrno;
        return nullptr;
    }
    // Asked of the descriptor this time: the name can change between two calls, but what is open
    // cannot.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (notRegularP)
            *notRegularP = true;
        close(fd);
        return nullptr;
    }
    // O_NONBLOCK was only needed for the open and is removed before stdio takes over the
    // descriptor.
    if ((truncate && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    // On success the FILE owns the descriptor; on failure it is still ours to close.
    FILE* fileP = fdopen(fd, modeP);
    if (!fileP)
        close(fd);
    return fileP;
}

// Writes the content to a temporary file in the same folder and renames it over the target, so
// anyone opening the name gets either the old file or the complete new one. On failure the target
// is left as it was.
bool WriteNewRegularFile(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP)
{
    if (refusedP)
        *refusedP = false;
    if (!pathP || !*pathP || (!dataP && size))
        return false;
    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, refusedP);
    if (dirFd < 0)
        return false;
    // These cannot name a file to be written; "a/b/" ends up here with an empty name.
    if (last.empty() || last == "." || last == "..") {
        close(dirFd);
        return false;
    }
    // A name of our own beside the file, made new: nothing that stood there is opened.
    static std::atomic<unsigned> s_Counter{0};
    std::string temporary;
    int fd = -1;
    // The counter moves on with each attempt, and only a name already taken is worth another try;
    // after 100 the call gives up.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        const unsigned long long salt = (static_cast<unsigned long long>(getpid()) << 32) ^
                                        (static_cast<unsigned long long>(time(nullptr)) << 8) ^ s_Counter++;
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%06llx", salt & 0xffffffull);
        temporary = last + suffix;
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int openErrno = errno;
        close(dirFd);
        errno = openErrno;
        return false;
    }
    bool ok = true;
    const char* bytesP = static_cast<const char*>(dataP);
    // write may accept fewer bytes than asked, so done advances by what it took. An interrupted
    // call is repeated, and a result of 0 ends the loop as a failure.
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, bytesP + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The mode given to openat is reduced by the umask; this sets it exactly. The calls stand left
    // of && so that both also run after a failed write, and the descriptor is closed in every
    // case.
    ok = fchmod(fd, 0644) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Renamed through the folder's descriptor: the name is replaced whatever it is, never written through.
    if (ok && renameat(dirFd, temporary.c_str(), dirFd, last.c_str()) == 0) {
        close(dirFd);
        return true;
    }
    const int failErrno = errno;
    unlinkat(dirFd, temporary.c_str(), 0);
    close(dirFd);
    errno = failErrno;
    return false;
}

// Removes only a regular file. A missing file returns false with refusedP still false, while a
// link, folder or device sets it.
bool DeleteRegularFileBelow(const char* folderP, const char* pathP, bool* refusedP)
{
    if (refusedP)
        *refusedP = false;
    if (!pathP || !*pathP)
        return false;
    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, refusedP);
    if (dirFd < 0)
        return false;
    struct stat info;
    bool ok = fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
        if (refusedP)
            *refusedP = true;
        // Used for everything that is not a regular file, not just for folders.
        errno = EISDIR;
        ok = false;
    }
    // unlinkat removes the name itself, so a link put there in the meantime would go, not the file
    // it points to.
    ok = ok && unlinkat(dirFd, last.c_str(), 0) == 0;
    const int failErrno = errno;
    close(dirFd);
    errno = failErrno;
    return ok;
}

// Like WriteNewRegularFile, except that a regular file already under the name wins: it stays,
// keptP is set, and the result is false with errno EEXIST.
bool WriteNewRegularFileKeeping(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP,
                                bool* keptP)
{
    if (refusedP)
        *refusedP = false;
    if (keptP)
        *keptP = false;
    if (!pathP || !*pathP || (!dataP && size))
        return false;
    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, refusedP);
    if (dirFd < 0)
        return false;
    if (last.empty() || last == "." || last == "..") {
        close(dirFd);
        return false;
    }
    static std::atomic<unsigned> s_Counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[24];
        // Consecutive counter values give neighbouring suffixes, such as ".0000ff" and then
        // ".000100".
        snprintf(suffix, sizeof suffix, ".%06x", (static_cast<unsigned>(getpid()) * 2654435761u + s_Counter++) & 0xffffffu);
        temporary = last + suffix;
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int openErrno = errno;
        close(dirFd);
        errno = openErrno;
        return false;
    }
    bool ok = true;
    const char* bytesP = static_cast<const char*>(dataP);
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, bytesP + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = fchmod(fd, 0644) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // link() never replaces; a name that holds no regular file is replaced by the rename.
    if (ok && linkat(dirFd, temporary.c_str(), dirFd, last.c_str(), 0) != 0) {
        struct stat info;
        // Only an occupied name is handled further; any other link error fails the write without
        // trying a rename.
        if (errno != EEXIST) {
            ok = false;
        } else if (fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            if (keptP)
                *keptP = true;
            errno = EEXIST;
            ok = false;
        } else {
            // Replaces a link or another special entry, and also covers a name that vanished after
            // the link attempt. A folder makes the rename fail.
            ok = renameat(dirFd, temporary.c_str(), dirFd, last.c_str()) == 0;
        }
    }
    const int failErrno = errno;
    // Needed on every path: after a link it removes the second name, after a failure the leftover
    // file. After a rename it finds nothing, and its error is hidden by the saved errno.
    unlinkat(dirFd, temporary.c_str(), 0);
    close(dirFd);
    errno = failErrno;
    return ok;
}

// Returns a read-write descriptor the caller must close, or -1. The file has no name, so its space
// is freed once the last descriptor is closed.
int CreateUnnamedFile(const char* folderP)
{
    const char* folder = folderP && *folderP ? folderP : ".";
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors are how a kernel or file system without O_TMPFILE answers; any other
    // error is returned at once. The fallback creates a named file and removes the name straight
    // away.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    const int dirFd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    static std::atomic<unsigned> s_Counter{0};
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char name[40];
        snprintf(name, sizeof name, ".unnamed.%08x",
                 static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)) ^ s_Counter++);
        fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            // Removed only while the name is still the file just made.
            struct stat mine, named;
            // Device and inode together identify a file, so an entry that has since taken the name
            // is left alone.
            if (fstat(fd, &mine) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
                unlinkat(dirFd, name, 0);
        } else if (errno != EEXIST) {
            break;
        }
    }
    const int failErrno = errno;
    close(dirFd);
    errno = failErrno;
    return fd;
}

IZQStream* OpenFileStream(const char* pathP, const char* modeP)
{
    FILE* fileP = OpenRegularFile(pathP, modeP, nullptr);
    if (!fileP)
        return nullptr;
    // The stream takes over the FILE, and its destructor closes it. If the pool has no memory,
    // nobody owns the FILE yet, so it is closed here.
    CZQFileStream* streamP = NewPooled<CZQFileStream>(fileP);
    if (!streamP)
        fclose(fileP);
    return streamP;
}

IZQStream* OpenMemoryStream(void* dataP, uint32_t size)
{
    // A null block is accepted only with size 0, since Read and Write copy directly from and to
    // it.
    if (!dataP && size)
        return nullptr;
    return NewPooled<CZQMemoryStream>(dataP, size);
}

IZQStream* CreateGrowableMemoryStream(uint32_t initialSize)
{
    // Allocating the initial size can throw; callers get null instead of an exception.
    try
    {
        return new CZQGrowableMemoryStream(initialSize);
    }
    catch (...)
    {
        return nullptr;
    }
}
