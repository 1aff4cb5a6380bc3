/*
 * Builds and reads byte streams whose integers are little-endian. Writers append through Put,
 * which first detaches from a shared buffer record and then grows its own if needed; the records
 * come from one lock-guarded pool and return to it when their reference count reaches zero. Copies
 * of a writer share a record but keep a size of their own. The reader checks a request against the
 * unread rest before touching the packet, and its first failure sticks.
 */
#include "libpelldockapi/messages/pelldockstream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "libzqkernel/zqcriticalsection.h"

namespace {

// Records are reused rather than freed, buffers included; the list and its
// buffers go away at exit.
class CBufferRecordPool
{
public:
    ~CBufferRecordPool()
    {
        for (SPelldockBufferRecord* record : m_Free) {
            std::free(record->data);
            delete record;
        }
    }

    // Hands out a record with one reference, reusing the one released last. A reused record keeps
    // its old buffer and bytes, so the writer's m_Size, not the record, says what is valid; a new
    // one has no buffer at all.
    SPelldockBufferRecord* Take()
    {
        CZQAutoLock lock(m_Lock);
        if (m_Free.empty())
            return new SPelldockBufferRecord{nullptr, 0, 1};
        SPelldockBufferRecord* record = m_Free.back();
        m_Free.pop_back();
        record->refCount = 1;
        return record;
    }

    void AddRef(SPelldockBufferRecord* record)
    {
        CZQAutoLock lock(m_Lock);
        ++record->refCount;
    }

    // True when the caller held the only reference (the record is its own).
    bool IsShared(SPelldockBufferRecord* record)
    {
        CZQAutoLock lock(m_Lock);
        return record->refCount > 1;
    }

    void Release(SPelldockBufferRecord* record)
    {
        CZQAutoLock lock(m_Lock);
        if (--record->refCount == 0)
            m_Free.push_back(record);
    }

    size_t FreeCount()
    {
        CZQAutoLock lock(m_Lock);
        return m_Free.size();
    }

private:
    CZQCriticalSection m_Lock;
    std::vector<SPelldockBufferRecord*> m_Free;
};

CBufferRecordPool& Pool()
{
    // Built on first use. A writer with static storage calls this in its constructor, so the pool
    // is complete before that writer is and is destroyed after it.
    static CBufferRecordPool pool;
    return pool;
}

} // namespace

CPelldockWriteStream::CPelldockWriteStream() : m_Record(Pool().Take()), m_Size(0) {}

CPelldockWriteStream::CPelldockWriteStream(const CPelldockWriteStream& other)
    : m_Record(other.m_Record), m_Size(other.m_Size)
{
    Pool().AddRef(m_Record);
}

CPelldockWriteStream& CPelldockWriteStream::operator=(const CPelldockWriteStream& other)
{
    if (m_Record != other.m_Record) {
        Pool().AddRef(other.m_Record);
        Pool().Release(m_Record);
        m_Record = other.m_Record;
    }
    m_Size = other.m_Size;
    return *this;
}

CPelldockWriteStream::~CPelldockWriteStream()
{
    Pool().Release(m_Record);
}

// Gives this writer storage of its own holding its bytes, at least `needed`
// bytes large.
void CPelldockWriteStream::MakePrivate(size_t needed)
{
    SPelldockBufferRecord* record = Pool().Take();
    // A reused buffer that is large enough is kept. Otherwise its old bytes are of no use, so it
    // is replaced rather than reallocated, which could copy them.
    if (record->capacity < needed) {
        std::free(record->data);
        record->data = static_cast<uint8_t*>(std::malloc(needed));
        if (!record->data)
            throw std::bad_alloc();
        record->capacity = needed;
    }
    // An empty writer may have a null data pointer, which memcpy must not be given.
    if (m_Size)
        std::memcpy(record->data, m_Record->data, m_Size);
    // Only after the copy: once released, the old record may be handed to another writer and
    // overwritten.
    Pool().Release(m_Record);
    m_Record = record;
}

void CPelldockWriteStream::Put(const void* data, size_t len)
{
    if (len == 0)
        return;
    const size_t needed = m_Size + len;
    if (Pool().IsShared(m_Record))
        MakePrivate(needed);
    if (needed > m_Record->capacity) {
        // Growth adds twice the old capacity, so many small appends need few reallocations.
        // Starting without a buffer, 4 bytes give 4, a fifth gives 5 + 2 * 4 = 13, and a
        // fourteenth gives 14 + 2 * 13 = 40.
        const size_t capacity = needed + 2 * m_Record->capacity;
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(m_Record->data, capacity));
        if (!grown)
            throw std::bad_alloc();
        m_Record->data = grown;
        m_Record->capacity = capacity;
    }
    std::memcpy(m_Record->data + m_Size, data, len);
    m_Size = needed;
}

void CPelldockWriteStream::PutUInt8(uint8_t value)
{
    Put(&value, 1);
}

void CPelldockWriteStream::PutUInt16(uint16_t value)
{
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    Put(bytes, 2);
}

void CPelldockWriteStream::PutUInt32(uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    Put(bytes, 4);
}

void CPelldockWriteStream::PutString(const std::string& text)
{
    // Up to the first NUL, as the reader will take it back.
    Put(text.c_str(), std::strlen(text.c_str()) + 1);
}

const uint8_t* CPelldockWriteStream::GetData() const
{
    // Null while the record has no buffer yet. A later Put may move the buffer, so the pointer has
    // to be fetched again after writing.
    return m_Record->data;
}

size_t CPelldockWriteStream::GetFreeRecordCount()
{
    return Pool().FreeCount();
}

bool CPelldockReadStream::Get(void* out, size_t len)
{
    // The subtraction cannot wrap, as m_Offset never exceeds m_Size, whereas m_Offset + len could
    // for a huge len. With size 10 and offset 8, asking for 3 fails and the offset stays at 8.
    if (m_Failed || len > m_Size - m_Offset) {
        m_Failed = true;
        return false;
    }
    if (len)
        std::memcpy(out, m_Data + m_Offset, len);
    m_Offset += len;
    return true;
}

bool CPelldockReadStream::Skip(size_t len)
{
    if (m_Failed || len > m_Size - m_Offset) {
        m_Failed = true;
        return false;
    }
    m_Offset += len;
    return true;
}

bool CPelldockReadStream::GetUInt8(uint8_t& value)
{
    return Get(&value, 1);
}

bool CPelldockReadStream::GetUInt16(uint16_t& value)
{
    uint8_t bytes[2];
    if (!Get(bytes, 2))
        return false;
    value = uint16_t(bytes[0] | (bytes[1] << 8));
    return true;
}

bool CPelldockReadStream::GetUInt32(uint32_t& value)
{
    uint8_t bytes[4];
    if (!Get(bytes, 4))
        return false;
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24, would not
    // fit a signed int. The bytes 0D 0C 0B 0A read as 0x0A0B0C0D.
    value = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
    return true;
}

bool CPelldockReadStream::GetString(std::string& text)
{
    if (m_Failed)
        return false;
    const uint8_t* start = m_Data + m_Offset;
    // Searches the unread bytes only. For 'a', 'b', NUL, 'c' the length is 2 and the offset moves
    // by 3, onto the 'c'. With no NUL found, text keeps its old value.
    const void* nul = m_Size > m_Offset ? std::memchr(start, 0, m_Size - m_Offset) : nullptr;
    if (!nul) {
        m_Failed = true;
        return false;
    }
    const size_t len = static_cast<const uint8_t*>(nul) - start;
    text.assign(reinterpret_cast<const char*>(start), len);
    m_Offset += len + 1;
    return true;
}
