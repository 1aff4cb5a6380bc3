// Downloads one 256 MB file from nginx on 127.0.0.1 through the library's download path and
// with "curl -o", in the same run, and prints both throughputs; the ratio (ours / curl) is
// the last line. Each side runs three times; the best run counts.
#include "mendrel/download.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelrunstate.h"
#include "peers/patchserver/nginxharness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "bench/common/benchargs.h"

namespace {

// Both sides' output sizes are compared with this, so the generated file must come out at exactly
// 268,435,456 bytes.
constexpr size_t kSize = 256u * 1024u * 1024u;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

bool RunCurl(const std::string& url, const std::string& out) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child leaves through _exit when exec fails, so it neither flushes stdio buffers copied
    // from the parent nor runs its exit handlers; 127 then reads as a failed run. With -f, an HTTP
    // error also gives a nonzero status.
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const zqbench::CBenchArgs args(argc, argv,
        "Downloads one 256 MB file from nginx on 127.0.0.1 through the patch library's download path and,\n"
        "as the baseline in the same run, with \"curl -o\"; each side runs three times and the best run\n"
        "counts. Prints both throughputs; the ratio ours / curl is the last line.",
        {});
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/mendreldlbenchXXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    fs::create_directories(dir + "/root");
    {
        // 131,072 words of 8 bytes make 1 MiB, so 256 writes land exactly on kSize; a block size
        // that does not divide kSize would overshoot it and fail the size checks.
        std::vector<uint64_t> block(1 << 17);
        std::mt19937_64 rng(42);
        std::ofstream out(dir + "/root/big.z", std::ios::binary);
        for (size_t written = 0; written < kSize; written += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    Mendrel_EnableDiagnostics((dir + "/mendrel.log").c_str(), false);
    zqpeers::CNginxServer nginx;
    if (!nginx.Start(dir + "/root", dir + "/nginx")) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    std::string url = nginx.BaseUrl() + "big.z";
    double bestCurl = 1e9, bestOurs = 1e9;
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
        // Last round's output goes first, so the size check cannot pass on a stale file.
        fs::remove(dir + "/curl.out");
        auto a = std::chrono::steady_clock::now();
        // The size is asked for only after curl succeeds, since this file_size overload throws
        // when the file is missing.
        ok = RunCurl(url, dir + "/curl.out") && fs::file_size(dir + "/curl.out") == kSize;
        auto b = std::chrono::steady_clock::now();
        bestCurl = std::min(bestCurl, Seconds(a, b));

        fs::remove(dir + "/ours.out");
        MendrelClearAbort();
        CDownloader dl;
        a = std::chrono::steady_clock::now();
        EMendrelResult r = dl.RecoverFromURL(url, dir + "/ours.out", static_cast<long>(kSize), 0);
        b = std::chrono::steady_clock::now();
        // Keeping the earlier ok means a good download here cannot hide a failed curl run; a false
        // value ends the loop.
        ok = ok && r == MENDRELRESULT_OK && fs::file_size(dir + "/ours.out") == kSize;
        bestOurs = std::min(bestOurs, Seconds(a, b));
    }
    // The server stops before its document root and working directory are deleted. The error_code
    // overload keeps a failed cleanup from throwing before the results are printed.
    nginx.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
    }
    double mb = kSize / (1024.0 * 1024.0);
    std::printf("baseline curl -o: %.1f MB/s (%.3f s for %.0f MB)\n", mb / bestCurl, bestCurl, mb);
    std::printf("mendrel download: %.1f MB/s (%.3f s for %.0f MB)\n", mb / bestOurs, bestOurs, mb);
    // Both sides move the same bytes, so the throughput ratio is the inverse ratio of times: curl
    // at 0.50 s and ours at 0.40 s give 1.25, and above 1 means ours is faster.
    std::printf("ratio mendrel/curl: %.2f\n", bestCurl / bestOurs);
    return 0;
}
