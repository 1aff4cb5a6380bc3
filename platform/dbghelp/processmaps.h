// The process's own memory map (/proc/self/maps, or /proc/self/smaps for the don't-dump marks),
// read without the heap into static storage, and reads of its memory that fail instead of faulting.
// For the dump writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqdbg {

struct SMapping
{
    uint64_t m_start;
    uint64_t m_end;
    uint64_t m_offset;
    bool m_read;
    bool m_write;
    bool m_execute;
    bool m_dontDump; // marked to be left out of dumps (VmFlags "dd"): secret storage
    uint32_t m_pathOffset; // into the path pool; "" for anonymous memory
};

// Reads the map again; false when it cannot be read. withDontDumpMarks reads /proc/self/smaps,
// which walks every mapping's pages (far costlier than maps), for the m_dontDump marks: only the
// dump writer needs them. Without it, or where smaps cannot be read, m_dontDump stays false.
bool LoadProcessMaps(bool withDontDumpMarks);
int GetMappingCount();
const SMapping& GetMapping(int index);
const char* MappingPath(const SMapping& mapping);
// The mapping that holds address, or null.
const SMapping* FindMapping(uint64_t address);
// Copies size bytes at address; false (and nothing promised in the buffer) when unreadable.
bool ReadProcessMemory(uint64_t address, void* bufferP, size_t size);

} // namespace zqdbg
