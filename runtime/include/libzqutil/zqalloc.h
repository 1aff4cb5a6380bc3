// Counted heap allocation: every block the runtime takes from the heap is
// counted in two process-wide counters (bytes and blocks in use).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace zqalloc_detail {
inline std::atomic<int64_t> s_BytesInUse{0};
inline std::atomic<int64_t> s_BlocksInUse{0};
} // namespace zqalloc_detail

inline int64_t ZQGetAllocatedBytes() { return zqalloc_detail::s_BytesInUse.load(std::memory_order_relaxed); }
inline int64_t ZQGetAllocatedBlocks() { return zqalloc_detail::s_BlocksInUse.load(std::memory_order_relaxed); }

// Allocates size bytes (at least one) and counts the block; null on failure,
// which is not counted. The byte count is the block's usable size, the same
// figure the release subtracts, so the counters always balance.
inline void* ZQAlloc(size_t size) noexcept
{
    void* blockP = std::malloc(size ? size : 1);
    if (!blockP)
        return nullptr;
    zqalloc_detail::s_BytesInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(blockP)), std::memory_order_relaxed);
    zqalloc_detail::s_BlocksInUse.fetch_add(1, std::memory_order_relaxed);
    return blockP;
}

inline void ZQFree(void* blockP) noexcept
{
    if (!blockP)
        return;
    zqalloc_detail::s_BytesInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(blockP)), std::memory_order_relaxed);
    zqalloc_detail::s_BlocksInUse.fetch_sub(1, std::memory_order_relaxed);
    std::free(blockP);
}

// Throwing form for replacement operator new: retries through the new-handler
// and never returns null.
inline void* ZQAllocOrThrow(size_t size)
{
    for (;;) {
        if (void* blockP = ZQAlloc(size))
            return blockP;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

// Constructs a T in counted memory; null when the memory is not there.
template <class T, class... Args>
T* ZQNew(Args&&... args)
{
    void* memP = ZQAlloc(sizeof(T));
    return memP ? new (memP) T(static_cast<Args&&>(args)...) : nullptr;
}

template <class T>
void ZQDelete(T* objectP)
{
    if (objectP) {
        objectP->~T();
        ZQFree(objectP);
    }
}

// A program whose every heap allocation is to be counted puts this once in
// one of its own source files: it replaces the global new and delete.
#define ZQ_DEFINE_COUNTED_GLOBAL_NEW()                                                                      \
    void* operator new(size_t size) { return ZQAllocOrThrow(size); }                                       \
    void* operator new[](size_t size) { return ZQAllocOrThrow(size); }                                     \
    void* operator new(size_t size, const std::nothrow_t&) noexcept { return ZQAlloc(size); }              \
    void* operator new[](size_t size, const std::nothrow_t&) noexcept { return ZQAlloc(size); }            \
    void operator delete(void* blockP) noexcept { ZQFree(blockP); }                                        \
    void operator delete[](void* blockP) noexcept { ZQFree(blockP); }                                      \
    void operator delete(void* blockP, size_t) noexcept { ZQFree(blockP); }                                \
    void operator delete[](void* blockP, size_t) noexcept { ZQFree(blockP); }                              \
    void operator delete(void* blockP, const std::nothrow_t&) noexcept { ZQFree(blockP); }                 \
    void operator delete[](void* blockP, const std::nothrow_t&) noexcept { ZQFree(blockP); }
