#pragma once
// Keeping secrets (passwords, session tokens, session keys) out of freed memory and out of crash
// dumps: wiping that the compiler may not drop, and small storage on pages that a core file or
// dump leaves out where the platform allows it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

// Zeroes n bytes; never dropped as a dead store.
void ZQWipe(void* p, size_t n);

// Zeroes every byte a string's buffer holds (its whole capacity, not only its length), then
// empties it. The buffer is kept, so a later text of the same size lands in the same place.
template <class Alloc>
void ZQWipeString(std::basic_string<char, std::char_traits<char>, Alloc>& text)
{
    // data() has capacity() + 1 bytes: the characters and the terminator.
    ZQWipe(text.data(), text.capacity());
    text.clear();
}

// Marks the pages of [p, p + n) to be left out of core files and crash dumps. Only whole pages
// can be marked, so p and n must cover whole pages; false where the platform refuses.
bool ZQExcludeFromDumps(void* p, size_t n);

// Storage for secrets of up to ZQ_SECRET_MAX_SIZE bytes from pools whose pages are left out of
// dumps; zeroed when it goes back. Null for 0, for larger sizes and when no page can be had.
constexpr size_t ZQ_SECRET_MAX_SIZE = 8192;
void* ZQSecretAllocate(size_t size);
void ZQSecretFree(void* blockP, size_t size);

// True when the n bytes at bytesP stand anywhere in secret storage, in use or not: for tests
// that check a secret is gone once its holders were reset (freed storage is zeroed).
bool ZQSecretStorageHolds(const void* bytesP, size_t n);

// 16-byte-aligned blocks of any size that remember their size: from secret storage when it has
// room, else from the heap (then kept in dumps); wiped when they go back. They serve Crypto++'s
// secure blocks (big-number digits such as a private exponent, key material, digests): the
// library's allocation functions are replaced by ones over these. Null only when memory ran out.
void* ZQSecretBlockAllocate(size_t size);
void ZQSecretBlockFree(void* blockP);

// An allocator over the blocks above, for standard containers that hold secrets: what they
// allocate lies on pages left out of dumps where it fits, and is wiped when it goes back.
template <class T>
struct CZQSecretAllocator
{
    using value_type = T;
    CZQSecretAllocator() noexcept = default;
    template <class U>
    CZQSecretAllocator(const CZQSecretAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        void* blockP = n <= SIZE_MAX / sizeof(T) ? ZQSecretBlockAllocate(n * sizeof(T)) : nullptr;
        if (!blockP)
            throw std::bad_alloc();  // as the standard allocator does
        return static_cast<T*>(blockP);
    }
    void deallocate(T* blockP, size_t) noexcept { ZQSecretBlockFree(blockP); }
    template <class U>
    bool operator==(const CZQSecretAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A secret text that other code reads and assigns like a string (a session token): a short one
// lies inside the object, a longer one in secret storage.
using ZQSecretText = std::basic_string<char, std::char_traits<char>, CZQSecretAllocator<char>>;

// A text that holds a secret: kept in secret storage, wiped whenever it is replaced, cut or
// released. Never copied.
class CZQSecretString
{
public:
    CZQSecretString() = default;
    ~CZQSecretString();
    CZQSecretString(const CZQSecretString&) = delete;
    CZQSecretString& operator=(const CZQSecretString&) = delete;

    // Copies the text (null: empty); false (and empty) when it cannot be stored.
    bool Assign(const char* textP);
    // Cuts the text to length characters, wiping what is cut.
    void Truncate(size_t length);
    // Zeroes the storage and empties the text; the storage is kept.
    void Wipe();

    const char* c_str() const { return m_TextP ? m_TextP : ""; }
    size_t size() const { return m_Length; }
    bool empty() const { return m_Length == 0; }
    // The storage, for tests that look at it after a wipe.
    const char* GetStorage() const { return m_TextP; }
    size_t GetCapacity() const { return m_Capacity; }

private:
    char* m_TextP = nullptr;
    size_t m_Capacity = 0;
    size_t m_Length = 0;
};

// A fixed number of secret bytes (a session key): in secret storage, or inside the object when
// none could be had; zeroed by Wipe and on destruction.
template <size_t N>
class CZQSecretBytes
{
public:
    CZQSecretBytes() : m_BytesP(static_cast<uint8_t*>(ZQSecretAllocate(N)))
    {
        if (!m_BytesP)
            m_BytesP = m_Inline;
        ZQWipe(m_BytesP, N);
    }
    ~CZQSecretBytes()
    {
        ZQWipe(m_BytesP, N);
        if (m_BytesP != m_Inline)
            ZQSecretFree(m_BytesP, N);
    }
    CZQSecretBytes(const CZQSecretBytes&) = delete;
    CZQSecretBytes& operator=(const CZQSecretBytes&) = delete;

    uint8_t* data() { return m_BytesP; }
    const uint8_t* data() const { return m_BytesP; }
    static constexpr size_t size() { return N; }
    void Wipe() { ZQWipe(m_BytesP, N); }

private:
    uint8_t* m_BytesP;
    alignas(16) uint8_t m_Inline[N];
};

// One object that holds secrets (a credential record), built in secret storage (inside the
// holder when none could be had); its bytes are zeroed when the holder goes.
template <class T>
class CZQSecretObject
{
public:
    static_assert(alignof(T) <= 16);
    CZQSecretObject() : m_ObjectP(new (m_Storage.data()) T()) {}
    ~CZQSecretObject() { m_ObjectP->~T(); }
    CZQSecretObject(const CZQSecretObject&) = delete;
    CZQSecretObject& operator=(const CZQSecretObject&) = delete;

    T* get() const { return m_ObjectP; }
    T& operator*() const { return *m_ObjectP; }
    T* operator->() const { return m_ObjectP; }

private:
    CZQSecretBytes<sizeof(T)> m_Storage;
    T* m_ObjectP;
};

// Runs a wipe (or any clean-up) when the scope ends, whichever way it ends.
template <class F>
class CZQOnScopeExit
{
public:
    explicit CZQOnScopeExit(F f) : m_F(std::move(f)) {}
    ~CZQOnScopeExit() { m_F(); }
    CZQOnScopeExit(const CZQOnScopeExit&) = delete;
    CZQOnScopeExit& operator=(const CZQOnScopeExit&) = delete;

private:
    F m_F;
};
