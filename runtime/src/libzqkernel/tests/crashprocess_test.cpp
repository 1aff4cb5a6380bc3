// The crash handler in a real crash: zqcrashtest faults on demand, and each run must end by itself
// in bounded time with the handler's exit code, its dumps and companion copies under the first
// free number, the hand-off line, and dumps that a debugger opens (where lldb is installed).
// The sanitizer builds leave the fault signals to the sanitizer, so these runs are skipped there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kCrashExit = 667 & 0xFF;

struct SRun
{
    bool m_ended = false;
    int m_status = 0;
    double m_seconds = 0;
    std::string m_out;
    std::string m_err;

    bool Exited(int code) const { return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code; }
};

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs program with args in dir, output to files there; killed after timeoutSeconds.
SRun Run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir, int timeoutSeconds,
         const std::vector<std::string>& env = {})
{
    SRun run;
    fs::path outPath = dir / ".run.out", errPath = dir / ".run.err";
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& pair : env)
            putenv(const_cast<char*>(pair.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    auto deadline = start + std::chrono::seconds(timeoutSeconds);
    while (child > 0) {
        pid_t done = waitpid(child, &run.m_status, WNOHANG);
        if (done == child) {
            run.m_ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &run.m_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.m_out = ReadText(outPath);
    run.m_err = ReadText(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

SRun RunCrashTest(const std::vector<std::string>& args, const fs::path& dir)
{
    return Run(ZQCRASHTEST_PROGRAM, args, dir, 60);
}

std::string FindLldb()
{
    const char* pathP = std::getenv("PATH");
    std::stringstream path(pathP ? pathP : "/usr/bin");
    std::string part;
    while (std::getline(path, part, ':'))
        if (!part.empty() && access((fs::path(part) / "lldb").c_str(), X_OK) == 0)
            return (fs::path(part) / "lldb").string();
    return "";
}

// What lldb prints for a dump: its thread list, the faulting thread's backtrace and the modules.
std::string OpenInLldb(const std::string& lldb, const fs::path& dump)
{
    SRun run = Run(lldb,
                   {"--batch", "--no-lldbinit", "--core", dump.string(), "-o", "thread list", "-o", "bt", "-o",
                    "image list"},
                   dump.parent_path(), 120, {"PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages"});
    return run.m_out;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class CrashProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSanitized)
            GTEST_SKIP() << "the sanitizer owns the fault signals in this build";
        m_Dir = fs::temp_directory_path() / ("zqcrashrun_" + std::to_string(getpid()) + "_" + Name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
    }
    void TearDown() override
    {
        if (!HasFailure() && !m_Dir.empty())
            fs::remove_all(m_Dir);
    }
    static std::string Name()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        return name;
    }
    fs::path m_Dir;
};

struct SFaultCase
{
    const char* m_fault;
    const char* m_logLine;   // what the filter says about the crash
    const char* m_signal;    // the stop reason a debugger shows
    const char* m_function;  // a frame of the faulting thread
};

class CrashFault : public CrashProcess, public ::testing::WithParamInterface<SFaultCase>
{
};

} // namespace

TEST_P(CrashFault, EndsWithItsCodeADumpItsCompanionAndTheHandOff)
{
    const SFaultCase& c = GetParam();
    SRun run = RunCrashTest({c.m_fault}, m_Dir);
    ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
    EXPECT_TRUE(run.Exited(kCrashExit)) << "status " << run.m_status << "\n" << run.m_err;
    EXPECT_LT(run.m_seconds, 30.0);
    EXPECT_NE(run.m_out.find("hand-off: .\\zqcrashtest_0.1023_crash_0.dmp;.\\CrashTestErrors_0.txt\n"),
              std::string::npos)
        << run.m_out;
    fs::path dump = m_Dir / "zqcrashtest_0.1023_crash_0.dmp";
    ASSERT_TRUE(fs::exists(dump));
    EXPECT_FALSE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_1.dmp"));
    std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
    EXPECT_NE(log.find(c.m_logLine), std::string::npos) << log;
    EXPECT_NE(log.find("CRASH!!! Minidump file = \".\\zqcrashtest_0.1023_crash_0.dmp\"!"), std::string::npos) << log;
    EXPECT_NE(log.find("eip=0x"), std::string::npos);
    // The copy was taken after the dump was written: it holds the crash line.
    EXPECT_NE(ReadText(m_Dir / "CrashTestErrors_0.txt").find(c.m_logLine), std::string::npos);

    std::string lldb = FindLldb();
    if (lldb.empty())
        GTEST_SKIP() << "lldb is not installed";
    std::string shown = OpenInLldb(lldb, dump);
    EXPECT_NE(shown.find(std::string("stop reason = signal ") + c.m_signal), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.m_function), std::string::npos) << shown;
    EXPECT_GE(Count(shown, "tid = "), 2u) << shown;  // the bystander thread too
    EXPECT_NE(shown.find(ZQCRASHTEST_PROGRAM), std::string::npos) << shown;
    EXPECT_NE(shown.find("libc.so.6"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashFault,
    ::testing::Values(
        SFaultCase{"nullwrite", "CRASH!!! (Access violation writing to 0x00000000, exception location = 0x", "SIGSEGV",
                   "CrashNullWrite"},
        SFaultCase{"nullread", "CRASH!!! (Access violation reading from 0x00000000, exception location = 0x",
                   "SIGSEGV", "CrashNullRead"},
        SFaultCase{"abort", "CRASH!!! (exception type = 0x40000015 (Unknown exception code!), exception location",
                   "SIGABRT", "CrashAbort"},
        SFaultCase{"divide", "(exception type = 0xc0000094 (EXCEPTION_INT_DIVIDE_BY_ZERO)", "SIGFPE", "CrashDivide"},
        SFaultCase{"stackoverflow", "(exception type = 0xc00000fd (EXCEPTION_STACK_OVERFLOW)", "SIGSEGV",
                   "CrashStackOverflow"},
        SFaultCase{"inmalloc", "(exception type = 0x40000015", "SIGABRT", "CrashInMalloc"},
        SFaultCase{"loglock", "CRASH!!! (Access violation writing to 0x00000000", "SIGSEGV", "CrashWithLogLock"},
        SFaultCase{"sigblocked", "blocks the signal that would interrupt it: the dump names it without registers",
                   "SIGSEGV", "CrashNullWrite"}),
    [](const ::testing::TestParamInfo<SFaultCase>& info) { return std::string(info.param.m_fault); });

TEST_F(CrashProcess, SeveralThreadsCrashingAtOnceGiveOneDumpAndParkTheRest)
{
    // Whether a thread faults before the first one's snapshot interrupts it is up to the
    // scheduler: every run must hold one crash and one dump, and some run must show parked threads.
    std::string lldb = FindLldb();
    size_t mostParked = 0;
    for (int attempt = 0; attempt < 5 && mostParked == 0; ++attempt) {
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        SRun run = RunCrashTest({"nullwrite", "4"}, m_Dir);
        ASSERT_TRUE(run.m_ended);
        EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
        EXPECT_EQ(Count(run.m_out, "hand-off: "), 1u) << run.m_out;
        EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
        EXPECT_FALSE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_1.dmp"));
        std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
        EXPECT_EQ(Count(log, "CRASH!!! (Access violation"), 1u) << log;
        size_t parked = Count(log, "CRASH!!!  Down stream crash.  Suspending thread.\n");
        EXPECT_LE(parked, 3u) << log;
        mostParked = std::max(mostParked, parked);
        if (parked == 0 || lldb.empty())
            continue;
        std::string shown = OpenInLldb(lldb, m_Dir / "zqcrashtest_0.1023_crash_0.dmp");
        std::string threads = shown.substr(0, shown.find("(lldb) bt"));
        // Main, bystander and the four that faulted; those parked before the snapshot at their
        // own fault.
        EXPECT_GE(Count(threads, "tid = "), 6u) << shown;
        size_t parkedBeforeDump =
            Count(log.substr(0, log.find("Minidump file")), "CRASH!!!  Down stream crash.  Suspending thread.\n");
        EXPECT_GE(Count(threads, "CrashNullWrite"), 1 + parkedBeforeDump) << shown;
    }
    EXPECT_GE(mostParked, 1u);
}

TEST_F(CrashProcess, AStackOverflowOnAPlainThreadStillReachesTheHandler)
{
    // Threads the program starts itself get their alternate signal stack too.
    SRun run = RunCrashTest({"stackoverflow", "2"}, m_Dir);
    ASSERT_TRUE(run.m_ended);
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status << "\n" << run.m_err;
    EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
    std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
    EXPECT_NE(log.find("(EXCEPTION_STACK_OVERFLOW)"), std::string::npos) << log;
}

TEST_F(CrashProcess, NumbersContinueAfterExistingDumpsInTheDumpDirectory)
{
    fs::create_directories(m_Dir / "dumps");
    std::ofstream(m_Dir / "dumps" / "zqcrashtest_0.1023_crash_0.dmp") << "old";
    std::ofstream(m_Dir / "dumps" / "zqcrashtest_0.1023_crash_1.dmp") << "old";
    SRun run = RunCrashTest({"nullwrite", "+CrashDumpDir", "dumps", "+MiniDumpType", "normal+full"}, m_Dir);
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
    EXPECT_NE(run.m_out.find("hand-off: dumps\\zqcrashtest_0.1023_crash_2.dmp;dumps\\CrashTestErrors_2.txt;"
                             "dumps\\zqcrashtest_0.1023_crash_3.dmp;dumps\\CrashTestErrors_3.txt\n"),
              std::string::npos)
        << run.m_out;
    EXPECT_EQ(ReadText(m_Dir / "dumps" / "zqcrashtest_0.1023_crash_1.dmp"), "old");
    EXPECT_GT(fs::file_size(m_Dir / "dumps" / "zqcrashtest_0.1023_crash_3.dmp"),
              fs::file_size(m_Dir / "dumps" / "zqcrashtest_0.1023_crash_2.dmp"));
    std::string lldb = FindLldb();
    if (lldb.empty())
        GTEST_SKIP() << "lldb is not installed";
    std::string shown = OpenInLldb(lldb, m_Dir / "dumps" / "zqcrashtest_0.1023_crash_3.dmp");
    EXPECT_NE(shown.find("stop reason = signal SIGSEGV"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CrashNullWrite"), std::string::npos) << shown;
}

TEST_F(CrashProcess, SwitchesForUploadsDumpsAndTheProcessEnd)
{
    // No upload: dumps, but no hand-off.
    SRun run = RunCrashTest({"nullwrite", "+EnableCrashDumpUploads", "0"}, m_Dir);
    EXPECT_TRUE(run.Exited(kCrashExit));
    EXPECT_EQ(run.m_out.find("hand-off"), std::string::npos) << run.m_out;
    EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));

    // No dumps: no files, no hand-off, the same end.
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir);
    run = RunCrashTest({"divide", "+EnableCrashDumping", "0", "+EnableCrashStackDumping", "0"}, m_Dir);
    EXPECT_TRUE(run.Exited(kCrashExit));
    EXPECT_EQ(run.m_out.find("hand-off"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
    std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
    EXPECT_NE(log.find("CRASH!!! -- Crash stack dumps disabled!\n"), std::string::npos) << log;

    // The others frozen for the whole of the handling: the same dump, the same end.
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir);
    run = RunCrashTest({"nullwrite", "3", "+SuspendThreadsOnCrash", "1"}, m_Dir);
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
    EXPECT_LT(run.m_seconds, 30.0);
    EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
    EXPECT_EQ(Count(run.m_out, "hand-off: "), 1u);

    // Not killed: the signal's own default action ends it, instead of the fault repeating for ever.
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir);
    run = RunCrashTest({"nullread", "+KillProcessAfterCrashDump", "0"}, m_Dir);
    ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
    EXPECT_TRUE(WIFSIGNALED(run.m_status) && WTERMSIG(run.m_status) == SIGSEGV) << run.m_status;
    EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
    EXPECT_NE(run.m_out.find("hand-off"), std::string::npos);
}

TEST_F(CrashProcess, AFaultWhileHandlingEndsTheProcess)
{
    SRun run = RunCrashTest({"handlerfault"}, m_Dir);
    ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
    EXPECT_LT(run.m_seconds, 30.0);
    EXPECT_NE(run.m_err.find("Fault inside the crash handler"), std::string::npos) << run.m_err;
    EXPECT_TRUE(fs::exists(m_Dir / "zqcrashtest_0.1023_crash_0.dmp"));
}

// A second fault while a dump is being written ends the process and leaves no cut dump under a
// dump's name: the piece is not what the next start hands over, and the next crash's dump is whole.
TEST_F(CrashProcess, AFaultWhileWritingADumpLeavesNoCutDumpToHandOver)
{
    SRun run = RunCrashTest({"dumpfault"}, m_Dir);
    ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
    EXPECT_NE(run.m_err.find("Fault inside the crash handler"), std::string::npos) << run.m_err;
    auto dumps = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_Dir))
            if (entry.path().extension() == ".dmp")
                names.push_back(entry.path().filename().string());
        return names;
    };
    EXPECT_TRUE(dumps().empty()) << dumps().front();

    run = RunCrashTest({"nullwrite"}, m_Dir);
    ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
    EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
    EXPECT_NE(run.m_out.find("hand-off: .\\zqcrashtest_0.1023_crash_0.dmp;.\\CrashTestErrors_0.txt\n"),
              std::string::npos)
        << run.m_out;
    EXPECT_EQ(dumps(), std::vector<std::string>{"zqcrashtest_0.1023_crash_0.dmp"});
    EXPECT_EQ(ReadText(m_Dir / "zqcrashtest_0.1023_crash_0.dmp").substr(0, 4), "MDMP");
}

// A crash on a side thread while the main thread waits: the signal that takes the main thread's
// registers wakes it, but it runs no exit step while the handler works; the process ends with the
// crash status and the handler's register lines in the log. Repeated, as the order is a race.
TEST_F(CrashProcess, ASideThreadCrashEndsWithTheCrashStatusWhileTheMainThreadWaits)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        SRun run = RunCrashTest({"sidethread"}, m_Dir);
        ASSERT_TRUE(run.m_ended) << "still running after " << run.m_seconds << " s";
        EXPECT_TRUE(run.Exited(kCrashExit)) << run.m_status;
        EXPECT_EQ(run.m_out.find("main thread: exit step"), std::string::npos) << run.m_out;
        const std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
        EXPECT_NE(log.find("eip=0x"), std::string::npos) << log;
        EXPECT_NE(log.find("cs=0x"), std::string::npos) << log;
        if (HasFailure())
            break;
    }
}

// Lines the crash handler writes carry the same local time as the log's other lines, whichever
// side of UTC the zone lies.
TEST_F(CrashProcess, CrashLinesCarryTheLocalTimeOfTheOtherLines)
{
    for (const char* zone : {"UTC0", "<+14>-14", "<-1130>11:30"}) {
        SCOPED_TRACE(zone);
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        SRun run = ::Run(ZQCRASHTEST_PROGRAM, {"nullwrite"}, m_Dir, 60, {std::string("TZ=") + zone});
        ASSERT_TRUE(run.Exited(kCrashExit)) << run.m_status;
        std::string log = ReadText(m_Dir / "CrashTestErrors.txt");
        // "dd Mon hh:mm" of a line holding the text: the day, the hour and the minute tell the zone.
        auto stampOf = [&](const std::string& text) {
            size_t at = log.find(text);
            if (at == std::string::npos)
                return std::string("(no line)");
            size_t start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            return log.substr(start, 12);
        };
        const std::string before = stampOf("GetDbgHelpDllVersion() called.");
        const std::string crash = stampOf("CRASH!!! (Access violation");
        EXPECT_EQ(crash, before) << log;
    }
}

TEST_F(CrashProcess, HelpListsEveryFault)
{
    SRun run = RunCrashTest({"--help"}, m_Dir);
    EXPECT_TRUE(run.Exited(0));
    for (const char* fault :
         {"nullwrite", "nullread", "abort", "divide", "stackoverflow", "inmalloc", "loglock", "sigblocked",
          "dumpfault", "sidethread", "THREADS"})
        EXPECT_NE(run.m_out.find(fault), std::string::npos) << fault;
    EXPECT_TRUE(RunCrashTest({"nosuchfault"}, m_Dir).Exited(2));
}
