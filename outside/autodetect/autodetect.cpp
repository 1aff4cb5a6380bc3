// autodetect_settings.exe: a stand-in for the outside settings detection. It records the words it
// was started with in autodetect-standin.log, waits as long as autodetect.ini says ("sleep-ms N")
// or until the file it names appears ("until-file NAME"), writes options.cfg and ends with the exit
// code autodetect.ini names ("code N", 0x0203 when none): detail level in bits 0-7, memory level in
// bits 8-15, the whole code reported to a starter that asks for it.
#include "platform/process/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    uint32_t code = 0x0203;
    long sleepMs = 0;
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
    }
    if (FILE* logP = fopen("autodetect-standin.log", "a"))
    {
        fprintf(logP, "start pid=%d", int(getpid()));
        for (int i = 1; i < argc; ++i)
            fprintf(logP, " %s", argv[i]);
        fprintf(logP, "\n");
        fclose(logP);
    }
    for (long slept = 0; slept < sleepMs && (untilFile.empty() || access(untilFile.c_str(), F_OK) != 0); slept += 10)
        usleep(10000);
    std::ofstream("options.cfg") << "detail " << (code & 0xFF) << "\nmemory " << ((code >> 8) & 0xFF) << "\n";
    zqplat::ExitProcessWithCode(code);
}
