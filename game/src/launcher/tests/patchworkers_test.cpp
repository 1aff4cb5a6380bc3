// The patch workers, the quick checks and the binding against a scripted stand-in for mendrel.dll:
// every notification road (also from a second thread), the retry question, the results and their
// recovery runs, the binding failures, a window that goes away during a pass, and that every use
// loads and really unloads the library.
#include "patchworkers_testutil.h"

#include "platform/clock/clock.h"
#include "platform/process/threadpriority.h"

#include <thread>

using namespace pwtest;

namespace {

// Runs the patch workers against a scripted library in a scratch directory. The tests talk to that
// library only through files: they write the script and read the journal. The library keeps its
// count of served runs in mendrel_script.pos, so a test that wants its script served from the
// first block again has to remove that file first.
class PatchWorkers : public ::testing::Test
{
protected:
    void SetUp() override { UseLibrary(ZQ_MENDREL_SCRIPTED); }
    void TearDown() override
    {
        // Every use loads the library and frees it again, down to the unload.
        std::string journal = Journal();
        // The journal's first line has no newline before it, so a search for "\nload\n" misses the
        // first load and the bool adds it back. "load\nversion 1\nunload\n" gives 0 + 1 loads
        // against 1 unload. Tests that delete the journal do so between passes, when both counts
        // agree.
        EXPECT_EQ(CountOf(journal, "\nload\n") + (journal.rfind("load\n", 0) == 0),
                  CountOf(journal, "\nunload\n"))
            << journal;
    }

    void UseLibrary(const char* builtP)
    {
        // SetUp has already put a library in place, so a test that calls this again for another
        // build replaces an existing file. Without overwrite_existing copy_file would throw.
        fs::copy_file(builtP, m_scene.Path("mendrel.dll"), fs::copy_options::overwrite_existing);
    }
    // Replaces the whole script but leaves the run count alone. With one run already served, a new
    // script of a single block has no block for the next call, and that call gets
    // MENDRELRESULT_LOGIC.
    void Script(const std::string& text) { WriteText(m_scene.Path("mendrel_script.txt"), text); }
    std::string Journal() { return ReadText(m_scene.Path("mendrel_journal.txt")); }
    bool JournalHas(const std::string& line) { return Journal().find(line) != std::string::npos; }

    // One whole pass; the reports it made.
    std::vector<std::string> SelfUpdate()
    {
        // The worker lives for this one pass, while m_window belongs to the fixture and keeps its
        // lines. The returned reports therefore include those of earlier passes unless the test
        // clears the record in between.
        CSelfUpdateWorker worker;
        EXPECT_TRUE(worker.Start(&m_window));
        EXPECT_TRUE(worker.WaitForEnd(20000));
        m_lastResult = worker.GetLastResult();
        return m_window.m_record.Lines();
    }
    std::vector<std::string> GamePatch(bool postFix = false)
    {
        // With postFix the same worker class runs the post-fix pass. The result is read only after
        // WaitForEnd, so it belongs to the finished pass.
        CGamePatchWorker worker;
        EXPECT_TRUE(worker.Start(&m_window, postFix));
        EXPECT_TRUE(worker.WaitForEnd(20000));
        m_lastResult = worker.GetLastResult();
        return m_window.m_record.Lines();
    }
    // Only the game worker's status lines (event 9).
    std::vector<std::string> Texts()
    {
        // In "G9 0.00 r-15 text" the result field starts at index 8, so the first blank from there
        // on is the one after the number, however many digits it has. Here that blank is at 12 and
        // the text starts at 13.
        std::vector<std::string> out;
        for (const std::string& line : m_window.m_record.Lines())
            if (line.rfind("G9 ", 0) == 0)
                out.push_back(line.substr(line.find(' ', 8) + 1));
        return out;
    }
    // The runs the library served, as "<kind> options=<n>".
    std::vector<std::string> Runs()
    {
        // Serve journals its record line before it looks for a block in the script, so a run that
        // the script did not foresee shows up here too. That lets the tests prove that no recovery
        // run took place.
        std::vector<std::string> out;
        std::istringstream in(Journal());
        std::string line;
        while (std::getline(in, line))
        {
            // From "patch size=... options=3 reserved=0 ..." this joins the first word with the
            // part from " options=" up to the next blank, giving "patch options=3". Asking for "
            // size=" as well keeps other journal lines out.
            size_t at = line.find(" options=");
            if (at != std::string::npos && line.find(" size=") != std::string::npos)
                out.push_back(line.substr(0, line.find(' ')) + line.substr(at, line.find(' ', at + 1) - at));
        }
        return out;
    }

    CPatchScene m_scene;
    CBoxes m_boxes;
    // The fixture outlives the test body, so workers that are local to a test or helper are
    // destroyed before the window they report to.
    CRecordingWindow m_window;
    int m_lastResult = 0;
};

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- the self-update

TEST_F(PatchWorkers, SelfUpdateReportsEveryStepFromBothThreadsInOrder)
{
    // This value is expected in the library's record unchanged, port and path included. The key is
    // written here with a trailing separator and in the post-fix test without one, and the
    // launcher is expected to find both.
    zqplatform::RegistryWriteString(zqplatform::ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\",
                                    "Update Server", "http://reg.example:81/base/");
    // The download bar divides by the 1000 bytes announced by event 13: 250 done gives 0.25. Event
    // 16 then books the finished 1000 without a report of its own, and 10 bytes of the next file
    // make 1010, shown as 1.00. Each event 11 moves the file bar by one of two files, to 0.50 and
    // 1.00.
    Script("run\n"
           "notify 17 version=1.1p\n"
           "notify 8 count=2\n"
           "notify 9 file=a.dll kind=2\n"
           "notify 10 file=a.dll done=50 remain=50\n"  // PatchDiag 0: no apply report for bytes
           "notify 13 expected=1000\n"
           "worker 14 file=a.z remain=1000\n"
           "worker 15 file=a.z done=250 remain=750\n"
           "worker 16 file=a.dll done=1000\n"
           "worker 15 file=b.z done=10 remain=0\n"      // over the total: held at 100%
           "notify 11 file=a.dll done=3\n"
           "notify 11 file=b.dll done=3\n"
           "notify 3\nnotify 4 result=-9\nnotify 5\n"   // nothing
           "result 1\n");
    // Taken before the pass, to show afterwards that lowering the pass's priority did not touch
    // the thread that started it.
    int mainNice = zqplat::GetCurrentThreadNice();
    EXPECT_EQ(SelfUpdate(), (Lines{"S1 0.00 r0", "S8 0.00 r0", "S7 0.00 r0", "S7 0.25 r0", "S7 1.00 r0",
                                   "S8 0.50 r0", "S8 1.00 r0", "S2 0.00 r1"}));
    EXPECT_EQ(m_lastResult, 1);
    EXPECT_EQ(MediatorCalls().Lines(), Lines{"launcher version 1.1"});
    EXPECT_TRUE(m_boxes.m_record.Lines().empty());
    EXPECT_NE(GetPatchCheckTime(), 0);

    // The record: this platform's size, the working directory, the registry's URL base as it is.
    std::string journal = Journal();
    std::string record = "patch size=" + std::to_string(sizeof(CMendrelInfo)) + " product=Qorl target=" +
                         fs::current_path().string() + " url=http://reg.example:81/base/ dl= undo= options=3 reserved=0 context=set";
    EXPECT_NE(journal.find(record), std::string::npos) << journal;
    EXPECT_NE(sizeof(CMendrelInfo), 36u);
    EXPECT_NE(journal.find("notify function set"), std::string::npos);
    EXPECT_EQ(journal.find("diagnostics"), std::string::npos);   // PatchDiag 0: left alone
    // Downloads came from another thread; the pass and the threads it starts run lowered.
    EXPECT_NE(journal.find("worker 15 -> 1"), std::string::npos);
    int runNice = 0, workerNice = 0;
    ASSERT_EQ(sscanf(journal.c_str() + journal.find("nice run"), "nice run %d", &runNice), 1);
    ASSERT_EQ(sscanf(journal.c_str() + journal.find("nice worker"), "nice worker %d", &workerNice), 1);
    // A higher nice value means a lower priority. On Linux a new thread starts with the nice value
    // of the thread that creates it, so the library's second thread must show the same number as
    // the run.
    EXPECT_GT(runNice, mainNice);
    EXPECT_EQ(workerNice, runNice);
    EXPECT_EQ(zqplat::GetCurrentThreadNice(), mainNice);
}

TEST_F(PatchWorkers, SelfUpdateResultsAndItsRecoveryRun)
{
    struct Case
    {
        const char* name;
        bool recoverFlag;
        bool fullCheck;
        // Each entry becomes one "run" block with that result. The number of entries is also the
        // number of runs the launcher should ask for.
        std::vector<int> results;   // of the runs the library serves, in order
        Lines runs;
        Lines reports;
        Lines boxes;
    };
    const std::string e15 = "Patch system error (result code -15):\r\n\r\nscripted result text -15";
    // A plain pass starts with the patch run and turns to the recovery run after a failure such as
    // -47. The recover flag or a full check goes straight to recovery. Neither -4 nor 0 leads to a
    // recovery run; 0 gets a box and -4 does not.
    const Case cases[] = {
        {"up to date", false, false, {2}, {"patch options=3"}, {"S3 0.00 r2"}, {}},
        {"failed, recovered", false, false, {-47, 1}, {"patch options=3", "recover options=3"}, {"S2 0.00 r1"}, {}},
        {"recover flag", true, false, {2}, {"recover options=3"}, {"S3 0.00 r2"}, {}},
        {"full check", false, true, {1}, {"recover options=3"}, {"S2 0.00 r1"}, {}},
        {"recovery fails", false, false, {-47, -15}, {"patch options=3", "recover options=3"}, {"S5 0.00 r-15"},
         {Box(kBoxOk, e15)}},
        {"cancelled: no recovery, no box", false, false, {-4}, {"patch options=3"}, {"S5 0.00 r-4"}, {}},
        {"result 0", false, false, {0}, {"patch options=3"}, {"S6 0.00 r0"},
         {Box(kBoxOk, "Unexpected patch system result code: 0")}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rewinds the script for this case. The journal goes as well, because the library appends
        // to it and Runs() would otherwise list the runs of the earlier cases.
        fs::remove(m_scene.Path("mendrel_script.pos"));
        fs::remove(m_scene.Path("mendrel_journal.txt"));
        m_window.m_record.Clear();
        m_boxes.m_record.Clear();
        // Back to "never checked", so that the comparison at the end of the loop speaks of this
        // case alone.
        SetPatchCheckTime(0);
        // Both switches are set in every case, also to false, so that neither carries over from
        // the case before.
        g_LauncherStart.m_recover = c.recoverFlag;
        theApp.SetFullSystemCheck(c.fullCheck);
        std::string script;
        for (int r : c.results)
            script += "run\nresult " + std::to_string(r) + "\n";
        Script(script);
        EXPECT_EQ(SelfUpdate(), c.reports);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_EQ(m_boxes.m_record.Lines(), c.boxes);
        // The last run decides. Results 1 and 2 store the check time, also when a recovery run
        // brought them after a -47, while 0 and negative results leave it at 0.
        EXPECT_EQ(GetPatchCheckTime() != 0, c.results.back() >= 1);
    }
}

// ---------------------------------------------------------------- the game patch

TEST_F(PatchWorkers, GamePatchTurnsNotificationsIntoStatusLinesBarsAndTexts)
{
    // The version file the finished pass announces: format 1, major 1, minor 5.
    WriteText(m_scene.Path("glck.zqb"), std::string("\1\0\0\0\1\0\0\0\5\0\0\0", 12));
    // The numbers to follow: 1500000 of 3000000 bytes gives the download bar 0.50, and one
    // finished file of three gives 0.33. Kinds 1, 2 and 3 become "Scanning", "Updating" and
    // "Patching". Event 0 with -14 carries the library's text for that result; the second one has
    // the default result 1, hence an empty text and no line.
    Script("run\n"
           "notify 17 version=1.5\n"
           "notify 8 count=3\n"
           "notify 9 file=maps/a.dat kind=1\n"
           "notify 9 file=b.dat kind=2\n"
           "notify 10 file=b.dat done=10 remain=90 kind=2\n"
           "notify 13 expected=3000000\n"
           "worker 15 file=c.z done=1500000 remain=1500000\n"
           "worker 16 done=3000000\n"
           "notify 9 file=c.dat kind=3\n"
           "notify 11 file=c.dat\n"
           "notify 0 result=-14\n"
           "notify 0\n"                                  // no text: nothing
           "result 1\n");
    const std::string st = "status Patching v1.5: ";
    // The order matters as much as the lines. The cursor reports enclose the pass, and the status
    // line with the megabytes comes before the bar it belongs to. It says 0.0MB until event 13 has
    // announced the 3000000 bytes, and 3.0MB from then on.
    EXPECT_EQ(GamePatch(),
              (Lines{"cursor 1",
                     "G9 0.00 r0 Zorvan server is version 1.5",
                     "G9 0.00 r0 Number of files to patch: 3.",
                     st + " 0.0MB, 3 Files...",
                     "G1 0.00 r0 ",
                     "G8 0.00 r0 ",
                     "G9 0.00 r0 Scanning: maps/a.dat",
                     "G9 0.00 r0 Updating: b.dat",
                     st + " 0.0MB, 3 Files...",
                     "G9 0.00 r0 Updating: b.dat",
                     st + " 3.0MB, 3 Files...",
                     "G7 0.00 r0 ",
                     st + " 3.0MB, 3 Files...",
                     "G7 0.50 r0 ",
                     "G9 0.00 r0 Patching: c.dat",
                     st + " 3.0MB, 3 Files...",
                     "G8 0.33 r0 ",
                     "G9 0.00 r0 scripted result text -14",
                     "G9 0.00 r1 New game version is 1.5",
                     "G9 0.00 r1 System update completed...",
                     "G2 0.00 r1 ",
                     "cursor 0"}));
    EXPECT_EQ(MediatorCalls().Lines(), (Lines{"client version 1.5", "client patched"}));
}

TEST_F(PatchWorkers, GamePatchPassesAndTheirFallbacks)
{
    struct Case
    {
        const char* name;
        bool postFix;
        bool fullCheck;
        std::vector<int> results;
        Lines runs;
        Lines texts;
        // The report just before the closing "cursor 0". For a failed normal pass this is the
        // error text itself, with no further event after it.
        std::string last;   // the last report
        // True for more than a changed game: "up to date" counts too, and so does a failed
        // post-fix pass. Only a normal pass that fails, is cancelled or ends with 0 withholds the
        // call.
        bool patched;       // the mediator hears of it
        Lines boxes;
    };
    const std::string e15 = "Patch system error (result code -15):\r\n\r\nscripted result text -15";
    const std::string e4 = "Patch system error (result code -4):\r\n\r\nscripted result text -4";
    // Shown as a status line and not as a box: the "failed, full check" case expects this text
    // among its lines and no box at all.
    const std::string required =
        "A full system check is required.\r\n\r\nThis may be due to a previous interruption or because you haven't patched recently.\n";
    // A failed normal pass repeats as a recovery run with the same options 8, while a full check
    // that was asked for runs once with options 0. The post-fix pass comes before the full check:
    // with both set it runs with options 10 and does not announce a full check.
    const Case cases[] = {
        {"up to date", false, false, {2}, {"patch options=8"}, {"System is up to date.  Access granted."},
         "G3 0.00 r2 ", true, {}},
        {"failed, full check", false, false, {-47, 2}, {"patch options=8", "recover options=8"},
         {required, "Initiating full system check.", "System is up to date.  Access granted."}, "G3 0.00 r2 ", true, {}},
        {"failed twice", false, false, {-47, -15}, {"patch options=8", "recover options=8"},
         {required, "Initiating full system check.", e15}, "G9 0.00 r-15 " + e15, false, {Box(kBoxOk, e15)}},
        {"cancelled", false, false, {-4}, {"patch options=8"}, {e4}, "G9 0.00 r-4 " + e4, false, {}},
        {"result 0", false, false, {0}, {"patch options=8"}, {"Unexpected patch system result code: 0"},
         "G9 0.00 r0 Unexpected patch system result code: 0", false, {Box(kBoxOk, "Unexpected patch system result code: 0")}},
        {"full system check", false, true, {1}, {"recover options=0"},
         {"Running full system check.", "System update completed..."}, "G2 0.00 r1 ", true, {}},
        {"post-fix", true, true, {1}, {"recover options=10"}, {"System update completed..."}, "G2 0.00 r1 ", true, {}},
        {"post-fix fails: the player goes on", true, false, {-15}, {"recover options=10"}, {e15}, "G2 0.00 r-15 ",
         true, {Box(kBoxOk, e15)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_scene.Path("mendrel_script.pos"));
        fs::remove(m_scene.Path("mendrel_journal.txt"));
        m_window.m_record.Clear();
        m_boxes.m_record.Clear();
        // The recorded calls are shared by all cases. Without this, "client patched" from an
        // earlier case would make the cases that expect no such call fail.
        MediatorCalls().Clear();
        theApp.SetFullSystemCheck(c.fullCheck);
        std::string script;
        for (int r : c.results)
            script += "run\nresult " + std::to_string(r) + "\n";
        Script(script);
        Lines reports = GamePatch(c.postFix);
        // An assertion and not an expectation, because the code below indexes size() - 2. The
        // shortest valid list is the two cursor reports with one line between them.
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(reports.front(), "cursor 1");
        EXPECT_EQ(reports.back(), "cursor 0");
        EXPECT_EQ(reports[reports.size() - 2], c.last);
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_EQ(m_boxes.m_record.Lines(), c.boxes);
        EXPECT_EQ(MediatorCalls().Has("client patched"), c.patched);
        // The full check and the post-fix pass leave a log even with diagnostics off.
        EXPECT_EQ(JournalHas("diagnostics on mendrel.log plain"), c.fullCheck || c.postFix);
    }
}

TEST_F(PatchWorkers, PostFixPassUsesThePostFixDirectoryOfTheUrlBase)
{
    for (const char* host : {"patch.example", "patch.example:7030"})
    {
        SCOPED_TRACE(host);
        fs::remove(m_scene.Path("mendrel_script.pos"));
        fs::remove(m_scene.Path("mendrel_journal.txt"));
        // The launcher keeps its URL base for the process, so without this the second host would
        // never be looked at.
        ForgetLauncherUpdateURL();
        g_PatchServerDNSNameVar.SetValue(host);
        Script("run\nresult 2\n");
        GamePatch(true);
        // The blank at the end belongs to the journal's format and pins the end of the URL, so
        // nothing may follow "/postfix/".
        EXPECT_TRUE(JournalHas(std::string("url=http://") + host + "/postfix/ ")) << Journal();
    }
    // A registry URL base without a trailing separator gets one before the directory.
    fs::remove(m_scene.Path("mendrel_script.pos"));
    ForgetLauncherUpdateURL();
    // A usable host name takes precedence over the registry, so it has to be empty for the value
    // written below to be reached.
    g_PatchServerDNSNameVar.SetValue("");
    zqplatform::RegistryWriteString(zqplatform::ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark",
                                    "Update Server", "http://reg.example/patch");
    Script("run\nresult 2\n");
    GamePatch(true);
    EXPECT_TRUE(JournalHas("url=http://reg.example/patch/postfix/ "));
}

TEST_F(PatchWorkers, WithoutAWindowNothingIsReportedAndTheMediatorIsNotTold)
{
    // Two blocks for two workers: the game pass takes the first and ends with 1, the self-update
    // takes the second and ends with 2. The distinct results show that each worker got its own
    // run.
    Script("run\nnotify 8 count=1\nnotify 17 version=2.0\nresult 1\nrun\nresult 2\n");
    CGamePatchWorker game;
    ASSERT_TRUE(game.Start(nullptr, false));
    ASSERT_TRUE(game.WaitForEnd(20000));
    CSelfUpdateWorker self;
    ASSERT_TRUE(self.Start(nullptr));
    ASSERT_TRUE(self.WaitForEnd(20000));
    EXPECT_EQ(game.GetLastResult(), 1);
    EXPECT_EQ(game.GetFileTotal(), 1);
    EXPECT_EQ(self.GetLastResult(), 2);
    // The version text still reaches the mediator without a window. What must be absent is "client
    // patched", which would follow a result of 1 if a window were attached.
    EXPECT_EQ(MediatorCalls().Lines(), Lines{"client version 2.0"});
}

// ---------------------------------------------------------------- the percentage rules

TEST_F(PatchWorkers, PercentagesNeverDivideByZeroAndSumBeyondThirtyTwoBits)
{
    struct Case
    {
        const char* name;
        const char* notifications;
        Lines self;   // the bar reports of the self-update handler
        Lines game;   // and of the game handler
    };
    // The handlers differ when the announced total is zero or below: the self-update shows 0.00
    // and the game patch 1.00. In "withdrawn" 100 - 300 leaves -200, so the next download falls
    // back to its own share, 5 of 5 + 95. In "gigabytes" each amount fits an int, but the sums are
    // 5000000000 of 6000000000, or 0.83.
    const Case cases[] = {
        {"nothing queued yet", "notify 13 expected=0\n", {"S7 0.00"}, {"G7 1.00"}},
        {"no total: the file's own share", "worker 15 done=30 remain=70\n", {"S7 0.30"}, {"G7 0.30"}},
        {"no total, empty file", "worker 15 done=0 remain=0\n", {"S7 0.00"}, {"G7 0.00"}},
        {"withdrawn below zero", "notify 13 expected=100\nnotify 13 expected=-300\nworker 15 done=5 remain=95\n",
         {"S7 0.00", "S7 0.00", "S7 0.05"}, {"G7 0.00", "G7 1.00", "G7 0.05"}},
        // Three downloads of two billion bytes: sums a 32-bit count would wrap.
        {"gigabytes", "notify 13 expected=2000000000\nnotify 13 expected=2000000000\nnotify 13 expected=2000000000\n"
                      "worker 16 done=2000000000\nworker 16 done=2000000000\nworker 15 done=1000000000 remain=1\n",
         {"S7 0.00", "S7 0.00", "S7 0.00", "S7 0.83"}, {"G7 0.00", "G7 0.00", "G7 0.00", "G7 0.83"}},
        {"files before any count", "notify 11\n", {"S8 1.00"}, {"G8 1.00"}},
        {"a count of -1 taken as unsigned", "notify 8\nnotify 11\n", {"S8 0.00", "S8 0.00"}, {"G8 0.00", "G8 0.00"}},
        {"files with a count of 0", "notify 8 count=0\nnotify 11\n", {"S8 0.00", "S8 1.00"}, {"G8 0.00", "G8 1.00"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool game : {false, true})
        {
            fs::remove(m_scene.Path("mendrel_script.pos"));
            m_window.m_record.Clear();
            Script(std::string("run\n") + c.notifications + "result 2\n");
            Lines all = game ? GamePatch() : SelfUpdate();
            Lines bars;
            // Keeps the bar reports, events 7 and 8, and cuts "S7 0.83 r0" down to its first seven
            // characters. The result is left out because only the fraction matters here.
            for (const std::string& line : all)
                if (line.size() > 2 && (line[1] == '7' || line[1] == '8') && line[2] == ' ')
                    bars.push_back(line.substr(0, 7));
            EXPECT_EQ(bars, game ? c.game : c.self) << (game ? "game" : "self");
        }
    }
}

TEST_F(PatchWorkers, SelfUpdateFollowsTheBytesOfEachFileOnlyWithDiagnostics)
{
    // File x gives 25 of 25 + 75 bytes, or 0.25. File y has no bytes at all and must give 0.00
    // instead of a division by zero. Event 19 is unknown to the handlers and must not end the
    // pass.
    const char* script = "run\nnotify 10 file=x done=25 remain=75\nnotify 10 file=y done=0 remain=0\nnotify 12 text=diag\n"
                         "notify 19\nresult 2\n";
    Script(script);
    EXPECT_EQ(SelfUpdate(), Lines{"S3 0.00 r2"});
    EXPECT_TRUE(m_scene.m_debugLines.Lines().empty());

    // The same single block is to be served a second time, now with diagnostics on, so the run
    // count has to start over.
    fs::remove(m_scene.Path("mendrel_script.pos"));
    m_window.m_record.Clear();
    g_PatchDiagVar.SetValue(1);
    Script(script);
    EXPECT_EQ(SelfUpdate(), (Lines{"S8 0.25 r0", "S8 0.00 r0", "S3 0.00 r2"}));
    EXPECT_EQ(m_scene.m_debugLines.Lines(),
              (Lines{"apply x: 25/100 (25%)\n", "apply y: 0/0 (0%)\n", "diag",
                     "Error: Unknown mendrel notify function event == 19\r\n"}));
    EXPECT_TRUE(JournalHas("diagnostics on mendrel.log plain"));
}

TEST_F(PatchWorkers, VersionTexts)
{
    struct Case
    {
        const char* sent;
        // The self-update takes one trailing "p" off before it reads the number, the game patch
        // takes none. "1.2p" is therefore 1.2 for the launcher and no version for the client, and
        // "1.2pp" still ends in a "p" after the cut.
        std::string launcher;   // what the self-update hands the mediator
        std::string client;     // what the game patch hands it
    };
    const std::string longText(300, '1');
    const Case cases[] = {
        {"1.2p", "launcher version 1.2", "client version none"},
        {"1.2", "launcher version 1.2", "client version 1.2"},
        {"1.2pp", "launcher version none", "client version none"},   // one "p" only
        {"p", "launcher version none", "client version none"},
        {"", "launcher version none", "client version none"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sent);
        for (bool game : {false, true})
        {
            fs::remove(m_scene.Path("mendrel_script.pos"));
            MediatorCalls().Clear();
            Script(std::string("run\nnotify 17 version=\"") + c.sent + "\"\nresult 2\n");
            game ? GamePatch() : SelfUpdate();
            Lines calls = MediatorCalls().Lines();
            ASSERT_FALSE(calls.empty());
            // Only the first call is compared, since a game pass that ends with 2 also reports
            // "client patched" after the version.
            EXPECT_EQ(calls.front(), game ? c.client : c.launcher);
        }
    }
    // A version text longer than the launcher's buffer is cut, not overrun.
    fs::remove(m_scene.Path("mendrel_script.pos"));
    Script("run\nnotify 17 version=" + longText + "\nresult 2\n");
    SelfUpdate();
}

// ---------------------------------------------------------------- the retry question

TEST_F(PatchWorkers, RetryQuestionIsAskedOnTheDownloadThreadAndItsAnswerStands)
{
    // The text in the middle is the one the library sends with the notification. It is filled in
    // only for a negative result, so the second question (result 1) and the third (an empty text)
    // both read like askedEmpty.
    const std::string asked =
        "An error has occurred while connecting to the patch download server.\r\n\r\nscripted result text -47\r\n\r\nKeep retrying?";
    const std::string askedEmpty =
        "An error has occurred while connecting to the patch download server.\r\n\r\n\r\n\r\nKeep retrying?";
    // Keep retrying, then give up: the pass is cancelled, shows no error box and runs no recovery.
    Script("run\nworker 18 result=-47\nworker 18 result=1 text=ignored\nworker 18 result=-49 text=\"\"\nresult 1\n");
    // The answers are queued before the pass and used up in order, one for each question. The last
    // one refuses, which makes the library return -4, and the script's "result 1" never counts.
    m_boxes.Answer(zqplatform::ZQ_IDOK);
    m_boxes.Answer(zqplatform::ZQ_IDOK);
    m_boxes.Answer(zqplatform::ZQ_IDCANCEL);
    EXPECT_EQ(GamePatch(), (Lines{"cursor 1", "G9 0.00 r-4 Patch system error (result code -4):\r\n\r\nscripted result text -4",
                                  "cursor 0"}));
    EXPECT_EQ(m_boxes.m_record.Lines(), (Lines{Box(kBoxChoice, asked), Box(kBoxChoice, askedEmpty),
                                               Box(kBoxChoice, askedEmpty)}));
    EXPECT_EQ(Runs(), Lines{"patch options=8"});
    EXPECT_EQ(CountOf(Journal(), "worker 18 -> 1"), 2u);
    EXPECT_EQ(CountOf(Journal(), "worker 18 -> 0"), 1u);

    // The self-update asks the same question.
    fs::remove(m_scene.Path("mendrel_script.pos"));
    m_boxes.m_record.Clear();
    Script("run\nworker 18 result=-47\nresult 2\n");
    m_window.m_record.Clear();
    // Ending with 2 means the notification was answered true; a refusal would have ended the pass
    // with -4.
    EXPECT_EQ(SelfUpdate(), Lines{"S3 0.00 r2"});
    EXPECT_EQ(m_boxes.m_record.Lines(), Lines{Box(kBoxChoice, asked)});
}

// ---------------------------------------------------------------- a window that goes away

// A window that reads the worker's figures while it handles a report: the pass must not stall on
// the worker's own lock, and the figures are those of the report.
TEST_F(PatchWorkers, AWindowReadingTheWorkersFiguresDuringAReportDoesNotStallThePass)
{
    // Calls back into the worker from inside its report, on the thread that delivers it. If the
    // worker held its own lock while reporting, these getters would wait for it forever.
    struct CReadingWindow : CRecordingWindow
    {
        void OnGamePatchEvent(int event, float fraction, const char* textP, int lastResult) override
        {
            if (event == PATCHREPORT_APPLY)
                m_record.Add("files " + std::to_string(m_workerP->GetFilesDone()) + "/" +
                             std::to_string(m_workerP->GetFileTotal()));
            CRecordingWindow::OnGamePatchEvent(event, fraction, textP, lastResult);
        }
        CGamePatchWorker* m_workerP = nullptr;
    };
    // The count gives 0/2, the first finished file 1/2, and the second one 2/2 from the library's
    // other thread, so both delivering threads go through the window's callback.
    Script("run\nnotify 8 count=2\nnotify 11 file=a\nworker 11 file=b\nresult 1\n");
    CReadingWindow window;
    CGamePatchWorker worker;
    // Set before Start, because the first report can arrive as soon as the pass runs.
    window.m_workerP = &worker;
    ASSERT_TRUE(worker.Start(&window, false));
    ASSERT_TRUE(worker.WaitForEnd(20000)) << "the pass stalled";
    const Lines lines = window.m_record.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "files 0/2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "files 1/2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "files 2/2"), lines.end());
    EXPECT_EQ(worker.GetLastResult(), 1);
}

TEST_F(PatchWorkers, AWindowThatGoesAwayCancelsThePassAndHearsNothingMore)
{
    // A long pass: it notifies until its notification is answered "cancel".
    Script("run\nnotify 8 count=5\nuntilcancel 5\nresult 1\n");
    // Held by pointer so that it can be destroyed while the worker still exists.
    auto windowP = std::make_unique<CRecordingWindow>();
    CGamePatchWorker worker;
    ASSERT_TRUE(worker.Start(windowP.get(), false));
    // Makes sure the pass is really under way. Stopped any earlier, it might end before the loop
    // that the test is about.
    ASSERT_TRUE(windowP->m_record.WaitFor("G8 0.00 r0 "));
    auto started = std::chrono::steady_clock::now();
    // The script's loop gives up by itself only after 30 seconds. Ending within 10 therefore means
    // that a notification was answered false and the library cancelled the run.
    EXPECT_TRUE(worker.Stop(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    size_t seen = windowP->m_record.Lines().size();
    windowP.reset();   // the address sanitizer sees any report into it from here on
    // Both lines are searched as one string: the run's result must follow directly on the refused
    // notification, with no other one sent in between.
    EXPECT_TRUE(JournalHas("loop 5 -> 0\npatch result -4\n")) << Journal();
    EXPECT_EQ(Runs(), Lines{"patch options=8"});   // no full check after a cancel
    EXPECT_TRUE(m_boxes.m_record.Lines().empty());
    // The five reports up to the one waited for above: the cursor, the number of files, the status
    // line, the start of the patch and the file bar.
    EXPECT_GE(seen, 5u);
    EXPECT_FALSE(MediatorCalls().Has("client patched"));
}

TEST_F(PatchWorkers, AWindowThatGoesAwayDuringTheRetryQuestionCancelsOnItsAnswer)
{
    Script("run\nworker 18 result=-47\nnotify 8 count=1\nresult 1\n");
    std::mutex lock;
    std::condition_variable cv;
    bool asked = false, gone = false;
    // Runs on the library's download thread and holds the question open until the window has been
    // detached. wait_for releases the lock while it waits, so the test thread can set gone. The
    // time limit keeps a failed test from hanging here.
    m_boxes.Answer([&] {
        std::unique_lock<std::mutex> guard(lock);
        asked = true;
        cv.notify_all();
        // Answered "retry" only after the window has gone.
        cv.wait_for(guard, std::chrono::seconds(20), [&] { return gone; });
        return static_cast<int>(zqplatform::ZQ_IDOK);
    });
    // Declared after the lock, the condition and the flags, so it is destroyed before them: the
    // answer above uses them by reference from the worker's pass.
    CSelfUpdateWorker worker;
    ASSERT_TRUE(worker.Start(&m_window));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(20), [&] { return asked; }));
    }
    // Called without holding the test's lock and while the question is still open. It has to
    // return without waiting for the answer, because the answer waits for gone, which is set only
    // below.
    worker.DetachWindow();
    {
        std::lock_guard<std::mutex> guard(lock);
        gone = true;
        cv.notify_all();
    }
    EXPECT_TRUE(worker.Stop(20000));
    // The box said "retry", yet the library got false: a detached window outweighs the answer. The
    // count notification that follows in the script is no longer sent.
    EXPECT_TRUE(JournalHas("worker 18 -> 0\npatch result -4\n")) << Journal();
    EXPECT_TRUE(m_window.m_record.Lines().empty());
}

TEST_F(PatchWorkers, AWorkerDestroyedDuringItsPassEndsIt)
{
    Script("run\nnotify 8 count=1\nuntilcancel 5\nresult 1\n");
    auto workerP = std::make_unique<CSelfUpdateWorker>();
    ASSERT_TRUE(workerP->Start(&m_window));
    ASSERT_TRUE(m_window.m_record.WaitFor("S1 0.00 r0"));
    // No Stop comes first; the destructor has to cancel the pass and wait for it. The journal is
    // read right after, so the run's result must already be in it by then.
    workerP.reset();
    EXPECT_TRUE(JournalHas("patch result -4"));
    EXPECT_FALSE(JournalHas("recover"));
}

TEST_F(PatchWorkers, ANewPassWhileTheLastOneEndsKeepsBothApart)
{
    Script("run\nnotify 8 count=2\nresult 1\nrun\nnotify 8 count=7\nresult 2\n");
    CGamePatchWorker worker;
    ASSERT_TRUE(worker.Start(&m_window, false));
    // This report is not the pass's last one, "cursor 0" still follows, so the next Start can meet
    // a pass that has not quite ended.
    ASSERT_TRUE(m_window.m_record.WaitFor("G2 0.00 r1 "));
    // The window re-enters the state at once, as it does after a patch that left the game behind.
    ASSERT_TRUE(worker.Start(&m_window, true));
    ASSERT_TRUE(worker.WaitForEnd(20000));
    EXPECT_EQ(worker.GetLastResult(), 2);
    // 7 is the second pass's own count. A total carried over from the first pass would show as 2,
    // or as 9 if the two were added.
    EXPECT_EQ(worker.GetFileTotal(), 7);
    EXPECT_EQ(Runs(), (Lines{"patch options=8", "recover options=10"}));
}

// ---------------------------------------------------------------- binding failures

TEST_F(PatchWorkers, BindingFailuresShowTheirMessageAndFreeTheLibrary)
{
    const std::string tooOld = "mendrel DLL version is too old: 0  (Version 1 or later is required.)";
    struct Case
    {
        const char* name;
        const char* library;   // null: no mendrel.dll at all; "" : a file that is no library
        const char* script;
        std::string box;
        Lines self;
        Lines game;
        // Each of these cases expects true: to the quick check, a library that cannot be loaded or
        // is too old counts like a pending update.
        bool quickCheck;
        // What the two worker passes write, one line each. It is compared before the quick checks
        // run, so they cannot add to it.
        Lines debug;
    };
    const Case cases[] = {
        {"no library", nullptr, "", "Error: Unable to load patching system interface DLL", {}, {}, true, {}},
        {"not a library", "", "", "Error: Unable to load patching system interface DLL", {}, {}, true, {}},
        {"too old", ZQ_MENDREL_SCRIPTED, "version 0\n", tooOld, {"S5 0.00 r0"},
         {"G9 0.00 r0 " + tooOld, "G5 0.00 r0 "}, true, {}},
        {"missing export", ZQ_MENDREL_SCRIPTED_NORECOVER, "run\nresult 6\n",
         "Error: Unable to load patch function from patching system interface DLL", {}, {}, true,
         {"GetProcAddress failed for function: Mendrel_RecoverDirectory\r\n",
          "GetProcAddress failed for function: Mendrel_RecoverDirectory\r\n"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_scene.Path("mendrel.dll"));
        fs::remove(m_scene.Path("mendrel_script.pos"));
        // Three setups: null leaves the directory without a library, an empty name writes a text
        // file that the loader rejects, and any other name copies a built library.
        if (c.library && *c.library)
            UseLibrary(c.library);
        else if (c.library)
            WriteText(m_scene.Path("mendrel.dll"), "not an ELF file");
        Script(c.script);
        m_boxes.m_record.Clear();
        m_scene.m_debugLines.Clear();
        m_window.m_record.Clear();
        EXPECT_EQ(SelfUpdate(), c.self);
        m_window.m_record.Clear();
        EXPECT_EQ(GamePatch(), c.game);
        EXPECT_EQ(m_boxes.m_record.Lines(), (Lines{Box(kBoxOk, c.box), Box(kBoxOk, c.box)}));
        EXPECT_EQ(m_scene.m_debugLines.Lines(), c.debug);
        // The quick check needs no recovery export: with that library it runs and sees an update.
        m_boxes.m_record.Clear();
        EXPECT_EQ(QuickPatchCheck(), c.quickCheck);
        int launcher = 99, game = 99;
        bool rechecked = RecheckPatches(&launcher, &game);
        // True only says that the checks could run. The script's single block went to the quick
        // check, so these two runs find none and return MENDRELRESULT_LOGIC.
        EXPECT_EQ(rechecked, c.library && std::string(c.library) == ZQ_MENDREL_SCRIPTED_NORECOVER);
        EXPECT_FALSE(MediatorCalls().Has("client patched"));
    }
}

TEST_F(PatchWorkers, AQuickCheckWithoutItsExportLetsPlayGoOn)
{
    // The workers do not need the check export; the checks do.
    UseLibrary(ZQ_MENDREL_SCRIPTED_NOCHECK);
    Script("run\nresult 2\n");
    EXPECT_EQ(SelfUpdate(), Lines{"S3 0.00 r2"});
    // The opposite of the case without a library: here the library loads but lacks the check
    // function, and the quick check reports no update.
    EXPECT_FALSE(QuickPatchCheck());
    int launcher = 99, game = 99;
    EXPECT_FALSE(RecheckPatches(&launcher, &game));
    // A failed recheck leaves the caller's values as they were.
    EXPECT_EQ(launcher, 99);
    EXPECT_EQ(m_scene.m_debugLines.Lines(), (Lines{"GetProcAddress failed for function: Mendrel_PatchCheck\r\n",
                                                   "GetProcAddress failed for function: Mendrel_PatchCheck\r\n"}));
    const std::string box = Box(kBoxOk, "Error: Unable to load patch function from patching system interface DLL");
    EXPECT_EQ(m_boxes.m_record.Lines(), (Lines{box, box}));
    EXPECT_EQ(GetPatchCheckTime() != 0, true);   // from the self-update, not from the checks
}

// ---------------------------------------------------------------- the quick checks

TEST_F(PatchWorkers, QuickCheckStoresTheCheckTimeOnlyWhenUpToDate)
{
    // The second figure is the wall clock in milliseconds; the check time is kept in seconds,
    // hence 1700000000 below.
    zqplatform::CZQManualClock clock(1000000, 1700000000000);
    zqplatform::CZQScopedClock scopedClock(&clock);
    Script("run\nresult 2\nrun\nresult 6\nrun\nresult -47\n");
    EXPECT_FALSE(IsPatchRecheckDue());   // no check time yet
    EXPECT_FALSE(QuickPatchCheck());
    EXPECT_EQ(GetPatchCheckTime(), 1700000000);
    EXPECT_FALSE(IsPatchRecheckDue());
    // The clock moves on by 119 seconds and then one more. The recheck is due at exactly 120
    // seconds after the stored time, not at 119.
    clock.Advance(119000);
    EXPECT_FALSE(IsPatchRecheckDue());
    clock.Advance(1000);
    EXPECT_TRUE(IsPatchRecheckDue());
    EXPECT_TRUE(QuickPatchCheck());       // an update
    EXPECT_TRUE(QuickPatchCheck());       // an error counts as one too
    // Neither the update nor the error has moved the time stored by the first check.
    EXPECT_EQ(GetPatchCheckTime(), 1700000000);
    std::string journal = Journal();
    EXPECT_EQ(CountOf(journal, "options=1 reserved=0 context=none"), 3u);
    EXPECT_EQ(CountOf(journal, "notify function cleared"), 3u);
    EXPECT_EQ(CountOf(journal, "diagnostics off"), 3u);   // PatchDiag below 3
}

TEST_F(PatchWorkers, RecheckRunsTheGameThenTheLauncherCheck)
{
    // The game check gets the 6 and the launcher check the first 2, which fixes their order. The
    // third block is for the later recheck that asks for the game alone.
    Script("run\nresult 6\nrun\nresult 2\nrun\nresult 2\n");
    g_PatchDiagVar.SetValue(3);
    // With this name the library is given a null log path instead of a file, which the journal
    // shows as "(null)".
    g_PatchLogVar.SetValue("Stdout");
    int launcher = 0, game = 0;
    ASSERT_TRUE(RecheckPatches(&launcher, &game));
    EXPECT_EQ(game, 6);
    EXPECT_EQ(launcher, 2);
    EXPECT_EQ(Runs(), (Lines{"check options=0", "check options=1"}));
    EXPECT_TRUE(JournalHas("diagnostics on (null) verbose"));
    // Only the results asked for.
    ASSERT_TRUE(RecheckPatches(nullptr, &game));
    EXPECT_EQ(game, 2);
    // Two runs from the first recheck and one from the second: a null pointer skips that check
    // altogether, not just its result.
    EXPECT_EQ(Runs().size(), 3u);
    EXPECT_EQ(GetPatchCheckTime(), 0);   // rechecks store no time
}

// ---------------------------------------------------------------- the URL base

TEST_F(PatchWorkers, UrlBaseFromTheVariableTheRegistryOrTheDefault)
{
    const char* key = "Software\\Tessaro Dividizariz\\Quellmark\\";
    // 7 + 600 + 1 = 608 characters, more than the 512 bytes the launcher takes from the registry.
    const std::string longValue = "http://" + std::string(600, 'h') + "/";
    struct Case
    {
        const char* name;
        std::string host;
        const char* registry;   // null: no value
        // Empty marks the case whose value is built in the loop, since its length is what counts.
        std::string expected;
    };
    const Case cases[] = {
        {"host", "patch.example", "http://reg/", "http://patch.example/"},
        {"registry as it is", "", "https://reg.example:99/a/b", "https://reg.example:99/a/b"},
        {"nothing", "", nullptr, "http://patch.quellmark.example:7030/"},
        {"registry value too long for 512 bytes", "", longValue.c_str(), "http://patch.quellmark.example:7030/"},
        {"registry value of 511 bytes", "", nullptr, ""},
        {"host too long", std::string(600, 'h'), "http://reg/", "http://reg/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops the URL base kept from the case before; otherwise every case would see the first
        // one's result.
        ForgetLauncherUpdateURL();
        g_PatchServerDNSNameVar.SetValue(c.host.c_str());
        std::string expected = c.expected;
        if (c.registry)
            zqplatform::RegistryWriteString(zqplatform::ZQ_HKEY_LOCAL_MACHINE, key, "Update Server", c.registry);
        else if (c.expected.empty())
        {
            // 7 characters of scheme, 503 of host and the final slash make 511, which with the
            // terminating zero just fills 512 bytes. The value has to come back whole.
            expected = "http://" + std::string(511 - 8, 'x') + "/";
            zqplatform::RegistryWriteString(zqplatform::ZQ_HKEY_LOCAL_MACHINE, key, "Update Server", expected.c_str());
        }
        else
            zqplatform::RegistryDeleteValue(zqplatform::ZQ_HKEY_LOCAL_MACHINE, key, "Update Server");
        EXPECT_EQ(GetLauncherUpdateURL(), expected);
        // Kept for the process: a later change is not seen.
        g_PatchServerDNSNameVar.SetValue("other.example");
        EXPECT_EQ(GetLauncherUpdateURL(), expected);
    }
}

} // namespace
