// Applies a patch through patchw32.dll as the patch library does, in a process of its own, so the
// benchmark times what a whole apply costs with the library's loading:
//   patchformat_dllapply DLL OLD NEW PATCH
// The patch names its file "file": OLD is linked into a folder of its own under that name, the
// library replaces it there (it writes a new file and renames it over the old name, so OLD itself
// is left as it was) and the result is renamed to NEW.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using ApplyFn = uint32_t (*)(const char*, void* (*)(uint32_t, void*), int);

void* Answer(uint32_t, void*)
{
    static char empty[] = "";
    return empty;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DLL OLD NEW PATCH\n", argv[0]);
        return 2;
    }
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
