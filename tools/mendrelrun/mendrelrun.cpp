// mendrelrun: one road of the patch library from the command line.
//
//   mendrelrun ROAD --url URL --dir DIR [--patchlib DIR] [--log FILE] [--verbose]
//              [--options N] [--quiet] [--kill-at N] [--kill-at-step STEP[:K]]
//
// Roads, with the options the launcher gives them:
//   check      a check run (0; 1 with --self): 6 when an update is there, 2 when up to date
//   patch      a patch run (8)
//   recover    a recovery run (0: every file hashed)
//   game       the launcher's game pass: a patch run (8), and a recovery run (8) when it fails
//   self       the launcher's self-update: a patch run (3), and a recovery run (3) when it fails
//   postfix    the post-fix pass: a recovery run (10) against URL + "postfix/"
// --options replaces the options of every run of the road. --patchlib names the directory of
// the patch-apply library (default: the current directory). --kill-at N kills the process at its
// N-th notification, as a power cut or a killed launcher would (for tests of the resume);
// --kill-at-step kills it right after the K-th (default first) end-of-run step of that name
// ("undo record", "moved", "deletions", "unlisted", "recovery log removed", "directory control file",
// "progress log removed").
// Prints one line per notification worth showing, then "result: R (text)" and
// "notifications: N". Exit status 0 when the last run gave a result of 1 or more.
#include "mendrel/mendrel.h"
#include "mendrel/patchmanager.h"
#include "mendrel/rtpatch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<long> s_notifications{0};
long s_killAt = -1;
bool s_quiet = false;
std::mutex s_printLock;
std::string s_killStep;
long s_killStepCount = 1;
long s_stepsSeen = 0;
int64_t s_downloadTotal = 0;
int64_t s_downloaded = 0;
int s_filesTotal = 0;
int s_filesDone = 0;

int Percent(int64_t part, int64_t whole)
{
    if (whole <= 0)
        return 0;
    if (part > whole)
        part = whole;
    return static_cast<int>(part * 100 / whole);
}

[[noreturn]] void KillSelf()
{
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

void OnStep(const char* step)
{
    if (s_killStep == step && ++s_stepsSeen == s_killStepCount)
        KillSelf();
}

bool OnNotify(int event, CMendrelNotifyInfo* info)
{
    long n = ++s_notifications;
    if (s_killAt > 0 && n == s_killAt)
        KillSelf();
    std::lock_guard<std::mutex> lock(s_printLock);
    const char* file = info->fileName ? info->fileName : "";
    switch (event) {
    case MENDRELNOTIFY_VERSION:
        if (!s_quiet)
            std::printf("server version %s\n", info->versionText ? info->versionText : "");
        break;
    case MENDRELNOTIFY_APPLYCOUNT:
        s_filesTotal = info->count;
        s_filesDone = 0;
        if (!s_quiet)
            std::printf("files to check: %d\n", info->count);
        break;
    case MENDRELNOTIFY_APPLYSTART:
        if (!s_quiet && info->applyKind != MENDRELAPPLY_DIGESTCHECK)
            std::printf("  %s %s\n", info->applyKind == MENDRELAPPLY_UNCOMPRESS ? "unpacking" : "patching", file);
        break;
    case MENDRELNOTIFY_APPLYFINISH:
        ++s_filesDone;
        if (!s_quiet && (s_filesDone == s_filesTotal || s_filesDone % 50 == 0))
            std::printf("files done: %d/%d\n", s_filesDone, s_filesTotal);
        break;
    case MENDRELNOTIFY_DOWNLOADQUEUED:
        s_downloadTotal += info->expectedBytes;
        break;
    case MENDRELNOTIFY_DOWNLOADCOMPLETE:
        s_downloaded += info->bytesDone;
        if (!s_quiet && info->bytesDone > 0)
            std::printf("  fetched %s (%d bytes) - download %d%%\n", file, info->bytesDone,
                        Percent(s_downloaded, s_downloadTotal));
        break;
    case MENDRELNOTIFY_ERROR:
    case MENDRELNOTIFY_FILEERROR:
        std::printf("error %d: %s %s\n", info->result, info->resultText ? info->resultText : "", file);
        break;
    case MENDRELNOTIFY_CONNECTRETRY:
        std::printf("connection failed: %s - giving up\n", info->resultText ? info->resultText : "");
        return false;   // no one to ask: a run from the command line does not retry for ever
    default:
        break;
    }
    return true;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: mendrelrun check|patch|recover|game|self|postfix --url URL --dir DIR [--self]\n"
                 "                  [--patchlib DIR] [--log FILE] [--verbose] [--options N] [--quiet] [--kill-at N]\n"
                 "                  [--kill-at-step STEP[:K]]\n");
    return 2;
}

EMendrelResult Run(const char* what, EMendrelResult (*fn)(const CMendrelInfo*), CMendrelInfo info,
                   uint32_t options, const std::string& url)
{
    info.options = options;
    info.urlBase = url.c_str();
    if (!s_quiet)
        std::printf("%s run (options %u) against %s\n", what, options, url.c_str());
    EMendrelResult r = fn(&info);
    if (!s_quiet)
        std::printf("%s run: %d (%s)\n", what, r, Mendrel_GetResultAsString(&r));
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string road = argv[1], url, dir, patchLib, log;
    long options = -1;
    bool verbose = false, self = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--url") ok = value(url);
        else if (a == "--dir") ok = value(dir);
        else if (a == "--patchlib") ok = value(patchLib);
        else if (a == "--log") ok = value(log);
        else if (a == "--verbose") verbose = true;
        else if (a == "--self") self = true;
        else if (a == "--quiet") s_quiet = true;
        else if (a == "--options" && value(v)) options = std::strtol(v.c_str(), nullptr, 0);
        else if (a == "--kill-at" && value(v)) s_killAt = std::strtol(v.c_str(), nullptr, 10);
        else if (a == "--kill-at-step" && value(v)) {
            size_t colon = v.rfind(':');
            s_killStep = v.substr(0, colon);
            if (colon != std::string::npos)
                s_killStepCount = std::strtol(v.c_str() + colon + 1, nullptr, 10);
        }
        else ok = false;
        if (!ok)
            return Usage();
    }
    if (url.empty() || dir.empty())
        return Usage();
    if (url.back() != '/')
        url += '/';
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!log.empty())
        Mendrel_EnableDiagnostics(log.c_str(), verbose);
    GetRTPatchSystem().SetModuleDirectory(patchLib);
    Mendrel_SetNotifyFunction(&OnNotify);
    if (!s_killStep.empty())
        MendrelSetStepHook(&OnStep);

    CMendrelInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.productCode = "Qorl";
    info.targetDir = dir.c_str();
    auto opts = [&](uint32_t dflt) { return options >= 0 ? static_cast<uint32_t>(options) : dflt; };
    const uint32_t selfOpts = MENDRELOPT_SELFUPDATE | MENDRELOPT_DEFERAPPLY;

    EMendrelResult r;
    if (road == "check") {
        r = Run("check", Mendrel_PatchCheck, info, opts(self ? MENDRELOPT_SELFUPDATE : 0), url);
    } else if (road == "patch") {
        r = Run("patch", Mendrel_PatchDirectory, info, opts(MENDRELOPT_FASTCHECK), url);
    } else if (road == "recover") {
        r = Run("recovery", Mendrel_RecoverDirectory, info, opts(0), url);
    } else if (road == "game" || road == "self") {
        uint32_t o = opts(road == "game" ? MENDRELOPT_FASTCHECK : selfOpts);
        r = Run("patch", Mendrel_PatchDirectory, info, o, url);
        if (r < 0 && r != MENDRELRESULT_CANCELLED)
            r = Run("recovery", Mendrel_RecoverDirectory, info, o, url);
    } else if (road == "postfix") {
        r = Run("post-fix", Mendrel_RecoverDirectory, info, opts(MENDRELOPT_FASTCHECK | MENDRELOPT_DEFERAPPLY),
                url + "postfix/");
    } else {
        return Usage();
    }
    std::printf("result: %d (%s)\n", r, Mendrel_GetResultAsString(&r));
    std::printf("notifications: %ld\n", s_notifications.load());
    Mendrel_SetNotifyFunction(nullptr);
    Mendrel_DisableDiagnostics();
    return r >= 1 ? 0 : 1;
}
