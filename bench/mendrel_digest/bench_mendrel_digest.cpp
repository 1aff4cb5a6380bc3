// Times, in one run and on the same 256 MB file, the library's file digest against
// `openssl dgst -ripemd160`, and its Z compression and uncompression against gzip -6 and
// gunzip (zlib's default level is 6). Prints both sides of each and their ratio
// (baseline seconds / ours: above 1 means we are faster); the digest ratio comes last.
//
// Usage: bench_mendrel_digest [megabytes]   (default 256)
#include "mendrel/mendrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include "bench/common/benchargs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Text-like content: words drawn from a small vocabulary with random numbers between, so
// compression has work to do without being trivial.
bool MakeInput(const std::string& path, size_t bytes)
{
    static const char* words[] = {"mendrel ", "patch ", "control ", "file ", "digest ", "<f n=\"", "\" l=\"",
                                  "\"/>\n", "data/", ".pak", "texture_", "sound_", "level", "world "};
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    uint64_t x = 88172645463325252ull;
    std::string chunk;
    chunk.reserve(1 << 20);
    size_t written = 0;
    while (written < bytes) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            chunk += words[x % 14];
            if ((x >> 8) % 3 == 0)
                chunk += std::to_string((x >> 16) % 100000);
        }
        size_t n = std::min(chunk.size(), bytes - written);
        fwrite(chunk.data(), 1, n, f);
        written += n;
    }
    return fclose(f) == 0;
}

double TimeCommand(const std::string& cmd)
{
    auto t0 = Clock::now();
    int rc = system(cmd.c_str());
    auto t1 = Clock::now();
    if (rc != 0) {
        fprintf(stderr, "command failed: %s\n", cmd.c_str());
        exit(1);
    }
    return Seconds(t0, t1);
}

void Report(const char* what, const char* baseline, double base, double ours)
{
    printf("%-12s %-26s %8.3f s   mendrel %8.3f s   ratio %.3f\n", what, baseline, base, ours, base / ours);
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "On one generated file, the patch library's file digest against `openssl dgst -ripemd160`, and its\n"
        "Z compression and uncompression against gzip -6 and gunzip, in the same run. Prints both sides of\n"
        "each and their ratio (baseline seconds / ours: above 1 means ours is faster); the digest's ratio\n"
        "is the last line.",
        {{"MEGABYTES", nullptr, "size of the generated file (default 256)"}});
    size_t mb = static_cast<size_t>(args.Integer("MEGABYTES", 256, 1));
    char tmpl[] = "/tmp/bench_mendrelXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::string input = dir + "/input.bin";
    Mendrel_EnableDiagnostics((dir + "/mendrel.log").c_str(), false);
    if (!MakeInput(input, mb << 20)) {
        fprintf(stderr, "cannot write %s\n", input.c_str());
        return 1;
    }
    printf("input: %zu MB in %s\n", mb, dir.c_str());

    // Digest: best of three on each side, the file warm in the page cache.
    TimeCommand("openssl dgst -ripemd160 '" + input + "' > /dev/null");
    double bestOpenssl = 1e9, bestOurs = 1e9;
    for (int i = 0; i < 3; ++i) {
        bestOpenssl = std::min(bestOpenssl, TimeCommand("openssl dgst -ripemd160 '" + input + "' > /dev/null"));
        auto t0 = Clock::now();
        EMendrelResult r = MENDRELRESULT_UNDEFINED;
        const unsigned char* d = Mendrel_RIPEMD160_Hash_File(input.c_str(), r);
        auto t1 = Clock::now();
        if (!d || r != MENDRELRESULT_OK) {
            fprintf(stderr, "digest failed\n");
            return 1;
        }
        bestOurs = std::min(bestOurs, Seconds(t0, t1));
    }

    // Compression at the same level, then uncompression of each side's own output.
    double gz = TimeCommand("gzip -6 -c '" + input + "' > '" + dir + "/input.gz'");
    volatile bool cancel = false;
    long outLen = 0;
    auto c0 = Clock::now();
    if (Mendrel_CompressZ(input.c_str(), (dir + "/input.z").c_str(), outLen, cancel) != MENDRELRESULT_OK) {
        fprintf(stderr, "compress failed\n");
        return 1;
    }
    auto c1 = Clock::now();
    double gunz = TimeCommand("gunzip -c '" + dir + "/input.gz' > '" + dir + "/gunzip.out'");
    auto u0 = Clock::now();
    if (Mendrel_UncompressZ((dir + "/input.z").c_str(), (dir + "/uncompress.out").c_str(), outLen, cancel, nullptr,
                            -1) != MENDRELRESULT_OK) {
        fprintf(stderr, "uncompress failed\n");
        return 1;
    }
    auto u1 = Clock::now();

    Report("compress", "gzip -6", gz, Seconds(c0, c1));
    Report("uncompress", "gunzip", gunz, Seconds(u0, u1));
    Report("digest", "openssl dgst -ripemd160", bestOpenssl, bestOurs);
    Mendrel_DisableDiagnostics();
    std::filesystem::remove_all(dir);
    printf("%.3f\n", bestOpenssl / bestOurs);
    return 0;
}
