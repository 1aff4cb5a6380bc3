// The signal-safe helpers of the dump writer: formatting (compared with the C library's own), the
// detached start, and the module check.
#include "platform/dbghelp/minidump.h"
#include "platform/dbghelp/safeformat.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Both formatters get identical arguments and must give identical text; cases where the C library
// is no reference are compared with literals further down.
TEST(SafeFormat, AgreesWithTheCLibrary)
{
    char ours[256];
    char theirs[256];
#define ZQ_SAME(...)                                                                                               \
    do {                                                                                                           \
        zqdbg::SafeFormat(ours, sizeof(ours), __VA_ARGS__);                                                       \
        std::snprintf(theirs, sizeof(theirs), __VA_ARGS__);                                                       \
        EXPECT_STREQ(ours, theirs);                                                                                \
    } while (0)
    ZQ_SAME("%d %i %u", 0, -42, 42u);
    // The lowest values have no positive counterpart in their own type, so they exercise the
    // unsigned negation.
    ZQ_SAME("%d", INT_MIN);
    ZQ_SAME("%lld", LLONG_MIN);
    ZQ_SAME("0x%08x 0x%08X", 0xbeefu, 0xBEEFu);
    // The value has 16 digits for a width of 8: a width pads but never cuts.
    ZQ_SAME("0x%08llx", 0x1122334455667788ull);
    ZQ_SAME("%05d|%-5d|%5s|%-5s|", -12, 7, "ab", "cd");
    ZQ_SAME("%zu %lu %c %%", size_t(99), 123456789ul, 'q');
    ZQ_SAME("%s", "CRASH!!! (Access violation writing to 0x00000000)\n");
#undef ZQ_SAME
    // A null for "%s" is undefined in the C library, so the result is compared with a literal. The
    // volatile read keeps the compiler from knowing that the argument is null.
    const char* volatile noText = nullptr;
    zqdbg::SafeFormat(ours, sizeof(ours), "%s", noText);
    EXPECT_STREQ(ours, "(null)");
    // A cut text stays terminated and counts what fits.
    char small[8];
    // The full text would be 12 characters; 7 fit beside the terminator, so the number is lost
    // entirely.
    EXPECT_EQ(zqdbg::SafeFormat(small, sizeof(small), "%s-%d", "abcdef", 12345), 7);
    EXPECT_STREQ(small, "abcdef-");
    char stamp[64];
    EXPECT_EQ(zqdbg::SafeTimeStamp(stamp, sizeof(stamp)), 19) << stamp; // "dd Mon hh:mm:ss.mmm"
}

TEST(DbgHelpServices, DetachedStartAndModuleCheck)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    auto dir = std::filesystem::temp_directory_path() / ("zqspawn_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string marker = (dir / "started").string();
    std::string script = "echo started > '" + marker + "'";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
    int pid = zqdbg::SpawnDetached("/bin/sh", argv);
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waiting for the shell to end guarantees that the marker is written before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "started");
    char* missing[] = {const_cast<char*>("nothere"), nullptr};
    // The child exists before its exec fails, so a missing program still yields a valid pid; the
    // failure shows only as exit status 127.
    pid = zqdbg::SpawnDetached((dir / "nothere").c_str(), missing);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 127);
    std::filesystem::remove_all(dir);

    // The name must equal the whole last path component of a mapping, so "libc.so" would not match
    // here.
    EXPECT_TRUE(zqdbg::IsModuleMapped("libc.so.6"));
    EXPECT_FALSE(zqdbg::IsModuleMapped("snmpagent_rel.dll"));
}

// The crash handler's time stamps read like the log's other lines: local time, with the offset
// taken before any crash, whatever side of UTC (and of midnight) the zone lies.
TEST(SafeFormat, TimeStampsAreInTheLocalTimeTakenAtStartUp)
{
    const char* savedP = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string saved = savedP ? savedP : "";
    // POSIX zone strings count the offset west of UTC, so "<+0530>-5:30" lies five and a half
    // hours east. The zones from +14 to -12 span 26 hours, so at any moment some of them differ in
    // date.
    for (const char* zone : {"UTC0", "<+0530>-5:30", "<-0330>3:30", "<+14>-14", "<-12>12"}) {
        setenv("TZ", zone, 1);
        tzset();
        // The stamp uses the stored offset, so it must be taken again after each change of zone.
        zqdbg::PrepareSafeTimeStamp();
        // The second may turn between the looks: the stamp matches one of the two.
        auto expected = [] {
            time_t now = time(nullptr);
            struct tm local = {};
            localtime_r(&now, &local);
            char text[32];
            strftime(text, sizeof(text), "%d %b %H:%M:%S", &local);
            return std::string(text);
        };
        std::string before = expected();
        char stamp[64];
        ASSERT_EQ(zqdbg::SafeTimeStamp(stamp, sizeof(stamp)), 19) << stamp;
        std::string after = expected();
        // The first 15 characters are "dd Mon hh:mm:ss"; the milliseconds have no counterpart in
        // the strftime text.
        std::string shown(stamp, 15);
        EXPECT_TRUE(shown == before || shown == after) << zone << ": " << stamp << " against " << before;
    }
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    // The stored offset is then renewed for later tests.
    if (savedP)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    zqdbg::PrepareSafeTimeStamp();
}
