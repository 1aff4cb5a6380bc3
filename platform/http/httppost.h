// Stands in for WinInet's form POST (InternetConnect, HttpOpenRequest, HttpSendRequest with a body,
// HttpQueryInfo) over libcurl: the body is streamed from a reader, its length is 64-bit, Basic
// credentials go with the first request, and no "Expect: 100-continue" is sent. Only the answer's
// status and headers are read: the transfer ends after the final response's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/http/http.h"

namespace zqhttp {

// The request body: its exact length and a reader that fills buffer with up to size bytes and
// returns how many (0 only at the end), or SIZE_MAX when the source failed.
struct CHttpPostBody {
  uint64_t m_length = 0;
  std::function<size_t(char* buffer, size_t size)> m_read;
  // Back to the first byte, for a request that must be sent again (after a redirect or a
  // challenge). False when it cannot.
  std::function<bool()> m_rewind;
};

class CHttpPost {
public:
  // url: "http://host:port/path". headers: extra request lines, each ending in "\r\n" (a
  // Content-Length among them is ignored: the body's length is sent). user and password, when
  // user is not empty, go as Basic credentials with the first request. False with error set
  // (HTTPERR_*) when no final response arrived: cannot connect, time-out, a broken body source,
  // a cancel from the session's check.
  bool Send(CHttpSession& session, const std::string& url, const std::string& headers, const std::string& user,
            const std::string& password, CHttpPostBody& body, unsigned long& error);

  // Of the final response: the numeric status, and one header's value (first match, name
  // without regard to case).
  bool QueryStatusCode(unsigned long& status) const;
  bool QueryHeader(const std::string& name, std::string& value) const;
  // Body bytes sent, for tests and logs.
  uint64_t BytesSent() const { return m_bytesSent; }

  void OnHeaderLine(const std::string& line);
  // The final response's headers have all arrived (the transfer stops there).
  bool HaveFinalHeaders() const { return m_finalHeaders; }
  size_t OnRead(char* buffer, size_t size);
  bool OnProgress();

private:
  CHttpSession* m_sessionP = nullptr;
  CHttpPostBody* m_bodyP = nullptr;
  std::string m_rawHeaders;
  unsigned long m_status = 0;
  bool m_haveStatus = false;
  bool m_finalHeaders = false;
  bool m_bodyFailed = false;
  uint64_t m_bytesSent = 0;
};

} // namespace zqhttp
