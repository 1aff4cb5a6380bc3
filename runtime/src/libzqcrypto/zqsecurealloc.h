#pragma once
// 16-byte-aligned pooled memory for key material. Blocks come from fixed size
// classes whose elements are zeroed whenever they go back, so freed memory
// never holds keys.

#include <cstddef>
#include <cstdint>

#include "libzqkernel/zqcriticalsection.h"

// A locked pool of fixed-size elements carved from chunks of about half a
// page. Every element starts on a multiple of the pool's alignment. Free
// elements are kept on a stack outside the elements, so a freed element reads
// as zeros until it is handed out again; the element freed last is the next
// one handed out, and a fresh chunk hands out its last element first.
class CZQSecurePool
{
public:
    // pageSize 0: the system's page size.
    CZQSecurePool(size_t elementSize, size_t alignment, size_t pageSize = 0);
    ~CZQSecurePool();
    CZQSecurePool(const CZQSecurePool &) = delete;
    CZQSecurePool &operator=(const CZQSecurePool &) = delete;

    // An element, or null when no chunk can be had.
    void *Allocate();
    // Zeroes the whole element and keeps it for reuse; null is ignored.
    void Free(void *elementP);
    // Teardown: every chunk goes back to the heap; elements still out become invalid.
    void FreeAll();

    size_t GetElementSize() const { return m_ElementSize; }
    size_t GetElementsPerChunk() const;
    size_t GetChunkSize() const;
    size_t GetChunkCount() const;

private:
    bool MakeChunk();

    mutable CZQCriticalSection m_Lock;
    const size_t m_ElementSize;
    const size_t m_Alignment;
    const size_t m_PageSize;
    void *m_ChunkListP = nullptr;   // linked through each chunk's first word
    size_t m_ChunkCount = 0;
    size_t m_ElementsPerChunk = 0;  // set with the first chunk
    size_t m_ChunkSize = 0;
    void **m_FreeStackP = nullptr;  // room for every element of every chunk
    size_t m_FreeCount = 0;
    size_t m_FreeCapacity = 0;
};

// 16-byte-aligned classes (16, 32, 64, 640, 1280, 4096 bytes); larger blocks
// from the aligned heap. Size 0 gives null.
void *SecureBlockAllocate(size_t size);
void SecureBlockDeallocate(void *blockP, size_t size);

// The class that serves a size, for tests and diagnostics: null for 0 and
// for sizes above 4096.
CZQSecurePool *GetSecureBlockPoolForSize(size_t size);
