#include "libzqkernel/zqenvironment.h"

#include <cstdlib>
#include <cstring>

void ZQWipeEnvironmentValue(const char* nameP)
{
    // The text a parent handed over lies in the block /proc/<pid>/environ shows; unsetenv alone
    // would only drop the pointer to it.
    if (char* valueP = getenv(nameP))
        explicit_bzero(valueP, strlen(valueP));
    unsetenv(nameP);
}
