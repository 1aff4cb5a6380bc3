// Stands in for the crash reporter: records its argument words and the password variable it was
// given, one per line, and every descriptor above 2 it was started with ("fd N -> target"), in
// reporter-<pid>.txt in the working directory (written whole, then renamed, so a reader never sees
// half a record).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    std::string inherited;
    if (DIR* dirP = opendir("/proc/self/fd"))
    {
        while (dirent* entryP = readdir(dirP))
        {
            const int fd = std::atoi(entryP->d_name);
            if (entryP->d_name[0] == '.' || fd <= 2 || fd == dirfd(dirP))
                continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + entryP->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0)
                target[0] = 0;
            inherited += std::string("fd ") + entryP->d_name + " -> " + target + "\n";
        }
        closedir(dirP);
    }
    const std::string name = "reporter-" + std::to_string(getpid()) + ".txt";
    const std::string part = name + ".part";
    FILE* fileP = fopen(part.c_str(), "w");
    if (!fileP)
        return 1;
    for (int i = 1; i < argc; ++i)
        fprintf(fileP, "arg %s\n", argv[i]);
    const char* passwordP = getenv("ZQ_CRASHREPORT_PASSWORD");
    fprintf(fileP, "env %s\n", passwordP ? passwordP : "(unset)");
    fputs(inherited.c_str(), fileP);
    fclose(fileP);
    return rename(part.c_str(), name.c_str()) == 0 ? 0 : 1;
}
