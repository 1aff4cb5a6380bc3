// Fixed-size element pools carved out of chunks of about half a page, and the
// pooled size classes for secure byte blocks (zeroed when released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "libzqkernel/zqcriticalsection.h"
#include "libzqutil/zqalloc.h"

// One pool of equal-sized elements. The pool itself is its lock; an unlocked
// pool never takes it and is used by one thread at a time. Chunks are given
// back only by FreeAll (at the latest when the pool is destroyed).
class CZQSubAllocator : public CZQCriticalSection
{
public:
    // Chunk header: the link to the previous chunk, padded so that elements
    // keep the heap's 16-byte alignment.
    static constexpr size_t s_ChunkHeaderSize = 16;

    explicit CZQSubAllocator(size_t elementSize, bool locked = true, bool zeroOnFree = false, size_t extraSize = 0,
                             size_t presetElementsPerChunk = 0, size_t pageSize = 0)
        : m_ElementSize(elementSize + extraSize), m_Locked(locked), m_ZeroOnFree(zeroOnFree),
          m_PresetElementsPerChunk(presetElementsPerChunk), m_PageSize(pageSize)
    {
        // A free element holds the free-list link in its first word.
        if (m_ElementSize < sizeof(void*))
            m_ElementSize = sizeof(void*);
    }
    ~CZQSubAllocator() override { FreeAll(); }

    // An element (contents as last left), or null when no chunk could be made.
    void* Allocate()
    {
        Guard guard(*this);
        if (!m_FreeListP && !MakeChunk())
            return nullptr;
        void* elementP = m_FreeListP;
        m_FreeListP = *static_cast<void**>(elementP);
        ++m_InUse;
        return elementP;
    }

    void Free(void* elementP)
    {
        if (!elementP)
            return;
        if (m_ZeroOnFree)
            std::memset(elementP, 0, m_ElementSize);
        Guard guard(*this);
        *static_cast<void**>(elementP) = m_FreeListP;
        m_FreeListP = elementP;
        --m_InUse;
    }

    // Frees every chunk; elements still in use become invalid.
    void FreeAll()
    {
        Guard guard(*this);
        while (m_ChunksP) {
            void* nextP = *static_cast<void**>(m_ChunksP);
            ZQFree(m_ChunksP);
            m_ChunksP = nextP;
        }
        m_FreeListP = nullptr;
        m_ChunkCount = 0;
        m_InUse = 0;
    }

    size_t GetElementSize() const { return m_ElementSize; }
    size_t GetElementsPerChunk() const { return m_ElementsPerChunk; }
    size_t GetChunkSize() const { return m_ChunkSize; }
    size_t GetChunkCount() const { return m_ChunkCount; }
    size_t GetInUse() const { return m_InUse; }
    bool IsLocked() const { return m_Locked; }

    // Elements per chunk for an element size: enough to fill half a page
    // after the chunk header, at least the preset count, at least one.
    static size_t ElementsPerChunk(size_t elementSize, size_t pageSize, size_t preset)
    {
        size_t elements = preset ? preset : 1;
        size_t room = pageSize / 2 > s_ChunkHeaderSize ? pageSize / 2 - s_ChunkHeaderSize : 0;
        if (elements * elementSize < room)
            elements = room / elementSize;
        return elements ? elements : 1;
    }

private:
    class Guard
    {
    public:
        explicit Guard(CZQSubAllocator& pool) : m_Pool(pool)
        {
            if (m_Pool.m_Locked)
                m_Pool.Lock();
        }
        ~Guard()
        {
            if (m_Pool.m_Locked)
                m_Pool.Unlock();
        }

    private:
        CZQSubAllocator& m_Pool;
    };

    bool MakeChunk()
    {
        if (!m_ChunkCount && !m_ChunkSize) {
            size_t pageSize = m_PageSize ? m_PageSize : static_cast<size_t>(sysconf(_SC_PAGESIZE));
            m_ElementsPerChunk = ElementsPerChunk(m_ElementSize, pageSize, m_PresetElementsPerChunk);
            m_ChunkSize = m_ElementsPerChunk * m_ElementSize + s_ChunkHeaderSize;
        }
        char* chunkP = static_cast<char*>(ZQAlloc(m_ChunkSize));
        if (!chunkP)
            return false;
        *reinterpret_cast<void**>(chunkP) = m_ChunksP;
        m_ChunksP = chunkP;
        ++m_ChunkCount;
        // Pushed first to last, so the chunk's last element is handed out first.
        char* elementP = chunkP + s_ChunkHeaderSize;
        for (size_t i = 0; i < m_ElementsPerChunk; ++i, elementP += m_ElementSize) {
            *reinterpret_cast<void**>(elementP) = m_FreeListP;
            m_FreeListP = elementP;
        }
        return true;
    }

    size_t m_ElementSize;
    bool m_Locked;
    bool m_ZeroOnFree;
    size_t m_PresetElementsPerChunk;
    size_t m_PageSize;
    void* m_FreeListP = nullptr;
    void* m_ChunksP = nullptr;
    size_t m_ChunkCount = 0;
    size_t m_ElementsPerChunk = 0;
    size_t m_ChunkSize = 0;
    size_t m_InUse = 0;
};

// Gives a class per-class pooled new and delete: objects of exactly the
// class's size come from one process-wide pool of the instantiation; other
// sizes (a derived class without its own pool) use the counted heap. New
// returns null when no memory is left, never throws.
template <class T, bool Locked = true>
class CZQPoolAllocated
{
public:
    static void* operator new(size_t size) noexcept
    {
        return size == sizeof(T) ? Pool().Allocate() : ZQAlloc(size);
    }
    static void operator delete(void* objectP, size_t size) noexcept
    {
        if (!objectP)
            return;
        if (size == sizeof(T))
            Pool().Free(objectP);
        else
            ZQFree(objectP);
    }

    static CZQSubAllocator& Pool()
    {
        static CZQSubAllocator s_Pool(sizeof(T), Locked);
        return s_Pool;
    }
};

// The five size classes of secure blocks.
inline CZQSubAllocator& SecurePool(int index)
{
    static CZQSubAllocator s_Pools[5] = {
        CZQSubAllocator(16, true, true),   CZQSubAllocator(32, true, true),   CZQSubAllocator(640, true, true),
        CZQSubAllocator(1280, true, true), CZQSubAllocator(4096, true, true),
    };
    return s_Pools[index];
}

// The size class of a block size: 0 to 4, or -1 for the general heap.
inline int SecureSizeClass(size_t size)
{
    if (size <= 16)
        return 0;
    if (size <= 32)
        return 1;
    if (size <= 640)
        return 2;
    if (size <= 1280)
        return 3;
    if (size <= 4096)
        return 4;
    return -1;
}

// A block of at least size bytes: null for 0, pooled up to 4096, else the
// counted heap.
inline void* SecureAllocate(size_t size)
{
    if (size == 0)
        return nullptr;
    int sizeClass = SecureSizeClass(size);
    return sizeClass < 0 ? ZQAlloc(size) : SecurePool(sizeClass).Allocate();
}

// Zeroes the block and gives it back to the pool of its size class.
inline void SecureDeallocate(void* blockP, size_t size)
{
    if (size == 0 || !blockP)
        return;
    volatile unsigned char* bytesP = static_cast<volatile unsigned char*>(blockP);
    for (size_t i = 0; i < size; ++i)
        bytesP[i] = 0;
    int sizeClass = SecureSizeClass(size);
    if (sizeClass < 0)
        ZQFree(blockP);
    else
        SecurePool(sizeClass).Free(blockP);
}

// Owns one secure block for its lifetime.
class SecureBlockHolder
{
public:
    SecureBlockHolder() = default;
    explicit SecureBlockHolder(size_t size) : m_Size(size), m_BlockP(SecureAllocate(size)) {}
    ~SecureBlockHolder() { SecureDeallocate(m_BlockP, m_Size); }
    SecureBlockHolder(SecureBlockHolder&& other) noexcept
        : m_Size(std::exchange(other.m_Size, 0)), m_BlockP(std::exchange(other.m_BlockP, nullptr))
    {
    }
    SecureBlockHolder& operator=(SecureBlockHolder&& other) noexcept
    {
        if (this != &other) {
            SecureDeallocate(m_BlockP, m_Size);
            m_Size = std::exchange(other.m_Size, 0);
            m_BlockP = std::exchange(other.m_BlockP, nullptr);
        }
        return *this;
    }
    SecureBlockHolder(const SecureBlockHolder&) = delete;
    SecureBlockHolder& operator=(const SecureBlockHolder&) = delete;

    size_t GetSize() const { return m_Size; }
    void* GetBlock() const { return m_BlockP; }
    unsigned char* GetBytes() const { return static_cast<unsigned char*>(m_BlockP); }

private:
    size_t m_Size = 0;
    void* m_BlockP = nullptr;
};
