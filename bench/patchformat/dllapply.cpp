// Applies a patch through patchw32.dll as the patch library does, in a process of its own, so the
// benchmark times what a whole apply costs with the library's loading:
//   patchformat_dllapply DLL OLD NEW PATCH
// The patch names its file "file": OLD is linked into a folder of its own under that name, the
// library replaces it there (it writes a new file and renames it over the old name, so OLD itself
// is left as it was) and the result is renamed to NEW.
#include "libzqutil/cmdline.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kUsage[] =
    "usage: patchformat_dllapply DLL OLD NEW PATCH\n"
    "Applies PATCH to OLD through the patch library's binary patcher DLL (patchw32.dll), loaded\n"
    "as the patch library loads it, and writes the result to NEW; OLD is left as it was.\n"
    "The benchmark bench_patchformat runs it to time a whole apply with the library's loading.\n"
    "Prints nothing on success; a failure is named on standard error and ends with 1.\n"
    "  --help  this text\n";

using ApplyFn = uint32_t (*)(const char*, void* (*)(uint32_t, void*), int);

void* Answer(uint32_t, void*)
{
    static char empty[] = "";
    return empty;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return zqtool::RefuseArgument("patchformat_dllapply", kUsage, argv[i]);
    }
    if (argc != 5)
        return zqtool::Refuse("patchformat_dllapply", "DLL, OLD, NEW and PATCH are needed");
    const std::string newPath = argv[3];
    std::string dir = newPath + ".dir.XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string target = dir + "/file";
    int rc = 1;
    if (::link(argv[2], target.c_str()) != 0) {
        std::perror("link");
    } else if (void* dllP = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
        auto apply = reinterpret_cast<ApplyFn>(dlsym(dllP, "RTPatchApply32"));
        const std::string command = std::string("\"") + argv[4] + "\" \"" + dir + "\" /q";
        uint32_t code = apply ? apply(command.c_str(), Answer, 1) : 0xFFFFu;
        if (code != 0)
            std::fprintf(stderr, "RTPatchApply32 gave %u\n", code);
        else if (::rename(target.c_str(), newPath.c_str()) != 0)
            std::perror("rename");
        else
            rc = 0;
    } else {
        std::fprintf(stderr, "%s\n", dlerror());
    }
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
    return rc;
}
