/*
 * Runs HTTP GETs on libcurl's multi interface, wholly on the caller's thread: data moves only
 * while Open or Read is pumping the transfer. Open pumps until the final response's headers are
 * in, and libcurl's callbacks store header text and early body bytes in the request's
 * implementation object. Read hands out those stored bytes before it pumps for more, and the query
 * methods work on the stored status and header text. The session is held by pointer, so it must
 * outlive any request that uses it. Beside the transfer stand URL canonicalizing, random UUIDs and
 * a retry sleep that can be replaced.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zqhttp {

namespace {

std::once_flag g_curlInitOnce;
// Written only inside the call_once below, which also makes the value visible to every thread that
// returns from it.
bool g_curlInitOk = false;

bool EnsureCurl() {
  // A failed initialization is remembered too: call_once does not run again, so each later call
  // returns false.
  std::call_once(g_curlInitOnce, [] { g_curlInitOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_curlInitOk;
}

// Sorts libcurl's failures onto the WinInet numbers the retry rules know.
unsigned long MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HTTPERR_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return HTTPERR_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return HTTPERR_TIMEOUT;
    case CURLE_URL_MALFORMAT: return HTTPERR_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return HTTPERR_UNRECOGNIZED_SCHEME;
    case CURLE_ABORTED_BY_CALLBACK: return HTTPERR_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY: return HTTPERR_OUT_OF_MEMORY;
    // A failed send counts as a reset, while the receive failures below count as an aborted
    // connection.
    case CURLE_SEND_ERROR: return HTTPERR_CONNECTION_RESET;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return HTTPERR_CONNECTION_ABORTED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND: return HTTPERR_SECURE_CHANNEL;
    // Takes in what has no number of its own, for instance CURLE_TOO_MANY_REDIRECTS.
    default: return HTTPERR_INTERNAL;
  }
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first: std::equal is given no end for b and would run past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so each char goes through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(const std::string& s) {
  // The kept text is the half-open range b to e. For a string of blanks b reaches e, and the
  // result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void RealSleep(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Null means the real sleep. Atomic, so the hook can be swapped while another thread is about to
// sleep.
std::atomic<HttpSleepFunction> g_sleepHook{nullptr};

// Guards g_caFile, which Open reads once per request: a change reaches requests opened later, not
// those already running.
std::mutex g_caLock;
std::string g_caFile;   // empty: the system's authorities

} // namespace

void SetHttpTrustedCaFile(const std::string& pemPath) {
  std::lock_guard<std::mutex> lock(g_caLock);
  g_caFile = pemPath;
}

bool HttpQueryAccessType(unsigned long& accessType) {
  static const char* const kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  accessType = HTTP_ACCESS_DIRECT;
  for (const char* v : kVars) {
    const char* value = std::getenv(v);
    // A variable set to an empty string counts as unset. One non-empty variable is enough; its
    // value is not checked.
    if (value && *value) {
      accessType = HTTP_ACCESS_PRECONFIG;
      break;
    }
  }
  return true;
}

CHttpSession::CHttpSession(const std::string& userAgent, unsigned long accessType)
    : m_userAgent(userAgent), m_accessType(accessType) {
  // A constructor has no return value, so failure is kept here and the request's Open turns it
  // into HTTPERR_INTERNAL through IsOpen.
  m_open = EnsureCurl();
}

CHttpSession::~CHttpSession() = default;

// Lets libcurl's URL parser take the text apart and build it again. out is assigned before the
// length test, so it holds the canonical URL even when the call fails for being too long.
bool HttpCanonicalizeUrl(const std::string& url, std::string& out, size_t maxLen, unsigned long& error) {
  error = 0;
  if (!EnsureCurl()) {
    error = HTTPERR_INTERNAL;
    return false;
  }
  CURLU* h = curl_url();
  if (!h) {
    error = HTTPERR_OUT_OF_MEMORY;
    return false;
  }
  bool ok = false;
  // No default scheme is asked for, so text without a scheme fails here and is reported as an
  // invalid URL rather than as an unrecognized scheme.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0)) {
      if (curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
        // A URL of exactly maxLen characters still passes.
        ok = out.size() <= maxLen;
        if (!ok) error = HTTPERR_INVALID_URL;
      } else {
        error = HTTPERR_INVALID_URL;
      }
    } else {
      error = HTTPERR_UNRECOGNIZED_SCHEME;
    }
    // Both pointers start as null and curl_free accepts null, so one pair of calls serves every
    // path through the branches above.
    curl_free(scheme);
    curl_free(full);
  } else {
    error = rc == CURLUE_OUT_OF_MEMORY ? HTTPERR_OUT_OF_MEMORY : HTTPERR_INVALID_URL;
  }
  curl_url_cleanup(h);
  return ok;
}

// Owns the libcurl handles and the state that the callbacks write. Its address is registered with
// libcurl as callback data, so the object must stay in place while a request is open; CHttpRequest
// holds it through a pointer for that.
class CHttpRequestImpl {
public:
  ~CHttpRequestImpl() { Close(); }

  bool Open(CHttpSession& session, const std::string& url, const std::string& headers, unsigned long& error);
  bool Read(void* buffer, size_t size, size_t& read, unsigned long& error);
  void LimitBodyTime(uint64_t bytes);
  void Close();

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* userP);
  static int PrereqCallback(void* userP, char* conn, char* local, int connPort, int localPort);
  static size_t WriteCallback(char* data, size_t size, size_t n, void* userP);

  std::string m_rawHeaders;     // headers of the latest response seen
  std::string m_statusText;
  // Meaningful only while m_haveStatus is true. Close leaves the status and the header text alone,
  // so they can still be queried afterwards.
  unsigned long m_status = 0;
  bool m_haveStatus = false;

private:
  // One turn of the transfer: let libcurl work, then wait for the network.
  // False with error set when the caller cancelled.
  bool Pump(unsigned long& error);
  void OnHeaderLine(const std::string& line);

  // Borrowed, not owned: Pump asks it about cancelling and LimitBodyTime reads its time limits.
  CHttpSession* m_sessionP = nullptr;
  CURLM* m_multiP = nullptr;
  CURL* m_easyP = nullptr;
  curl_slist* m_headerListP = nullptr;
  // Set at the end of the final response's headers, or by the first body bytes; it ends the loop
  // in Open.
  bool m_headersDone = false;
  // The transfer has ended, well or badly, and m_result tells which. Unread bytes may still be
  // waiting in m_body.
  bool m_done = false;
  CURLcode m_result = CURLE_OK;
  std::vector<char> m_body;     // received, not yet read
  // Index of the first unread byte; equal to m_body.size() when nothing is waiting.
  size_t m_bodyPos = 0;
  // Until a connection is made, the connect time and the header time; from then on the header
  // time counted from that moment.
  std::chrono::steady_clock::time_point m_headerDeadline{};
  bool m_connected = false;
  std::chrono::steady_clock::time_point m_bodyDeadline{};
  bool m_bodyDeadlineSet = false;
  // libcurl keeps a pointer to this buffer for as long as the easy handle lives, hence a member
  // and not a local of Open.
  char m_curlError[CURL_ERROR_SIZE] = {};
};

// Takes one header line with its line ending. "HTTP/1.1 404 Not Found" gives status 404 and text
// "Not Found"; a status line without a phrase gives an empty text. The blank line decides whether
// this response is the final one.
void CHttpRequestImpl::OnHeaderLine(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response starts (an interim one, or the next after a redirect).
    m_rawHeaders.clear();
    m_headersDone = false;
    m_haveStatus = false;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      size_t p = sp + 1;
      unsigned long code = 0;
      int digits = 0;
      while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])) && digits < 3) {
        code = code * 10 + (line[p] - '0');
        ++p;
        ++digits;
      }
      // Fewer than three digits is no status: m_haveStatus stays false.
      if (digits == 3) {
        m_status = code;
        m_haveStatus = true;
        m_statusText = Trim(line.substr(p));
      }
    }
  }
  m_rawHeaders += line;
  if (line == "\r\n" || line == "\n") {
    // Interim answers such as 100 are followed by another response, so Open must go on pumping.
    if (m_status >= 100 && m_status < 200) return;
    bool redirect = (m_status == 301 || m_status == 302 || m_status == 303 || m_status == 307 || m_status == 308);
    // Only a redirect that carries a Location is followed. A 302 without one is itself the final
    // response, so the stored lines are searched before deciding.
    if (redirect) {
      // libcurl follows it; the next response is the one the caller sees.
      std::string loc;
      size_t p = 0;
      bool hasLocation = false;
      while (p < m_rawHeaders.size()) {
        size_t e = m_rawHeaders.find('\n', p);
        if (e == std::string::npos) e = m_rawHeaders.size();
        std::string l = m_rawHeaders.substr(p, e - p);
        size_t c = l.find(':');
        if (c != std::string::npos && EqualNoCase(Trim(l.substr(0, c)), "Location")) hasLocation = true;
        p = e + 1;
      }
      // m_headersDone stays false, which keeps Open pumping until the next response replaces these
      // headers.
      if (hasLocation) return;
    }
    m_headersDone = true;
  }
}

size_t CHttpRequestImpl::HeaderCallback(char* data, size_t size, size_t n, void* userP) {
  auto* self = static_cast<CHttpRequestImpl*>(userP);
  // The data is not null-terminated, so the length must be passed. Returning any other count than
  // size * n would make libcurl abort the transfer.
  self->OnHeaderLine(std::string(data, size * n));
  return size * n;
}

// Called once the connection is made, just before the request goes out: the headers must come
// within the header time from here, however long the connection took.
int CHttpRequestImpl::PrereqCallback(void* userP, char*, char*, int, int) {
  auto* self = static_cast<CHttpRequestImpl*>(userP);
  // libcurl calls this again for the requests that follow a redirect. Only the first call moves
  // the deadline, so a whole chain of redirects shares one header time.
  if (!self->m_connected) {
    self->m_connected = true;
    self->m_headerDeadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(self->m_sessionP->Timeouts().m_headerSeconds);
  }
  return CURL_PREREQFUNC_OK;
}

size_t CHttpRequestImpl::WriteCallback(char* data, size_t size, size_t n, void* userP) {
  auto* self = static_cast<CHttpRequestImpl*>(userP);
  size_t len = size * n;
  // Body bytes prove that the headers are over, whatever OnHeaderLine made of them.
  self->m_headersDone = true;
  // Dropping the buffer once it is fully read keeps it from growing over the whole body. Unread
  // bytes are never moved: new ones go behind them.
  if (self->m_bodyPos == self->m_body.size()) {
    self->m_body.clear();
    self->m_bodyPos = 0;
  }
  self->m_body.insert(self->m_body.end(), data, data + len);
  return len;
}

bool CHttpRequestImpl::Open(CHttpSession& session, const std::string& url, const std::string& headers,
                            unsigned long& error) {
  // Releases the previous transfer, so one object can serve several requests in turn.
  Close();
  error = 0;
  m_sessionP = &session;
  if (!session.IsOpen()) {
    error = HTTPERR_INTERNAL;
    return false;
  }
  m_easyP = curl_easy_init();
  m_multiP = curl_multi_init();
  // One of the two may exist; Close frees whichever does.
  if (!m_easyP || !m_multiP) {
    error = HTTPERR_OUT_OF_MEMORY;
    Close();
    return false;
  }
  // Cuts the extra headers into single lines without their endings: "A: 1\r\nB: 2" gives "A: 1"
  // and "B: 2". Empty lines are skipped, and the last line needs no newline.
  size_t p = 0;
  while (p < headers.size()) {
    size_t e = headers.find('\n', p);
    if (e == std::string::npos) e = headers.size();
    std::string line = headers.substr(p, e - p);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) m_headerListP = curl_slist_append(m_headerListP, line.c_str());
    p = e + 1;
  }
  const CHttpTimeouts& t = session.Timeouts();
  // libcurl copies string options, so url need not outlive this call. The header list is not
  // copied, which is why it is kept in a member until Close.
  curl_easy_setopt(m_easyP, CURLOPT_URL, url.c_str());
  curl_easy_setopt(m_easyP, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(m_easyP, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(m_easyP, CURLOPT_USERAGENT, session.UserAgent().c_str());
  curl_easy_setopt(m_easyP, CURLOPT_HTTPHEADER, m_headerListP);
  curl_easy_setopt(m_easyP, CURLOPT_FOLLOWLOCATION, 1L);
  // One redirect too many ends the transfer before any final headers, so Open fails with
  // HTTPERR_INTERNAL.
  curl_easy_setopt(m_easyP, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(m_easyP, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect keeps the scheme or moves to https, never from https to http.
  curl_easy_setopt(m_easyP, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.compare(0, 8, "https://") == 0 ? "https" : "http,https");
  curl_easy_setopt(m_easyP, CURLOPT_CONNECTTIMEOUT, t.m_connectSeconds);
  curl_easy_setopt(m_easyP, CURLOPT_LOW_SPEED_TIME, t.m_lowSpeedSeconds);
  curl_easy_setopt(m_easyP, CURLOPT_LOW_SPEED_LIMIT, t.m_lowSpeedBytes);
  curl_easy_setopt(m_easyP, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(m_easyP, CURLOPT_HEADERFUNCTION, &CHttpRequestImpl::HeaderCallback);
  curl_easy_setopt(m_easyP, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(m_easyP, CURLOPT_WRITEFUNCTION, &CHttpRequestImpl::WriteCallback);
  curl_easy_setopt(m_easyP, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(m_easyP, CURLOPT_PREREQFUNCTION, &CHttpRequestImpl::PrereqCallback);
  curl_easy_setopt(m_easyP, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(m_easyP, CURLOPT_ERRORBUFFER, m_curlError);
  {
    std::lock_guard<std::mutex> lock(g_caLock);
    // The path is copied by libcurl, so the lock need not be held beyond this call.
    if (!g_caFile.empty()) curl_easy_setopt(m_easyP, CURLOPT_CAINFO, g_caFile.c_str());
  }
  if (session.AccessType() == HTTP_ACCESS_DIRECT) {
    // An empty proxy name makes libcurl ignore the environment's proxies.
    curl_easy_setopt(m_easyP, CURLOPT_PROXY, "");
  }
  m_connected = false;
  // With the default limits this allows 30 + 30 = 60 seconds; PrereqCallback replaces it with 30
  // seconds from the connection.
  m_headerDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(t.m_connectSeconds + t.m_headerSeconds);
  // A body limit belongs to one transfer, so LimitBodyTime has to be called after Open.
  m_bodyDeadlineSet = false;
  if (curl_multi_add_handle(m_multiP, m_easyP) != CURLM_OK) {
    error = HTTPERR_INTERNAL;
    Close();
    return false;
  }
  while (!m_headersDone && !m_done) {
    if (!Pump(error)) {
      Close();
      return false;
    }
  }
  if (m_done && !m_headersDone) {
    // A transfer may end without an error and still bring no final response; that is reported as
    // an aborted connection.
    error = m_result == CURLE_OK ? HTTPERR_CONNECTION_ABORTED : MapCurlError(m_result);
    Close();
    return false;
  }
  // With a status in hand a failed transfer still opens: the caller can look at the headers, and
  // Read reports the error after the buffered bytes.
  if (m_done && m_result != CURLE_OK && !m_haveStatus) {
    error = MapCurlError(m_result);
    Close();
    return false;
  }
  return true;
}

bool CHttpRequestImpl::Pump(unsigned long& error) {
  // Checked before any work on each turn, so a cancel wins over data that is ready.
  if (m_sessionP->Cancelled()) {
    error = HTTPERR_OPERATION_CANCELLED;
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  // The header deadline stops counting once the headers are in; the body deadline counts only
  // after LimitBodyTime has set it.
  if ((!m_headersDone && now > m_headerDeadline) || (m_bodyDeadlineSet && now > m_bodyDeadline)) {
    error = HTTPERR_TIMEOUT;
    return false;
  }
  int running = 0;
  CURLMcode mc = curl_multi_perform(m_multiP, &running);
  // Treated as the end of the transfer with a receive error, not as a failure of Pump. Open and
  // Read then report it in their usual way, as HTTPERR_CONNECTION_ABORTED, and Read first hands
  // out what was buffered.
  if (mc != CURLM_OK) {
    m_done = true;
    m_result = CURLE_RECV_ERROR;
    return true;
  }
  int left = 0;
  // The result is copied out at once, because the message does not outlive the handle's removal
  // from the multi handle.
  while (CURLMsg* msg = curl_multi_info_read(m_multiP, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      m_done = true;
      m_result = msg->data.result;
    }
  }
  // Nothing more will arrive, so waiting would only delay the caller.
  if (m_done) return true;
  // Waits at most a tenth of a second so a cancel is seen soon.
  int fds = 0;
  curl_multi_poll(m_multiP, nullptr, 0, 100, &fds);
  return true;
}

bool CHttpRequestImpl::Read(void* buffer, size_t size, size_t& read, unsigned long& error) {
  read = 0;
  error = 0;
  // True before the first Open, after a failed one and after Close.
  if (!m_easyP) {
    error = HTTPERR_INTERNAL;
    return false;
  }
  // Pumps only when the buffer is empty, so buffered bytes are handed out without touching the
  // network or testing the deadlines.
  while (m_bodyPos == m_body.size() && !m_done) {
    if (!Pump(error)) return false;
  }
  size_t avail = m_body.size() - m_bodyPos;
  if (avail > 0) {
    // A short count is normal and does not mean the end. Only read 0 with true does, so callers
    // should pass a size above 0.
    read = std::min(avail, size);
    std::memcpy(buffer, m_body.data() + m_bodyPos, read);
    m_bodyPos += read;
    return true;
  }
  // Reached only with an empty buffer, so a broken transfer delivers all it received before it
  // fails.
  if (m_result != CURLE_OK) {
    error = MapCurlError(m_result);
    return false;
  }
  return true;
}

void CHttpRequestImpl::Close() {
  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes after the easy handle that points to it. The nulls set below make a
  // second Close harmless.
  if (m_multiP && m_easyP) curl_multi_remove_handle(m_multiP, m_easyP);
  if (m_easyP) curl_easy_cleanup(m_easyP);
  if (m_multiP) curl_multi_cleanup(m_multiP);
  if (m_headerListP) curl_slist_free_all(m_headerListP);
  m_easyP = nullptr;
  m_multiP = nullptr;
  m_headerListP = nullptr;
  m_headersDone = false;
  m_done = false;
  m_result = CURLE_OK;
  m_body.clear();
  m_bodyPos = 0;
}

CHttpRequest::CHttpRequest() : m_implP(std::make_unique<CHttpRequestImpl>()) {}
CHttpRequest::~CHttpRequest() = default;

bool CHttpRequest::Open(CHttpSession& session, const std::string& url, const std::string& headers,
                        unsigned long& error) {
  return m_implP->Open(session, url, headers, error);
}

bool CHttpRequest::QueryStatusCode(unsigned long& status) const {
  if (!m_implP->m_haveStatus) return false;
  status = m_implP->m_status;
  return true;
}

// Searches the latest response only, since the header text starts afresh at each status line.
// value is left alone when nothing matches.
bool CHttpRequest::QueryHeader(const std::string& name, std::string& value) const {
  const std::string& h = m_implP->m_rawHeaders;
  size_t p = 0;
  while (p < h.size()) {
    size_t e = h.find('\n', p);
    if (e == std::string::npos) e = h.size();
    std::string line = h.substr(p, e - p);
    size_t c = line.find(':');
    // The status line is passed over because its phrase may contain a colon.
    if (c != std::string::npos && line.compare(0, 5, "HTTP/") != 0 && EqualNoCase(Trim(line.substr(0, c)), name)) {
      // Splits at the first colon, so "X: a:b" gives "a:b". Trim also removes the "\r" that
      // cutting at "\n" leaves behind.
      value = Trim(line.substr(c + 1));
      return true;
    }
    p = e + 1;
  }
  return false;
}

bool CHttpRequest::QueryContentLength(uint64_t& length) const {
  std::string v;
  // The largest number of 19 digits is below 2^64, about 1.8e19, so the sum below cannot overflow.
  if (!QueryHeader("Content-Length", v) || v.empty() || v.size() > 19) return false;
  uint64_t n = 0;
  for (char c : v) {
    // Signs, inner blanks and lists such as "12, 12" are refused; length is then left unchanged.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  length = n;
  return true;
}

std::string CHttpRequest::StatusText() const { return m_implP->m_statusText; }
std::string CHttpRequest::RawHeaders() const { return m_implP->m_rawHeaders; }

bool CHttpRequest::Read(void* buffer, size_t size, size_t& read, unsigned long& error) {
  return m_implP->Read(buffer, size, read, error);
}

void CHttpRequestImpl::LimitBodyTime(uint64_t bytes) {
  // Before the first Open there is no session to take the limits from, so the call does nothing.
  if (!m_sessionP) return;
  const CHttpTimeouts& t = m_sessionP->Timeouts();
  // At least 1, because it is the divisor below. With the defaults, 3600 bytes give 3600 / 1 + 30
  // + 1 = 3631 seconds.
  uint64_t floor = t.m_lowSpeedBytes > 0 ? static_cast<uint64_t>(t.m_lowSpeedBytes) : 1;
  // Far beyond any real transfer, yet clear of the clock's overflow.
  uint64_t seconds = std::min<uint64_t>(bytes / floor + static_cast<uint64_t>(t.m_headerSeconds) + 1, 1ull << 31);
  m_bodyDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  m_bodyDeadlineSet = true;
}

void CHttpRequest::LimitBodyTime(uint64_t bytes) { m_implP->LimitBodyTime(bytes); }

void CHttpRequest::Close() { m_implP->Close(); }

const char* HttpErrorText(unsigned long error) {
  // Each result is a string literal, so the caller must not free it; an unknown number gives an
  // empty string, not null.
  switch (error) {
    case HTTPERR_OUT_OF_MEMORY: return "Not enough memory resources are available to process this command.";
    case HTTPERR_TIMEOUT: return "The operation timed out";
    case HTTPERR_INTERNAL: return "An internal error occurred in the HTTP client";
    case HTTPERR_INVALID_URL: return "The URL is invalid";
    case HTTPERR_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case HTTPERR_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case HTTPERR_OPERATION_CANCELLED: return "The operation was canceled";
    case HTTPERR_CANNOT_CONNECT: return "A connection with the server could not be established";
    case HTTPERR_CONNECTION_ABORTED: return "The connection with the server was terminated abnormally";
    case HTTPERR_CONNECTION_RESET: return "The connection with the server was reset";
    case HTTPERR_HEADER_NOT_FOUND: return "The requested header could not be located";
    case HTTPERR_SECURE_CHANNEL: return "An error occurred in the secure channel support";
    default: return "";
  }
}

bool HttpCreateUuid(CHttpUuid& uuid) {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until all 16 are there. On failure uuid is not touched.
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four bits and sets the high four: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);   // version 4: random
  // Forces the top two bits to binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);   // the standard variant
  // Joined with the high byte first, whatever the machine's byte order: 12 34 56 78 gives
  // 0x12345678.
  uuid.m_data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  uuid.m_data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  uuid.m_data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(uuid.m_data4, b + 8, 8);
  return true;
}

void HttpRetrySleep(unsigned seconds) {
  // Loaded once, so a hook removed by another thread cannot turn null between the test and the
  // call.
  HttpSleepFunction hook = g_sleepHook.load();
  (hook ? hook : &RealSleep)(seconds);
}

// The exchange sets the new hook and fetches the old one in a single step, so a caller can put the
// old one back later.
HttpSleepFunction SetHttpSleepHook(HttpSleepFunction hook) { return g_sleepHook.exchange(hook); }

} // namespace zqhttp
