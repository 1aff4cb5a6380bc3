// Command-line front of our patch format with the same shape as the classic
// tools, so the benchmark times every contender as a process:
//   patchformat_tool diff OLD NEW PATCH      (the trials on every core)
//   patchformat_tool diff1 OLD NEW PATCH     (the same on one thread: the baseline of that)
//   patchformat_tool patch OLD NEW PATCH
//   patchformat_tool method PATCH            (prints the method the builder kept)
#include "outside/patchformat/patchformat.h"
#include "libzqutil/cmdline.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: patchformat_tool diff|diff1|patch OLD NEW PATCH | method PATCH\n"
    "Our patch format's command-line front, shaped like the classic tools so that the patch format\n"
    "benchmark times every contender as a process:\n"
    "  diff OLD NEW PATCH      builds PATCH from OLD to NEW (the trials on every core)\n"
    "  diff1 OLD NEW PATCH     the same on one thread\n"
    "  patch OLD NEW PATCH     applies PATCH to OLD, writing NEW\n"
    "  method PATCH            prints the method the builder kept (suffix or zstd-ref)\n"
    "Prints nothing else but errors; exits 1 when a file cannot be read or written.\n"
    "  --help                  this text\n";

// Creates PATH, or empties it if it exists, and returns true only once every byte is written and
// the descriptor has closed without error. Empty data skips the loop and gives an empty file.
bool WriteFile(const char* path, const zqpatch::Bytes& data)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // A single write may take fewer bytes than offered, so each pass goes on from done: if 4096 of
    // 10000 bytes are taken, the next pass offers the 5904 left from offset 4096.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Zero counts as a failure as well, since going round again without progress might never
        // end.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A result of zero or more is the exit status to end with; a negative one lets the run go on.
    if (const int end = zqtool::CheckWords(argc, argv, "patchformat_tool", kUsage, {}); end >= 0)
        return end;
    // This form has three words, so it must be handled before the test for five below, which would
    // answer it with the usage text.
    if (argc == 3 && std::strcmp(argv[1], "method") == 0) {
        zqpatch::CFileView view;
        zqpatch::CPatchHeader header;
        // The header is parsed only if the file opened; either failure gives the same message.
        if (!view.Open(argv[2]) ||
            zqpatch::ParsePatchHeader(view.Data(), view.Size(), header) != zqpatch::EPatchStatus::Ok) {
            std::fprintf(stderr, "cannot read a patch from %s\n", argv[2]);
            return 1;
        }
        std::printf("%s\n", header.m_Method == zqpatch::PATCH_METHOD_SUFFIX    ? "suffix"
                             : header.m_Method == zqpatch::PATCH_METHOD_ZSTDREF ? "zstd-ref"
                                                                                 : "unknown");
        return 0;
    }
    // Testing argc first keeps strcmp from being handed a null argv[1] when no words were given.
    bool diff = argc == 5 && (std::strcmp(argv[1], "diff") == 0 || std::strcmp(argv[1], "diff1") == 0);
    if (argc != 5 || (!diff && std::strcmp(argv[1], "patch") != 0)) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    zqpatch::Bytes oldData, newData, patch;
    if (diff) {
        zqpatch::CBuildOptions options;
        // 1 holds the build to one thread for diff1; 0 is what diff passes to use every core.
        options.m_Threads = std::strcmp(argv[1], "diff1") == 0 ? 1 : 0;
        if (!zqpatch::ReadWholeFile(argv[2], oldData)) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        if (!zqpatch::ReadWholeFile(argv[3], newData)) {
            std::fprintf(stderr, "cannot read %s\n", argv[3]);
            return 1;
        }
        // patchformat_dllapply links the old file under this same name.
        zqpatch::EPatchStatus st = zqpatch::BuildPatch(oldData.data(), oldData.size(), newData.data(),
                                                       newData.size(), "file", options, patch);
        if (st != zqpatch::EPatchStatus::Ok) {
            std::fprintf(stderr, "build: %s\n", zqpatch::PatchStatusName(st));
            return 1;
        }
        return WriteFile(argv[4], patch) ? 0 : 1;
    }
    zqpatch::CFileView patchView, oldView;
    if (!patchView.Open(argv[4]) || !oldView.Open(argv[2])) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[4], argv[2]);
        return 1;
    }
    // The result is collected in newData and written only after an Ok status, so a failed apply
    // never touches NEW. Here the output is argv[3], while for diff it is argv[4].
    zqpatch::EPatchStatus st = zqpatch::ApplyPatch(patchView.Data(), patchView.Size(), oldView.Data(),
                                                   oldView.Size(), {}, newData);
    if (st != zqpatch::EPatchStatus::Ok) {
        std::fprintf(stderr, "apply: %s\n", zqpatch::PatchStatusName(st));
        return 1;
    }
    return WriteFile(argv[3], newData) ? 0 : 1;
}
