#include "mendrel/download.h"

#include "controlfile_testutil.h"
#include "mendrelbase_testutil.h"
#include "mendrel/controlfile.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "peers/patchserver/faultserver.h"
#include "peers/patchserver/nginxharness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

using namespace cftest;
using zqpeers::CFaultRoute;
using zqpeers::CFaultServer;
using zqpeers::EFaultKind;

namespace {

struct CEvent {
    int m_event;
    int m_result;
    std::string m_file;
    int m_done;
    int m_remaining;
};

// What the caller's notification function saw, and how it answers.
std::mutex g_eventsLock;
std::vector<CEvent> g_events;
std::function<bool(const CEvent&)> g_answer;

bool Recorder(int event, CMendrelNotifyInfo* info) {
    CEvent e{event, info->result, info->fileName ? info->fileName : "", info->bytesDone, info->bytesRemaining};
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back(e);
    return g_answer ? g_answer(e) : true;
}

std::vector<CEvent> Events(int event) {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    std::vector<CEvent> out;
    for (const auto& e : g_events)
        if (e.m_event == event) out.push_back(e);
    return out;
}

std::vector<unsigned> g_sleeps;
void RecordSleep(unsigned s) { g_sleeps.push_back(s); }

std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    return s;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        MendrelResetNotify();
        MendrelClearAbort();
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            g_events.clear();
        }
        g_answer = nullptr;
        g_sleeps.clear();
        zqhttp::SetHttpSleepHook(&RecordSleep);
        m_body = Pattern(250000);
        m_server.AddRoute("/file", CFaultRoute{EFaultKind::Normal, m_body, 200, 0});
        m_server.AddRoute("/ignorerange", CFaultRoute{EFaultKind::IgnoreRange, m_body, 200, 0});
        m_server.AddRoute("/fromzero", CFaultRoute{EFaultKind::PartialFromZero, m_body, 200, 0});
        m_server.AddRoute("/wrongrange", CFaultRoute{EFaultKind::WrongRange, m_body, 200, 0});
        m_server.AddRoute("/nolen", CFaultRoute{EFaultKind::NoLength, m_body, 200, 0});
        m_server.AddRoute("/trunc", CFaultRoute{EFaultKind::Truncate, m_body, 200, 70000});
        m_server.AddRoute("/stall", CFaultRoute{EFaultKind::Stall, m_body, 200, 5000});
        m_server.AddRoute("/416", CFaultRoute{EFaultKind::Status, "", 416, 0});
        m_server.AddRoute("/500", CFaultRoute{EFaultKind::Status, "", 500, 0});
        m_server.AddRoute("/hangup", CFaultRoute{EFaultKind::HangUp, "", 200, 0});
        ASSERT_TRUE(m_server.Start());
        m_dl.SetQueueSizeFunction([] { return 3; });
    }
    void TearDown() override {
        Mendrel_SetNotifyFunction(nullptr);
        zqhttp::SetHttpSleepHook(nullptr);
        MendrelClearAbort();
    }
    std::string Local(const std::string& name = "dl/file.z") { return m_dir.Path(name); }

    CScratchDir m_dir;
    CDiagnostics m_diag;
    CFaultServer m_server;
    CDownloader m_dl;
    std::string m_body;
};

TEST_F(DownloadTest, WholeFileWithEventsAndRequestHeaders) {
    Mendrel_SetNotifyFunction(&Recorder);
    ASSERT_EQ(m_dl.DownloadFromURL(m_server.Url("/file"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Local()), m_body);   // the missing directory was made
    auto reqs = m_server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].m_range, "");
    EXPECT_EQ(reqs[0].m_acceptEncoding, "identity");
    EXPECT_EQ(reqs[0].m_userAgent, "Tessaro PatchManager/1.0");
    // No cache between here and the server may answer.
    EXPECT_EQ(reqs[0].m_cacheControl, "no-cache");
    EXPECT_EQ(reqs[0].m_pragma, "no-cache");
    auto start = Events(MENDRELNOTIFY_DOWNLOADSTART);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].m_remaining, 250000);
    EXPECT_EQ(start[0].m_file, Local());
    auto progress = Events(MENDRELNOTIFY_DOWNLOADPROGRESS);
    // One per change of the whole percentage (62 reads of 4096 bytes), then the final report.
    ASSERT_EQ(progress.size(), 63u);
    for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GT(progress[i].m_done, progress[i - 1].m_done);
    EXPECT_EQ(progress.back().m_remaining, 0);
}

// A partial file is continued from its end, whatever way the server answers the range.
TEST_F(DownloadTest, ResumeCases) {
    struct Case {
        const char* path;
        size_t present;
        EMendrelResult expected;
        size_t requests;
        const char* firstRange;
    } cases[] = {
        {"/file", 1000, MENDRELRESULT_OK, 1, "bytes=1000-"},
        {"/file", 0, MENDRELRESULT_OK, 1, ""},
        {"/ignorerange", 1000, MENDRELRESULT_OK, 1, "bytes=1000-"},   // 200: written again from byte 0
        {"/file", 250000, MENDRELRESULT_OK, 2, "bytes=250000-"},      // 416, removed, fetched whole
        {"/wrongrange", 1000, MENDRELRESULT_OK, 2, "bytes=1000-"},    // 206 of another range: fetched whole
        {"/fromzero", 1000, MENDRELRESULT_RANGENOTSATISFIED, 2, "bytes=1000-"},  // 206 from 0 never accepted
        {"/trunc", 1000, MENDRELRESULT_DOWNLOADTRUNCATED, 2, "bytes=1000-"},
    };
    int n = 0;
    for (const auto& c : cases) {
        CFaultServer server;
        server.AddRoute(c.path, CFaultRoute{std::string(c.path) == "/fromzero"    ? EFaultKind::PartialFromZero
                                            : std::string(c.path) == "/ignorerange" ? EFaultKind::IgnoreRange
                                            : std::string(c.path) == "/wrongrange"  ? EFaultKind::WrongRange
                                            : std::string(c.path) == "/trunc"       ? EFaultKind::Truncate
                                                                                    : EFaultKind::Normal,
                                            m_body, 200, 70000});
        ASSERT_TRUE(server.Start());
        std::string local = Local("resume" + std::to_string(n++) + ".z");
        WriteFile(local, m_body.substr(0, c.present));
        EXPECT_EQ(m_dl.RecoverFromURL(server.Url(c.path), local, static_cast<long>(m_body.size()), 100000), c.expected)
            << c.path << " " << c.present;
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), c.requests) << c.path << " " << c.present;
        EXPECT_EQ(reqs[0].m_range, c.firstRange) << c.path;
        if (c.requests > 1) {
            EXPECT_EQ(reqs[1].m_range, "") << c.path;
        }
        if (c.expected == MENDRELRESULT_OK) {
            EXPECT_EQ(ReadFile(local), m_body) << c.path << " " << c.present;
        }
    }
}

TEST_F(DownloadTest, StatusAndBodyFailures) {
    m_dl.SetTimeouts(zqhttp::CHttpTimeouts{5, 1, 1});
    struct Case {
        const char* path;
        long start;
        EMendrelResult expected;
    } cases[] = {
        {"/missing", 0, MENDRELRESULT_FILEMISSING},
        {"/500", 0, MENDRELRESULT_RANGENOTSATISFIED},
        {"/416", 0, MENDRELRESULT_RANGENOTSATISFIED},
        {"/fromzero", 0, MENDRELRESULT_RANGENOTSATISFIED},
        {"/trunc", 0, MENDRELRESULT_DOWNLOADTRUNCATED},
        {"/stall", 0, MENDRELRESULT_DOWNLOADTRUNCATED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url(c.path), Local("x.z"), -1, nullptr, 0, -1, 0), c.expected)
            << c.path;
    }
    EXPECT_EQ(m_dl.DownloadFromURL("notaurl", Local("x.z"), -1, nullptr, 0, -1, 0), MENDRELRESULT_CANONICALIZEURL);
}

// Without Content-Length the length is a guess: the body is read to its end and not called short.
TEST_F(DownloadTest, BodyWithoutLengthIsNotCutShort) {
    Mendrel_SetNotifyFunction(&Recorder);
    ASSERT_EQ(m_dl.DownloadFromURL(m_server.Url("/nolen"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Local()), m_body);
    auto start = Events(MENDRELNOTIFY_DOWNLOADSTART);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].m_remaining, 100000);
}

TEST_F(DownloadTest, ProgressIsScaledToTheExpectedLength) {
    Mendrel_SetNotifyFunction(&Recorder);
    long expected = static_cast<long>(m_body.size() * 2);
    ASSERT_EQ(m_dl.DownloadFromURL(m_server.Url("/file"), Local(), expected, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    auto progress = Events(MENDRELNOTIFY_DOWNLOADPROGRESS);
    ASSERT_GE(progress.size(), 2u);
    // 1% of 250,000 bytes is first reached at a 4096-byte read boundary: 4096 bytes, reported as 8192.
    EXPECT_EQ(progress[0].m_done, 8192);
    EXPECT_EQ(progress[0].m_remaining, expected - 8192);
    EXPECT_EQ(progress.back().m_done, expected);
    EXPECT_EQ(progress.back().m_remaining, 0);
}

TEST_F(DownloadTest, CancelInAProgressEventStopsTheDownload) {
    Mendrel_SetNotifyFunction(&Recorder);
    g_answer = [](const CEvent& e) { return e.m_event != MENDRELNOTIFY_DOWNLOADPROGRESS; };
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/file"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_CANCELLED);
    EXPECT_TRUE(MendrelIsAborted());
    EXPECT_EQ(Events(MENDRELNOTIFY_DOWNLOADPROGRESS).size(), 1u);
}

// Retry series: "other" failures sleep 1, 4, 9, 16, 25 seconds, then the caller is asked.
TEST_F(DownloadTest, RetrySeriesAndTheRetryQuestion) {
    Mendrel_SetNotifyFunction(&Recorder);
    int asked = 0;
    g_answer = [&](const CEvent& e) { return e.m_event != MENDRELNOTIFY_CONNECTRETRY || ++asked < 2; };
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/hangup"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_CANCELLED);
    EXPECT_EQ(m_server.RequestCount("/hangup"), 10u);
    EXPECT_EQ(g_sleeps, (std::vector<unsigned>{1, 4, 9, 16, 25, 1, 4, 9, 16, 25}));
    auto retry = Events(MENDRELNOTIFY_CONNECTRETRY);
    ASSERT_EQ(retry.size(), 2u);
    EXPECT_EQ(retry[0].m_result, MENDRELRESULT_URLOPEN);
}

// Nobody to ask: the question counts as "give up", so a dead server cannot hold a run for ever.
TEST_F(DownloadTest, WithoutANotifyFunctionRetriesEndAfterOneSeries) {
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/hangup"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_URLOPEN);
    EXPECT_EQ(m_server.RequestCount("/hangup"), 5u);
    EXPECT_FALSE(MendrelIsAborted());
    g_sleeps.clear();
    EXPECT_EQ(m_dl.DownloadFromURL("http://no-such-host.invalid/f.z", Local(), -1, nullptr, 0, -1, 0),
              MENDRELRESULT_SERVERNOTFOUND);
    EXPECT_EQ(g_sleeps.size(), 5u);
}

TEST_F(DownloadTest, UnresolvableNameAsksWithItsOwnResult) {
    Mendrel_SetNotifyFunction(&Recorder);
    g_answer = [](const CEvent& e) { return e.m_event != MENDRELNOTIFY_CONNECTRETRY; };
    EXPECT_EQ(m_dl.DownloadFromURL("http://no-such-host.invalid/f.z", Local(), -1, nullptr, 0, -1, 0),
              MENDRELRESULT_CANCELLED);
    EXPECT_EQ(g_sleeps, (std::vector<unsigned>{1, 4, 9, 16, 25}));
    auto retry = Events(MENDRELNOTIFY_CONNECTRETRY);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].m_result, MENDRELRESULT_SERVERNOTFOUND);
}

// A refused connection is not retried and nobody is asked.
TEST_F(DownloadTest, RefusedConnectionIsNotRetried) {
    Mendrel_SetNotifyFunction(&Recorder);
    std::string url = "http://127.0.0.1:" + std::to_string(zqpeers::UnusedLoopbackPort()) + "/f.z";
    EXPECT_EQ(m_dl.DownloadFromURL(url, Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_URLOPEN);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_TRUE(Events(MENDRELNOTIFY_CONNECTRETRY).empty());
    EXPECT_TRUE(m_diag.Contains("URL Open failed: Unrecoverable error."));
}

// With no expected length (control files) a body may not fill the disk.
TEST_F(DownloadTest, DownloadOfUnknownLengthIsCapped) {
    std::string huge(MENDREL_MAX_UNDECLARED_DOWNLOAD + 1, 'h');
    m_server.AddRoute("/huge", CFaultRoute{EFaultKind::Normal, huge, 200, 0});
    m_server.AddRoute("/hugenolen", CFaultRoute{EFaultKind::NoLength, huge, 200, 0});
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/huge"), Local("a.zcf"), -1, nullptr, 0, -1, 0),
              MENDRELRESULT_DIGESTCHECKFAILED);
    EXPECT_FALSE(Exists(Local("a.zcf")));
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/hugenolen"), Local("b.zcf"), -1, nullptr, 0, -1, 0),
              MENDRELRESULT_DIGESTCHECKFAILED);
    EXPECT_FALSE(Exists(Local("b.zcf")));
    // The same length is fine for a file whose expected length the control file gives.
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/huge"), Local("c.z"), static_cast<long>(huge.size()), nullptr, 0, -1,
                                   0),
              MENDRELRESULT_OK);
}

// A body longer than the signed length of the file is refused as soon as it passes that length,
// whatever the server announces, and nothing of it stays; a server that never stops sending
// cannot fill the disk or hold the run.
TEST_F(DownloadTest, BodiesLongerThanTheSignedLengthAreRefused) {
    const long kSigned = 33643;
    m_server.AddRoute("/endless", CFaultRoute{EFaultKind::Endless, "", 200, 1000000000000ull});
    m_server.AddRoute("/endlessnolen", CFaultRoute{EFaultKind::Endless, "", 200, 0});
    m_server.AddRoute("/endlesssmall", CFaultRoute{EFaultKind::Endless, "", 200, static_cast<size_t>(kSigned)});
    struct Case {
        const char* what;
        const char* path;
        size_t present;   // bytes of a partial file there before (resumed when non-zero)
        EMendrelResult expected;
    } const cases[] = {
        {"announces 10^12 bytes", "/endless", 0, MENDRELRESULT_DIGESTCHECKFAILED},
        {"announces nothing, never ends", "/endlessnolen", 0, MENDRELRESULT_DIGESTCHECKFAILED},
        {"resumed, server ignores the range", "/endlessnolen", 1000, MENDRELRESULT_DIGESTCHECKFAILED},
        {"whole file longer than signed", "/file", 0, MENDRELRESULT_DIGESTCHECKFAILED},
        {"partial file longer than signed", "/file", 40000, MENDRELRESULT_DIGESTCHECKFAILED},
        // The announced length is right: curl stops there and the file is exactly the signed size.
        {"announces the signed length, sends more", "/endlesssmall", 0, MENDRELRESULT_OK},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string local = Local("long" + std::to_string(n++) + ".z");
        if (c.present) WriteFile(local, m_body.substr(0, c.present));
        auto begin = std::chrono::steady_clock::now();
        EMendrelResult r = c.present ? m_dl.RecoverFromURL(m_server.Url(c.path), local, kSigned, 0, true)
                                     : m_dl.DownloadFromURL(m_server.Url(c.path), local, kSigned, nullptr, 0, -1, 0, true);
        EXPECT_EQ(r, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
        if (r == MENDRELRESULT_OK) {
            EXPECT_EQ(ReadFile(local).size(), static_cast<size_t>(kSigned));
        } else {
            EXPECT_LE(ReadFile(local).size(), static_cast<size_t>(kSigned));
        }
    }
    // Without an exact length (a compressed file whose size the list does not give) the bound is
    // the one for bodies of unknown size.
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/endless"), Local("loose.z"), kSigned, nullptr, 0, -1, 0),
              MENDRELRESULT_DIGESTCHECKFAILED);
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/file"), Local("loose2.z"), kSigned, nullptr, 0, -1, 0),
              MENDRELRESULT_OK);
}

// A full disk during a download reads as a full disk, whether the write, a flush or the final
// close finds it (the C library gathers small files whole and writes them at the close).
TEST_F(DownloadTest, FullDiskIsReportedAsSuch) {
    // A small file system of our own, filled to its last byte: every write finds no space. (Files are
    // opened only as regular files reached without a link, so the full device cannot stand in.)
    const std::string small = m_dir.Path("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    const mendreltest::CSmallTmpfs tmpfs(small, "size=64k,nr_inodes=64");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    {
        const int filler = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        static const char kBlock[4096] = {};
        while (::write(filler, kBlock, sizeof kBlock) > 0) {
        }
        // The last partial block too, a byte at a time (bounded by the block's size).
        for (int i = 0; i < 4096 && ::write(filler, kBlock, 1) == 1; ++i) {
        }
        ::close(filler);
    }
    const std::string full = small + "/full.bin";
    m_server.AddRoute("/small", CFaultRoute{EFaultKind::Normal, Pattern(3000), 200, 0});
    struct Case {
        const char* what;
        const char* path;
        long expectedLen;
    } const cases[] = {
        {"control file smaller than a buffer", "/small", -1},
        {"large body", "/file", static_cast<long>(250000)},
        {"large body without a length", "/nolen", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url(c.path), full, c.expectedLen, nullptr, 0, -1, 0),
                  MENDRELRESULT_DISKFULL);
    }
}

// Every request has a deadline: headers within their time (a server that drips them or never
// sends them), and a body within the time its size takes at the speed floor, even when its speed
// never falls below the floor for long enough to end it.
TEST_F(DownloadTest, EveryRequestEndsWithinItsDeadline) {
    m_server.AddRoute("/dripheaders", CFaultRoute{EFaultKind::DripHeaders, Pattern(100), 200, 0, 1});
    m_server.AddRoute("/silent", CFaultRoute{EFaultKind::Silent, "", 200, 0});
    m_server.AddRoute("/slowbody", CFaultRoute{EFaultKind::Drip, Pattern(6000), 200, 0, 600});
    zqhttp::CHttpTimeouts t = MendrelDefaultTimeouts();   // floor 1 KB/s over 60 s
    t.m_connectSeconds = 1;
    t.m_headerSeconds = 1;
    m_dl.SetTimeouts(t);
    struct Case {
        const char* path;
        EMendrelResult expected;
        size_t requests;
    } const cases[] = {
        {"/dripheaders", MENDRELRESULT_URLOPEN, 5},   // one series of attempts, nobody to ask
        {"/silent", MENDRELRESULT_URLOPEN, 5},
        // 600 bytes a second: 6000 bytes may take 6000/1024 s plus the grace, not 10 s.
        {"/slowbody", MENDRELRESULT_DOWNLOADTRUNCATED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url(c.path), Local("t.z"), c.requests == 1 ? 6000 : -1, nullptr, 0, -1, 0),
                  c.expected);
        EXPECT_EQ(m_server.RequestCount(c.path), c.requests);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
    }
    EXPECT_TRUE(m_diag.Contains("InternetOpenURL error: 12002"));
    EXPECT_TRUE(m_diag.Contains("InternetReadFile error: 12002"));
}

// The header time counts from the moment the connection is made, not from the start of the
// request plus the time a connection may take: a server that accepts and never answers holds each
// attempt for the header time alone, so a series of five is five header times and its pauses.
TEST_F(DownloadTest, HeaderTimeCountsFromTheConnection) {
    m_server.AddRoute("/mute", CFaultRoute{EFaultKind::Silent, "", 200, 0});
    zqhttp::CHttpTimeouts t = MendrelDefaultTimeouts();
    t.m_connectSeconds = 20;
    t.m_headerSeconds = 1;
    m_dl.SetTimeouts(t);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/mute"), Local("m.z"), -1, nullptr, 0, -1, 0), MENDRELRESULT_URLOPEN);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(m_server.RequestCount("/mute"), 5u);
    EXPECT_EQ(g_sleeps, (std::vector<unsigned>{1, 4, 9, 16, 25}));
    // Five times (connection + 20 s) before; five times about a second now.
    EXPECT_LT(took, std::chrono::seconds(20)) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_GE(took, std::chrono::seconds(5));
}

// Redirects are followed to http or https only (and from https only to https).
TEST_F(DownloadTest, RedirectsKeepToTheWeb) {
    m_server.AddRoute("/moved", CFaultRoute{EFaultKind::Redirect, m_server.Url("/file"), 302, 0});
    m_server.AddRoute("/tofile", CFaultRoute{EFaultKind::Redirect, "file:///etc/hostname", 302, 0});
    m_server.AddRoute("/toftp", CFaultRoute{EFaultKind::Redirect, "ftp://127.0.0.1/x", 301, 0});
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/moved"), Local("m.z"), -1, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Local("m.z")), m_body);
    for (const char* path : {"/tofile", "/toftp"}) {
        EXPECT_LT(m_dl.DownloadFromURL(m_server.Url(path), Local("f.z"), -1, nullptr, 0, -1, 0), 0) << path;
        EXPECT_NE(ReadFile(Local("f.z")), ReadFile("/etc/hostname")) << path;
    }
}

TEST_F(DownloadTest, AbortedRunMakesNoAttempt) {
    MendrelSetAbort(MENDRELRESULT_CANCELLED);
    EXPECT_EQ(m_dl.DownloadFromURL(m_server.Url("/file"), Local(), -1, nullptr, 0, -1, 0), MENDRELRESULT_CANCELLED);
    EXPECT_EQ(m_server.Requests().size(), 0u);
}

TEST(DownloadUrl, UniqueArgumentIsFreshEachTime) {
    std::string a = "http://h/patchcf-1.zcf", b = a;
    AppendUniqueURLArgument(a);
    AppendUniqueURLArgument(b);
    auto wellFormed = [](const std::string& url) {
        const std::string prefix = "http://h/patchcf-1.zcf?rq=";
        if (url.compare(0, prefix.size(), prefix) != 0 || url.size() != prefix.size() + 32) return false;
        for (size_t i = prefix.size(); i < url.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(url[i])) && (url[i] < 'a' || url[i] > 'f')) return false;
        return true;
    };
    EXPECT_TRUE(wellFormed(a)) << a;
    EXPECT_TRUE(wellFormed(b)) << b;
    EXPECT_NE(a, b);
}

// The published tree served by nginx: control file, compressed file, resume and 404.
class NginxDownloadTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        if (!zqpeers::CNginxServer::Available()) GTEST_SKIP() << "nginx not installed";
        // Random bytes, so the compressed form stays large.
        std::mt19937 rng(7);
        m_big.resize(1500000);
        for (char& c : m_big) c = static_cast<char>(rng());
        WriteFile(m_dir.Path("v1/data/big.bin"), m_big);
        WriteFile(m_dir.Path("v1/readme.txt"), "hello");
        zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("tree"));
        pub.AddVersion("1.0", m_dir.Path("v1"));
        std::string error;
        ASSERT_TRUE(pub.Publish(error)) << error;
        ASSERT_TRUE(m_nginx.Start(m_dir.Path("tree"), m_dir.Path("nginx"))) << ReadFile(m_dir.Path("nginx/error.log"));
        m_zName = "1.0/data/big.bin-1.0-" + zqpeers::Ripemd160Hex(m_big) + ".z";
    }
    zqpeers::CNginxServer m_nginx;
    std::string m_big;
    std::string m_zName;
};

TEST_F(NginxDownloadTest, ControlFileAndCompressedFile) {
    std::string url = m_nginx.BaseUrl() + "patchcf-1.0.zcf";
    AppendUniqueURLArgument(url);
    ASSERT_EQ(m_dl.DownloadFromURL(url, Local("patchcf-1.0.zcf"), -1, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    CPatchFileMap map;
    CControlFileInfo info;
    ASSERT_EQ(LoadControlFile(Local("patchcf-1.0.zcf"), map, info, CControlFileLoad{}), MENDRELRESULT_OK);
    auto it = map.find("data\\big.bin");
    ASSERT_NE(it, map.end());
    std::string served = ReadFile(m_dir.Path("tree/" + m_zName));
    EXPECT_EQ(it->second.m_lenCompr, static_cast<int32_t>(served.size()));

    ASSERT_EQ(m_dl.RecoverFromURL(m_nginx.BaseUrl() + m_zName, Local("big.z"), it->second.m_lenCompr, 100000),
              MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Local("big.z")), served);
    uint32_t stamp = 0;
    std::string content;
    ASSERT_TRUE(zqpeers::ReadZContainer(Local("big.z"), stamp, content));
    EXPECT_EQ(content, m_big);
}

TEST_F(NginxDownloadTest, ResumeAfterACutAndMissingFile) {
    std::string served = ReadFile(m_dir.Path("tree/" + m_zName));
    ASSERT_GT(served.size(), 200000u);
    WriteFile(Local("big.z"), served.substr(0, 123457));
    Mendrel_SetNotifyFunction(&Recorder);
    ASSERT_EQ(m_dl.RecoverFromURL(m_nginx.BaseUrl() + m_zName, Local("big.z"), static_cast<long>(served.size()), 0),
              MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Local("big.z")), served);
    auto start = Events(MENDRELNOTIFY_DOWNLOADSTART);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].m_remaining, static_cast<int>(served.size() - 123457));
    // Reads that leave the whole percentage unchanged are idle ticks.
    EXPECT_FALSE(Events(MENDRELNOTIFY_SLICEPROCESS).empty());
    EXPECT_NE(ReadFile(m_dir.Path("nginx/access.log")).find(" 206 "), std::string::npos);

    EXPECT_EQ(m_dl.RecoverFromURL(m_nginx.BaseUrl() + "1.0/nothing.z", Local("nothing.z"), 10, 0),
              MENDRELRESULT_FILEMISSING);
}

// A server that drips its body far below the speed floor ends the transfer instead of holding
// the run: the floor is the library's default, only its window is shortened here.
TEST_F(DownloadTest, DripFeedingServerEndsTheTransfer) {
    m_server.AddRoute("/drip", CFaultRoute{EFaultKind::Drip, Pattern(3000), 200, 0, 200});
    zqhttp::CHttpTimeouts t = m_dl.Timeouts();
    t.m_lowSpeedSeconds = 2;
    m_dl.SetTimeouts(t);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_NE(m_dl.DownloadFromURL(m_server.Url("/drip"), Local(), 3000, nullptr, 0, -1, 0), MENDRELRESULT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(12));
}

} // namespace
