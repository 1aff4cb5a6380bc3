// Patch size, build time and apply time of our format against bsdiff/bspatch
// and xdelta3, on the same old/new pairs in one run: real binaries from two
// versions of Debian packages (fetch-pairs.sh) and generated binary-like data.
// Every contender runs as a process on files. Each pair is built five times by
// every tool, the tools taking turns (one build of each, then again, the one
// that starts a round changing each round), so a change of load falls on all
// of them alike; a build's wall and CPU times are the medians of its five.
// Applies take turns the same way, five rounds, medians. Each pair's build wall
// and CPU ratios to bsdiff and apply ratio to bspatch are the medians of the
// rounds' own ratios (bench/common/pairedrounds.h); they are printed, and the
// worst build ratios over the real pairs.
// A generated pair over 256 MiB is then built and applied with ours alone, to
// show which method the builder keeps for an old file that large and its peak
// memory against the old file's size. bsdiff is left out there to keep the run
// short: on a 64 MiB generated pair it took 2.5 times our build time and 9 times
// the old file's size in memory.
//   bench_patchformat [--no-big] [PAIRS_DIR]     (--no-big: without the 288 MiB pair)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "bench/common/benchargs.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"

namespace {

struct CPair {
    std::string m_Name, m_Old, m_New;
};

struct CTool {
    const char* m_Name;
    std::vector<std::string> m_Diff;    // {old} {new} {patch} substituted
    std::vector<std::string> m_Apply;
    uint64_t m_Bytes = 0;
    double m_BuildSecs = 0, m_BuildCpu = 0, m_ApplySecs = 0;
    int m_PatchOf = -1;   // builds nothing: applies the patch of that tool
};

// Runs argv with its output thrown away; *peakKb, when given, receives the
// child's peak resident size, *cpuSecs its user and system time.
int Run(const std::vector<std::string>& argv, long* peakKb = nullptr, double* cpuSecs = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 128;
    if (peakKb)
        *peakKb = usage.ru_maxrss;
    if (cpuSecs)
        *cpuSecs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<std::string> Subst(const std::vector<std::string>& t, const std::string& o, const std::string& n,
                               const std::string& p)
{
    std::vector<std::string> out;
    for (auto s : t) {
        for (auto [key, val] : {std::pair<std::string, std::string>{"{old}", o}, {"{new}", n}, {"{patch}", p}}) {
            size_t at = s.find(key);
            if (at != std::string::npos)
                s.replace(at, key.size(), val);
        }
        out.push_back(s);
    }
    return out;
}

double Timed(const std::vector<std::string>& argv, int& rc, long* peakKb = nullptr, double* cpuSecs = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    rc = Run(argv, peakKb, cpuSecs);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t FileSize(const std::string& p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 ? uint64_t(sb.st_size) : 0;
}

bool SameFiles(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0)
            return false;
        if (fa.gcount() == 0)
            return true;
    }
}

// The first line a command prints, without its newline.
std::string Output(const std::string& command)
{
    std::string line;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, f))
            line = buf;
        pclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Binary-like data of about `size` bytes and an edited copy, for a pair that
// needs no network.
CPair MakeGenerated(const std::string& dir, size_t size, const std::string& name, const std::string& stem)
{
    std::mt19937 rng(42);
    std::vector<uint32_t> addrs(256);
    for (auto& a : addrs)
        a = 0x400000 + rng() % 0x200000;
    std::string oldS;
    oldS.reserve(size + 16);
    while (oldS.size() < size) {
        uint32_t r = rng() % 8;
        if (r < 3) {
            oldS += char(0xE8);
            uint32_t a = addrs[rng() % addrs.size()];
            oldS.append(reinterpret_cast<const char*>(&a), 4);
        } else if (r == 3) {
            oldS.append(rng() % 12, '\0');
        } else {
            oldS += char(0x40 + rng() % 64);
        }
    }
    std::string newS;
    newS.reserve(size + size / 64);
    for (size_t i = 0; i < oldS.size(); ++i) {
        if (rng() % 20000 == 0) {
            for (int k = int(rng() % 400); k > 0; --k)
                newS += char(rng());
        }
        if (uint8_t(oldS[i]) == 0xE8 && i + 4 < oldS.size()) {
            uint32_t a;
            std::memcpy(&a, oldS.data() + i + 1, 4);
            a += 0x40;
            newS += oldS[i];
            newS.append(reinterpret_cast<const char*>(&a), 4);
            i += 4;
            continue;
        }
        newS += oldS[i];
    }
    CPair pair{name, dir + "/" + stem + ".old", dir + "/" + stem + ".new"};
    std::ofstream(pair.m_Old, std::ios::binary) << oldS;
    std::ofstream(pair.m_New, std::ios::binary) << newS;
    return pair;
}

}  // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Patch size, build time and apply time of our patch format against bsdiff/bspatch and xdelta3 on\n"
        "the same old/new pairs in one run: real binaries from two versions of Debian packages\n"
        "(fetch-pairs.sh downloads them once) and generated binary-like data. Builds are medians of five\n"
        "runs, the tools taking turns, applies medians of five taking turns; each pair's build wall and\n"
        "processor ratios to bsdiff and its apply ratio to bspatch, medians of the rounds' own ratios,\n"
        "are printed, and the worst over the real pairs; ours is also applied by a process that loads\n"
        "patchw32.dll, as the patch library does. Then a generated pair over 256 MiB is built and applied with ours alone, for the\n"
        "method kept and the peak memory against the old file's size.",
        {{"--no-big", nullptr, "leave out the generated pair over 256 MiB"},
         {"PAIRS_DIR", nullptr, "where the real pairs are kept (default: patchpairs beside the program)"}});
    std::string self = argv[0];
    std::string binDir = self.substr(0, self.find_last_of('/') + 1);
    std::string tool = binDir + "patchformat_tool";
    std::string dllApply = binDir + "patchformat_dllapply";
    std::string pairsDir = args.Text("PAIRS_DIR", binDir + "patchpairs");
    const bool withBig = !args.Has("--no-big");
    std::string script = std::string(BENCH_SOURCE_DIR) + "/fetch-pairs.sh";

    char tmpl[] = "/tmp/bench_patchformat.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string work = tmpl;

    std::vector<CPair> pairs;
    if (Run({script, pairsDir}) == 0) {
        std::ifstream list(pairsDir + "/pairs.txt");
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream f(line);
            CPair p;
            std::getline(f, p.m_Name, '\t');
            std::getline(f, p.m_Old, '\t');
            std::getline(f, p.m_New, '\t');
            if (!p.m_Old.empty() && !p.m_New.empty())
                pairs.push_back(p);
        }
    } else {
        std::printf("note: real binary pairs could not be obtained; generated data only\n");
    }
    pairs.push_back(MakeGenerated(work, 4u << 20, "generated/code-like 4 MB", "gen"));

    std::vector<CTool> tools = {
        {"bsdiff", {"bsdiff", "{old}", "{new}", "{patch}"}, {"bspatch", "{old}", "{new}", "{patch}"}},
        // -D: the inputs are taken as they are, never decompressed first (gzip members would be).
        {"xdelta3", {"xdelta3", "-9", "-D", "-f", "-e", "-s", "{old}", "{new}", "{patch}"},
         {"xdelta3", "-D", "-f", "-d", "-s", "{old}", "{patch}", "{new}"}},
        {"ours 1 thread", {tool, "diff1", "{old}", "{new}", "{patch}"}, {tool, "patch", "{old}", "{new}", "{patch}"}},
        {"ours", {tool, "diff", "{old}", "{new}", "{patch}"}, {tool, "patch", "{old}", "{new}", "{patch}"}},
        // Ours as the patch library applies it: a process that loads patchw32.dll and calls it.
        {"ours via patchw32.dll", {}, {dllApply, PATCHW32_DLL, "{old}", "{new}", "{patch}"}, 0, 0, 0, 0, 3},
    };
    const size_t kOurs = 3, kDll = 4;
    const int kApplyRuns = 5;
    const int kBuildRuns = 5;
    auto median = [](const std::vector<double>& v) { return zqbench::Median(v); };
    double worstWall = 0, worstCpu = 0;
    std::vector<double> applyRatios, dllRatios;   // each pair's ours/bspatch, via patchw32.dll/bspatch
    std::string worstWallPair, worstCpuPair;
    std::printf("%-34s %10s", "pair", "new bytes");
    for (const auto& t : tools)
        std::printf(" | %10.10s %8s %8s %8s", t.m_Name, "build s", "cpu s", "apply s");
    std::printf("\n");
    bool allOk = true;
    for (const auto& p : pairs) {
        std::printf("%-34s %10llu", p.m_Name.c_str(), static_cast<unsigned long long>(FileSize(p.m_New)));
        // Builds, then applies, one of each tool in turn.
        const size_t n = tools.size();
        std::vector<std::vector<double>> walls(n), cpus(n), applies(n);
        std::vector<bool> good(n, true);
        auto patchOf = [&](size_t k) {
            return work + "/" + tools[tools[k].m_PatchOf >= 0 ? size_t(tools[k].m_PatchOf) : k].m_Name + ".patch";
        };
        auto outOf = [&](size_t k) { return work + "/" + tools[k].m_Name + ".out"; };
        for (int i = 0; i < kBuildRuns; ++i)
            for (size_t j = 0; j < n; ++j) {
                const size_t k = (j + size_t(i)) % n;
                if (!good[k] || tools[k].m_PatchOf >= 0)
                    continue;
                int rc = 0;
                double cpu = 0;
                walls[k].push_back(Timed(Subst(tools[k].m_Diff, p.m_Old, p.m_New, patchOf(k)), rc, nullptr, &cpu));
                cpus[k].push_back(cpu);
                good[k] = rc == 0;
            }
        for (int i = 0; i < kApplyRuns; ++i)
            for (size_t j = 0; j < n; ++j) {
                const size_t k = (j + size_t(i)) % n;
                if (!good[k])
                    continue;
                int rc = 0;
                applies[k].push_back(Timed(Subst(tools[k].m_Apply, p.m_Old, outOf(k), patchOf(k)), rc));
                good[k] = rc == 0;
            }
        // Each round's ratios of ours to bsdiff and bspatch.
        zqbench::CPairedRounds wallRounds, cpuRounds, applyRounds, dllRounds;
        if (good[0] && good[kOurs]) {
            for (size_t i = 0; i < size_t(kBuildRuns); ++i) {
                wallRounds.Add(walls[kOurs][i], walls[0][i]);
                cpuRounds.Add(cpus[kOurs][i], cpus[0][i]);
            }
            for (size_t i = 0; i < size_t(kApplyRuns); ++i) {
                applyRounds.Add(applies[kOurs][i], applies[0][i]);
                if (good[kDll])
                    dllRounds.Add(applies[kDll][i], applies[0][i]);
            }
        }
        for (size_t k = 0; k < n; ++k) {
            CTool& t = tools[k];
            std::string patch = patchOf(k), out = outOf(k);
            double build = median(walls[k]), buildCpu = median(cpus[k]), apply = median(applies[k]);
            bool ok = good[k] && SameFiles(out, p.m_New);
            if (!ok) {
                allOk = false;
                std::printf(" | %10s %8s %8s %8s", "FAILED", "-", "-", "-");
                continue;
            }
            uint64_t size = FileSize(patch);
            t.m_Bytes += size;
            t.m_BuildSecs += build;
            t.m_BuildCpu += buildCpu;
            t.m_ApplySecs += apply;
            std::printf(" | %10llu %8.3f %8.3f %8.4f", static_cast<unsigned long long>(size), build, buildCpu, apply);
        }
        if (allOk && wallRounds.Rounds() > 0) {
            double wall = wallRounds.MedianRatio(), cpu = cpuRounds.MedianRatio(), apply = applyRounds.MedianRatio();
            std::printf(" | ours/bsdiff build wall %.2f cpu %.2f, ours/bspatch apply %.2f (rounds %s)", wall, cpu,
                        apply, applyRounds.RatiosText().c_str());
            applyRatios.push_back(apply);
            if (dllRounds.Rounds() > 0) {
                std::printf(", via patchw32.dll/bspatch apply %.2f (rounds %s)", dllRounds.MedianRatio(),
                            dllRounds.RatiosText().c_str());
                dllRatios.push_back(dllRounds.MedianRatio());
            }
            if (p.m_Name.rfind("generated/", 0) != 0) {
                if (wall > worstWall) {
                    worstWall = wall;
                    worstWallPair = p.m_Name;
                }
                if (cpu > worstCpu) {
                    worstCpu = cpu;
                    worstCpuPair = p.m_Name;
                }
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("%-45s", "total");
    for (const auto& t : tools)
        std::printf(" | %10llu %8.3f %8.3f %8.4f", static_cast<unsigned long long>(t.m_Bytes), t.m_BuildSecs,
                    t.m_BuildCpu, t.m_ApplySecs);
    std::printf("\n\n");

    // One old file over 256 MiB, ours only.
    if (withBig) {
        CPair big = MakeGenerated(work, size_t(288) << 20, "generated/code-like 288 MiB", "big");
        std::string patch = work + "/big.patch", out = work + "/big.out";
        int rc = 0;
        long peakKb = 0;
        double build = Timed(Subst(tools[3].m_Diff, big.m_Old, big.m_New, patch), rc, &peakKb);
        double apply = 0;
        bool ok = rc == 0;
        if (ok)
            apply = Timed(Subst(tools[3].m_Apply, big.m_Old, out, patch), rc);
        ok = ok && rc == 0 && SameFiles(out, big.m_New);
        double oldMiB = double(FileSize(big.m_Old)) / (1 << 20);
        if (!ok) {
            allOk = false;
            std::printf("%s: FAILED\n", big.m_Name.c_str());
        } else {
            double peakMiB = double(peakKb) / 1024;
            std::printf("%s (old %.0f MiB): %llu patch bytes, method %s, build %.3f s, apply %.3f s\n",
                        big.m_Name.c_str(), oldMiB, static_cast<unsigned long long>(FileSize(patch)),
                        Output("'" + tool + "' method '" + patch + "'").c_str(), build, apply);
            std::printf("builder's peak memory: %.0f MiB, %.2f times the old file (goal: at most 8)\n\n", peakMiB,
                        peakMiB / oldMiB);
        }
        for (const auto& f : {big.m_Old, big.m_New, patch, out})
            unlink(f.c_str());
    }

    const CTool& bs = tools[0];
    const CTool& xd = tools[1];
    const CTool& one = tools[2];
    const CTool& us = tools[3];
    std::printf("baseline xdelta3: %llu patch bytes, build %.3f s, apply %.4f s\n",
                static_cast<unsigned long long>(xd.m_Bytes), xd.m_BuildSecs, xd.m_ApplySecs);
    std::printf("baseline bsdiff:  %llu patch bytes, build %.3f s, apply %.4f s\n",
                static_cast<unsigned long long>(bs.m_Bytes), bs.m_BuildSecs, bs.m_ApplySecs);
    std::printf("baseline ours on one thread: %llu patch bytes, build %.3f s\n",
                static_cast<unsigned long long>(one.m_Bytes), one.m_BuildSecs);
    std::printf("ours:             %llu patch bytes, build %.3f s, apply %.4f s\n",
                static_cast<unsigned long long>(us.m_Bytes), us.m_BuildSecs, us.m_ApplySecs);
    std::printf("ratio ours/xdelta3 patch bytes: %.3f\n", double(us.m_Bytes) / double(xd.m_Bytes));
    std::printf("ratio ours/ours-one-thread build time: %.3f\n", us.m_BuildSecs / one.m_BuildSecs);
    std::printf("ratio ours/bsdiff build time: %.3f, cpu time: %.3f\n", us.m_BuildSecs / bs.m_BuildSecs,
                us.m_BuildCpu / bs.m_BuildCpu);
    if (!worstWallPair.empty())
        std::printf("worst real pair ours/bsdiff build wall: %.2f (%s), cpu: %.2f (%s) (goals: 1.2, 1.5)\n", worstWall,
                    worstWallPair.c_str(), worstCpu, worstCpuPair.c_str());
    std::printf("load average %s\n", zqbench::LoadAverage().c_str());
    if (!dllRatios.empty())
        std::printf("ours via patchw32.dll/bspatch apply time (a process that loads the library): %.3f to %.3f "
                    "(the pairs' medians of paired rounds)\n",
                    *std::min_element(dllRatios.begin(), dllRatios.end()),
                    *std::max_element(dllRatios.begin(), dllRatios.end()));
    std::printf("ratio ours/bsdiff patch bytes: %.3f, ours/bspatch apply time: %.3f (sums of medians), %.3f to %.3f "
                "(the pairs' medians of paired rounds)\n",
                double(us.m_Bytes) / double(bs.m_Bytes), us.m_ApplySecs / bs.m_ApplySecs,
                applyRatios.empty() ? 0.0 : *std::min_element(applyRatios.begin(), applyRatios.end()),
                applyRatios.empty() ? 0.0 : *std::max_element(applyRatios.begin(), applyRatios.end()));
    std::string cleanup = "rm -rf '" + work + "'";
    if (std::system(cleanup.c_str()) != 0)
        return 1;
    return allOk ? 0 : 1;
}
