// Writers for resource map and universe files, built from the file layouts alone (not from the
// readers), plus a temporary installation directory and a byte-recording resource handler.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace rezfixture {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
inline void Put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void Put16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Overwrites four bytes that must already exist, leaving the length alone, so the offsets in a
// MapLayout stay valid after a patch.
inline void Set32(Bytes& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes Deflate(const Bytes& plain)
{
    // Starts as the worst-case capacity and comes back as the real length, to which the buffer is
    // then cut.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    if (compress(out.data(), &size, plain.data(), static_cast<uLong>(plain.size())) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

// Missing parent directories are created first, so a test can name a nested path directly. An
// existing file is replaced.
inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// ---- Resource map --------------------------------------------------------------------------------

struct MapEntry
{
    // The low ten bits choose the slot, so 1 and 0x401 share slot 1.
    uint32_t id = 0;
    std::vector<std::string> components;  // at most 10
    uint8_t flags = 0;                    // bit 0: compressed
    uint8_t type = 0;
    int32_t offset = 0;
    uint32_t size = 0;                    // 0xFFFFFFFF: to the end of the file
};

// Offsets of the map's parts, for tests that damage one of them.
struct MapLayout
{
    // Fixed, because the header before the sizes is always 20 bytes; BuildMap fills in the other
    // offsets.
    size_t sizesAt = 20;
    size_t namesAt = 0;
    size_t textAt = 0;
    size_t slotsAt = 0;
    size_t entriesAt = 0;
};

// Header (20 bytes), three block sizes, name offsets, name texts, 1024 slots of (uint32 first-entry
// byte offset, uint16 count, uint16 0), then 56-byte entries grouped by slot (id & 0x3FF).
inline Bytes BuildMap(const std::vector<MapEntry>& entries, MapLayout* layoutP = nullptr)
{
    std::vector<std::string> names;
    // Counting from 1 leaves 0 free to mean "no component" in an entry.
    std::map<std::string, uint32_t> indexOf;  // 1-based
    Bytes text;
    Bytes offsets;
    for (const MapEntry& e : entries)
        for (const std::string& c : e.components)
            if (!indexOf.count(c))
            {
                // A name shared by several entries is stored once. Components "a" and "bc" get
                // indices 1 and 2, offsets 0 and 2, and five bytes of text including the
                // terminators.
                names.push_back(c);
                indexOf[c] = static_cast<uint32_t>(names.size());
                Put32(offsets, static_cast<uint32_t>(text.size()));
                text.insert(text.end(), c.begin(), c.end());
                text.push_back(0);
            }

    // Entries with the same slot keep the order they were given in, and duplicate ids are all
    // written.
    std::vector<std::vector<const MapEntry*>> bySlot(1024);
    for (const MapEntry& e : entries)
        bySlot[e.id & 0x3FF].push_back(&e);
    Bytes slots, block;
    for (int s = 0; s < 1024; ++s)
    {
        // A byte offset within the entry block, not an entry number: after one earlier entry the
        // next used slot starts at 56. An empty slot gets offset 0 and count 0.
        Put32(slots, bySlot[s].empty() ? 0 : static_cast<uint32_t>(block.size()));
        Put16(slots, static_cast<uint16_t>(bySlot[s].size()));
        Put16(slots, 0);
        for (const MapEntry* e : bySlot[s])
        {
            Put32(block, e->id);
            // All ten places are written, unused ones as 0, which keeps the entry at 4 + 40 + 4 +
            // 4 + 4 = 56 bytes.
            for (size_t c = 0; c < 10; ++c)
                Put32(block, c < e->components.size() ? indexOf[e->components[c]] : 0);
            block.push_back(e->flags);
            block.push_back(e->type);
            block.push_back(0);
            block.push_back(0);
            Put32(block, static_cast<uint32_t>(e->offset));
            Put32(block, e->size);
        }
    }

    // The sizes precede the blocks they describe, so the blocks are completed first and joined
    // here.
    Bytes out(20, 0xA5);
    Put32(out, static_cast<uint32_t>(offsets.size()));
    Put32(out, static_cast<uint32_t>(text.size()));
    Put32(out, static_cast<uint32_t>(block.size()));
    MapLayout layout;
    // Each position is taken just before its part is appended. One entry with the single component
    // "d" gives names at 32, text at 36, slots at 38 and entries at 8230.
    layout.namesAt = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    layout.textAt = out.size();
    out.insert(out.end(), text.begin(), text.end());
    layout.slotsAt = out.size();
    out.insert(out.end(), slots.begin(), slots.end());
    layout.entriesAt = out.size();
    out.insert(out.end(), block.begin(), block.end());
    if (layoutP)
        *layoutP = layout;
    return out;
}

// A data file assembled from resources; each Add returns where the stored bytes went.
class DataFile
{
public:
    // Stored as given or deflated; offset and stored size are filled into entry.
    void Add(MapEntry& entry, const Bytes& content, bool compressed = false)
    {
        Bytes stored = compressed ? Deflate(content) : content;
        // Must be read before the bytes are appended, while the file's length is still the start
        // of this resource.
        entry.offset = static_cast<int32_t>(m_Bytes.size());
        // The stored length, so for a deflated resource it is the packed size and not the size of
        // content.
        entry.size = static_cast<uint32_t>(stored.size());
        // Bit 0 is cleared first so that an entry used again does not keep an old compressed mark;
        // the other bits stay as the test set them.
        entry.flags = static_cast<uint8_t>((entry.flags & ~1u) | (compressed ? 1u : 0u));
        m_Bytes.insert(m_Bytes.end(), stored.begin(), stored.end());
    }
    // Filler moves the offset that the next Add records, which lets a test leave gaps or bytes
    // after the last resource.
    void Pad(size_t count, uint8_t value = 0xEE) { m_Bytes.insert(m_Bytes.end(), count, value); }
    const Bytes& GetBytes() const { return m_Bytes; }

private:
    Bytes m_Bytes;
};

// ---- Universe file -------------------------------------------------------------------------------

struct UValue
{
    // Written as a four-byte tag in front of the payload, which PutValue copies unchanged.
    uint32_t type = 0;
    Bytes payload;

    static UValue Int(int32_t v)
    {
        UValue u{1, {}};
        Put32(u.payload, static_cast<uint32_t>(v));
        return u;
    }
    static UValue Scalar(float f)
    {
        uint32_t bits;
        // Copies the bit pattern rather than converting the number: 1.0f is stored as 00 00 80 3F.
        std::memcpy(&bits, &f, 4);
        UValue u{2, {}};
        Put32(u.payload, bits);
        return u;
    }
    static UValue Str(const std::string& s)
    {
        UValue u{3, {}};
        // The length takes two bytes and no terminator follows, so "ab" becomes 02 00 61 62. Text
        // must stay below 65536 bytes for the length to be true.
        Put16(u.payload, static_cast<uint16_t>(s.size()));
        u.payload.insert(u.payload.end(), s.begin(), s.end());
        return u;
    }
    static UValue Floats(std::vector<float> components)
    {
        // Three components make type 4 and any other number type 5. The count itself is not
        // written, so the type alone tells a reader how many floats follow.
        UValue u{components.size() == 3 ? 4u : 5u, {}};
        for (float f : components)
        {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            Put32(u.payload, bits);
        }
        return u;
    }
    // Only the tag is written, with no payload, for types the other makers do not cover.
    static UValue Other(uint32_t type) { return UValue{type, {}}; }
};

struct UField
{
    std::string name;
    UValue def;
};

struct UDefinition
{
    std::string name;
    std::vector<UField> fields;
};

struct UEntry
{
    // Written as given, with no check against the definitions, so a test can also name a field
    // that does not exist.
    uint32_t field = 0;
    std::vector<UValue> values;
};

struct URecord
{
    uint32_t definition = 0;
    std::string name;
    std::vector<UEntry> entries;
};

// One length byte and no terminator, unlike the two-byte length of a string value; names must stay
// within 255 bytes.
inline void PutName(Bytes& out, const std::string& name)
{
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

inline void PutValue(Bytes& out, const UValue& v)
{
    Put32(out, v.type);
    out.insert(out.end(), v.payload.begin(), v.payload.end());
}

// 152-byte header (magic, then filler), definitions, records; all little-endian.
inline Bytes BuildUniverse(const std::vector<UDefinition>& definitions, const std::vector<URecord>& records,
                           uint32_t magic = 0x18FAEB0Au)
{
    Bytes out;
    Put32(out, magic);
    // 4 bytes of magic and 148 of filler make the 152-byte header.
    out.insert(out.end(), 148, 0x5A);
    Put32(out, static_cast<uint32_t>(definitions.size()));
    for (const UDefinition& d : definitions)
    {
        // Two filler words stand before each definition's name; records have none.
        Put32(out, 0x11111111);
        Put32(out, 0x22222222);
        PutName(out, d.name);
        Put32(out, static_cast<uint32_t>(d.fields.size()));
        for (const UField& f : d.fields)
        {
            PutName(out, f.name);
            PutValue(out, f.def);
        }
    }
    Put32(out, static_cast<uint32_t>(records.size()));
    for (const URecord& r : records)
    {
        Put32(out, r.definition);
        PutName(out, r.name);
        Put32(out, static_cast<uint32_t>(r.entries.size()));
        for (const UEntry& e : r.entries)
        {
            Put32(out, e.field);
            // The count comes before the values, and each value carries its own type tag, so one
            // entry may mix types.
            Put32(out, static_cast<uint32_t>(e.values.size()));
            for (const UValue& v : e.values)
                PutValue(out, v);
        }
    }
    return out;
}

// ---- Temporary installation ----------------------------------------------------------------------

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zqrez.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a
        // zero byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (!mkdtemp(buffer.data()))
            std::abort();
        m_Path = buffer.data();
    }
    ~TempDir()
    {
        // With an error code the removal reports failure instead of throwing, which would end the
        // process from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory with a trailing "/", as the manager's root.
    std::string Root() const { return m_Path + "/"; }
    std::string Path(const std::string& relative) const { return m_Path + "/" + relative; }

private:
    std::string m_Path;
};

} // namespace rezfixture
