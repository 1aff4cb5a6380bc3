// Byte streams the operator service's messages are written into and read
// from. The writer's storage is a shared, copy-on-write buffer record; the
// reader is an offset into a received packet and never reads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Storage of a writer: taken from a process-wide free list and given back to
// it when the last writer holding it lets go.
struct SPelldockBufferRecord
{
    uint8_t* data;
    size_t capacity;
    int refCount;
};

class CPelldockWriteStream
{
public:
    CPelldockWriteStream();
    // A copy shares the storage until one of the two appends.
    CPelldockWriteStream(const CPelldockWriteStream& other);
    CPelldockWriteStream& operator=(const CPelldockWriteStream& other);
    ~CPelldockWriteStream();

    void Put(const void* data, size_t len);
    void PutUInt8(uint8_t value);
    void PutUInt16(uint16_t value); // little-endian
    void PutUInt32(uint32_t value); // little-endian
    // The text's bytes and its NUL.
    void PutString(const std::string& text);

    const uint8_t* GetData() const;
    size_t GetSize() const { return m_Size; }

    // Buffer records currently resting on the free list (for tests).
    static size_t GetFreeRecordCount();

private:
    void MakePrivate(size_t needed);

    SPelldockBufferRecord* m_Record;
    size_t m_Size;
};

// Reads a packet that the caller keeps alive. A read that would run past the
// end reads nothing, marks the stream failed and makes every later read fail,
// so a parser can check once at the end.
class CPelldockReadStream
{
public:
    CPelldockReadStream(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    explicit CPelldockReadStream(const CPelldockWriteStream& stream)
        : m_Data(stream.GetData()), m_Size(stream.GetSize()) {}

    bool Get(void* out, size_t len);
    bool GetUInt8(uint8_t& value);
    bool GetUInt16(uint16_t& value);
    bool GetUInt32(uint32_t& value);
    // The bytes up to the NUL, moving past it; fails when no NUL lies inside
    // the packet.
    bool GetString(std::string& text);
    bool Skip(size_t len);

    size_t GetOffset() const { return m_Offset; }
    size_t GetRemaining() const { return m_Failed ? 0 : m_Size - m_Offset; }
    bool Failed() const { return m_Failed; }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Offset = 0;
    bool m_Failed = false;
};
