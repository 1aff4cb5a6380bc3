// zq_crashserver: a fake crash-report web server for tests, the demo and the benchmark. It takes
// form POSTs on loopback, checks their Basic credentials and parses the multipart body part by
// part with its own reader (nothing shared with the client), keeps each request's raw body, and
// answers as the test scripts it.
//
// One thread accepts; each connection gets a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/common/stopflag.h"

namespace zqcrashpeer {

enum class Answer
{
    ACCEPT,      // 200, "Custom-Form-Result: 0"
    REFUSE,      // 200, "Custom-Form-Result: 1"
    NO_HEADER,   // 200 without the result header
    NOT_FOUND,   // 404
    CHALLENGE,   // 401 with a Basic challenge
    SILENT,      // reads the request and never answers
    RESET,       // reads half of the body, then resets the connection
    ENDLESS,     // 200 with "Custom-Form-Result: 0", then a body without length that never ends
    DRIP_BODY,   // 200 with "Custom-Form-Result: 0" and a long body, sent a few bytes at a time
    DRIP,        // the status line, then a header line every 100 ms for ever: the headers never end
};

// Parses "accept", "refuse", "noheader", "404", "401", "silent", "reset", "endless", "dripbody",
// "drip".
bool ParseAnswer(const std::string& text, Answer& out);

struct Part
{
    std::string m_name;        // Content-Disposition name
    std::string m_filename;    // Content-Disposition filename, empty when absent
    bool m_hasFilename = false;
    std::string m_contentType;
    std::string m_data;
};

struct Request
{
    std::string m_method, m_target, m_version;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_user, m_password;     // from Basic credentials
    bool m_authOk = false;              // the expected credentials came with the request
    int m_contentLengthHeaders = 0;     // how many Content-Length lines there were
    bool m_expectContinue = false;
    uint64_t m_contentLength = 0;
    std::string m_body;                 // raw, as received (empty when the body went to a file)
    std::string m_bodyPath;             // where the raw body was kept, when a body folder is set
    uint64_t m_bodyReceived = 0;
    bool m_complete = false;            // the whole announced body arrived
    std::string m_boundary;
    bool m_multipartOk = false;         // well-formed multipart, parts below
    bool m_closingCrlf = false;         // the closing delimiter stood on a line of its own
    std::string m_multipartError;
    std::vector<Part> m_parts;
    Answer m_answer = Answer::ACCEPT;

    // The value of a header (first, name without regard to case), empty when absent.
    std::string Header(const std::string& name) const;
};

struct Options
{
    std::string m_user = "kelp";
    std::string m_password = "kelp";
    Answer m_default = Answer::ACCEPT;
    // When set, raw bodies go to files there ("body-N.bin") and are not kept in memory, and
    // parts are not parsed (large uploads).
    std::string m_bodyDir;
};

// Parses a multipart body with the given boundary; a closing delimiter right after the last part's
// data (no CRLF before it) is taken too. False with error set when the body is not well formed.
bool ParseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts,
                    bool& closingCrlf, std::string& error);

class CCrashServer
{
public:
    explicit CCrashServer(Options options = {});
    ~CCrashServer();
    CCrashServer(const CCrashServer&) = delete;
    CCrashServer& operator=(const CCrashServer&) = delete;

    // Listens on 127.0.0.1 at port (0: one the system picks). False when it cannot.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_port; }

    // Answers for the next requests, in order; the default follows.
    void Script(std::initializer_list<Answer> answers);
    // Requests seen so far (finished or cut off).
    std::vector<Request> Requests();
    // Waits until count requests have ended (answered, cut or given up), at most timeoutMs
    // (negative: no limit); Stop ends the wait. True when they have.
    bool WaitForRequests(size_t count, int timeoutMs);
    // Connections accepted so far.
    size_t Connections() const { return m_connections.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);
    void Finish(Request&& request);

    Options m_options;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    zqpeer::CStopFlag m_stop;
    std::atomic<size_t> m_connections{0};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Answer> m_script;
    std::vector<Request> m_requests;
    std::list<std::thread> m_workers;
    std::vector<int> m_openFds;
    unsigned m_bodyCounter = 0;
};

} // namespace zqcrashpeer
