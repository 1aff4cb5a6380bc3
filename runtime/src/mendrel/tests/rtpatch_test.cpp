// Applying and building binary patches through patchw32.dll and patchbld.exe:
// the real stand-ins for the main paths, a scripted apply library for the
// callback answers, the code mapping and faults.
#include "mendrel/rtpatch.h"

#include "mendrel/mendrelrunstate.h"
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace mendreltest;

namespace {

// One notification, copied while the callback runs. The names are held as strings of its own, so
// the records can still be compared after the apply has returned.
struct CEvent {
    int m_Event;
    std::string m_File, m_Source;
    int m_Kind, m_Done, m_Remaining;
};

// Shared by RecordNotify and the tests. The notify function is handed no pointer to the fixture,
// so its records have to live outside it; SetUp empties them before each test.
std::vector<CEvent> s_events;
// The event that RecordNotify answers with false; -1 cancels nothing.
int s_cancelOnEvent = -1;

// Stores the event first and answers afterwards, so a cancelled event is in s_events as well.
// Returning false is the request to cancel. Null names are stored as empty strings, because a
// std::string must not be built from a null pointer.
bool RecordNotify(int event, CMendrelNotifyInfo* info)
{
    s_events.push_back({event, info->fileName ? info->fileName : "", info->sourceFile ? info->sourceFile : "",
                        info->applyKind, info->bytesDone, info->bytesRemaining});
    return event != s_cancelOnEvent;
}

// An unset variable and an empty one both come back as "", so callers need only test for empty.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Binary-like content: code-ish bytes with a few edits between versions.
std::string MakeContent(size_t n, uint32_t seed)
{
    // The generator is seeded by the caller, so the same length and seed give the same bytes on
    // every run, and a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (i % 5 == 0) ? char(0xE8) : char(rng() % 48);
    return s;
}

// Makes the new version from a copy of the old one with an insertion, a changed byte and a
// deletion. For 30000 bytes: 20 go in at 10000 (30020 in all), the byte at 15010 changes, and 100
// are erased from 22515, which leaves 29920. The new length thus differs from the old, so a mix-up
// of the two lengths would show.
std::string Edit(std::string s)
{
    s.insert(s.size() / 3, "a few inserted bytes");
    s[s.size() / 2] ^= 0x5A;
    s.erase(s.size() * 3 / 4, 100);
    return s;
}

// Fixture with a scratch tree of old, new and target folders. Make builds a patch from old to new,
// the tests apply it to target, and RunScript replaces the apply library with one that follows a
// script. Settings of the patch library outlive a test, so SetUp puts them all into a known state.
class RTPatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_GameDir = Env("ZQ_GAME_DIR");
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
        // module directory. TearDown still runs.
        ASSERT_FALSE(m_GameDir.empty()) << "ZQ_GAME_DIR not set";
        // The installation tree is <build>/game.
        std::string binaryDir = Env("ZQ_BINARY_DIR");
        // Takes the parent of the game folder: /b/game gives /b. The variable must carry no
        // trailing slash for this, since the parent of "/b/game/" is /b/game itself.
        if (binaryDir.empty())
            binaryDir = std::filesystem::path(m_GameDir).parent_path().string();
        m_ScriptedDir = binaryDir + "/testdlls/scripted";
        MendrelClearAbort();
        s_events.clear();
        s_cancelOnEvent = -1;
        Mendrel_SetNotifyFunction(RecordNotify);
        GetRTPatchSystem().SetModuleDirectory(m_GameDir);
        // Command files for the builder go into the scratch folder, which lets the tests look
        // there for any "_pb" file left behind.
        GetRTPatchSystem().SetWorkDirectory(m_Dir.Path());
        Mendrel_Set_RTPatch_PatchBld_Path((m_GameDir + "/patchbld.exe").c_str());
        mkdir(m_Dir.Path("old").c_str(), 0755);
        mkdir(m_Dir.Path("new").c_str(), 0755);
        mkdir(m_Dir.Path("target").c_str(), 0755);
    }
    // Unhooks RecordNotify and drops the scratch folder as work directory, so that code run later
    // does not depend on this test. Module directory and builder path are not reset here; the next
    // SetUp sets both again.
    void TearDown() override
    {
        Mendrel_SetNotifyFunction(nullptr);
        MendrelClearAbort();
        GetRTPatchSystem().SetWorkDirectory("");
    }

    // Builds old/name -> new/name into out/<name>.rtp with the builder.
    EMendrelResult Make(const std::string& name, long& outLen)
    {
        // The output is passed without an extension and the patch appears with ".rtp" added:
        // out/f.bin becomes out/f.bin.rtp. The out folder is not made by SetUp; the build call
        // creates it, along with subfolders.
        return Mendrel_MakePatchfile_RTPatch(m_Dir.Path("old/").c_str(), m_Dir.Path("new/").c_str(), name.c_str(),
                                             m_Dir.Path("out/" + name).c_str(), outLen);
    }

    // Runs the scripted library on a script; returns the result.
    EMendrelResult RunScript(const std::string& script, long finalLen = 1000)
    {
        GetRTPatchSystem().SetModuleDirectory(m_ScriptedDir);
        WriteFile(m_Dir.Path("script.rtp"), script);
        return Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("script.rtp").c_str(), m_Dir.Path("target/").c_str(),
                                              "rel", "out", finalLen);
    }
    // The scripted library writes one "id=answer" line per callback beside the script, with
    // "(null)" for a null answer.
    std::string Answers() { return ReadFile(m_Dir.Path("script.rtp.answers")); }

    size_t Count(int event) const
    {
        size_t n = 0;
        for (const auto& e : s_events)
            n += e.m_Event == event;
        return n;
    }

    CTempDir m_Dir;
    // Collects the log over the whole test. In a loop over cases, Contains therefore tells that a
    // line was logged by this case or an earlier one, which is why the expected lines differ from
    // case to case.
    CLogCapture m_Log;
    std::string m_GameDir, m_ScriptedDir;
};

TEST_F(RTPatchTest, BuildsAndAppliesThroughTheStandIns)
{
    // Two MiB with three small edits. A patch below 10000 bytes then shows that it carries the
    // differences and not the whole new file.
    std::string oldC = MakeContent(2u << 20, 1), newC = Edit(oldC);
    WriteFile(m_Dir.Path("old/game.dll"), oldC);
    WriteFile(m_Dir.Path("new/game.dll"), newC);
    long outLen = -1;
    ASSERT_EQ(Make("game.dll", outLen), MENDRELRESULT_OK) << m_Log.Text();
    std::string patch = m_Dir.Path("out/game.dll.rtp");
    ASSERT_TRUE(Exists(patch));
    EXPECT_EQ(outLen, long(ReadFile(patch).size()));
    EXPECT_LT(outLen, 10000);
    // The command file is gone again.
    for (const auto& e : std::filesystem::directory_iterator(m_Dir.Path()))
        EXPECT_NE(e.path().filename().string().rfind("_pb", 0), 0u) << e.path();

    WriteFile(m_Dir.Path("target/game.dll"), oldC);
    ASSERT_EQ(Mendrel_ApplyPatchfile_RTPatch(patch.c_str(), m_Dir.Path("target/").c_str(), "game.dll", "out",
                                             long(newC.size())),
              MENDRELRESULT_OK)
        << m_Log.Text();
    EXPECT_EQ(ReadFile(m_Dir.Path("target/game.dll")), newC);
    // The applier reported the digest it checked while writing: the new file's.
    unsigned char checked[20];
    // A RIPEMD-160 digest has 20 bytes, the size of the buffer. It is checked before the
    // comparison, as the buffer holds nothing useful when the call returns false.
    ASSERT_TRUE(RTPatchCheckedDigest(checked));
    EXPECT_EQ(std::memcmp(checked, Mendrel_RIPEMD160_Hash_Buf(reinterpret_cast<const unsigned char*>(newC.data()),
                                                             static_cast<unsigned long>(newC.size())),
                          20),
              0);

    // Start, progress up to the whole length, idle slices, finish; in order.
    ASSERT_GE(s_events.size(), 4u);
    EXPECT_EQ(s_events.front().m_Event, MENDRELNOTIFY_APPLYSTART);
    EXPECT_EQ(s_events.front().m_File, "game.dll");
    EXPECT_EQ(s_events.front().m_Source, patch);
    EXPECT_EQ(s_events.front().m_Kind, MENDRELAPPLY_PATCH);
    EXPECT_EQ(s_events.back().m_Event, MENDRELNOTIFY_APPLYFINISH);
    EXPECT_GE(Count(MENDRELNOTIFY_APPLYPROGRESS), 3u);
    EXPECT_GE(Count(MENDRELNOTIFY_SLICEPROCESS), 2u);
    int lastDone = -1;
    for (const auto& e : s_events) {
        if (e.m_Event != MENDRELNOTIFY_APPLYPROGRESS)
            continue;
        // Reports may repeat a position but not go back. Starting lastDone at -1 lets a first
        // report of 0 pass, and also makes the check after the loop fail if no progress was
        // reported at all. Done and remaining must add up to the new file's length, 2097072 bytes
        // here, and not to the old one's 2097152.
        EXPECT_GE(e.m_Done, lastDone);
        EXPECT_EQ(e.m_Done + e.m_Remaining, long(newC.size()));
        lastDone = e.m_Done;
    }
    EXPECT_EQ(lastDone, long(newC.size()));
    EXPECT_TRUE(m_Log.Contains("successfully applied to: " + m_Dir.Path("target/")));

    // Applied again, the file is no longer the old version: refused, untouched.
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(patch.c_str(), m_Dir.Path("target/").c_str(), "game.dll", "out",
                                             long(newC.size())),
              MENDRELRESULT_PATCHINTERNAL);
    EXPECT_EQ(ReadFile(m_Dir.Path("target/game.dll")), newC);
    EXPECT_TRUE(m_Log.Contains("RTPatch error (ept0012)"));
    // The refused apply also drops the digest that the successful one before it had reported.
    EXPECT_FALSE(RTPatchCheckedDigest(checked));
}

// A reported digest counts only for the file the caller asked for and only when the apply
// succeeded; anything else leaves the caller to hash the file itself.
TEST_F(RTPatchTest, CheckedDigestOnlyForTheAskedFileOfASuccessfulApply)
{
    // Exactly 20 characters, one per digest byte. In the scripts, call 7 names the file being
    // patched and call 40 reports its digest; RunScript asks for the file "rel".
    const std::string digest = "0123456789abcdefghij";
    // Each refused case breaks one condition. "sub/../rel" leads to the same place but is not the
    // name asked for; "return 14" fails after a good report; a call 40 without text carries no
    // digest; the last script makes no report.
    struct Case {
        const char* script;
        bool kept;
    } cases[] = {
        {"call 7 rel\ncall 40 0123456789abcdefghij\nreturn 0\n", true},
        {"call 7 sub/../rel\ncall 40 0123456789abcdefghij\nreturn 0\n", false},
        {"call 7 other\ncall 40 0123456789abcdefghij\nreturn 0\n", false},
        {"call 7 rel\ncall 40 0123456789abcdefghij\nreturn 14\n", false},
        {"call 7 rel\ncall 40\nreturn 0\n", false},
        {"call 7 rel\nreturn 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A report left from an earlier apply must not carry over either.
        ASSERT_EQ(RunScript(cases[0].script), MENDRELRESULT_OK);
        // The result is not checked, because the script that returns 14 is meant to fail; only
        // what becomes of the digest matters here.
        RunScript(c.script);
        unsigned char got[20];
        ASSERT_EQ(RTPatchCheckedDigest(got), c.kept);
        if (c.kept) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 20), digest);
        }
    }
}

TEST_F(RTPatchTest, DamagedPatchAndWrongOldFileAreRefused)
{
    std::string oldC = MakeContent(30000, 2), newC = Edit(oldC);
    WriteFile(m_Dir.Path("old/f.bin"), oldC);
    WriteFile(m_Dir.Path("new/f.bin"), newC);
    long outLen = 0;
    ASSERT_EQ(Make("f.bin", outLen), MENDRELRESULT_OK);
    std::string patch = m_Dir.Path("out/f.bin.rtp");
    std::string good = ReadFile(patch);

    std::string damaged = good;
    // One byte near the end is changed while the length stays the same. The target holds the right
    // old file, so the damage is the only reason left for a refusal.
    damaged[damaged.size() - 5] ^= 0x11;
    WriteFile(m_Dir.Path("damaged.rtp"), damaged);
    WriteFile(m_Dir.Path("target/f.bin"), oldC);
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("damaged.rtp").c_str(), m_Dir.Path("target/").c_str(),
                                             "f.bin", "o", long(newC.size())),
              MENDRELRESULT_PATCHINTERNAL);
    EXPECT_EQ(ReadFile(m_Dir.Path("target/f.bin")), oldC);

    std::string wrong = oldC;
    // A single flipped bit with the length unchanged: comparing sizes would not notice it, so the
    // contents of the old file must be checked before anything is replaced.
    wrong[100] ^= 1;
    WriteFile(m_Dir.Path("target/f.bin"), wrong);
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(patch.c_str(), m_Dir.Path("target/").c_str(), "f.bin", "o",
                                             long(newC.size())),
              MENDRELRESULT_PATCHINTERNAL);
    EXPECT_EQ(ReadFile(m_Dir.Path("target/f.bin")), wrong);
    // The library's own error text reaches the log through the error callback.
    EXPECT_TRUE(m_Log.Contains("RTPatch error\n"));
}

TEST_F(RTPatchTest, CancellingDuringAnApplyGivesMinus4AndKeepsTheOldFile)
{
    std::string oldC = MakeContent(40000, 3), newC = Edit(oldC);
    WriteFile(m_Dir.Path("old/f.bin"), oldC);
    WriteFile(m_Dir.Path("new/f.bin"), newC);
    long outLen = 0;
    ASSERT_EQ(Make("f.bin", outLen), MENDRELRESULT_OK);
    std::string patch = m_Dir.Path("out/f.bin.rtp");
    // One full apply for each kind of event, cancelled at the first event of that kind. The patch
    // is built once, outside the loop, and only the target is put back.
    for (int cancelOn : {int(MENDRELNOTIFY_APPLYSTART), int(MENDRELNOTIFY_APPLYPROGRESS),
                         int(MENDRELNOTIFY_SLICEPROCESS), int(MENDRELNOTIFY_APPLYFINISH)}) {
        SCOPED_TRACE(cancelOn);
        // An abort left set from the pass before would cancel the next apply without any
        // notification, as AnAbortedRunAnswersNone shows, and the case would then pass for the
        // wrong reason.
        MendrelClearAbort();
        Mendrel_SetNotifyFunction(RecordNotify);
        s_cancelOnEvent = cancelOn;
        // Restored on every pass, so that each apply begins with the old version the patch
        // expects.
        WriteFile(m_Dir.Path("target/f.bin"), oldC);
        EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(patch.c_str(), m_Dir.Path("target/").c_str(), "f.bin", "o",
                                                 long(newC.size())),
                  MENDRELRESULT_CANCELLED);
        // Cancelled before the file was finished, it stays as it was.
        if (cancelOn != MENDRELNOTIFY_APPLYFINISH) {
            EXPECT_EQ(ReadFile(m_Dir.Path("target/f.bin")), oldC);
        }
    }
    EXPECT_TRUE(m_Log.Contains("RTPatch callback: User cancelled in NotifyApplyStart"));
    EXPECT_TRUE(m_Log.Contains("RTPatch callback: User cancelled in NotifyApplyProgress"));
    EXPECT_TRUE(m_Log.Contains("RTPatch callback: User cancelled in NotifySliceProcess"));
    EXPECT_TRUE(m_Log.Contains("RTPatch callback: User cancelled in NotifyApplyFinish"));
}

// Covers an old file with nothing to copy from, a new file of length 0, the smallest possible
// change, and two files that share little more than the 0xE8 at every fifth byte. The names lie in
// a subfolder, so build and apply must both handle a relative path, and out/sub has to be made by
// the build.
TEST_F(RTPatchTest, EdgeFilesRoundTripThroughTheStandIns)
{
    std::string some = MakeContent(3000, 4);
    struct {
        const char* name;
        std::string oldC, newC;
    } cases[] = {
        {"old_empty", "", some},
        {"new_empty", some, ""},
        {"one_byte", "a", "b"},
        {"fully_different", MakeContent(5000, 5), MakeContent(4000, 6)},
    };
    mkdir(m_Dir.Path("old/sub").c_str(), 0755);
    mkdir(m_Dir.Path("new/sub").c_str(), 0755);
    mkdir(m_Dir.Path("target/sub").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rel = std::string("sub/") + c.name;
        WriteFile(m_Dir.Path("old/" + rel), c.oldC);
        WriteFile(m_Dir.Path("new/" + rel), c.newC);
        WriteFile(m_Dir.Path("target/" + rel), c.oldC);
        long outLen = 0;
        ASSERT_EQ(Make(rel, outLen), MENDRELRESULT_OK) << m_Log.Text();
        ASSERT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("out/" + rel + ".rtp").c_str(),
                                                 m_Dir.Path("target/").c_str(), rel.c_str(), "o",
                                                 long(c.newC.size())),
                  MENDRELRESULT_OK)
            << m_Log.Text();
        EXPECT_EQ(ReadFile(m_Dir.Path("target/" + rel)), c.newC);
    }
}

TEST_F(RTPatchTest, IdenticalFilesGive3WithoutAPatch)
{
    WriteFile(m_Dir.Path("old/same.txt"), "same content");
    WriteFile(m_Dir.Path("new/same.txt"), "same content");
    // An arbitrary value that must survive: the length is left alone when no patch is made.
    long outLen = 77;
    EXPECT_EQ(Make("same.txt", outLen), MENDRELRESULT_IDENTICAL);
    EXPECT_EQ(outLen, 77);
    EXPECT_FALSE(Exists(m_Dir.Path("out/same.txt.rtp")));
    EXPECT_TRUE(Exists(m_Dir.Path("out")));   // the output directory is made all the same
    EXPECT_TRUE(m_Log.Contains("files are identical: same.txt"));
}

// Three stages at which the builder can fail: it is not there, it may not be executed, or it runs
// and reports an error. The second is a valid script whose only fault is mode 0644, so the
// permission alone decides.
TEST_F(RTPatchTest, BuilderMissingOrFailing)
{
    WriteFile(m_Dir.Path("old/f"), "a");
    WriteFile(m_Dir.Path("new/f"), "b");
    WriteFile(m_Dir.Path("notexec.exe"), "#!/bin/sh\nexit 0\n");
    chmod(m_Dir.Path("notexec.exe").c_str(), 0644);
    WriteFile(m_Dir.Path("fails.exe"), "#!/bin/sh\nexit 3\n");
    chmod(m_Dir.Path("fails.exe").c_str(), 0755);
    struct {
        std::string builder;
        EMendrelResult result;
        std::string log;
    } cases[] = {
        {m_Dir.Path("nosuch/patchbld.exe"), MENDRELRESULT_FILEMISSING, "Error: patchbld executable not found: "},
        {m_Dir.Path("notexec.exe"), MENDRELRESULT_BADEXECUTABLE, "Error: Not an executable: "},
        {m_Dir.Path("fails.exe"), MENDRELRESULT_PATCHBUILD, "Error: patchbld returned error: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.builder);
        Mendrel_Set_RTPatch_PatchBld_Path(c.builder.c_str());
        long outLen = 0;
        EXPECT_EQ(Make("f", outLen), c.result);
        EXPECT_TRUE(m_Log.Contains(c.log)) << m_Log.Text();
    }
}

TEST_F(RTPatchTest, CommandFileForTheBuilder)
{
    // A builder that keeps a copy of its command file and its arguments.
    std::string keep = m_Dir.Path("kept.txt");
    // The builder's second argument is "@" followed by the command file's path; "${2#@}" strips
    // the "@". The script must copy the file, since the library deletes it once the builder has
    // returned.
    WriteFile(m_Dir.Path("spy.exe"), "#!/bin/sh\necho \"$@\" > '" + keep + ".args'\ncp \"${2#@}\" '" + keep +
                                         "'\nexit 0\n");
    chmod(m_Dir.Path("spy.exe").c_str(), 0755);
    Mendrel_Set_RTPatch_PatchBld_Path(m_Dir.Path("spy.exe").c_str());
    mkdir(m_Dir.Path("undo").c_str(), 0755);
    // A folder of its own for the command file, so that finding it empty afterwards proves the
    // clean-up.
    GetRTPatchSystem().SetWorkDirectory(m_Dir.Path("undo/"));
    long outLen = 0;
    // The spy exits with 0 and writes no patch, which the library takes to mean identical files.
    // The folders /o/ and /n/ need not exist, as the spy never opens them.
    EXPECT_EQ(Mendrel_MakePatchfile_RTPatch("/o/", "/n/", "sub/x.dll", m_Dir.Path("deep/er/x.dll").c_str(), outLen),
              MENDRELRESULT_IDENTICAL);
    EXPECT_TRUE(Exists(m_Dir.Path("deep/er")));
    std::string args = ReadFile(keep + ".args");
    EXPECT_EQ(args.rfind("-Q @" + m_Dir.Path("undo/_pb"), 0), 0u) << args;
    EXPECT_EQ(ReadFile(keep), "OLDDIR \"/o/\"/s\nNEWDIR \"/n/\"/f\nFILE \"sub/x.dll\"\nTYPE E\nNODOCFILE\nOUTPUT \"" +
                                  m_Dir.Path("deep/er/x.dll.rtp") +
                                  "\"\nNOSUBDIRSEARCH\nNOPATHSEARCH\nINPLACE\n");   // diagnostics on: no QUIET
    EXPECT_TRUE(std::filesystem::is_empty(m_Dir.Path("undo")));

    // Without diagnostics the builder is told to be quiet.
    std::string cwd = std::filesystem::current_path();
    MendrelResetDiagnostics();
    EXPECT_EQ(Mendrel_MakePatchfile_RTPatch("/o/", "/n/", "x", m_Dir.Path("x").c_str(), outLen),
              MENDRELRESULT_IDENTICAL);
    std::string text = ReadFile(keep);
    // The last 14 characters are "INPLACE" and "QUIET" with their newlines, 8 + 6. Checking the
    // end shows that QUIET is added after the other options.
    EXPECT_EQ(text.substr(text.size() - 14), "INPLACE\nQUIET\n");
    Mendrel_EnableDiagnostics(m_Dir.Path("after.log").c_str(), true);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
}

TEST_F(RTPatchTest, ApplyLibraryAbsentUnloadableOrWithoutEntry)
{
    // The patch file exists, so a missing patch cannot be the cause of the failures below. Its
    // content does not matter, because the library cannot be used in any of the cases.
    WriteFile(m_Dir.Path("p.rtp"), "x");
    mkdir(m_Dir.Path("empty").c_str(), 0755);
    mkdir(m_Dir.Path("garbage").c_str(), 0755);
    WriteFile(m_Dir.Path("garbage/patchw32.dll"), "this is not a shared library");
    mkdir(m_Dir.Path("noentry").c_str(), 0755);
    // Any shared library without the entry will do: our own builder's libraries are not one,
    // so take the C library's math library.
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", m_Dir.Path("noentry/patchw32.dll"));
    struct {
        std::string dir;
        EMendrelResult result;
        std::string log;
    } cases[] = {
        {m_Dir.Path("empty"), MENDRELRESULT_PATCHDLLNOTFOUND, "Error: patchw32.dll library not loaded (not found)"},
        {m_Dir.Path("garbage"), MENDRELRESULT_PATCHDLLLOAD, "Error: patchw32.dll library load failed.  Error: "},
        {m_Dir.Path("noentry"), MENDRELRESULT_PATCHDLLPROC,
         "Error: Unable locate proc addr for function: RTPatchApply32@12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        GetRTPatchSystem().SetModuleDirectory(c.dir);
        EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("p.rtp").c_str(), m_Dir.Path("target/").c_str(), "r",
                                                 "o", 1),
                  c.result);
        EXPECT_TRUE(m_Log.Contains(c.log)) << m_Log.Text();
    }
    // Apply events come out of the library's callbacks, so none may be seen when the library could
    // not be used, not even a start.
    EXPECT_TRUE(s_events.empty());
}

TEST_F(RTPatchTest, CommandLineForTheApplyLibrary)
{
    EXPECT_EQ(RunScript("return 0\n"), MENDRELRESULT_OK);
    // The scripted library saves the command line it was given as script.rtp.cmd. The target was
    // passed with a trailing slash and must arrive without it: a "\" before the closing quote
    // could be read as escaping it.
    EXPECT_EQ(ReadFile(m_Dir.Path("script.rtp.cmd")), "\"" + m_Dir.Path("script.rtp") + "\" \"" +
                                                          m_Dir.Path("target") + "\" /q /nos /nop /noi /nod /e ");
    // A directory text the system builds with '\' reaches the library in native form.
    WriteFile(m_Dir.Path("script.rtp"), "return 0\n");
    std::string dosTarget = m_Dir.Path("target") + "\\";
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("script.rtp").c_str(), dosTarget.c_str(), "r", "o", 1),
              MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(m_Dir.Path("script.rtp.cmd")), "\"" + m_Dir.Path("script.rtp") + "\" \"" +
                                                          m_Dir.Path("target") + "\" /q /nos /nop /noi /nod /e ");

    // The folder is never created. The command line is refused for its length alone, before the
    // library gets to run.
    std::string longDir = m_Dir.Path(std::string(1000, 'd') + "/");
    EXPECT_EQ(Mendrel_ApplyPatchfile_RTPatch(m_Dir.Path("script.rtp").c_str(), longDir.c_str(), "r", "o", 1),
              MENDRELRESULT_PATCHARG);
    EXPECT_TRUE(m_Log.Contains("Error: Invalid command line for RTPatchApply32 (too long)"));
}

TEST_F(RTPatchTest, CallbackAnswers)
{
    // Goes through the callback ids in one run. This script goes on after a null answer, so the
    // ids behind 13 to 18 are still reached and the run ends with success.
    EXPECT_EQ(RunScript("call 12\ncall 19 Overwrite?\ncall 20\ncall 28 a.dll|b.dll\ncall 13\ncall 14\ncall 15\n"
                        "call 16\ncall 17\ncall 18\ncall 22\ncall 23\ncall 24\ncall 25\ncall 26\ncall 99\n"
                        "call 1 First header\ncall 2 careful\ncall 3 Second header\ncall 4 broken\n"
                        "call 9 step\ncall 10 help\ncall 11 comment\ncall 6 1\nreturn 0\n"),
              MENDRELRESULT_OK);
    // Ids 13 to 18 are answered with null, the library's signal to stop; 19, 20 and 28 need a real
    // text; the others get an empty string, which means carry on. That includes 99, an id the
    // callback does not know and logs in hex as 0x0063.
    EXPECT_EQ(Answers(), "12=OEM\n19=y\n20=" + m_Dir.Path("target") +
                             "\n28=SKIP\n13=(null)\n14=(null)\n15=(null)\n16=(null)\n17=(null)\n18=(null)\n"
                             "22=\n23=\n24=\n25=\n26=\n99=\n1=\n2=\n3=\n4=\n9=\n10=\n11=\n6=\n");
    // Calls 1 and 3 only supply a header, which is logged together with the text of the next
    // warning (2) or error (4).
    for (const char* line :
         {"RTPatch [warning]: Delayed patching of a.dll to b.dll skipped!", "RTPatch: patch file name requested",
          "RTPatch: invalid patch file alert (unexpected - aborting)",
          "RTPatch: password dialog (unexpected - aborting)",
          "RTPatch: Invalid password alert (unexpected - aborting)",
          "RTPatch: Invalid next disk dialog alert (corrupt file? unexpected - aborting)",
          "RTPatch: Invalid disk alert (corrupt file?  unexpected - aborting)",
          "RTPatch: System tag file search underway", "RTPatch error: Delayed patching used!",
          "RTPatchApply32Callback: unknown Id = 0x0063", "RTPatch warning\nFirst header\ncareful",
          "RTPatch error\nSecond header\nbroken", "RTPatch progress: step", "RTPatch help message: help",
          "RTPatch patch file comment: comment", "RTPatch callback: Total files to patch: 1"})
        EXPECT_TRUE(m_Log.Contains(line)) << line;
}

TEST_F(RTPatchTest, ProgressStartAndFinishEvents)
{
    // Call 5 reports progress as a share of 32768, which is scaled to the final length: 16384
    // gives 1000 * 16384 / 32768 = 500 bytes done and 500 remaining. Call 8 brings the text "x",
    // yet the finish event must carry the file name remembered from call 7.
    EXPECT_EQ(RunScript("call 7 data/file.bin\ncall 5 0\ncall 21\ncall 5 16384\ncall 5 32768\ncall 8 x\n", 1000),
              MENDRELRESULT_OK);
    ASSERT_EQ(s_events.size(), 6u);
    std::string patch = m_Dir.Path("script.rtp");
    const CEvent expected[] = {
        {MENDRELNOTIFY_APPLYSTART, "data/file.bin", patch, MENDRELAPPLY_PATCH, 0, 0},
        {MENDRELNOTIFY_APPLYPROGRESS, "data/file.bin", patch, MENDRELAPPLY_PATCH, 0, 1000},
        {MENDRELNOTIFY_SLICEPROCESS, "", "", 0, 0, 0},
        {MENDRELNOTIFY_APPLYPROGRESS, "data/file.bin", patch, MENDRELAPPLY_PATCH, 500, 500},
        {MENDRELNOTIFY_APPLYPROGRESS, "data/file.bin", patch, MENDRELAPPLY_PATCH, 1000, 0},
        {MENDRELNOTIFY_APPLYFINISH, "data/file.bin", patch, MENDRELAPPLY_PATCH, 0, 0},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s_events[i].m_Event, expected[i].m_Event);
        // A slice event belongs to no file, so only its kind is compared. The byte counts are
        // compared for progress events alone.
        if (expected[i].m_Event == MENDRELNOTIFY_SLICEPROCESS)
            continue;
        EXPECT_EQ(s_events[i].m_File, expected[i].m_File);
        EXPECT_EQ(s_events[i].m_Source, expected[i].m_Source);
        EXPECT_EQ(s_events[i].m_Kind, expected[i].m_Kind);
        if (expected[i].m_Event == MENDRELNOTIFY_APPLYPROGRESS) {
            EXPECT_EQ(s_events[i].m_Done, expected[i].m_Done);
            EXPECT_EQ(s_events[i].m_Remaining, expected[i].m_Remaining);
        }
    }
    // A file name longer than 259 characters is cut.
    s_events.clear();
    EXPECT_EQ(RunScript("call 7 " + std::string(300, 'n') + "\n"), MENDRELRESULT_OK);
    ASSERT_EQ(s_events.size(), 1u);
    EXPECT_EQ(s_events[0].m_File, std::string(259, 'n'));
}

TEST_F(RTPatchTest, AnAbortedRunAnswersNone)
{
    // Set before the library starts. The callback then answers null without notifying anyone, and
    // the abort's reason becomes the result although the script ends in "return 0".
    MendrelSetAbort(MENDRELRESULT_CANCELLED);
    EXPECT_EQ(RunScript("abortnull\ncall 21\nreturn 0\n"), MENDRELRESULT_CANCELLED);
    EXPECT_EQ(Answers(), "21=(null)\n");
    EXPECT_TRUE(m_Log.Contains("RTPatchApply32Callback: Cancelled (reason: -4) - RTPatch processing terminated."));
    EXPECT_TRUE(s_events.empty());
}

// Codes below 0x8000 are logged as "ept" with four decimal digits, the others in hex. Lines that
// end in a colon and a space check only this prefix. 40 lies between known codes and 0x9000
// (36864) above them; both are logged as unknown and still give a definite result.
TEST_F(RTPatchTest, ErrorCodesMapToResults)
{
    struct {
        uint32_t code;
        EMendrelResult result;
        std::vector<std::string> logs;
    } cases[] = {
        {2, MENDRELRESULT_OUTOFMEMORY, {"RTPatch error (ept0002): Insufficient memory"}},
        {22, MENDRELRESULT_FILEMOVE, {"RTPatch error (ept0022): Failure Renaming File"}},
        {29, MENDRELRESULT_DISKFULL, {"RTPatch error (ept0029): Insufficient Disk Space to Apply Patch"}},
        {0x8001, MENDRELRESULT_CANCELLED, {"RTPatch error 0x8001: User abort"}},
        {0x8003, MENDRELRESULT_CANCELLED, {"RTPatch error 0x8003: User abort/error loading patchw32.dll"}},
        {0x8000, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error 0x8000: DLL Busy", "RTPatch callback error: (busy)"}},
        {0x8005,
         MENDRELRESULT_PATCHINTERNAL,
         {"RTPatch error 0x8005: patchw32.dll busy", "RTPatch callback error: (busy)"}},
        {1, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error (ept0001): "}},
        {39, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error (ept0039): "}},
        {44, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error (ept0044): "}},
        {48, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error (ept0048): "}},
        {0x8002, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error 0x8002: "}},
        {0x8004, MENDRELRESULT_PATCHINTERNAL, {"RTPatch error 0x8004: "}},
        {40,
         MENDRELRESULT_PATCHINTERNAL,
         {"RTPatch error (ept0040): Unknown RTP error: 40", "Error: Unknown RTPatch error code: 40"}},
        {0x9000,
         MENDRELRESULT_PATCHINTERNAL,
         {"RTPatch error 0x9000: Unknown RTP error: 36864", "Error: Unknown RTPatch error code: 36864"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RunScript("return " + std::to_string(c.code) + "\n"), c.result);
        for (const auto& line : c.logs)
            EXPECT_TRUE(m_Log.Contains(line)) << line;
    }
    // Known codes never log as unknown.
    EXPECT_FALSE(m_Log.Contains("Unknown RTPatch error code: 1\n"));
    EXPECT_FALSE(m_Log.Contains("Unknown RTPatch error code: 48"));
    // The largest 32-bit code gives the longest number in the text, which must still fit in 47
    // characters.
    EXPECT_LE(RTPatchErrorText(4294967295u).size(), 47u);
}

TEST_F(RTPatchTest, AFaultInsideTheLibraryGivesMinus50)
{
    {
#if defined(__SANITIZE_ADDRESS__)
        // What the library had allocated when it faulted is abandoned with it.
        __lsan::ScopedDisabler abandoned;
#endif
        // The script faults between two ordinary lines, so its "return 0" is never reached. The
        // block around the call ends the leak exemption right after it, and leaks in the rest of
        // the test still count.
        EXPECT_EQ(RunScript("call 21\nfault\nreturn 0\n"), MENDRELRESULT_PATCHDLLFAULT);
    }
    EXPECT_TRUE(m_Log.Contains("RTPatch DLL faulted in RTPatchApply32."));
    // The library stays usable afterwards.
    EXPECT_EQ(RunScript("return 0\n"), MENDRELRESULT_OK);
}

}  // namespace
