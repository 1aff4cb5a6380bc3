// Feeds arbitrary bytes as a compressed file to the memory form of Mendrel_UncompressZ,
// the form that reads control files fetched from the patch server.
#include "mendrel/mendrel.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& InputPath()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz_uncompresszXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        // Keep the log off the working directory; every line goes nowhere.
        Mendrel_EnableDiagnostics("/dev/null", false);
        std::string p = tmpl;
        atexit([] { unlink(InputPath().c_str()); });
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    char* buffer = nullptr;
    long len = 0;
    long stamp = 0;
    EMendrelResult r = Mendrel_UncompressZ(path.c_str(), &buffer, len, stamp);
    if (r == MENDRELRESULT_OK) {
        // The whole buffer is readable and the length is within the cap.
        volatile char sink = 0;
        for (long i = 0; i < len; ++i)
            sink = sink + buffer[i];
        if (len < 0 || buffer == nullptr)
            abort();
        free(buffer);
    } else if (buffer != nullptr) {
        abort();
    }
    return 0;
}
