/*
 * Computes RIPEMD-160 digests of memory blocks and files and converts digests to and from hex
 * text. Both file forms feed one streaming helper, while the memory form hashes in a single call.
 * The exported hash functions return the calling thread's shared digest buffer, so a second hash
 * on that thread overwrites the first result; copy it before comparing two files. The two
 * conversion exports instead write to the caller's storage, with len carrying the capacity in and
 * the written length out.
 */
#include "mendrel/mendreldigest.h"

#include "mendrel/mendrel.h"
#include "mendrel/mendrelbuffers.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <cryptopp/ripemd.h>

#include <cerrno>
#include <cstring>

namespace {

// Hashes a stream from its position to its end. Larger reads than the 1024-byte blocks of the
// design keep the per-call overhead out of the digest's speed; memory stays fixed.
bool DigestStream(FILE* file, unsigned char* out)
{
    // A local hash object keeps no state between calls, so streams can be hashed on several
    // threads at once.
    CryptoPP::RIPEMD160 hash;
    unsigned char block[64 * 1024];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, file);
        if (n > 0)
            hash.Update(block, n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // 100000 bytes reads 65536, then 34464 and stops; one of exactly 65536 needs a second read
        // that returns 0.
        if (n < sizeof block) {
            if (ferror(file))
                return false;
            break;
        }
    }
    hash.Final(out);
    return true;
}

// Returns 0 to 15 for a hex digit of either case, or -1 for another character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void MendrelDigestBytes(const void* data, size_t len, unsigned char out[MENDREL_DIGEST_BYTES])
{
    CryptoPP::RIPEMD160 hash;
    hash.CalculateDigest(out, static_cast<const CryptoPP::byte*>(data), len);
}

MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_Buf(const unsigned char* data,
                                                               unsigned long len)
{
    unsigned char* out = MendrelDigestBuffer();
    // No data hashes as empty.
    static const unsigned char kNone = 0;
    // A null pointer forces the length to 0 whatever the caller passed, and kNone supplies a valid
    // address to hash from.
    MendrelDigestBytes(data ? data : &kNone, data ? len : 0, out);
    return out;
}

MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_File(FILE* file)
{
    unsigned char* out = MendrelDigestBuffer();
    if (!file)
        return nullptr;
    // A read error leaves a digest of what could be read; callers compare it against the
    // expected one, which it cannot match unless the read was whole.
    DigestStream(file, out);
    return out;
}

MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_Hash_File(const char* path,
                                                                EMendrelResult& result)
{
    FILE* file = MendrelFileOpen(path ? path : "", "rb");
    if (!file) {
        // Fetched before any logging, so that later calls cannot disturb the stored error.
        int err = MendrelFileLastError();
        if (err == MENDRELFILEERR_LINK) {
            MendrelLog("Error: A link is on the way to: %s", path ? path : "");
            result = MENDRELRESULT_FILENAMEFORMAT;
        } else if (err == ZQFILEERR_FILENOTFOUND || err == ZQFILEERR_PATHNOTFOUND) {
            // A missing file is logged only verbosely, unlike the other open failures, and has its
            // own result code.
            MendrelLogVerbose("File not found: %s", path ? path : "");
            result = MENDRELRESULT_FILEMISSING;
        } else {
            MendrelLog("Error: \"%s\" opening file: %s", strerror(errno), path);
            result = MENDRELRESULT_FILEOPEN;
        }
        return nullptr;
    }
    unsigned char* out = MendrelDigestBuffer();
    bool ok = DigestStream(file, out);
    // Saved before fclose, which may change errno.
    int readErr = errno;
    fclose(file);
    if (!ok) {
        MendrelLog("Error: Read error %d (%s) on file: %s", readErr, strerror(readErr), path);
        result = MENDRELRESULT_FILEREAD;
        return nullptr;
    }
    result = MENDRELRESULT_OK;
    return out;
}

std::string MendrelDigestText(const unsigned char digest[MENDREL_DIGEST_BYTES])
{
    static const char kHex[] = "0123456789abcdef";
    std::string text(MENDREL_DIGEST_TEXT_CHARS, '0');
    for (unsigned i = 0; i < MENDREL_DIGEST_BYTES; ++i) {
        // High half first: byte 0x3f becomes '3' then 'f'. The output is always lower case.
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

MENDREL_EXPORT const char* Mendrel_RIPEMD160_FormatDigest(const unsigned char* digest, char* dst,
                                                          long& len)
{
    // Room is needed for two characters per byte plus the terminating zero; the length reported
    // back leaves the zero out.
    if (len < static_cast<long>(MENDREL_DIGEST_TEXT_CHARS + 1)) {
        MendrelLog("Destination length for formatted digest too short (need %d bytes).",
                   MENDREL_DIGEST_TEXT_CHARS + 1);
        len = -1;
        return nullptr;
    }
    std::string text = MendrelDigestText(digest);
    std::memcpy(dst, text.c_str(), MENDREL_DIGEST_TEXT_CHARS + 1);
    len = MENDREL_DIGEST_TEXT_CHARS;
    return dst;
}

MENDREL_EXPORT const unsigned char* Mendrel_RIPEMD160_UnformatDigest(const char* text,
                                                                     unsigned char* dst, long& len)
{
    if (len < static_cast<long>(MENDREL_DIGEST_BYTES)) {
        MendrelLog("Destination length of unformatted digest too short (must be at  least %d bytes).",
                   MENDREL_DIGEST_BYTES);
        len = -1;
        return nullptr;
    }
    if (!text || strlen(text) != MENDREL_DIGEST_TEXT_CHARS) {
        MendrelLog("Formatted digest length invalid (must be %d bytes).", MENDREL_DIGEST_TEXT_CHARS);
        len = -1;
        return nullptr;
    }
    // Decoding goes through a local array, so dst stays untouched when the text is rejected.
    unsigned char out[MENDREL_DIGEST_BYTES];
    for (unsigned i = 0; i < MENDREL_DIGEST_TEXT_CHARS; ++i) {
        // Every character is checked before decoding, because a -1 from HexValue would corrupt the
        // combined byte below. With valid digits, "3f" gives 3 << 4 | 15, which is 63.
        if (HexValue(text[i]) < 0) {
            MendrelLog("Error: Invalid character in digest: %c", text[i]);
            return nullptr;
        }
    }
    for (unsigned i = 0; i < MENDREL_DIGEST_BYTES; ++i)
        out[i] = static_cast<unsigned char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    memcpy(dst, out, MENDREL_DIGEST_BYTES);
    len = MENDREL_DIGEST_BYTES;
    return dst;
}

MENDREL_EXPORT unsigned Mendrel_RIPEMD160_GetDigestSize()
{
    return MENDREL_DIGEST_BYTES;
}
