// Bodies without Content-Length for files whose length the control file gives: a body that ends
// early is cut short, not a whole file. A server that never answers times out and is retried.
#include "mendrel/download.h"

#include "controlfile_testutil.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "peers/patchserver/faultserver.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cftest;
using zqpeers::CFaultRoute;
using zqpeers::CFaultServer;
using zqpeers::EFaultKind;

namespace {

TEST(DownloadWithoutLength, BodyIsCheckedAgainstTheExpectedLength) {
    MendrelResetNotify();
    MendrelClearAbort();
    CScratchDir dir;
    CDiagnostics diag;
    const std::string whole = zqpeers::PatternBody(250000);
    struct Case {
        const char* what;
        std::string served;      // the body, sent with no Content-Length
        size_t present;          // bytes of a partial file already there
        bool resume;             // through RecoverFromURL
        EMendrelResult expected;
        size_t requests;
    } const cases[] = {
        {"whole body", whole, 0, false, MENDRELRESULT_OK, 1},
        {"body ends early", whole.substr(0, 100000), 0, false, MENDRELRESULT_DOWNLOADTRUNCATED, 1},
        // The server ignores the range and sends everything: written again from byte 0.
        {"resumed, whole body from 0", whole, 1000, true, MENDRELRESULT_OK, 1},
        // Cut short, removed and fetched whole once more, cut short again.
        {"resumed, body ends early", whole.substr(0, 100000), 1000, true, MENDRELRESULT_DOWNLOADTRUNCATED, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CFaultServer server;
        server.AddRoute("/f.z", CFaultRoute{EFaultKind::NoLength, c.served, 200, 0});
        ASSERT_TRUE(server.Start());
        std::string local = dir.Path("f" + std::to_string(n++) + ".z");
        if (c.present) WriteFile(local, whole.substr(0, c.present));
        CDownloader dl;
        EMendrelResult r = c.resume ? dl.RecoverFromURL(server.Url("/f.z"), local, static_cast<long>(whole.size()), 0)
                                    : dl.DownloadFromURL(server.Url("/f.z"), local, static_cast<long>(whole.size()),
                                                         nullptr, 0, -1, 0);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(server.Requests().size(), c.requests);
        if (c.expected == MENDRELRESULT_OK) {
            EXPECT_EQ(ReadFile(local), whole);
        }
    }
    EXPECT_TRUE(diag.Contains("Error: Unexpected download termination (rcvd 100000 but expected 250000"));
}

std::vector<unsigned> g_sleeps;
void RecordSleep(unsigned seconds) { g_sleeps.push_back(seconds); }
std::vector<int> g_retryResults;
bool GiveUpOnRetry(int event, CMendrelNotifyInfo* info) {
    if (event != MENDRELNOTIFY_CONNECTRETRY) return true;
    g_retryResults.push_back(info->result);
    return false;
}

// A request that gets no answer times out; a time-out is not a refusal, so it takes the road of
// other failures: five attempts with growing sleeps, then the retry question.
TEST(DownloadTimeout, SilentServerIsRetriedThenAsked) {
    MendrelResetNotify();
    MendrelClearAbort();
    CScratchDir dir;
    CDiagnostics diag;
    CFaultServer server;
    server.AddRoute("/f.z", CFaultRoute{EFaultKind::Silent, "", 200, 0});
    ASSERT_TRUE(server.Start());
    g_sleeps.clear();
    g_retryResults.clear();
    zqhttp::SetHttpSleepHook(&RecordSleep);
    Mendrel_SetNotifyFunction(&GiveUpOnRetry);
    CDownloader dl;
    dl.SetTimeouts(zqhttp::CHttpTimeouts{5, 1, 1});
    EXPECT_EQ(dl.DownloadFromURL(server.Url("/f.z"), dir.Path("f.z"), 10, nullptr, 0, -1, 0),
              MENDRELRESULT_CANCELLED);
    EXPECT_EQ(server.Requests().size(), 5u);
    EXPECT_EQ(g_sleeps, (std::vector<unsigned>{1, 4, 9, 16, 25}));
    EXPECT_EQ(g_retryResults, (std::vector<int>{MENDRELRESULT_URLOPEN}));
    EXPECT_TRUE(diag.Contains("InternetOpenURL error: 12002"));
    EXPECT_FALSE(Exists(dir.Path("f.z")));
    Mendrel_SetNotifyFunction(nullptr);
    zqhttp::SetHttpSleepHook(nullptr);
    MendrelClearAbort();
}

} // namespace
