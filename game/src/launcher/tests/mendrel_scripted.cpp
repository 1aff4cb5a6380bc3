// A stand-in for mendrel.dll with the same eight C exports, driven by a script file, for the
// launcher's roads the real library rarely takes. It works in the current directory:
//
//   mendrel_script.txt    what to do; read afresh on every call
//   mendrel_script.pos    how many runs the script has already served (the library is loaded and
//                         freed around each use, so this count lives in a file)
//   mendrel_journal.txt   what happened, one line per call, notification and answer
//
// Script lines ('#' starts a comment):
//   version N                   what Mendrel_GetDllVersion returns (default 1)
//   run                         starts the block that serves the next run call
//   notify E key=value ...      sends event E on the calling thread
//   worker E key=value ...      sends it from a second thread, as the download worker does
//   untilcancel E key=value ... sends it every 5 ms until it is answered false (at most 30 s)
//   result R                    the run's result (default 1)
// Keys: count, file, source, kind, done, remain, expected, result, version (replaces the version
// text, as event 17 does), text (the result text; a negative result gets the library's text).
// Values may be quoted, with \" \\ \r \n \t escapes.
//
// As the real library does, a false answer cancels the run: the function is unregistered, later
// notifications are not sent and the run returns -4.
#include "mendrel/mendrel.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kScript[] = "mendrel_script.txt";
const char kPosition[] = "mendrel_script.pos";
const char kJournal[] = "mendrel_journal.txt";

std::mutex s_notifyLock;
MendrelNotifyFunction s_fn = nullptr;
std::string s_versionText;

void Journal(const char* formatP, ...) __attribute__((format(printf, 1, 2)));
void Journal(const char* formatP, ...)
{
    char line[4096];
    va_list args;
    va_start(args, formatP);
    vsnprintf(line, sizeof(line), formatP, args);
    va_end(args);
    FILE* f = fopen(kJournal, "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line);
    fclose(f);
}

std::vector<std::string> ReadLines(const char* path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        size_t hash = line.find('#');
        // A '#' inside quotes stays.
        if (hash != std::string::npos && line.find('"') > hash)
            line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Words of a line; key="quoted value" keeps its blanks.
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        char c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size())
        {
            char n = line[++i];
            word += n == 'r' ? '\r' : n == 'n' ? '\n' : n == 't' ? '\t' : n;
        }
        else if (c == '"')
        {
            quoted = !quoted;
            any = true;
        }
        else if (c == ' ' && !quoted)
        {
            if (any || !word.empty())
                words.push_back(word);
            word.clear();
            any = false;
        }
        else
            word += c;
    }
    if (any || !word.empty())
        words.push_back(word);
    return words;
}

struct SNotification
{
    int m_event = 0;
    std::map<std::string, std::string> m_fields;
};

SNotification ParseNotification(const std::vector<std::string>& words)
{
    SNotification n;
    n.m_event = words.size() > 1 ? atoi(words[1].c_str()) : 0;
    for (size_t i = 2; i < words.size(); ++i)
    {
        size_t eq = words[i].find('=');
        if (eq != std::string::npos)
            n.m_fields[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return n;
}

int ThreadNice()
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return (nice == -1 && errno) ? 0 : nice;
}

thread_local char t_resultText[128];

const char* ResultTextOf(int result)
{
    snprintf(t_resultText, sizeof(t_resultText), "scripted result text %d", result);
    return t_resultText;
}

// One run in progress.
struct SRun
{
    void* m_contextP = nullptr;
    bool m_cancelled = false;
};

// Sends one notification as the real dispatcher would; false once the run is cancelled.
bool Send(SRun& run, const SNotification& n, const char* threadP)
{
    if (run.m_cancelled)
        return false;
    auto field = [&](const char* key, const char* dflt) {
        auto it = n.m_fields.find(key);
        return it == n.m_fields.end() ? std::string(dflt) : it->second;
    };
    std::string fileName = field("file", "");
    std::string sourceFile = field("source", "");
    std::string text = field("text", "");
    std::lock_guard<std::mutex> guard(s_notifyLock);
    if (n.m_fields.count("version"))
        s_versionText = n.m_fields.at("version");
    CMendrelNotifyInfo info;
    info.size = sizeof(info);
    info.userContext = run.m_contextP;
    info.result = atoi(field("result", "1").c_str());
    info.versionText = s_versionText.c_str();
    info.fileName = fileName.c_str();
    info.sourceFile = sourceFile.c_str();
    info.applyKind = atoi(field("kind", "0").c_str());
    info.reserved1 = 0;
    info.expectedBytes = atoi(field("expected", "-1").c_str());
    info.reserved2 = -1;
    info.reserved3 = -1;
    info.bytesDone = atoi(field("done", "0").c_str());
    info.bytesRemaining = atoi(field("remain", "-1").c_str());
    info.count = atoi(field("count", "-1").c_str());
    if (n.m_fields.count("text"))
        info.resultText = text.c_str();
    else
        info.resultText = (info.result < 0 && n.m_event != MENDRELNOTIFY_RESERVED12) ? ResultTextOf(info.result) : "";
    if (!s_fn)
        return true;
    bool answer = s_fn(n.m_event, &info);
    Journal("%s %d -> %d", threadP, n.m_event, answer ? 1 : 0);
    if (!answer)
    {
        run.m_cancelled = true;
        s_fn = nullptr;
    }
    return answer;
}

int NextRunIndex()
{
    int pos = 0;
    if (FILE* f = fopen(kPosition, "r"))
    {
        if (fscanf(f, "%d", &pos) != 1)
            pos = 0;
        fclose(f);
    }
    if (FILE* f = fopen(kPosition, "w"))
    {
        fprintf(f, "%d\n", pos + 1);
        fclose(f);
    }
    return pos;
}

EMendrelResult Serve(const char* kindP, const CMendrelInfo* infoP)
{
    if (!infoP)
        return MENDRELRESULT_INVALIDARG;
    auto text = [](const char* p) { return p ? p : "(null)"; };
    Journal("%s size=%u product=%s target=%s url=%s dl=%s undo=%s options=%u reserved=%d context=%s", kindP,
            infoP->size, text(infoP->productCode), text(infoP->targetDir), text(infoP->urlBase),
            text(infoP->tempDownloadSubdir), text(infoP->tempUndoSubdir), infoP->options, infoP->reserved,
            infoP->userContext ? "set" : "none");
    Journal("nice run %d", ThreadNice());

    std::vector<std::string> lines = ReadLines(kScript);
    int index = NextRunIndex();
    int block = -1;
    size_t at = 0;
    for (; at < lines.size(); ++at)
        if (Words(lines[at])[0] == "run" && ++block == index)
            break;
    if (at == lines.size())
    {
        Journal("%s: no run %d in the script", kindP, index);
        return MENDRELRESULT_LOGIC;
    }
    SRun run;
    run.m_contextP = infoP->userContext;
    int result = MENDRELRESULT_OK;
    for (++at; at < lines.size(); ++at)
    {
        std::vector<std::string> words = Words(lines[at]);
        const std::string& verb = words[0];
        if (verb == "run")
            break;
        if (verb == "result")
            result = atoi(words.size() > 1 ? words[1].c_str() : "1");
        else if (verb == "notify")
            Send(run, ParseNotification(words), "notify");
        else if (verb == "worker")
        {
            SNotification n = ParseNotification(words);
            std::thread worker([&] {
                Journal("nice worker %d", ThreadNice());
                Send(run, n, "worker");
            });
            worker.join();
        }
        else if (verb == "untilcancel")
        {
            SNotification n = ParseNotification(words);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!run.m_cancelled && std::chrono::steady_clock::now() < deadline)
            {
                if (!Send(run, n, "loop"))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (run.m_cancelled)
            break;
    }
    if (run.m_cancelled)
        result = MENDRELRESULT_CANCELLED;
    Journal("%s result %d", kindP, result);
    return static_cast<EMendrelResult>(result);
}

__attribute__((constructor)) void OnLoad()
{
    Journal("load");
}

__attribute__((destructor)) void OnUnload()
{
    Journal("unload");
}

} // namespace

MENDREL_C_EXPORT int Mendrel_GetDllVersion()
{
    int version = 1;
    for (const std::string& line : ReadLines(kScript))
    {
        std::vector<std::string> words = Words(line);
        if (words[0] == "version" && words.size() > 1)
            version = atoi(words[1].c_str());
    }
    Journal("version %d", version);
    return version;
}

MENDREL_C_EXPORT bool Mendrel_EnableDiagnostics(const char* logPath, bool verbose)
{
    Journal("diagnostics on %s %s", logPath ? logPath : "(null)", verbose ? "verbose" : "plain");
    return true;
}

MENDREL_C_EXPORT void Mendrel_DisableDiagnostics()
{
    Journal("diagnostics off");
}

MENDREL_C_EXPORT void Mendrel_SetNotifyFunction(MendrelNotifyFunction fn)
{
    std::lock_guard<std::mutex> guard(s_notifyLock);
    s_fn = fn;
    Journal("notify function %s", fn ? "set" : "cleared");
}

#ifndef SCRIPTED_OMIT_CHECK
MENDREL_C_EXPORT EMendrelResult Mendrel_PatchCheck(const CMendrelInfo* info)
{
    return Serve("check", info);
}
#endif

MENDREL_C_EXPORT EMendrelResult Mendrel_PatchDirectory(const CMendrelInfo* info)
{
    return Serve("patch", info);
}

#ifndef SCRIPTED_OMIT_RECOVER
MENDREL_C_EXPORT EMendrelResult Mendrel_RecoverDirectory(const CMendrelInfo* info)
{
    return Serve("recover", info);
}
#endif

MENDREL_C_EXPORT const char* Mendrel_GetResultAsString(const EMendrelResult* result)
{
    int value = result ? *result : 0;
    Journal("result text %d", value);
    return ResultTextOf(value);
}
