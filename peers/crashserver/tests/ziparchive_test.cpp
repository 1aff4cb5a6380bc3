#include <gtest/gtest.h>

#include <zlib.h>

#include "peers/crashserver/ziparchive.h"

namespace {

void Put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

// A stored (uncompressed) archive of the given members, written by hand.
std::string StoredArchive(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string body, directory;
    for (const auto& [name, data] : members)
    {
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        const uint32_t offset = static_cast<uint32_t>(body.size());
        Put32(body, 0x04034b50);
        Put16(body, 20), Put16(body, 0), Put16(body, 0), Put16(body, 0), Put16(body, 0);
        Put32(body, crc), Put32(body, static_cast<uint32_t>(data.size())), Put32(body, static_cast<uint32_t>(data.size()));
        Put16(body, static_cast<uint32_t>(name.size())), Put16(body, 0);
        body += name + data;
        Put32(directory, 0x02014b50);
        Put16(directory, 20), Put16(directory, 20), Put16(directory, 0), Put16(directory, 0), Put16(directory, 0),
            Put16(directory, 0);
        Put32(directory, crc), Put32(directory, static_cast<uint32_t>(data.size())),
            Put32(directory, static_cast<uint32_t>(data.size()));
        Put16(directory, static_cast<uint32_t>(name.size())), Put16(directory, 0), Put16(directory, 0);
        Put16(directory, 0), Put16(directory, 0), Put32(directory, 0), Put32(directory, offset);
        directory += name;
    }
    std::string out = body + directory;
    Put32(out, 0x06054b50);
    Put16(out, 0), Put16(out, 0), Put16(out, static_cast<uint32_t>(members.size())),
        Put16(out, static_cast<uint32_t>(members.size()));
    Put32(out, static_cast<uint32_t>(directory.size())), Put32(out, static_cast<uint32_t>(body.size()));
    Put16(out, 0);
    return out;
}

void Put64(std::string& out, uint64_t v)
{
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

// The end record of an archive of count members whose directory of the given size starts at offset.
void PutEndRecord(std::string& out, uint32_t count, size_t directorySize, size_t offset)
{
    Put32(out, 0x06054b50);
    Put16(out, 0), Put16(out, 0), Put16(out, count), Put16(out, count);
    Put32(out, static_cast<uint32_t>(directorySize)), Put32(out, static_cast<uint32_t>(offset));
    Put16(out, 0);
}

// One stored member "a" holding "x" whose directory entry gives both sizes as 0xffffffff, with the
// given extra area and entry comment.
std::string Zip64SizedArchive(const std::string& extra, const std::string& comment)
{
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>("x"), 1);
    std::string out;
    Put32(out, 0x04034b50);
    Put16(out, 45), Put16(out, 0), Put16(out, 0), Put16(out, 0), Put16(out, 0);
    Put32(out, crc), Put32(out, 1), Put32(out, 1);
    Put16(out, 1), Put16(out, 0);
    out += "ax";
    const size_t directory = out.size();
    Put32(out, 0x02014b50);
    Put16(out, 45), Put16(out, 45), Put16(out, 0), Put16(out, 0), Put16(out, 0), Put16(out, 0);
    Put32(out, crc), Put32(out, 0xffffffff), Put32(out, 0xffffffff);
    Put16(out, 1), Put16(out, static_cast<uint32_t>(extra.size())), Put16(out, static_cast<uint32_t>(comment.size()));
    Put16(out, 0), Put16(out, 0), Put32(out, 0), Put32(out, 0);
    out += "a" + extra + comment;
    PutEndRecord(out, 1, out.size() - directory, directory);
    return out;
}

// A ZIP64 extra field (id 1) that says it is length bytes long and holds the given values.
std::string Zip64Field(uint32_t length, const std::vector<uint64_t>& values)
{
    std::string out;
    Put16(out, 1), Put16(out, length);
    for (uint64_t v : values)
        Put64(out, v);
    return out;
}

} // namespace

// The reader gives each member as stored, and refuses an archive whose bytes do not match their
// CRC, or that is cut: a check built on it cannot pass on a damaged upload.
TEST(CrashServerZipTest, MembersAsStoredAndDamageRefused)
{
    const std::string archive = StoredArchive({{"a.dmp", "dump bytes"}, {"a.dmp.txt", "typed"}, {"empty", ""}});
    std::vector<zqcrashpeer::ZipMember> members;
    std::string error;
    ASSERT_TRUE(zqcrashpeer::ReadZipArchive(archive, members, error)) << error;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].m_name, "a.dmp");
    EXPECT_EQ(members[0].m_data, "dump bytes");
    EXPECT_EQ(members[1].m_name, "a.dmp.txt");
    EXPECT_EQ(members[1].m_data, "typed");
    EXPECT_EQ(members[2].m_data, "");

    std::string damaged = archive;
    damaged[30 + 5 + 2] ^= 1;   // a byte of the first member's data
    EXPECT_FALSE(zqcrashpeer::ReadZipArchive(damaged, members, error));
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
    EXPECT_FALSE(zqcrashpeer::ReadZipArchive(archive.substr(0, archive.size() - 30), members, error));
    EXPECT_FALSE(zqcrashpeer::ReadZipArchive("", members, error));
}

// ZIP64 values are read only from within the entry's extra area, and 64-bit sizes and offsets
// that would wrap past the end are refused, not read.
TEST(CrashServerZipTest, Zip64FieldsAreBoundedByTheExtraAreaAndHugeValuesRefused)
{
    const uint64_t kHuge = ~uint64_t(0) - 30;   // with the member's data offset (31) it wraps to 0
    const std::string stranger("\x09\x00\x02\x00zz", 6);   // another kind of extra field
    const struct
    {
        const char* name;
        std::string archive;
        const char* error;   // null when the archive reads
    } cases[] = {
        {"sizes in the extra field", Zip64SizedArchive(Zip64Field(16, {1, 1}), ""), nullptr},
        {"a field longer than the extra area, the packed size in the comment",
         Zip64SizedArchive(Zip64Field(16, {1}), Zip64Field(16, {1}).substr(4)), "runs past"},
        {"a huge packed size", Zip64SizedArchive(Zip64Field(16, {1, kHuge}), ""), "runs past"},
        {"a stranger field before the sizes", Zip64SizedArchive(stranger + Zip64Field(16, {1, 1}), ""), nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<zqcrashpeer::ZipMember> members;
        std::string error;
        if (!c.error)
        {
            ASSERT_TRUE(zqcrashpeer::ReadZipArchive(c.archive, members, error)) << error;
            ASSERT_EQ(members.size(), 1u);
            EXPECT_EQ(members[0].m_data, "x");
            continue;
        }
        EXPECT_FALSE(zqcrashpeer::ReadZipArchive(c.archive, members, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    // A ZIP64 end locator whose record offset wraps past the end.
    std::string archive = StoredArchive({{"a", "x"}});
    archive.resize(archive.size() - 22);
    const size_t directory = 32;   // after the one local header, "a" and "x"
    Put32(archive, 0x07064b50), Put32(archive, 0), Put64(archive, ~uint64_t(0) - 40), Put32(archive, 1);
    PutEndRecord(archive, 0xffff, archive.size() - 20 - directory, directory);
    std::vector<zqcrashpeer::ZipMember> members;
    std::string error;
    EXPECT_FALSE(zqcrashpeer::ReadZipArchive(archive, members, error));
    EXPECT_EQ(error, "bad zip64 end record");
}
