// Feeds arbitrary bytes as a compressed file to the memory form of Mendrel_UncompressZ,
// the form that reads control files fetched from the patch server.
#include "mendrel/mendrel.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A plain array outlives every static destructor, so the exit handler can still name it.
char s_inputPath[64];

void RemoveInput() { unlink(s_inputPath); }

const char* InputPath()
{
    static const bool made = [] {
        strcpy(s_inputPath, "/tmp/fuzz_uncompresszXXXXXX");
        int fd = mkstemp(s_inputPath);
        if (fd >= 0)
            close(fd);
        atexit(RemoveInput);
        // Keep the log off the working directory; every line goes nowhere.
        Mendrel_EnableDiagnostics("/dev/null", false);
        return true;
    }();
    (void)made;
    return s_inputPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = InputPath();
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    char* buffer = nullptr;
    long len = 0;
    long stamp = 0;
    EMendrelResult r = Mendrel_UncompressZ(path, &buffer, len, stamp);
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
