// Compressed files: round trips, time stamps, refusal of damaged input, cancelling.
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/mendrelz.h"
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <random>

using namespace mendreltest;

namespace {

// Exercises the compressor and decompressor for .z files, both from file to file and into memory.
// The helpers read and write gzip data through zlib directly, so the container layout is checked
// without relying on the code under test, and inputs the compressor would not make can be built by
// hand. Each test works in its own temporary folder and passes the fixture's cancel flag to the
// calls. The notification function and the abort flag belong to the process, not to a test, so the
// fixture resets them.
time_t MTime(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Sets access and write time to the same whole second, as the container's four-byte stamp has no
// room for fractions.
void SetMTime(const std::string& p, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

std::string Gunzip(const std::string& path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, n);
    gzclose(gz);
    return out;
}

// Adds no time stamp of its own: the caller supplies the whole payload, including the four stamp
// bytes or, on purpose, too few of them.
void Gzip(const std::string& path, const std::string& content)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    gzclose(gz);
}

// The same seed gives the same bytes on each run. Only the values 0 to 6 occur, so a byte carries
// under three bits and the data shrinks to well under half.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() % 7); // compressible, not trivially so
    return s;
}

class MendrelZTest : public ::testing::Test {
protected:
    // The abort flag needs clearing because a test can end with it set, as the one that cancels by
    // its answer does; the next test's calls would then start out cancelled.
    void SetUp() override { MendrelResetNotify(); MendrelClearAbort(); }
    void TearDown() override { MendrelResetNotify(); }
    CTempDir m_dir;
    CLogCapture m_log;
    volatile bool m_cancel = false;
};

TEST_F(MendrelZTest, RoundTripKeepsContentAndTime)
{
    // Covers the empty file, a single byte, both sides of 4096, and a length that takes many
    // blocks to copy.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(2500000)}) {
        // The backslash is deliberate: it must act as a separator, and the folder "out" must be
        // created, since the result is looked up as out/f.z below.
        std::string src = m_dir.Path("src"), z = m_dir.Path("out") + "\\f.z", back = m_dir.Path("back");
        std::string data = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(src, data);
        // Must come before compressing, because the stamp stored in the container is the source's
        // write time.
        SetMTime(src, 1100000000);
        long zlen = -1;
        ASSERT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), zlen, m_cancel), MENDRELRESULT_OK);
        std::string zNative = m_dir.Path("out/f.z");
        struct stat st;
        ASSERT_EQ(stat(zNative.c_str(), &st), 0);
        EXPECT_EQ(zlen, st.st_size);

        // The container: 4 big-endian time-stamp bytes, then the content.
        std::string raw = Gunzip(zNative);
        ASSERT_EQ(raw.size(), size + 4);
        // 1100000000 is 0x4190AB00, high byte first. The length is given because the last byte is
        // zero and would otherwise be lost from the string.
        EXPECT_EQ(raw.substr(0, 4), std::string("\x41\x90\xab\x00", 4));
        EXPECT_TRUE(raw.substr(4) == data);

        long outLen = -1;
        // A length of -1 means that no size is expected, so the output is not limited.
        ASSERT_EQ(Mendrel_UncompressZ(z.c_str(), back.c_str(), outLen, m_cancel, nullptr, -1), MENDRELRESULT_OK);
        EXPECT_EQ(outLen, static_cast<long>(size));
        EXPECT_TRUE(ReadFile(back) == data);
        EXPECT_EQ(MTime(back), 1100000000);

        char* buf = nullptr;
        long len = -1, stamp = -1;
        ASSERT_EQ(Mendrel_UncompressZ(z.c_str(), &buf, len, stamp), MENDRELRESULT_OK);
        // Even an empty file must give a real buffer, with a length of 0. The caller owns it and
        // releases it with free.
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(len, static_cast<long>(size));
        EXPECT_EQ(stamp, 1100000000);
        EXPECT_TRUE(std::string(buf, len) == data);
        free(buf);
    }
}

TEST_F(MendrelZTest, ZeroTimeStampLeavesTheWriteTime)
{
    std::string z = m_dir.Path("f.z"), out = m_dir.Path("out");
    // Four zero bytes of stamp and five of text make 9; without the count the string would end at
    // the first zero.
    Gzip(z, std::string("\0\0\0\0hello", 9));
    time_t before = time(nullptr);
    long outLen = 0;
    ASSERT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, nullptr, -1), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(out), "hello");
    // Had the zero been applied as a time, the file would date from 1970. The second of slack
    // allows for file times that lag slightly behind time().
    EXPECT_GE(MTime(out), before - 1);
}

TEST_F(MendrelZTest, DamagedInputIsRefusedAndLeavesNoOutput)
{
    std::string good = m_dir.Path("good.z"), src = m_dir.Path("src");
    WriteFile(src, RandomBytes(200000, 1));
    long zlen = 0;
    ASSERT_EQ(Mendrel_CompressZ(src.c_str(), good.c_str(), zlen, m_cancel), MENDRELRESULT_OK);
    std::string bytes = ReadFile(good);

    // Cutting 4 bytes takes half of gzip's 8-byte trailer, and 10 bytes are just its fixed header.
    // Input that is not gzip at all fails as an open error, not a read error. The content of
    // "short stamp" is unused: the loop writes a valid gzip file with two bytes instead, fewer
    // than the stamp needs.
    struct {
        const char* name;
        std::string content;
        EMendrelResult expected;
    } const cases[] = {
        {"truncated", bytes.substr(0, bytes.size() / 2), MENDRELRESULT_FILEREAD},
        {"no trailer", bytes.substr(0, bytes.size() - 4), MENDRELRESULT_FILEREAD},
        {"header only", bytes.substr(0, 10), MENDRELRESULT_FILEREAD},
        {"empty", std::string(), MENDRELRESULT_FILEREAD},
        {"not gzip", std::string("plain text, not compressed"), MENDRELRESULT_FILEOPEN},
        {"short stamp", std::string(), MENDRELRESULT_FILEREAD},
    };
    for (const auto& c : cases) {
        std::string z = m_dir.Path("bad.z");
        if (std::string(c.name) == "short stamp")
            Gzip(z, "ab");
        else
            WriteFile(z, c.content);
        std::string out = m_dir.Path("out");
        long outLen = 0;
        EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, nullptr, -1), c.expected) << c.name;
        // Also keeps the cases apart, since they share one output name and a leftover would fail
        // the next one.
        EXPECT_FALSE(Exists(out)) << c.name;
        char* buf = nullptr;
        long len = 0, stamp = 0;
        EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), &buf, len, stamp), c.expected) << c.name;
        EXPECT_EQ(buf, nullptr);
    }
    // Corrupted bytes in the middle.
    std::string flipped = bytes;
    // XOR with a non-zero value is certain to change the byte.
    flipped[flipped.size() / 2] ^= 0x55;
    WriteFile(m_dir.Path("flip.z"), flipped);
    long outLen = 0;
    // Only a negative result is asked for, as the damage may show up during decoding or not until
    // the checksum at the end.
    EXPECT_LT(Mendrel_UncompressZ(m_dir.Path("flip.z").c_str(), m_dir.Path("out").c_str(), outLen, m_cancel,
                                  nullptr, -1), 0);
    EXPECT_FALSE(Exists(m_dir.Path("out")));

    // Missing input.
    EXPECT_EQ(Mendrel_UncompressZ(m_dir.Path("none.z").c_str(), m_dir.Path("out").c_str(), outLen, m_cancel,
                                  nullptr, -1), MENDRELRESULT_FILEMISSING);
    EXPECT_EQ(Mendrel_CompressZ(m_dir.Path("none").c_str(), m_dir.Path("x.z").c_str(), outLen, m_cancel),
              MENDRELRESULT_FILEMISSING);
    EXPECT_TRUE(m_log.Contains("(c) opening compressed file: " + m_dir.Path("none.z")));
}

TEST_F(MendrelZTest, OutputBeyondTheExpectedLengthIsStopped)
{
    std::string src = m_dir.Path("src"), z = m_dir.Path("f.z"), out = m_dir.Path("out");
    WriteFile(src, std::string(3000000, 'a'));
    long zlen = 0;
    ASSERT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), zlen, m_cancel), MENDRELRESULT_OK);
    long outLen = 0;
    // The limit is 1000 but the content runs to 3000000, so the call fails and removes what it had
    // written. The same file with its exact length passes below, so reaching the limit is allowed
    // and only exceeding it is not.
    EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, "f", 1000), MENDRELRESULT_DIGESTCHECKFAILED);
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, "f", 3000000), MENDRELRESULT_OK);
}

// Global because the notification function is a plain function and can carry no test object.
std::vector<std::pair<int, CMendrelNotifyInfo>> g_events;
bool g_stopAtFirstProgress = false;

bool Collect(int event, CMendrelNotifyInfo* info)
{
    // The record is copied, so the test can look at it after the call has returned.
    g_events.push_back({event, *info});
    return !(g_stopAtFirstProgress && event == MENDRELNOTIFY_APPLYPROGRESS);
}

TEST_F(MendrelZTest, ProgressEventsAndCancelByAnswer)
{
    std::string src = m_dir.Path("src"), z = m_dir.Path("f.z"), out = m_dir.Path("out");
    WriteFile(src, RandomBytes(2500000, 3));
    long zlen = 0;
    ASSERT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), zlen, m_cancel), MENDRELRESULT_OK);

    g_events.clear();
    g_stopAtFirstProgress = false;
    Mendrel_SetNotifyFunction(Collect);
    long outLen = 0;
    ASSERT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, "name.dat", 2500000), MENDRELRESULT_OK);
    // Two reports past each million bytes, then the final one.
    ASSERT_EQ(g_events.size(), 3u);
    for (const auto& e : g_events) {
        EXPECT_EQ(e.first, MENDRELNOTIFY_APPLYPROGRESS);
        EXPECT_EQ(e.second.applyKind, MENDRELAPPLY_UNCOMPRESS);
    }
    // The report comes once a million has been passed, not exactly on it, so only a lower bound is
    // checked. With 2500000 bytes that gives one report after the first million, one after the
    // second and one at the end.
    EXPECT_GT(g_events[0].second.bytesDone, 999999);
    EXPECT_EQ(g_events[0].second.bytesDone + g_events[0].second.bytesRemaining, 2500000);
    EXPECT_EQ(g_events[2].second.bytesDone, 2500000);
    EXPECT_EQ(g_events[2].second.bytesRemaining, 0);

    g_events.clear();
    g_stopAtFirstProgress = true;
    EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), outLen, m_cancel, "name.dat", 2500000),
              MENDRELRESULT_CANCELLED);
    // The successful call above had left a file under this name, so cancelling removes an older
    // output too.
    EXPECT_FALSE(Exists(out));
    // Answering false does more than stop this file: it raises the abort flag for the whole run.
    EXPECT_TRUE(MendrelIsAborted());
}

TEST_F(MendrelZTest, CancelFlagsRemoveTheOutput)
{
    std::string src = m_dir.Path("src"), z = m_dir.Path("f.z"), out = m_dir.Path("out");
    WriteFile(src, RandomBytes(100000, 4));
    long len = 0;
    m_cancel = true;
    EXPECT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), len, m_cancel), MENDRELRESULT_CANCELLED);
    EXPECT_FALSE(Exists(z));
    m_cancel = false;
    ASSERT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), len, m_cancel), MENDRELRESULT_OK);

    // The run's abort flag works as the cancel flag of the internal forms.
    MendrelSetAbort(MENDRELRESULT_CANCELLED);
    EXPECT_EQ(MendrelUncompressZ(z.c_str(), out.c_str(), len, MendrelAbortFlag(), nullptr, -1), MENDRELRESULT_CANCELLED);
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(MendrelCompressZ(src.c_str(), m_dir.Path("g.z").c_str(), len, MendrelAbortFlag()), MENDRELRESULT_CANCELLED);
    // Without this the next call would see the flag still raised and be cancelled as well.
    MendrelClearAbort();
    EXPECT_EQ(MendrelUncompressZ(z.c_str(), out.c_str(), len, MendrelAbortFlag(), nullptr, -1), MENDRELRESULT_OK);
}

TEST_F(MendrelZTest, UncreatableOutput)
{
    std::string src = m_dir.Path("src"), z = m_dir.Path("f.z");
    WriteFile(src, "content");
    long len = 0;
    ASSERT_EQ(Mendrel_CompressZ(src.c_str(), z.c_str(), len, m_cancel), MENDRELRESULT_OK);
    // A read-only file where the output's directory must be.
    WriteFile(m_dir.Path("blocker"), "x");
    chmod(m_dir.Path("blocker").c_str(), 0444);
    // The path leads through a regular file, so creating the output fails even for root, whom the
    // read-only mode would not stop.
    std::string out = m_dir.Path("blocker/out");
    EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), out.c_str(), len, m_cancel, nullptr, -1), MENDRELRESULT_FILECREATE);
    EXPECT_TRUE(m_log.Contains("Error: Unable to create output file: " + out));
    // The same obstacle is reported differently: compressing stops at making the directory, while
    // uncompressing above reports the file it could not create.
    EXPECT_EQ(Mendrel_CompressZ(src.c_str(), (m_dir.Path("blocker") + "\\x.z").c_str(), len, m_cancel),
              MENDRELRESULT_DIRCREATE);
    // Missing directories are made.
    std::string deep = m_dir.Path("d1") + "\\d2\\out";
    EXPECT_EQ(Mendrel_UncompressZ(z.c_str(), deep.c_str(), len, m_cancel, nullptr, -1), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(m_dir.Path("d1/d2/out")), "content");
}

} // namespace
