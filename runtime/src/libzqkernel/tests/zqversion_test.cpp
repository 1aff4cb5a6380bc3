/*
 * Pins down the packed version number: the major in bits 16 to 23, the minor in the low 16 bits
 * with its decimal digits stored in reverse. The tests take it from text and back, from the
 * program's declared file version, and from lock files written byte by byte. Zero is the answer
 * for input that cannot be read as a version, so callers cannot tell one failure from another.
 */
#include "libzqkernel/zqversion.h"

#include "platform/testing/pipeguard.h"
#include "platform/testing/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// This test program declares file version 1.0.2.3, which reads as "0.1023".
ZQ_DEFINE_APP_FILE_VERSION(1, 0, 2, 3)

TEST(PackedVersion, ParsesTexts)
{
    struct Case
    {
        const char* m_text;
        uint32_t m_value;
    };
    // The first digit after the point counts ones, the second tens, and so on: "05" gives 50
    // (0x32) and "5" gives 5. Trailing zeros therefore add nothing, while "12345" becomes 54321
    // and is refused as above 9999. The major keeps its low 8 bits: 300 becomes 44 (0x2C).
    const Case cases[] = {
        {"1.05", 0x00010032},  {"1.5", 0x00010005},   {"1.50", 0x00010005}, {"1", 0x00010000},
        {"1.2a", 0},           {"1.12345", 0},        {"300.1", 0x002C0001}, {"0.9999", 0x0000270F},
        {"1.00001", 0},        {"1.50000000000000000000000", 0x00010005},
        {"1.0000000000000000000001", 0},  // a far digit must not wrap into a small minor
        {"a.1", 0},            {"1.2.3", 0},          {".5", 0x00000005},   {"", 0},
        {"2.", 0x00020000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseVersionString(c.m_text), c.m_value) << c.m_text;
    EXPECT_EQ(ParseVersionString(nullptr), 0u);
    EXPECT_EQ(ParseVersionString("1.5"), ParseVersionString("1.50"));
    EXPECT_NE(ParseVersionString("1.05"), ParseVersionString("1.5"));
    // Packed values order by the reversed minor, 50 against 5, not by the decimal reading of the
    // text.
    EXPECT_GT(ParseVersionString("1.05"), ParseVersionString("1.5"));
}

TEST(PackedVersion, TextFormsAndConstruction)
{
    EXPECT_EQ(PackedVersionToString(0x00010032), "1.05");
    EXPECT_EQ(PackedVersionToString(0x00010005), "1.5");
    EXPECT_EQ(PackedVersionToString(0x00030000), "3.0");
    EXPECT_EQ(PackedVersionToString(MakePackedVersion(2, 3201)), "2.1023");
    // Every minor survives the trip through its text.
    for (uint32_t minor = 0; minor <= ZQ_MAX_MINOR_VERSION; minor += 7)
        ASSERT_EQ(ParseVersionString(PackedVersionToString(MakePackedVersion(9, minor)).c_str()),
                  MakePackedVersion(9, minor));
    // A minor above the limit voids the whole version, whereas a major that is too large is only
    // cut to 8 bits.
    EXPECT_EQ(MakePackedVersion(1, 10000), 0u);
    EXPECT_EQ(MakePackedVersion(0x1FF, 1), 0x00FF0001u);
}

TEST(PackedVersion, AppVersionComesFromTheFileVersion)
{
    // The four parts 1, 0, 2, 3 are the digits after "0.", and 1023 reversed is 3201.
    EXPECT_EQ(GetAppVersion(), MakePackedVersion(0, 3201));
    char path[4096];
    ASSERT_TRUE(GetCurrentAppPath(path, sizeof(path)));
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    char tiny[4];
    EXPECT_FALSE(GetCurrentAppPath(tiny, sizeof(tiny)));
}

TEST(VersionFile, ReadsTheThreeValues)
{
    std::string path = (std::filesystem::temp_directory_path() / ("zqver_" + std::to_string(getpid()))).string();
    // A failed ASSERT_NE here leaves only the lambda; the test itself goes on.
    auto write = [&](const std::vector<uint8_t>& bytes) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    // Three little-endian 32-bit values: format 1, major 2, minor 0x32.
    write({1, 0, 0, 0, 2, 0, 0, 0, 0x32, 0, 0, 0});
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0x00020032u);
    write({1, 0, 0, 0, 2, 0, 0, 0, 0x32, 0, 0, 0, 0xFF});  // trailing bytes are ignored
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0x00020032u);
    write({2, 0, 0, 0, 2, 0, 0, 0, 0x32, 0, 0, 0});  // unknown format
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0u);
    write({1, 0, 0, 0, 2, 0, 0, 0});  // 8 bytes
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0u);
    write({1, 0, 0, 0, 2, 0, 0, 0, 0x10, 0x27, 0, 0});  // minor 10000
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0u);
    std::filesystem::remove(path);
    EXPECT_EQ(ReadVersionLockFile(path.c_str()), 0u);
    EXPECT_EQ(ReadVersionLockFile(nullptr), 0u);
}

// The version files are read on the launcher's window thread and in the patch workers: a FIFO
// planted under the name must not hold them, and a link is not read through.
TEST(VersionFile, APlantedFifoOrLinkReadsAsNoVersionAtOnce)
{
    namespace fs = std::filesystem;
    const zqtesting::CTempFolder folder("zqver_plants");
    ASSERT_FALSE(folder.Path().empty());
    const fs::path dir = folder.Path();
    // The same bytes are read directly at the end, which shows that the link's zero comes from the
    // link and not from the content.
    const fs::path real = dir / "real.zqb";
    {
        FILE* f = fopen(real.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 0x32, 0, 0, 0};
        fwrite(bytes, 1, sizeof bytes, f);
        fclose(f);
    }
    const fs::path fifo = dir / "vlck.zqb";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Starts at a value other than zero, so the zero checked below must have been stored by the
    // call.
    uint32_t version = 1;
    EXPECT_TRUE(ZQFinishesWithin([&] { version = ReadVersionLockFile(fifo.c_str()); }, {fifo.string()}));
    EXPECT_EQ(version, 0u);
    fs::create_symlink(real, dir / "glck.zqb");
    EXPECT_EQ(ReadVersionLockFile((dir / "glck.zqb").c_str()), 0u);
    EXPECT_EQ(ReadVersionLockFile(real.c_str()), 0x00020032u);
}
