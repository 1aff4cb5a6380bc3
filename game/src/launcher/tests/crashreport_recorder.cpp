// Stands in for the crash reporter: records its argument words and the password variable it was
// given, one per line, in reporter-<pid>.txt in the working directory (written whole, then
// renamed, so a reader never sees half a record).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const std::string name = "reporter-" + std::to_string(getpid()) + ".txt";
    const std::string part = name + ".part";
    FILE* fileP = fopen(part.c_str(), "w");
    if (!fileP)
        return 1;
    for (int i = 1; i < argc; ++i)
        fprintf(fileP, "arg %s\n", argv[i]);
    const char* passwordP = getenv("ZQ_CRASHREPORT_PASSWORD");
    fprintf(fileP, "env %s\n", passwordP ? passwordP : "(unset)");
    fclose(fileP);
    return rename(part.c_str(), name.c_str()) == 0 ? 0 : 1;
}
