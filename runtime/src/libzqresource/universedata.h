// The universe data file: record types (definitions with named, typed, defaulted fields) and
// records of those types, kept in memory until freed. The login code maps METR ids to file names
// through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libzqutil/zqsuballocator.h"

class IZQStream;

constexpr uint32_t ZQUNIVERSE_MAGIC = 0x18FAEB0Au;
constexpr uint32_t ZQUNIVERSE_HEADER_BYTES = 152;

enum EZQUniverseValueType
{
    ZQUNIVERSE_EMPTY = 0,
    ZQUNIVERSE_INT = 1,
    ZQUNIVERSE_SCALAR = 2,
    ZQUNIVERSE_TEXT = 3,
    ZQUNIVERSE_VECTOR3 = 4,
    ZQUNIVERSE_VECTOR4 = 5,
};

class CZQUniverseValue
{
public:
    CZQUniverseValue() = default;
    ~CZQUniverseValue() { FreeBlock(); }
    CZQUniverseValue(const CZQUniverseValue& other) { CopyFrom(other); }
    CZQUniverseValue& operator=(const CZQUniverseValue& other)
    {
        if (this != &other)
            CopyFrom(other);
        return *this;
    }
    CZQUniverseValue(CZQUniverseValue&& other) noexcept;
    CZQUniverseValue& operator=(CZQUniverseValue&& other) noexcept;

    int32_t GetType() const { return m_Type; }
    int32_t GetInt() const;
    float GetScalar() const;
    // Null unless the value is a text with text in it.
    const char* GetText() const;
    // Components of a vector value; false for other types.
    bool GetComponents(float* outP, int count) const;

    // Takes the other value's type and payload; false when memory ran out (the value is then empty).
    bool CopyFrom(const CZQUniverseValue& other);
    void SetInt(int32_t value);
    bool SetText(const char* textP, size_t length);

private:
    friend class CZQUniverseReader;
    void FreeBlock();
    // Switches to a type; a block of the new type's size when it needs one. False without memory.
    bool ChangeType(int32_t type);

    int32_t m_Type = ZQUNIVERSE_EMPTY;
    uint8_t m_Inline[4] = {};
    void* m_BlockP = nullptr;  // text (NUL-terminated, heap) or 12/16 bytes of components (pooled)
};

// An entry's values: nearly every entry has exactly one, so the first is kept in place.
class CZQUniverseValueList
{
public:
    size_t size() const { return m_Count; }
    bool empty() const { return m_Count == 0; }
    CZQUniverseValue& operator[](size_t index) { return index == 0 ? m_First : m_Rest[index - 1]; }
    const CZQUniverseValue& operator[](size_t index) const { return index == 0 ? m_First : m_Rest[index - 1]; }
    CZQUniverseValue& front() { return m_First; }
    const CZQUniverseValue& front() const { return m_First; }
    CZQUniverseValue& back() { return (*this)[m_Count - 1]; }
    void reserve(size_t count)
    {
        if (count > 1)
            m_Rest.reserve(count - 1);
    }
    CZQUniverseValue& emplace_back()
    {
        if (m_Count++ == 0)
            return m_First;
        return m_Rest.emplace_back();
    }

private:
    CZQUniverseValue m_First;
    std::vector<CZQUniverseValue> m_Rest;
    size_t m_Count = 0;
};

class CZQUniverseField
{
public:
    std::string m_Name;
    CZQUniverseValue m_Default;
};

class CZQUniverseDefinition
{
public:
    ~CZQUniverseDefinition();
    std::string m_Name;
    std::vector<CZQUniverseField*> m_Fields;
    // The first field of that exact name whose default has a type of the same low 16 bits.
    CZQUniverseField* FindField(const std::string& name, int32_t type) const;
};

// The reader fills and frees entries on one thread at a time, so their pool takes no lock.
class CZQUniverseEntry : public CZQPoolAllocated<CZQUniverseEntry, false>
{
public:
    CZQUniverseField* m_FieldP = nullptr;
    CZQUniverseValueList m_Values;  // at least one once read
};

class CZQUniverseRecord
{
public:
    ~CZQUniverseRecord();
    std::string m_Name;
    CZQUniverseDefinition* m_DefinitionP = nullptr;
    std::vector<CZQUniverseEntry*> m_Entries;

    // The first entry whose field's name equals name, case ignored; null when none.
    CZQUniverseEntry* FindEntry(const char* nameP) const;
};

class CZQUniverseData
{
public:
    ~CZQUniverseData();

    // Reads a whole file from the stream's position. Loaded definitions become the reference for
    // a reload of records (merge mode); loaded records are replaced. Damaged data gives false and
    // no records; in merge mode the reference definitions stay.
    bool Load(IZQStream* streamP);
    void Free();

    const std::vector<CZQUniverseDefinition*>& GetDefinitions() const { return m_Definitions; }
    const std::vector<CZQUniverseRecord*>& GetRecords() const { return m_Records; }

private:
    void FreeRecords();

    std::vector<CZQUniverseDefinition*> m_Definitions;
    std::vector<CZQUniverseRecord*> m_Records;
};

// The process's data.
CZQUniverseData& GetUniverseData();

// directory followed directly by the UniverseFile variable's value.
bool LoadUniverseFile(const char* directoryP);
// The Filename text of the first METR record whose METRID matches id in its low 16 bits, or null.
const char* FindUniverseMetrFilename(uint32_t id);
void FreeUniverseData();
