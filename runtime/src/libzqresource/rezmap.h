// The resource map: which file holds each resource id, where in it, how long, of which type and
// whether it is zlib-compressed. One map is one "rezmap.zqb" file; the manager chains them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IZQStream;

constexpr uint32_t ZQREZ_SLOT_COUNT = 1024;
constexpr uint32_t ZQREZ_SLOT_MASK = ZQREZ_SLOT_COUNT - 1;
constexpr uint32_t ZQREZ_SLOT_BYTES = 8;
constexpr uint32_t ZQREZ_HEADER_BYTES = 20;
constexpr uint32_t ZQREZ_ENTRY_BYTES = 56;
constexpr uint32_t ZQREZ_MAX_COMPONENTS = 10;
constexpr uint32_t ZQREZ_SIZE_TO_END = 0xFFFFFFFFu;

// Entry flag bits.
enum
{
    ZQREZ_FLAG_COMPRESSED = 0x01,
    ZQREZ_FLAG_LOAD_FAILED = 0x04,
    ZQREZ_FLAG_PREFETCH_PENDING = 0x08,
};

struct CZQRezEntry
{
    uint32_t m_Id = 0;
    // 1-based indexes into the map's name list; 0 ends the list.
    uint32_t m_Components[ZQREZ_MAX_COMPONENTS] = {};
    // The caller's thread and the prefetch loader both set and clear bits at run time.
    std::atomic<uint8_t> m_Flags{0};
    uint8_t m_Type = 0;
    int32_t m_Offset = 0;
    uint32_t m_Size = 0;

    bool IsCompressed() const { return (m_Flags.load(std::memory_order_relaxed) & ZQREZ_FLAG_COMPRESSED) != 0; }
    // Sum of the components: the file cache's hash key.
    uint32_t ComponentSum() const;
    bool SameFile(const CZQRezEntry& other) const;
};

class CZQRezMap
{
public:
    // Reads a whole map from the stream's current position. Every size, offset, count and index
    // is checked against the data that is there; a damaged map gives null.
    static std::unique_ptr<CZQRezMap> Load(IZQStream* streamP);

    CZQRezEntry* Find(uint32_t id) const;

    // The text of a 1-based name index, or null when there is no such name.
    const char* GetName(uint32_t index) const;

    // root, then each component's name and "/", without the final "/". False when the entry has
    // no components or a component would leave the installation tree ("..", an absolute name).
    bool BuildPath(const CZQRezEntry& entry, const std::string& root, std::string& pathOut) const;

    size_t GetEntryCount() const { return m_EntryCount; }
    CZQRezEntry* GetEntry(size_t index) const { return &m_Entries[index]; }

private:
    CZQRezMap() = default;

    std::vector<uint32_t> m_NameOffsets;
    std::vector<char> m_NameText;
    struct Slot
    {
        uint32_t m_First = 0;
        uint32_t m_Count = 0;
    };
    std::array<Slot, ZQREZ_SLOT_COUNT> m_Slots{};
    std::unique_ptr<CZQRezEntry[]> m_Entries;
    size_t m_EntryCount = 0;
};
