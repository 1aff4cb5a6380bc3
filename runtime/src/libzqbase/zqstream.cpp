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

template <class T, class... Args>
T* NewPooled(Args... args)
{
    void* memP = StreamPool<T>().Allocate();
    return memP ? new (memP) T(args...) : nullptr;
}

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

    if (length == 0)
    {
        if (bufferP && bufferSize)
            bufferP[0] = 0;
        return true;
    }
    if (!bufferP || bufferSize == 0)
        return Skip(length);
    if (length < bufferSize)
    {
        bool ok = Read(bufferP, length) == length;
        bufferP[ok ? length : 0] = 0;
        return ok;
    }
    uint32_t keep = bufferSize - 1;
    bool ok = keep == 0 || Read(bufferP, keep) == keep;
    bufferP[ok ? keep : 0] = 0;
    Skip(length - keep);
    return ok;
}

bool IZQStream::WriteString(const char* textP)
{
    if (!textP)
        return false;
    size_t length = strlen(textP);
    if (length > 0xFFFF)
        return false;
    uint8_t lengthBytes[2] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
    if (Write(lengthBytes, 2) != 2)
        return false;
    return length == 0 || Write(textP, static_cast<uint32_t>(length)) == length;
}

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

    uint8_t piece[kCopyPiece];
    uint32_t left = to - from;
    while (left > 0)
    {
        uint32_t want = left < kCopyPiece ? left : kCopyPiece;
        uint32_t got = sourceP->Read(piece, want);
        if (got == 0 || got > want)
            return false;
        if (Write(piece, got) != got)
            return false;
        left -= got;
    }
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
    if (at < 0 || at > static_cast<off_t>(UINT32_MAX))
        return false;
    position = static_cast<uint32_t>(at);
    return true;
}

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
    if (at >= 0)
        fseeko(m_fileP, at, SEEK_SET);
    return true;
}

// ---- Memory stream -----------------------------------------------------------------------------

void CZQMemoryStream::Release()
{
    DeletePooled(this);
}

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
    delete this;
}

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
    if (m_position >= size)
    {
        m_position = size;
        m_error = true;
        memset(bufferP, 0, count);
        return 0;
    }
    uint32_t available = size - m_position;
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
    if (!EnsureSize(static_cast<uint64_t>(m_position) + count))
        return 0;
    memcpy(m_data.data() + m_position, dataP, count);
    m_position += count;
    return count;
}

bool CZQGrowableMemoryStream::Seek(uint32_t position)
{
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
    const size_t oldSize = m_data.size();
    if (!EnsureSize(static_cast<uint64_t>(m_position) + count))
        return false;
    // Straight into the vector; a source may deliver nothing on a first try.
    uint32_t got = sourceP->Read(m_data.data() + m_position, count);
    if (got == 0)
        got = sourceP->Read(m_data.data() + m_position, count);
    if (got > count)
        got = 0;
    // Keep what was there before; drop only the part of the growth that received nothing.
    size_t filled = static_cast<size_t>(m_position) + got;
    m_data.resize(filled > oldSize ? filled : oldSize);
    m_position += got;
    return got == count && sourceP->IsOk();
}

// ---- Construction ------------------------------------------------------------------------------

IZQStream* OpenFileStream(const char* pathP, const char* modeP)
{
    FILE* fileP = OpenRegularFile(pathP, modeP, nullptr);
    if (!fileP)
        return nullptr;
    CZQFileStream* streamP = NewPooled<CZQFileStream>(fileP);
    if (!streamP)
        fclose(fileP);
    return streamP;
}

IZQStream* OpenMemoryStream(void* dataP, uint32_t size)
{
    if (!dataP && size)
        return nullptr;
    return NewPooled<CZQMemoryStream>(dataP, size);
}

IZQStream* CreateGrowableMemoryStream(uint32_t initialSize)
{
    try
    {
        return new CZQGrowableMemoryStream(initialSize);
    }
    catch (...)
    {
        return nullptr;
    }
}
