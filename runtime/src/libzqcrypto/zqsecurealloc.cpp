/*
 * Hands out 16-byte-aligned blocks for secrets and zeroes them when they come back. The size asked
 * for picks one of six shared pools, or the aligned heap above 4096 bytes. The same size must be
 * given at release, because it alone decides where the block returns. A pool's lock guards its
 * chunk list, free stack and counters together.
 */
#include "libzqcrypto/zqsecurealloc.h"

#include <cstdlib>
#include <cstring>

#include "libzqkernel/zqsysteminfo.h"
#include "libzqutil/zqalloc.h"

namespace {

constexpr size_t kSecureAlignment = 16;

size_t SystemPageSize()
{
    // A reported size of 0 becomes 4096, so the chunk arithmetic has a page to work from.
    uint32_t size = CZQSystemInfo::GetPageSize();
    return size ? size : 4096;
}

// Zeroing that the compiler may not drop as a dead store.
void Wipe(void *p, size_t n)
{
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--)
        *v++ = 0;
}

}  // namespace

CZQSecurePool::CZQSecurePool(size_t elementSize, size_t alignment, size_t pageSize)
    : m_ElementSize(elementSize < sizeof(void *) ? sizeof(void *) : elementSize),
      m_Alignment(alignment ? alignment : 1),
      m_PageSize(pageSize ? pageSize : SystemPageSize())
{
}

CZQSecurePool::~CZQSecurePool()
{
    FreeAll();
}

size_t CZQSecurePool::GetElementsPerChunk() const
{
    CZQAutoLock lock(m_Lock);
    return m_ElementsPerChunk;
}

size_t CZQSecurePool::GetChunkSize() const
{
    CZQAutoLock lock(m_Lock);
    return m_ChunkSize;
}

size_t CZQSecurePool::GetChunkCount() const
{
    CZQAutoLock lock(m_Lock);
    return m_ChunkCount;
}

bool CZQSecurePool::MakeChunk()
{
    // A chunk is the link word, room to reach the alignment, then the elements.
    const size_t overhead = sizeof(void *) + (m_Alignment - 1);
    // The first chunk fixes the layout that later ones share. With 8-byte pointers, a 4096-byte
    // page and 64-byte elements aligned to 16, overhead is 23, so (2048 - 23) / 64 = 31 elements
    // fit in a 2007-byte chunk. An element too large for half a page gets a chunk of its own.
    if (m_ChunkCount == 0)
    {
        size_t count = 1;
        size_t half = m_PageSize / 2;
        if (half > overhead && count * m_ElementSize < half - overhead)
            count = (half - overhead) / m_ElementSize;
        if (count == 0)
            count = 1;
        m_ElementsPerChunk = count;
        m_ChunkSize = count * m_ElementSize + overhead;
    }

    // The free stack must hold every element once the chunk is in.
    size_t needed = (m_ChunkCount + 1) * m_ElementsPerChunk;
    if (needed > m_FreeCapacity)
    {
        // The stack grows before the chunk is allocated: if the chunk then fails, the pool merely
        // has spare stack room and stays consistent.
        void **grown = static_cast<void **>(ZQAlloc(needed * sizeof(void *)));
        if (!grown)
            return false;
        if (m_FreeCount)
            std::memcpy(grown, m_FreeStackP, m_FreeCount * sizeof(void *));
        ZQFree(m_FreeStackP);
        m_FreeStackP = grown;
        m_FreeCapacity = needed;
    }

    uint8_t *chunk = static_cast<uint8_t *>(ZQAlloc(m_ChunkSize));
    if (!chunk)
        return false;
    std::memset(chunk, 0, m_ChunkSize);
    *reinterpret_cast<void **>(chunk) = m_ChunkListP;
    m_ChunkListP = chunk;
    ++m_ChunkCount;

    uintptr_t first = reinterpret_cast<uintptr_t>(chunk) + sizeof(void *);
    // The alignment - 1 spare bytes in the overhead leave room for this rounding, so the last
    // element still ends inside the chunk.
    first = (first + m_Alignment - 1) / m_Alignment * m_Alignment;
    for (size_t i = 0; i < m_ElementsPerChunk; ++i)
        m_FreeStackP[m_FreeCount++] = reinterpret_cast<void *>(first + i * m_ElementSize);
    return true;
}

void *CZQSecurePool::Allocate()
{
    CZQAutoLock lock(m_Lock);
    if (m_FreeCount == 0 && !MakeChunk())
        return nullptr;
    return m_FreeStackP[--m_FreeCount];
}

void CZQSecurePool::Free(void *elementP)
{
    if (!elementP)
        return;
    // The element still belongs to the caller here, so it can be wiped before the lock is taken.
    Wipe(elementP, m_ElementSize);
    CZQAutoLock lock(m_Lock);
    if (m_FreeCount < m_FreeCapacity)
        m_FreeStackP[m_FreeCount++] = elementP;
}

void CZQSecurePool::FreeAll()
{
    CZQAutoLock lock(m_Lock);
    while (m_ChunkListP)
    {
        // The link must be read first, since the wipe clears the chunk's first word too.
        void *next = *static_cast<void **>(m_ChunkListP);
        Wipe(m_ChunkListP, m_ChunkSize);
        ZQFree(m_ChunkListP);
        m_ChunkListP = next;
    }
    ZQFree(m_FreeStackP);
    m_FreeStackP = nullptr;
    m_FreeCount = m_FreeCapacity = 0;
    m_ChunkCount = 0;
}

namespace {

// Created on first use and torn down at exit.
CZQSecurePool &AlignedClass(int index)
{
    // Each size is a multiple of 16, so stepping from one element to the next keeps the alignment.
    static CZQSecurePool s_Pools[6] = {{16, kSecureAlignment},  {32, kSecureAlignment},   {64, kSecureAlignment},
                                       {640, kSecureAlignment}, {1280, kSecureAlignment}, {4096, kSecureAlignment}};
    return s_Pools[index];
}

}  // namespace

CZQSecurePool *GetSecureBlockPoolForSize(size_t size)
{
    if (size == 0 || size > 4096)
        return nullptr;
    int index = size <= 16 ? 0 : size <= 32 ? 1 : size <= 64 ? 2 : size <= 640 ? 3 : size <= 1280 ? 4 : 5;
    return &AlignedClass(index);
}

void *SecureBlockAllocate(size_t size)
{
    if (size == 0)
        return nullptr;
    if (CZQSecurePool *poolP = GetSecureBlockPoolForSize(size))
        return poolP->Allocate();
    // aligned_alloc wants a multiple of the alignment: 5000 becomes 5008.
    size_t rounded = (size + kSecureAlignment - 1) / kSecureAlignment * kSecureAlignment;
    return std::aligned_alloc(kSecureAlignment, rounded);
}

void SecureBlockDeallocate(void *blockP, size_t size)
{
    if (size == 0 || !blockP)
        return;
    Wipe(blockP, size);
    if (CZQSecurePool *poolP = GetSecureBlockPoolForSize(size))
        poolP->Free(blockP);
    else
        std::free(blockP);
}
