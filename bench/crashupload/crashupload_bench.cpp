// Packs and uploads 100 MB of crash dumps to the crash server on 127.0.0.1, through the crash
// reporter's upload thread and, as the baseline, with "zip -6" then "curl -F"; the two take turns in
// paired rounds (which goes first alternates) and the ratio is the median of the rounds' own ratios.
// Ours runs in a child process that also reports its peak memory above its idle size. The ratio
// (ours / baseline time) is the last line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/common/opensslbaseline.h"
#include "scathel/scathelvars.h"
#include "scathel/uploadthread.h"
#include "bench/common/benchargs.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"

namespace fs = std::filesystem;

namespace {

// One binary plays two parts: run plainly it is the parent, which writes the dumps, starts the
// server and times the rounds; run with --ours it is the child, which makes one upload and reports
// on standard output. Parent and child share no memory, so the child finds the dumps by fixed
// names in the working directory it inherits and learns the port from its argument. The parent
// parses the child's line, pairs its seconds with the baseline's and stops at the first side that
// fails. The server outlives all rounds and is told to end by the closing of its standard input.
constexpr int kDumps = 4;
// Each dump's size: a quarter of the megabytes asked for (25 MB by default).
size_t g_DumpSize = 25u * 1024u * 1024u;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the match cover the whole field name. A line such as "VmRSS:   5120 kB"
    // gives 5120, since atol skips the blanks and stops at the unit; a field that is not found
    // gives -1.
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// Dump-like content: runs of small integers and pointers between stretches of noise, which
// deflate shrinks to about half.
void WriteDumps(const fs::path& dir)
{
    // The fixed seed gives the same bytes on every run, so the archive work can be compared
    // between runs.
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(1 << 16);
    for (int d = 0; d < kDumps; ++d)
    {
        std::ofstream out(dir / ("launcher_" + std::to_string(d + 1) + ".dmp"), std::ios::binary);
        // Writes whole blocks of 65536 words, 512 KiB each; the default 25 MB is exactly 50 of
        // them.
        for (size_t written = 0; written < g_DumpSize; written += block.size() * 8)
        {
            // The kind of content changes every 64 words (512 bytes): words 0 to 63 are
            // pointer-like values, multiples of 16 within a 64 KiB range, words 64 to 127 are
            // random, and so on.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = (i / 64) % 2 ? random() : 0x00007f0000000000ull + (random() % 4096) * 16;
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
}

// Stands in for the reporter's side of the upload: it hands the thread its file names and turns
// the completion call into something Wait can block on. It must outlive the thread, which is given
// its address.
class COwner : public IUploadOwner
{
public:
    const std::vector<std::string>& GetDumpFiles() const override { return m_dumps; }
    const std::string& GetDescriptionPath() const override { return m_description; }
    void PostStatus(uint32_t) override {}
    void PostUploadComplete(int result, CUploadThread*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_result = result;
        m_changed.notify_all();
    }
    int Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate tests the stored result, so a completion posted before Wait is entered is
        // not lost. It relies on results being zero or more, with -1 meaning not finished yet.
        m_changed.wait(lock, [&] { return m_result >= 0; });
        return m_result;
    }
    std::vector<std::string> m_dumps;
    std::string m_description;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_result = -1;
};

// The child: one upload of the dumps in the working directory; prints "seconds peak-kB-above-idle".
int RunOurs(const std::string& port)
{
    g_CrashDumpServerVar.SetValue(("127.0.0.1:" + port).c_str());
    g_UsernameVar.SetValue("bench");
    // Uploaded dumps stay for the next run.
    g_DeleteUploadedCrashDumpsVar.SetValue(false);
    // /dev/null is not a directory, so no path below it can exist and no dump can be moved there.
    g_CrashDumpMoveDirVar.SetValue("/dev/null/none");
    COwner owner;
    for (int d = 0; d < kDumps; ++d)
        owner.m_dumps.push_back("launcher_" + std::to_string(d + 1) + ".dmp");
    // Read before the upload thread object exists, so what that object allocates counts towards
    // the peak.
    const long idleKb = StatusKb("VmRSS");
    CUploadThread thread(&owner);
    const auto start = std::chrono::steady_clock::now();
    thread.Start(ZQTHREAD_PRIORITY_NORMAL);
    const int result = owner.Wait();
    // The completion result arrives before the thread has ended; joining it here puts its last
    // work inside the measured time and ends it before owner goes away.
    thread.Wait();
    const double seconds = Seconds(start, std::chrono::steady_clock::now());
    // VmHWM is the highest resident size of the whole process life. A fresh child for each round
    // keeps one round's peak out of the next.
    std::printf("%d %.3f %ld\n", result, seconds, StatusKb("VmHWM") - idleKb);
    return result == UPLOADRESULT_SUCCESS ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Packs and uploads 100 MB of crash dumps to the crash server (zq_crashserver) on 127.0.0.1 through\n"
        "the crash reporter's archive and upload thread, and, as the baseline in the same run, with\n"
        "\"zip -6\" then \"curl -F\"; the two take turns in paired rounds, which goes first alternating.\n"
        "Ours runs in a child process that also reports its peak memory above its idle size. The ratio\n"
        "ours / baseline time, the median of the rounds' own ratios, is the last line.",
        {{"--ours", "PORT", "(the benchmark's own child) run our side alone against the server on PORT"},
         {"--rounds", "N", "paired rounds (default 5)"},
         {"--megabytes", "N", "megabytes of dumps, in four files (default 100)"}});
    // Must come before the set-up below: the child uses the parent's dumps and server and makes
    // none of its own.
    if (args.Has("--ours"))
        return RunOurs(args.Text("--ours").c_str());
    const int rounds = static_cast<int>(args.Integer("--rounds", 5, 1));
    // The default gives 100 * 1048576 / 4 = 26214400 bytes a file.
    g_DumpSize = static_cast<size_t>(args.Integer("--megabytes", 100, 1)) * 1024u * 1024u / kDumps;

    char tmpl[] = "/tmp/crashuploadbenchXXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const fs::path dir = tmpl;
    fs::create_directories(dir / "bodies");
    WriteDumps(dir);

    // The server writes bodies to files so it holds no upload in memory.
    int toServer[2], fromServer[2];
    if (pipe(toServer) != 0 || pipe(fromServer) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0)
    {
        dup2(toServer[0], 0);
        dup2(fromServer[1], 1);
        // The server must not keep its own copy of the write end, or its standard input would
        // never reach end of file.
        close(toServer[1]);
        close(fromServer[0]);
        execl(ZQ_CRASHSERVER_PATH, ZQ_CRASHSERVER_PATH, "--body-dir", (dir / "bodies").c_str(),
              "--until-stdin-closes", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toServer[0]);
    // With the parent's copy of the write end closed, a server that dies before printing its port
    // gives end of file below instead of a read that blocks for good.
    close(fromServer[1]);
    FILE* serverOut = fdopen(fromServer[0], "r");
    unsigned port = 0;
    if (!serverOut || std::fscanf(serverOut, "port %u", &port) != 1)
    {
        std::fprintf(stderr, "the crash server did not start\n");
        return 1;
    }
    const std::string portText = std::to_string(port);
    const std::string url = "http://127.0.0.1:" + portText + "/cgi-bin/crashdumpupload.py";
    // The zip command, base.zip and the child all use names relative to this directory.
    fs::current_path(dir);
    std::string files;
    for (int d = 0; d < kDumps; ++d)
        files += " launcher_" + std::to_string(d + 1) + ".dmp";

    zqbench::CPairedRounds paired;
    long peakKb = 0;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round)
    {
        double baseSeconds = 0, oursSeconds = 0;
        auto clearBodies = [&] {
            // Received bodies are not kept between runs.
            for (const auto& entry : fs::directory_iterator(dir / "bodies"))
                fs::remove(entry.path());
        };
        auto baseline = [&] {
            // zip adds to an archive that already exists, so a leftover would change the work
            // done.
            fs::remove("base.zip");
            const auto start = std::chrono::steady_clock::now();
            // curl runs only if zip succeeded. Its exit status is 0 even for an HTTP error, so the
            // printed status code is compared instead.
            const bool done = std::system(("zip -6 -q base.zip" + files).c_str()) == 0 &&
                              zqbench::Capture("curl -s -o /dev/null -w '%{http_code}' -u kelp:kelp -F username=bench "
                                               "-F appname=launcher -F appversion=1.0 -F userfile=@base.zip " + url) ==
                                  "200";
            // The clock stops before the clean-up, which is no part of the upload.
            baseSeconds = Seconds(start, std::chrono::steady_clock::now());
            fs::remove("base.zip");
            clearBodies();
            return done;
        };
        auto ours = [&] {
            // The link is resolved to an absolute path, which still works after the change of
            // directory.
            const std::string out = zqbench::Capture(std::string("'") + fs::read_symlink("/proc/self/exe").string() +
                                                     "' --ours " + portText);
            int result = -1;
            long kb = 0;
            // The child times itself, so its start and set-up are not counted. "0 1.250 20480"
            // means result 0, 1.25 s and 20480 kB, printed at the end as 20.0 MB.
            const bool done = std::sscanf(out.c_str(), "%d %lf %ld", &result, &oursSeconds, &kb) == 3 && result == 0;
            peakKb = std::max(peakKb, kb);
            clearBodies();
            return done;
        };
        // Round 0 runs ours first, round 1 the baseline. A failure of the first side skips the
        // second, and only complete pairs are added.
        ok = zqbench::TakeTurns(round, ours, baseline);
        if (ok)
            paired.Add(oursSeconds, baseSeconds);
    }
    // This end of file tells the server to stop, so it has to come before waitpid, which would
    // otherwise wait for ever.
    close(toServer[1]);
    int status;
    waitpid(server, &status, 0);
    fs::current_path("/");
    fs::remove_all(dir);
    if (!ok)
    {
        std::fprintf(stderr, "an upload failed\n");
        return 1;
    }
    const double mb = kDumps * g_DumpSize / 1048576.0;
    std::printf("baseline zip -6 + curl -F: %.3f s for %.0f MB (median)\n", paired.MedianBaseline(), mb);
    std::printf("scathel archive + upload: %.3f s for %.0f MB (median), peak %.1f MB above idle (goal <= 64)\n",
                paired.MedianOurs(), mb, peakKb / 1024.0);
    std::printf("load average %s; %zu paired rounds, the sides taking turns\n", zqbench::LoadAverage().c_str(),
                paired.Rounds());
    std::printf("each round's scathel / baseline time: %s\n", paired.RatiosText().c_str());
    std::printf("ratio (scathel / baseline time, median of paired rounds; goal <= 1.2): %.2f\n",
                paired.MedianRatio());
    return 0;
}
