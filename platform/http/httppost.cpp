/*
 * Sends one HTTP POST in a single blocking libcurl call on the caller's thread. libcurl pulls the
 * body piece by piece through the caller's read function and passes each response header line to
 * the post object, which keeps those of the latest response. The transfer is cut off on purpose
 * once the final headers are in, so only status and headers can be queried and no answer body is
 * available. Send resets the object's state at its start, and the session and body it is given
 * must stay alive while it runs.
 */
#include "platform/http/httppost.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zqhttp {

namespace {

size_t HeaderCallback(char* data, size_t size, size_t n, void* userP) {
  auto* postP = static_cast<CHttpPost*>(userP);
  // The data has no terminating null, so its length is passed.
  postP->OnHeaderLine(std::string(data, size * n));
  // The final response's headers are all the caller asks about: the transfer ends there, so an
  // answer body that never ends (or drips) cannot hold it.
  return postP->HaveFinalHeaders() ? 0 : size * n;
}

// Without a write function libcurl would print body bytes to standard output. Claiming the full
// size keeps the transfer going.
size_t DiscardCallback(char*, size_t size, size_t n, void*) { return size * n; }

size_t ReadCallback(char* buffer, size_t size, size_t n, void* userP) {
  return static_cast<CHttpPost*>(userP)->OnRead(buffer, size * n);
}

// libcurl asks for this when it has to send the body again. Only a return to the very start is
// possible, and only if the caller supplied m_rewind and it succeeds. userP is the body here, not
// the post object as in the other callbacks.
int SeekCallback(void* userP, curl_off_t offset, int origin) {
  auto* bodyP = static_cast<CHttpPostBody*>(userP);
  if (offset != 0 || origin != SEEK_SET || !bodyP->m_rewind || !bodyP->m_rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

int ProgressCallback(void* userP, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which PostError reports as
  // cancelled.
  return static_cast<CHttpPost*>(userP)->OnProgress() ? 1 : 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefixP) {
  size_t n = std::strlen(prefixP);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefixP[i])))
      return false;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Needed for blank text: substr would throw when given npos as its start.
  if (b == std::string::npos) return std::string();
  // For "  a b " b is 2 and the last kept index is 4, so 4 - 2 + 1 = 3 characters remain.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

unsigned long PostError(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return HTTPERR_OPERATION_CANCELLED;
    case CURLE_OPERATION_TIMEDOUT: return HTTPERR_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HTTPERR_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return HTTPERR_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT: return HTTPERR_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return HTTPERR_UNRECOGNIZED_SCHEME;
    case CURLE_OUT_OF_MEMORY: return HTTPERR_OUT_OF_MEMORY;
    case CURLE_SEND_ERROR: return HTTPERR_CONNECTION_RESET;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY: return HTTPERR_CONNECTION_ABORTED;
    // TLS failures have no case above and so arrive as HTTPERR_INTERNAL.
    default: return HTTPERR_INTERNAL;
  }
}

} // namespace

void CHttpPost::OnHeaderLine(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") == 0) {
    // Each response (an interim one, a challenge) starts afresh: the caller sees the last.
    m_rawHeaders.clear();
    m_haveStatus = false;
    m_finalHeaders = false;
    size_t sp = line.find(' ');
    // All three positions after the blank are checked to exist and to be digits, so stoul below
    // cannot throw. In "HTTP/1.1 200 OK" the blank is at 8 and the digits are at 9 to 11.
    if (sp != std::string::npos && sp + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[sp + 1])) &&
        std::isdigit(static_cast<unsigned char>(line[sp + 2])) && std::isdigit(static_cast<unsigned char>(line[sp + 3]))) {
      m_status = std::stoul(line.substr(sp + 1, 3));
      m_haveStatus = true;
    }
  }
  // The status line is stored as well. Send does not follow redirects, so a 3xx response is final
  // like any other.
  m_rawHeaders += line;
  // The blank line after a final (not 1xx) status line.
  if ((line == "\r\n" || line == "\n") && m_haveStatus && m_status >= 200) m_finalHeaders = true;
}

size_t CHttpPost::OnRead(char* buffer, size_t size) {
  // Returning 0 tells libcurl that the body is over; a body without a read function is therefore
  // empty.
  size_t n = m_bodyP->m_read ? m_bodyP->m_read(buffer, size) : 0;
  // SIZE_MAX is the read function's sign of failure. The flag is needed because libcurl reports
  // this abort with the same code as a cancel.
  if (n == SIZE_MAX) {
    m_bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
  // Counts bytes handed to libcurl, not bytes the server has received. SeekCallback does not reset
  // it, so a repeated body adds to the count.
  m_bytesSent += n;
  return n;
}

bool CHttpPost::OnProgress() { return m_sessionP->Cancelled(); }

bool CHttpPost::Send(CHttpSession& session, const std::string& url, const std::string& headers, const std::string& user,
                     const std::string& password, CHttpPostBody& body, unsigned long& error) {
  error = 0;
  // Both pointers are borrowed for the callbacks, which run inside curl_easy_perform below.
  m_sessionP = &session;
  m_bodyP = &body;
  m_rawHeaders.clear();
  m_haveStatus = false;
  m_finalHeaders = false;
  m_bodyFailed = false;
  m_bytesSent = 0;
  if (!session.IsOpen()) {
    error = HTTPERR_INTERNAL;
    return false;
  }
  CURL* easyP = curl_easy_init();
  if (!easyP) {
    error = HTTPERR_OUT_OF_MEMORY;
    return false;
  }
  curl_slist* listP = nullptr;
  size_t p = 0;
  while (p < headers.size()) {
    size_t e = headers.find('\n', p);
    if (e == std::string::npos) e = headers.size();
    std::string line = Trim(headers.substr(p, e - p));
    // The caller's Content-Length is dropped because libcurl writes its own from m_length, and
    // Expect because it is settled below.
    if (!line.empty() && !StartsWithNoCase(line, "Content-Length:") && !StartsWithNoCase(line, "Expect:"))
      listP = curl_slist_append(listP, line.c_str());
    p = e + 1;
  }
  // The body goes at once, without waiting for a 100 Continue.
  listP = curl_slist_append(listP, "Expect:");

  const CHttpTimeouts& t = session.Timeouts();
  curl_easy_setopt(easyP, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easyP, CURLOPT_POST, 1L);
  // Announced to the server as the body's length, so it must equal the total that m_read delivers.
  curl_easy_setopt(easyP, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.m_length));
  curl_easy_setopt(easyP, CURLOPT_READFUNCTION, &ReadCallback);
  curl_easy_setopt(easyP, CURLOPT_READDATA, this);
  curl_easy_setopt(easyP, CURLOPT_SEEKFUNCTION, &SeekCallback);
  curl_easy_setopt(easyP, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(easyP, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easyP, CURLOPT_USERAGENT, session.UserAgent().c_str());
  curl_easy_setopt(easyP, CURLOPT_HTTPHEADER, listP);
  curl_easy_setopt(easyP, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easyP, CURLOPT_CONNECTTIMEOUT, t.m_connectSeconds);
  curl_easy_setopt(easyP, CURLOPT_LOW_SPEED_TIME, t.m_lowSpeedSeconds);
  curl_easy_setopt(easyP, CURLOPT_LOW_SPEED_LIMIT, t.m_lowSpeedBytes);
  // At 0 no overall limit is set, and only the connect and low-speed limits apply.
  if (t.m_totalSeconds > 0) curl_easy_setopt(easyP, CURLOPT_TIMEOUT, t.m_totalSeconds);
  curl_easy_setopt(easyP, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(easyP, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easyP, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easyP, CURLOPT_WRITEFUNCTION, &DiscardCallback);
  // libcurl leaves the progress callback uncalled unless this is 0; cancelling depends on it.
  curl_easy_setopt(easyP, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easyP, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  curl_easy_setopt(easyP, CURLOPT_XFERINFODATA, this);
  if (!user.empty()) {
    // Basic alone: libcurl then sends the credentials with the first request.
    curl_easy_setopt(easyP, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easyP, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(easyP, CURLOPT_PASSWORD, password.c_str());
  }
  // The empty name also overrides proxies set in the environment.
  if (session.AccessType() == HTTP_ACCESS_DIRECT) curl_easy_setopt(easyP, CURLOPT_PROXY, "");

  CURLcode rc = curl_easy_perform(easyP);
  curl_easy_cleanup(easyP);
  // libcurl does not copy the header list, so it may be freed only after the transfer is over.
  curl_slist_free_all(listP);
  // Tested before rc, which would make a failed body look like a cancel by the caller.
  if (m_bodyFailed) {
    error = HTTPERR_INTERNAL;
    return false;
  }
  // Ended on purpose after the final headers: the answer is complete for the caller.
  if (rc == CURLE_WRITE_ERROR && m_finalHeaders) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    error = PostError(rc);
    return false;
  }
  // Guards against a transfer that ended without an error but brought no readable status line.
  if (!m_haveStatus) {
    error = HTTPERR_CONNECTION_ABORTED;
    return false;
  }
  return true;
}

bool CHttpPost::QueryStatusCode(unsigned long& status) const {
  // Written even when the result is false, so callers must test the result before using status.
  status = m_status;
  return m_haveStatus;
}

bool CHttpPost::QueryHeader(const std::string& name, std::string& value) const {
  size_t p = 0;
  while (p < m_rawHeaders.size()) {
    size_t e = m_rawHeaders.find('\n', p);
    if (e == std::string::npos) e = m_rawHeaders.size();
    std::string line = m_rawHeaders.substr(p, e - p);
    size_t colon = line.find(':');
    // Equal length plus a matching prefix amounts to equality without regard to case; the length
    // test keeps "Content" from matching "Content-Type".
    if (colon != std::string::npos && Trim(line.substr(0, colon)).size() == name.size() &&
        StartsWithNoCase(Trim(line.substr(0, colon)), name.c_str())) {
      value = Trim(line.substr(colon + 1));
      return true;
    }
    p = e + 1;
  }
  return false;
}

} // namespace zqhttp
