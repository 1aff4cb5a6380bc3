// zqroad: the whole road as a player meets it, through the real programs. It publishes a launcher
// update and two game versions with zq_publish, serves them with nginx, runs the fake auth, margin,
// operator and crash-report servers, and starts launcher.exe from a folder that holds only the
// launcher and its configuration, under a private X server, typing and clicking with xdotool:
//   1  the launcher clones itself, the clone updates the launcher, the new launcher runs
//   2  the fade and the terms, accepted
//   3  the login typed into the console, through the operator service and the auth server
//   4a the game patched from nothing to 1.0 (and the post-fix pass)
//   5  the world and character list; a character deleted, another chosen, Play
//   6  the settings detection, the game client loads the character and ends; the exit step
//   4b a second run: the game patched from 1.0 to 2.0
//   7  the game client crashes as it ends: dumps, the crash reporter, a description, the upload
// Screenshots go to <build>/artefacts/road (printed): each is kept only once the window shows what its
// name says (a state's title, a change since the picture before); a state the window leaves before
// it is pictured is logged instead. Each step prints its time.
// Ends with "N passed, N failed, N skipped" and status 1 when a step failed, 77 when this machine
// cannot show windows (no Xvfb, openbox, xdotool, ImageMagick or nginx).
#include <minizip/unzip.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcherresources.h"
#include "platform/process/process.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "tools/zqroad/roadservers.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions();
#endif

namespace fs = std::filesystem;
using zqplatform::CZQImage;
using zqplatform::ZQPoint;
using zqplatform::ZQRect;
using zqroad::ReadText;
using zqroad::Tree;
using zqroad::WriteText;

namespace {


// The world list in the window: its place, its header's and its rows' heights (the list font's).
constexpr int kListLeft = 12, kListTop = 48, kListWidth = 477;
constexpr int kListHeader = 16 + 6, kListRowHeight = 17 + 2;
// The console takes the list's place, this high.
constexpr int kConsoleHeight = 232;

// The title picture each state shows at (22, 13) of the window.
const std::map<int, uint32_t> kTitles = {
    {2, 196}, {3, 218}, {6, 217}, {7, 215}, {8, 216}, {9, 216}, {11, 247},
};

const char* kStateNames[] = {"",         "fade",    "terms",          "self-update", "restart",     "self-update failed",
                             "login",    "world list", "game patch", "post-fix",    "game patch failed", "up to date"};

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Env(const char* nameP)
{
    const char* valueP = std::getenv(nameP);
    return valueP ? valueP : "";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pseudo-random bytes, the same for the same seed.
std::string Bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Lets the window finish what it animates (typed text, the fade, the bars) before its picture is
// taken; nothing is decided by it.
void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsExecutable(const fs::path& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

struct SZipMember
{
    std::string m_name;
    std::string m_data;
};

bool ReadZip(const fs::path& path, std::vector<SZipMember>& members)
{
    unzFile zip = unzOpen(path.c_str());
    if (!zip)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(zip); ok && rc == UNZ_OK; rc = unzGoToNextFile(zip))
    {
        char name[512] = {};
        unz_file_info info{};
        ok = unzGetCurrentFileInfo(zip, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) == UNZ_OK &&
             unzOpenCurrentFile(zip) == UNZ_OK;
        if (!ok)
            break;
        std::string data(info.uncompressed_size, '\0');
        ok = unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size())) ==
             static_cast<int>(data.size());
        unzCloseCurrentFile(zip);
        members.push_back({name, data});
    }
    unzClose(zip);
    return ok;
}

// The launcher processes as their error log shows them. Each launcher process rewrites
// LauncherErrors.txt from its start, so the log is read often and what each process logged is kept
// by its process: its id within the run (each run has a process namespace of its own, so ids come
// again in the next run).
class CLauncherLog
{
public:
    explicit CLauncherLog(fs::path path) : m_path(std::move(path)) {}

    // A new run starts: the file is the next launcher's to write.
    void NextRun()
    {
        std::error_code ec;
        fs::remove(m_path, ec);
        ++m_run;
    }
    static int PidOf(long key) { return static_cast<int>(key % kRunBase); }

    void Poll()
    {
        std::istringstream in(ReadText(m_path));
        std::map<long, std::vector<int>> states;
        std::vector<long> order;
        const std::string mark = "CLauncher::SetState(): state ";
        for (std::string line; std::getline(in, line);)
        {
            const size_t p = line.find("[P ");
            if (p == std::string::npos)
                continue;
            const long pid = m_run * kRunBase + std::atol(line.c_str() + p + 3);
            if (!states.count(pid))
                order.push_back(pid);
            auto& list = states[pid];
            const size_t s = line.find(mark);
            if (s != std::string::npos)
                list.push_back(std::atoi(line.c_str() + s + mark.size()));
        }
        for (long pid : order)
        {
            if (!m_states.count(pid))
                m_order.push_back(pid);
            if (states[pid].size() >= m_states[pid].size())
                m_states[pid] = states[pid];
        }
    }

    // The states a process has been in.
    const std::vector<int>& States(long process) { return m_states[process]; }
    // The last process that has a window, 0 when none yet.
    long WindowProcess() const
    {
        for (auto it = m_order.rbegin(); it != m_order.rend(); ++it)
            if (!m_states.at(*it).empty())
                return *it;
        return 0;
    }
    int State()
    {
        const long pid = WindowProcess();
        return pid && !m_states[pid].empty() ? m_states[pid].back() : 0;
    }
    std::string Text() const { return ReadText(m_path); }

private:
    static constexpr long kRunBase = 100000000;
    fs::path m_path;
    long m_run = 0;
    std::vector<long> m_order;
    std::map<long, std::vector<int>> m_states;
};

std::string StatesText(const std::vector<int>& states)
{
    std::string text;
    for (int s : states)
        text += (text.empty() ? "" : " ") + std::to_string(s);
    return text;
}

class CRoad
{
public:
    int Run();

private:
    // ---- Output and checks
    void Say(const char* formatP, ...) __attribute__((format(printf, 2, 3)));
    bool Check(bool ok, const std::string& what);
    // Leaves out what cannot run here: a part of the step, or the whole of it (only the address
    // checker's build leaves anything out today).
    [[maybe_unused]] void Skip(const std::string& why, bool wholeStep = false);
    void Step(const char* id, const char* title, const std::function<bool()>& body);

    // ---- The world around the launcher
    bool Setup(std::string& why);
    void Teardown();
    bool InstallFolder(std::string& why);
    std::string AutoexecCfg() const;

    // ---- Launcher runs
    bool StartRun(const std::vector<std::string>& words);
    bool RunEnded();
    // Waits for the window's state (of the newest launcher process), shooting each state on the way;
    // false when it did not come.
    bool WaitState(int state, int timeoutMs = 60000);
    // Waits for a launcher window of another process than notProcess; false when none came.
    bool WaitWindowProcess(long notProcess, int timeoutMs);
    bool WaitRunEnd(int timeoutMs);
    std::string RunOutput() const { return ReadText(m_work / "run-output.txt"); }

    // ---- Screen and input
    // Keeps a picture named for what the window shows now; with a state, the window must show that
    // state's title picture or the step fails.
    void Shot(const std::string& name, int titleState = 0);
    // A picture of a state the window passes through: kept when the window shows it before it moves
    // on, logged otherwise.
    void StateShot(int state);
    // A picture of the world list once the row is selected, when the list shows something new.
    void RowShot(const std::string& name, int row);
    // The self-update's picture: once the console shows the line that says how the self-update
    // goes (the console types what the window prints, so the line comes a while after the state).
    void SelfUpdateShot();
    // shows: what else the picture must show; seconds: how long the window is given to show it.
    void TakeShot(const std::string& name, int titleState, bool required, const std::function<bool()>& stillThere,
                  int selectedRow = -1, const std::function<bool(const CZQImage&)>& shows = nullptr,
                  double seconds = 0);
    bool ShowsTitle(const CZQImage& screen, int titleState);
    bool Look(CZQImage& screen);
    bool Keep(const CZQImage& screen, const fs::path& png);
    bool ShowsRowSelected(const CZQImage& screen, int row);
    // The console's text as the screen shows it: paragraphs (lines after an empty line), each a list
    // of its lines' counts of text pixels.
    std::vector<std::vector<int>> ConsoleParagraphs(const CZQImage& screen);
    ZQPoint Origin();
    bool Activate(const std::string& name = "^Quellmark$");
    bool Key(const std::string& keys);
    bool Type(const std::string& text);
    bool Click(int x, int y);

    // ---- Shared pieces of the runs
    bool AcceptTerms();
    bool TypeLogin();
    bool PatchedTo(const Tree& version, const char* name);
    bool ChooseAndPlay(bool deleteFirst);
    bool ClickListRow(int row);
    int VisibleWindows(const std::string& pattern);

    // ---- Steps
    bool SelfUpdate();
    bool FadeAndTerms();
    bool Login();
    bool FirstPatch();
    bool WorldList();
    bool ClientAndExit();
    bool SecondPatch();
    bool CrashReport();

    fs::path m_work, m_player, m_shots;
    // ZQROAD_BROWSER=1: the terms and the patch notes in the embedded browser.
    const bool m_browser = std::getenv("ZQROAD_BROWSER") && std::string(std::getenv("ZQROAD_BROWSER")) == "1";
    std::string m_game, m_source, m_binary;
    zquitest::CXSession m_session;
    std::unique_ptr<zqroad::CRoadServers> m_serversP;
    std::unique_ptr<CLauncherLog> m_logP;
    zqplat::CPlatProcess m_run;
    bool m_isolated = false;
    fs::path m_hosts;

    Tree m_launcherNew, m_game1, m_game2, m_postFix;

    double m_start = 0, m_stepStart = 0;
    int m_passed = 0, m_failed = 0, m_skipped = 0;
    int m_stepFailures = 0;
    std::string m_stepSkipped;
    bool m_stepSkippedWhole = false;
    bool m_stopped = false;
    int m_shotNumber = 0;
    // The picture kept last: a new one must show something else.
    CZQImage m_lastShot;
    std::string m_lastShotName;
    std::string m_stepId;
    std::set<std::string> m_shotStates;
    long m_firstClone = 0;
    // Where WaitState looks next: the window's process and the index in its states.
    long m_waitProcess = 0;
    size_t m_waitFrom = 0;
    std::string m_dumpName, m_dumpBytes;
};

void CRoad::Say(const char* formatP, ...)
{
    char text[2048];
    va_list args;
    va_start(args, formatP);
    vsnprintf(text, sizeof(text), formatP, args);
    va_end(args);
    std::printf("           %s\n", text);
    std::fflush(stdout);
}

bool CRoad::Check(bool ok, const std::string& what)
{
    if (!ok)
    {
        ++m_stepFailures;
        std::printf("           FAILED: %s\n", what.c_str());
        std::fflush(stdout);
    }
    return ok;
}

void CRoad::Skip(const std::string& why, bool wholeStep)
{
    m_stepSkipped = why;
    m_stepSkippedWhole = m_stepSkippedWhole || wholeStep;
    std::printf("           skipped: %s\n", why.c_str());
    std::fflush(stdout);
}

void CRoad::Step(const char* id, const char* title, const std::function<bool()>& body)
{
    m_stepStart = Now();
    m_stepId = id;
    std::printf("[%6.1f s] step %s: %s\n", m_stepStart - m_start, id, title);
    std::fflush(stdout);
    if (m_stopped)
    {
        std::printf("           not run: an earlier step failed\n");
        ++m_failed;
        return;
    }
    m_stepFailures = 0;
    m_stepSkipped.clear();
    m_stepSkippedWhole = false;
    const bool goOn = body();
    if (!goOn)
        m_stopped = true;
    const double took = Now() - m_stepStart;
    if (!goOn || m_stepFailures > 0)
    {
        Shot("at the failure");
        ++m_failed;
        std::printf("           failed after %.1f s\n", took);
    }
    else if (m_stepSkippedWhole)
    {
        ++m_skipped;
        std::printf("           skipped (%.1f s)\n", took);
    }
    else
    {
        ++m_passed;
        std::printf("           passed in %.1f s%s\n", took, m_stepSkipped.empty() ? "" : ", a part skipped");
    }
    std::fflush(stdout);
}

// ---- Setup ---------------------------------------------------------------------------------------

bool CRoad::Setup(std::string& why)
{
    m_game = Env("ZQ_GAME_DIR");
    m_source = Env("ZQ_SOURCE_DIR");
    m_binary = Env("ZQ_BINARY_DIR");
    if (m_game.empty() || m_source.empty() || m_binary.empty())
        return why = "ZQ_GAME_DIR, ZQ_SOURCE_DIR and ZQ_BINARY_DIR must name the build", false;
    std::string tmpl = (fs::temp_directory_path() / "zqroad.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return why = "no temporary folder", false;
    m_work = tmpl;
    m_player = m_work / "player";
    m_shots = fs::path(m_binary) / "artefacts" / "road";
    fs::create_directories(m_shots);
    for (const auto& entry : fs::directory_iterator(m_shots))
        if (entry.path().extension() == ".png")
            fs::remove(entry.path());

    // The launcher's update: a launcher that differs from the one installed, and the crash reporter.
    const std::string launcher = ReadText(fs::path(m_game) / "launcher.exe");
    if (launcher.empty())
        return why = "no launcher.exe in " + m_game, false;
    m_launcherNew = {{"launcher.exe", launcher + std::string("\0launcher 1.1 of the road\n", 26)},
                     {"vlck.zqb", zqroad::VersionLock(1, 1)},
                     {"scathel.exe", ReadText(fs::path(m_game) / "scathel.exe")}};
    // The game: the client and its resources, the settings detection, data; 2.0 changes some of it.
    m_game1 = {{"client.dll", ReadText(fs::path(m_game) / "client.dll")},
               {"cres.dll", ReadText(fs::path(m_game) / "cres.dll")},
               {"autodetect_settings.exe", ReadText(fs::path(m_game) / "autodetect_settings.exe")},
               {"glck.zqb", zqroad::VersionLock(1, 0)},
               {"data/world.pak", Bytes(3000000, 1)}};
    for (int i = 0; i < 12; ++i)
        m_game1["data/maps/map" + std::to_string(i) + ".dat"] = Bytes(40000 + 9000 * i, 100 + i);
    m_game2 = m_game1;
    m_game2["glck.zqb"] = zqroad::VersionLock(1, 2);
    m_game2["data/world.pak"].replace(1000000, 50000, Bytes(50000, 2));
    for (int i = 0; i < 12; i += 3)
        m_game2["data/maps/map" + std::to_string(i) + ".dat"] += "changed in 2.0\n";
    m_game2.erase("data/maps/map11.dat");
    m_game2["data/maps/harbour.dat"] = Bytes(70000, 3);
    m_postFix = {{"data/fix.dat", "fixed\n"}};

    m_serversP = std::make_unique<zqroad::CRoadServers>(m_work, m_source, ZQ_PUBLISH);
    if (!m_serversP->Start(why))
        return false;
    if (!m_serversP->Publish("mendrel", {{"1.1p", m_launcherNew}}, why) ||
        !m_serversP->Publish("", {{"1.0", m_game1}}, why) || !m_serversP->Publish("postfix", {{"1.0", m_postFix}}, why))
        return false;
    std::printf("           patch server http://127.0.0.1:%d/ (launcher 1.1p, game 1.0, post-fix 1.0)\n",
                m_serversP->PatchPort());
    std::printf("           auth server 127.0.0.1:%u, margin server port %u (", m_serversP->AuthPort(),
                m_serversP->MarginPort());
    for (const auto& w : m_serversP->Worlds())
        std::printf("%s %s%s", w.m_name.c_str(), w.m_address.c_str(), &w == &m_serversP->Worlds().back() ? "" : ", ");
    std::printf("), operator service 127.0.0.1:%u (UDP), crash-report server 127.0.0.1:%u\n",
                m_serversP->OperatorPort(), m_serversP->CrashPort());

    // The player's machine resolves the world names through its hosts file: the launcher gets one of
    // its own (a private mount), where this system allows it.
    m_hosts = m_work / "hosts";
    std::string hosts = ReadText("/etc/hosts");
    for (const auto& w : m_serversP->Worlds())
        hosts += w.m_address + " " + w.m_name + ".margin.quellmark.invalid\n";
    WriteText(m_hosts, hosts);
    const std::string probe = "unshare --pid --fork --mount-proc --mount sh -c 'mount --bind \"$0\" /etc/hosts && "
                              "grep -q margin.quellmark /etc/hosts' " +
                              zqroad::ShellQuote(m_hosts.string()) + " >/dev/null 2>&1";
    m_isolated = std::system(probe.c_str()) == 0;
    setenv("ZQ_REGISTRY_FILE", (m_work / "registry.dat").c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The launcher and the crash reporter are window programs: the toolkit's process-long caches are
    // not theirs to free, so the leak checker is told about them as in the window tests.
    std::string suppressions = __lsan_default_suppressions();
    const std::string lsan = Env("LSAN_OPTIONS");
    const size_t file = lsan.find("suppressions=");
    if (file != std::string::npos)
        suppressions += ReadText(lsan.substr(file + 13, lsan.find(':', file) - file - 13));
    WriteText(m_work / "lsan.supp", suppressions);
    setenv("LSAN_OPTIONS", ("suppressions=" + (m_work / "lsan.supp").string()).c_str(), 1);
#endif

    if (!InstallFolder(why))
        return false;
    m_logP = std::make_unique<CLauncherLog>(m_player / "LauncherErrors.txt");
    InstallLauncherResources();
    return true;
}

std::string CRoad::AutoexecCfg() const
{
    std::string cfg = "AuthServerDNSName = 127.0.0.1\nAuthServerPort = " + std::to_string(m_serversP->AuthPort()) +
                      "\nMarginServerPort = " + std::to_string(m_serversP->MarginPort()) +
                      "\nPatchServerDNSName = 127.0.0.1:" + std::to_string(m_serversP->PatchPort()) +
                      "\nUsePelldock = " + "1" + "\nPelldockHosts = 127.0.0.1:" +
                      std::to_string(m_serversP->OperatorPort()) + "\nVerbose = 7\n";
    // The embedded browser shows the terms and the patch notes only where asked for (the demo): the
    // road's checks do not depend on the web engine.
    if (m_browser)
        cfg += "PatchNotesURL = http://127.0.0.1:" + std::to_string(m_serversP->PatchPort()) + "/notes.html\n";
    else
        cfg += "Skip_Launcher_WebBrowse = 1\n";
    cfg += "\n[scathel]\nCrashDumpServer = 127.0.0.1:" + std::to_string(m_serversP->CrashPort()) + "\n";
    return cfg;
}

// The installation as a player has it before the first start: the launcher, the libraries it
// copies beside itself, its font and its configuration.
bool CRoad::InstallFolder(std::string& why)
{
    fs::create_directories(m_player / "p_dlls");
    std::error_code ec;
    fs::copy_file(fs::path(m_game) / "launcher.exe", m_player / "launcher.exe", ec);
    if (ec)
        return why = "cannot copy launcher.exe: " + ec.message(), false;
    for (const char* name : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
    {
        fs::path built = fs::path(m_game) / "p_dlls" / name;
        if (!fs::exists(built))
            built = fs::path(m_game) / name;
        if (fs::exists(built))
            fs::copy_file(built, m_player / "p_dlls" / name, ec);
        else
            WriteText(m_player / "p_dlls" / name, std::string("stand-in for ") + name + "\n");
        if (ec)
            return why = std::string("cannot copy ") + name + ": " + ec.message(), false;
    }
    fs::copy(fs::path(m_game) / "fonts", m_player / "fonts", fs::copy_options::recursive, ec);
    if (m_browser)
    {
        fs::copy_file(fs::path(m_game) / "Terms of Conduct.html", m_player / "Terms of Conduct.html", ec);
        WriteText(m_work / "root" / "notes.html",
                  "<html><body style=\"background:#062107;color:#52c657;font-family:sans-serif\">"
                  "<h2>Patch notes</h2><p>What is new in this version of the game.</p></body></html>\n");
    }
    WriteText(m_player / "autoexec.cfg", AutoexecCfg());
    return true;
}

void CRoad::Teardown()
{
    if (m_run.IsOpen() && !m_run.HasExited())
    {
        m_run.Terminate();
        m_run.WaitForExit(10000);
    }
    m_session.Stop();
    if (m_serversP)
        m_serversP->Stop();
}

// ---- Launcher runs -------------------------------------------------------------------------------

bool CRoad::StartRun(const std::vector<std::string>& words)
{
    // Under a reaper of every process the run leaves (the launcher's clone outlives the launcher);
    // in a process namespace of its own, so no other launcher on this machine counts as a second
    // instance, with the hosts file that names the worlds.
    std::vector<std::string> command;
    if (m_isolated)
        command = {zquitest::FindProgram("unshare"), "--pid", "--fork", "--kill-child", "--mount-proc", "--mount",
                   "/bin/sh", "-c",
                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"", m_hosts.string()};
    for (const std::string& word : {std::string(ZQ_LAUNCHER_TESTINIT), std::string("180000"),
                                    (m_work / "run-output.txt").string(), m_player.string(),
                                    (m_player / "launcher.exe").string()})
        command.push_back(word);
    command.insert(command.end(), words.begin(), words.end());
    m_logP->NextRun();
    m_run = zqplat::CPlatProcess();
    const std::string program = command.front();
    command.erase(command.begin());
    return m_run.Start(program, zqplat::JoinCommandLine(command)) == 0;
}

bool CRoad::RunEnded() { return !m_run.IsOpen() || m_run.HasExited(); }

bool CRoad::WaitRunEnd(int timeoutMs)
{
    return zquitest::WaitFor([&] { return RunEnded(); }, timeoutMs);
}

bool CRoad::WaitState(int state, int timeoutMs)
{
    // A state counts once: the next wait looks only at the states after it. A state the window
    // passes between two looks counts too.
    auto found = [&] {
        const long process = m_logP->WindowProcess();
        if (process != m_waitProcess)
        {
            m_waitProcess = process;
            m_waitFrom = 0;
        }
        const auto& states = m_logP->States(process);
        for (size_t i = m_waitFrom; i < states.size(); ++i)
            if (states[i] == state)
            {
                m_waitFrom = i + 1;
                return true;
            }
        return false;
    };
    bool hit = false;
    zquitest::WaitFor(
        [&] {
            m_logP->Poll();
            const int now = m_logP->State();
            if (now > 1 && now != state)
                StateShot(now);
            hit = found();
            return hit || RunEnded();
        },
        timeoutMs);
    m_logP->Poll();
    if (hit || found())
        return true;
    Check(false, "the window did not reach state " + std::to_string(state) + " (" + kStateNames[state] +
                     "); its states: " + StatesText(m_logP->States(m_logP->WindowProcess())) +
                     (RunEnded() ? "; the launcher ended" : ""));
    std::string log = m_logP->Text();
    if (log.size() > 3000)
        log = log.substr(log.size() - 3000);
    std::printf("           the end of LauncherErrors.txt:\n%s\n", log.c_str());
    return false;
}

bool CRoad::WaitWindowProcess(long notProcess, int timeoutMs)
{
    return zquitest::WaitFor(
        [&] {
            m_logP->Poll();
            const long process = m_logP->WindowProcess();
            return (process != 0 && process != notProcess) || RunEnded();
        },
        timeoutMs) &&
           m_logP->WindowProcess() != 0 && m_logP->WindowProcess() != notProcess;
}

// ---- Screen and input ----------------------------------------------------------------------------

// Keeps the screen as <n>-step<step>-<name>.png, once per step and name, when it shows what the
// name says: the title picture of titleState when one is given, and a change since the picture kept
// last (a click that changes nothing gets no picture of its own). The window may not have painted
// yet, so the picture is taken again for a while; stillThere says whether waiting can still help.
void CRoad::TakeShot(const std::string& name, int titleState, bool required, const std::function<bool()>& stillThere,
                     int selectedRow, const std::function<bool(const CZQImage&)>& shows, double seconds)
{
    const std::string key = m_stepId + "/" + name;
    if (m_shotStates.count(key))
        return;
    m_shotStates.insert(key);
    const bool always = name == "at the failure";
    const ZQRect judged = ZQRect::FromSize(0, 0, zquitest::CXSession::kWidth, zquitest::CXSession::kHeight);
    CZQImage screen;
    bool title = false, changed = false;
    // A required title gets the time a slow machine takes to paint; a picture that only might come
    // holds the road up for a few seconds at most.
    const double start = Now();
    const double until = start + (seconds > 0 ? seconds : required ? 8.0 : 3.0);
    for (int attempt = 0; attempt == 0 || Now() < until; ++attempt)
    {
        if (attempt > 0)
            Settle(100);
        if (!Check(Look(screen), "screenshot of " + name))
            return;
        title = ShowsTitle(screen, titleState) && (selectedRow < 0 || ShowsRowSelected(screen, selectedRow)) &&
                (!shows || shows(screen));
        // More than a blinking cursor: pixels off by more than a rounding. A chosen row is new when
        // the picture before did not show it chosen (the help the pointer brings up is no step).
        changed = m_lastShotName.empty() || m_lastShot.Width() != screen.Width() ||
                  m_lastShot.Height() != screen.Height() ||
                  (selectedRow >= 0 ? !ShowsRowSelected(m_lastShot, selectedRow)
                                    : zquitest::CountDifferent(screen, judged, m_lastShot, 0, 0, 16) > 60);
        if (always || (title && changed) || (stillThere && !stillThere()))
            break;
        // The window shows what the picture before showed: a few seconds for it to change.
        if (title && !changed && Now() - start >= 3.0)
            break;
    }
    std::error_code ec;
    if (!always && !(title && changed))
    {
        if (!title && required && shows)
            Check(false, "the window did not show \"" + name + "\" within " + std::to_string(int(until - start)) +
                             " s");
        else if (!title && required)
            Check(false, "the window does not show the title of state " + std::to_string(titleState) + " for \"" +
                             name + "\"");
        else if (!title && stillThere && !stillThere())
            Say("no picture of \"%s\": the window left it before showing it", name.c_str());
        else if (!title)
            Say("no picture of \"%s\": the window did not show it", name.c_str());
        else
            Say("no picture of \"%s\": the window shows what %s.png shows", name.c_str(), m_lastShotName.c_str());
        return;
    }
    char file[128];
    snprintf(file, sizeof(file), "%02d-step%s-%s", ++m_shotNumber, m_stepId.c_str(), name.c_str());
    for (char* p = file; *p; ++p)
        if (*p == ' ')
            *p = '_';
    if (!Check(Keep(screen, m_shots / (std::string(file) + ".png")), std::string("keeping ") + file + ".png"))
        return;
    m_lastShot = screen;
    m_lastShotName = file;
    Say("screenshot %s.png", file);
}

// The screen straight from the X server: a look takes milliseconds, where a picture through
// ImageMagick takes two programs' starts, so a state that lasts a moment is still seen.
bool CRoad::Look(CZQImage& screen)
{
    Display* displayP = m_session.GetDisplay();
    if (!displayP)
        return false;
    const int width = zquitest::CXSession::kWidth, height = zquitest::CXSession::kHeight;
    XImage* imageP = XGetImage(displayP, DefaultRootWindow(displayP), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!imageP)
        return false;
    screen.Reset(width, height);
    for (int y = 0; y < height; ++y)
    {
        uint8_t* rowP = screen.Row(y);
        for (int x = 0; x < width; ++x, rowP += 3)
        {
            const unsigned long pixel = XGetPixel(imageP, x, y);
            rowP[0] = static_cast<uint8_t>(pixel & 0xFF);
            rowP[1] = static_cast<uint8_t>((pixel >> 8) & 0xFF);
            rowP[2] = static_cast<uint8_t>((pixel >> 16) & 0xFF);
        }
    }
    XDestroyImage(imageP);
    return true;
}

// Keeps what a look saw as a PNG file (through a BMP file and ImageMagick's convert).
bool CRoad::Keep(const CZQImage& screen, const fs::path& png)
{
    const fs::path bmp = m_shots / "pending.bmp";
    if (!zqplatform::ZQSaveBmp(screen, bmp.string()))
        return false;
    zqplat::CPlatProcess convert;
    uint32_t code = 1;
    const bool ok = convert.Start(zquitest::FindProgram("convert"), zqplat::JoinCommandLine({bmp.string(), png.string()})) == 0 &&
                    convert.WaitForExit(30000) && convert.GetExitCode(code) && code == 0;
    std::error_code ec;
    fs::remove(bmp, ec);
    return ok;
}

void CRoad::Shot(const std::string& name, int titleState) { TakeShot(name, titleState, titleState != 0, nullptr); }

void CRoad::RowShot(const std::string& name, int row) { TakeShot(name, 7, false, nullptr, row); }

void CRoad::StateShot(int state)
{
    if (state == 3)
        return SelfUpdateShot();
    TakeShot(kStateNames[state < 12 ? state : 0], kTitles.count(state) ? state : 0, false, [&] {
        m_logP->Poll();
        return m_logP->State() == state;
    });
}

void CRoad::SelfUpdateShot()
{
    // The console types the banner and the versions, then the self-update's line ("Launcher patch
    // required...", "Launcher is up to date."): the first line of its third paragraph. The line is
    // whole once the console goes on below it, or when it has stayed the same for half a second
    // (the console types 50 characters a second). The window may have moved on to the restart or
    // the login meanwhile; the line stays on screen.
    int before = -1;
    double since = 0;
    auto shows = [&](const CZQImage& screen) {
        const auto paragraphs = ConsoleParagraphs(screen);
        if (paragraphs.size() < 3)
            return false;
        const int line = paragraphs[2][0];
        if (line != before)
            before = line, since = Now();
        return paragraphs.size() > 3 || paragraphs[2].size() > 1 || Now() - since >= 0.5;
    };
    m_logP->Poll();
    const long process = m_logP->WindowProcess();
    TakeShot(kStateNames[3], 0, true, [&] {
        m_logP->Poll();
        return !RunEnded() && m_logP->WindowProcess() == process;
    }, -1, shows, 30.0);
}

std::vector<std::vector<int>> CRoad::ConsoleParagraphs(const CZQImage& screen)
{
    // The console fills the place of the world list; its text is inset by 4 and 2 pixels. Lines
    // are a few empty pixel rows apart, paragraphs a line's height.
    const ZQPoint o = Origin();
    std::vector<std::vector<int>> paragraphs;
    int empty = 1000;
    for (int y = o.y + kListTop + 2; y < o.y + kListTop + kConsoleHeight - 2; ++y)
    {
        int text = 0;
        for (int x = o.x + kListLeft + 4; x < o.x + kListLeft + kListWidth - 4; ++x)
        {
            const auto c = screen.GetPixel(x, y);
            const int g = zqplatform::GetGValue(c);
            text += g > 100 && g > int(zqplatform::GetRValue(c)) + 40 && g > int(zqplatform::GetBValue(c)) + 40 ? 1 : 0;
        }
        if (text == 0)
        {
            ++empty;
            continue;
        }
        if (empty >= 8)
            paragraphs.push_back({});
        if (empty >= 2)
            paragraphs.back().push_back(0);
        paragraphs.back().back() += text;
        empty = 0;
    }
    return paragraphs;
}

// The window shows the title picture of the state (any picture when the state has none).
bool CRoad::ShowsTitle(const CZQImage& screen, int titleState)
{
    auto title = kTitles.find(titleState);
    if (title == kTitles.end())
        return true;
    CZQImage picture;
    if (!Check(zqplatform::LoadBitmapResource(title->second, picture), "title picture"))
        return false;
    const ZQPoint o = Origin();
    const ZQRect r = ZQRect::FromSize(o.x + 22, o.y + 13, picture.Width(), picture.Height());
    return zquitest::CountDifferent(screen, r, picture, -(o.x + 22), -(o.y + 13), 24) <=
           picture.Width() * picture.Height() / 50;
}

// The selection's blue (with its white text) across the row; the help pop-up that the pointer
// brings up may hide more than half of it. Other rows show no blue at all.
bool CRoad::ShowsRowSelected(const CZQImage& screen, int row)
{
    const ZQPoint o = Origin();
    const int y = o.y + kListTop + kListHeader + row * kListRowHeight + kListRowHeight / 2;
    int blue = 0, all = 0;
    for (int x = o.x + kListLeft + 2; x < o.x + kListLeft + kListWidth - 2; ++x, ++all)
        blue += zqplatform::GetBValue(screen.GetPixel(x, y)) > 200 ? 1 : 0;
    return blue * 4 >= all;
}

// The window sits where the fade put it: the middle of the screen.
ZQPoint CRoad::Origin()
{
    CZQImage fade;
    zqplatform::LoadBitmapResource(186, fade);
    return {(zquitest::CXSession::kWidth - fade.Width()) / 2, (zquitest::CXSession::kHeight - fade.Height()) / 2};
}

bool CRoad::Activate(const std::string& name)
{
    return m_session.XDoTool("search --sync --onlyvisible --name " + name + " windowactivate --sync");
}

bool CRoad::Key(const std::string& keys) { return Activate() && m_session.XDoTool("key --delay 40 " + keys); }

bool CRoad::Type(const std::string& text) { return Activate() && m_session.XDoTool("type --delay 30 " + text); }

bool CRoad::Click(int x, int y)
{
    // From a corner first: a synchronous move to where the pointer already is waits for a move
    // that never comes.
    const ZQPoint o = Origin();
    return m_session.XDoTool("mousemove 0 0 sleep 0.05 mousemove --sync " + std::to_string(o.x + x) + " " +
                             std::to_string(o.y + y) + " click 1");
}

// ---- Pieces shared by the runs -------------------------------------------------------------------

bool CRoad::AcceptTerms()
{
    if (!WaitState(2))
        return false;
    // The page shows once it has loaded.
    if (m_browser)
        Settle(2500);
    Shot("terms", 2);
    // The main button accepts; the self-update follows.
    if (!Check(Click(339 + 40, 324 + 15), "clicking Accept") || !WaitState(3))
        return false;
    SelfUpdateShot();
    return true;
}

// In the login state (6): the name and the password, typed.
bool CRoad::TypeLogin()
{
    // The console types out what the window printed before its prompt, at 50 characters a second:
    // the prompt is there once its paragraph (after the self-update's) stops growing. Only the
    // blinking cursor changes it then.
    CZQImage screen;
    int before = -1;
    double since = Now();
    zquitest::WaitFor(
        [&] {
            Settle(80);
            if (!Look(screen))
                return false;
            const auto paragraphs = ConsoleParagraphs(screen);
            const int last = paragraphs.size() >= 4 ? paragraphs.back().back() : -1;
            if (last < 0 || std::abs(last - before) > 25)
                before = last, since = Now();
            return last > 0 && Now() - since >= 0.4;
        },
        20000);
    Shot("login prompt", 6);
    return Check(Type("player") && Key("Return") && Type("secret") && Key("Return"), "typing the login");
}

// The game patch (state 8), the post-fix pass (9), up to date (11); the folder then holds the version.
bool CRoad::PatchedTo(const Tree& version, const char* name)
{
    if (!WaitState(8, 60000))
        return false;
    // The bars move while the pass runs: a few pictures of it.
    for (int i = 0; i < 3 && m_logP->State() == 8; ++i)
    {
        TakeShot("patching " + std::to_string(i + 1), 8, false, [&] {
            m_logP->Poll();
            return m_logP->State() == 8;
        });
        Settle(250);
        m_logP->Poll();
    }
    if (!WaitState(11, 90000))
        return false;
    Settle(500);
    Shot("up to date", 11);
    int wrong = 0;
    for (const auto& [file, content] : version)
        if (ReadText(m_player / file) != content && ++wrong <= 3)
            Check(false, file + " differs from the game " + name);
    Check(ReadText(m_player / "data/fix.dat") == "fixed\n", "the post-fix pass did not bring data/fix.dat");
    if (wrong == 0)
        Say("the folder holds the game %s (%zu files) and the post-fix file", name, version.size());
    return wrong == 0;
}

// The world list shows the characters first by name (Aldric, then Brenna), then the free slots; it
// selects the first row of the world played last, or the first row.
bool CRoad::ChooseAndPlay(bool deleteFirst)
{
    if (!WaitState(7))
        return false;
    Settle(500);
    Shot("world list", 7);
    if (deleteFirst)
    {
        // Aldric, then Delete; the question is answered Yes.
        if (!Check(ClickListRow(0), "clicking Aldric's row"))
            return false;
        Settle(300);
        RowShot("Aldric chosen", 0);
        const int boxesBefore = VisibleWindows("^Quellmark$");
        if (!Check(Click(339 + 40, 379 + 15), "clicking Delete") ||
            !Check(zquitest::WaitFor([&] { return VisibleWindows("^Quellmark$") > boxesBefore; }, 20000),
                   "no question before the delete"))
            return false;
        Settle(300);
        Shot("delete question");
        // No is the default: the focus goes back to Yes.
        if (!Check(m_session.XDoTool("key --delay 100 shift+Tab Return"), "answering Yes"))
            return false;
        if (!Check(zquitest::WaitFor([&] { return m_serversP->MarginObserved().deleteRequests >= 1; }, 30000),
                   "the margin server got no delete"))
            return false;
        Check(m_serversP->MarginObserved().lastCharacterId == 1001, "the delete was not Aldric's");
        Settle(800);
        Shot("Aldric deleted", 7);
        Say("Aldric deleted on the margin server; the list shows Brenna first");
        if (!Check(ClickListRow(0), "clicking Brenna's row"))
            return false;
        Settle(300);
        RowShot("Brenna chosen", 0);
    }
    // Otherwise Brenna, played last, is chosen already: the world list's picture shows her so.
    return Check(Key("Return"), "pressing Enter to play");
}

// The middle of a row of the real list: its header, then rows of the list font's height.
bool CRoad::ClickListRow(int row)
{
    return Click(kListLeft + 100, kListTop + kListHeader + row * kListRowHeight + kListRowHeight / 2);
}

// Visible windows whose title matches the pattern.
int CRoad::VisibleWindows(const std::string& pattern)
{
    const std::string command = zquitest::FindProgram("xdotool") + " search --onlyvisible --name " +
                                zqroad::ShellQuote(pattern) + " 2>/dev/null";
    FILE* pipeP = popen(command.c_str(), "r");
    if (!pipeP)
        return 0;
    int lines = 0;
    char line[256];
    while (fgets(line, sizeof(line), pipeP))
        ++lines;
    pclose(pipeP);
    return lines;
}

// ---- Steps ---------------------------------------------------------------------------------------

bool CRoad::SelfUpdate()
{
    if (!Check(StartRun({}), "starting launcher.exe"))
        return false;
    // The first start copies itself to zorvan.exe, starts it and ends; the clone opens the window.
    if (!WaitWindowProcess(0, 60000))
        return Check(false, "no launcher window came: " + RunOutput());
    m_firstClone = m_logP->WindowProcess();
    Check(fs::exists(m_player / "zorvan.exe"), "the clone zorvan.exe was not made");
    Settle(400);
    Shot("fade");
    // Enter skips the fade to the terms.
    Key("Return");
    if (!AcceptTerms())
        return false;
    if (!WaitState(4, 60000))
        return false;
    Shot("restart", 4);
    Say("the clone (process %d) went through the states %s", CLauncherLog::PidOf(m_firstClone),
        StatesText(m_logP->States(m_firstClone)).c_str());
    // After the countdown the clone starts the new launcher.exe, which clones itself again.
    bool started = WaitWindowProcess(m_firstClone, 60000);
#if defined(__SANITIZE_ADDRESS__)
    // While the leak checker runs in an ending process, its tracer is a second task of the same
    // program: a new launcher that looks then counts the ending clone twice and refuses to run as a
    // second instance. The player's answer is to start it again.
    if (!started && Contains(RunOutput(), "Only one instance of the game can be running.") && WaitRunEnd(30000))
    {
        Say("the new launcher took the clone's leak check for a second instance: started again");
        started = StartRun({}) && WaitWindowProcess(m_firstClone, 60000);
    }
#endif
    if (!Check(started, "the new launcher did not start: " + RunOutput()))
        return false;
    const std::string installed = ReadText(m_player / "launcher.exe");
    Check(installed == m_launcherNew.at("launcher.exe"), "launcher.exe is not the published 1.1p");
    Check(IsExecutable(m_player / "launcher.exe"), "the new launcher.exe is not executable");
    Check(ReadText(m_player / "zorvan.exe") == installed, "the new clone is not a copy of the new launcher.exe");
    Check(ReadText(m_player / "vlck.zqb") == m_launcherNew.at("vlck.zqb"), "vlck.zqb is not 1.1");
    Check(IsExecutable(m_player / "scathel.exe"), "the update did not bring an executable scathel.exe");
    int patches = 0;
    for (const std::string& line : m_serversP->PatchRequests())
        patches += Contains(line, "/mendrel/") && (Contains(line, ".rtp ") || Contains(line, ".z ")) ? 1 : 0;
    Say("launcher.exe is now 1.1p (%d files fetched), executable, and runs as process %d", patches,
        CLauncherLog::PidOf(m_logP->WindowProcess()));
    return m_stepFailures == 0;
}

bool CRoad::FadeAndTerms()
{
    // The fade plays over the desktop; this time it runs to its end.
    Settle(600);
    Shot("fade");
    if (!AcceptTerms() || !WaitState(6))
        return false;
    const auto states = m_logP->States(m_logP->WindowProcess());
    Check(states == std::vector<int>({1, 2, 3, 6}), "the new launcher's states were " + StatesText(states) +
                                                        ", not 1 2 3 6 (fade, terms, current, login)");
    return true;
}

bool CRoad::Login()
{
    // Nothing of the game is there yet.
    Check(!fs::exists(m_player / "client.dll") && !fs::exists(m_player / "glck.zqb"), "the game was there before");
    // The login is through when the window moves on to the game patch.
    if (!TypeLogin() || !Check(zquitest::WaitFor(
                                   [&] {
                                       m_logP->Poll();
                                       const auto& states = m_logP->States(m_logP->WindowProcess());
                                       return std::find(states.begin(), states.end(), 8) != states.end();
                                   },
                                   60000),
                               "the login did not go through"))
        return false;
    const auto auth = m_serversP->AuthObserved();
    Check(auth.username == "player", "the auth server saw the account \"" + auth.username + "\"");
    const auto logins = m_serversP->OperatorLogins();
    Check(!logins.empty() && logins.back().userName == "player" && logins.back().password == "secret",
          "the operator service did not log \"player\" in");
    Check(!logins.empty() && !auth.sessionId.empty() && auth.sessionId == logins.back().sessionId,
          "the auth server did not get the operator service's session id");
    Check(fs::exists(m_player / "quendal_login"), "no first-login marker");
    if (!logins.empty())
        Say("the operator service logged \"player\" in; the auth server took its session id %s",
            logins.back().sessionId.c_str());
    return m_stepFailures == 0;
}

bool CRoad::FirstPatch() { return PatchedTo(m_game1, "1.0"); }

bool CRoad::WorldList() { return Check(Key("Return"), "continuing from the up-to-date screen") && ChooseAndPlay(true); }

bool CRoad::ClientAndExit()
{
    // options.cfg is missing: the settings detection runs before the game.
    if (!Check(Activate("\"AutoSet Detail\""), "the settings detection dialog did not show"))
        return false;
    if (!Check(zquitest::WaitFor([&] { return fs::exists(m_player / "options.cfg"); }, 30000),
               "the settings detection wrote no options.cfg"))
        return false;
    Settle(500);
    Shot("settings detected");
    // Keys go through the X test extension: a key sent to a window found by a search arrives as a
    // synthetic event, which the toolkit ignores.
    Check(Activate("\"AutoSet Detail\"") && m_session.XDoTool("key Return"), "continuing from the settings dialog");
    if (!Check(WaitRunEnd(90000), "the launcher did not end"))
        return false;
    uint32_t code = 99;
    Check(m_run.GetExitCode(code) && code == 0, "the run ended with status " + std::to_string(code));

    const std::string client = ReadText(m_player / "client-standin.log");
    for (const char* fact : {"slot64 Brightwater", "slot56 Brenna", "event 18", "event 24",
                             "slot62 name=Brenna constant=4096 id=1002", "hook4 message=100", "term"})
        Check(Contains(client, std::string(fact) + "\n"), std::string("the client's log lacks \"") + fact + "\"");
    Check(!Contains(client, "fail "), "the client failed: " + client);
    const auto margin = m_serversP->MarginObserved();
    Check(margin.loadRequests >= 1 && margin.lastCharacterId == 1002, "the margin server loaded no Brenna");
    Check(margin.clientIsPatched, "the margin server was not told the client is patched");
    Check(margin.lastAddress.rfind("127.0.0.3", 0) == 0, "Brenna was not loaded on Brightwater's address");
    Check(!m_serversP->OperatorPlays().empty(), "the operator service granted no play session");
    Say("the client loaded Brenna over the margin server at %s (%zu bytes of her) and ended",
        margin.lastAddress.c_str(), margin.characterBytesSent);

    const std::string errors = ReadText(m_player / "LauncherErrors.txt");
    const size_t closed = errors.find("Done waiting for event# 15, result = OK");
    const size_t engine = errors.find("TCP engine deleted");
    const size_t mediator = errors.find("login mediator terminated");
    Check(closed != std::string::npos && engine != std::string::npos && mediator != std::string::npos &&
              closed < engine && engine < mediator,
          "the exit step did not close the links, then the engine, then the mediator");
    Check(fs::exists(m_player / "DXDiagOutput.txt"), "no DirectX diagnostic file");
    for (const auto& entry : fs::directory_iterator(m_player))
        Check(entry.path().extension() != ".dmp", "a crash dump: " + entry.path().filename().string());
    const std::string output = RunOutput();
    Check(!Contains(output, "runtime error:") && !Contains(output, "AddressSanitizer"), "checker findings: " + output);
    Say("the exit step closed the margin link, then the engine, then the login mediator");
    return m_stepFailures == 0;
}

bool CRoad::SecondPatch()
{
    std::string why;
    // The post-fix folder follows the game's version: a pass against a lower version is refused.
    if (!Check(m_serversP->Publish("", {{"1.0", m_game1}, {"2.0", m_game2}}, why), why) ||
        !Check(m_serversP->Publish("postfix", {{"1.0", m_postFix}, {"2.0", m_postFix}}, why), why))
        return false;
    Say("published the game 2.0 beside 1.0, and the post-fix 2.0");
    std::vector<std::string> words;
#if !defined(__SANITIZE_ADDRESS__)
    // This time the client faults as it ends.
    words = {"+ClientStandIn", "crash-term"};
#endif
    fs::remove(m_player / "client-standin.log");
    fs::remove(m_player / "run-output.txt");
    const long before = m_logP->WindowProcess();
    if (!Check(StartRun(words), "starting launcher.exe again") || !WaitWindowProcess(before, 60000))
        return Check(false, "no launcher window came: " + RunOutput());
    Settle(400);
    Shot("fade");
    if (!AcceptTerms() || !WaitState(6) || !TypeLogin() || !PatchedTo(m_game2, "2.0"))
        return false;
    Check(!fs::exists(m_player / "data/maps/map11.dat"), "a file 2.0 removed is still there");
    int patches = 0;
    for (const std::string& line : m_serversP->PatchRequests())
        patches += Contains(line, ".rtp ") && !Contains(line, "/mendrel/") ? 1 : 0;
    Check(patches > 0, "the game came to 2.0 without a binary patch");
    Say("%d binary patches fetched for the game", patches);
    return m_stepFailures == 0;
}

bool CRoad::CrashReport()
{
#if defined(__SANITIZE_ADDRESS__)
    Skip("the address checker takes the client's fault before the crash handler: the second run plays to its end",
         true);
    if (!Check(Key("Return"), "continuing") || !ChooseAndPlay(false))
        return false;
    return Check(WaitRunEnd(90000), "the launcher did not end");
#else
    if (!Check(Key("Return"), "continuing from the up-to-date screen") || !ChooseAndPlay(false))
        return false;
    // The client faults in its last call: the crash handler writes the dump and starts the reporter.
    if (!Check(Activate("\"Quellmark Scathel\""), "the crash reporter did not show: " + RunOutput()))
        return false;
    for (const auto& entry : fs::directory_iterator(m_player))
        if (entry.path().extension() == ".dmp")
        {
            m_dumpName = entry.path().filename().string();
            m_dumpBytes = ReadText(entry.path());
        }
    if (!Check(!m_dumpName.empty(), "no crash dump was written"))
        return false;
    Say("crash dump %s (%zu bytes); the crash reporter runs", m_dumpName.c_str(), m_dumpBytes.size());
    Shot("crash reporter");
    const std::string description = "I loaded Brenna on Brightwater and the game fell over as it closed.";
    Check(m_session.XDoTool("type --delay 15 \"" + description + "\""), "typing the description");
    Shot("description typed");
    Check(m_session.XDoTool("search --sync --onlyvisible --name \"Quellmark Scathel\" windowactivate --sync %1 "
                            "mousemove --window %1 236 267 click 1"),
          "clicking Submit");
    if (!Check(WaitRunEnd(90000), "the crash reporter did not end"))
        return false;

    auto requests = m_serversP->Crash().Requests();
    if (!Check(requests.size() == 1, std::to_string(requests.size()) + " uploads, not 1"))
        return false;
    const zqcrashpeer::Request& r = requests[0];
    Check(r.m_authOk && r.m_complete && r.m_multipartOk, "the upload was not whole, or its credentials or form wrong: " +
                                                             r.m_multipartError);
    if (!Check(r.m_parts.size() == 4, std::to_string(r.m_parts.size()) + " form parts, not 4"))
        return false;
    const size_t prefix = strlen("Qorl_Launcher_");
    const std::string version = m_dumpName.substr(prefix, m_dumpName.find("_crash_") - prefix);
    Check(r.m_parts[0].m_name == "username" && r.m_parts[0].m_data == "player",
              "the report names the account \"" + r.m_parts[0].m_data + "\", not \"player\"");
    Check(r.m_parts[1].m_name == "appname" && r.m_parts[1].m_data == "launcher", "the appname part");
    Check(r.m_parts[2].m_name == "appversion" && r.m_parts[2].m_data == version,
          "the appversion part is \"" + r.m_parts[2].m_data + "\", not \"" + version + "\"");
    Check(r.m_parts[3].m_name == "userfile" && r.m_parts[3].m_filename == "ignore", "the userfile part");
    WriteText(m_work / "report.zip", r.m_parts[3].m_data);
    std::vector<SZipMember> members;
    if (!Check(ReadZip(m_work / "report.zip", members), "the archive cannot be read") ||
        !Check(members.size() == 4, std::to_string(members.size()) + " archive members, not 4"))
        return false;
    // The dumps as handed over, the description, then the diagnostic report the game start wrote.
    Check(members[0].m_name == ".\\" + m_dumpName && members[0].m_data == m_dumpBytes,
          "member 1 is not the crash dump: " + members[0].m_name);
    // Qorl_Launcher_<version>_crash_<n>.dmp goes with LauncherErrors_<n>.txt.
    const size_t number = m_dumpName.rfind('_') + 1;
    const std::string logCopy = "LauncherErrors_" + m_dumpName.substr(number, m_dumpName.size() - 4 - number) + ".txt";
    Check(members[1].m_name == ".\\" + logCopy && Contains(members[1].m_data, "CLauncher::SetState(): state 7"),
          "member 2 is not the error log's copy: " + members[1].m_name);
    Check(members[2].m_name == ".\\" + m_dumpName + ".txt" && members[2].m_data == description,
          "member 3 is not the description: " + members[2].m_name + " \"" + members[2].m_data + "\"");
    Check(members[3].m_name == "DXDiagOutput.txt" && members[3].m_data == ReadText(m_player / "DXDiagOutput.txt"),
          "member 4 is not the diagnostic report: " + members[3].m_name);
    for (const auto& m : members)
        Say("archive member %s (%zu bytes)", m.m_name.c_str(), m.m_data.size());
    Check(!fs::exists(m_player / m_dumpName), "the reported dump is still there");
    Check(Contains(ReadText(m_player / "scathel.log"), "Upload succeeded!"), "scathel.log has no success");
    Say("the crash server accepted the report; the dump is gone from the folder");
    return m_stepFailures == 0;
#endif
}

// ---- The road ------------------------------------------------------------------------------------

int CRoad::Run()
{
    m_start = Now();
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "import", "convert"})
        if (zquitest::FindProgram(tool).empty())
        {
            std::printf("road: skipped: %s is not installed\n", tool);
            return 77;
        }
    if (!zqpeers::CNginxServer::Available())
    {
        std::printf("road: skipped: nginx is not installed\n");
        return 77;
    }
    std::printf("[%6.1f s] setup: publish, serve, start the servers and a private X server\n", 0.0);
    std::string why = m_session.Start();
    if (!why.empty() || !Setup(why))
    {
        std::printf("           FAILED: %s\nroad: 0 passed, 1 failed, 0 skipped\n", why.c_str());
        Teardown();
        return 1;
    }
    std::printf("           the player's folder %s holds launcher.exe, p_dlls/, fonts/ and autoexec.cfg%s\n",
                m_player.c_str(), m_isolated ? "" : " (no private hosts file: the worlds cannot be reached)");
    std::printf("           screenshots go to %s\n", m_shots.c_str());

    Step("1", "the launcher clones itself and the clone updates the launcher", [&] { return SelfUpdate(); });
    Step("2", "the new launcher's fade and terms, accepted", [&] { return FadeAndTerms(); });
    Step("3", "the login typed into the console, through the operator service and the auth server",
         [&] { return Login(); });
    Step("4a", "the game patched from nothing to 1.0, and the post-fix pass", [&] { return FirstPatch(); });
    Step("5", "the world and character list: a character deleted, another chosen, Play", [&] { return WorldList(); });
    Step("6", "the settings detection, the game client loads the character and ends, the exit step",
         [&] { return ClientAndExit(); });
    Step("4b", "a second run: fade, terms, login, the game patched from 1.0 to 2.0", [&] { return SecondPatch(); });
    Step("7", "the client crashes as it ends: the dump, the crash reporter, a description, the upload",
         [&] { return CrashReport(); });

    Teardown();
    std::printf("[%6.1f s] screenshots in %s\n", Now() - m_start, m_shots.c_str());
    std::printf("road: %d passed, %d failed, %d skipped\n", m_passed, m_failed, m_skipped);
    std::error_code ec;
    if (m_failed == 0)
        fs::remove_all(m_work, ec);
    else
        std::printf("kept %s\n", m_work.c_str());
    return m_failed == 0 ? 0 : 1;
}

} // namespace

namespace {

const char kUsage[] = "usage: zqroad [--help]\n";

void Help()
{
    std::printf(
        "%s\n"
        "Runs the whole road of launcher.exe as a player meets it, through the built programs: publishes\n"
        "a launcher update and two game versions with zq_publish, serves them with nginx on loopback,\n"
        "runs the fake auth, margin, operator and crash-report servers, and drives launcher.exe from a\n"
        "folder that holds only the launcher and its configuration, under a private Xvfb with openbox,\n"
        "typing and clicking with xdotool: the self-update, the terms, the login, the game patched to\n"
        "1.0, the world list, the game client, a second run patched to 2.0 whose client crashes into the\n"
        "crash reporter, and the report's upload.\n"
        "\n"
        "Prints each step with its start time, what it checked and how long it took, then\n"
        "\"road: N passed, N failed, N skipped\". Keeps a screenshot of every state the window shows in\n"
        "$ZQ_BINARY_DIR/artefacts/road (the pictures of an earlier run there are removed first); its\n"
        "working folder under $TMPDIR (or /tmp) is removed when every step passed, kept otherwise.\n"
        "\n"
        "Options:\n"
        "  --help   this text\n"
        "Environment:\n"
        "  ZQ_GAME_DIR, ZQ_SOURCE_DIR, ZQ_BINARY_DIR  the installation tree, the source and the build\n"
        "                                             folders (CTest and scripts/demo set them)\n"
        "  ZQROAD_BROWSER=1   the terms and the patch notes in the embedded browser\n"
        "Exit status: 0 when every step passed, 1 when one failed, 2 for a wrong command line, 77 when\n"
        "this machine cannot show windows (no Xvfb, openbox, xdotool, ImageMagick or nginx).\n",
        kUsage);
}

} // namespace

int main(int argc, char** argv)
{
    // The command line is read before anything starts: a wrong one creates and removes nothing.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            Help();
            return 0;
        }
        std::fprintf(stderr, "zqroad: %s %s\n%szqroad --help says what it does.\n",
                     arg.rfind("-", 0) == 0 ? "unknown option" : "unexpected argument", arg.c_str(), kUsage);
        return 2;
    }
    CRoad road;
    return road.Run();
}
