// Three whole runs of the library against nginx on 127.0.0.1, each beside its bound:
//  1. A patch run from version A to B of a tree (binary patches for changed files, compressed
//     files for new ones) against fetching the same files with one curl process and applying
//     them with our patch applier and uncompressor, with nothing else.
//  2. Full checks (a recovery run hashing every file, all up to date) of a large tree and of 4,000
//     small files against `openssl dgst -ripemd160` over the same files.
//  3. A patch run of one generated 272 MiB file against fetching its patch with curl and applying
//     it with our applier alone, each in a child process whose peak resident memory (above what
//     it inherited) is reported; curl's own memory is not counted.
// The two sides take turns in rounds (which goes first alternates); each comparison's ratio
// (ours / bound) is the median of its rounds' ratios, and the ratios are the last lines. Goals: A to B within 1.3x, full check within 1.1x, the large file within 1.15x
// with a peak of at most the applier's own plus 64 MB.
// "patch" runs only the first comparison, "check" only the second, "large" only the third.
#include "mendrel/mendrel.h"
#include "mendrel/mendrelz.h"
#include "mendrel/rtpatch.h"
#include "outside/patchformat/patchformat.h"
#include "peers/patchserver/nginxharness.h"
#include "peers/patchserver/publisher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "bench/common/benchargs.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Half text-like (patches and compresses well), half random.
std::string Content(std::mt19937_64& rng, size_t size)
{
    static const char* words[] = {"unit ", "tile ", "map ", "zorvan ", "sound ", "\n", "data ", "0x7f "};
    std::string s;
    s.reserve(size);
    while (s.size() < size / 2)
        s += words[rng() % 8];
    while (s.size() < size)
        s += static_cast<char>(rng());
    s.resize(size);
    return s;
}

std::string Mutate(std::mt19937_64& rng, std::string s)
{
    for (int k = 0; k < 4; ++k) {
        size_t at = s.empty() ? 0 : rng() % s.size();
        s.insert(at, Content(rng, 32 + rng() % 2000));
    }
    return s;
}

bool Run(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

CMendrelInfo Info(const std::string& target, const std::string& url, uint32_t options)
{
    CMendrelInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.productCode = "Qorl";
    info.targetDir = target.c_str();
    info.urlBase = url.c_str();
    info.options = options;
    return info;
}

zqpeers::CPublishedFile Listed(const std::string& name, const std::string& content)
{
    zqpeers::CPublishedFile f;
    f.m_name = name;
    f.m_len = content.size();
    f.m_digest = zqpeers::Ripemd160Hex(content);
    f.m_lenZ = static_cast<int64_t>(content.size());
    return f;
}

// A signed recovery list of files at root/recoverycf.zcf (no compressed files: the runs that use
// it find every file in place).
bool WriteRecoveryList(const std::string& root, const std::string& tvers, std::vector<zqpeers::CPublishedFile> files,
                       const std::string& key)
{
    zqpeers::CControlFileSpec spec;
    spec.m_title = "bench";
    spec.m_tvers = tvers;
    spec.m_recovery = true;
    spec.m_files = std::move(files);
    std::string body = zqpeers::BuildControlBody(spec), sig, error;
    if (!zqpeers::SignText(body, key, sig, error))
        return false;
    fs::create_directories(root);
    return zqpeers::WriteZContainer(root + "/recoverycf.zcf", 1700000000u, zqpeers::AssembleSignedDocument(body, sig));
}

void Report(const char* what, const zqbench::CPairedRounds& rounds, const char* boundName, double goal)
{
    std::printf("%s: %zu rounds taking turns, medians: mendrel %.3f s, %s %.3f s; each round's ratio: %s\n", what,
                rounds.Rounds(), rounds.MedianOurs(), boundName, rounds.MedianBaseline(), rounds.RatiosText().c_str());
    std::printf("%s ratio (mendrel / %s, median of the rounds' ratios): %.2f (goal %.2f)\n", what, boundName,
                rounds.MedianRatio(), goal);
}

// A line "<key>: <n> kB" of /proc/self/status, in kB; -1 when missing.
long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t keyLen = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == ':')
            return std::atol(line.c_str() + keyLen + 1);
    return -1;
}

// Runs fn in a child process: its wall time (fork to reaped), success, and how far its resident
// memory rose above what it had from the parent at the start (the peak is reset in the child, so
// the parent's own pages do not count).
struct CChildRun {
    double m_Seconds = 0;
    long m_PeakKb = 0;
    bool m_Ok = false;
};

template <class F>
CChildRun InChild(F fn)
{
    CChildRun r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    std::fflush(nullptr);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";   // resets the peak to what is resident now
        long start = StatusKb("VmRSS");
        bool ok = fn();
        long rise = StatusKb("VmHWM") - start;
        ssize_t w = ::write(fds[1], &rise, sizeof rise);
        ::_exit(ok && w == ssize_t(sizeof rise) ? 0 : 1);
    }
    ::close(fds[1]);
    long rise = 0;
    bool gotRise = ::read(fds[0], &rise, sizeof rise) == ssize_t(sizeof rise);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return r;
    r.m_Seconds = Seconds(t0, Clock::now());
    r.m_PeakKb = gotRise ? rise : -1;
    r.m_Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// A copy of the tree src at version tvers, with the directory control file a recovery run leaves:
// the run checks it against a recovery list served by an nginx of its own, so nothing is fetched.
bool StageTree(const std::string& dir, const std::string& tag, const std::map<std::string, std::string>& tree,
               const std::string& src, const std::string& tvers, const std::string& key, const std::string& stage)
{
    std::vector<zqpeers::CPublishedFile> list;
    for (const auto& [name, content] : tree)
        list.push_back(Listed(name, content));
    std::string root = dir + "/root" + tag;
    if (!WriteRecoveryList(root, tvers, list, key))
        return false;
    fs::copy(src, stage, fs::copy_options::recursive);
    zqpeers::CNginxServer server;
    if (!server.Start(root, dir + "/nginx" + tag))
        return false;
    std::string url = server.BaseUrl();
    CMendrelInfo info = Info(stage, url, 0);
    return Mendrel_RecoverDirectory(&info) == MENDRELRESULT_OK;
}

// A full check (a recovery run hashing every file, all up to date) of a tree in `tag`, against
// openssl dgst -ripemd160 over the same files, in paired rounds.
bool FullCheck(const std::string& dir, const std::string& url, const std::string& key, const std::string& tag,
               std::mt19937_64& rng, const std::vector<std::pair<std::string, size_t>>& files, int rounds,
               zqbench::CPairedRounds& out)
{
    const std::string tree = dir + "/" + tag;
    std::vector<zqpeers::CPublishedFile> listed;
    std::vector<std::string> paths;
    uint64_t total = 0;
    for (const auto& [name, size] : files) {
        const std::string content = Content(rng, size);
        WriteFile(tree + "/" + name, content);
        paths.push_back(tree + "/" + name);
        listed.push_back(Listed(name, content));
        total += content.size();
    }
    if (!WriteRecoveryList(dir + "/root/" + tag, tag, std::move(listed), key))
        return false;
    const std::string list = dir + "/" + tag + "-files.txt";
    {
        std::ofstream l(list);
        for (const auto& p : paths)
            l << p << "\n";
    }
    const std::string urlTag = url + tag + "/";
    for (int round = 0; round < rounds; ++round) {
        double ours = 0, bound = 0;
        auto check = [&] {
            CMendrelInfo info = Info(tree, urlTag, 0);
            auto t0 = Clock::now();
            EMendrelResult r = Mendrel_RecoverDirectory(&info);
            ours = Seconds(t0, Clock::now());
            if (r != MENDRELRESULT_OK)
                std::fprintf(stderr, "full check gave %d\n", r);
            return r == MENDRELRESULT_OK;
        };
        auto ssl = [&] {
            auto s0 = Clock::now();
            bool ok = Run("xargs -a '" + list + "' openssl dgst -ripemd160 > /dev/null");
            bound = Seconds(s0, Clock::now());
            return ok;
        };
        if (!zqbench::TakeTurns(round, check, ssl))
            return false;
        out.Add(ours, bound);
    }
    std::printf("full check (%s): %zu files, %.1f MB, mean %.1f KB; mendrel takes %.0f us a file more than openssl "
                "(medians)\n",
                tag.c_str(), paths.size(), total / 1e6, total / 1e3 / double(paths.size()),
                (out.MedianOurs() - out.MedianBaseline()) * 1e6 / double(paths.size()));
    fs::remove_all(tree);
    fs::remove(list);
    return true;
}

// The two full checks: 320 files of about 600 MB (the digest's speed), and 4,000 small files of 21 KB
// on average in folders three deep, as a game's data is (the cost of each file: the walk, the
// control file's lists, the opens).
bool FullChecks(const std::string& dir, const std::string& url, const std::string& key, std::mt19937_64& rng,
                zqbench::CPairedRounds& large, zqbench::CPairedRounds& small)
{
    std::vector<std::pair<std::string, size_t>> files;
    for (int i = 0; i < 320; ++i)
        files.emplace_back("p" + std::to_string(i % 8) + "/g" + std::to_string(i),
                           i < 40 ? (12u << 20) + rng() % (2u << 20) : 100000 + rng() % 200000);
    if (!FullCheck(dir, url, key, "C", rng, files, 3, large))
        return false;
    files.clear();
    for (int i = 0; i < 4000; ++i)
        files.emplace_back("Data/Set" + std::to_string(i % 10) + "/Part" + std::to_string(i / 10 % 20) + "/file" +
                               std::to_string(i) + ".dat",
                           1024 + rng() % 40960);
    return FullCheck(dir, url, key, "S", rng, files, 5, small);
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Three whole runs of the patch library against nginx on 127.0.0.1, each beside its bound in the\n"
        "same run: (1) a patch run from version A to B of a 240-file tree against fetching the same files\n"
        "with one curl process and applying them with our applier and uncompressor alone (goal 1.3x);\n"
        "(2) full checks of a large tree (320 files, 600 MB) and of 4,000 small files (21 KB on average)\n"
        "against `openssl dgst -ripemd160` over the same files (goal 1.1x); (3) a patch run of one generated 272 MiB file against fetching its patch with curl and\n"
        "applying it with our applier alone, with each side's peak memory (goal 1.15x, peak at most the\n"
        "applier's own plus 64 MB). The two sides take turns in rounds; each ratio ours / bound is the\n"
        "median of its rounds' ratios. The ratios are the last lines.",
        {{"PART", nullptr, "patch: only the first comparison; check: only the full checks, large and small files; "
                           "large: only the third (default: all three)"}});
    const std::string part = args.Choice("PART", "patch|check|large", "");
    const bool checkOnly = part == "check";
    const bool patchOnly = part == "patch";
    const bool largeOnly = part == "large";
    char tmpl[] = "/tmp/mendrelrunbenchXXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    const std::string key = std::string(ZQ_BENCH_SOURCE_DIR) + "/peers/patchserver/keys/demo_private.pem";
    GetRTPatchSystem().SetModuleDirectory(ZQ_BENCH_GAME_DIR);
    zqpeers::CNginxServer nginx;
    fs::create_directories(dir + "/root");
    if (!nginx.Start(dir + "/root", dir + "/nginx")) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const std::string url = nginx.BaseUrl();

    zqbench::CPairedRounds patchRounds, checkRounds, smallRounds, largeRounds;
    if (checkOnly) {
        std::mt19937_64 rng(5);
        const bool ok = FullChecks(dir, url, key, rng, checkRounds, smallRounds);
        nginx.Stop();
        fs::remove_all(dir);
        if (!ok)
            return 1;
        std::printf("load average %s\n", zqbench::LoadAverage().c_str());
        Report("full check", checkRounds, "openssl dgst", 1.1);
        Report("full check, 4,000 small files", smallRounds, "openssl dgst", 1.1);
        return 0;
    }
    if (!largeOnly) {
        // ---- 1. A to B: 240 files, 24 of them large (about 130 MB in all); a third changed.
        std::mt19937_64 rng(5);
        std::map<std::string, std::string> a, b;
        for (int i = 0; i < 240; ++i) {
            size_t size = i < 24 ? (3u << 20) + rng() % (3u << 20) : 1000 + rng() % 200000;
            a["d" + std::to_string(i % 6) + "/f" + std::to_string(i)] = Content(rng, size);
        }
        int n = 0;
        for (const auto& [name, content] : a) {
            if (++n % 30 == 0)
                continue;
            b[name] = n % 3 == 0 ? Mutate(rng, content) : content;
        }
        for (int i = 0; i < 10; ++i)
            b["new/n" + std::to_string(i)] = Content(rng, 50000 + rng() % 400000);
        for (const auto& [name, content] : a)
            WriteFile(dir + "/src/A/" + name, content);
        for (const auto& [name, content] : b)
            WriteFile(dir + "/src/B/" + name, content);
        {
            zqpeers::CPublisher pub("bench", key, dir + "/root");
            pub.SetPatches(true, 9);
            pub.AddVersion("A", dir + "/src/A");
            pub.AddVersion("B", dir + "/src/B");
            std::string error;
            if (!pub.Publish(error)) {
                std::fprintf(stderr, "publish: %s\n", error.c_str());
                return 1;
            }
        }
        // What the run fetches from A: a patch per changed file, a compressed file per new one.
        std::vector<std::pair<std::string, std::string>> fetches;   // url path, name
        for (const auto& [name, content] : b) {
            auto it = a.find(name);
            if (it != a.end() && it->second == content)
                continue;
            std::string ext = it == a.end() ? ".z" : ".rtp";
            std::string digest = zqpeers::Ripemd160Hex(it == a.end() ? content : it->second);
            fetches.emplace_back("B/" + name + "-B-" + digest + ext, name);
        }

        // The directory at A with its directory control file.
        std::string stageA = dir + "/stageA";
        if (!StageTree(dir, "A", a, dir + "/src/A", "A", key, stageA)) {
            std::fprintf(stderr, "staging A failed\n");
            return 1;
        }

        auto runOurs = [&](double& secs) {
            std::string t = dir + "/run";
            fs::remove_all(t);
            fs::copy(stageA, t, fs::copy_options::recursive);
            CMendrelInfo info = Info(t, url, MENDRELOPT_FASTCHECK);
            auto t0 = Clock::now();
            EMendrelResult r = Mendrel_PatchDirectory(&info);
            secs = Seconds(t0, Clock::now());
            if (r != MENDRELRESULT_OK)
                std::fprintf(stderr, "patch run gave %d\n", r);
            return r == MENDRELRESULT_OK;
        };
        auto runBound = [&](double& secs) {
            std::string bt = dir + "/bound";
            fs::remove_all(bt);
            fs::copy(dir + "/src/A", bt, fs::copy_options::recursive);
            fs::remove_all(dir + "/dl");
            fs::create_directories(dir + "/dl");
            std::string cfg = dir + "/curl.cfg";
            {
                std::ofstream c(cfg);
                for (size_t i = 0; i < fetches.size(); ++i)
                    c << "url = \"" << url << fetches[i].first << "\"\noutput = \"" << dir << "/dl/" << i << "\"\n";
            }
            auto b0 = Clock::now();
            if (!Run("curl -s -f -K '" + cfg + "'"))
                return false;
            for (size_t i = 0; i < fetches.size(); ++i) {
                std::string got = dir + "/dl/" + std::to_string(i);
                if (fetches[i].first.size() > 4 && fetches[i].first.compare(fetches[i].first.size() - 4, 4, ".rtp") == 0) {
                    zqpatch::CApplyOptions opts;
                    if (zqpatch::ApplyPatchFile(got, bt, opts) != zqpatch::EPatchStatus::Ok)
                        return false;
                } else {
                    long len = 0;
                    std::atomic<bool> cancel{false};
                    std::string out = bt + "/" + fetches[i].second;
                    fs::create_directories(fs::path(out).parent_path());
                    if (MendrelUncompressZ(got.c_str(), out.c_str(), len, cancel, "", -1) != MENDRELRESULT_OK)
                        return false;
                }
            }
            for (const auto& [name, content] : a)
                if (!b.count(name))
                    fs::remove(bt + "/" + name);
            secs = Seconds(b0, Clock::now());
            return true;
        };
        for (int round = 0; round < 5; ++round) {
            double ours = 0, bound = 0;
            if (!zqbench::TakeTurns(round, [&] { return runOurs(ours); }, [&] { return runBound(bound); }))
                return 1;
            patchRounds.Add(ours, bound);
        }
        fs::remove_all(dir + "/dl");
        std::printf("A to B: %zu files, %zu fetched (patches and compressed files)\n", b.size(), fetches.size());
        if (patchOnly) {
            std::printf("load average %s\n", zqbench::LoadAverage().c_str());
            Report("A to B", patchRounds, "curl + apply", 1.3);
            return 0;
        }

        // ---- 2. Full checks: 320 files of about 600 MB, and 4,000 small files.
        if (!FullChecks(dir, url, key, rng, checkRounds, smallRounds))
            return 1;
    }

    // ---- 3. One large file: 272 MiB, edited in 64 places.
    std::map<std::string, std::string> la, lb;
    {
        std::mt19937_64 lrng(11);
        std::string content = Content(lrng, size_t(272) << 20);
        for (int k = 0; k < 16; ++k)
            content = Mutate(lrng, std::move(content));
        la["bin/prog.bin"] = content;
        for (int k = 0; k < 16; ++k)
            content = Mutate(lrng, std::move(content));
        lb["bin/prog.bin"] = std::move(content);
    }
    WriteFile(dir + "/src/LA/bin/prog.bin", la["bin/prog.bin"]);
    WriteFile(dir + "/src/LB/bin/prog.bin", lb["bin/prog.bin"]);
    {
        auto p0 = Clock::now();
        zqpeers::CPublisher pub("bench", key, dir + "/root/L");
        pub.SetPatches(true, 9);
        pub.AddVersion("LA", dir + "/src/LA");
        pub.AddVersion("LB", dir + "/src/LB");
        std::string error;
        if (!pub.Publish(error)) {
            std::fprintf(stderr, "publish: %s\n", error.c_str());
            return 1;
        }
        std::printf("large file: published in %.1f s\n", Seconds(p0, Clock::now()));
    }
    std::string stageL = dir + "/stageL";
    if (!StageTree(dir, "L", la, dir + "/src/LA", "LA", key, stageL)) {
        std::fprintf(stderr, "staging LA failed\n");
        return 1;
    }
    const std::string urlL = url + "L/";
    const std::string patchUrl = urlL + "LB/bin/prog.bin-LB-" + zqpeers::Ripemd160Hex(la["bin/prog.bin"]) + ".rtp";
    const std::string wantB = zqpeers::Ripemd160Hex(lb["bin/prog.bin"]);
    la.clear();
    lb.clear();
    long peakOurs = 0, peakBound = 0;   // the highest of the rounds
    auto largeOurs = [&](CChildRun& ours) {
        std::string t = dir + "/runL";
        fs::remove_all(t);
        fs::copy(stageL, t, fs::copy_options::recursive);
        ours = InChild([&] {
            CMendrelInfo info = Info(t, urlL, MENDRELOPT_FASTCHECK);
            return Mendrel_PatchDirectory(&info) == MENDRELRESULT_OK;
        });
        std::ifstream got(t + "/bin/prog.bin", std::ios::binary);
        std::string rebuilt((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
        const bool ok = ours.m_Ok && zqpeers::Ripemd160Hex(rebuilt) == wantB;
        if (!ok)
            std::fprintf(stderr, "large patch run failed\n");
        fs::remove_all(t);
        return ok;
    };
    auto largeBound = [&](CChildRun& bound) {
        std::string bt = dir + "/boundL";
        fs::remove_all(bt);
        fs::copy(dir + "/src/LA", bt, fs::copy_options::recursive);
        std::string dl = dir + "/prog.rtp";
        bound = InChild([&] {
            if (!Run("curl -s -f -o '" + dl + "' '" + patchUrl + "'"))
                return false;
            zqpatch::CApplyOptions opts;
            return zqpatch::ApplyPatchFile(dl, bt, opts) == zqpatch::EPatchStatus::Ok;
        });
        fs::remove(dl);
        if (!bound.m_Ok)
            std::fprintf(stderr, "large bound failed\n");
        return bound.m_Ok;
    };
    for (int round = 0; round < 5; ++round) {
        CChildRun ours, bound;
        if (!zqbench::TakeTurns(round, [&] { return largeOurs(ours); }, [&] { return largeBound(bound); }))
            return 1;
        largeRounds.Add(ours.m_Seconds, bound.m_Seconds);
        peakOurs = std::max(peakOurs, ours.m_PeakKb);
        peakBound = std::max(peakBound, bound.m_PeakKb);
        std::printf("large file round %d (%s first): mendrel %.3f s (peak +%ld MB), curl + apply %.3f s (peak +%ld MB), "
                    "ratio %.2f\n",
                    round, round % 2 == 0 ? "mendrel" : "curl + apply", ours.m_Seconds, ours.m_PeakKb / 1024,
                    bound.m_Seconds, bound.m_PeakKb / 1024, ours.m_Seconds / bound.m_Seconds);
    }

    nginx.Stop();
    fs::remove_all(dir);
    std::printf("load average %s\n", zqbench::LoadAverage().c_str());
    std::printf("large file peak memory rise, highest of the rounds: mendrel %ld MB, applier %ld MB (goal: at most "
                "64 MB more)\n",
                peakOurs / 1024, peakBound / 1024);
    if (!largeOnly) {
        Report("A to B", patchRounds, "curl + apply", 1.3);
        Report("full check", checkRounds, "openssl dgst", 1.1);
        Report("full check, 4,000 small files", smallRounds, "openssl dgst", 1.1);
    }
    Report("large file", largeRounds, "curl + apply", 1.15);
    return 0;
}
