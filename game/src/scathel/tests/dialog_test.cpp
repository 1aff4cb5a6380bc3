/*
 * Drives the crash reporter's whole start, from command-line words to the ended dialog, against a
 * local crash server and a recording UI backend. Run resets the console variables, installs a
 * dialog driver and calls InitInstance; the driver plays the player while the dialog is open. What
 * the upload thread posts reaches the dialog when CPostQueue runs it on the test's thread, so a
 * test that submits has to pump until the dialog has ended. Message boxes are collected in m_boxes
 * and uploads in m_server. The log file is closed before a test reads it, so that its lines are on
 * disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "libzqbase/logcapture.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqkernel/zqcrashdump.h"
#include "peers/crashserver/crashserver.h"
#include "peers/crashserver/ziparchive.h"
#include "platform/messagebox/messagebox.h"
#include "platform/ui/dc.h"
#include "platform/ui/dialog.h"
#include "platform/ui/uibackend.h"
#include "scathel/crashreportdlg.h"
#include "scathel/scathelapp.h"
#include "scathel/scathelresources.h"
#include "scathel/scathelstrings.h"
#include "scathel/scathelvars.h"
#include "scathel/systemuser.h"
#include "../../libzqccrservices/tests/ccrtesting.h"

namespace fs = std::filesystem;
using zqcrashpeer::Answer;

namespace {

// Without the line breaks the label needs, so texts compare as written.
std::string Unwrapped(std::string text)
{
    // Blanks go as well as line breaks, because a wrap may take the place of a blank:
    // "crashed.\nYou" and "crashed.  You" both become "crashed.You".
    std::string out;
    for (char c : text)
        if (c != '\n' && c != ' ')
            out += c;
    return out;
}

// Runs what the upload thread posted to the UI thread (this one) until done() holds, at most seconds.
class CPostQueue
{
public:
    // done() is asked before the clock, so a condition that already holds succeeds even when the
    // time is up. False means that the time ran out first.
    bool PumpUntil(const std::function<bool()>& done, int seconds)
    {
        // RunPosted belongs to the recording backend, so the cast relies on no other backend being
        // installed in the test program.
        auto& backend = static_cast<zqplatform::CZQRecordingBackend&>(zqplatform::GetUIBackend());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            // The pause is taken when nothing was waiting; while there is work it runs back to
            // back, with done() asked again after each batch.
            if (backend.RunPosted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

struct SMessageBox
{
    // Held as strings because the sink receives bare pointers, while the tests look at the texts
    // after the call has returned.
    std::string m_caption, m_text;
    unsigned m_type;
};

class DialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallScathelResources();
        // The provider factory returns null, so the diagnostic report does not depend on the
        // machine the test runs on. The archive still gets its report member, which the later
        // tests count.
        DxDiag_SetEnvironment({[] { return true; }, [] { return std::unique_ptr<IDxDiagProvider>(); }});
        // Answers OK at once, so an error box cannot block the test, and keeps what would have
        // been shown.
        zqplatform::SetMessageBoxSink([this](const char* caption, const char* text, unsigned type) {
            m_boxes.push_back({caption, text, type});
            return zqplatform::ZQ_IDOK;
        });
        // A fatal failure in SetUp makes the framework skip the test's body, so no test runs
        // without its server.
        ASSERT_TRUE(m_server.Start());
        // A password in the environment of whoever runs the tests would otherwise be taken by
        // InitInstance.
        unsetenv(kPasswordEnvironmentName);
    }
    // The variables are globals, so what one Run sets would still stand in the next. A password
    // still marked as set would also keep InitInstance from using the environment's copy.
    static void ResetVariables()
    {
        CConsoleVar::ResetParserSettings();
        for (CConsoleVar* varP : std::initializer_list<CConsoleVar*>{
                 &g_DmpFilesVar, &g_AppNameVar, &g_AppVersionVar, &g_IntroVar, &g_UsernameVar, &g_PasswordVar,
                 &g_CrashDumpServerVar, &g_VerboseVar, &g_CrashDumpDirVar})
            varP->ResetToDefault();
    }
    void TearDown() override
    {
        m_server.Stop();
        // The driver refers to locals of Run and the sink to this fixture, so neither may stay
        // installed once the test is over.
        zqplatform::SetDialogDriver(nullptr);
        zqplatform::SetMessageBoxSink(nullptr);
        DxDiag_SetEnvironment({});
        g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
        ResetVariables();
        unsetenv(kPasswordEnvironmentName);
    }

    // Runs the program's start with these words after the program name; the driver sees the dialog.
    void Run(std::vector<std::string> words, std::function<void(CCrashReportDlg&)> driver)
    {
        // This also discards values a test has set directly, so whatever the program is to see has
        // to be among the words.
        ResetVariables();
        // The program name becomes argument 0, so the first word a test passes is logged as "Arg
        // #1".
        words.insert(words.begin(), "scathel.exe");
        // These pointers lead into the strings of words, which must not change from here until
        // InitInstance has returned.
        std::vector<const char*> argv;
        for (const auto& w : words)
            argv.push_back(w.c_str());
        // Expectations inside a driver do not run when no dialog opens. A test can check this flag
        // to tell that case from a success.
        m_driven = false;
        zqplatform::SetDialogDriver([&](zqplatform::CZQDialog& dialog) {
            m_driven = true;
            // Any dialog sets the flag, but the driver is called just for the crash report dialog.
            if (auto* reportP = dynamic_cast<CCrashReportDlg*>(&dialog))
                driver(*reportP);
        });
        CScathelApp app;
        // The dialog lives and dies inside this call, so a driver has to copy out whatever the
        // test wants to look at afterwards. InitInstance returns false on each of its paths,
        // failure or not.
        EXPECT_FALSE(app.InitInstance(static_cast<int>(argv.size()), argv.data()));
    }

    std::string Server() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }

    // Runs the program with these words, types the description, presses OK and waits for the
    // upload to end; the status line it ends with. *introP (when given) gets the introduction shown.
    std::string Submit(const std::vector<std::string>& words, const std::string& typed, std::string* introP = nullptr)
    {
        // Stays empty when no dialog opens, so a comparison with a final status text then fails.
        std::string status;
        Run(words, [&](CCrashReportDlg& dialog) {
            if (introP)
                *introP = dialog.GetDlgItemText(IDC_INTRO);
            dialog.SetDlgItemText(IDC_DESCRIPTION, typed);
            // Goes in through OnCommand, the dialog's handler for command ids, rather than calling
            // OnSubmit directly.
            dialog.OnCommand(zqplatform::ZQ_IDC_OK);
            // The status is read after the dialog has ended but before the driver returns, while
            // the dialog object still exists.
            EXPECT_TRUE(m_queue.PumpUntil([&] { return dialog.IsEnded(); }, 60));
            status = dialog.GetDlgItemText(IDC_STATUS);
        });
        return status;
    }

    // Declared first and so destroyed last, after the server. The tests use bare names such as
    // "first.dmp" and count on this being the working folder.
    CScopedWorkDir m_dir{"scathel_dialog_test"};
    CPostQueue m_queue;
    std::vector<SMessageBox> m_boxes;
    zqcrashpeer::CCrashServer m_server;
    bool m_driven = false;
};

} // namespace

TEST_F(DialogTest, IntroductionStatusAndUserName)
{
    // The opening sentence has three sources: the AppName given, that variable's default
    // "Unknown", or an Intro text, which replaces the "... crashed." sentence altogether.
    const struct
    {
        std::vector<std::string> words;
        std::string intro;
    } cases[] = {
        {{"+AppName", "launcher", "+DmpFiles", "a.dmp"},
         "launcher crashed.  You can help us improve this product by describing what you were doing when the crash "
         "occurred."},
        {{"+DmpFiles", "a.dmp"},
         "Unknown crashed.  You can help us improve this product by describing what you were doing when the crash "
         "occurred."},
        {{"+Intro", "Quellmark client crashed.  ", "+DmpFiles", "a.dmp"},
         "Quellmark client crashed.  You can help us improve this product by describing what you were doing when "
         "the crash occurred."},
    };
    for (const auto& c : cases)
    {
        Run(c.words, [&](CCrashReportDlg& dialog) {
            EXPECT_EQ(Unwrapped(dialog.GetDlgItemText(IDC_INTRO)), Unwrapped(c.intro));
            EXPECT_EQ(dialog.GetDlgItemText(IDC_STATUS), "Ready.");
            // The keyboard focus starts in the description, so the player can type at once.
            EXPECT_EQ(zqplatform::RecordedFocusItem(dialog), IDC_DESCRIPTION);
            EXPECT_EQ(dialog.GetDumpFiles(), std::vector<std::string>{"a.dmp"});
        });
        EXPECT_TRUE(m_driven);
        // No case passes +Username, so the dialog's start has to fill it in. The next check rules
        // out that both sides are merely empty.
        EXPECT_EQ(g_UsernameVar.GetValue(), GetSystemUserName());
        EXPECT_FALSE(GetSystemUserName().empty());
    }
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(DialogTest, NoDumpsEndsWithAMessageAndOnlyTheStartLinesAreLogged)
{
    // The pieces of ";;" are all empty and are skipped, which leaves no dumps. The dialog then
    // ends during its own start, before the driver would be called.
    Run({"+DmpFiles", ";;", "+Username", "bob"}, [](CCrashReportDlg&) {});
    EXPECT_FALSE(m_driven);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].m_text, "No crash dumps found!");
    EXPECT_EQ(m_boxes[0].m_caption, "Error!");
    // The mask leaves the icon bits and drops the button bits of the flags.
    EXPECT_EQ(m_boxes[0].m_type & zqplatform::ZQ_MB_ICONMASK, static_cast<unsigned>(zqplatform::ZQ_MB_ICONERROR));
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("Scathel started.\n"), std::string::npos);
    // Counting from the program name as 0, "+DmpFiles" is 1, ";;" is 2, "+Username" is 3 and "bob"
    // is 4.
    EXPECT_NE(log.find("\tArg #4: \"bob\"\n"), std::string::npos);
    // Six lines: the start and the five words.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
}

TEST_F(DialogTest, ThePasswordNeverReachesTheLogAndMayComeFromTheEnvironment)
{
    // The lower-case "+password" checks that letter case matters neither to the variable's lookup
    // nor to the log, which compares the word before each argument with strcasecmp.
    Run({"+Username", "bob", "+password", "hunter2", "+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    std::string log = ReadFileBytes("scathel.log");
    // The option's name is still logged; just the value after it is withheld.
    EXPECT_NE(log.find("\tArg #3: \"+password\"\n"), std::string::npos);
    EXPECT_NE(log.find("\tArg #4: Omitting password\n"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_STREQ(g_PasswordVar.GetValue(), "hunter2");

    // Run resets the password variable first. If "hunter2" still counted as set, the environment's
    // value would be dropped unused.
    setenv(kPasswordEnvironmentName, "from-env", 1);
    Run({"+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    EXPECT_STREQ(g_PasswordVar.GetValue(), "from-env");
    // TakeHandedOverPassword removes the variable as it reads it, so processes started later do
    // not inherit it.
    EXPECT_EQ(getenv(kPasswordEnvironmentName), nullptr);
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    EXPECT_EQ(ReadFileBytes("scathel.log").find("from-env"), std::string::npos);

    // The command line wins; the environment's copy is removed all the same.
    setenv(kPasswordEnvironmentName, "from-env", 1);
    // "typed" is already set when InitInstance looks at the handed-over copy, so that copy is
    // erased without being used.
    Run({"+Password", "typed", "+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    EXPECT_STREQ(g_PasswordVar.GetValue(), "typed");
    EXPECT_EQ(getenv(kPasswordEnvironmentName), nullptr);
}

TEST_F(DialogTest, ABadCommandLineShowsTheFailureAndNoDialog)
{
    // "stray" belongs to no option, so the parser refuses the whole line although "+DmpFiles"
    // after it is well formed.
    Run({"stray", "+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    EXPECT_FALSE(m_driven);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].m_text, "Console var initialization failed!");
    EXPECT_EQ(m_boxes[0].m_caption, "Error!");
    // InitInstance returns before it creates the dialog, and without the dialog's start no log is
    // opened.
    EXPECT_FALSE(fs::exists("scathel.log"));
}

TEST_F(DialogTest, ConfigurationSectionIsScathelUnlessTheCommandLineNamesAnother)
{
    // The AppVersion line stands before the first section, so it applies whichever section is
    // chosen. The two AppName lines show which section was read.
    std::ofstream("autoexec.cfg") << "AppVersion = common\n[scathel]\nAppName = from-section\n"
                                     "[other]\nAppName = from-other\n";
    Run({"+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    EXPECT_STREQ(g_AppNameVar.GetValue(), "from-section");
    EXPECT_STREQ(g_AppVersionVar.GetValue(), "common");
    // InitInstance puts "-configsection scathel" in front of the player's words, and the later of
    // two such options wins.
    Run({"-configsection", "other", "+DmpFiles", "a.dmp"}, [](CCrashReportDlg&) {});
    EXPECT_STREQ(g_AppNameVar.GetValue(), "from-other");
}

TEST_F(DialogTest, SubmitWritesTheDescriptionUploadsAndEnds)
{
    // The temporary stream is closed at the end of the statement, so the dump is complete on disk
    // before the program starts.
    std::ofstream("first.dmp") << "one";
    std::ofstream("second.dmp") << "two";
    std::vector<std::string> statuses;
    // The doubled semicolon encloses an empty piece, which must not turn into a third dump with an
    // empty name.
    Run({"+DmpFiles", "first.dmp;;second.dmp", "+CrashDumpServer", Server()}, [&](CCrashReportDlg& dialog) {
        EXPECT_EQ(dialog.GetDumpFiles(), (std::vector<std::string>{"first.dmp", "second.dmp"}));
        dialog.SetDlgItemText(IDC_DESCRIPTION, "I was fighting.\nThen it froze.");
        dialog.OnCommand(zqplatform::ZQ_IDC_OK);
        // A second press while the upload runs starts nothing more.
        dialog.OnCommand(zqplatform::ZQ_IDC_OK);
        EXPECT_TRUE(m_queue.PumpUntil([&] { return dialog.IsEnded(); }, 60));
        statuses.push_back(dialog.GetDlgItemText(IDC_STATUS));
        // The description takes the name of the first listed dump with ".txt" added.
        EXPECT_EQ(dialog.GetDescriptionPath(), "first.dmp.txt");
    });
    EXPECT_EQ(statuses, std::vector<std::string>{"Upload complete.  Thanks for your help!"});
    auto requests = m_server.Requests();
    // One request for two presses: the second press did not start another upload.
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].m_multipartOk);
    // A successful upload deletes the files it sent, the description included, because
    // DeleteUploadedCrashDumps is true by default.
    EXPECT_FALSE(fs::exists("first.dmp"));
    EXPECT_FALSE(fs::exists("second.dmp"));
    EXPECT_FALSE(fs::exists("first.dmp.txt"));
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("CCrashReportDlg::OnSubmit(): User pressed submit button.\n"), std::string::npos);
    EXPECT_NE(log.find("Wrote bug description to first.dmp.txt.\n"), std::string::npos);
    EXPECT_NE(log.find("CUploadThread::Done(): Upload succeeded!\n"), std::string::npos);
}

TEST_F(DialogTest, ARefusedUploadSaysSoAndKeepsTheDumps)
{
    std::ofstream("first.dmp") << "one";
    // Sets the server's answer to the next request; this script has to be in place before Run.
    m_server.Script({Answer::REFUSE});
    std::string status;
    Run({"+DmpFiles", "first.dmp", "+CrashDumpServer", Server()}, [&](CCrashReportDlg& dialog) {
        dialog.OnCommand(zqplatform::ZQ_IDC_OK);
        EXPECT_TRUE(m_queue.PumpUntil([&] { return dialog.IsEnded(); }, 60));
        status = dialog.GetDlgItemText(IDC_STATUS);
    });
    EXPECT_EQ(status, "Upload failed!");
    // After a failure both the dump and the player's text stay, so a later run can send them.
    EXPECT_TRUE(fs::exists("first.dmp"));
    EXPECT_TRUE(fs::exists("first.dmp.txt"));
}

TEST_F(DialogTest, ClosingDuringTheUploadCancelsItAndLateMessagesFindNoDialog)
{
    std::ofstream("first.dmp") << "one";
    // The server takes the request but does not answer, which keeps the upload running while the
    // test closes the dialog.
    m_server.Script({Answer::SILENT});
    const auto start = std::chrono::steady_clock::now();
    Run({"+DmpFiles", "first.dmp", "+CrashDumpServer", Server()}, [&](CCrashReportDlg& dialog) {
        dialog.OnCommand(zqplatform::ZQ_IDC_OK);
        // Waiting until the request has arrived makes sure that Cancel comes in the middle of the
        // upload and not before it.
        EXPECT_TRUE(m_server.WaitForRequests(1, 60000));
        // The close box: Cancel while Submit and Cancel are disabled.
        dialog.OnCommand(zqplatform::ZQ_IDC_CANCEL);
        // Holds without any pumping: Cancel ends the dialog itself and does not wait for the
        // upload's completion message.
        EXPECT_TRUE(dialog.IsEnded());
    });
    // The dialog is gone and its thread with it; what it posted late runs against nothing.
    m_queue.PumpUntil([] { return false; }, 1);
    // No answer comes from the server, so a thread that was not cancelled would stay in its wait.
    // The limit includes the second of pumping just above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_TRUE(fs::exists("first.dmp"));
}

TEST_F(DialogTest, ADescriptionThatCannotBeWrittenIsLoggedAndTheUploadGoesOn)
{
    fs::create_directories("dumps");
    std::ofstream("dumps/first.dmp") << "one";
    // The description would go beside the first dump, in a folder that does not exist.
    Run({"+DmpFiles", "missing/first.dmp;dumps/first.dmp", "+CrashDumpServer", Server()}, [&](CCrashReportDlg& dialog) {
        dialog.SetDlgItemText(IDC_DESCRIPTION, "lost");
        dialog.OnCommand(zqplatform::ZQ_IDC_OK);
        EXPECT_TRUE(m_queue.PumpUntil([&] { return dialog.IsEnded(); }, 60));
        // The first listed dump is missing too, yet one readable dump is enough for the upload to
        // count as complete.
        EXPECT_EQ(dialog.GetDlgItemText(IDC_STATUS), "Upload complete.  Thanks for your help!");
    });
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].m_body.find("lost"), std::string::npos);
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("Failed to open bug description file (missing/first.dmp.txt) for writing!"), std::string::npos);
    // The failed write is reported as an assertion, but execution continues and the upload
    // follows.
    EXPECT_NE(log.find("ZQASSERT (ZQBREAK) failed! (msg = Failed to write out bug description file!  Continuing.)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("dumps/first.dmp"));
}

// A description name planted as a link (to another file, or to a name that does not exist yet) is
// replaced by the new description: what it pointed to is neither written nor created, also when
// the server then refuses the report.
TEST_F(DialogTest, ThePlantedDescriptionLinkIsReplacedAndItsTargetUntouched)
{
    std::ofstream("first.dmp") << "one";
    std::ofstream("victim.cfg") << "precious";
    // This link leads to an existing file, so writing through it would overwrite "precious".
    fs::create_symlink("victim.cfg", "first.dmp.txt");
    fs::create_directories("dumps");
    std::ofstream("dumps/second.dmp") << "two";
    // A link's target is resolved from the link's own folder, so "../created-by-link.txt" means a
    // file in the working folder. It does not exist, and writing through the link would create it.
    fs::create_symlink("../created-by-link.txt", "dumps/second.dmp.txt");
    // The second case names its dump with a backslash, as the launcher does, while the test looks
    // for the file under a forward slash.
    const struct
    {
        const char* dumps;
        const char* description;
    } cases[] = {{"first.dmp", "first.dmp.txt"}, {"dumps\\second.dmp", "dumps/second.dmp.txt"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.dumps);
        // A refused upload leaves the description on disk; after a successful one it would be
        // deleted and could not be examined.
        m_server.Script({Answer::REFUSE});
        EXPECT_EQ(Submit({"+DmpFiles", c.dumps, "+CrashDumpServer", Server()}, "typed words"), "Upload failed!");
        // symlink_status looks at the name itself. Plain status would follow a surviving link and
        // report its target as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.description)));
        EXPECT_EQ(ReadFileBytes(c.description), "typed words");
    }
    EXPECT_EQ(ReadFileBytes("victim.cfg"), "precious");
    EXPECT_FALSE(fs::exists("created-by-link.txt"));
    // No temporary name is left beside the descriptions.
    for (const auto& entry : fs::recursive_directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().find(".txt."), std::string::npos) << entry.path();
}

// The description is written by the walk the archive reads it by, so what is written is what is
// sent: beside a dump in an ordinary folder it reaches the upload; beside a dump named through a
// linked folder it is written neither through the link nor anywhere else, and the log says why.
TEST_F(DialogTest, TheDescriptionIsWrittenWhereTheArchiveReadsIt)
{
    fs::create_directories("dumps");
    fs::create_directories("elsewhere");
    std::ofstream("dumps/first.dmp") << "one";
    std::ofstream("elsewhere/second.dmp") << "two";
    fs::create_directory_symlink("elsewhere", "linked");
    // The second case lists the dump behind the link first, because the description goes beside
    // the first dump. The ordinary dump after it gives the archive something to send.
    const struct
    {
        const char* dumps;
        const char* member;   // the description's member, empty when it is not written
    } cases[] = {{"dumps/first.dmp", "dumps/first.dmp.txt"}, {"linked/second.dmp;dumps/first.dmp", ""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.dumps);
        // Refusing keeps "dumps/first.dmp", which both cases need; an accepted upload would delete
        // it after the first.
        m_server.Script({Answer::REFUSE});
        Submit({"+DmpFiles", c.dumps, "+CrashDumpServer", Server()}, "typed words");
        auto requests = m_server.Requests();
        // The server keeps the requests of earlier cases, so the latest one is taken from the
        // back. Its last part is the archive.
        ASSERT_FALSE(requests.empty());
        ASSERT_TRUE(requests.back().m_multipartOk);
        ASSERT_FALSE(requests.back().m_parts.empty());
        std::vector<SZipMember> members;
        ASSERT_TRUE(ReadZipBytes(requests.back().m_parts.back().m_data, members));
        std::vector<std::string> descriptions;
        // Matched by content rather than by name, so a description sent under an unexpected name
        // would be found as well.
        for (const SZipMember& member : members)
            if (member.m_data == "typed words")
                descriptions.push_back(member.m_name);
        EXPECT_EQ(descriptions, *c.member ? std::vector<std::string>{c.member} : std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists("elsewhere/second.dmp.txt"));
    EXPECT_EQ(ReadFileBytes("elsewhere/second.dmp"), "two");
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("A folder on the way to linked/second.dmp.txt is a link or no folder; the description is not "
                       "written there.\n"),
              std::string::npos);
}

// However long the introduction (the launcher's text for dumps left from an earlier crash, a long
// application name with or without blanks), it gets the lines it needs: its box holds them, no
// other item lies under it, and the dialog holds every item.
TEST_F(DialogTest, TheIntroductionFitsWhateverItsLength)
{
    const std::string pending =
        "Quellmark client crashed at some point in the past and the crash info was never submitted.  ";
    // With 300 letters and no blank there is nowhere to wrap, so the line has to be broken inside
    // the word.
    const std::string longName(300, 'N');
    // 400 words of five characters make 2000 characters, the text that asks for the most lines.
    std::string manyWords;
    for (int i = 0; i < 400; ++i)
        manyWords += "word ";
    const std::vector<std::vector<std::string>> cases = {
        {"+Intro", pending, "+DmpFiles", "a.dmp"},
        {"+AppName", longName, "+DmpFiles", "a.dmp"},
        {"+AppName", "a long application name " + longName, "+DmpFiles", "a.dmp"},
        {"+Intro", manyWords, "+DmpFiles", "a.dmp"},
    };
    // Line height and line width below are measured with the same font, so the test and the label
    // must agree on this face and size.
    const int lineHeight = zqplatform::GetUIBackend().MeasureText({zqplatform::StandInFontFace(), 16, 400}, "Ay").cy;
    for (const auto& words : cases)
    {
        SCOPED_TRACE(words[1].substr(0, 40));
        Run(words, [&](CCrashReportDlg& dialog) {
            const auto& layout = dialog.Layout();
            const std::string text = dialog.GetDlgItemText(IDC_INTRO);
            // Counts lines from the breaks that OnLayoutLoaded put in: two breaks mean three
            // lines.
            const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
            for (const auto& item : layout.m_items)
            {
                // Item rectangles are relative to the dialog, so the dialog's own rectangle is
                // first moved to the origin. Its union with an item equals that rectangle exactly
                // when the item adds nothing outside it.
                EXPECT_TRUE(layout.m_rect.Offset(-layout.m_rect.left, -layout.m_rect.top).Union(item.m_rect) ==
                            layout.m_rect.Offset(-layout.m_rect.left, -layout.m_rect.top))
                    << item.m_id << " lies outside the dialog";
                if (item.m_id == IDC_INTRO)
                {
                    EXPECT_GE(item.m_rect.Height(), lines * lineHeight);
                    // Each line fits the box's width.
                    size_t start = 0;
                    // With <= the last line is measured too, even an empty one: at start == size,
                    // substr gives "" and the next start, size + 1, ends the loop.
                    while (start <= text.size())
                    {
                        size_t end = text.find('\n', start);
                        if (end == std::string::npos)
                            end = text.size();
                        EXPECT_LE(zqplatform::GetUIBackend()
                                      .MeasureText({zqplatform::StandInFontFace(), 16, 400}, text.substr(start, end - start))
                                      .cx,
                                  item.m_rect.Width());
                        start = end + 1;
                    }
                    continue;
                }
                // Each other item is held against the introduction's final rectangle, so a box
                // that grew without moving the items below it fails here.
                for (const auto& intro : layout.m_items)
                {
                    if (intro.m_id == IDC_INTRO)
                    {
                        EXPECT_TRUE(intro.m_rect.Intersect(item.m_rect).IsEmpty()) << item.m_id << " \"" << item.m_text << "\"";
                    }
                }
            }
            // The dialog stays on a screen.
            EXPECT_LE(layout.m_rect.Height(), 700);
        });
        // All the layout checks sit inside the driver, so without this a dialog that did not open
        // would pass.
        EXPECT_TRUE(m_driven);
    }
}

namespace {

// The member of a received archive by name; null when there is none.
const SZipMember* FindMember(const std::vector<SZipMember>& members, const std::string& name)
{
    // The result points into the given vector and is valid as long as that vector is neither
    // changed nor destroyed. Of two members with the same name the first is returned.
    for (const SZipMember& member : members)
        if (member.m_name == name)
            return &member;
    return nullptr;
}

// A malformed body gives an empty list, which then shows up as a missing member in the caller's
// checks.
std::vector<SZipMember> ReceivedMembers(const zqcrashpeer::Request& request)
{
    std::vector<SZipMember> members;
    if (!request.m_multipartOk || request.m_parts.empty())
        return members;
    // The framework's ASSERT macros need a function that returns void, so this is an EXPECT and
    // the list is returned either way.
    EXPECT_TRUE(ReadZipBytes(request.m_parts.back().m_data, members));
    return members;
}

} // namespace

// A relative dump folder that is a link to another disk: the crash handler writes the dumps through
// it, and the reporter reads, sends and deletes them there, the folder being the player's. A report
// none of whose dumps could be read is never called complete: nothing is posted and its files stay.
TEST_F(DialogTest, ARelativeLinkedDumpFolderIsReadWhereTheHandlerWroteIt)
{
    fs::create_directories("otherdisk");
    fs::create_directory_symlink("otherdisk", "dumps");
    WriteFileBytes("LauncherErrors.txt", "the error log\n");
    // Companion files are copied along with each dump, which is why two files are expected from
    // one dump below.
    AddCrashDumpCompanionFile("LauncherErrors.txt");
    // Set here for the crash handler, which runs in this process. Run resets the variable, so the
    // reporter gets the folder again through "+CrashDumpDir".
    g_CrashDumpDirVar.SetValue("dumps");
    CZQFileList written;
    // The test dumps its own process, so the reporter handles a real dump under the name the
    // handler chose.
    ASSERT_TRUE(GenerateCrashDumpForProcess(nullptr, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(gettid()),
                                            "launcher", nullptr, &written));
    ASSERT_EQ(written.GetCount(), 2);
    const std::string dump = written.Get(0), logCopy = written.Get(1);
    // rfind from position 0 is a test for a prefix. The handler writes names with a backslash, and
    // the archive members below carry the same spelling.
    ASSERT_EQ(dump.rfind("dumps\\launcher_", 0), 0u) << dump;
    std::string dumpBytes;
    // Read now, by way of the link's target, because the successful upload deletes the file before
    // the comparison.
    for (const auto& entry : fs::directory_iterator("otherdisk"))
        if (entry.path().extension() == ".dmp")
            dumpBytes = ReadFileBytes(entry.path());
    ASSERT_FALSE(dumpBytes.empty());

    EXPECT_EQ(Submit({"+DmpFiles", dump + ";" + logCopy, "+CrashDumpDir", "dumps", "+CrashDumpServer", Server()},
                     "linked words"),
              "Upload complete.  Thanks for your help!");
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<SZipMember> members = ReceivedMembers(requests[0]);
    ASSERT_NE(FindMember(members, dump), nullptr);
    EXPECT_EQ(FindMember(members, dump)->m_data, dumpBytes);
    ASSERT_NE(FindMember(members, logCopy), nullptr);
    EXPECT_EQ(FindMember(members, logCopy)->m_data, "the error log\n");
    ASSERT_NE(FindMember(members, dump + ".txt"), nullptr);
    EXPECT_EQ(FindMember(members, dump + ".txt")->m_data, "linked words");
    // The dump, the log copy and the description are all gone from the real folder, while the link
    // that led there stays.
    EXPECT_TRUE(fs::is_empty("otherdisk"));
    EXPECT_TRUE(fs::is_symlink("dumps"));

    // Dumps that cannot be read: one gone, one a link, one behind a linked folder below the dump folder.
    fs::create_directories("elsewhere");
    WriteFileBytes("elsewhere/launcher_crash_7.dmp", "not the player's");
    // Seen from "otherdisk", "../elsewhere" is the folder beside it, so this link works and its
    // target could be read if it were followed.
    fs::create_symlink("../elsewhere/launcher_crash_7.dmp", "otherdisk/launcher_crash_8.dmp");
    fs::create_directory_symlink("../elsewhere", "otherdisk/sub");
    // In order: a file that does not exist, a file that is itself a link, and a file behind a
    // linked folder. The link at the dump folder itself is accepted; links below it are not.
    const char* unreadable[] = {"dumps\\launcher_crash_6.dmp", "dumps\\launcher_crash_8.dmp",
                                "dumps\\sub\\launcher_crash_7.dmp"};
    for (const char* listed : unreadable)
    {
        SCOPED_TRACE(listed);
        EXPECT_EQ(Submit({"+DmpFiles", listed, "+CrashDumpDir", "dumps", "+CrashDumpServer", Server()}, "unsent words"),
                  "Upload failed!");
        // Still the one request of the successful upload above: with no readable dump nothing is
        // sent, not even the description.
        EXPECT_EQ(m_server.Requests().size(), 1u);
        // listed + 6 skips the six characters of "dumps\", so "dumps\launcher_crash_6.dmp" gives
        // "otherdisk/launcher_crash_6.dmp.txt".
        const std::string description = std::string("otherdisk/") + (listed + 6) + ".txt";
        // The name with "sub" still holds a backslash here. Its description would lie behind the
        // linked folder, so there is no file to read for it.
        if (description.find('\\') == std::string::npos)
        {
            EXPECT_EQ(ReadFileBytes(description), "unsent words") << "the description stays where it was written";
        }
    }
    // A failed upload removes neither the link nor the file it leads to.
    EXPECT_TRUE(fs::is_symlink("otherdisk/launcher_crash_8.dmp"));
    EXPECT_EQ(ReadFileBytes("elsewhere/launcher_crash_7.dmp"), "not the player's");
}

// A cut upload leaves the first description beside the dump; the next login hands it over as the
// dump's companion. The retry keeps it and sends the new one beside it under another name: no
// member name twice, both texts as typed. Files the system did not write stay untouched.
TEST_F(DialogTest, ARetryAfterACutUploadKeepsTheFirstDescription)
{
    fs::create_directories("dumps");
    const std::string dump = "dumps\\launcher_1.0_crash_5.dmp";
    WriteFileBytes("dumps/launcher_1.0_crash_5.dmp", "dump five");
    // These two end in the dump's number 5 but are not in the list handed over, so a matching
    // number alone must not get them sent or deleted.
    WriteFileBytes("dumps/notes_5.txt", "a stranger's notes");
    WriteFileBytes("dumps/accounts_v1_5.txt", "a stranger's accounts");
    // Each round hands over what the earlier ones left. The first writes ".txt"; the second finds
    // that name in its list and writes ".2.txt"; the third writes ".3.txt". Both cut uploads leave
    // every file in place.
    const struct
    {
        std::string handedOver;   // as the launcher hands the files over
        Answer answer;
        const char* typed;
        const char* status;
    } rounds[] = {
        {dump, Answer::RESET, "first words", "Upload failed!"},
        {dump + ";" + dump + ".txt", Answer::RESET, "second words", "Upload failed!"},
        {dump + ";" + dump + ".txt;" + dump + ".2.txt", Answer::ACCEPT, "third words",
         "Upload complete.  Thanks for your help!"},
    };
    for (const auto& round : rounds)
    {
        SCOPED_TRACE(round.typed);
        m_server.Script({round.answer});
        EXPECT_EQ(Submit({"+DmpFiles", round.handedOver, "+CrashDumpDir", "dumps", "+CrashDumpServer", Server()},
                         round.typed),
                  round.status);
    }
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The last request is the accepted one, and it has to carry the texts of all three rounds.
    const std::vector<SZipMember> members = ReceivedMembers(requests.back());
    std::vector<std::string> names;
    for (const SZipMember& member : members)
        names.push_back(member.m_name);
    // adjacent_find compares neighbours, so the names are sorted first; reaching the end means
    // that no name occurs twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a member name twice";
    const std::pair<std::string, std::string> expected[] = {{dump, "dump five"},
                                                            {dump + ".txt", "first words"},
                                                            {dump + ".2.txt", "second words"},
                                                            {dump + ".3.txt", "third words"}};
    for (const auto& [name, data] : expected)
    {
        ASSERT_NE(FindMember(members, name), nullptr) << name;
        EXPECT_EQ(FindMember(members, name)->m_data, data);
    }
    // One dump, three descriptions and the report make five, so neither of the stranger's files
    // was sent.
    EXPECT_EQ(members.size(), 5u);   // with the diagnostic report
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("dumps"))
        left.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"accounts_v1_5.txt", "notes_5.txt"}));
    EXPECT_EQ(ReadFileBytes("dumps/notes_5.txt"), "a stranger's notes");
}

// One whole upload captured at the crash server, from the launcher's command line to the server's
// reading of the archive (its own reader, not the client's library): every credential and form field
// and every member with its bytes is what the player was shown and typed, nothing more, each once.
TEST_F(DialogTest, TheCapturedUploadIsWhatThePlayerWasShownAndTyped)
{
    fs::create_directories("dumps");
    // The two sizes differ, 300000 and 40000 bytes, so a cut or swapped dump cannot match the
    // other's contents.
    const std::string dump3 = RandomBytes(300000, 31), dump12 = RandomBytes(40000, 32);
    WriteFileBytes("dumps/launcher_1.0123_crash_3.dmp", dump3);
    WriteFileBytes("dumps/launcher_1.0123_crash_12.dmp", dump12);
    WriteFileBytes("dumps/LauncherErrors_3.txt", "log three\n");
    WriteFileBytes("dumps/LauncherErrors_12.txt", "log twelve\n");
    WriteFileBytes("dumps/notes_3.txt", "a stranger's notes");
    // Both dumps come first, then both logs, with 3 before 12. The archive has to keep this order,
    // where sorting by name would put 12 first.
    const std::string handedOver = "dumps\\launcher_1.0123_crash_3.dmp;dumps\\launcher_1.0123_crash_12.dmp;"
                                   "dumps\\LauncherErrors_3.txt;dumps\\LauncherErrors_12.txt";
    // Holds quotes, a line break, letters outside ASCII, a percent sign and the form's default
    // boundary text. The description travels inside the archive, so it must arrive unaltered,
    // unlike a form field, where CleanValue would change it.
    const std::string typed = "I opened the \"map\" twice;\nthen it froze. Ünïcode, 100% --MULTI-PARTS-FORM-DATA-BOUNDARY";
    std::string shownIntro;
    const std::string shownStatus =
        Submit({"+AppName", "launcher", "+AppVersion", "1.0123", "+Intro", "Quellmark client crashed.  ", "+Username",
                "player one", "+Password", "s3cret-pw", "+PromptForSecurId", "0", "+DmpFiles", handedOver,
                "+CrashDumpDir", "dumps", "+CrashDumpServer", Server()},
               typed, &shownIntro);
    // The Intro text takes the place of the sentence built from AppName, although both were given.
    EXPECT_EQ(Unwrapped(shownIntro), Unwrapped("Quellmark client crashed.  You can help us improve this product by "
                                               "describing what you were doing when the crash occurred."));
    EXPECT_EQ(shownStatus, "Upload complete.  Thanks for your help!");

    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.m_method, "POST");
    EXPECT_EQ(r.m_target, "/cgi-bin/crashdumpupload.py");
    EXPECT_TRUE(r.m_authOk);
    // The request signs in with an account of its own, not with the Username and Password passed
    // above.
    EXPECT_EQ(r.m_user, "kelp");
    EXPECT_EQ(r.m_password, "kelp");
    // One length header that matches the body exactly: the server has to know where the streamed
    // archive ends.
    EXPECT_EQ(r.m_contentLengthHeaders, 1);
    EXPECT_TRUE(r.m_complete);
    EXPECT_EQ(r.m_contentLength, r.m_body.size());
    ASSERT_TRUE(r.m_multipartOk) << r.m_multipartError;
    EXPECT_TRUE(r.m_closingCrlf);
    // Three text fields and then the file, the order in which CMultipartForm::Prefix writes them.
    ASSERT_EQ(r.m_parts.size(), 4u);
    const std::pair<std::string, std::string> fields[] = {
        {"username", "player one"}, {"appname", "launcher"}, {"appversion", "1.0123"}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(r.m_parts[i].m_name, fields[i].first);
        EXPECT_EQ(r.m_parts[i].m_data, fields[i].second);
        // A text field carries no filename; just the archive's part does.
        EXPECT_FALSE(r.m_parts[i].m_hasFilename);
    }
    EXPECT_EQ(r.m_parts[3].m_name, "userfile");
    EXPECT_EQ(r.m_parts[3].m_filename, "ignore");
    EXPECT_EQ(r.m_parts[3].m_contentType, "application/octet-stream");
    // The password never travels in the form.
    EXPECT_EQ(r.m_body.find("s3cret-pw"), std::string::npos);

    std::vector<zqcrashpeer::ZipMember> members;
    std::string error;
    ASSERT_TRUE(zqcrashpeer::ReadZipArchive(r.m_parts[3].m_data, members, error)) << error;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"dumps\\launcher_1.0123_crash_3.dmp", dump3},
        {"dumps\\launcher_1.0123_crash_12.dmp", dump12},
        {"dumps\\LauncherErrors_3.txt", "log three\n"},
        {"dumps\\LauncherErrors_12.txt", "log twelve\n"},
        {"dumps\\launcher_1.0123_crash_3.dmp.txt", typed},
    };
    // The extra member is the diagnostic report. It comes first, so expected[i] is compared with
    // members[i + 1].
    ASSERT_EQ(members.size(), expected.size() + 1);
    EXPECT_EQ(members[0].m_name, "DXDiagOutput.txt");
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(members[i + 1].m_name, expected[i].first);
        // Compared inside EXPECT_TRUE so that a mismatch prints the member's name and not 300000
        // bytes of dump.
        EXPECT_TRUE(members[i + 1].m_data == expected[i].second) << expected[i].first;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("dumps"))
        left.push_back(entry.path().filename().string());
    // The stranger's notes share the number 3 with a dump but were not listed, so they survive the
    // deletion of everything that was sent.
    EXPECT_EQ(left, std::vector<std::string>{"notes_3.txt"});
}
