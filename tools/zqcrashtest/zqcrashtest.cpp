// zqcrashtest: faults on demand under the runtime's crash handler.
//
//   zqcrashtest FAULT [THREADS] [+Variable value ...]
//
// FAULT is one of the names --help lists; THREADS (default 1) threads fault at once. The rest are
// console-variable assignments (CrashDumpDir, MiniDumpType, KillProcessAfterCrashDump...). The
// program logs to CrashTestErrors.txt in the working directory, registers it as the dumps'
// companion file, and prints the crash-report hand-off as one line "hand-off: FILE;FILE...".
#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libzqbase/consolevar.h"
#include "libzqbase/outputredir.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqkernel/zqversion.h"
#include "platform/dbghelp/minidump.h"
#include "platform/dbghelp/safeformat.h"
#include "libzqutil/cmdline.h"

ZQ_DEFINE_APP_FILE_VERSION(1, 0, 2, 3)

namespace {

const char kLogFile[] = "CrashTestErrors.txt";

struct SFault
{
    const char* m_nameP;
    const char* m_helpP;
    void (*m_runFn)();
};

volatile int* volatile s_NullP = nullptr;
volatile int s_Zero = 0;
volatile int s_Sink = 0;

__attribute__((noinline)) void CrashNullWrite() { *s_NullP = 1; }

__attribute__((noinline)) void CrashNullRead() { s_Sink = *s_NullP; }

__attribute__((noinline)) void CrashAbort() { std::abort(); }

__attribute__((noinline)) void CrashDivide() { s_Sink = 100 / s_Zero; }

__attribute__((noinline)) int CrashStackOverflow(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // The bound is out of reach: the stack runs out first.
    if (depth < 0x7FFFFFF0)
        return CrashStackOverflow(depth + 1) + frame[0];
    return frame[0];
}

void RunStackOverflow() { s_Sink = CrashStackOverflow(0); }

// Overwrites the size of the heap's top chunk, so the next allocation from it fails its check
// and aborts inside the allocator, with the allocator's lock held (the process has threads).
__attribute__((noinline)) void CrashInMalloc()
{
    char* blockP = static_cast<char*>(std::malloc(24));
    uint64_t bad = ~uint64_t(0) & ~uint64_t(7);
    std::memcpy(blockP + 24, &bad, sizeof(bad));
    void* largeP = std::malloc(100000);
    s_Sink = largeP != nullptr;
}

// Starts a thread that runs prepare and then waits for ever; once prepare is done, this thread
// faults.
template <class Fn>
__attribute__((noinline)) void FaultBesideThread(Fn prepare)
{
    std::atomic<bool> ready{false};
    std::thread([&ready, prepare] {
        prepare();
        ready.store(true);
        for (;;)
            pause();
    }).detach();
    while (!ready.load())
        std::this_thread::yield();
    CrashNullWrite();
}

// Another thread holds the log file's lock for ever; then this thread faults.
__attribute__((noinline)) void CrashWithLogLock()
{
    FaultBesideThread([] { g_OutputRedirP->GetLogFileLock(ZQOUT_LOGFILE0)->Lock(); });
}

// Another thread blocks every signal (so nothing can interrupt it for its registers); then this
// thread faults.
__attribute__((noinline)) void CrashWithBlockedThread()
{
    FaultBesideThread([] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    });
}

// The hand-off itself faults: a second fault on the thread that handles the first.
void FaultingHandOff(const CZQFileList&) { CrashNullWrite(); }

__attribute__((noinline)) void CrashInHandler()
{
    SetCrashReportHandOff(&FaultingHandOff);
    CrashNullWrite();
}

// The dump writer faults part-way through the dump: a second fault while the first is handled.
__attribute__((noinline)) void CrashWhileDumping()
{
    zqdbg::SetWriteFaultForTests(8192);
    CrashNullWrite();
}

// A side thread faults while the main thread waits in poll(); woken, the main thread does what a
// program's end does (its exit step, then exit with status 0), as the launcher's would.
__attribute__((noinline)) void CrashBesideSleepingMain()
{
    const long mainTid = syscall(SYS_gettid);
    std::thread([mainTid] {
        // Until the main thread sits in poll (system call 7), as /proc shows it; bounded.
        char path[64];
        zqdbg::SafeFormat(path, sizeof(path), "/proc/self/task/%ld/syscall", mainTid);
        for (int i = 0; i < 20000; ++i) {
            char text[32] = {};
            FILE* fileP = std::fopen(path, "r");
            if (fileP) {
                size_t got = std::fread(text, 1, sizeof(text) - 1, fileP);
                std::fclose(fileP);
                if (got >= 2 && text[0] == '7' && text[1] == ' ')
                    break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        CrashNullWrite();
    }).detach();
    poll(nullptr, 0, 30000);
    std::printf("main thread: exit step\n");
    std::fflush(stdout);
    std::exit(0);
}

const SFault kFaults[] = {
    {"nullwrite", "write through a null pointer", &CrashNullWrite},
    {"nullread", "read through a null pointer", &CrashNullRead},
    {"abort", "abort()", &CrashAbort},
    {"divide", "integer division by zero", &CrashDivide},
    {"stackoverflow", "unbounded recursion until the stack runs out", &RunStackOverflow},
    {"inmalloc", "abort inside the allocator with its lock held", &CrashInMalloc},
    {"loglock", "null write while another thread holds the log file lock", &CrashWithLogLock},
    {"handlerfault", "null write whose crash handling faults again", &CrashInHandler},
    {"sigblocked", "null write while another thread blocks every signal", &CrashWithBlockedThread},
    {"sidethread", "null write on a side thread while the main thread waits in poll()", &CrashBesideSleepingMain},
    {"dumpfault", "null write whose dump writer faults part-way through the dump", &CrashWhileDumping},
};

const char kSynopsis[] = "usage: zqcrashtest FAULT [THREADS] [+Variable value ...]\n";

void PrintHelp()
{
    std::printf("%s"
                "Faults on demand under the runtime's crash handler, which writes a dump and its companion\n"
                "log CrashTestErrors.txt in the working folder. Prints \"pid: N\", then the crash report's\n"
                "hand-off as one line \"hand-off: FILE;FILE...\".\n"
                "faults:\n",
                kSynopsis);
    for (const SFault& fault : kFaults)
        std::printf("  %-14s %s\n", fault.m_nameP, fault.m_helpP);
    std::printf("THREADS threads fault at once (default 1). +Variable value sets a console variable\n"
                "(CrashDumpDir, MiniDumpType, KillProcessAfterCrashDump...).\n"
                "  --help         this text\n");
}

// The hand-off's stand-in: the list, on standard output, written as the handler may.
void PrintHandOff(const CZQFileList& files)
{
    char line[8192];
    int length = zqdbg::SafeFormat(line, sizeof(line), "hand-off: ");
    for (int i = 0; i < files.GetCount(); ++i)
        length += zqdbg::SafeFormat(line + length, sizeof(line) - length, "%s%s", i ? ";" : "", files.Get(i));
    length += zqdbg::SafeFormat(line + length, sizeof(line) - length, "\n");
    zqdbg::WriteAll(1, line, static_cast<size_t>(length));
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (zqtool::IsHelp(argv[i])) {
            PrintHelp();
            return 0;
        }
    if (argc < 2)
        return zqtool::Refuse("zqcrashtest", "a FAULT is needed");
    if (argv[1][0] == '-')
        return zqtool::RefuseArgument("zqcrashtest", kSynopsis, argv[1]);
    const SFault* faultP = nullptr;
    for (const SFault& fault : kFaults)
        if (std::strcmp(argv[1], fault.m_nameP) == 0)
            faultP = &fault;
    if (!faultP) {
        std::fprintf(stderr, "zqcrashtest: unknown fault \"%s\"\n", argv[1]);
        PrintHelp();
        return 2;
    }
    int next = 2;
    int threadCount = 1;
    if (argc > next && argv[next][0] >= '0' && argv[next][0] <= '9')
        threadCount = std::max(1, std::atoi(argv[next++]));

    g_VerboseVar.SetValue(7);
    std::string error;
    if (!CConsoleVar::ParseCommandLine(argc - next + 1, argv + next - 1, &error)) {
        std::fprintf(stderr, "zqcrashtest: %s\n", error.c_str());
        return 2;
    }
    g_OutputRedirP->OpenLogFile(ZQOUT_LOGFILE0, kLogFile, false);
    g_OutputRedirP->EnableTarget(ZQOUT_LOGFILE0, 1);
    g_OutputRedirP->SetTargetCallback(ZQOUT_LOGFILE0, &FormatLogLinePrefix);
    g_OutputRedirP->SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_LOGFILE0);

    SetCrashDumpPrefix("zqcrashtest");
    AddCrashDumpCompanionFile(kLogFile);
    if (faultP->m_runFn != &CrashInHandler)
        SetCrashReportHandOff(&PrintHandOff);
    if (!InstallCrashHandler(&CrashExceptionFilter)) {
        std::fprintf(stderr, "zqcrashtest: the crash handler could not be installed\n");
        return 2;
    }
    std::printf("pid: %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    // A bystander, so a dump always holds more than the faulting thread.
    // It has run before the fault: a thread still starting blocks every signal for a moment.
    std::mutex idleLock;
    std::condition_variable idleWake;
    std::atomic<bool> idle{false};
    std::thread bystander([&] {
        std::unique_lock<std::mutex> lock(idleLock);
        idle.store(true);
        idleWake.wait(lock, [] { return false; });
    });
    bystander.detach();
    while (!idle.load())
        std::this_thread::yield();

    if (threadCount == 1) {
        faultP->m_runFn();
    } else {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount; ++i) {
            threads.emplace_back([&, faultP] {
                ready.fetch_add(1);
                while (ready.load() < threadCount)
                    std::this_thread::yield();
                faultP->m_runFn();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    std::fprintf(stderr, "zqcrashtest: the fault did not end the program\n");
    return 1;
}
