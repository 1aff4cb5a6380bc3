// Stands in for WinInet's HTTP GET (InternetOpen, InternetOpenUrl, HttpQueryInfo, InternetReadFile, InternetQueryOption) over libcurl, and for UuidCreate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zqhttp {

// Access types as WinInet numbers them.
enum EHttpAccessType : unsigned long {
  HTTP_ACCESS_PRECONFIG = 0,                // proxy from the environment (http_proxy, https_proxy, no_proxy)
  HTTP_ACCESS_DIRECT = 1,                   // never a proxy
  HTTP_ACCESS_PROXY = 3,                    // a named proxy (not offered here)
  HTTP_ACCESS_PRECONFIG_NO_AUTOPROXY = 4,   // same as preconfigured on this platform
};

// Failure numbers, the WinInet ones, so callers keep one set of retry rules.
enum : unsigned long {
  HTTPERR_OUT_OF_MEMORY = 8,
  HTTPERR_TIMEOUT = 12002,
  HTTPERR_INTERNAL = 12004,
  HTTPERR_INVALID_URL = 12005,
  HTTPERR_UNRECOGNIZED_SCHEME = 12006,
  HTTPERR_NAME_NOT_RESOLVED = 12007,
  HTTPERR_OPERATION_CANCELLED = 12017,
  HTTPERR_CANNOT_CONNECT = 12029,
  HTTPERR_CONNECTION_ABORTED = 12030,
  HTTPERR_CONNECTION_RESET = 12031,
  HTTPERR_HEADER_NOT_FOUND = 12150,
  HTTPERR_SECURE_CHANNEL = 12157,
};

// Time limits of one request. WinInet has none that fit; without them a
// server that stops sending holds the caller for ever.
struct CHttpTimeouts {
  long m_connectSeconds = 30;     // connecting, name resolution included
  long m_lowSpeedSeconds = 60;    // seconds below m_lowSpeedBytes per second end the transfer
  long m_lowSpeedBytes = 1;
  long m_headerSeconds = 30;      // from the moment the connection is made until the final response's headers
  long m_totalSeconds = 0;        // the whole exchange, when above 0 (a form post's bound)
};

// The process's proxy setting, as InternetQueryOption reports it: preconfigured
// when the environment names a proxy, direct otherwise. Returns false only when
// the setting cannot be read (never on this platform).
bool HttpQueryAccessType(unsigned long& accessType);

// One client session (InternetOpen): the user agent, the access type and the
// time limits shared by its requests.
class CHttpSession {
public:
  CHttpSession(const std::string& userAgent, unsigned long accessType);
  ~CHttpSession();
  CHttpSession(const CHttpSession&) = delete;
  CHttpSession& operator=(const CHttpSession&) = delete;

  // False when the client library could not be set up (InternetOpen failed).
  bool IsOpen() const { return m_open; }
  // Called before every wait for the network; true ends the request with
  // HTTPERR_OPERATION_CANCELLED.
  void SetCancelCheck(std::function<bool()> cancel) { m_cancel = std::move(cancel); }
  void SetTimeouts(const CHttpTimeouts& t) { m_timeouts = t; }

  const std::string& UserAgent() const { return m_userAgent; }
  unsigned long AccessType() const { return m_accessType; }
  const CHttpTimeouts& Timeouts() const { return m_timeouts; }
  bool Cancelled() const { return m_cancel && m_cancel(); }

private:
  std::string m_userAgent;
  unsigned long m_accessType;
  CHttpTimeouts m_timeouts;
  std::function<bool()> m_cancel;
  bool m_open = false;
};

// Canonical form of an absolute URL (InternetCanonicalizeUrl): unsafe characters
// percent-encoded, scheme in lower case. False for a URL that is not
// absolute HTTP(S) or is longer than maxLen characters once canonical; error
// receives the failure number.
bool HttpCanonicalizeUrl(const std::string& url, std::string& out, size_t maxLen, unsigned long& error);

class CHttpRequestImpl;

// One GET (InternetOpenUrl and the handle it returns). Open() returns once the
// status line and headers of the final response have arrived, before the first
// body byte is handed out.
class CHttpRequest {
public:
  CHttpRequest();
  ~CHttpRequest();
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  // headers: extra request lines, each ending in "\n" (or "\r\n").
  // False with error set when no response could be had.
  bool Open(CHttpSession& session, const std::string& url, const std::string& headers, unsigned long& error);

  // HttpQueryInfo: numeric status, numeric Content-Length, status text, raw headers
  // ("\r\n" after each line, the blank line last).
  bool QueryStatusCode(unsigned long& status) const;
  bool QueryContentLength(uint64_t& length) const;
  std::string StatusText() const;
  std::string RawHeaders() const;
  // The value of one response header (first match, name without regard to case).
  bool QueryHeader(const std::string& name, std::string& value) const;

  // InternetReadFile: up to size body bytes; read 0 with true at the end of the
  // body; false with error set when the transfer failed.
  bool Read(void* buffer, size_t size, size_t& read, unsigned long& error);

  // Bounds the rest of the transfer, from now, to the time that bytes take at the session's speed
  // floor plus its header time as a grace, so a body whose speed hovers around the floor cannot
  // hold the caller for ever either. A read past the deadline fails with HTTPERR_TIMEOUT.
  void LimitBodyTime(uint64_t bytes);

  void Close();

private:
  std::unique_ptr<CHttpRequestImpl> m_implP;
};

// A fresh random UUID (UuidCreate) in its four fields, for request arguments that defeat caches.
struct CHttpUuid {
  uint32_t m_data1 = 0;
  uint16_t m_data2 = 0;
  uint16_t m_data3 = 0;
  uint8_t m_data4[8] = {};
};
bool HttpCreateUuid(CHttpUuid& uuid);

// Text of a failure number (the message WinInet's module would give), empty when unknown.
const char* HttpErrorText(unsigned long error);

// Test seam: the certificate authorities that https requests trust, as a PEM file, in place of
// the system's (a test's own authority); empty restores the system's.
void SetHttpTrustedCaFile(const std::string& pemPath);

// Sleeps between connection retries go through here so a test need not wait.
using HttpSleepFunction = void (*)(unsigned seconds);
void HttpRetrySleep(unsigned seconds);
// Replaces the sleep; null restores the real one. Returns the previous hook.
HttpSleepFunction SetHttpSleepHook(HttpSleepFunction hook);

} // namespace zqhttp
