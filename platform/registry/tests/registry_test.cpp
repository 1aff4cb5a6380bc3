/*
 * Tests the registry store through its public calls, against a real file. The fixture gives each
 * of its tests a new temporary directory and points the store there, so tests share no values and
 * leave the user's own store alone. Most tests write with one call and read back with another;
 * some also look at the raw file text, or put damaged lines, links or FIFOs in place first. The
 * last test works without the fixture, because an installed path would hide the environment
 * variables it checks.
 */
#include "platform/registry/registry.h"
#include "platform/testing/pipeguard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zqplatform;
namespace fs = std::filesystem;

namespace {

// Ends in a backslash on purpose: the case test reaches the same key by a spelling without one.
const char kKey[] = "Software\\Tessaro Dividizariz\\Quellmark\\";

// Owns the directory, the store path and the scope that installs it. The path must be installed
// before the first registry call and stay so until the test body ends.
class RegistryTest : public ::testing::Test
{
protected:
    // Leaves the "sub" directory uncreated, so the first write of a test also has to make the
    // store's directory.
    void SetUp() override
    {
        // A writable array, since mkdtemp puts the chosen name over the X characters in place.
        char tmpl[] = "/tmp/zqregXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/sub/registry";
        m_scope = std::make_unique<CZQScopedRegistryFile>(m_file);
    }
    // Takes the path back before deleting the directory, so the installed store never names a
    // removed place. The error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        m_scope.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // The store's raw bytes, read in binary so that line ends arrive unchanged; "" when the file
    // cannot be opened.
    std::string Text()
    {
        std::ifstream f(m_file, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string m_dir, m_file;
    // Held by pointer because the path is known only once SetUp has run, and TearDown must end the
    // scope before the members are destroyed.
    std::unique_ptr<CZQScopedRegistryFile> m_scope;
};

// Covers the ways to miss: no file yet, then another key, another root, and a name that is only
// the start of a stored one. The buffer begins full of 'x', so an empty result must come from the
// call.
TEST_F(RegistryTest, MissingStoreKeyOrValueIsNotFoundWithAnEmptyBuffer)
{
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", buf, sizeof buf), ZQREG_NOTFOUND);
    EXPECT_STREQ(buf, "");
    uint32_t v = 7;
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", v), ZQREG_NOTFOUND);
    // A failed read leaves the caller's number as it was, so a default set beforehand survives.
    EXPECT_EQ(v, 7u);

    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://a/"), ZQREG_OK);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\Other", "Update Server", buf, sizeof buf),
              ZQREG_NOTFOUND);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_CURRENT_USER, kKey, "Update Server", buf, sizeof buf), ZQREG_NOTFOUND);
    // "Update" begins "Update Server" but must not match it: names are compared whole.
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update", buf, sizeof buf), ZQREG_NOTFOUND);
}

TEST_F(RegistryTest, ValuesRoundTripWhateverTheirBytes)
{
    // Each text strains the file format: a tab separates fields, a line feed ends a line, and '%'
    // starts an escape. If '%' itself were stored bare, "back%41" would come back as "backA".
    const std::string texts[] = {"http://patch.example:7030/", "", "tab\there", "line\r\nend", "100% \\ back%41",
                                 "caf\xC3\xA9 #not a comment", "\x01\x1F\x7F"};
    int i = 0;
    for (const std::string& t : texts)
        ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, ("v" + std::to_string(i++)).c_str(), t.c_str()),
                  ZQREG_OK);
    ASSERT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", 0xFFFFFFFFu), ZQREG_OK);
    // One value a line, however many control bytes the values hold.
    std::string text = Text();
    // Nine line ends: seven strings, one number and one line that holds no value. A raw line feed
    // from "line\r\nend" would make ten.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 1 + std::size(texts) + 1);

    i = 0;
    for (const std::string& t : texts)
    {
        char buf[64];
        ASSERT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, ("v" + std::to_string(i++)).c_str(), buf, sizeof buf),
                  ZQREG_OK);
        EXPECT_EQ(std::string(buf), t);
    }
    uint32_t v = 0;
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", v), ZQREG_OK);
    // The largest 32-bit value must come back unsigned and whole.
    EXPECT_EQ(v, 0xFFFFFFFFu);
}

// Writes one value under two spellings of key and name, then reads it under a third spelling of
// the name.
TEST_F(RegistryTest, KeysAndNamesIgnoreCaseAndTrailingSeparators)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Last_WorldName", "First"), ZQREG_OK);
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, "SOFTWARE\\tessaro dividizariz\\QUELLMARK", "last_worldname",
                                  "Second"),
              ZQREG_OK);
    char buf[32];
    ASSERT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "LAST_WORLDNAME", buf, sizeof buf), ZQREG_OK);
    EXPECT_STREQ(buf, "Second");
    // Replaced, not added.
    std::string text = Text();
    EXPECT_EQ(text.find("First"), std::string::npos);
    // The first and last places found are the same, so the text occurs once. The read above has
    // already shown that it is present.
    EXPECT_EQ(text.find("Second"), text.rfind("Second"));
}

TEST_F(RegistryTest, FixedBuffersAreNeverOverrunAndAlwaysTerminated)
{
    // 511 characters need 512 bytes with the terminator. So 512 just fits, 511 lacks room for the
    // terminator alone, and 1 can hold nothing but the terminator.
    std::string value(511, 'u');
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", value.c_str()), ZQREG_OK);
    struct Case
    {
        size_t size;
        int result;
    };
    for (Case c : {Case{512, ZQREG_OK}, Case{511, ZQREG_MOREDATA}, Case{1, ZQREG_MOREDATA}})
    {
        // Guard bytes after the buffer show any write beyond its size.
        std::vector<char> mem(c.size + 8, '#');
        int r = RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", mem.data(), c.size);
        EXPECT_EQ(r, c.result) << c.size;
        EXPECT_EQ(std::string(mem.data()), r == ZQREG_OK ? value : std::string()) << c.size;
        for (size_t i = c.size; i < mem.size(); ++i)
            ASSERT_EQ(mem[i], '#') << c.size;
    }
    // With size 0 there is no room even for the terminator, so the call must report the lack of
    // space and leave the byte alone.
    char none = 'z';
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", &none, 0), ZQREG_MOREDATA);
    EXPECT_EQ(none, 'z');
}

// The string "1" could be parsed as a number and the number 0 printed as text, yet neither read
// converts: the stored type decides.
TEST_F(RegistryTest, TypesAreKeptApart)
{
    ASSERT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", 0), ZQREG_OK);
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "1"), ZQREG_OK);
    char buf[8] = "x";
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", buf, sizeof buf), ZQREG_WRONGTYPE);
    EXPECT_STREQ(buf, "");
    uint32_t v = 5;
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", v), ZQREG_WRONGTYPE);
    EXPECT_EQ(v, 5u);
    // A value may change its type.
    ASSERT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", 3), ZQREG_OK);
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", v), ZQREG_OK);
    EXPECT_EQ(v, 3u);
}

// Deletes by the other case, then again to show that a second delete finds nothing, while the
// neighbour under the same key stays.
TEST_F(RegistryTest, DeleteRemovesOnlyThatValue)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "a", "1"), ZQREG_OK);
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "b", "2"), ZQREG_OK);
    EXPECT_EQ(RegistryDeleteValue(ZQ_HKEY_LOCAL_MACHINE, kKey, "A"), ZQREG_OK);
    EXPECT_EQ(RegistryDeleteValue(ZQ_HKEY_LOCAL_MACHINE, kKey, "a"), ZQREG_NOTFOUND);
    char buf[4];
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "a", buf, sizeof buf), ZQREG_NOTFOUND);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "b", buf, sizeof buf), ZQREG_OK);
}

TEST_F(RegistryTest, DamagedLinesAreSkippedAndDroppedByTheNextWrite)
{
    // No write has run yet, so the directory has to be made by hand before the file is planted.
    fs::create_directories(m_dir + "/sub");
    {
        std::ofstream f(m_file, std::ios::binary);
        // Fields are root, key, name, type and value, parted by tabs. The bad lines hold a cut-off
        // escape, an unknown type, a number above 4294967295, an unknown root and six fields
        // instead of five. A carriage return before the line end and a missing last line end are
        // both accepted.
        f << "0\tSoftware\\K\tgood\tsz\tyes\n"
          << "0\tSoftware\\K\tbadhex\tsz\t%4\n"
          << "0\tSoftware\\K\tbadtype\tqword\t1\n"
          << "0\tSoftware\\K\tbadnum\tdword\t99999999999\n"
          << "7\tSoftware\\K\tbadroot\tsz\tx\n"
          << "0\tSoftware\\K\ttoo\tmany\tfields\tx\n"
          << "0\tSoftware\\K\tcrlf\tdword\t12\r\n"
          << "0\tSoftware\\K\tlast\tsz\tno line end";
    }
    char buf[32];
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", "good", buf, sizeof buf), ZQREG_OK);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", "last", buf, sizeof buf), ZQREG_OK);
    EXPECT_STREQ(buf, "no line end");
    uint32_t v = 0;
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", "crlf", v), ZQREG_OK);
    EXPECT_EQ(v, 12u);
    for (const char* nameP : {"badhex", "badtype", "badnum", "badroot", "too"})
        EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", nameP, buf, sizeof buf), ZQREG_NOTFOUND)
            << nameP;
    // A write rebuilds the file from the lines that could be parsed, so good values are carried
    // over and the damaged ones vanish.
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", "new", "v"), ZQREG_OK);
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\K", "good", buf, sizeof buf), ZQREG_OK);
    EXPECT_EQ(Text().find("badtype"), std::string::npos);
}

TEST_F(RegistryTest, WritesReplaceTheFileWholeAndLeaveNoTemporaries)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://old/"), ZQREG_OK);
    struct stat before;
    ASSERT_EQ(stat(m_file.c_str(), &before), 0);
    // A reader holding the old file keeps reading the old content: the new store is a new file.
    std::ifstream held(m_file, std::ios::binary);
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://new/"), ZQREG_OK);
    std::stringstream s;
    s << held.rdbuf();
    EXPECT_NE(s.str().find("http://old/"), std::string::npos);
    struct stat after;
    ASSERT_EQ(stat(m_file.c_str(), &after), 0);
    // The stream still holds the old file open, so its inode number cannot be reused, and
    // different numbers prove a new file.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The lock file may stay beside the store; any other name would be a leftover of the write.
    for (const auto& entry : fs::directory_iterator(m_dir + "/sub"))
        EXPECT_TRUE(entry.path().filename() == "registry" || entry.path().filename() == "registry.lock")
            << entry.path();
}

// The lock file's name taken by a planted link (to a file elsewhere, or to a name not there yet) or
// a FIFO: the lock is refused and the write with it, nothing is created or changed through the link,
// and nothing waits.
TEST_F(RegistryTest, ALockNameThatIsNoRegularFileRefusesTheWriteAndIsNotFollowed)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://old/"), ZQREG_OK);
    const std::string lock = m_file + ".lock";
    std::ofstream(m_dir + "/victim") << "precious";
    const struct
    {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(m_dir + "/victim", lock); }},
        {"link to a missing name", [&] { fs::create_symlink(m_dir + "/created-by-link", lock); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears the lock file left by the first write, or the plant of the round before. Removing
        // a link removes the link and not its target.
        fs::remove(lock);
        c.plant();
        EXPECT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://new/"), ZQREG_IOERROR);
        // The refused write must leave the old value in the store.
        EXPECT_NE(Text().find("http://old/"), std::string::npos);
    }
    std::ifstream victim(m_dir + "/victim");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "precious");
    // Opening the lock with creation allowed and links followed would have made this file.
    EXPECT_FALSE(fs::exists(m_dir + "/created-by-link"));
    // A regular lock file again: writes go on.
    fs::remove(lock);
    EXPECT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://new/"), ZQREG_OK);
}

// The store itself is read under the same rule as its lock: a FIFO under its name neither holds a
// reader nor a writer, and a link is read as no store and never written through.
TEST_F(RegistryTest, AStoreNameThatIsNoRegularFileIsNeitherWaitedOnNorFollowed)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://old/"), ZQREG_OK);
    std::ofstream(m_dir + "/victim") << "precious";
    const struct
    {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(m_file.c_str(), 0644), 0); }},
        {"link to a file", [&] { fs::create_symlink(m_dir + "/victim", m_file); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Whatever the last round left under the store's name has to go, or planting the next
        // entry would fail.
        fs::remove(m_file);
        c.plant();
        char buffer[64] = "x";
        EXPECT_TRUE(ZQFinishesWithin(
            [&] { EXPECT_NE(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", buffer, sizeof buffer), ZQREG_OK); },
            {m_file}));
        // The write's result is left open here. What counts is that the call returns and, checked
        // after the loop, that the link's target is unchanged.
        EXPECT_TRUE(ZQFinishesWithin(
            [&] { RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://new/"); }, {m_file}));
    }
    std::ifstream victim(m_dir + "/victim");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "precious");
}

// Each write replaces the whole file, so two writers starting from the same old content would drop
// each other's values. All 80 values being there at the end shows that the processes take turns.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothingAndReadersNeverSeeAGap)
{
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "http://a/"), ZQREG_OK);
    constexpr int kPerWriter = 40;
    // Forks before the reader thread starts, because a child gets only the thread that called
    // fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Expectations failing in the child would not reach the parent's test result, so failures
        // are counted and passed on as the exit status.
        int bad = 0;
        for (int i = 0; i < kPerWriter; ++i)
            bad += RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, ("child" + std::to_string(i)).c_str(), i) != ZQREG_OK;
        // Leaves at once, without returning into the test framework, where TearDown would delete
        // the directory the parent is still using.
        _exit(bad ? 1 : 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> gaps{0};
    std::thread reader([&] {
        char buf[32];
        // Runs until both writers are done; the count bounds it should the flag never be set.
        for (int n = 0; n < 100000 && !stop; ++n)
            if (RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", buf, sizeof buf) != ZQREG_OK)
                ++gaps;
    });
    for (int i = 0; i < kPerWriter; ++i)
        EXPECT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, ("parent" + std::to_string(i)).c_str(), i), ZQREG_OK);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    stop = true;
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(gaps.load(), 0);
    for (const char* who : {"child", "parent"})
        for (int i = 0; i < kPerWriter; ++i)
        {
            // Starts at 1000, outside the written range of 0 to 39, so a value left unset cannot
            // pass.
            uint32_t v = 1000;
            ASSERT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, (who + std::to_string(i)).c_str(), v), ZQREG_OK)
                << who << i;
            EXPECT_EQ(v, static_cast<uint32_t>(i));
        }
}

TEST_F(RegistryTest, AStoreThatCannotBeWrittenIsAnError)
{
    // A regular file where the store's directory should be.
    std::ofstream(m_dir + "/plain") << "x";
    // Lies over the fixture's scope and ends before TearDown, so the two paths are restored in
    // reverse order.
    CZQScopedRegistryFile scope(m_dir + "/plain/registry");
    EXPECT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", "x"), ZQREG_IOERROR);
    char buf[4];
    // A store that cannot be reached reads as having no values; only the write reports an I/O
    // error.
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kKey, "Update Server", buf, sizeof buf), ZQREG_NOTFOUND);
}

TEST(RegistryFile, EnvironmentNamesTheDefaultStoreAndScopesRestoreIt)
{
    // Copied into strings at once, since later setenv and unsetenv calls may invalidate the
    // pointers getenv returns.
    const char* oldP = getenv("ZQ_REGISTRY_FILE");
    std::string old = oldP ? oldP : "";
    const char* oldXdgP = getenv("XDG_CONFIG_HOME");
    std::string oldXdg = oldXdgP ? oldXdgP : "";
    setenv("ZQ_REGISTRY_FILE", "/tmp/zq-env-registry", 1);
    EXPECT_EQ(GetRegistryFile(), "/tmp/zq-env-registry");
    {
        CZQScopedRegistryFile scope("/tmp/zq-scoped");
        EXPECT_EQ(GetRegistryFile(), "/tmp/zq-scoped");
    }
    EXPECT_EQ(GetRegistryFile(), "/tmp/zq-env-registry");
    // With the direct name gone, the configuration directory is used, and "/zq/registry" is added
    // to it.
    unsetenv("ZQ_REGISTRY_FILE");
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(GetRegistryFile(), "/tmp/cfg/zq/registry");
    // Needs no else branch: the variable is already unset at this point.
    if (oldP)
        setenv("ZQ_REGISTRY_FILE", old.c_str(), 1);
    if (oldXdgP)
        setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

} // namespace
