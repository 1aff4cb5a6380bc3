/*
 * Formats log lines and writes them to a file or to stdout, filtered by two flags: one for verbose
 * lines, one for extended lines. The public functions take one shared lock and hand over to the
 * helpers ending in Locked, which expect it to be held. Opening and closing a log write lines
 * themselves and come back through the same functions, so the lock has to be recursive. When a
 * line passes the filter with no log open, a single attempt is made to open "mendrel.log".
 */
#include "mendrel/mendrellog.h"

#include "mendrel/mendrel.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"
#include "platform/modules/zqmodule.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxLine = 1123;

enum ELineClass { LINE_PLAIN, LINE_VERBOSE, LINE_EXTENDED };

// Never destroyed, and made on first use: the unload hook may log after static destructors
// have run, and another file's static initialiser before this file's. It lives in the library's
// own storage, not on the heap, so an unloaded library leaves nothing behind.
std::recursive_mutex& LogLock()
{
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    // The placement new runs once, even when several threads make the first call together, and no
    // destructor is registered for the pointer.
    static std::recursive_mutex* lock = new (storage) std::recursive_mutex;
    return *lock;
}
FILE* s_logFile = nullptr;
bool s_diagnostics = false;
bool s_extended = false;
bool s_autoOpenTried = false;

void WriteLineLocked(const char* message)
{
    if (!s_logFile)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y.%m.%d.%H.%M.%S", &local);
    // The line is cut to its fixed maximum; the message may be longer.
    char line[kMaxLine + 1];
    // The milliseconds are padded to three digits: 45678 microseconds give "045". With a
    // four-digit thread id the prefix takes 32 characters, leaving 1091 of the 1123 for the
    // message.
    int prefix = snprintf(line, sizeof line, "%s.%03u [%04d]: ", stamp,
                          static_cast<unsigned>(tv.tv_usec / 1000), static_cast<int>(gettid()));
    if (prefix < 0)
        return;
    // snprintf returns the length it wanted, which may exceed the buffer; without the cap, room
    // would wrap round to a huge value.
    size_t used = static_cast<size_t>(prefix) < kMaxLine ? static_cast<size_t>(prefix) : kMaxLine;
    size_t room = kMaxLine - used;
    size_t len = strnlen(message, room);
    memcpy(line + used, message, len);
    line[used + len] = 0;
    fputs(line, s_logFile);
    fputs("\n", s_logFile);
    // Flushed line by line, so that what was logged before a crash has already left the process.
    fflush(s_logFile);
}

void FormatAndWriteLocked(ELineClass lineClass, const char* format, va_list args)
{
    if (lineClass == LINE_VERBOSE && !s_diagnostics)
        return;
    if (lineClass == LINE_EXTENDED && !s_extended)
        return;
    char message[kMaxMessage + 1];
    // Formatted before the log may be opened below, so this message follows the opening lines of
    // the new log. Text beyond 4096 characters is cut.
    vsnprintf(message, sizeof message, format, args);
    if (!s_logFile && !s_autoOpenTried) {
        // Set before the attempt, so a line logged during the opening cannot start another, and a
        // failure is not repeated for every message.
        s_autoOpenTried = true;
        if (!Mendrel_EnableDiagnostics("mendrel.log", false))
            printf("Error: Unable to create diagnostics output file: %s\n", "mendrel.log");
    }
    WriteLineLocked(message);
}

// The 2 and 3 give the positions of the format and of its first argument, letting the compiler
// check the calls.
void LogLocked(ELineClass lineClass, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLocked(ELineClass lineClass, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatAndWriteLocked(lineClass, format, args);
    va_end(args);
}

void DescribeModuleLocked(const char* label, const std::string& file)
{
    if (file.empty()) {
        LogLocked(LINE_VERBOSE, "GetModuleFileName failed. Error = %d", ZQFILEERR_FILENOTFOUND);
        return;
    }
    LogLocked(LINE_VERBOSE, "%s: %s", label, file.c_str());
    CZQFileInfo info;
    char when[64] = "";
    if (ZQGetFileInfo(file, info)) {
        time_t t = info.m_modifyTime;
        ctime_r(&t, when);
        size_t n = strlen(when);
        // ctime_r ends its text with a line feed, which would split the log line. If the file
        // could not be examined, the text stays empty.
        while (n > 0 && (when[n - 1] == '\n' || when[n - 1] == '\r'))
            when[--n] = 0;
    }
    LogLocked(LINE_VERBOSE, "%s last modified time: %s", label, when);
    // GetAppVersion logs through MendrelLogVerbose and so takes the lock a second time on this
    // thread.
    std::string version = GetAppVersion(file.c_str());
    if (!version.empty())
        LogLocked(LINE_VERBOSE, "%s FileVersion: %s", label, version.c_str());
}

void DisableLocked()
{
    if (s_logFile) {
        // Has to come while s_logFile is still set, or the line would have nowhere to go.
        LogLocked(LINE_EXTENDED, "Mendrel_DisableDiagnostics: disabling diagnostics");
        // stdout belongs to the whole process, so it is flushed and left open.
        if (s_logFile != stdout)
            fclose(s_logFile);
        else
            fflush(stdout);
        s_logFile = nullptr;
    }
    s_diagnostics = false;
}

} // namespace

// Plain lines pass no flag, so an error can open "mendrel.log" even if diagnostics were never
// enabled.
void MendrelLog(const char* format, ...)
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    va_list args;
    va_start(args, format);
    FormatAndWriteLocked(LINE_PLAIN, format, args);
    va_end(args);
}

void MendrelLogVerbose(const char* format, ...)
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    va_list args;
    va_start(args, format);
    FormatAndWriteLocked(LINE_VERBOSE, format, args);
    va_end(args);
}

void MendrelLogExtended(const char* format, ...)
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    va_list args;
    va_start(args, format);
    FormatAndWriteLocked(LINE_EXTENDED, format, args);
    va_end(args);
}

bool MendrelDiagnosticsOn()
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    return s_diagnostics;
}

bool MendrelExtendedOn()
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    return s_extended;
}

std::string GetAppVersion(const char* moduleFile)
{
    // Shared objects on this platform carry no version resource.
    (void)moduleFile;
    MendrelLogVerbose("GetAppVersion(): GetFileVersionInfo failed. Error = %d", 1813);
    return std::string();
}

void MendrelResetDiagnostics()
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    DisableLocked();
    // Cleared after DisableLocked, whose closing line depends on this flag. Clearing
    // s_autoOpenTried as well lets a later line try the default log again.
    s_extended = false;
    s_autoOpenTried = false;
}

MENDREL_C_EXPORT bool Mendrel_EnableDiagnostics(const char* logPath, bool verbose)
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    // Closes a log that is still open, so enabling twice does not leak the first file.
    DisableLocked();
    if (logPath)
        s_logFile = MendrelCreateFileNoFollow(logPath, "w");
    else
        s_logFile = stdout;
    // The module descriptions below are verbose lines and would be dropped if this were set later.
    s_diagnostics = true;
    s_extended = verbose;
    if (!s_logFile)
        return false;
    LogLocked(LINE_PLAIN, "%sDiagnostics enabled.  Mendrel version: %d", verbose ? "X-" : "",
              Mendrel_GetDllVersion());
    // The address of a function in this library is what identifies the library's own file.
    DescribeModuleLocked("Mendrel", ZQGetModuleFileName(reinterpret_cast<const void*>(&Mendrel_EnableDiagnostics)));
    DescribeModuleLocked("Executable", ZQGetExecutableFileName());
    return true;
}

MENDREL_C_EXPORT void Mendrel_DisableDiagnostics()
{
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    DisableLocked();
}
