// The field kinds of the operator service's messages and the fixed records
// they carry. Every integer is little-endian and nothing is padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpelldockapi/messages/pelldockstream.h"

// A bytes field or a record list announcing more entries than this reads as
// empty.
constexpr uint32_t PELLDOCK_MAX_LIST_COUNT = 1024;

class CPelldockField
{
public:
    virtual ~CPelldockField() = default;
    virtual void Write(CPelldockWriteStream& stream) const = 0;
    // False when the field runs past the end of the packet.
    virtual bool Read(CPelldockReadStream& stream) = 0;
};

template <typename T>
class CPelldockIntField : public CPelldockField
{
public:
    explicit CPelldockIntField(T value = 0) : m_Value(value) {}
    void Write(CPelldockWriteStream& stream) const override
    {
        for (size_t i = 0; i < sizeof(T); ++i)
            stream.PutUInt8(uint8_t(uint64_t(m_Value) >> (8 * i)));
    }
    bool Read(CPelldockReadStream& stream) override
    {
        uint8_t bytes[sizeof(T)];
        if (!stream.Get(bytes, sizeof(T)))
            return false;
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            value |= uint64_t(bytes[i]) << (8 * i);
        m_Value = T(value);
        return true;
    }
    T Get() const { return m_Value; }
    void Set(T value) { m_Value = value; }

private:
    T m_Value;
};

using CPelldockUInt8Field = CPelldockIntField<uint8_t>;
using CPelldockUInt16Field = CPelldockIntField<uint16_t>;
using CPelldockUInt32Field = CPelldockIntField<uint32_t>;

// The text and its NUL.
class CPelldockStringField : public CPelldockField
{
public:
    explicit CPelldockStringField(std::string value = {}) : m_Value(std::move(value)) {}
    void Write(CPelldockWriteStream& stream) const override { stream.PutString(m_Value); }
    bool Read(CPelldockReadStream& stream) override { return stream.GetString(m_Value); }
    const std::string& Get() const { return m_Value; }
    void Set(std::string value) { m_Value = std::move(value); }

private:
    std::string m_Value;
};

// uint32 count, then the bytes.
class CPelldockBytesField : public CPelldockField
{
public:
    void Write(CPelldockWriteStream& stream) const override;
    bool Read(CPelldockReadStream& stream) override;
    const std::vector<uint8_t>& Get() const { return m_Value; }
    void Set(const uint8_t* data, size_t len) { m_Value.assign(data, data + len); }

private:
    std::vector<uint8_t> m_Value;
};

// Fixed records, written member after member.
struct CPelldockAccountInfo // 40 bytes
{
    uint8_t Name[32] = {};
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
};

struct CPelldockSessionInfo // 50 bytes
{
    uint32_t Value0 = 0;
    uint8_t SessionId[32] = {}; // encrypted
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
    uint32_t Value3 = 0;
    uint8_t Flag1 = 0;
    uint8_t Flag2 = 0;
};

struct CPelldockPlayInfo // 24 bytes
{
    uint32_t Value[6] = {};
};

struct CPelldockPlayExtra // 9 bytes
{
    uint8_t Flag = 0;
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
};

struct CPelldockSubscriptionProperty
{
    uint32_t Key = 0;
    std::string Text;
};

// Held in this order; on the wire Kind, Status, Value2 to Value5, Value1,
// then the properties.
struct CPelldockSubscription
{
    uint32_t Kind = 0; // the game code
    uint32_t Value1 = 0;
    uint32_t Status = 0;
    uint32_t Value2 = 0;
    uint32_t Value3 = 0;
    uint32_t Value4 = 0;
    uint32_t Value5 = 0;
    std::vector<CPelldockSubscriptionProperty> Properties;
};

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockAccountInfo& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockAccountInfo& record);
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSessionInfo& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSessionInfo& record);
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockPlayInfo& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockPlayInfo& record);
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockPlayExtra& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockPlayExtra& record);
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSubscriptionProperty& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSubscriptionProperty& record);
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSubscription& record);
bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSubscription& record);

// uint32 count, then the records; a count above the cap reads as an empty
// list and nothing more of the field is read.
template <typename T>
void WritePelldockList(CPelldockWriteStream& stream, const std::vector<T>& list)
{
    stream.PutUInt32(uint32_t(list.size()));
    for (const T& record : list)
        WritePelldockRecord(stream, record);
}

template <typename T>
bool ReadPelldockList(CPelldockReadStream& stream, std::vector<T>& list)
{
    list.clear();
    uint32_t count = 0;
    if (!stream.GetUInt32(count))
        return false;
    if (count > PELLDOCK_MAX_LIST_COUNT)
        return true;
    // Grown as records arrive: the count alone reserves nothing, the packet's
    // length bounds the work.
    for (uint32_t i = 0; i < count; ++i) {
        T record;
        if (!ReadPelldockRecord(stream, record)) {
            list.clear();
            return false;
        }
        list.push_back(std::move(record));
    }
    return true;
}

template <typename T>
class CPelldockRecordField : public CPelldockField
{
public:
    void Write(CPelldockWriteStream& stream) const override { WritePelldockRecord(stream, m_Value); }
    bool Read(CPelldockReadStream& stream) override { return ReadPelldockRecord(stream, m_Value); }
    const T& Get() const { return m_Value; }
    T& Get() { return m_Value; }

private:
    T m_Value;
};

template <typename T>
class CPelldockRecordListField : public CPelldockField
{
public:
    void Write(CPelldockWriteStream& stream) const override { WritePelldockList(stream, m_Value); }
    bool Read(CPelldockReadStream& stream) override { return ReadPelldockList(stream, m_Value); }
    const std::vector<T>& Get() const { return m_Value; }
    std::vector<T>& Get() { return m_Value; }

private:
    std::vector<T> m_Value;
};
