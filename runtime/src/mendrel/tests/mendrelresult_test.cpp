// Result texts through the built library, bound the way the launcher binds it.
#include "mendrel/mendrel.h"
#include "platform/modules/zqmodule.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Checks mendrel.dll from the outside: the tests load it with the same module calls a program
// would use, look its exports up by name and judge what they return. The fixture loads the library
// before each of its tests and frees it afterwards, so a pointer from Bind is good only within one
// test body. The tests outside the fixture do their own loading, because they look at a failed
// load or at what remains after the free. ZQ_GAME_DIR must name the folder that holds the library.
// The unload tests also change the working directory of the whole process and must put it back.
class MendrelDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* dir = getenv("ZQ_GAME_DIR");
        ASSERT_NE(dir, nullptr);
        m_module = ZQLoadModule(dir, "mendrel.dll");
        ASSERT_NE(m_module, nullptr) << ZQModuleLastError();
    }
    void TearDown() override
    {
        // TearDown runs even when an ASSERT in SetUp has failed, so the handle can still be null
        // here.
        if (m_module) {
            EXPECT_TRUE(ZQFreeModule(m_module));
        }
    }
    // The cast checks nothing: T has to be the pointer type that matches the named export. An
    // unknown name comes back as null, so test the result before calling it.
    template <class T>
    T Bind(const char* name)
    {
        return reinterpret_cast<T>(ZQGetModuleExport(m_module, name));
    }
    ZQMODULE m_module = nullptr;
};

TEST_F(MendrelDll, DecoratedNamesBindAndVersionIsOne)
{
    // The names follow the 32-bit stdcall form, an underscore in front and the byte count of the
    // arguments behind: @0 takes none, @8 takes two of four bytes each, such as the path and the
    // flag of EnableDiagnostics.
    auto version = Bind<PFN_Mendrel_GetDllVersion>("_Mendrel_GetDllVersion@0");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 1);
    // The remaining functions are only looked up, not called, so this test changes no diagnostics
    // or notification state.
    EXPECT_NE(Bind<PFN_Mendrel_EnableDiagnostics>("_Mendrel_EnableDiagnostics@8"), nullptr);
    EXPECT_NE(Bind<PFN_Mendrel_DisableDiagnostics>("_Mendrel_DisableDiagnostics@0"), nullptr);
    EXPECT_NE(Bind<PFN_Mendrel_SetNotifyFunction>("_Mendrel_SetNotifyFunction@4"), nullptr);
    EXPECT_NE(Bind<PFN_Mendrel_GetResultAsString>("_Mendrel_GetResultAsString@4"), nullptr);
    // A decoration with the wrong shape is not stripped, so it finds nothing.
    EXPECT_EQ(ZQGetModuleExport(m_module, "_Mendrel_GetDllVersion@x"), nullptr);
    // Text constants are exported as character arrays, not pointers.
    auto elem = static_cast<const char*>(ZQGetModuleExport(m_module, "MENDREL_ELEM_MENDREL"));
    // The export's address is itself the first character of the text, so it is used without
    // another dereference.
    ASSERT_NE(elem, nullptr);
    EXPECT_STREQ(elem, "mendrel");
    auto rcf = static_cast<const char*>(ZQGetModuleExport(m_module, "RECOVERY_CONTROLFILE_NAMEZ"));
    ASSERT_NE(rcf, nullptr);
    EXPECT_STREQ(rcf, "recoverycf.zcf");
}

TEST_F(MendrelDll, EveryResultHasItsText)
{
    auto text = Bind<PFN_Mendrel_GetResultAsString>("_Mendrel_GetResultAsString@4");
    ASSERT_NE(text, nullptr);
    // The rows run without a gap from 7 down to -53, with one far value on each side. Above 5 the
    // answer is "Unknown result code" and below -52 it is "Unknown error", so 6 and -53 pin the
    // two edges. A new result code has to move the edge row as well as add its own.
    struct {
        int value;
        const char* text;
    } const cases[] = {
        {7, "Unknown result code"},
        {6, "Unknown result code"},
        {1000, "Unknown result code"},
        {5, "Ok - early exit"},
        {4, "Ok - different"},
        {3, "Ok - identical"},
        {2, "Ok - no update required"},
        {1, "Ok"},
        {0, "Undefined"},
        {-1, "Structure size error (version incompatibility)."},
        {-2, "Newly-created file failed digest check.  Virus infection or disk write error?"},
        {-3, "Busy - still performing a previous operation."},
        {-4, "Cancelled by user."},
        {-5, "Failed to create worker thread."},
        {-6, "Feature not available in current version."},
        {-7, "WinInet InternetOpen function call failed.  Check internet configuration."},
        {-8, "WinInet InternetCanonicalizeURL function call failed."},
        {-9, "Create file failure (no write access to file?)."},
        {-10, "File write error."},
        {-11, "File open or download error."},
        {-12, "File read error on file."},
        {-13, "Out of disk space."},
        {-14, "Out of memory."},
        {-15, "A required file is missing."},
        {-16, "Invalid control file format."},
        {-17, "Unknown attribute found in control file."},
        {-18, "Control file attribute format error."},
        {-19, "Unknown element name found in control file."},
        {-20, "Controlfile or deletion history is a newer version than the DLL."},
        {-21, "Missing or unknown digest algorithm in control file."},
        {-22, "A required attribute in the control file is missing."},
        {-23, "Invalid or corrupted binary executable."},
        {-24, "Error spawning child process."},
        {-25, "Patch build error."},
        {-26, "Directory create failed."},
        {-27, "Directory missing or insufficient access privileges."},
        {-28, "Internal logic error."},
        {-29, "Unable to remove a file (security or read-only)."},
        {-30, "Unable to move/rename a file (access restriction or or read-only)."},
        {-31, "Invalid argument or patch control info structure member."},
        {-32, "Filename format error."},
        {-33, "URL format error."},
        {-34, "Control file valid but is not a recovery control file."},
        {-35, "Control file valid but is not a patch control file."},
        {-36, "Requested download byte range could not be satisfied."},
        {-37, "Patching system DLL not found."},
        {-38, "Patching system DLL load failure."},
        {-39, "Patching system DLL proc address not found."},
        {-40, "Invalid argument for patching system interface."},
        {-41, "Internal patching system (RTPatch) error."},
        {-42, "File copy error."},
        {-43, "Previous control file not found - cannot determine current version - recovery needed."},
        {-44, "Recovery log file was found - recovery update recommended."},
        {-45, "Invalid or corrupted recovery log - full system check recommended."},
        {-46, "Invalid control file signature."},
        {-47, "URL open failed.  Patch servers down or internet connection problem."},
        {-48, "Download terminated unexpectedly before content was complete."},
        {-49, "Server not found.  (Server name cannot be resolved.)"},
        {-50, "Patching system DLL faulted."},
        {-51, "Invalid or corrupted file format."},
        {-52, "Invalid or corrupted progress log - full system check recommended."},
        {-53, "Unknown error"},
        {-100000, "Unknown error"},
    };
    for (const auto& c : cases) {
        // The function takes the address of a result, so the value needs a variable of its own.
        // The cast also lets through numbers that no enumerator names, such as 1000.
        EMendrelResult r = static_cast<EMendrelResult>(c.value);
        // The number is printed on failure because several rows share the same text.
        EXPECT_STREQ(text(&r), c.text) << "value " << c.value;
    }
}

TEST_F(MendrelDll, UpdateFileTypeExtensions)
{
    // The C++ export keeps its type-safe (mangled) name.
    using Fn = const char* (*)(EUpdateFileType);
    // The string encodes the name's length (34), the name, then the parameter type with its length
    // (15). Renaming the function or its enum changes the string, and the lookup then returns
    // null.
    auto ext = reinterpret_cast<Fn>(ZQGetModuleExport(m_module, "_Z34Mendrel_GetUpdateFileTypeExtension15EUpdateFileType"));
    ASSERT_NE(ext, nullptr);
    // Indexed by the numeric value of the file type, so the order here must follow the enum: 2
    // gives "z", 5 gives "cab".
    const char* expected[] = {"?", "*", "z", "rtp", "mlp", "cab"};
    for (int i = 0; i <= 5; ++i)
        EXPECT_STREQ(ext(static_cast<EUpdateFileType>(i)), expected[i]);
    // One step outside each end of the range, 6 and -1, falls back to the same "?" that type 0
    // gives.
    EXPECT_STREQ(ext(static_cast<EUpdateFileType>(6)), "?");
    EXPECT_STREQ(ext(static_cast<EUpdateFileType>(-1)), "?");
}

// Refusals of the run entry points happen before any file or network access, so they can be
// checked through the loaded library as the launcher calls it.
TEST_F(MendrelDll, RunEntryPointsRefuseBadRecords)
{
    auto check = Bind<PFN_Mendrel_PatchCheck>("_Mendrel_PatchCheck@4");
    auto patch = Bind<PFN_Mendrel_PatchDirectory>("_Mendrel_PatchDirectory@4");
    auto recover = Bind<PFN_Mendrel_RecoverDirectory>("_Mendrel_RecoverDirectory@4");
    // Skipping has to come before the folder and the log are made, as nothing after this return
    // would remove them.
    if (!check || !patch || !recover)
        GTEST_SKIP() << "run entry points not in this build";
    auto enable = Bind<PFN_Mendrel_EnableDiagnostics>("_Mendrel_EnableDiagnostics@8");
    auto disable = Bind<PFN_Mendrel_DisableDiagnostics>("_Mendrel_DisableDiagnostics@0");
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mendreldllXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string target = tmpl;
    // The diagnostics log takes regular files only (a device such as /dev/null is refused).
    const std::string logPath = target + "/mendrel.log";
    EXPECT_FALSE(enable("/dev/null", false));
    ASSERT_TRUE(enable(logPath.c_str(), false));
    // This folder is never created, which is what the "target" case relies on.
    std::string missing = target + "/missing";
    CMendrelInfo good;
    // Zeroing leaves the optional members null, so a case fails for the one member it changes and
    // not for leftover stack bytes.
    memset(&good, 0, sizeof good);
    good.size = sizeof good;
    good.productCode = "prod";
    // The record holds bare pointers into strings of this test, so those strings must outlive each
    // call that reads it.
    good.targetDir = target.c_str();
    good.urlBase = "http://127.0.0.1:9/";

    // Each row spoils one member of a good record and names the refusal it must bring. The lambdas
    // capture nothing, since only then do they convert to plain function pointers; that is why the
    // missing folder's name is handed in as a parameter.
    struct {
        const char* what;
        void (*change)(CMendrelInfo&, const std::string&);
        EMendrelResult expected;
    } const cases[] = {
        {"size", [](CMendrelInfo& i, const std::string&) { i.size = sizeof(CMendrelInfo) + 1; }, MENDRELRESULT_STRUCTSIZE},
        {"product", [](CMendrelInfo& i, const std::string&) { i.productCode = ""; }, MENDRELRESULT_INVALIDARG},
        {"url", [](CMendrelInfo& i, const std::string&) { i.urlBase = nullptr; }, MENDRELRESULT_INVALIDARG},
        {"target", [](CMendrelInfo& i, const std::string& m) { i.targetDir = m.c_str(); }, MENDRELRESULT_DIRACCESS},
        {"subdir", [](CMendrelInfo& i, const std::string&) { i.tempDownloadSubdir = "a\\b"; }, MENDRELRESULT_INVALIDARG},
        {"undo", [](CMendrelInfo& i, const std::string&) { i.tempUndoSubdir = "c:"; }, MENDRELRESULT_INVALIDARG},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, otherwise the wrong size of the first row would
        // still be there and hide all later refusals.
        CMendrelInfo info = good;
        c.change(info, missing);
        // The three entry points must agree on the result, so a caller can treat a refusal alike
        // whichever run it asked for.
        EXPECT_EQ(check(&info), c.expected) << c.what;
        EXPECT_EQ(patch(&info), c.expected) << c.what;
        EXPECT_EQ(recover(&info), c.expected) << c.what;
    }
    disable();
    // rmdir removes only an empty folder, so the log has to go first.
    unlink(logPath.c_str());
    rmdir(tmpl);
}

TEST(ZQModule, MissingFileFailsWithAReason)
{
    // Stands outside the fixture because it needs neither ZQ_GAME_DIR nor a library that loads.
    EXPECT_EQ(ZQLoadModule("/nonexistent-dir", "mendrel.dll"), nullptr);
    EXPECT_FALSE(ZQModuleLastError().empty());
}

// The launcher loads the library per use: freed, it leaves memory, and loaded again it starts
// with none of the earlier use's state (here: where its diagnostics go).
TEST(MendrelUnload, FreedLibraryLeavesMemoryAndStartsFreshWhenLoadedAgain)
{
    const char* gameDir = getenv("ZQ_GAME_DIR");
    ASSERT_NE(gameDir, nullptr);
    std::string path = std::string(gameDir) + "/mendrel.dll";
    char tmpl[] = "/tmp/mendrel-unload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Kept so that the test can return to this directory before it deletes the temporary one.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A fresh library opens its log in the current directory on its first unmarked line.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string first = dir + "/first.log";

    ZQMODULE m = ZQLoadModule(gameDir, "mendrel.dll");
    ASSERT_NE(m, nullptr) << ZQModuleLastError();
    auto enable = reinterpret_cast<PFN_Mendrel_EnableDiagnostics>(ZQGetModuleExport(m, "_Mendrel_EnableDiagnostics@8"));
    ASSERT_NE(enable, nullptr);
    // This is the state that must not survive: if the second load still had it, its message would
    // land in first.log.
    ASSERT_TRUE(enable(first.c_str(), true));
    ASSERT_TRUE(ZQFreeModule(m));
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in memory, so
    // null shows that the free really unmapped it.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed mapped after it was freed";

    m = ZQLoadModule(gameDir, "mendrel.dll");
    ASSERT_NE(m, nullptr) << ZQModuleLastError();
    auto check = reinterpret_cast<PFN_Mendrel_PatchCheck>(ZQGetModuleExport(m, "_Mendrel_PatchCheck@4"));
    ASSERT_NE(check, nullptr);
    CMendrelInfo info;
    std::memset(&info, 0, sizeof info);
    // A size that does not match the structure is refused first, so the zeroed members do not
    // matter. The refusal writes the log line that is searched for below.
    info.size = 4096;
    EXPECT_EQ(check(&info), MENDRELRESULT_STRUCTSIZE);
    ASSERT_TRUE(ZQFreeModule(m));

    // A file that cannot be opened reads as an empty string. The first search below therefore
    // passes if first.log was never made, while the second one needs the default log to exist and
    // hold the message.
    auto read = [](const std::string& p) {
        std::string s;
        if (FILE* f = fopen(p.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                s.append(buf, n);
            fclose(f);
        }
        return s;
    };
    // Taken together the two searches show where the second load wrote: not to the file chosen
    // before the free, but to the default log in the current directory.
    EXPECT_EQ(read(first).find("Invalid CMendrelInfo structure size"), std::string::npos);
    EXPECT_NE(read(dir + "/mendrel.log").find("Invalid CMendrelInfo structure size"), std::string::npos);
    EXPECT_EQ(chdir(cwd), 0);
    unlink(first.c_str());
    unlink((dir + "/mendrel.log").c_str());
    rmdir(dir.c_str());
}

// A library whose module calls ran on this thread (here: loading the patch-apply library) must
// still leave memory when freed; kept, its static destructors would run at exit after their own
// code had gone. The libraries run from a copy in a folder of the test's own: the apply library is
// looked for in the current directory, and the library writes its log there (a test never writes
// into the installation tree).
TEST(MendrelUnload, LibraryThatLoadedThePatchLibraryLeavesMemoryWhenFreed)
{
    const char* gameDir = getenv("ZQ_GAME_DIR");
    ASSERT_NE(gameDir, nullptr);
    char tmpl[] = "/tmp/mendrel-unload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    for (const char* name : {"mendrel.dll", "patchw32.dll"})
        ASSERT_TRUE(std::filesystem::copy_file(std::filesystem::path(gameDir) / name, dir / name)) << name;
    // The later check must ask for this copy: the installed library is another file, and its
    // absence from memory would prove nothing.
    const std::string path = (dir / "mendrel.dll").string();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ZQMODULE m = ZQLoadModule(dir.c_str(), "mendrel.dll");
    ASSERT_NE(m, nullptr) << ZQModuleLastError();
    using PFN_Apply = EMendrelResult (*)(const char*, const char*, const char*, const char*, long);
    // The name spells out four const char pointers and a long, but not the return type, so the
    // return type in PFN_Apply has to be kept right by hand.
    auto apply = reinterpret_cast<PFN_Apply>(dlsym(m, "_Z30Mendrel_ApplyPatchfile_RTPatchPKcS0_S0_S0_l"));
    ASSERT_NE(apply, nullptr);
    // Loads the apply library, then refuses the missing arguments.
    EXPECT_EQ(apply("", "", "", "", 0), MENDRELRESULT_PATCHARG);
    ASSERT_TRUE(ZQFreeModule(m));
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed mapped after it was freed";
    EXPECT_EQ(chdir(cwd), 0);
    // With an error code the removal does not throw, so a failed clean-up cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
