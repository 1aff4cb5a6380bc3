/*
 * Reads a ZIP archive held in memory by starting at its end: the end record gives the member count
 * and the directory offset, each directory entry leads to a local header, and that header leads to
 * the data. The little-endian readers check no bounds, so each offset is tested against the
 * archive size before it is used. Any failure sets the error text and returns false at once,
 * leaving in the output the members read before it.
 */
#include "peers/crashserver/ziparchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zqcrashpeer {

namespace {

// The caller must ensure that at + 1 is inside the string. The casts to uint8_t keep bytes above
// 0x7f from being sign-extended; bytes 50 4b give 0x4b50.
uint16_t U16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | static_cast<uint32_t>(U16(s, at + 2)) << 16; }

uint64_t U64(const std::string& s, size_t at) { return U32(s, at) | static_cast<uint64_t>(U32(s, at + 4)) << 32; }

bool Inflate(const std::string& in, uint64_t expected, std::string& out)
{
    z_stream stream{};
    // Negative window bits select raw deflate data, which is how ZIP stores it, without the zlib
    // header and trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    out.assign(static_cast<size_t>(expected), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&stream, Z_FINISH);
    // The output buffer has exactly the expected size, so a longer stream cannot reach its end and
    // a shorter one fails the total. Input left over after the stream's end is refused too.
    const bool ok = rc == Z_STREAM_END && stream.total_out == expected && stream.avail_in == 0;
    inflateEnd(&stream);
    return ok;
}

} // namespace

bool ReadZipArchive(const std::string& archive, std::vector<ZipMember>& members, std::string& error)
{
    members.clear();
    // The end record: the last "PK\5\6" with room for its 22 bytes.
    if (archive.size() < 22)
        return error = "too short", false;
    size_t end = std::string::npos;
    // The loop has no condition because at is unsigned and would wrap below 0; the break further
    // down ends it. The search goes back no further than a trailing comment with a 16-bit length
    // could push the record.
    for (size_t at = archive.size() - 22;; --at)
    {
        if (U32(archive, at) == 0x06054b50)
        {
            end = at;
            break;
        }
        if (at == 0 || archive.size() - at > 22 + 0xffff)
            break;
    }
    if (end == std::string::npos)
        return error = "no end record", false;
    uint64_t count = U16(archive, end + 10);
    uint64_t directory = U32(archive, end + 16);
    // A ZIP64 end record, when the plain one says so.
    if ((count == 0xffff || directory == 0xffffffff) && end >= 20 && U32(archive, end - 20) == 0x07064b50)
    {
        // The 20-byte locator sits directly before the end record and holds the ZIP64 record's
        // offset at its byte 8.
        const uint64_t record = U64(archive, end - 20 + 8);
        // Compared by subtraction: a 64-bit offset near the top must not wrap into range.
        if (archive.size() < 56 || record > archive.size() - 56 || U32(archive, record) != 0x06064b50)
            return error = "bad zip64 end record", false;
        count = U64(archive, record + 32);
        directory = U64(archive, record + 48);
    }
    size_t at = static_cast<size_t>(directory);
    for (uint64_t i = 0; i < count; ++i)
    {
        if (archive.size() < 46 || at > archive.size() - 46 || U32(archive, at) != 0x02014b50)
            return error = "bad central directory entry " + std::to_string(i), false;
        ZipMember member;
        member.m_method = U16(archive, at + 10);
        const uint32_t crc = U32(archive, at + 16);
        uint64_t packed = U32(archive, at + 20), size = U32(archive, at + 24);
        const size_t nameLength = U16(archive, at + 28), extraLength = U16(archive, at + 30),
                     commentLength = U16(archive, at + 32);
        uint64_t local = U32(archive, at + 42);
        // This sum cannot wrap: at was just bounded by the archive size and the three lengths are
        // 16-bit values.
        if (at + 46 + nameLength + extraLength + commentLength > archive.size())
            return error = "entry runs past the archive", false;
        member.m_name = archive.substr(at + 46, nameLength);
        // ZIP64 sizes and offset, in the order of the fields that overflowed; a field is read only
        // where both its own length and the extra area hold it.
        const size_t extraEnd = at + 46 + nameLength + extraLength;
        for (size_t x = at + 46 + nameLength; x + 4 <= extraEnd;)
        {
            const uint16_t id = U16(archive, x), length = U16(archive, x + 2);
            const size_t fieldEnd = std::min(x + 4 + length, extraEnd);
            size_t field = x + 4;
            if (id == 0x0001)
            {
                // Only fields that read 0xffffffff in the entry have a 64-bit value here, so each
                // one taken moves the position on. With both sizes overflowed and a length of 16,
                // the size comes from the first 8 bytes and the packed size from the next 8.
                if (size == 0xffffffff && field + 8 <= fieldEnd)
                    size = U64(archive, field), field += 8;
                if (packed == 0xffffffff && field + 8 <= fieldEnd)
                    packed = U64(archive, field), field += 8;
                if (local == 0xffffffff && field + 8 <= fieldEnd)
                    local = U64(archive, field), field += 8;
            }
            x += 4 + length;
        }
        if (archive.size() < 30 || local > archive.size() - 30 || U32(archive, local) != 0x04034b50)
            return error = "bad local header of " + member.m_name, false;
        // The name and extra lengths come from the local header, since its extra area may differ
        // in length from the directory's. A one-letter name and no extra at offset 0 put the data
        // at 31.
        const uint64_t data = local + 30 + U16(archive, local + 26) + U16(archive, local + 28);
        // Subtracting avoids a wrap: with data at 31, a packed size of 2^64 - 31 would add up to 0
        // and pass a plain sum check.
        if (data > archive.size() || packed > archive.size() - data)
            return error = "data of " + member.m_name + " runs past the archive", false;
        const std::string stored = archive.substr(static_cast<size_t>(data), static_cast<size_t>(packed));
        if (member.m_method == 0)
        {
            if (packed != size)
                return error = "stored sizes differ for " + member.m_name, false;
            member.m_data = stored;
        }
        else if (member.m_method != 8 || !Inflate(stored, size, member.m_data))
        {
            return error = "cannot inflate " + member.m_name, false;
        }
        // The CRC covers the unpacked bytes, so stored and inflated members go through the same
        // check.
        if (crc32(0, reinterpret_cast<const Bytef*>(member.m_data.data()), static_cast<uInt>(member.m_data.size())) != crc)
            return error = "CRC differs for " + member.m_name, false;
        members.push_back(std::move(member));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return true;
}

} // namespace zqcrashpeer
