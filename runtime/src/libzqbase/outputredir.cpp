/*
 * Turns printf-style log calls into single text lines and sends each to the target that a
 * channel-and-level table picks: console, standard streams, log files, a message box or nothing.
 * The free functions at the end filter by verbosity or target state and settle the source
 * position, then Output looks up the target and OutputToTarget builds the line, emits it and runs
 * the callbacks. The line is built in a record owned by the calling thread, so threads format
 * without a shared lock; only the console and the log files are locked. The routing table, enable
 * flags and callbacks are plain shared state, best set up before threads log. The global
 * redirector exists only while at least one COutputRedirInitializer is alive.
 */
#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "libzqutil/zqalloc.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"

COutputRedir* g_OutputRedirP = nullptr;

namespace {
// Live initializers: the first one creates the redirector and the last one destroys it. A plain
// int, so initializers must not be created or destroyed concurrently.
int s_InitializerCount = 0;
}

CConsoleInt g_ConsoleColorVar("ConsoleColor", -1, "", 2);
CConsoleString g_ConsoleTextVar("ConsoleText", "", "", 2);
// Sets the lowest level that passes in LogVPrintf and ZQLogAt, which is 8 minus this value. At 0
// only level 8 and up pass; at 4, level 4 and up do.
CConsoleInt g_VerboseVar("Verbose", 0, "", 2);
CConsoleInt g_LogFileNamesVar("LogFileNames", 0, "", 2);
CConsoleInt g_EnableStackDumpingVar("EnableStackDumping", 1, "", 2);
CConsoleInt g_EnableAssertStackDumpingVar("EnableAssertStackDumping", 1, "", 2);
CConsoleInt g_SuspendThreadsOnAssertVar("SuspendThreadsOnAssert", 0,
                                        "Enable to suspend all other threads when a thread asserts.", 2);
CConsoleInt g_MaxStackDumpFramesVar("MaxStackDumpFrames", 256, "", 2);
CConsoleInt g_DisableArgsInStackDumpsVar("DisableArgsInStackDumps", 0, "", 2);
CConsoleInt g_DoSchedulerCheckInvarVar("DoSchedulerCheckInvar", 0,
                                       "Do somewhat costly checking on priority queue (looking for problem on TRGS)", 2);

COutputRedirInitializer::COutputRedirInitializer()
{
    if (s_InitializerCount++ == 0)
        g_OutputRedirP = ZQNew<COutputRedir>();
}

COutputRedirInitializer::~COutputRedirInitializer()
{
    if (--s_InitializerCount == 0) {
        COutputRedir* redirP = g_OutputRedirP;
        // Cleared before the delete, so that code testing the global while the destructor runs
        // finds null and drops its line instead of using a half-destroyed object.
        g_OutputRedirP = nullptr;
        ZQDelete(redirP);
    }
}

// Returns the number of characters really stored, not the length the full text would have had, so
// callers can add it to a position without leaving the buffer. A 10-character text with size 8
// stores 7 characters and returns 7. A null buffer, zero size or format error gives 0. The
// caller's args are used up afterwards.
int ZQVFormat(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer || size == 0)
        return 0;
    int written = std::vsnprintf(buffer, size, format ? format : "", args);
    if (written < 0) {
        buffer[0] = 0;
        return 0;
    }
    if (static_cast<size_t>(written) >= size) {
        buffer[size - 1] = 0;
        return static_cast<int>(size - 1);
    }
    return written;
}

int ZQFormat(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int written = ZQVFormat(buffer, size, format, args);
    va_end(args);
    return written;
}

COutputRedir::COutputRedir()
{
    // memset works here because the entries are single bytes; with a wider entry type it would
    // store a wrong value.
    std::memset(m_Routing, ZQOUT_DEBUGGER, sizeof(m_Routing));
    for (bool& enabled : m_Enabled)
        enabled = false;
    m_Enabled[ZQOUT_DEBUGGER] = true;
    pthread_key_t key;
    // The key's destructor frees a thread's record when that thread ends. Without a key
    // GetThreadRecord returns null and OutputToTarget drops its lines.
    if (pthread_key_create(&key, &COutputRedir::FreeThreadRecord) == 0) {
        m_ThreadKey = key;
        m_HaveThreadKey = true;
    }
}

COutputRedir::~COutputRedir()
{
    for (int target = ZQOUT_LOGFILE0; target <= ZQOUT_LOGFILE4; ++target)
        CloseLogFile(target);
    if (m_HaveThreadKey) {
        // pthread_key_delete calls no destructors, so the calling thread's own record has to be
        // freed by hand before the key goes.
        FreeThreadRecord(pthread_getspecific(m_ThreadKey));
        pthread_setspecific(m_ThreadKey, nullptr);
        pthread_key_delete(m_ThreadKey);
    }
}

void COutputRedir::FreeThreadRecord(void* recordP) { std::free(recordP); }

// Creates the calling thread's record on first use. It starts zeroed, which means no file, line
// number 0 and an empty text. Callers must handle null, which they get when there is no key or no
// memory.
COutputRedir::ThreadRecord* COutputRedir::GetThreadRecord()
{
    if (!m_HaveThreadKey)
        return nullptr;
    auto* recordP = static_cast<ThreadRecord*>(pthread_getspecific(m_ThreadKey));
    if (recordP)
        return recordP;
    recordP = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
    if (recordP && pthread_setspecific(m_ThreadKey, recordP) != 0) {
        // A record that could not be attached to the thread would never be found again or freed at
        // thread exit, so it is given up at once.
        std::free(recordP);
        recordP = nullptr;
    }
    return recordP;
}

// The new file is opened before the old one is closed, so a failed open leaves the current log in
// use.
bool COutputRedir::OpenLogFile(int target, const char* path, bool append)
{
    if (target < ZQOUT_LOGFILE0 || target > ZQOUT_LOGFILE4 || !path)
        return false;
    int index = target - ZQOUT_LOGFILE0;
    CZQAutoLock guard(m_LogFileLocks[index]);
    // A regular file only, never through a link, and not inherited by the programs we start.
    FILE* fileP = OpenRegularFile(path, append ? "a" : "w", nullptr);
    if (!fileP)
        return false;
    // GetLogFileDescriptor reads this without the lock. Withdrawing the number before fclose keeps
    // new readers from getting a descriptor that is already closed and perhaps reused for another
    // file.
    m_LogFds[index].store(-1);
    if (m_LogFiles[index])
        std::fclose(m_LogFiles[index]);
    m_LogFiles[index] = fileP;
    m_LogFds[index].store(fileno(fileP));
    return true;
}

bool COutputRedir::IsLogFileOpen(int target)
{
    if (target < ZQOUT_LOGFILE0 || target > ZQOUT_LOGFILE4)
        return false;
    int index = target - ZQOUT_LOGFILE0;
    CZQAutoLock guard(m_LogFileLocks[index]);
    return m_LogFiles[index] != nullptr;
}

// Closing a file that is not open counts as success. False means a target that is no log file, or
// a failed fclose; the stream is gone even then, so the pointer is cleared regardless.
bool COutputRedir::CloseLogFile(int target)
{
    if (target < ZQOUT_LOGFILE0 || target > ZQOUT_LOGFILE4)
        return false;
    int index = target - ZQOUT_LOGFILE0;
    CZQAutoLock guard(m_LogFileLocks[index]);
    if (!m_LogFiles[index])
        return true;
    m_LogFds[index].store(-1);
    int result = std::fclose(m_LogFiles[index]);
    m_LogFiles[index] = nullptr;
    return result == 0;
}

// Takes no lock, so it does not wait for a write in progress. The descriptor stays owned by the
// redirector and is valid only until the file is closed or replaced.
int COutputRedir::GetLogFileDescriptor(int target) const
{
    if (target < ZQOUT_LOGFILE0 || target > ZQOUT_LOGFILE4)
        return -1;
    return m_LogFds[target - ZQOUT_LOGFILE0].load();
}

// The same lock that opening, closing and writing take, so holding it keeps other threads from
// doing any of these to that file.
CZQCriticalSection* COutputRedir::GetLogFileLock(int target)
{
    if (target < ZQOUT_LOGFILE0 || target > ZQOUT_LOGFILE4)
        return nullptr;
    return &m_LogFileLocks[target - ZQOUT_LOGFILE0];
}

CConsoleInt* COutputRedir::GetConsoleColorVar() { return &g_ConsoleColorVar; }
CConsoleString* COutputRedir::GetConsoleTextVar() { return &g_ConsoleTextVar; }

// Writes the line held in the calling thread's record, so it must run on the thread that formatted
// it.
ZQRESULT COutputRedir::WriteToLogFile(int fileIndex, int /*level*/)
{
    if (fileIndex < 0 || fileIndex > 4)
        return ZQ_ERROR;
    ThreadRecord* recordP = GetThreadRecord();
    if (!recordP)
        return ZQ_ERROR;
    CZQAutoLock guard(m_LogFileLocks[fileIndex]);
    FILE* fileP = m_LogFiles[fileIndex];
    if (!fileP)
        return ZQ_ERROR;
    // Cleared so that an old ENOSPC is not taken for this write's result. The flush belongs to the
    // test because a full disk often shows only when the buffered text is written out.
    errno = 0;
    if (std::fputs(recordP->m_Line, fileP) >= 0 && std::fflush(fileP) == 0)
        return ZQ_OK;
    return errno == ENOSPC ? ZQ_DISKFULL : ZQ_ERROR;
}

void COutputRedir::OutputToUserTarget(int, int) {}

void COutputRedir::EnableTarget(int target, int state)
{
    if (state != 0 && state != 1)
        return;
    if (target == ZQOUT_ALL) {
        for (bool& enabled : m_Enabled)
            enabled = state == 1;
    } else if (target >= 0 && target < ZQOUT_TARGETS) {
        m_Enabled[target] = state == 1;
    }
}

bool COutputRedir::IsTargetEnabled(int target) const
{
    return target >= 0 && target < ZQOUT_TARGETS && m_Enabled[target];
}

void COutputRedir::SetLevelTarget(int level, int target)
{
    if (target < 0 || target > ZQOUT_ALL || level < 0 || level > ZQLOG_ALL_LEVELS)
        return;
    // ZQOUT_ALL is not a destination that a table entry can hold; it is stored as 0.
    uint8_t value = static_cast<uint8_t>(target == ZQOUT_ALL ? 0 : target);
    for (auto& channel : m_Routing) {
        if (level == ZQLOG_ALL_LEVELS) {
            for (uint8_t& entry : channel)
                entry = value;
        } else {
            channel[level] = value;
        }
    }
}

// An unknown channel or level gives ZQOUT_NONE, which OutputToTarget drops, so bad numbers lose
// the line but never index outside the table.
int COutputRedir::GetTarget(int channel, int level) const
{
    if (channel < 0 || channel >= ZQLOG_CHANNELS || level < 0 || level >= ZQLOG_LEVELS)
        return ZQOUT_NONE;
    return m_Routing[channel][level];
}

void COutputRedir::SetTarget(int channel, int level, int target)
{
    if (channel >= 0 && channel < ZQLOG_CHANNELS && level >= 0 && level < ZQLOG_LEVELS && target >= 0 &&
        target < ZQOUT_TARGETS)
        m_Routing[channel][level] = static_cast<uint8_t>(target);
}

// Both overloads share one numbering: prefix callbacks use slots from 0, post callbacks start at
// ZQOUT_TARGETS, so the post callback of target 2 is slot ZQOUT_TARGETS + 2. The function type
// selects the overload, and a slot from the other half is ignored. To remove a callback, pass a
// null of the matching type.
void COutputRedir::SetTargetCallback(int slot, OutputPrefixCallback prefixFn)
{
    if (slot >= 0 && slot < ZQOUT_TARGETS)
        m_PrefixFns[slot] = prefixFn;
}

void COutputRedir::SetTargetCallback(int slot, OutputPostCallback postFn)
{
    if (slot >= ZQOUT_TARGETS && slot < 2 * ZQOUT_TARGETS)
        m_PostFns[slot - ZQOUT_TARGETS] = postFn;
}

OutputPrefixCallback COutputRedir::GetPrefixCallback(int target) const
{
    return target >= 0 && target < ZQOUT_TARGETS ? m_PrefixFns[target] : nullptr;
}

OutputPostCallback COutputRedir::GetPostCallback(int target) const
{
    return target >= 0 && target < ZQOUT_TARGETS ? m_PostFns[target] : nullptr;
}

// Keeps the pointer, not a copy, so the file name must outlive later logging on this thread; a
// __FILE__ literal does.
void COutputRedir::SetFileAndLine(const char* file, int line)
{
    if (ThreadRecord* recordP = GetThreadRecord()) {
        recordP->m_FileP = file;
        recordP->m_LineNumber = line;
    }
}

const char* COutputRedir::GetFile()
{
    ThreadRecord* recordP = GetThreadRecord();
    return recordP ? recordP->m_FileP : nullptr;
}

int COutputRedir::GetLine()
{
    ThreadRecord* recordP = GetThreadRecord();
    return recordP ? recordP->m_LineNumber : 0;
}

void COutputRedir::Output(int channel, int level, const char* category, const char* file, int line, uint32_t colour,
                          const char* format, va_list args)
{
    OutputToTarget(GetTarget(channel, level), channel, level, category, file, line, colour, format, args);
}

namespace {

// The base name after the last "\" or "/", unless nothing follows it.
const char* SourceBaseName(const char* file)
{
    const char* slashP = nullptr;
    for (const char* p = file; *p; ++p)
        if (*p == '\\' || *p == '/')
            slashP = p;
    // "src/log.cpp" gives "log.cpp", while "src/" ends in a separator and is returned whole.
    if (slashP && slashP[1])
        return slashP + 1;
    return file;
}

} // namespace

// Builds prefix, source position, category and message in that order in the thread's single line
// buffer. A callback that logs again on the same thread to an enabled target overwrites that
// buffer, including the line it was given.
void COutputRedir::OutputToTarget(int target, int channel, int level, const char* category, const char* file,
                                  int line, uint32_t colour, const char* format, va_list args)
{
    if (target <= ZQOUT_NONE || target >= ZQOUT_TARGETS || !m_Enabled[target] || !format)
        return;
    ThreadRecord* recordP = GetThreadRecord();
    if (!recordP)
        return;
    char* bufferP = recordP->m_Line;
    const int size = static_cast<int>(ZQLOG_LINE_SIZE);
    bufferP[0] = 0;
    int position = 0;
    if (m_PrefixFns[target]) {
        position = m_PrefixFns[target](bufferP, size, channel, level);
        // A formatter that overreports must not push the text out of the line.
        if (position < 0)
            position = 0;
        if (position > size - 1)
            position = size - 1;
        bufferP[position] = 0;
    }
    if (file)
        position += ZQFormat(bufferP + position, size - position, "%s(%i) : ", SourceBaseName(file), line);
    if (category)
        position += ZQFormat(bufferP + position, size - position, "%s: ", category);
    int remaining = size - position; // at least 1: ZQFormat never fills the last byte
    // Formatting uses a copy so that the caller's args stay usable.
    va_list copy;
    va_copy(copy, args);
    int written = std::vsnprintf(bufferP + position, remaining, format, copy);
    va_end(copy);
    int length;
    if (written < 0) {
        bufferP[position] = 0;
        length = position;
    } else if (written >= remaining) {
        bufferP[size - 1] = 0;
        length = size - 1;
        // A cut line would lose its newline and run into the next one, so the newline replaces the
        // last kept character. With a size of 16 the length is 15, the newline sits at index 14
        // and the terminator at 15. Only a newline at the end of the format itself is noticed, not
        // one from an argument.
        size_t formatLength = std::strlen(format);
        if (formatLength && format[formatLength - 1] == '\n')
            bufferP[size - 2] = '\n';
    } else {
        length = position + written;
    }
    recordP->m_Length = length;

    m_CurrentColour.store(colour, std::memory_order_relaxed);
    switch (target) {
    case ZQOUT_CONSOLE: {
        // Colour and text are two separate variables; the lock keeps another thread's colour from
        // landing between them.
        CZQAutoLock guard(m_ConsoleLock);
        CConsoleInt* colourVarP = GetConsoleColorVar();
        colourVarP->SetValue(static_cast<int32_t>(colour));
        // A colour with an empty top byte gets 0xFF there: 0x00FF00 becomes 0xFF00FF00. A colour
        // with any top bits set stays as given.
        if (colour < 0x1000000)
            colourVarP->SetValue(static_cast<int32_t>(colour | 0xFF000000u));
        GetConsoleTextVar()->SetValue(bufferP);
        break;
    }
    case ZQOUT_STDOUT:
        std::fputs(bufferP, stdout);
        std::fflush(stdout);
        break;
    case ZQOUT_DEBUGGER:
        std::fputs(bufferP, stderr);
        break;
    case ZQOUT_USER:
        OutputToUserTarget(channel, level);
        break;
    case ZQOUT_NOTHING:
        break;
    case ZQOUT_MESSAGEBOX:
        zqplatform::MessageBox(bufferP, "VARA", zqplatform::ZQ_MB_OK);
        break;
    default:
        // Only log file targets are left here. The result is not used, so the post callback runs
        // even when the write failed.
        WriteToLogFile(target - ZQOUT_LOGFILE0, level);
        break;
    }
    // Runs for ZQOUT_NOTHING too, which is how CZQLogCapture sees lines that go nowhere else. The
    // text lies in the thread's buffer, so a callback that keeps it must copy it.
    if (m_PostFns[target])
        m_PostFns[target](bufferP, length, channel, level);
}

void LogVPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file, int line,
                uint32_t colour, const char* format, va_list args)
{
    if (!redirP || level < 8 - g_VerboseVar.GetValue())
        return;
    // File and line are replaced as a pair if either is missing, so a name never appears with
    // another call's number. A file passed in by the caller is printed whatever this variable
    // says.
    if (g_LogFileNamesVar.GetValue() && (!file || !line)) {
        file = redirP->GetFile();
        line = redirP->GetLine();
    }
    redirP->Output(channel, level, category, file, line, colour, format, args);
}

void LogPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file, int line,
               uint32_t colour, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogVPrintf(redirP, channel, level, category, file, line, colour, format, args);
    va_end(args);
}

// Does not consult Verbose; only the routing and the target's enable flag decide.
void OutputRedirPrintf(COutputRedir* redirP, int channel, int level, const char* category, const char* file,
                       int line, uint32_t colour, const char* format, ...)
{
    if (!redirP)
        return;
    int target = redirP->GetTarget(channel, level);
    if (target == ZQOUT_NONE || !redirP->IsTargetEnabled(target))
        return;
    va_list args;
    va_start(args, format);
    redirP->OutputToTarget(target, channel, level, category, file, line, colour, format, args);
    va_end(args);
}

void DebugPrintf(COutputRedir* redirP, const char* format, ...)
{
    if (!redirP)
        return;
    const char* file = nullptr;
    int line = 0;
    if (g_LogFileNamesVar.GetValue()) {
        file = redirP->GetFile();
        line = redirP->GetLine();
    }
    va_list args;
    va_start(args, format);
    redirP->Output(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, nullptr, file, line, 0, format, args);
    va_end(args);
}

int FormatLogLinePrefix(char* buffer, int size, int /*channel*/, int level)
{
    if (!buffer || size <= 0)
        return 0;
    int64_t nowMs = zqplatform::GetSystemTimeMs();
    time_t seconds = static_cast<time_t>(nowMs / 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    int position = static_cast<int>(std::strftime(buffer, size, "%d %b %H:%M:%S", &local));
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
    // emptied before more is appended.
    if (position == 0)
        buffer[0] = 0;
    position += ZQFormat(buffer + position, size - position, ".%03d [P %d/T %d]: ", static_cast<int>(nowMs % 1000),
                         static_cast<int>(getpid()), static_cast<int>(gettid()));
    static const char* const s_LevelTags[] = {"[WARNING] ", "[MINOR] ", "[MAJOR] ", "[CRITICAL] "};
    // Levels 4 to 7 map to tags 0 to 3, so 4 is "[WARNING] " and 7 is "[CRITICAL] "; other levels
    // get no tag.
    if (level >= 4 && level <= 7)
        position += ZQFormat(buffer + position, size - position, "%s", s_LevelTags[level - 4]);
    return position;
}

void ZQLogAt(const char* file, int line, int channel, int level, const char* format, ...)
{
    COutputRedir* redirP = g_OutputRedirP;
    if (!redirP || level < 8 - g_VerboseVar.GetValue())
        return;
    // The position travels through the thread's record, where LogVPrintf picks it up because it is
    // passed no file. It stays there, so a later DebugPrintf on this thread shows it too. The
    // level test comes first, so filtered calls do not replace it.
    if (g_LogFileNamesVar.GetValue())
        redirP->SetFileAndLine(file, line);
    va_list args;
    va_start(args, format);
    LogVPrintf(redirP, channel, level, nullptr, nullptr, 0, 0, format, args);
    va_end(args);
}

// Skips the Verbose test, so levels that ZQLogAt would filter still come out. The position is
// passed directly and the thread's stored one is left alone.
void ZQLogErrorAt(const char* file, int line, int channel, int level, const char* format, ...)
{
    COutputRedir* redirP = g_OutputRedirP;
    if (!redirP)
        return;
    int target = redirP->GetTarget(channel, level);
    if (target == ZQOUT_NONE || !redirP->IsTargetEnabled(target))
        return;
    // Dropping the file is enough, since OutputToTarget prints the line number only together with
    // a file.
    if (!g_LogFileNamesVar.GetValue())
        file = nullptr;
    va_list args;
    va_start(args, format);
    redirP->OutputToTarget(target, channel, level, nullptr, file, line, 0, format, args);
    va_end(args);
}
