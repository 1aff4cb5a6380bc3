// The crash reporter's assertions: a failed check is logged (once, by default) and the program
// goes on. Each check site owns a flag that silences it.
#pragma once

#include "libzqbase/consolevar.h"

extern CConsoleBool g_IgnoreAllAssertsVar;       // IgnoreAllAsserts
extern CConsoleBool g_AssertOnceAndIgnoreVar;    // AssertOnceAndIgnore

// expression "ZQBREAK" marks an unconditional failure; messageP may be null.
void ZQAssertFailed(bool& ignoreFlag, const char* expressionP, const char* messageP, const char* fileP, int line);

#define ZQ_ASSERT_MSG(expr, msg)                                                                   \
    do                                                                                             \
    {                                                                                              \
        static bool s_zqAssertIgnore = false;                                                      \
        if (!(expr) && !s_zqAssertIgnore)                                                          \
            ZQAssertFailed(s_zqAssertIgnore, #expr, (msg), __FILE__, __LINE__);                    \
    } while (0)
#define ZQ_ASSERT(expr) ZQ_ASSERT_MSG(expr, nullptr)
#define ZQ_BREAK(msg)                                                                              \
    do                                                                                             \
    {                                                                                              \
        static bool s_zqAssertIgnore = false;                                                      \
        if (!s_zqAssertIgnore)                                                                     \
            ZQAssertFailed(s_zqAssertIgnore, "ZQBREAK", (msg), __FILE__, __LINE__);                \
    } while (0)
