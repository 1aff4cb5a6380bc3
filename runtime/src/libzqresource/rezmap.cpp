/*
 * Reads a resource index from a stream into memory, then finds entries by id and builds their file
 * paths. Load gives back a finished map or null: it checks the block sizes before allocating, then
 * the name offsets, slot runs and component numbers, so that Find can walk a slot's run without
 * checking it again. A path is a list of name numbers starting at 1, with 0 ending it. The text of
 * the names is checked only when BuildPath joins them.
 */
#include "libzqresource/rezmap.h"

#include "libzqbase/zqstream.h"

#include <cstring>
#include <new>

namespace {

uint32_t ReadLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t ReadLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A zero count succeeds without touching the stream, as an empty vector may have no buffer to
// pass.
bool ReadExactly(IZQStream* streamP, void* bufferP, uint32_t count)
{
    return count == 0 || (streamP->Read(bufferP, count) == count && streamP->IsOk());
}

// A vector of count bytes, or false when there is no memory for it.
bool Allocate(std::vector<uint8_t>& block, uint32_t count)
{
    try
    {
        block.resize(count);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

// A name that would take the path out of the tree the root names.
bool IsUnsafeComponent(const char* nameP)
{
    if (nameP[0] == 0 || nameP[0] == '/' || nameP[0] == '\\')
        return true;
    // Any ".." segment, whichever separator surrounds it.
    for (const char* p = nameP; *p; ++p)
    {
        // The test for the first character keeps p[-1] from being read before the name. "a/../b"
        // is refused, while "a..b" and "..." pass because their dots do not form a whole ".."
        // segment.
        bool startsSegment = p == nameP || p[-1] == '/' || p[-1] == '\\';
        if (startsSegment && p[0] == '.' && p[1] == '.' && (p[2] == 0 || p[2] == '/' || p[2] == '\\'))
            return true;
    }
    return false;
}

} // namespace

// Equal lists give equal sums, but not the reverse: components 1, 2 and 2, 1 both give 3, so only
// SameFile can confirm a match.
uint32_t CZQRezEntry::ComponentSum() const
{
    uint32_t sum = 0;
    for (uint32_t c : m_Components)
        sum += c;
    return sum;
}

bool CZQRezEntry::SameFile(const CZQRezEntry& other) const
{
    return std::memcmp(m_Components, other.m_Components, sizeof(m_Components)) == 0;
}

std::unique_ptr<CZQRezMap> CZQRezMap::Load(IZQStream* streamP)
{
    if (!streamP)
        return nullptr;
    // The index may start anywhere in the stream, so sizes are measured against what is left after
    // the current position.
    uint32_t position = 0, length = 0;
    if (!streamP->Tell(position) || !streamP->GetLength(length) || position > length)
        return nullptr;
    const uint64_t available = length - position;

    uint8_t head[ZQREZ_HEADER_BYTES + 12];
    if (available < sizeof(head) || !ReadExactly(streamP, head, sizeof(head)))
        return nullptr;
    const uint32_t offsetBytes = ReadLE32(head + ZQREZ_HEADER_BYTES);
    const uint32_t textBytes = ReadLE32(head + ZQREZ_HEADER_BYTES + 4);
    const uint32_t entryBytes = ReadLE32(head + ZQREZ_HEADER_BYTES + 8);
    // The sizes must describe whole records and fit in what the file holds, before anything is
    // allocated for them.
    if (offsetBytes % 4 != 0 || entryBytes % ZQREZ_ENTRY_BYTES != 0)
        return nullptr;
    // Summed in 64 bits, since sizes near 4 GB would wrap in 32 and appear to fit.
    const uint64_t needed = sizeof(head) + static_cast<uint64_t>(offsetBytes) + textBytes +
                            ZQREZ_SLOT_COUNT * ZQREZ_SLOT_BYTES + entryBytes;
    if (needed > available)
        return nullptr;

    std::unique_ptr<CZQRezMap> mapP(new (std::nothrow) CZQRezMap());
    if (!mapP)
        return nullptr;
    std::vector<uint8_t> offsets, slots, entries;
    std::vector<uint8_t> text;
    if (!Allocate(offsets, offsetBytes) || !Allocate(text, textBytes) ||
        !Allocate(slots, ZQREZ_SLOT_COUNT * ZQREZ_SLOT_BYTES) || !Allocate(entries, entryBytes))
        return nullptr;
    if (!ReadExactly(streamP, offsets.data(), offsetBytes) || !ReadExactly(streamP, text.data(), textBytes) ||
        !ReadExactly(streamP, slots.data(), static_cast<uint32_t>(slots.size())) ||
        !ReadExactly(streamP, entries.data(), entryBytes))
        return nullptr;

    // Names: every offset inside the text block, every text terminated inside it.
    const uint32_t nameCount = offsetBytes / 4;
    // One 0 at the very end is enough: a text starting at any offset inside the block then stops
    // there at the latest.
    if (nameCount > 0 && (textBytes == 0 || text[textBytes - 1] != 0))
        return nullptr;
    try
    {
        mapP->m_NameOffsets.resize(nameCount);
        mapP->m_NameText.assign(text.begin(), text.end());
    }
    catch (...)
    {
        return nullptr;
    }
    for (uint32_t i = 0; i < nameCount; ++i)
    {
        uint32_t at = ReadLE32(&offsets[i * 4]);
        if (at >= textBytes)
            return nullptr;
        mapP->m_NameOffsets[i] = at;
    }

    // Slots: a run of whole entries inside the entry block.
    const uint32_t entryCount = entryBytes / ZQREZ_ENTRY_BYTES;
    for (uint32_t s = 0; s < ZQREZ_SLOT_COUNT; ++s)
    {
        const uint8_t* slotP = &slots[s * ZQREZ_SLOT_BYTES];
        uint32_t first = ReadLE32(slotP);
        uint32_t count = ReadLE16(slotP + 4);
        if (count == 0)
            continue;
        // The file gives a byte offset, the map keeps an entry index. With 10 entries, first index
        // 8 and count 2 is accepted, while count 3 reaches 11 and fails.
        if (first % ZQREZ_ENTRY_BYTES != 0 || first / ZQREZ_ENTRY_BYTES + static_cast<uint64_t>(count) > entryCount)
            return nullptr;
        mapP->m_Slots[s].m_First = first / ZQREZ_ENTRY_BYTES;
        mapP->m_Slots[s].m_Count = count;
    }

    // Entries: every component a name of this map.
    mapP->m_Entries.reset(new (std::nothrow) CZQRezEntry[entryCount ? entryCount : 1]);
    if (!mapP->m_Entries)
        return nullptr;
    mapP->m_EntryCount = entryCount;
    for (uint32_t e = 0; e < entryCount; ++e)
    {
        const uint8_t* p = &entries[e * ZQREZ_ENTRY_BYTES];
        CZQRezEntry& entry = mapP->m_Entries[e];
        entry.m_Id = ReadLE32(p);
        bool ended = false;
        for (uint32_t c = 0; c < ZQREZ_MAX_COMPONENTS; ++c)
        {
            uint32_t component = ReadLE32(p + 4 + c * 4);
            // What follows the terminating 0 is not part of the path.
            if (component == 0)
                ended = true;
            if (ended)
                continue;
            // A value equal to nameCount is valid because component numbers start at 1.
            if (component > nameCount)
                return nullptr;
            entry.m_Components[c] = component;
        }
        // Only the stored bit is taken from the file; the others are run-time state.
        entry.m_Flags.store(p[44] & ZQREZ_FLAG_COMPRESSED, std::memory_order_relaxed);
        entry.m_Type = p[45];
        entry.m_Offset = static_cast<int32_t>(ReadLE32(p + 48));
        entry.m_Size = ReadLE32(p + 52);
        // A stored offset of 0x80000000 or more turns negative in the signed field and fails the
        // load.
        if (entry.m_Offset < 0)
            return nullptr;
    }
    return mapP;
}

// The low bits of the id pick the slot and its run is searched in order, so an entry filed under
// another slot is not found and the first of two equal ids wins. The entry stays owned by the map.
CZQRezEntry* CZQRezMap::Find(uint32_t id) const
{
    const Slot& slot = m_Slots[id & ZQREZ_SLOT_MASK];
    for (uint32_t i = 0; i < slot.m_Count; ++i)
    {
        CZQRezEntry* entryP = &m_Entries[slot.m_First + i];
        if (entryP->m_Id == id)
            return entryP;
    }
    return nullptr;
}

// The pointer leads into the map's own text, so it must not be used after the map is gone.
const char* CZQRezMap::GetName(uint32_t index) const
{
    if (index == 0 || index > m_NameOffsets.size())
        return nullptr;
    return m_NameText.data() + m_NameOffsets[index - 1];
}

// Nothing is put between root and the first name, so root has to bring its own separator: "res/"
// with names "a" and "b" gives "res/a/b". On false, pathOut may hold an incomplete path.
bool CZQRezMap::BuildPath(const CZQRezEntry& entry, const std::string& root, std::string& pathOut) const
{
    pathOut = root;
    bool any = false;
    for (uint32_t component : entry.m_Components)
    {
        if (component == 0)
            break;
        const char* nameP = GetName(component);
        if (!nameP || IsUnsafeComponent(nameP))
            return false;
        if (any)
            pathOut += '/';
        pathOut += nameP;
        any = true;
    }
    return any;
}
