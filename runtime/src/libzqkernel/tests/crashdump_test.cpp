// The crash handler's parts that run without a crash: names, exception records, the dump driver
// (numbering, kinds, companion copies) with a dump of this very process, and directory listings.
#include "libzqkernel/zqcrashdump.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libzqbase/logcapture.h"
#include "libzqbase/zqresult.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqkernel/zqversion.h"
#include "platform/dbghelp/minidump.h"
#include "platform/testing/childreport.h"

// Checks the crash code from outside: each test feeds it made-up or captured state, then reads
// back the names, records, log lines or files that result. The dump tests share a fixture that
// points the global dump settings at a temporary folder and calls the driver on the running
// process. Every dump they examine in detail goes through a small reader of the minidump format,
// which first proves that offsets and counts stay inside the file and only then lets the tests
// look up streams by number. Log checks raise the verbosity while a capture object collects the
// texts, then put it back, because these settings are global to the process.
ZQ_DEFINE_APP_FILE_VERSION(1, 0, 2, 3)

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty vector, not an error, so callers
// notice it by the size check in ParseDump() or by a check of their own.
std::vector<uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. Binary mode keeps the byte count equal to the text's length, which
// the size checks rely on. The open follows links, so a planted link must be removed before its
// name is written again.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads a little-endian value whatever the host's alignment: the loop starts at the highest byte
// and shifts down to the lowest, so the bytes 4D 44 4D 50 give 0x504D444D. An offset past the end
// makes at() throw, which fails the test instead of reading foreign memory.
uint32_t Get32(const std::vector<uint8_t>& data, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | data.at(at + i);
    return value;
}

// The low half is stored first, so the second word is shifted up by 32 bits after it has been
// widened.
uint64_t Get64(const std::vector<uint8_t>& data, size_t at)
{
    return uint64_t(Get32(data, at)) | uint64_t(Get32(data, at + 4)) << 32;
}

// What a reader of the file format sees: the streams by type, each checked to lie in the file.
struct SDump
{
    // The whole file. Every rva in the format is an offset from its first byte, so it indexes this
    // vector directly.
    std::vector<uint8_t> m_data;
    struct Stream
    {
        // In the order of a directory entry on disk: type, size in bytes, offset of the data.
        // ParseDump() fills them by position, so the order must stay.
        uint32_t m_type, m_size, m_rva;
    };
    std::vector<Stream> m_streams;

    // Returns the first stream of the type, or null when the dump has none. The pointer goes into
    // m_streams and is valid only until that vector changes.
    const Stream* Find(uint32_t type) const
    {
        for (const Stream& stream : m_streams)
            if (stream.m_type == type)
                return &stream;
        return nullptr;
    }

    // A minidump string is a byte length followed by UTF-16 units, so the text starts 4 bytes in
    // and the loop steps by 2. Only the low byte of each unit is kept, which is right for ASCII
    // text such as the paths compared here. "ab" has the length 4 and takes two rounds.
    std::string ReadString(uint32_t rva) const
    {
        uint32_t bytes = Get32(m_data, rva);
        std::string text;
        for (uint32_t i = 0; i < bytes; i += 2)
            text += static_cast<char>(m_data.at(rva + 4 + i));
        return text;
    }
};

::testing::AssertionResult ParseDump(const fs::path& path, SDump& dump)
{
    // Streams are appended below and never cleared, so each call needs a fresh SDump.
    dump.m_data = ReadAll(path);
    const auto& d = dump.m_data;
    // 32 bytes is the size of the fixed header. The signature spells MDMP, and only the low 16
    // bits of the version word are fixed by the format, hence the mask. The size test comes first
    // so that the reads after it stay in range.
    if (d.size() < 32 || Get32(d, 0) != 0x504D444D || (Get32(d, 4) & 0xFFFF) != 0xA793)
        return ::testing::AssertionFailure() << "no minidump header";
    uint32_t count = Get32(d, 8), directory = Get32(d, 12);
    // A directory entry takes 12 bytes. The sum is done in 64 bits, because a corrupt count or
    // offset could wrap a 32-bit sum round to a small number and pass.
    if (uint64_t(directory) + 12ull * count > d.size())
        return ::testing::AssertionFailure() << "directory outside the file";
    for (uint32_t i = 0; i < count; ++i) {
        SDump::Stream stream{Get32(d, directory + 12 * i), Get32(d, directory + 12 * i + 4),
                             Get32(d, directory + 12 * i + 8)};
        if (uint64_t(stream.m_rva) + stream.m_size > d.size())
            return ::testing::AssertionFailure() << "stream " << stream.m_type << " outside the file";
        dump.m_streams.push_back(stream);
    }
    // Counts and sizes agree (a reader trusts the count).
    if (const auto* threads = dump.Find(3)) {
        if (threads->m_size != 4 + 48 * Get32(d, threads->m_rva))
            return ::testing::AssertionFailure() << "thread list size and count disagree";
        for (uint32_t i = 0; i < Get32(d, threads->m_rva); ++i) {
            size_t t = threads->m_rva + 4 + 48 * i;
            // The last 8 bytes of a thread entry are the size and offset of its register context.
            // 0x4D0 is the size of the AMD64 CONTEXT structure, so any other size means that a
            // debugger would read the registers wrongly.
            if (Get32(d, t + 40) != 0x4D0 || uint64_t(Get32(d, t + 44)) + 0x4D0 > d.size())
                return ::testing::AssertionFailure() << "thread context outside the file";
            // The flags word lies 0x30 bytes into the context. The mask is the AMD64 bit together
            // with the control, integer and floating-point bits; all of them must be set, and
            // further bits are allowed.
            if ((Get32(d, Get32(d, t + 44) + 0x30) & 0x0010000B) != 0x0010000B)
                return ::testing::AssertionFailure() << "context flags";
        }
    }
    // Stream 4 is the module list, with 108 bytes a module after the count.
    if (const auto* modules = dump.Find(4))
        if (modules->m_size != 4 + 108 * Get32(d, modules->m_rva))
            return ::testing::AssertionFailure() << "module list size and count disagree";
    // Stream 5 is the plain memory list. Each 16-byte entry holds a 64-bit address, then the size
    // at +8 and the file offset at +12, so each range can be checked on its own.
    if (const auto* memory = dump.Find(5)) {
        uint32_t ranges = Get32(d, memory->m_rva);
        if (memory->m_size != 4 + 16 * ranges)
            return ::testing::AssertionFailure() << "memory list size and count disagree";
        for (uint32_t i = 0; i < ranges; ++i) {
            size_t r = memory->m_rva + 4 + 16 * i;
            if (uint64_t(Get32(d, r + 12)) + Get32(d, r + 8) > d.size())
                return ::testing::AssertionFailure() << "memory range outside the file";
        }
    }
    // Stream 9, the 64-bit memory list, has one base offset for all its ranges, whose bytes follow
    // one another from there. After the 16 bytes of count and base come pairs of address and size,
    // so the size of range i is at 24 + 16 * i. Adding the sizes to the base gives the end of the
    // last range, which must not pass the end of the file.
    if (const auto* memory = dump.Find(9)) {
        uint64_t ranges = Get64(d, memory->m_rva), at = Get64(d, memory->m_rva + 8);
        for (uint64_t i = 0; i < ranges; ++i)
            at += Get64(d, memory->m_rva + 24 + 16 * i);
        if (at > d.size())
            return ::testing::AssertionFailure() << "full memory runs past the file";
    }
    return ::testing::AssertionSuccess();
}

// The id is the first word of each 48-byte entry. File order is kept, because one test needs the
// faulting thread to come first. Call it after ParseDump() has accepted the dump.
std::vector<uint32_t> ThreadIds(const SDump& dump)
{
    std::vector<uint32_t> ids;
    if (const auto* threads = dump.Find(3))
        for (uint32_t i = 0; i < Get32(dump.m_data, threads->m_rva); ++i)
            ids.push_back(Get32(dump.m_data, threads->m_rva + 4 + 48 * i));
    return ids;
}

// A module entry holds the offset of its name at +20, after the 64-bit base address, the image
// size, the checksum and the time stamp.
std::vector<std::string> ModuleNames(const SDump& dump)
{
    std::vector<std::string> names;
    if (const auto* modules = dump.Find(4))
        for (uint32_t i = 0; i < Get32(dump.m_data, modules->m_rva); ++i)
            names.push_back(dump.ReadString(Get32(dump.m_data, modules->m_rva + 4 + 108 * i + 20)));
    return names;
}

// Gives each test a private folder with separate places for dumps and logs, a registered companion
// file, and exception pointers that describe an access violation in the test's own thread. A test
// may change m_Pointers or the settings before it calls Generate().
class CrashDumpDriver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The versions are read at installation (the sanitizer builds keep their own handlers).
        InstallCrashHandler(&CrashExceptionFilter);
        // Process id and test name together keep test programs that run side by side out of each
        // other's folders. A leftover folder under the same name is removed next, because old
        // dumps in it would shift the numbers that the tests expect.
        m_Dir = fs::temp_directory_path() / ("zqcrash_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir / "dumps");
        fs::create_directories(m_Dir / "logs");
        g_CrashDumpDirVar.SetValue((m_Dir / "dumps").c_str());
        m_Companion = (m_Dir / "logs" / "LauncherErrors.txt").string();
        WriteText(m_Companion, "the error log\n");
        AddCrashDumpCompanionFile(m_Companion.c_str());
        // Real registers of this thread, taken while it runs normally, stand in for those a signal
        // handler would receive.
        getcontext(&m_Context);
        std::memset(&m_Record, 0, sizeof(m_Record));
        m_Record.ExceptionCode = ZQ_EXCEPTION_ACCESS_VIOLATION;
        // The addresses are those of the fixture's own members, so a test can alter the record or
        // context in place. The signal information stays null unless a test supplies it.
        m_Pointers = {&m_Record, &m_Context, SIGSEGV, nullptr, static_cast<uint32_t>(syscall(SYS_gettid))};
    }

    // The settings outlive the fixture, so they are put back before the folder they name
    // disappears.
    void TearDown() override
    {
        g_MiniDumpTypeVar.ResetToDefault();
        g_CrashDumpDirVar.ResetToDefault();
        fs::remove_all(m_Dir);
    }

    // The process id is asked for on each call, so a test that runs this in a child process dumps
    // the child. The dumps get the base name Qorl_Launcher, and the written files are added to the
    // list.
    bool Generate(CZQFileList& files)
    {
        return GenerateCrashDumpForProcess(&m_Pointers, static_cast<uint32_t>(getpid()), m_Pointers.m_ThreadId,
                                           "Qorl_Launcher", nullptr, &files);
    }

    // The driver lists its files with a backslash after this folder, while on disk they are
    // ordinary entries of it. Tests therefore compare listed names with Dumps() + "\\..." but open
    // the files through m_Dir.
    std::string Dumps() const { return (m_Dir / "dumps").string(); }

    fs::path m_Dir;
    std::string m_Companion;
    ucontext_t m_Context;
    ZQExceptionRecord m_Record;
    ZQExceptionPointers m_Pointers;
};

} // namespace

TEST(CrashNames, ExceptionNamesAndFileNames)
{
    EXPECT_STREQ(GetExceptionName(0xC0000005), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_STREQ(GetExceptionName(0xC00000FD), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_STREQ(GetExceptionName(0x80000002), "EXCEPTION_DATATYPE_MISALIGNMENT");
    EXPECT_STREQ(GetExceptionName(0xC0000094), "EXCEPTION_INT_DIVIDE_BY_ZERO");
    EXPECT_STREQ(GetExceptionName(0xC0000093), "EXCEPTION_FLT_UNDERFLOW");
    // Codes without a name, zero included, give a fixed text and not null, so the result can be
    // printed without a check.
    EXPECT_STREQ(GetExceptionName(0x40000015), "Unknown exception code!");
    EXPECT_STREQ(GetExceptionName(0), "Unknown exception code!");

    char name[512];
    BuildCrashDumpName(name, sizeof(name), ".", "Qorl_Launcher", "0.1023", 2);
    EXPECT_STREQ(name, ".\\Qorl_Launcher_0.1023_crash_2.dmp");
    BuildCompanionCopyName(name, sizeof(name), ".", "LauncherErrors.txt", 2);
    EXPECT_STREQ(name, ".\\LauncherErrors_2.txt");
    // The companion's own directory is dropped; a name without extension keeps none.
    BuildCompanionCopyName(name, sizeof(name), "dumps", "logs\\run.v2/errors.log", 7);
    EXPECT_STREQ(name, "dumps\\errors_7.log");
    BuildCompanionCopyName(name, sizeof(name), "d", "/var/log/README", 0);
    EXPECT_STREQ(name, "d\\README_0");
}

// The player's descriptions of a dump: the recogniser takes exactly what the builder makes, in
// whatever order the names come, and none of the names around them.
TEST(CrashNames, DumpDescriptionNamesAreBuiltAndRecognisedAlike)
{
    std::vector<std::string> built;
    char name[64];
    // The first description carries no number, and the number 2 starts with the second, so
    // built[1] is x.dmp.2.txt. The expected last name also pins ZQ_MAX_DUMP_DESCRIPTIONS at 99.
    for (int n = 1; n <= ZQ_MAX_DUMP_DESCRIPTIONS; ++n) {
        ASSERT_TRUE(BuildDumpDescriptionName(name, sizeof(name), "x.dmp", n));
        built.push_back(name);
    }
    EXPECT_EQ(built.front(), "x.dmp.txt");
    EXPECT_EQ(built[1], "x.dmp.2.txt");
    EXPECT_EQ(built.back(), "x.dmp.99.txt");
    EXPECT_FALSE(BuildDumpDescriptionName(name, sizeof(name), "x.dmp", 0));
    EXPECT_FALSE(BuildDumpDescriptionName(name, sizeof(name), "x.dmp", ZQ_MAX_DUMP_DESCRIPTIONS + 1));
    // x.dmp.txt has 9 characters and needs a tenth byte for its terminator. The builder must
    // refuse a shorter buffer instead of cutting the name, since a cut name would not be
    // recognised later.
    EXPECT_FALSE(BuildDumpDescriptionName(name, 9, "x.dmp", 1)) << "x.dmp.txt and its end do not fit in 9";
    EXPECT_TRUE(BuildDumpDescriptionName(name, 10, "x.dmp", 1));

    // Numbers are accepted only in the form the builder writes: no 1, because the first name is
    // plain, no leading zero or sign, and nothing above 99. The 20-digit number is larger than 64
    // bits can hold, so a parser that lets it wrap round could take it for a valid one.
    const struct
    {
        const char* name;
        bool description;
    } cases[] = {
        {"x.dmp.100.txt", false}, {"x.dmp.1.txt", false},  {"x.dmp.txt", true},     {"x.dmp.01.txt", false},
        {"y.dmp.1.txt", false},   {"x.dmp.2.txt", true},   {"x.dmp.99.txt", true},  {"x.dmp", false},
        {"x.dmp.2.txt.", false},  {"x.dmp.2", false},      {"x.dmp..txt", false},   {"x.dmp.txt.txt", false},
        {"x.dmp.99999999999999999999.txt", false},         {"y.dmp.txt", false},    {"x.dmp.-2.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsDumpDescriptionName("x.dmp", c.name), c.description) << c.name;
    for (const std::string& b : built)
        EXPECT_TRUE(IsDumpDescriptionName("x.dmp", b.c_str())) << b;
}

TEST(CrashNames, SignalsBecomeExceptionRecords)
{
    ucontext_t context = {};
    // The instruction pointer is the address each record must report, even where si_addr differs,
    // as in the misaligned access at 0x401001. The stack pointer is what tells a stack overflow
    // from other bad accesses.
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    context.uc_mcontext.gregs[REG_RSP] = 0x7fff0000;
    struct Case
    {
        int m_signal;
        int m_code;
        uintptr_t m_address;
        // The page-fault error code as the processor gives it on x86: bit 1 is set for a write and
        // bit 2 for an access from user mode. So 2 and 6 are writes, and 4 is a read.
        uint64_t m_errorBits;
        uint32_t m_exception;
        // For memory faults, 1 for a write and 0 for a read. It is not compared for the other
        // exceptions, whose rows just hold 0.
        uintptr_t m_firstParameter;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, 2, ZQ_EXCEPTION_ACCESS_VIOLATION, 1},        // write
        {SIGSEGV, SEGV_ACCERR, 0x10, 4, ZQ_EXCEPTION_ACCESS_VIOLATION, 0},        // read
        {SIGSEGV, SEGV_MAPERR, 0x7ffefff8, 6, ZQ_EXCEPTION_STACK_OVERFLOW, 1},   // just below the stack pointer
        {SIGFPE, FPE_INTDIV, 0x401000, 0, ZQ_EXCEPTION_INT_DIVIDE_BY_ZERO, 0},
        {SIGFPE, FPE_FLTDIV, 0x401000, 0, ZQ_EXCEPTION_FLT_DIVIDE_BY_ZERO, 0},
        {SIGFPE, FPE_INTOVF, 0x401000, 0, ZQ_EXCEPTION_INT_OVERFLOW, 0},
        {SIGILL, ILL_ILLOPC, 0x401000, 0, ZQ_EXCEPTION_ILLEGAL_INSTRUCTION, 0},
        {SIGILL, ILL_PRVOPC, 0x401000, 0, ZQ_EXCEPTION_PRIV_INSTRUCTION, 0},
        {SIGBUS, BUS_ADRALN, 0x401001, 0, ZQ_EXCEPTION_DATATYPE_MISALIGNMENT, 0},
        {SIGBUS, BUS_ADRERR, 0x500000, 0, ZQ_EXCEPTION_IN_PAGE_ERROR, 0},
        {SIGABRT, SI_TKILL, 0, 0, ZQ_EXCEPTION_FATAL_APP_EXIT, 0},
    };
    for (const Case& c : cases) {
        siginfo_t info = {};
        info.si_signo = c.m_signal;
        info.si_code = c.m_code;
        info.si_addr = reinterpret_cast<void*>(c.m_address);
        context.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.m_errorBits);
        // Left uninitialised, so the fields checked below are right only if MakeExceptionRecord()
        // writes them itself.
        ZQExceptionRecord record;
        MakeExceptionRecord(c.m_signal, &info, &context, record);
        EXPECT_EQ(record.ExceptionCode, c.m_exception) << c.m_signal << "/" << c.m_code;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record.ExceptionAddress), 0x401000u);
        if (c.m_exception == ZQ_EXCEPTION_ACCESS_VIOLATION || c.m_exception == ZQ_EXCEPTION_STACK_OVERFLOW) {
            // Stops the test before the two parameters are read if the record does not say that it
            // has them.
            ASSERT_EQ(record.NumberParameters, 2u);
            EXPECT_EQ(record.ExceptionInformation[0], c.m_firstParameter) << c.m_signal << "/" << c.m_code;
            EXPECT_EQ(record.ExceptionInformation[1], c.m_address);
        }
        EXPECT_EQ(record.ExceptionRecord, nullptr);
    }
}

TEST_F(CrashDumpDriver, NextFreeNumberAndTheCompanionCopiedFromWhereItWasRegistered)
{
    // With 0 and 1 taken, the dump must become number 2. The companion's copy takes the dump's
    // number, although LauncherErrors_0.txt is still free, so that the two can be matched by name.
    WriteText(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_0.dmp", "old");
    WriteText(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_1.dmp", "old");
    CZQFileList files;
    ASSERT_TRUE(Generate(files));
    ASSERT_EQ(files.GetCount(), 2);
    EXPECT_EQ(std::string(files.Get(0)), Dumps() + "\\Qorl_Launcher_0.1023_crash_2.dmp");
    EXPECT_EQ(std::string(files.Get(1)), Dumps() + "\\LauncherErrors_2.txt");
    // Existing dumps are left alone.
    EXPECT_EQ(ReadAll(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_1.dmp").size(), 3u);
    auto copy = ReadAll(m_Dir / "dumps" / "LauncherErrors_2.txt");
    EXPECT_EQ(std::string(copy.begin(), copy.end()), "the error log\n");

    SDump dump;
    ASSERT_TRUE(ParseDump(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_2.dmp", dump));
    // Stream 7 describes the system: the processor architecture comes first and the platform id is
    // at +20. Stream 15 holds the process id at +8, and stream 6, the exception, starts with the
    // id of the faulting thread.
    ASSERT_NE(dump.Find(7), nullptr);
    EXPECT_EQ(dump.m_data[dump.Find(7)->m_rva], 9);             // AMD64
    EXPECT_EQ(Get32(dump.m_data, dump.Find(7)->m_rva + 20), 0x8201u); // Linux
    ASSERT_NE(dump.Find(15), nullptr);
    EXPECT_EQ(Get32(dump.m_data, dump.Find(15)->m_rva + 8), static_cast<uint32_t>(getpid()));
    ASSERT_NE(dump.Find(6), nullptr);
    EXPECT_EQ(Get32(dump.m_data, dump.Find(6)->m_rva), m_Pointers.m_ThreadId);
    EXPECT_NE(dump.Find(5), nullptr);
    auto ids = ThreadIds(dump);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), m_Pointers.m_ThreadId);
    auto modules = ModuleNames(dump);
    // readlink() does not terminate what it writes. The zeroed buffer with one byte held back
    // ensures that the path ends.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_NE(std::find(modules.begin(), modules.end(), std::string(self)), modules.end());
}

TEST_F(CrashDumpDriver, EveryKindGetsItsOwnNumberAndCopiesAndUnknownKindsAreNormal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's process holds gigabytes of bookkeeping: a full dump of it is not worth the disk.
    const bool full = false;
#else
    const bool full = true;
#endif
    // One dump is made for each part between the plus signs, in order, and upper case is accepted.
    // "mini" is no known kind and falls back to a normal dump. A kind that is repeated, as
    // datasegs is without full, still gets a number of its own.
    g_MiniDumpTypeVar.SetValue(full ? "normal+FULL+mini+datasegs" : "normal+datasegs+mini+datasegs");
    CZQFileList files;
    CZQLogCapture capture;
    g_VerboseVar.SetValue(7);
    ASSERT_TRUE(Generate(files));
    g_VerboseVar.ResetToDefault();
    // Four kinds, each with a dump and its companion copy. The list alternates between them, so
    // dump n is entry 2 * n and its copy is the entry after it.
    ASSERT_EQ(files.GetCount(), 8);
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(std::string(files.Get(2 * n)), Dumps() + "\\Qorl_Launcher_0.1023_crash_" + std::to_string(n) + ".dmp");
        EXPECT_EQ(std::string(files.Get(2 * n + 1)), Dumps() + "\\LauncherErrors_" + std::to_string(n) + ".txt");
        SDump dump;
        EXPECT_TRUE(ParseDump(m_Dir / "dumps" / ("Qorl_Launcher_0.1023_crash_" + std::to_string(n) + ".dmp"), dump))
            << n;
        // Full memory goes in the 64-bit memory list, the others in the plain one.
        EXPECT_EQ(dump.Find(9) != nullptr, full && n == 1) << n;
        EXPECT_EQ(dump.Find(5) != nullptr, !full || n != 1) << n;
    }
    auto texts = capture.Texts();
    auto has = [&](const std::string& part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("GenerateCrashDumpForProcess(): MiniDumpType \"mini\" is unrecognized!  Doing a normal dump.\n"));
    EXPECT_EQ(has("Minidump type = 0x42\n"), full);  // full, with the handle data
    EXPECT_TRUE(has("Minidump type = 0x41\n"));       // data segments
    // Number 1 is the full dump, or the one with data segments where full is left out. Either must
    // hold more than the normal dump at number 0.
    EXPECT_GT(ReadAll(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_1.dmp").size(),
              ReadAll(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_0.dmp").size());
}

namespace {

// A page of the program's own data, marked as secret storage marks its pages.
// Initialised, so it lies in the module's file-backed data.
alignas(4096) uint8_t s_SecretDataPage[4096] = {1};

// Where the masked text stands in data; -1 when nowhere.
long FindMasked(const std::vector<uint8_t>& data, const std::vector<uint8_t>& masked, uint8_t mask)
{
    // The data is masked byte by byte and compared with the masked text, so the search never
    // builds the plain text in memory. The bound is written as a sum because data.size() -
    // masked.size() would wrap round for data shorter than the text.
    for (size_t at = 0; at + masked.size() <= data.size(); ++at) {
        size_t k = 0;
        while (k < masked.size() && uint8_t(data[at + k] ^ mask) == masked[k])
            ++k;
        if (k == masked.size())
            return long(at);
    }
    return -1;
}

} // namespace

// Pages marked to be left out of dumps (secret storage) are left out of every kind of dump: the
// memory around the fault, the modules' data and full memory alike. Unmarked memory is kept.
TEST_F(CrashDumpDriver, EveryKindLeavesOutThePagesMarkedDontDump)
{
    const uint8_t mask = 0x5A;
    // The texts are only ever held here masked: no plain copy on the stack or in the program.
    std::vector<uint8_t> secret, kept;
    // 11 and 7 have no factor in common with 26, so the 24 letters of each text are all different.
    // The first secret letter is 'a' + 5 = 'f', held as 0x66 ^ 0x5A = 0x3C, and the first kept
    // letter is 'D', held as 0x1E.
    for (size_t i = 0; i < 24; ++i) {
        secret.push_back(uint8_t(('a' + (i * 11 + 5) % 26) ^ mask));
        kept.push_back(uint8_t(('A' + (i * 7 + 3) % 26) ^ mask));
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Two neighbouring pages: the first will be marked and the second not, so the test also shows
    // that leaving out a page stops exactly at its end.
    auto* markedP = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(markedP, MAP_FAILED);
    // The secret and the marks go whichever way the test ends.
    const CZQOnScopeExit cleanUp([&] {
        std::memset(markedP, 0, 2 * page);
        std::memset(s_SecretDataPage, 0, sizeof s_SecretDataPage);
        madvise(s_SecretDataPage, sizeof s_SecretDataPage, MADV_DODUMP);
        munmap(markedP, 2 * page);
    });
    ASSERT_EQ(madvise(markedP, page, MADV_DONTDUMP), 0);
    ASSERT_EQ(madvise(s_SecretDataPage, sizeof s_SecretDataPage, MADV_DONTDUMP), 0);
    // The secret in the marked anonymous page, where the fault points, and in the marked data page;
    // the unmarked text in the page just after the marked one.
    for (size_t i = 0; i < secret.size(); ++i) {
        // Each letter is unmasked straight into its place, so the only plain copies of the whole
        // secret are in the two marked pages.
        markedP[512 + i] = uint8_t(secret[i] ^ mask);
        s_SecretDataPage[i] = uint8_t(secret[i] ^ mask);
    }
    for (size_t i = 0; i < kept.size(); ++i)
        markedP[page + 16 + i] = uint8_t(kept[i] ^ mask);
    siginfo_t info = {};
    info.si_signo = SIGSEGV;
    // A dump keeps memory around the faulting address, and this address is the secret itself, so
    // even the normal dump has a reason to include the marked page.
    info.si_addr = markedP + 512;
    m_Pointers.m_SignalInfoP = &info;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool full = false;
#else
    const bool full = true;
#endif
    // The order gives the numbers: 0 is normal, 1 has data segments and 2 is full. Number 2 exists
    // only where full dumps are made, which is what the check of the kept text depends on.
    g_MiniDumpTypeVar.SetValue(full ? "normal+datasegs+full" : "normal+datasegs");
    CZQFileList files;
    ASSERT_TRUE(Generate(files));
    const int kinds = full ? 3 : 2;
    for (int n = 0; n < kinds; ++n) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> data =
            ReadAll(m_Dir / "dumps" / ("Qorl_Launcher_0.1023_crash_" + std::to_string(n) + ".dmp"));
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(FindMasked(data, secret, mask), -1);
        if (n == 2) {
            EXPECT_NE(FindMasked(data, kept, mask), -1) << "a full dump keeps unmarked memory";
        }
    }
}

TEST_F(CrashDumpDriver, OtherThreadsAreInTheDumpAndRunAgainAfterwards)
{
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<uint32_t> tid{0};
    std::atomic<long> work{0};
    std::thread worker([&] {
        tid.store(static_cast<uint32_t>(syscall(SYS_gettid)));
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            work.fetch_add(1);
            wake.wait(guard);
        }
    });
    // Until the id is published the worker may not have started, and there would be nothing to
    // look for in the dump.
    while (tid.load() == 0)
        std::this_thread::yield();
    CZQFileList files;
    ASSERT_TRUE(Generate(files));
    SDump dump;
    ASSERT_TRUE(ParseDump(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_0.dmp", dump));
    auto ids = ThreadIds(dump);
    EXPECT_NE(std::find(ids.begin(), ids.end(), tid.load()), ids.end());
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    worker.join(); // released after the dump, or this would hang
}

// Threads that block the signal which would interrupt them cannot give their registers: the dump
// names them in a comment and the log says so, and the other threads are still in it.
TEST_F(CrashDumpDriver, ThreadsThatBlockSignalsAreNamedWithoutRegisters)
{
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    struct Case
    {
        const char* m_what;
        bool m_blocksAll;    // every signal, or only the one that interrupts
        bool m_blocks;       // false: an ordinary thread, which is in the thread list
        // Zero until the thread is ready. The thread is given the address of its case, so the
        // array has to outlive all the threads.
        std::atomic<uint32_t> m_tid{0};
    };
    Case cases[] = {{"every signal", true, true}, {"the capture signal", false, true}, {"none", false, false}};
    std::vector<std::thread> threads;
    for (Case& c : cases) {
        threads.emplace_back([&, caseP = &c] {
            sigset_t set;
            sigemptyset(&set);
            if (caseP->m_blocksAll)
                sigfillset(&set);
            else if (caseP->m_blocks)
                sigaddset(&set, zqdbg::GetCaptureSignal());
            // The mask is set before the id is stored. The main thread waits for the ids, so every
            // thread already blocks what it should when the dump starts.
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            caseP->m_tid.store(static_cast<uint32_t>(syscall(SYS_gettid)));
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return stop; });
        });
    }
    for (Case& c : cases)
        while (c.m_tid.load() == 0)
            std::this_thread::yield();

    CZQLogCapture capture;
    g_VerboseVar.SetValue(7);
    CZQFileList files;
    // The result is kept and checked only after the threads are joined. A failed ASSERT here would
    // return at once and destroy threads that can still be joined, which ends the whole program.
    const bool generated = Generate(files);
    g_VerboseVar.ResetToDefault();
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(generated);

    SDump dump;
    ASSERT_TRUE(ParseDump(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_0.dmp", dump));
    auto ids = ThreadIds(dump);
    // Stream 10 is the comment as plain bytes. Its size includes the terminating zero, so the last
    // character of the string built below is that zero.
    const SDump::Stream* commentP = dump.Find(10);
    ASSERT_NE(commentP, nullptr);
    ASSERT_GT(commentP->m_size, 0u);
    std::string comment(dump.m_data.begin() + commentP->m_rva, dump.m_data.begin() + commentP->m_rva + commentP->m_size);
    EXPECT_EQ(comment.back(), '\0');
    auto texts = capture.Texts();
    for (Case& c : cases) {
        SCOPED_TRACE(c.m_what);
        const std::string tid = std::to_string(c.m_tid.load());
        const bool listed = std::find(ids.begin(), ids.end(), c.m_tid.load()) != ids.end();
        EXPECT_EQ(listed, !c.m_blocks);
        // The space before the id keeps 123 from matching the end of 5123. A thread must be either
        // in the list or in the comment, never in both, so the two checks expect opposite results.
        EXPECT_EQ(comment.find(" " + tid + " (blocks the signal that would interrupt it)") != std::string::npos,
                  c.m_blocks)
            << comment;
        const std::string line = "Thread " + tid + " blocks the signal that would interrupt it: the dump names it";
        EXPECT_EQ(std::any_of(texts.begin(), texts.end(),
                              [&](const std::string& t) { return t.find(line) != std::string::npos; }),
                  c.m_blocks);
    }
}

TEST_F(CrashDumpDriver, AnotherProcessOrAMissingDirectoryFails)
{
    CZQLogCapture capture;
    CZQFileList files;
    g_VerboseVar.SetValue(7);
    // 0x7FFFFFF0 is 2147483632, far above the highest process id Linux gives out, so no such
    // process can exist. The log shows the number in decimal.
    EXPECT_FALSE(GenerateCrashDumpForProcess(&m_Pointers, 0x7FFFFFF0, 1, "x", nullptr, &files));
    g_CrashDumpDirVar.SetValue((m_Dir / "missing").c_str());
    EXPECT_FALSE(Generate(files));
    g_VerboseVar.ResetToDefault();
    EXPECT_EQ(files.GetCount(), 0);
    auto texts = capture.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[0].find(std::string("Failed to open process 2147483632 with error = ") +
                            ZQResultName(ZQKERNEL_PROCESSNOTFOUND) + "\n"),
              std::string::npos);
    // Error 2 is ENOENT: a missing dump folder is reported as a failure. The list stays empty
    // after both attempts.
    EXPECT_NE(texts.back().find("CreateFile failed with error = 2\n"), std::string::npos);
}

// A disk that fills up while the files are written: whatever was not written whole is removed
// and logged, so the next start's hand-off never takes a cut dump or an empty copy for a report.
TEST_F(CrashDumpDriver, AFullDiskLeavesOnlyWholeFiles)
{
    // A companion large enough that the dump can fit where its copy does not.
    WriteText(m_Companion, std::string(1 << 20, 'L'));
    CZQFileList files;
    // A first run without a limit measures the dump, so that the cases can place the end of the
    // disk inside a chosen file.
    ASSERT_TRUE(Generate(files));
    const int64_t dumpSize =
        static_cast<int64_t>(fs::file_size(m_Dir / "dumps" / "Qorl_Launcher_0.1023_crash_0.dmp"));

    struct Case
    {
        const char* m_what;
        // Bytes that may still be written. A later dump of this process can differ a little from
        // the measured one, so the limit falls half a mebibyte into the 1 MiB copy, with a wide
        // margin on both sides.
        int64_t m_room;
        bool m_dumpWhole;
        bool m_copyWhole;
    };
    const Case cases[] = {
        {"full from the start", 0, false, false},
        {"full inside the dump's header", 100, false, false},
        {"full inside the dump's memory", dumpSize / 2, false, false},
        {"full inside the copy", dumpSize + (512 << 10), true, false},
        {"room for both", dumpSize + (4 << 20), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_what);
        // An empty folder makes 0 the free number again in each case.
        fs::remove_all(m_Dir / "dumps");
        fs::create_directories(m_Dir / "dumps");
        CZQLogCapture capture;
        files.Clear();
        g_VerboseVar.SetValue(7);
        zqdbg::SetDiskRoomForTests(c.m_room);
        const bool result = Generate(files);
        // Put back straight after the call, before any check can leave the test, so that later
        // dumps are not limited.
        zqdbg::SetDiskRoomForTests(-1);
        g_VerboseVar.ResetToDefault();

        // The result follows the dump alone: when only the copy does not fit, the call still
        // succeeds and lists just the dump.
        EXPECT_EQ(result, c.m_dumpWhole);
        std::vector<std::string> listed, expected, present;
        for (int i = 0; i < files.GetCount(); ++i)
            listed.push_back(files.Get(i));
        const std::string dump = "Qorl_Launcher_0.1023_crash_0.dmp", copy = "LauncherErrors_0.txt";
        if (c.m_dumpWhole)
            expected.push_back(dump);
        if (c.m_copyWhole)
            expected.push_back(copy);
        for (const auto& entry : fs::directory_iterator(m_Dir / "dumps"))
            present.push_back(entry.path().filename().string());
        // The list must keep the order dump, then copy, while a directory is read in no fixed
        // order. A sorted second copy is therefore compared with the folder, and the unsorted one
        // with the list.
        std::vector<std::string> expectedPresent = expected;
        std::sort(present.begin(), present.end());
        std::sort(expectedPresent.begin(), expectedPresent.end());
        EXPECT_EQ(present, expectedPresent);
        ASSERT_EQ(listed.size(), expected.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i], Dumps() + "\\" + expected[i]);
        }
        if (c.m_dumpWhole) {
            SDump parsed;
            EXPECT_TRUE(ParseDump(m_Dir / "dumps" / dump, parsed));
        }
        if (c.m_copyWhole) {
            EXPECT_EQ(fs::file_size(m_Dir / "dumps" / copy), 1u << 20);
        }

        auto texts = capture.Texts();
        auto logged = [&](const std::string& part) {
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.find(part) != std::string::npos; });
        };
        EXPECT_EQ(logged("Removed the incomplete file " + Dumps() + "\\" + dump + "\n"), !c.m_dumpWhole);
        EXPECT_EQ(logged("MiniDumpWriteDump failed with error = 28\n"), !c.m_dumpWhole);
        // Holds for the cases without a whole dump as well: the copy is still tried after the dump
        // has failed, and its own incomplete file is removed and logged.
        EXPECT_EQ(logged("Removed the incomplete file " + Dumps() + "\\" + copy + "\n"), !c.m_copyWhole);
        // 28 is ENOSPC. This shorter text also matches the dump's message, so it must appear when
        // either file failed and be absent when both are whole.
        EXPECT_EQ(logged("failed with error = 28\n"), !c.m_dumpWhole || !c.m_copyWhole);
    }
}

// Names the handler writes may hold what someone planted there: a FIFO (whose open would wait for
// a reader for ever), a symbolic or a hard link to a file elsewhere. The handler finishes, and the
// file elsewhere keeps its content and is never copied; the companion is copied anew under its name.
TEST_F(CrashDumpDriver, PlantedFifosAndLinksAtTheWrittenNamesNeitherBlockNorWriteThrough)
{
    enum class Kind { Fifo, SymLink, HardLink, Folder };
    struct Case
    {
        const char* m_what;
        const char* m_name; // in the dump folder, or "" for the registered log itself
        Kind m_kind;
        bool m_copied;      // the companion's copy is in the list
    };
    const Case cases[] = {
        {"FIFO at the copy", "LauncherErrors_0.txt", Kind::Fifo, true},
        {"symbolic link at the copy", "LauncherErrors_0.txt", Kind::SymLink, true},
        {"hard link at the copy", "LauncherErrors_0.txt", Kind::HardLink, true},
        {"folder at the copy", "LauncherErrors_0.txt", Kind::Folder, false},
        {"FIFO at the dump", "Qorl_Launcher_0.1023_crash_0.dmp", Kind::Fifo, true},
        {"symbolic link at the dump", "Qorl_Launcher_0.1023_crash_0.dmp", Kind::SymLink, true},
        {"hard link at the dump", "Qorl_Launcher_0.1023_crash_0.dmp", Kind::HardLink, true},
        {"FIFO as the log", "", Kind::Fifo, false},
        {"symbolic link as the log", "", Kind::SymLink, false},
        // A log swapped for a second name of a file elsewhere is not ours to hand over.
        {"hard link as the log", "", Kind::HardLink, false},
    };
    // Outside the dumps folder, so clearing that folder between cases removes the links but leaves
    // this file.
    const fs::path outside = m_Dir / "outside.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_what);
        fs::remove_all(m_Dir / "dumps");
        fs::create_directories(m_Dir / "dumps");
        // Removed first, so that the log is a new file of its own and the text cannot go through a
        // link left under this name.
        fs::remove(m_Companion);
        WriteText(m_Companion, "the error log\n");
        WriteText(outside, "outside, keep me\n");
        const bool atLog = !*c.m_name;
        const fs::path planted = atLog ? fs::path(m_Companion) : m_Dir / "dumps" / c.m_name;
        if (atLog)
            fs::remove(planted);
        switch (c.m_kind) {
        case Kind::Fifo: ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0); break;
        case Kind::SymLink: fs::create_symlink(outside, planted); break;
        case Kind::HardLink: fs::create_hard_link(outside, planted); break;
        // The inner folder keeps the planted one from being empty, so neither unlink() nor rmdir()
        // can clear the name. The copy is then left out, while the dump is still made as number 0.
        case Kind::Folder: fs::create_directories(planted / "inside"); break;
        }

        // The handler runs in a child process: one stuck in an open is ended there, and the case
        // fails. The child reports its result and the files it listed, a line each.
        std::string report;
        const bool finished = zqtesting::RunInChild(
            [&] {
                CZQFileList written;
                std::string lines = Generate(written) ? "1\n" : "0\n";
                for (int i = 0; i < written.GetCount(); ++i)
                    lines += std::string(written.Get(i)) + "\n";
                return lines;
            },
            20000, report);
        EXPECT_TRUE(finished) << "the handler waited in an open (or its child could not be started)";
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(report.substr(at, end - at));
        EXPECT_TRUE(!lines.empty() && lines[0] == "1");
        // With no lines at all, both ends are the same and the list is empty; begin() + 1 would
        // lie past the end there. Otherwise the first line, the result, is skipped.
        const std::vector<std::string> listed(lines.empty() ? lines.end() : lines.begin() + 1, lines.end());

        // A hard link shares the file's content, so opening the planted name and truncating it
        // would show here, just as writing through the symbolic link would.
        auto text = ReadAll(outside);
        EXPECT_EQ(std::string(text.begin(), text.end()), "outside, keep me\n");
        struct stat info = {};

        // The dump takes the next free number when its own is taken; its copy goes with it.
        const bool dumpMoved = std::string(c.m_name).find(".dmp") != std::string::npos;
        const std::string number = dumpMoved ? "1" : "0";
        std::vector<std::string> expected = {Dumps() + "\\Qorl_Launcher_0.1023_crash_" + number + ".dmp"};
        if (c.m_copied)
            expected.push_back(Dumps() + "\\LauncherErrors_" + number + ".txt");
        EXPECT_EQ(listed, expected);
        if (c.m_copied) {
            const fs::path copy = m_Dir / "dumps" / ("LauncherErrors_" + number + ".txt");
            // symlink_status() looks at the name itself. A plain status would follow a link left
            // in place and report the regular file behind it.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
            auto copied = ReadAll(copy);
            EXPECT_EQ(std::string(copied.begin(), copied.end()), "the error log\n");
            ASSERT_EQ(stat(copy.c_str(), &info), 0);
            // One link means that the copy is a new file and not a second name of the outside one.
            EXPECT_EQ(info.st_nlink, 1u);
        }
        if (atLog)
            fs::remove(planted);
    }
}

TEST(CrashFiles, FindFilesListsMatchesWithoutChangingTheWorkingDirectory)
{
    fs::path dir = fs::temp_directory_path() / ("zqcrash_find_" + std::to_string(getpid()));
    fs::remove_all(dir);
    // A folder whose name matches the pattern is listed like a file. A.DMP shows that case is
    // ignored, and x.dmp.txt that the pattern must cover the whole name.
    fs::create_directories(dir / "sub.dmp");
    for (const char* name : {"b_crash_1.dmp", "a_crash_0.dmp", "A.DMP", "notes.txt", "x.dmp.txt"})
        WriteText(dir / name, "x");
    fs::path before = fs::current_path();

    CZQFileList files;
    FindFilesInDirectory(dir.c_str(), "*.dmp", files);
    EXPECT_EQ(fs::current_path(), before);
    std::vector<std::string> got;
    for (int i = 0; i < files.GetCount(); ++i)
        got.push_back(files.Get(i));
    std::string d = dir.string();
    EXPECT_EQ(got, (std::vector<std::string>{d + "\\A.DMP", d + "\\a_crash_0.dmp", d + "\\b_crash_1.dmp",
                                             d + "\\sub.dmp"}));

    // No separator is added after one that is there, nor to an empty directory.
    files.Clear();
    FindFilesInDirectory((d + "/").c_str(), "*.txt", files);
    ASSERT_EQ(files.GetCount(), 2);
    EXPECT_EQ(std::string(files.Get(0)), d + "/notes.txt");
    files.Clear();
    // An empty directory means the current one, so the test moves there itself. It goes back
    // before the checks, because a failed ASSERT would otherwise leave later tests in a folder
    // that is about to go.
    fs::current_path(dir);
    FindFilesInDirectory("", "notes.*", files);
    fs::current_path(before);
    ASSERT_EQ(files.GetCount(), 1);
    EXPECT_STREQ(files.Get(0), "notes.txt");

    files.Clear();
    // A directory that does not exist gives an empty list and no error.
    FindFilesInDirectory((d + "\\nothere").c_str(), "*", files);
    EXPECT_EQ(files.GetCount(), 0);
    fs::remove_all(dir);
}

TEST(CrashFiles, RegisterAndStackLinesPrintTheWholeRegisters)
{
    ucontext_t context = {};
    context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(0x1122334455667788ull);
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    // On x86-64 Linux this slot packs four 16-bit selectors, from the low end cs, gs, fs and ss.
    // The value therefore gives cs 0x33 and ss 0x2B, with zero for the two between them.
    context.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(0x002B000000000033ull);
    CZQLogCapture capture;
    g_VerboseVar.SetValue(7);
    DumpRegisters(&context, 7);
    DumpRegisters(nullptr, 7);
    DumpStack(&context, 7);
    g_VerboseVar.ResetToDefault();
    auto texts = capture.Texts();
    // Three lines for the registers and one for each of the two calls that have nothing to print.
    ASSERT_EQ(texts.size(), 5u);
    // Values are padded to eight digits but never cut to them, so a 64-bit value shows all
    // sixteen. Searching backwards from position 0 can match only at the start, which makes this a
    // test of the prefix.
    EXPECT_EQ(texts[0].rfind("eax=0x1122334455667788 ebx=0x00000000 ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "eip=0x00401000 esp=0x00000000 ebp=0x00000000\n");
    EXPECT_EQ(texts[2], "cs=0x00000033 ss=0x0000002b ds=0x00000000 es=0x00000000 fs=0x00000000 gs=0x00000000\n");
    EXPECT_EQ(texts[3], "DumpRegisters() was passed a NULL thread context ptr!\n");
    // Expected only while nothing in this process has run DumpStackInit() successfully, so a test
    // that does so must not come before this one.
    EXPECT_EQ(texts[4], "DumpStack() called but DumpStackInit() hasn't been called successfully yet!\n");
}
