/*
 * Runs the HTTP client against a fault server and checks what callers see: status, headers, body
 * bytes and error numbers. A fixture test opens a CHttpRequest on a CHttpSession, asks for the
 * status or headers, then drains the body through ReadAll, so failures can show up either in Open
 * or later in Read. The https fixture adds a Python TLS server in a child process that lives as
 * long as its input pipe. The proxy variable, the trusted CA file and the sleep hook are
 * process-wide, so tests that set them also put them back.
 */
#include "platform/http/http.h"

#include "peers/patchserver/faultserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <vector>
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
  // The guard bounds the loop, so a Read that reports bytes without end fails the test and does
  // not hang it. The 300000-byte body needs at least 300 rounds at the default piece size.
  for (int guard = 0; guard < 1000000; ++guard) {
    size_t got = 0;
    // Bytes appended by earlier rounds stay in out, so a caller can check what arrived before the
    // failure.
    if (!req.Read(buf.data(), buf.size(), got, error)) return false;
    // Success with zero bytes marks the end of the body.
    if (got == 0) return true;
    out.append(buf.data(), got);
  }
  return false;
}

// Every test gets its own server and request log, because gtest builds a new fixture object per
// test. m_body is both what the routes serve and what the tests compare against.
class HttpTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests spell this length out, as in "Content-Length: 300000", so changing it means
    // changing them too.
    m_body = zqpeers::PatternBody(300000);
    m_server.AddRoute("/file", CFaultRoute{EFaultKind::Normal, m_body, 200, 0});
    m_server.AddRoute("/nolen", CFaultRoute{EFaultKind::NoLength, m_body, 200, 0});
    // The last number is how many body bytes come through before the fault: 1000 here, 500 for the
    // stall. The tests below expect exactly those counts.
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
  // Stops the test here if the log is empty, since seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].m_target, "/file?rq=abc");
  EXPECT_EQ(seen[0].m_acceptEncoding, "identity");
  EXPECT_EQ(seen[0].m_userAgent, "Agent/1.0");
  // A request that asks for no range must not send one.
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
  // Positions count from 0 and the end is inclusive, so the last byte of 300000 is 299999 and the
  // body holds 299000 bytes.
  EXPECT_EQ(cr, "bytes 1000-299999/300000");
  std::string got;
  ASSERT_TRUE(ReadAll(req, got, err));
  EXPECT_EQ(got, m_body.substr(1000));
}

TEST_F(HttpTest, StatusIsReportedNotFailed) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  CHttpRequest req;
  unsigned long err = 0;
  // No route has this path. Open still succeeds on a 404, so callers must look at the status
  // themselves.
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
  // A missing length is reported by returning false, so it cannot be mistaken for an empty body.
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
  // The failure comes from Read, not Open, because the headers arrived whole. The 1000 bytes
  // before the cut must still be handed over.
  EXPECT_FALSE(ReadAll(req, got, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_CONNECTION_ABORTED));
  EXPECT_EQ(got, m_body.substr(0, 1000));
}

TEST_F(HttpTest, StalledBodyTimesOut) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  // Set before Open, so the request runs under the short limits.
  session.SetTimeouts(CHttpTimeouts{5, 1, 1});
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/stall"), "", err));
  std::string got;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadAll(req, got, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_TIMEOUT));
  EXPECT_EQ(got.size(), 500u);
  // A wide upper limit: it catches a time-out that reports the right error but ignores the short
  // settings.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HttpTest, CancelEndsAWait) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  std::atomic<bool> cancel{false};
  // The check captures the flag by reference, so flipping it later is seen by a request already
  // under way.
  session.SetCancelCheck([&] { return cancel.load(); });
  CHttpRequest req;
  unsigned long err = 0;
  ASSERT_TRUE(req.Open(session, m_server.Url("/stall"), "", err));
  char buf[4096];
  size_t got = 0;
  // Takes the first bytes while the flag is still false, which shows that the check alone does not
  // disturb a transfer.
  ASSERT_TRUE(req.Read(buf, sizeof(buf), got, err));
  cancel = true;
  // Allows up to ten reads, since bytes already received may be returned before the cancel is
  // noticed. The loop ends at the first failure, whose number is checked below.
  for (int i = 0; i < 10 && req.Read(buf, sizeof(buf), got, err); ++i) {
  }
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_OPERATION_CANCELLED));
}

// The failures the retry rules sort: refused, hung up, unresolvable, bad URLs.
TEST_F(HttpTest, OpenFailuresMapToTheirNumbers) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  // Each failure is provoked without outside help: a port nobody listens on, a route that hangs
  // up, a name under the reserved .invalid domain, and a scheme the client does not speak.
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
    // A fresh request and error per case keep one result from passing for the next.
    CHttpRequest req;
    unsigned long err = 0;
    EXPECT_FALSE(req.Open(session, c.url, "", err)) << c.url;
    EXPECT_EQ(err, c.expected) << c.url;
    EXPECT_NE(std::string(HttpErrorText(err)), "") << c.url;
  }
}

TEST_F(HttpTest, DirectAccessIgnoresTheEnvironmentsProxy) {
  // Nothing listens at this proxy address, so a request succeeds only if it bypasses the proxy and
  // fails if it uses it.
  std::string dead = "http://127.0.0.1:" + std::to_string(zqpeers::UnusedLoopbackPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  // A starting value that is neither expected answer, so the query must really write its result.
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
  // The machine running the test may have other proxy variables set, so direct access is expected
  // only when none of them is.
  if (!std::getenv("HTTP_PROXY") && !std::getenv("https_proxy") && !std::getenv("HTTPS_PROXY") &&
      !std::getenv("all_proxy") && !std::getenv("ALL_PROXY")) {
    EXPECT_EQ(type, static_cast<unsigned long>(HTTP_ACCESS_DIRECT));
  }
}

// Runs a program with its output thrown away and no descriptor above 2; its exit status.
int RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // All three standard streams become copies of this descriptor, after which everything from 3
    // up is closed, this one included.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    // The pointers lead into argv's strings, which stay alive until exec replaces the process. The
    // list must end in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A program that could not be started gives 127; one ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An https server of the test's own (Python's TLS over a certificate from an authority made for
// the test), told to the HTTP layer through its trust seam.
class HttpsTest : public HttpTest {
protected:
  void SetUp() override {
    HttpTest::SetUp();
    // Skipping here leaves m_dir, m_pid and m_stdin at their initial values, so the TearDown that
    // still runs finds nothing to undo.
    if (RunQuiet({"python3", "-c", "import ssl"}) != 0 || RunQuiet({"openssl", "version"}) != 0)
      GTEST_SKIP() << "python3 with ssl, or openssl, is not installed";
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zqhttps_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    const std::string d = m_dir + "/";
    {
      // The inner block closes both files, and so flushes them, before openssl and the server read
      // them.
      std::ofstream ext(d + "server.ext");
      ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
      std::ofstream body(d + "body", std::ios::binary);
      body << m_body;
    }
    // Makes the self-signed authority. It then signs the server's request below, and clients trust
    // only its ca.pem.
    ASSERT_EQ(RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                        d + "ca.pem", "-days", "1", "-subj", "/CN=zq test authority", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}),
              0);
    ASSERT_EQ(RunQuiet({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
                        d + "server.csr", "-subj", "/CN=127.0.0.1"}),
              0);
    ASSERT_EQ(RunQuiet({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                        "-CAcreateserial", "-out", d + "server.pem", "-days", "1", "-extfile", d + "server.ext"}),
              0);
    StartServer();
  }
  void TearDown() override {
    // The trust setting belongs to the process, not to a session, so it is cleared for the tests
    // that follow.
    SetHttpTrustedCaFile("");
    if (m_stdin >= 0) ::close(m_stdin);   // the server ends when its input closes
    if (m_pid > 0) {
      int status = 0;
      // Waits up to about ten seconds (1000 times 10 ms) for the server to leave by itself.
      for (int i = 0; i < 1000 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Once the loop has collected the child, waitpid returns -1 here, so the kill is reached
      // only while it still runs.
      if (::waitpid(m_pid, &status, WNOHANG) == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
      }
    }
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  void StartServer() {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs. A stray copy of the write end would
    // hold the server's input open after TearDown closes it.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // ZQ_SOURCE_DIR must be set in the environment, because the string is built directly from it.
    const std::string script = std::string(std::getenv("ZQ_SOURCE_DIR")) + "/platform/http/tests/tls_server.py";
    const std::string d = m_dir + "/";
    const std::string target = m_server.Url("/file");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close_range(3, ~0U, 0);
      ::execlp("python3", "python3", script.c_str(), (d + "server.pem").c_str(), (d + "server.key").c_str(),
               (d + "body").c_str(), target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the whole test, since closing it is the signal to stop.
    m_stdin = in[1];
    std::string line;
    char c = 0;
    // The port comes on the first line; a server that fails to start closes its output.
    while (line.size() < 16 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty or non-numeric line gives 0, which the next check turns into a failure.
    m_port = std::atoi(line.c_str());
    ASSERT_GT(m_port, 0) << "the TLS server did not start";
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

// A download over https works when its authority is trusted (and only then); a redirect from
// https goes on to https but never down to plain http, which is refused before any request.
TEST_F(HttpsTest, RedirectsFromHttpsNeverGoDownToHttp) {
  CHttpSession session("A", HTTP_ACCESS_DIRECT);
  {
    CHttpRequest req;
    unsigned long err = 0;
    // The authority is not trusted yet, so the same URL that works below must fail here.
    EXPECT_FALSE(req.Open(session, Url("/file"), "", err));
    EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_SECURE_CHANNEL));
  }
  SetHttpTrustedCaFile(m_dir + "/ca.pem");
  // The first path answers directly and the second through a redirect; both must end with the same
  // body.
  for (const char* path : {"/file", "/tohttps"}) {
    SCOPED_TRACE(path);
    CHttpRequest req;
    unsigned long err = 0;
    ASSERT_TRUE(req.Open(session, Url(path), "", err)) << err;
    unsigned long status = 0;
    EXPECT_TRUE(req.QueryStatusCode(status));
    EXPECT_EQ(status, 200u);
    std::string body;
    EXPECT_TRUE(ReadAll(req, body, err)) << err;
    EXPECT_EQ(body, m_body);
  }
  CHttpRequest req;
  unsigned long err = 0;
  EXPECT_FALSE(req.Open(session, Url("/tohttp"), "", err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_UNRECOGNIZED_SCHEME));
  // The https downloads above are served from the body file, so any count here would mean the
  // plain http target was contacted.
  EXPECT_EQ(m_server.RequestCount("/file"), 0);
}

TEST(HttpCanonicalize, EncodesAndRefuses) {
  std::string out;
  unsigned long err = 0;
  ASSERT_TRUE(HttpCanonicalizeUrl("HTTP://Example.COM/a b/c.z?rq=1", out, 1024, err));
  // The scheme is lowered, the host keeps its case, the space becomes %20 and the query is left
  // alone.
  EXPECT_EQ(out, "http://Example.COM/a%20b/c.z?rq=1");
  EXPECT_FALSE(HttpCanonicalizeUrl("ftp://example.com/x", out, 1024, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_UNRECOGNIZED_SCHEME));
  EXPECT_FALSE(HttpCanonicalizeUrl("not a url", out, 1024, err));
  // This URL is 19 + 2000 = 2019 characters, over the limit of 1024.
  EXPECT_FALSE(HttpCanonicalizeUrl("http://example.com/" + std::string(2000, 'a'), out, 1024, err));
  EXPECT_EQ(err, static_cast<unsigned long>(HTTPERR_INVALID_URL));
}

// The hook is a plain function that captures nothing, so the total has to live in a global.
unsigned g_slept = 0;
void CountSleep(unsigned s) { g_slept += s; }

TEST(HttpSleep, HookReplacesAndRestores) {
  EXPECT_EQ(SetHttpSleepHook(&CountSleep), nullptr);
  HttpRetrySleep(4);
  HttpRetrySleep(9);
  // 4 + 9 = 13 seconds are counted without being waited for.
  EXPECT_EQ(g_slept, 13u);
  EXPECT_EQ(SetHttpSleepHook(nullptr), &CountSleep);
}

} // namespace
