/*
 * Asks the user database for the effective user's name, falls back to the USER environment
 * variable, and cuts the result to 256 bytes.
 */
#include "scathel/systemuser.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string GetSystemUserName()
{
    std::string name;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* resultP = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &resultP) == 0 && resultP && resultP->pw_name)
        name = resultP->pw_name;
    else if (const char* userP = std::getenv("USER"))
        name = userP;
    return name.substr(0, 256);
}
