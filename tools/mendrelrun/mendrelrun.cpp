// mendrelrun: one road of the patch library from the command line; --help says what each road does.
// Prints one line per notification worth showing, then "result: R (text)" and
// "notifications: N". Exit status 0 when the last run gave a result of 1 or more, 1 when it did
// not, 2 when the command line is wrong.
#include "mendrel/mendrel.h"
#include "mendrel/patchmanager.h"
#include "mendrel/rtpatch.h"
#include "libzqutil/cmdline.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// OnNotify raises this before it takes s_printLock, so it is atomic: callbacks on different
// threads still get different numbers, which the --kill-at comparison needs.
std::atomic<long> s_notifications{0};
// -1 stands for no --kill-at. OnNotify also asks for a value above 0, so --kill-at 0 is accepted
// and kills nothing.
long s_killAt = -1;
bool s_quiet = false;
std::mutex s_printLock;
std::string s_killStep;
// The K of STEP:K, 1 when the option gives none. s_stepsSeen counts only the steps whose name
// matches s_killStep.
long s_killStepCount = 1;
long s_stepsSeen = 0;
// The sums behind the progress lines, changed under s_printLock. The byte sums run on through both
// runs of a road, while the file counts start again at each MENDRELNOTIFY_APPLYCOUNT.
int64_t s_downloadTotal = 0;
int64_t s_downloaded = 0;
int s_filesTotal = 0;
int s_filesDone = 0;
// The library asked whether to try connecting again and we said no: it reports that as
// "Cancelled by user.", which is not what happened.
std::atomic<bool> s_gaveUp{false};
// Written before s_gaveUp is set, and ResultText looks at s_gaveUp first, so a true flag comes
// with its text.
std::string s_connectError;

// Whole percent, rounded down and held to 0..100: 199 of 200 gives 99, 150 of 120 gives 100. A
// total of zero gives 0 instead of a division by zero.
int Percent(int64_t part, int64_t whole)
{
    if (whole <= 0)
        return 0;
    if (part > whole)
        part = whole;
    return static_cast<int>(part * 100 / whole);
}

// Ends the process with no destructors or exit handlers run, so the folder stays as a sudden death
// leaves it. 137 is the shell's number for a death by SIGKILL (128 + 9).
[[noreturn]] void KillSelf()
{
    // SIGKILL discards what stdio still holds, so the lines printed so far must be written out
    // first.
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

// Step hook, installed by main only when a step name was given. With "moved:2" the first "moved"
// is counted and the second one kills.
void OnStep(const char* step)
{
    // The name is compared first, so the count goes up for a matching step alone.
    if (s_killStep == step && ++s_stepsSeen == s_killStepCount)
        KillSelf();
}

// The notification callback: counts, perhaps kills, then prints under the lock. The answer is true
// for every event except the connection retry, where false means do not go on.
bool OnNotify(int event, CMendrelNotifyInfo* info)
{
    long n = ++s_notifications;
    // Tested before the lock is taken, so the kill does not wait for another thread's printing,
    // and the N-th notification's own line is not printed.
    if (s_killAt > 0 && n == s_killAt)
        KillSelf();
    std::lock_guard<std::mutex> lock(s_printLock);
    // The text pointers in info are checked for null before use, since printf's %s needs a real
    // string.
    const char* file = info->fileName ? info->fileName : "";
    switch (event) {
    case MENDRELNOTIFY_VERSION:
        if (!s_quiet)
            std::printf("server version %s\n", info->versionText ? info->versionText : "");
        break;
    case MENDRELNOTIFY_APPLYCOUNT:
        s_filesTotal = info->count;
        // The recovery run of a game or self road announces its own count, so the finished files
        // of the run before must not be added to it.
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
        // A line at every 50th file and at the last one: 120 files print at 50, 100 and 120.
        if (!s_quiet && (s_filesDone == s_filesTotal || s_filesDone % 50 == 0))
            std::printf("files done: %d/%d\n", s_filesDone, s_filesTotal);
        break;
    case MENDRELNOTIFY_DOWNLOADQUEUED:
        // The total grows as files are queued, so the percentage is of what is known so far and
        // can fall: 50 of 100 bytes is 50%, and after another 100 are queued it is 25%.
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
        // Printed with --quiet too, as is the failed connection below.
        std::printf("error %d: %s %s\n", info->result, info->resultText ? info->resultText : "", file);
        break;
    case MENDRELNOTIFY_CONNECTRETRY:
        s_connectError = info->resultText ? info->resultText : "";
        s_gaveUp = true;
        std::printf("connection failed: %s - giving up\n", s_connectError.c_str());
        return false;   // no one to ask: a run from the command line does not retry for ever
    default:
        break;
    }
    return true;
}

const char kUsage[] =
    "usage: mendrelrun ROAD --url URL --dir DIR [--self] [--patchlib DIR] [--log FILE] [--verbose]\n"
    "                  [--options N] [--quiet] [--kill-at N] [--kill-at-step STEP[:K]]\n";

int Usage()
{
    std::fprintf(stderr, "%smendrelrun --help says what each road and option does.\n", kUsage);
    return 2;
}

int Help()
{
    std::printf(
        "%s\n"
        "Brings the folder DIR to the version that the patch server at URL publishes, through the patch\n"
        "library, printing its notifications as progress. Roads, with the options the launcher gives them:\n"
        "  check    asks whether an update is there, changing nothing (options 0; 1 with --self): result 6\n"
        "           when an update is there, 2 when DIR is up to date\n"
        "  patch    a patch run (8: fast check, digests may come from the folder's control file): brings\n"
        "           DIR from its recorded version to the next one, fetching patches or whole files\n"
        "  recover  a recovery run (0: every file hashed): brings DIR to the full file list of the\n"
        "           server's recovery control file, from any state (an empty folder, a damaged one)\n"
        "  game     the launcher's game pass: a patch run (8), and a recovery run (8) when it fails\n"
        "  self     the launcher's self-update against URL + \"mendrel/\": a patch run (3: self-update,\n"
        "           deferred apply), and a recovery run (3) when it fails\n"
        "  postfix  the post-fix pass: a recovery run (10) against URL + \"postfix/\"\n"
        "Options:\n"
        "  --url URL            the patch server's base address (http:// or https://)\n"
        "  --dir DIR            the folder to check or bring up to date\n"
        "  --self               check: ask about the launcher's own files (the self-update's options)\n"
        "  --patchlib DIR       the folder of the patch-apply library patchw32.dll (default: the\n"
        "                       current folder)\n"
        "  --log FILE           the library's diagnostics log; --verbose adds its verbose lines\n"
        "  --options N          replaces the options of every run of the road\n"
        "  --quiet              prints only errors and the result\n"
        "  --kill-at N          kills this process at its N-th notification, as a power cut or a\n"
        "                       killed launcher would (for tests of the resume)\n"
        "  --kill-at-step STEP[:K]  kills it right after the K-th (default first) end-of-run step of that\n"
        "                       name (\"undo record\", \"moved\", \"deletions\", \"unlisted\", \"recovery log\n"
        "                       removed\", \"directory control file\", \"progress log removed\")\n"
        "  --help               this text\n"
        "When the server cannot be reached the library tries for about a minute, then asks whether to go\n"
        "on; mendrelrun answers no and says so (the library's own text for that answer is \"Cancelled by\n"
        "user.\"). Exit status: 0 when the last run gave a result of 1 or more, 1 otherwise, 2 for a wrong\n"
        "command line.\n",
        kUsage);
    return 0;
}

// Gives the reason first and the usage after it, both on standard error, and returns Usage's 2 so
// that main can return it directly.
int Refuse(const std::string& why)
{
    std::fprintf(stderr, "mendrelrun: %s\n", why.c_str());
    return Usage();
}

// An http:// or https:// address with a host: anything else would only fail later, after the
// library's minute of connection retries.
bool IsPatchServerUrl(const std::string& url)
{
    // Lower-case copy for the scheme test alone. It has the same length as url, so a position
    // found in one holds in the other.
    std::string lower;
    for (char c : url) {
        // Spaces and control characters are refused anywhere in the address, not only in the host.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at;
    if (lower.rfind("http://", 0) == 0)
        at = 7;
    else if (lower.rfind("https://", 0) == 0)
        at = 8;
    else
        return false;
    // The part between the scheme and the first '/', '?' or '#'. Without any of these the count is
    // huge and substr stops at the end of the text.
    std::string authority = url.substr(at, url.find_first_of("/?#", at) - at);
    // Drops a user name, so "user@" alone leaves an empty host. The last '@' is taken as the
    // separator.
    if (size_t user = authority.rfind('@'); user != std::string::npos)
        authority.erase(0, user + 1);
    std::string host = authority;
    // An IPv6 host stands in brackets because it has colons of its own: "[::1]:1" gives "::1".
    // Searching for the port's colon first would cut it to "[".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
    } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
    }
    return !host.empty();
}

// A whole number, all of the text.
bool ParseNumber(const std::string& text, int base, long& out)
{
    // strtol reports trouble in two ways: endP stops at the first character it cannot use, and
    // errno tells of overflow. errno is cleared first because success does not reset it.
    char* endP = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &endP, base);
    // The empty test is needed because strtol leaves endP at the end of an empty text, which would
    // otherwise pass as 0.
    return !text.empty() && *endP == '\0' && errno == 0;
}

// The library's text for a result, or what really happened when it only relays our own answer.
std::string ResultText(EMendrelResult r)
{
    std::string text = Mendrel_GetResultAsString(&r);
    // Both conditions are needed: a cancel without our refusal keeps the library's text, and so
    // does any other result after a refusal.
    if (r == MENDRELRESULT_CANCELLED && s_gaveUp)
        return "gave up: no connection to the server after the library's retries (" + s_connectError +
               "); the library calls this \"" + text + "\"";
    return text;
}

// Makes one library call. info comes by value, so the second run of a road starts from the same
// fields as the first.
EMendrelResult Run(const char* what, EMendrelResult (*fn)(const CMendrelInfo*), CMendrelInfo info,
                   uint32_t options, const std::string& url)
{
    info.options = options;
    // Only a pointer is stored, so url must live until fn returns. The temporary passed for
    // postfix does, as it lasts to the end of the calling statement.
    info.urlBase = url.c_str();
    if (!s_quiet)
        std::printf("%s run (options %u) against %s\n", what, options, url.c_str());
    EMendrelResult r = fn(&info);
    if (!s_quiet)
        std::printf("%s run: %d (%s)\n", what, r, ResultText(r).c_str());
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    // Looked for in every word before anything else is judged, so --help works after a wrong road
    // or option as well.
    for (int i = 1; i < argc; ++i)
        if (zqtool::IsHelp(argv[i]))
            return Help();
    if (argc < 2)
        return Usage();
    std::string road = argv[1], url, dir, patchLib, log;
    if (road.size() > 1 && road[0] == '-')
        return zqtool::UsageNames(kUsage, road) ? Refuse("the ROAD comes first, before " + road)
                                                 : Refuse("unknown option " + road);
    // A new road needs its name here, a branch in the chain at the end of main, and its lines in
    // Help.
    if (road != "check" && road != "patch" && road != "recover" && road != "game" && road != "self" &&
        road != "postfix")
        return Refuse("unknown road '" + road + "'");
    // -1 means not given, which keeps --options 0 usable as a real choice.
    long options = -1;
    bool verbose = false, self = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next word as the value and moves the loop past it. The word may itself begin
        // with "--"; false means there was no word left.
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
        else if (a == "--options" || a == "--kill-at") {
            long n = 0;
            if (!value(v))
                return Refuse(a + " needs a value");
            // --options uses base 0, so 10, 0xA and 012 all mean ten, and must fit in 32 bits.
            // --kill-at is read as decimal only.
            if (!ParseNumber(v, a == "--options" ? 0 : 10, n) || n < 0 || (a == "--options" && n > 0xffffffffL))
                return Refuse(a + " takes a number, not '" + v + "'");
            (a == "--options" ? options : s_killAt) = n;
        }
        else if (a == "--kill-at-step" && value(v)) {
            // "moved:2" splits into "moved" and 2. Without a colon the position is npos and substr
            // keeps the whole text.
            size_t colon = v.rfind(':');
            s_killStep = v.substr(0, colon);
            if (colon != std::string::npos && (!ParseNumber(v.substr(colon + 1), 10, s_killStepCount) ||
                                               s_killStepCount < 1))
                return Refuse("--kill-at-step takes STEP or STEP:K with K a count, not '" + v + "'");
        }
        else if (a.rfind("--", 0) == 0 && a != "--url" && a != "--dir" && a != "--patchlib" && a != "--log" &&
                 a != "--kill-at-step")
            return Refuse("unknown option '" + a + "'");
        else ok = false;
        // Reached with ok false in two cases: a known option at the end of the line without its
        // value, or a word that is no option at all.
        if (!ok)
            return Refuse(a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument '" + a + "'");
    }
    if (url.empty() || dir.empty())
        return Refuse("--url and --dir are both needed");
    if (!IsPatchServerUrl(url))
        return Refuse("--url must be an http:// or https:// address with a host, not '" + url + "'");
    // The postfix road appends its folder name directly, so the base must end in a slash.
    if (url.back() != '/')
        url += '/';
    // Line buffering even into a file or pipe, so progress shows line by line and a killed run
    // leaves its finished lines behind.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!log.empty())
        Mendrel_EnableDiagnostics(log.c_str(), verbose);
    GetRTPatchSystem().SetModuleDirectory(patchLib);
    Mendrel_SetNotifyFunction(&OnNotify);
    if (!s_killStep.empty())
        MendrelSetStepHook(&OnStep);

    CMendrelInfo info;
    // Fields not set here go to the library as zero or null.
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
        // Recovery follows only a real failure. After a cancel, which includes our own refusal to
        // retry, a second run would only meet the same server again.
        if (r < 0 && r != MENDRELRESULT_CANCELLED)
            r = Run("recovery", Mendrel_RecoverDirectory, info, o, url);
    } else if (road == "postfix") {
        r = Run("post-fix", Mendrel_RecoverDirectory, info, opts(MENDRELOPT_FASTCHECK | MENDRELOPT_DEFERAPPLY),
                url + "postfix/");
    } else {
        return Usage();
    }
    std::printf("result: %d (%s)\n", r, ResultText(r).c_str());
    std::printf("notifications: %ld\n", s_notifications.load());
    Mendrel_SetNotifyFunction(nullptr);
    Mendrel_DisableDiagnostics();
    // r belongs to the last run, so a failed patch followed by a good recovery exits with 0.
    return r >= 1 ? 0 : 1;
}
