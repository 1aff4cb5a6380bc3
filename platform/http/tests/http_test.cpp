#include "platform/http/http.h"

#include "peers/patchserver/faultserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

using namespace zqhttp;
using zqpeers::CFaultRoute;
using zqpeers::CFaultServer;
using zqpeers::EFaultKind;

namespace {

// Reads the whole body in small pieces; false when a read failed.
bool ReadAll(CHttpRequest& req, std::string& out, unsigned long& error, size_t piece = 1000) {
  std::string buf(piece, '\0');
  for (int guard = 0; guard < 1000000; ++guard) {
    size_t got = 0;
    if (!req.Read(buf.data(), buf.size(), got, error)) return false;
    if (got == 0) return true;
    out.append(buf.data(), got);
  }
  return false;
}

class HttpTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_body = zqpeers::PatternBody(300000);
    m_server.AddRoute("/file", CFaultRoute{EFaultKind::Normal, m_body, 200, 0});
    m_server.AddRoute("/nolen", CFaultRoute{EFaultKind::NoLength, m_body, 200, 0});
    m_server.AddRoute("/trunc", CFaultRoute{EFaultKind::Truncate, m_body, 200, 1000});
    m_server.AddRoute("/stall", CFaultRoute{EFaultKind::Stall, m_body, 200, 500});
    m_server.AddRoute("/hangup", CFaultRoute{EFaultKind::HangUp, "", 200, 0});
    ASSERT_TRUE(m_server.Start());
  }
  std::string m_body;
  CFaultServer m_server;
};

TEST_F(HttpTest, WholeBodyWithStatusHeadersAndRequestLines) {
  CHttpSession session("Agent/1.0", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/file?rq=abc"), "Accept-Encoding: identity\nX-Extra: 1\n", err)) << err;
  unsigned long status = 0;
  ASSERT_TRUE(req.QueryStatusCode(status));
  EXPECT_EQ(status, 200u);
  uint64_t len = 0;
  ASSERT_TRUE(req.QueryContentLength(len));
  EXPECT_EQ(len, m_body.size());
  EXPECT_NE(req.RawHeaders().find("Content-Length: 300000\r\n"), std::string::npos);
  std::string got;
  ASSERT_TRUE(ReadAll(req, got, err, 4096)) << err;
  EXPECT_EQ(got, m_body);
  auto seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].m_target, "/file?rq=abc");
  EXPECT_EQ(seen[0].m_acceptEncoding, "identity");
  EXPECT_EQ(seen[0].m_userAgent, "Agent/1.0");
  EXPECT_EQ(seen[0].m_range, "");
}

TEST_F(HttpTest, RangedRequestGivesPartialContent) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/file"), "Range: bytes=1000-\n", err));
  unsigned long status = 0;
  ASSERT_TRUE(req.QueryStatusCode(status));
  EXPECT_EQ(status, 206u);
  std::string cr;
  ASSERT_TRUE(req.QueryHeader("content-range", cr));
  EXPECT_EQ(cr, "bytes 1000-299999/300000");
  std::string got;
  ASSERT_TRUE(ReadAll(req, got, err));
  EXPECT_EQ(got, m_body.substr(1000));
}

TEST_F(HttpTest, StatusIsReportedNotFailed) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/missing"), "", err));
  unsigned long status = 0;
  ASSERT_TRUE(req.QueryStatusCode(status));
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(req.StatusText(), "Fault");
}

TEST_F(HttpTest, BodyWithoutLengthReadsToTheEnd) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/nolen"), "", err));
  uint64_t len = 0;
  EXPECT_FALSE(req.QueryContentLength(len));
  std::string got;
  ASSERT_TRUE(ReadAll(req, got, err));
  EXPECT_EQ(got, m_body);
}

TEST_F(HttpTest, CutBodyDeliversWhatCameThenFails) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/trunc"), "", err));
  std::string got;
  EXPECT_FALSE(ReadAll(req, got, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_CONNECTION_ABORTED));
  EXPECT_EQ(got, m_body.substr(0, 1000));
}

TEST_F(HttpTest, StalledBodyTimesOut) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  session.SetTimeouts(CHttpTimeouts{5, 1, 1});
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/stall"), "", err));
  std::string got;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadAll(req, got, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_TIMEOUT));
  EXPECT_EQ(got.size(), 500u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HttpTest, CancelEndsAWait) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  std::atomic<bool> cancel{false};
  session.SetCancelCheck([&] { return cancel.load(); });
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/stall"), "", err));
  char buf[4096];
  size_t got = 0;
  ASSERT_TRUE(req.Read(buf, sizeof(buf), got, err));
  cancel = true;
  for (int i = 0; i < 10 && req.Read(buf, sizeof(buf), got, err); ++i) {
  }
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_OPERATION_CANCELLED));
}

// The failures the retry rules sort: refused, hung up, unresolvable, bad URLs.
TEST_F(HttpTest, OpenFailuresMapToTheirNumbers) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  struct Case {
    std::string url;
    unsigned long expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(zqpeers::UnusedLoopbackPort()) + "/x", HTTPERR_CANNOT_CONNECT},
      {m_server.Url("/hangup"), HTTPERR_CONNECTION_ABORTED},
      {"http://no-such-host.invalid/x", HTTPERR_NAME_NOT_RESOLVED},
      {"ftp://127.0.0.1/x", HTTPERR_UNRECOGNIZED_SCHEME},
  };
  for (const auto& c : cases) {
    CHttpRequest req;
    unsigned long err = 0;
    EXPECT_FALSE(req.Open(session, c.url, "", err)) << c.url;
    EXPECT_EQ(err, c.expected) << c.url;
    EXPECT_NE(std::string(HttpErrorText(err)), "") << c.url;
  }
}

TEST_F(HttpTest, DirectAccessIgnoresTheEnvironmentsProxy) {
  std::string dead = "http://127.0.0.1:" + std::to_string(zqpeers::UnusedLoopbackPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  unsigned long type = 99;
  EXPECT_TRUE(HttpQueryAccessType(type));
  EXPECT_EQ(type, static_cast<unsigned long>(HTTP_ACCESS_PRECONFIG));
  unsigned long err = 0;
  {
    CHttpSession direct("A", HTTP_ACCESS_DIRECT);
    CHttpRequest req;
    EXPECT_TRUE(req.Open(direct, m_server.Url("/file"), "", err)) << err;
  }
  {
    CHttpSession viaEnv("A", HTTP_ACCESS_PRECONFIG);
    CHttpRequest req;
    EXPECT_FALSE(req.Open(viaEnv, m_server.Url("/file"), "", err));
  }
  ::unsetenv("http_proxy");
  EXPECT_TRUE(HttpQueryAccessType(type));
  if (!std::getenv("HTTP_PROXY") && !std::getenv("https_proxy") && !std::getenv("HTTPS_PROXY") &&
      !std::getenv("all_proxy") && !std::getenv("ALL_PROXY")) {
    EXPECT_EQ(type, static_cast<unsigned long>(HTTP_ACCESS_DIRECT));
  }
}

TEST(HttpCanonicalize, EncodesAndRefuses) {
  std::string out;
  unsigned long err = 0;
  ASSERT_TRUE(HttpCanonicalizeUrl("HTTP://Example.COM/a b/c.z?rq=1", out, 1024, err));
  EXPECT_EQ(out, "http://Example.COM/a%20b/c.z?rq=1");
  EXPECT_FALSE(HttpCanonicalizeUrl("ftp://example.com/x", out, 1024, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_UNRECOGNIZED_SCHEME));
  EXPECT_FALSE(HttpCanonicalizeUrl("not a url", out, 1024, err));
  EXPECT_FALSE(HttpCanonicalizeUrl("http://example.com/" + std::string(2000, 'a'), out, 1024, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_INVALID_URL));
}

unsigned g_slept = 0;
void CountSleep(unsigned s) { g_slept += s; }

TEST(HttpSleep, HookReplacesAndRestores) {
  EXPECT_EQ(SetHttpSleepHook(&CountSleep), nullptr);
  HttpRetrySleep(4);
  HttpRetrySleep(9);
  EXPECT_EQ(g_slept, 13u);
  EXPECT_EQ(SetHttpSleepHook(nullptr), &CountSleep);
}

} // namespace
