// Decorated export names and module loading.
#include "platform/modules/zqmodule.h"

#include <gtest/gtest.h>

namespace {

// A name is stripped only when it has the underscore, a non-empty name, '@' and nothing but digits
// after it. In all other cases it comes back unchanged, as "_@4" does for lack of a name.
TEST(ZQModule, UndecorateStdcallNames)
{
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"_Mendrel_GetDllVersion@0", "Mendrel_GetDllVersion"},
        {"_Mendrel_EnableDiagnostics@8", "Mendrel_EnableDiagnostics"},
        {"_f@12", "f"},
        {"Mendrel_GetDllVersion", "Mendrel_GetDllVersion"},
        {"_plain", "_plain"},
        {"_name@", "_name@"},
        {"_name@1x", "_name@1x"},
        {"name@4", "name@4"},
        {"_@4", "_@4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZQUndecorateExportName(c.in), c.out) << c.in;
}

TEST(ZQModule, LoadFailuresAndOwnFileNames)
{
    EXPECT_EQ(ZQLoadModule("/nonexistent-zq", "x.dll"), nullptr);
    // The error text must name the file that failed to load.
    EXPECT_NE(ZQModuleLastError().find("x.dll"), std::string::npos);
    // A bare name is looked for in the current directory only, never on the library path.
    EXPECT_EQ(ZQLoadModule("", "libc.so.6"), nullptr);
    // Null modules are refused with a plain failure result.
    EXPECT_EQ(ZQGetModuleExport(nullptr, "_f@0"), nullptr);
    EXPECT_FALSE(ZQFreeModule(nullptr));

    std::string exe = ZQGetExecutableFileName();
    EXPECT_NE(exe.find("zqmodule_test"), std::string::npos);
    // The function is linked into this test program, so its address must lead back to the
    // executable.
    EXPECT_EQ(ZQGetModuleFileName(reinterpret_cast<const void*>(&ZQUndecorateExportName)), exe);
}

} // namespace
