// autodetect_settings.exe: a stand-in for the outside settings detection. It records the words it
// was started with in autodetect-standin.log, waits as long as autodetect.ini says ("sleep-ms N")
// or until the file it names appears ("until-file NAME"), writes options.cfg and ends with the exit
// code autodetect.ini names ("code N", 0x0203 when none): detail level in bits 0-7, memory level in
// bits 8-15, the whole code reported to a starter that asks for it. With "child-sleep-ms N" it first
// starts a process of its own that sleeps N ms ("child pid=" in the log). Descriptors above 2 it
// was started with, but the one its exit code goes to, are logged on a line "fds N ...".
#include "platform/process/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    uint32_t code = 0x0203;
    long sleepMs = 0;
    long childSleepMs = -1;
    std::string untilFile;
    std::ifstream settings("autodetect.ini");
    std::string key, value;
    while (settings >> key >> value)
    {
        if (key == "code")
            code = uint32_t(std::strtoul(value.c_str(), nullptr, 0));
        else if (key == "sleep-ms")
            sleepMs = std::strtol(value.c_str(), nullptr, 0);
        else if (key == "until-file")
            untilFile = value;
        else if (key == "child-sleep-ms")
            childSleepMs = std::strtol(value.c_str(), nullptr, 0);
    }
    settings.close();
    // Descriptors beyond the standard ones and the one a wide exit code goes to.
    const char* exitCodeFdP = getenv(zqplat::ZQ_EXIT_CODE_FD_ENV);
    const int exitCodeFd = exitCodeFdP ? std::atoi(exitCodeFdP) : -1;
    std::string fds;
    if (DIR* dirP = opendir("/proc/self/fd"))
    {
        while (dirent* entryP = readdir(dirP))
        {
            const int fd = std::atoi(entryP->d_name);
            if (entryP->d_name[0] != '.' && fd > 2 && fd != dirfd(dirP) && fd != exitCodeFd)
                fds += std::string(" ") + entryP->d_name;
        }
        closedir(dirP);
    }
    pid_t child = 0;
    if (childSleepMs >= 0 && (child = fork()) == 0)
    {
        usleep(useconds_t(childSleepMs) * 1000);
        _exit(0);
    }
    if (FILE* logP = fopen("autodetect-standin.log", "a"))
    {
        fprintf(logP, "start pid=%d", int(getpid()));
        for (int i = 1; i < argc; ++i)
            fprintf(logP, " %s", argv[i]);
        fprintf(logP, "\n");
        if (child > 0)
            fprintf(logP, "child pid=%d\n", int(child));
        if (!fds.empty())
            fprintf(logP, "fds%s\n", fds.c_str());
        fclose(logP);
    }
    for (long slept = 0; slept < sleepMs && (untilFile.empty() || access(untilFile.c_str(), F_OK) != 0); slept += 10)
        usleep(10000);
    std::ofstream("options.cfg") << "detail " << (code & 0xFF) << "\nmemory " << ((code >> 8) & 0xFF) << "\n";
    zqplat::ExitProcessWithCode(code);
}
