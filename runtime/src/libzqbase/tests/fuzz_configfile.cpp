// Feeds arbitrary bytes to the configuration-file parser as a .cfg file, with
// sections and includes, and checks that it ends without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "libzqbase/consolevar.h"
#include "libzqbase/outputredir.h"

namespace {

CConsoleInt s_FuzzInt("FuzzInt", 1);
CConsoleBool s_FuzzBool("FuzzBool", false);
CConsoleFloat s_FuzzFloat("FuzzFloat", 1.0f);
CConsoleString s_FuzzString("FuzzString", "x");

std::string s_WorkDir;

void RemoveWorkDir()
{
    unlink((s_WorkDir + "/fuzz.cfg").c_str());
    unlink((s_WorkDir + "/inc.cfg").c_str());
    rmdir(s_WorkDir.c_str());
}

// A private directory for the input files; the parse runs with it as the
// working directory, so relative includes resolve there.
const std::string& WorkDir()
{
    static std::string s_Dir = [] {
        char pattern[] = "/tmp/zqcfgfuzzXXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir)
            std::abort();
        std::atexit(RemoveWorkDir);
        // Logging is formatted but goes nowhere.
        g_OutputRedirP->EnableTarget(ZQOUT_NOTHING, 1);
        g_OutputRedirP->SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_NOTHING);
        g_VerboseVar.SetValue(8);
        s_WorkDir = dir;
        return s_WorkDir;
    }();
    return s_Dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* fileP = std::fopen(path.c_str(), "wb");
    if (!fileP)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, fileP);
    std::fclose(fileP);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = WorkDir();
    // The input is the main file; its second half is also "inc.cfg", so that
    // includes of either file (and cycles) are reachable.
    WriteFile(dir + "/fuzz.cfg", data, size);
    WriteFile(dir + "/inc.cfg", data + size / 2, size - size / 2);
    uint8_t mode = size ? data[0] : 0;
    const char* argv[] = {"fuzz", "-config", "fuzz.cfg", "-extras", "a;B", "-configsection", "c",
                          (mode & 1) ? "-failonunknownvars" : "-ignoreunknownvars"};
    std::string error;
    int previousDir = open(".", O_RDONLY | O_DIRECTORY);
    if (previousDir < 0 || chdir(dir.c_str()) != 0)
        std::abort();
    CConsoleVar::InitFromCommandLine(8, argv, &error);
    if (fchdir(previousDir) != 0)
        std::abort();
    close(previousDir);
    // The values must stay readable whatever was assigned.
    char buffer[64];
    s_FuzzString.ToString(buffer, sizeof(buffer));
    s_FuzzInt.ToString(buffer, sizeof(buffer));
    return 0;
}
