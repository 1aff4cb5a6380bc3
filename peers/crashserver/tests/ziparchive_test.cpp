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
