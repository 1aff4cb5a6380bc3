// Our binary patch format: one file's delta from an old to a new version, in a
// small container that names the file and pins both versions by RIPEMD-160.
//
// Container (all integers little-endian):
//   "ZQDP"  u16 version  u8 method  u8 flags(0)
//   u16 name length, name bytes (relative, '/'-separated)
//   u64 old length, 20-byte old digest, u64 new length, 20-byte new digest
//   u64 payload length, u32 CRC-32 of every byte before it
//   payload (exactly payload length bytes; nothing may follow)
//
// Methods:
//   1 suffix: matching over a suffix array of the old file; three streams
//     (control, byte-wise differences, unmatched bytes), each stored, zstd or
//     raw LZMA2, described by u8 codec, u8 LZMA2 properties, u64 raw length,
//     u64 packed length, then the three packed streams in that order.
//     Control: per run the diff length and the extra length as varints, then
//     the seek of the old position as a zigzag varint.
//   2 zstd-ref: one zstd frame compressed with the old file as its prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

namespace zqpatch {

// Growing a buffer of these leaves the new bytes uninitialised: buffers that
// are filled right after they grow need no zeroing pass over memory.
template <class T>
struct CNoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = CNoInitAllocator<U>;
    };
    CNoInitAllocator() = default;
    template <class U>
    CNoInitAllocator(const CNoInitAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};

using Bytes = std::vector<uint8_t, CNoInitAllocator<uint8_t>>;

enum class EPatchStatus {
    Ok,
    Identical,      // build only: nothing to patch
    BadArgs,
    Io,             // a file could not be read or written
    NoMemory,
    DiskFull,
    Damaged,        // the patch does not parse or does not reproduce its new digest
    WrongOld,       // the file to patch is not the version the patch was built from
    UnsafeName,     // the patch names a file outside the target directory
    RenameFailed,
    Cancelled,
};

const char* PatchStatusName(EPatchStatus status);

enum EPatchMethod : uint8_t {
    PATCH_METHOD_SUFFIX = 1,
    PATCH_METHOD_ZSTDREF = 2,
};

enum EStreamCodec : uint8_t {
    STREAM_CODEC_STORED = 0,
    STREAM_CODEC_ZSTD = 1,
    STREAM_CODEC_LZMA = 2,
    // Mostly zero bytes as runs: zero runs and runs of literal bytes alternate, starting and
    // ending with a zero run (either may be empty). The packed bytes are three stream
    // descriptors (codec stored, zstd or LZMA), then their packed bytes: the zero runs' lengths
    // as varints, the literal runs' lengths as varints (none empty), and the literal bytes.
    STREAM_CODEC_RUNS = 3,
};

constexpr uint16_t kPatchFormatVersion = 1;
constexpr size_t kDigestSize = 20;
constexpr size_t kMaxNameLength = 1024;

struct CPatchHeader {
    uint16_t m_Version = kPatchFormatVersion;
    uint8_t m_Method = 0;
    std::string m_Name;
    uint64_t m_OldLen = 0;
    uint8_t m_OldDigest[kDigestSize] = {};
    uint64_t m_NewLen = 0;
    uint8_t m_NewDigest[kDigestSize] = {};
    uint64_t m_PayloadLen = 0;
    size_t m_HeaderLen = 0;   // bytes before the payload
};

// Which methods the builder may try; it keeps the smallest result.
struct CBuildOptions {
    bool m_AllowSuffix = true;
    bool m_AllowZstdRef = true;
    // Old files larger than this are not indexed; only the zstd-ref method is
    // tried for them. The suffix array takes four bytes per old byte, so the
    // builder's peak is about seven times the old file (measured on 48 MiB);
    // the array's 32-bit positions set the limit of 2 GiB.
    uint64_t m_MaxIndexedOld = 0x7FFFFFFFull;
    int m_ZstdLevel = 19;
    // Threads the trials run on (the calling one included); 0 takes one per core.
    unsigned m_Threads = 0;
};

struct CBuildStats {
    uint8_t m_Method = 0;
    size_t m_SuffixSize = 0;    // 0 when not tried
    size_t m_ZstdRefSize = 0;   // 0 when not tried
};

// Answers false to cancel. done/total count output bytes.
using PatchProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

struct CApplyOptions {
    // Refuses patches whose new file is larger (bounds what a damaged or
    // hostile header can make the applier allocate).
    uint64_t m_MaxNewLen = 1ull << 34;
    PatchProgressFn m_Progress;   // may be empty
};

// RIPEMD-160 of a buffer.
bool Digest(const uint8_t* data, size_t len, uint8_t out[kDigestSize]);

// A relative name that stays inside its directory: no root, no "..", no NUL,
// no empty components.
bool IsSafeRelativeName(const std::string& name);

// Builds a patch of oldData -> newData for the file called name. Identical
// when the two are equal (out stays empty).
EPatchStatus BuildPatch(const uint8_t* oldData, size_t oldLen, const uint8_t* newData, size_t newLen,
                        const std::string& name, const CBuildOptions& options, Bytes& out,
                        CBuildStats* stats = nullptr);

// Parses and checks the container header (not the payload).
EPatchStatus ParsePatchHeader(const uint8_t* patch, size_t len, CPatchHeader& header);

// Applies a whole patch to oldData in memory: checks the old digest first and
// the new digest last; out holds the new file only on Ok.
EPatchStatus ApplyPatch(const uint8_t* patch, size_t len, const uint8_t* oldData, size_t oldLen,
                        const CApplyOptions& options, Bytes& out, CPatchHeader* header = nullptr);

// Decodes one method's payload without digests (the fuzz target's way in).
EPatchStatus ApplyPayload(uint8_t method, const uint8_t* payload, size_t payloadLen, const uint8_t* oldData,
                          size_t oldLen, uint64_t newLen, const CApplyOptions& options, Bytes& out);

// --- files ---

// Builds the patch from oldPath to newPath as name into outPath (through a
// temporary file and a rename). Identical when the files are equal: no output.
EPatchStatus BuildPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& name,
                            const std::string& outPath, const CBuildOptions& options,
                            CBuildStats* stats = nullptr, std::string* error = nullptr);

// Applies patchPath in place to targetDir/<name from the patch>: the new file
// is written to a temporary file beside the target and renamed over it, so a
// failed apply leaves the old file untouched.
EPatchStatus ApplyPatchFile(const std::string& patchPath, const std::string& targetDir,
                            const CApplyOptions& options, CPatchHeader* header = nullptr,
                            std::string* error = nullptr);

bool ReadWholeFile(const std::string& path, Bytes& out, int* err = nullptr);

// A whole file read-only in memory: mapped where the system allows, else read.
class CFileView {
public:
    CFileView() = default;
    ~CFileView();
    CFileView(const CFileView&) = delete;
    CFileView& operator=(const CFileView&) = delete;
    bool Open(const std::string& path, int* err = nullptr);
    const uint8_t* Data() const { return m_Map ? static_cast<const uint8_t*>(m_Map) : m_Copy.data(); }
    size_t Size() const { return m_Map ? m_MapLen : m_Copy.size(); }

private:
    void Close();
    void* m_Map = nullptr;
    size_t m_MapLen = 0;
    Bytes m_Copy;
};

}  // namespace zqpatch
