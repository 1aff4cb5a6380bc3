#include "libzqcrypto/zqsecret.h"

#include <algorithm>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include <crypto++/allocate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

void ZQWipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}


namespace {

size_t PageSize()
{
    static const size_t s_Size = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return s_Size;
}

} // namespace

bool ZQExcludeFromDumps(void* p, size_t n)
{
#ifdef MADV_DONTDUMP
    return p && n && madvise(p, n, MADV_DONTDUMP) == 0;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

namespace {

// A size class of secret storage: whole pages mapped for it alone and marked to be left out of
// dumps, carved into equal elements; freed elements are zeroed and kept for reuse.
class CSecretClass
{
public:
    explicit CSecretClass(size_t elementSize) : m_ElementSize(elementSize) {}

    void* Allocate()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Free.empty() && !AddRun())
            return nullptr;
        void* elementP = m_Free.back();
        m_Free.pop_back();
        return elementP;
    }

    void Free(void* elementP)
    {
        ZQWipe(elementP, m_ElementSize);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Free.push_back(elementP);
    }

    bool Holds(const void* bytesP, size_t n)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const auto& [runP, size] : m_Runs)
        {
            const auto* p = static_cast<const uint8_t*>(runP);
            if (n && size >= n && std::search(p, p + size, static_cast<const uint8_t*>(bytesP),
                                              static_cast<const uint8_t*>(bytesP) + n) != p + size)
                return true;
        }
        return false;
    }

private:
    bool AddRun()
    {
        // Runs of at least 16 pages, so that large elements share their pages too.
        const size_t page = PageSize();
        const size_t wanted = m_ElementSize > 16 * page ? m_ElementSize : 16 * page;
        m_RunSize = (wanted + page - 1) / page * page;
        void* runP = mmap(nullptr, m_RunSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (runP == MAP_FAILED)
            return false;
        ZQExcludeFromDumps(runP, m_RunSize);
        try
        {
            m_Runs.emplace_back(runP, m_RunSize);
            const size_t count = m_RunSize / m_ElementSize;
            m_Free.reserve(m_Free.size() + count);
            for (size_t i = count; i-- > 0;)
                m_Free.push_back(static_cast<uint8_t*>(runP) + i * m_ElementSize);
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        return true;
    }

    const size_t m_ElementSize;
    size_t m_RunSize = 0;
    std::mutex m_Lock;
    std::vector<void*> m_Free;
    std::vector<std::pair<void*, size_t>> m_Runs;
};

constexpr size_t kClassSizes[] = {64, 256, 1024, 4096, ZQ_SECRET_MAX_SIZE};
constexpr size_t kClassCount = sizeof kClassSizes / sizeof kClassSizes[0];

// The index of the class that serves a size: kClassCount when none does.
size_t ClassIndex(size_t size)
{
    if (size == 0)
        return kClassCount;
    size_t i = 0;
    while (i < kClassCount && size > kClassSizes[i])
        ++i;
    return i;
}

// The element size that serves a size: 0 when none does.
size_t ClassSize(size_t size)
{
    const size_t i = ClassIndex(size);
    return i < kClassCount ? kClassSizes[i] : 0;
}

CSecretClass* ClassForSize(size_t size)
{
    // Never torn down: a secret held by a static object may be released after any static
    // destructor of this file would have run. Their pages go with the process.
    static CSecretClass* s_ClassesP[kClassCount] = {new CSecretClass(kClassSizes[0]), new CSecretClass(kClassSizes[1]),
                                                   new CSecretClass(kClassSizes[2]), new CSecretClass(kClassSizes[3]),
                                                   new CSecretClass(kClassSizes[4])};
    const size_t i = ClassIndex(size);
    return i < kClassCount ? s_ClassesP[i] : nullptr;
}

} // namespace

bool ZQSecretStorageHolds(const void* bytesP, size_t n)
{
    for (size_t i = 0; i < kClassCount; ++i)
        if (ClassForSize(kClassSizes[i])->Holds(bytesP, n))
            return true;
    return false;
}

void* ZQSecretAllocate(size_t size)
{
    CSecretClass* classP = ClassForSize(size);
    return classP ? classP->Allocate() : nullptr;
}

void ZQSecretFree(void* blockP, size_t size)
{
    if (!blockP)
        return;
    if (CSecretClass* classP = ClassForSize(size))
        classP->Free(blockP);
}

namespace {

// Before each block: its whole size and where it came from, padded to keep the block aligned.
struct SSecretBlockHeader
{
    size_t m_Total;
    size_t m_FromHeap;
};
constexpr size_t kBlockHeaderSize = 16;
static_assert(sizeof(SSecretBlockHeader) <= kBlockHeaderSize);

} // namespace

void* ZQSecretBlockAllocate(size_t size)
{
    if (size > SIZE_MAX - 2 * kBlockHeaderSize)
        return nullptr;
    const size_t total = size + kBlockHeaderSize;
    SSecretBlockHeader header{total, 0};
    void* baseP = ZQSecretAllocate(total);
    if (!baseP)
    {
        header.m_FromHeap = 1;
        baseP = std::aligned_alloc(kBlockHeaderSize, (total + kBlockHeaderSize - 1) / kBlockHeaderSize * kBlockHeaderSize);
        if (!baseP)
            return nullptr;
    }
    std::memcpy(baseP, &header, sizeof header);
    return static_cast<uint8_t*>(baseP) + kBlockHeaderSize;
}

void ZQSecretBlockFree(void* blockP)
{
    if (!blockP)
        return;
    uint8_t* baseP = static_cast<uint8_t*>(blockP) - kBlockHeaderSize;
    SSecretBlockHeader header;
    std::memcpy(&header, baseP, sizeof header);
    if (header.m_FromHeap)
    {
        ZQWipe(baseP, header.m_Total);
        std::free(baseP);
    }
    else
        ZQSecretFree(baseP, header.m_Total);
}

// The library's four allocation functions, called through its symbol table, so these take
// their place for the library's own calls as well as for its templates compiled into ours. All
// four are one allocator, so a block freed through the other family still goes back whole.
namespace CryptoPP {

namespace {

void* AllocateOrFail(size_t size)
{
    for (;;)
    {
        if (void* blockP = ZQSecretBlockAllocate(size))
            return blockP;
        CallNewHandler();  // throws std::bad_alloc when no handler frees memory, as the library does
    }
}

} // namespace

void* AlignedAllocate(size_t size) { return AllocateOrFail(size); }
void AlignedDeallocate(void* blockP) { ZQSecretBlockFree(blockP); }
void* UnalignedAllocate(size_t size) { return AllocateOrFail(size); }
void UnalignedDeallocate(void* blockP) { ZQSecretBlockFree(blockP); }

} // namespace CryptoPP

CZQSecretString::~CZQSecretString()
{
    Wipe();
    ZQSecretFree(m_TextP, m_Capacity);
}

bool CZQSecretString::Assign(const char* textP)
{
    const size_t length = textP ? std::strlen(textP) : 0;
    if (length + 1 > m_Capacity)
    {
        char* grownP = static_cast<char*>(ZQSecretAllocate(length + 1));
        Wipe();
        if (!grownP)
            return false;
        ZQSecretFree(m_TextP, m_Capacity);
        m_TextP = grownP;
        // The element's whole size: a later, longer text may still fit.
        m_Capacity = ClassSize(length + 1);
    }
    else
        Wipe();
    if (m_TextP)
    {
        std::memcpy(m_TextP, textP ? textP : "", length + 1);
        m_Length = length;
    }
    return true;
}

void CZQSecretString::Truncate(size_t length)
{
    if (length >= m_Length)
        return;
    ZQWipe(m_TextP + length, m_Length - length);
    m_Length = length;
}

void CZQSecretString::Wipe()
{
    ZQWipe(m_TextP, m_Capacity);
    m_Length = 0;
}
