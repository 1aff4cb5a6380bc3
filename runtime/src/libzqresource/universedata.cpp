/*
 * Reads a binary universe file into definitions, whose fields carry default values, and records,
 * whose entries point to those fields. LoadUniverseFile opens the stream, CZQUniverseData::Load
 * pulls its bytes into memory, and Parse decodes them through the bounds-checked
 * CZQUniverseReader. Definitions already loaded stay the reference for later loads: new records
 * are rebound to them until Free drops everything. The look-up at the end works on the one
 * process-wide data object and returns pointers into its records, which the next load or free
 * invalidates. Nothing here takes a lock, so callers must keep loads and look-ups from
 * overlapping.
 */
#include "libzqresource/universedata.h"

#include "libzqbase/consolevar.h"
#include "libzqbase/zqstream.h"
#include "libzqutil/zqalloc.h"

#include <cstring>
#include <strings.h>

namespace {

CConsoleString s_universeFile("UniverseFile", "resource/worlds/universe.btb", "No Description.", 0);

CZQUniverseData s_universeData;

// Smallest encodings, to bound counts by the bytes left before anything is reserved for them.
constexpr size_t kMinDefinitionBytes = 8 + 1 + 4;
// The length byte of an empty name and the type word of the default value.
constexpr size_t kMinFieldBytes = 1 + 4;
// Definition index, name length byte and entry count.
constexpr size_t kMinRecordBytes = 4 + 1 + 4;
// Field index and value count; an entry may have no values at all.
constexpr size_t kMinEntryBytes = 4 + 4;
// The type word alone, since a value of a type the reader does not know carries no payload.
constexpr size_t kMinValueBytes = 4;

// Size of the pooled block a type needs, or 0 for types without one. FreeBlock relies on the 0 for
// text to tell heap blocks from pooled ones.
size_t BlockSize(int32_t type)
{
    return type == ZQUNIVERSE_VECTOR3 ? 12 : type == ZQUNIVERSE_VECTOR4 ? 16 : 0;
}

// Component blocks of both sizes come from one pool of 16-byte elements; like the entries' pool
// it is used by one thread at a time. It lives as long as the process, past the data's own
// static destructor.
CZQSubAllocator& ComponentPool()
{
    // One element holds a whole 16-byte VECTOR4 block; a VECTOR3 block uses the first 12 bytes.
    static CZQSubAllocator* s_poolP = new CZQSubAllocator(16, false);
    return *s_poolP;
}

} // namespace

// ---- Values ----------------------------------------------------------------------------------------

CZQUniverseValue::CZQUniverseValue(CZQUniverseValue&& other) noexcept
    : m_Type(other.m_Type), m_BlockP(other.m_BlockP)
{
    std::memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
    // The source gives up its block, so that only one of the two values ever frees it.
    other.m_Type = ZQUNIVERSE_EMPTY;
    other.m_BlockP = nullptr;
}

CZQUniverseValue& CZQUniverseValue::operator=(CZQUniverseValue&& other) noexcept
{
    // Moving a value onto itself would otherwise free the very block it has to keep.
    if (this != &other)
    {
        // Must come before m_Type changes, because the old type decides where the old block is
        // returned.
        FreeBlock();
        m_Type = other.m_Type;
        m_BlockP = other.m_BlockP;
        std::memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
        other.m_Type = ZQUNIVERSE_EMPTY;
        other.m_BlockP = nullptr;
    }
    return *this;
}

// Returns the block to where it came from, judged by the current m_Type: the pool for vectors,
// ZQFree for text. Change m_Type only after calling this, or a block goes to the wrong allocator.
// m_Type and the inline bytes stay as they are.
void CZQUniverseValue::FreeBlock()
{
    if (!m_BlockP)
        return;
    if (BlockSize(m_Type))
        ComponentPool().Free(m_BlockP);
    else
        ZQFree(m_BlockP);
    m_BlockP = nullptr;
}

// Makes the value ready to hold the given type. A new type starts with zeroed inline bytes and,
// for vectors, a zeroed block; the same type keeps its payload, so callers overwrite it. When the
// pool has no element to give, the value ends up EMPTY and the result is false.
bool CZQUniverseValue::ChangeType(int32_t type)
{
    // The old payload belongs to the old type: a block of another type's size is never reused.
    if (type != m_Type)
    {
        FreeBlock();
        std::memset(m_Inline, 0, sizeof(m_Inline));
        m_Type = type;
    }
    size_t blockSize = BlockSize(type);
    if (blockSize && !m_BlockP)
    {
        m_BlockP = ComponentPool().Allocate();
        if (!m_BlockP)
        {
            m_Type = ZQUNIVERSE_EMPTY;
            return false;
        }
        std::memset(m_BlockP, 0, blockSize);
    }
    return true;
}

// Stores a NUL-terminated copy of length bytes. The copy is made before the old block is freed, so
// textP may point into this value's own text. If the allocation fails, the old content is gone too
// and the value is EMPTY.
bool CZQUniverseValue::SetText(const char* textP, size_t length)
{
    char* copyP = static_cast<char*>(ZQAlloc(length + 1));
    if (!copyP)
    {
        FreeBlock();
        m_Type = ZQUNIVERSE_EMPTY;
        return false;
    }
    if (length)
        std::memcpy(copyP, textP, length);
    copyP[length] = 0;
    ChangeType(ZQUNIVERSE_TEXT);
    // ChangeType has already freed a block of another type; this frees the earlier text when the
    // value was text before, which ChangeType leaves alone.
    FreeBlock();
    m_BlockP = copyP;
    return true;
}

void CZQUniverseValue::SetInt(int32_t value)
{
    ChangeType(ZQUNIVERSE_INT);
    std::memcpy(m_Inline, &value, 4);
}

// Makes a deep copy, so both values own separate blocks. Text without a block is a state of its
// own, with type TEXT and GetText() null, and is copied as such.
bool CZQUniverseValue::CopyFrom(const CZQUniverseValue& other)
{
    if (other.m_Type == ZQUNIVERSE_TEXT)
    {
        if (other.m_BlockP)
            return SetText(static_cast<const char*>(other.m_BlockP), std::strlen(static_cast<const char*>(other.m_BlockP)));
        ChangeType(ZQUNIVERSE_TEXT);
        FreeBlock();
        return true;
    }
    if (!ChangeType(other.m_Type))
        return false;
    std::memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
    if (size_t blockSize = BlockSize(m_Type))
        std::memcpy(m_BlockP, other.m_BlockP, blockSize);
    return true;
}

// Reads the inline bytes without looking at the type, as GetScalar does, so callers check GetType
// first. A text or vector value has zeroed inline bytes and gives 0.
int32_t CZQUniverseValue::GetInt() const
{
    int32_t value;
    std::memcpy(&value, m_Inline, 4);
    return value;
}

float CZQUniverseValue::GetScalar() const
{
    float value;
    std::memcpy(&value, m_Inline, 4);
    return value;
}

const char* CZQUniverseValue::GetText() const
{
    return m_Type == ZQUNIVERSE_TEXT ? static_cast<const char*>(m_BlockP) : nullptr;
}

// Copies the first count floats of a vector and fails rather than copying fewer. Four from a
// VECTOR3 are refused since 4 * 4 = 16 exceeds 12, while three from a VECTOR4 are allowed. On
// failure outP is untouched.
bool CZQUniverseValue::GetComponents(float* outP, int count) const
{
    size_t blockSize = BlockSize(m_Type);
    if (!blockSize || !m_BlockP || count < 0 || static_cast<size_t>(count) * 4 > blockSize)
        return false;
    std::memcpy(outP, m_BlockP, static_cast<size_t>(count) * 4);
    return true;
}

// ---- Definitions and records ---------------------------------------------------------------------

CZQUniverseDefinition::~CZQUniverseDefinition()
{
    for (CZQUniverseField* fieldP : m_Fields)
        ZQDelete(fieldP);
}

// Matches the name with regard to case, unlike FindEntry, and only the low 16 bits of the
// default's type. Load uses it to pair a new file's fields with the loaded ones.
CZQUniverseField* CZQUniverseDefinition::FindField(const std::string& name, int32_t type) const
{
    for (CZQUniverseField* fieldP : m_Fields)
        if (fieldP->m_Name == name && (fieldP->m_Default.GetType() & 0xFFFF) == (type & 0xFFFF))
            return fieldP;
    return nullptr;
}

CZQUniverseRecord::~CZQUniverseRecord()
{
    // Parse creates entries with a plain new expression, so they are deleted the same way and not
    // with ZQDelete.
    for (CZQUniverseEntry* entryP : m_Entries)
        delete entryP;
}

// Returns the first entry whose field name matches without regard to case, or null. The record
// keeps ownership.
CZQUniverseEntry* CZQUniverseRecord::FindEntry(const char* nameP) const
{
    if (!nameP)
        return nullptr;
    for (CZQUniverseEntry* entryP : m_Entries)
        if (entryP->m_FieldP && strcasecmp(entryP->m_FieldP->m_Name.c_str(), nameP) == 0)
            return entryP;
    return nullptr;
}

// ---- Reading -------------------------------------------------------------------------------------

// Reads the file's bytes front to back; every read is checked against what is left.
class CZQUniverseReader
{
public:
    CZQUniverseReader(const uint8_t* dataP, size_t size) : m_P(dataP), m_End(dataP + size) {}

    size_t Left() const { return static_cast<size_t>(m_End - m_P); }

    bool U32(uint32_t& out)
    {
        if (Left() < 4)
            return false;
        // Built byte by byte, lowest first, so neither the alignment of the data nor the machine's
        // byte order matters: 07 00 01 00 gives 0x00010007.
        out = static_cast<uint32_t>(m_P[0]) | (static_cast<uint32_t>(m_P[1]) << 8) |
              (static_cast<uint32_t>(m_P[2]) << 16) | (static_cast<uint32_t>(m_P[3]) << 24);
        m_P += 4;
        return true;
    }

    bool Skip(size_t count)
    {
        if (Left() < count)
            return false;
        m_P += count;
        return true;
    }

    // A count of items needing at least minBytes each, bounded by what is left.
    bool Count(uint32_t& out, size_t minBytes)
    {
        // U32 has moved past the count before Left() is taken, so only the bytes after it are
        // weighed. With 20 bytes left and 8 per item, 2 passes and 3 fails. This keeps the reserve
        // calls in Parse in proportion to the file size.
        return U32(out) && out <= Left() / minBytes;
    }

    // A one-byte length and its bytes; the text ends at the first NUL byte in it.
    bool Name(std::string& out)
    {
        if (Left() < 1)
            return false;
        size_t length = *m_P++;
        if (Left() < length)
            return false;
        const char* textP = reinterpret_cast<const char*>(m_P);
        out.assign(textP, strnlen(textP, length));
        // Skips the full stated length even when a NUL ended the text earlier, so the next read
        // starts at the right byte.
        m_P += length;
        return true;
    }

    // Reads a type word and the payload that type calls for into a value that may already hold
    // something. False means the data ran out or memory was missing.
    bool Value(CZQUniverseValue& value)
    {
        uint32_t type;
        if (!U32(type))
            return false;
        const int32_t typeId = static_cast<int32_t>(type);
        switch (typeId)
        {
        case ZQUNIVERSE_INT:
        case ZQUNIVERSE_SCALAR:
            if (Left() < 4)
                return false;
            value.ChangeType(typeId);
            std::memcpy(value.m_Inline, m_P, 4);
            m_P += 4;
            return true;
        case ZQUNIVERSE_TEXT:
        {
            if (Left() < 2)
                return false;
            // The length has two bytes, lowest first: 05 01 means 261.
            size_t length = static_cast<size_t>(m_P[0] | (m_P[1] << 8));
            m_P += 2;
            if (Left() < length)
                return false;
            if (length == 0)
            {
                // An empty text keeps the text the value had (an entry's default); any other type's
                // payload goes.
                if (value.m_Type != ZQUNIVERSE_TEXT)
                    value.ChangeType(ZQUNIVERSE_TEXT);
                return true;
            }
            bool ok = value.SetText(reinterpret_cast<const char*>(m_P), length);
            m_P += length;
            return ok;
        }
        case ZQUNIVERSE_VECTOR3:
        case ZQUNIVERSE_VECTOR4:
        {
            size_t size = BlockSize(typeId);
            if (Left() < size || !value.ChangeType(typeId))
                return false;
            std::memcpy(value.m_BlockP, m_P, size);
            m_P += size;
            return true;
        }
        default:
            // No payload is read for other types, so the next item is expected right after the
            // type word.
            value.ChangeType(typeId);
            return true;
        }
    }

private:
    const uint8_t* m_P;
    const uint8_t* m_End;
};

namespace {

template <class T>
void DeleteAll(std::vector<T*>& items)
{
    for (T* itemP : items)
        ZQDelete(itemP);
    items.clear();
}

// Reads definitions and records; false on damaged data or missing memory (what was read stays in
// the lists for the caller to delete).
bool Parse(CZQUniverseReader& reader, std::vector<CZQUniverseDefinition*>& definitions,
           std::vector<CZQUniverseRecord*>& records)
{
    uint32_t magic;
    if (!reader.U32(magic) || magic != ZQUNIVERSE_MAGIC || !reader.Skip(ZQUNIVERSE_HEADER_BYTES - 4))
        return false;

    uint32_t definitionCount;
    if (!reader.Count(definitionCount, kMinDefinitionBytes))
        return false;
    definitions.reserve(definitionCount);
    for (uint32_t d = 0; d < definitionCount; ++d)
    {
        CZQUniverseDefinition* definitionP = ZQNew<CZQUniverseDefinition>();
        if (!definitionP)
            return false;
        // Listed before it is filled, so that a return halfway leaves it where the caller can
        // delete it. Fields, records and entries follow the same order.
        definitions.push_back(definitionP);
        uint32_t fieldCount;
        if (!reader.Skip(8) || !reader.Name(definitionP->m_Name) || !reader.Count(fieldCount, kMinFieldBytes))
            return false;
        definitionP->m_Fields.reserve(fieldCount);
        for (uint32_t f = 0; f < fieldCount; ++f)
        {
            CZQUniverseField* fieldP = ZQNew<CZQUniverseField>();
            if (!fieldP)
                return false;
            definitionP->m_Fields.push_back(fieldP);
            if (!reader.Name(fieldP->m_Name) || !reader.Value(fieldP->m_Default))
                return false;
        }
    }

    uint32_t recordCount;
    if (!reader.Count(recordCount, kMinRecordBytes))
        return false;
    records.reserve(recordCount);
    for (uint32_t r = 0; r < recordCount; ++r)
    {
        uint32_t definitionIndex;
        // Records refer to definitions by position, which is why all definitions are read first.
        // With no definitions, any index is refused.
        if (!reader.U32(definitionIndex) || definitionIndex >= definitions.size())
            return false;
        CZQUniverseRecord* recordP = ZQNew<CZQUniverseRecord>();
        if (!recordP)
            return false;
        records.push_back(recordP);
        recordP->m_DefinitionP = definitions[definitionIndex];
        const std::vector<CZQUniverseField*>& fields = recordP->m_DefinitionP->m_Fields;
        uint32_t entryCount;
        if (!reader.Name(recordP->m_Name) || !reader.Count(entryCount, kMinEntryBytes))
            return false;
        recordP->m_Entries.reserve(entryCount);
        for (uint32_t e = 0; e < entryCount; ++e)
        {
            uint32_t fieldIndex, valueCount;
            if (!reader.U32(fieldIndex) || fieldIndex >= fields.size() || !reader.Count(valueCount, kMinValueBytes))
                return false;
            CZQUniverseEntry* entryP = new CZQUniverseEntry();
            if (!entryP)
                return false;
            recordP->m_Entries.push_back(entryP);
            entryP->m_FieldP = fields[fieldIndex];
            entryP->m_Values.reserve(valueCount ? valueCount : 1);
            // An entry has at least one value even when the file gives none;
            // FindUniverseMetrFilename calls front() without a check and depends on this.
            entryP->m_Values.emplace_back();
            CZQUniverseValue& first = entryP->m_Values[0];
            const CZQUniverseValue& fieldDefault = entryP->m_FieldP->m_Default;
            // The first value starts as the field's default. Only an empty text keeps anything of
            // it, so the default is copied only when there is no value or that one is an empty text.
            if (valueCount == 0 && !first.CopyFrom(fieldDefault))
                return false;
            for (uint32_t v = 0; v < valueCount; ++v)
            {
                if (v > 0)
                    entryP->m_Values.emplace_back();
                if (!reader.Value(entryP->m_Values.back()))
                    return false;
                // Type TEXT with a null GetText() is how an empty text comes out of a fresh value.
                // Only the first value takes the default, and only if that is text as well; later
                // empty texts stay null.
                if (v == 0 && first.GetType() == ZQUNIVERSE_TEXT && !first.GetText() &&
                    fieldDefault.GetType() == ZQUNIVERSE_TEXT && !first.CopyFrom(fieldDefault))
                    return false;
            }
        }
    }
    return true;
}

// The stream from its position to its end. The buffer grows piece by piece as the bytes arrive,
// so a length that says more than the stream holds costs no more than one piece.
bool ReadRest(IZQStream* streamP, std::vector<uint8_t>& bytes)
{
    constexpr uint32_t kPiece = 1u << 20;
    uint32_t position = 0, length = 0;
    if (!streamP || !streamP->Tell(position) || !streamP->GetLength(length) || position > length)
        return false;
    for (uint32_t left = length - position; left > 0;)
    {
        // A stream of 2,500,000 bytes is read as two pieces of 1,048,576 and one of 402,848. A
        // short read fails the whole load.
        const uint32_t piece = left < kPiece ? left : kPiece;
        const size_t at = bytes.size();
        bytes.resize(at + piece);
        if (streamP->Read(bytes.data() + at, piece) != piece)
            return false;
        left -= piece;
    }
    return true;
}

CZQUniverseDefinition* FindDefinition(const std::vector<CZQUniverseDefinition*>& definitions, const std::string& name)
{
    for (CZQUniverseDefinition* definitionP : definitions)
        if (definitionP->m_Name == name)
            return definitionP;
    return nullptr;
}

} // namespace

CZQUniverseData::~CZQUniverseData()
{
    Free();
}

void CZQUniverseData::FreeRecords()
{
    DeleteAll(m_Records);
}

void CZQUniverseData::Free()
{
    // Records go first because they point to the definitions and their fields.
    DeleteAll(m_Records);
    DeleteAll(m_Definitions);
}

// Replaces the records with those in the stream. The old records are gone whatever the outcome,
// while definitions loaded earlier survive both success and failure. New data is built in local
// lists and reaches the members only at the end.
bool CZQUniverseData::Load(IZQStream* streamP)
{
    std::vector<CZQUniverseDefinition*> reference;
    // Setting the loaded definitions aside leaves m_Definitions empty, so either exit can swap the
    // right list in. If there were none, the file's own definitions are taken as they are.
    reference.swap(m_Definitions);
    const bool merge = !reference.empty();
    FreeRecords();

    std::vector<CZQUniverseDefinition*> definitions;
    std::vector<CZQUniverseRecord*> records;
    bool ok = false;
    try
    {
        std::vector<uint8_t> bytes;
        if (ReadRest(streamP, bytes))
        {
            CZQUniverseReader reader(bytes.data(), bytes.size());
            ok = Parse(reader, definitions, records);
        }
        if (ok && merge)
        {
            // Records keep to the definitions loaded before: their entries move to the reference
            // fields of the same name and type; what has no counterpart there goes.
            std::vector<CZQUniverseRecord*> kept;
            kept.reserve(records.size());
            for (CZQUniverseRecord* recordP : records)
            {
                CZQUniverseDefinition* referenceP = FindDefinition(reference, recordP->m_DefinitionP->m_Name);
                if (!referenceP)
                {
                    ZQDelete(recordP);
                    continue;
                }
                std::vector<CZQUniverseEntry*> entries;
                entries.reserve(recordP->m_Entries.size());
                for (CZQUniverseEntry* entryP : recordP->m_Entries)
                {
                    // A field that kept its name but changed type finds no counterpart: an integer
                    // Filename entry is dropped when the loaded Filename is text.
                    CZQUniverseField* fieldP =
                        referenceP->FindField(entryP->m_FieldP->m_Name, entryP->m_FieldP->m_Default.GetType());
                    if (!fieldP)
                    {
                        delete entryP;
                        continue;
                    }
                    entryP->m_FieldP = fieldP;
                    entries.push_back(entryP);
                }
                recordP->m_Entries.swap(entries);
                recordP->m_DefinitionP = referenceP;
                kept.push_back(recordP);
            }
            records.swap(kept);
            // By now the kept records and entries point to the reference fields, so the file's own
            // definitions can go. Definitions that only the new file has are therefore not added.
            DeleteAll(definitions);
            definitions.swap(reference);
        }
    }
    catch (...)
    {
        // Growing a vector or string can throw; callers see this as an ordinary failed load.
        ok = false;
    }

    if (!ok)
    {
        DeleteAll(records);
        DeleteAll(definitions);
        // A failed reload leaves the definitions it was given in place.
        m_Definitions.swap(reference);
        return false;
    }
    m_Definitions.swap(definitions);
    m_Records.swap(records);
    return true;
}

// ---- Process-wide use ----------------------------------------------------------------------------

CZQUniverseData& GetUniverseData()
{
    return s_universeData;
}

// Joins directory and variable without a separator, so the directory needs its trailing slash:
// "/data/" gives "/data/resource/worlds/universe.btb" by default. A null directory counts as
// empty.
bool LoadUniverseFile(const char* directoryP)
{
    std::string path = directoryP ? directoryP : "";
    if (const char* fileP = s_universeFile.GetValue())
        path += fileP;
    if (path.empty())
        return false;
    IZQStream* streamP = OpenFileStream(path.c_str(), "rb");
    if (!streamP)
        return false;
    bool ok = s_universeData.Load(streamP);
    // The stream is released whether or not the load worked; the data keeps no reference to it.
    streamP->Release();
    return ok;
}

// Walks the records in file order and lets the first match decide. The returned text belongs to
// the record, so copy it if it must outlive the next load or free.
const char* FindUniverseMetrFilename(uint32_t id)
{
    for (CZQUniverseRecord* recordP : s_universeData.GetRecords())
    {
        if (recordP->m_Name != "METR")
            continue;
        CZQUniverseEntry* idEntryP = recordP->FindEntry("METRID");
        // A METR record without a METRID entry ends the search, so matches after it are not found.
        if (!idEntryP)
            return nullptr;
        // Only the low 16 bits are compared: id 0x12340007 matches METRID 7, and so would METRID
        // 65543, which is 0x10007.
        const CZQUniverseValue& idValue = idEntryP->m_Values.front();
        // The id is an integer value; any other type cannot match.
        if (idValue.GetType() != ZQUNIVERSE_INT || (static_cast<uint32_t>(idValue.GetInt()) & 0xFFFF) != (id & 0xFFFF))
            continue;
        CZQUniverseEntry* nameEntryP = recordP->FindEntry("Filename");
        // A matching record without a text Filename gives null; later records with the same id are
        // not tried.
        return nameEntryP ? nameEntryP->m_Values.front().GetText() : nullptr;
    }
    return nullptr;
}

void FreeUniverseData()
{
    s_universeData.Free();
}
