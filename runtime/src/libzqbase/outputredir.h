// COutputRedir: the process's one log router. Each log call names a channel
// and a level; the routing table picks the output target of the line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "libzqbase/consolevar.h"
#include "libzqbase/zqresult.h"
#include "libzqkernel/zqcriticalsection.h"

// Output targets.
enum
{
    ZQOUT_NONE = 0,
    ZQOUT_CONSOLE = 1,   // sets ConsoleColor and ConsoleText
    ZQOUT_STDOUT = 2,
    ZQOUT_DEBUGGER = 3,  // standard error
    ZQOUT_USER = 4,      // nothing
    ZQOUT_NOTHING = 5,
    ZQOUT_LOGFILE0 = 6,  // 6 to 10: log files 0 to 4
    ZQOUT_LOGFILE4 = 10,
    ZQOUT_MESSAGEBOX = 11,
    ZQOUT_TARGETS = 12,
    ZQOUT_ALL = 12,      // EnableTarget: every target; SetLevelTarget: written as 0
};

// Levels and channels in use.
enum
{
    ZQLOG_TRACE = 1,
    ZQLOG_WARNING = 4,
    ZQLOG_MINOR = 5,
    ZQLOG_MAJOR = 6,
    ZQLOG_CRITICAL = 7,
    ZQLOG_LEVELS = 9,
    ZQLOG_ALL_LEVELS = 9,

    ZQCHANNEL_DEFAULT = 1,
    ZQCHANNEL_SOCKET = 4,
    ZQCHANNEL_TCP = 18,
    ZQLOG_CHANNELS = 27,
};

constexpr size_t ZQLOG_LINE_SIZE = 1024;

// (line buffer, its size, channel, level) -> characters written.
typedef int (*OutputPrefixCallback)(char* buffer, int size, int channel, int level);
// (line, its length, channel, level), after the target received the line.
typedef void (*OutputPostCallback)(const char* line, int length, int channel, int level);

class COutputRedir
{
public:
    COutputRedir();
    virtual ~COutputRedir();
    COutputRedir(const COutputRedir&) = delete;
    COutputRedir& operator=(const COutputRedir&) = delete;

    virtual bool OpenLogFile(int target, const char* path, bool append);
    virtual bool IsLogFileOpen(int target);
    virtual bool CloseLogFile(int target);
    virtual CConsoleInt* GetConsoleColorVar();
    virtual CConsoleString* GetConsoleTextVar();
    // Writes the calling thread's line to log file index (0 to 4).
    virtual ZQRESULT WriteToLogFile(int fileIndex, int level);
    virtual void OutputToUserTarget(int channel, int level);

    // For the crash handler, which may not take the log locks: the descriptor of log file target
    // (6 to 10), or -1; and the lock that guards the file (for tests that must hold it).
    int GetLogFileDescriptor(int target) const;
    CZQCriticalSection* GetLogFileLock(int target);

    // state: 0 disables, 1 enables, 2 leaves it; target 12 means all.
    void EnableTarget(int target, int state);
    bool IsTargetEnabled(int target) const;
    // Level 9 means all levels; target 12 is written as 0.
    void SetLevelTarget(int level, int target);
    int GetTarget(int channel, int level) const;
    // One entry of the routing table (saving and restoring the table).
    void SetTarget(int channel, int level, int target);
    // Slot = target for a prefix formatter, 12 + target for a post-output
    // callback. The argument is a prefix or a post callback accordingly.
    void SetTargetCallback(int slot, OutputPrefixCallback prefixFn);
    void SetTargetCallback(int slot, OutputPostCallback postFn);
    OutputPrefixCallback GetPrefixCallback(int target) const;
    OutputPostCallback GetPostCallback(int target) const;

    // The calling thread's source location for the next LogPrintf.
    void SetFileAndLine(const char* file, int line);
    const char* GetFile();
    int GetLine();

    void Output(int channel, int level, const char* category, const char* file, int line, uint32_t colour,
                const char* format, va_list args);
    // Builds the line for target and delivers it.
    void OutputToTarget(int target, int channel, int level, const char* category, const char* file, int line,
                        uint32_t colour, const char* format, va_list args);

    uint32_t GetCurrentColour() const { return m_CurrentColour.load(std::memory_order_relaxed); }

    struct ThreadRecord
    {
        char m_Line[ZQLOG_LINE_SIZE];
        int m_Length;
        const char* m_FileP;
        int m_LineNumber;
    };
    // The calling thread's record, created on first use; null when it cannot be.
    ThreadRecord* GetThreadRecord();

private:
    static void FreeThreadRecord(void* recordP);

    unsigned m_ThreadKey = 0;
    bool m_HaveThreadKey = false;
    uint8_t m_Routing[ZQLOG_CHANNELS][ZQLOG_LEVELS];
    bool m_Enabled[ZQOUT_TARGETS];
    std::atomic<uint32_t> m_CurrentColour{0};
    FILE* m_LogFiles[5] = {};
    std::atomic<int> m_LogFds[5] = {-1, -1, -1, -1, -1};
    CZQCriticalSection m_LogFileLocks[5];
    // Target 1 assigns two console variables; lines of different threads
    // must not interleave there.
    CZQCriticalSection m_ConsoleLock;
    OutputPrefixCallback m_PrefixFns[ZQOUT_TARGETS] = {};
    OutputPostCallback m_PostFns[ZQOUT_TARGETS] = {};
};

// The process's redirector: created by the first initializer, destroyed by the
// last, so it outlives every unit's static objects that log.
extern COutputRedir* g_OutputRedirP;

class COutputRedirInitializer
{
public:
    COutputRedirInitializer();
    ~COutputRedirInitializer();
};
static COutputRedirInitializer s_OutputRedirInitializer;

// Console variables of the logging module.
extern CConsoleInt g_ConsoleColorVar;          // ConsoleColor
extern CConsoleString g_ConsoleTextVar;        // ConsoleText
extern CConsoleInt g_VerboseVar;               // Verbose
extern CConsoleInt g_LogFileNamesVar;          // LogFileNames
extern CConsoleInt g_EnableStackDumpingVar;    // EnableStackDumping
extern CConsoleInt g_EnableAssertStackDumpingVar;
extern CConsoleInt g_SuspendThreadsOnAssertVar;
extern CConsoleInt g_MaxStackDumpFramesVar;    // MaxStackDumpFrames
extern CConsoleInt g_DisableArgsInStackDumpsVar;
extern CConsoleInt g_DoSchedulerCheckInvarVar;

// Drops levels below 8 - Verbose; takes file and line from the thread's record
// when LogFileNames is set and none are given.
void LogPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file, int line,
               uint32_t colour, const char* format, ...) __attribute__((format(printf, 8, 9)));
void LogVPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file, int line,
                uint32_t colour, const char* format, va_list args);
// No Verbose check: for error reports that must always reach the target.
void OutputRedirPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file,
                       int line, uint32_t colour, const char* format, ...) __attribute__((format(printf, 8, 9)));
// Channel 1, level 1, no Verbose check (callers check Verbose >= 7 first).
void DebugPrintf(COutputRedir* redirP, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The standard line prefix: local time, milliseconds, process and thread, and
// a level tag for levels 4 to 7.
int FormatLogLinePrefix(char* buffer, int size, int channel, int level);

// Formatting into fixed buffers: the text is always terminated, and the result
// is the number of characters written (cut texts count what fits).
int ZQVFormat(char* buffer, size_t size, const char* format, va_list args);
int ZQFormat(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The calling pattern of the system's code: the source location goes to the
// thread's record when LogFileNames is set, then the ordinary log call.
void ZQLogAt(const char* file, int line, int channel, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void ZQLogErrorAt(const char* file, int line, int channel, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define ZQ_LOG(channel, level, ...) ZQLogAt(__FILE__, __LINE__, (channel), (level), __VA_ARGS__)
// Skips the Verbose threshold (OutputRedirPrintf).
#define ZQ_LOG_ERROR(channel, level, ...) ZQLogErrorAt(__FILE__, __LINE__, (channel), (level), __VA_ARGS__)
