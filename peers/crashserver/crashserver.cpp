/*
 * Runs an HTTP server on the loopback address that takes uploads, records each request and answers
 * as a script tells it, failures included. One thread accepts connections and gives each its own
 * worker, which reads a request, draws its answer, takes in the body, records the result and then
 * replies. The script, the recorded requests, the worker list and the body counter are shared
 * under one mutex, and a condition variable announces new requests. The stop flag wakes the
 * threads asleep in its Poll. It stays raised, so an object that was stopped cannot serve again.
 */
#include "peers/crashserver/crashserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace zqcrashpeer {

namespace {

std::string Lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    // Some character is not blank here, so find_last_not_of cannot fail. For " a b" and a tab, b
    // is 1 and the last index 3, which gives the 3 characters "a b".
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Base64 decoding of Basic credentials (RFC 4648 alphabet, padding optional).
std::string DecodeBase64(const std::string& text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text)
    {
        if (c == '=')
            break;
        // One character outside the alphabet voids the whole text. The caller then finds no colon
        // in the empty result and sets neither user nor password.
        size_t v = kAlphabet.find(c);
        if (v == std::string::npos)
            return std::string();
        // Old bits fall off the top unharmed, as at most 12 are pending. "YT" gives 24 and 19, so
        // bits is 1555 with count 12; shifting right by 4 yields 97, 'a', and 4 bits wait for the
        // next character.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // Fewer than 8 bits left over are padding and are dropped.
    return out;
}

// A parameter of a header value such as `form-data; name="x"; filename="y"`.
bool HeaderParam(const std::string& value, const std::string& key, std::string& out)
{
    // The search starts at the first semicolon, so the leading value, such as form-data, is never
    // taken for a parameter. The key must be passed in lower case, and out is left alone when the
    // result is false.
    size_t p = 0;
    while ((p = value.find(';', p)) != std::string::npos)
    {
        ++p;
        size_t eq = value.find('=', p);
        if (eq == std::string::npos)
            return false;
        // p already stands behind this semicolon, so continuing moves on to the next parameter.
        if (Lower(Trim(value.substr(p, eq - p))) != key)
            continue;
        size_t v = eq + 1;
        if (v < value.size() && value[v] == '"')
        {
            size_t end = value.find('"', v + 1);
            if (end == std::string::npos)
                return false;
            out = value.substr(v + 1, end - v - 1);
        }
        else
        {
            size_t end = value.find(';', v);
            out = Trim(value.substr(v, end == std::string::npos ? std::string::npos : end - v));
        }
        return true;
    }
    return false;
}

bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error here instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends data unless the server stops or the client goes; a client that stopped reading keeps it
// asleep, and Stop() wakes it.
bool SendWhileRunning(int fd, const std::string& data, const zqpeer::CStopFlag& stop)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        pollfd p{fd, POLLOUT, 0};
        if (stop.Poll(&p, 1, -1) < 0)
            return false;
        if (!(p.revents & POLLOUT))
        {
            if (p.revents & (POLLERR | POLLHUP))
                return false;
            continue;
        }
        // The socket itself is blocking, and POLLOUT promises only some room. MSG_DONTWAIT keeps a
        // large block from sleeping inside send, where the stop flag could not wake it; all
        // waiting is left to Poll.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Waits ms unless the server stops; false when it stops.
bool PauseWhileRunning(int ms, const zqpeer::CStopFlag& stop) { return stop.Pause(ms); }

} // namespace

// The match is exact, case included; an unknown name leaves out unchanged.
bool ParseAnswer(const std::string& text, Answer& out)
{
    static const std::pair<const char*, Answer> kNames[] = {
        {"accept", Answer::ACCEPT}, {"refuse", Answer::REFUSE}, {"noheader", Answer::NO_HEADER},
        {"404", Answer::NOT_FOUND}, {"401", Answer::CHALLENGE}, {"silent", Answer::SILENT},
        {"reset", Answer::RESET}, {"endless", Answer::ENDLESS}, {"dripbody", Answer::DRIP_BODY},
        {"drip", Answer::DRIP},
    };
    for (const auto& [name, answer] : kNames)
        if (text == name)
        {
            out = answer;
            return true;
        }
    return false;
}

// The first header of that name wins, in any letter case. A missing header and an empty one both
// give an empty string.
std::string Request::Header(const std::string& name) const
{
    const std::string key = Lower(name);
    for (const auto& [n, v] : m_headers)
        if (Lower(n) == key)
            return v;
    return std::string();
}

// Splits a body into its parts in the order sent. On failure error says why, and parts may still
// hold those read before the bad one.
bool ParseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts,
                    bool& closingCrlf, std::string& error)
{
    parts.clear();
    closingCrlf = false;
    if (boundary.empty())
    {
        error = "no boundary";
        return false;
    }
    const std::string dash = "--" + boundary;
    // Nothing may come before the first delimiter. compare cuts its range to the body, so a body
    // that is too short simply does not match.
    if (body.compare(0, dash.size() + 2, dash + "\r\n") != 0)
    {
        error = "the body does not start with the boundary";
        return false;
    }
    // Searching from the back lets the same bytes occur earlier inside a part's data without
    // ending the body there.
    const size_t closing = body.rfind(dash + "--");
    if (closing == std::string::npos || closing < dash.size() + 2)
    {
        error = "no closing delimiter";
        return false;
    }
    // end is where the last part's data stops. The line break before the closing delimiter belongs
    // to the delimiter, not the data; its absence is reported through closingCrlf, not refused.
    size_t end = closing;
    if (end >= 2 && body.compare(end - 2, 2, "\r\n") == 0)
    {
        end -= 2;
        closingCrlf = true;
    }
    const std::string separator = "\r\n" + dash + "\r\n";
    size_t pos = dash.size() + 2;
    for (;;)
    {
        size_t next = body.find(separator, pos);
        // A separator found at or behind end does not split anything, so the last part runs to
        // end.
        const size_t partEnd = (next == std::string::npos || next >= end) ? end : next;
        const std::string part = body.substr(pos, partEnd - pos);
        size_t headEnd = part.find("\r\n\r\n");
        if (headEnd == std::string::npos)
        {
            error = "a part without the blank line after its headers";
            return false;
        }
        Part parsed;
        size_t line = 0;
        // The two extra bytes keep the line break of the last header, so every header line ends in
        // one and the search for eol below always succeeds.
        const std::string head = part.substr(0, headEnd + 2);
        while (line < head.size())
        {
            size_t eol = head.find("\r\n", line);
            const std::string text = head.substr(line, eol - line);
            line = eol + 2;
            size_t colon = text.find(':');
            if (colon == std::string::npos)
            {
                error = "a part header without a colon: " + text;
                return false;
            }
            const std::string name = Lower(Trim(text.substr(0, colon)));
            const std::string value = Trim(text.substr(colon + 1));
            if (name == "content-disposition")
            {
                if (Lower(value.substr(0, 9)) != "form-data" || !HeaderParam(value, "name", parsed.m_name))
                {
                    error = "a part without a form-data name";
                    return false;
                }
                // The flag keeps an empty filename="" apart from a part that has no filename at
                // all.
                parsed.m_hasFilename = HeaderParam(value, "filename", parsed.m_filename);
            }
            else if (name == "content-type")
            {
                parsed.m_contentType = value;
            }
        }
        // This also catches a name that is present but empty.
        if (parsed.m_name.empty())
        {
            error = "a part without Content-Disposition";
            return false;
        }
        parsed.m_data = part.substr(headEnd + 4);
        parts.push_back(std::move(parsed));
        if (partEnd == end)
            break;
        pos = next + separator.size();
    }
    return true;
}

CCrashServer::CCrashServer(Options options) : m_options(std::move(options)) {}

// A std::thread destroyed while still joinable ends the process, so the threads must be joined
// before the members go.
CCrashServer::~CCrashServer() { Stop(); }

// Port 0 lets the kernel choose; getsockname then tells the real port, which is stored before the
// accept thread starts. On failure the socket is closed and no thread runs.
bool CCrashServer::Start(uint16_t port)
{
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    int one = 1;
    // Allows binding the same port again soon after a run whose connections still linger in the
    // kernel.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listenFd, 16) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread(&CCrashServer::AcceptLoop, this);
    return true;
}

// May be called again: the second time no thread is joinable, the list is empty and the descriptor
// is -1.
void CCrashServer::Stop()
{
    m_stop.Raise();
    {
        // A waiter of WaitForRequests looks at the flag under the lock.
        std::lock_guard<std::mutex> guard(m_mutex);
    }
    m_changed.notify_all();
    // The accept thread is the only one that adds workers, so it has to end before the list is
    // taken.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The list is moved out under the lock but joined without it, because a worker needs the
        // same mutex in Finish and would otherwise never end.
        workers.swap(m_workers);
    }
    for (auto& t : workers)
        t.join();
    // Closed last, since the accept thread polls and accepts on this descriptor until it is
    // joined.
    if (m_listenFd >= 0)
        close(m_listenFd);
    m_listenFd = -1;
}

// Appends to what is still queued. Each request takes one entry once its headers are read,
// whichever connection it came on; with the queue empty the default answer applies.
void CCrashServer::Script(std::initializer_list<Answer> answers)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script.insert(m_script.end(), answers.begin(), answers.end());
}

std::vector<Request> CCrashServer::Requests()
{
    // Returns a copy, as workers may add to the vector as soon as the lock is released.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

// count is the total recorded so far, not the number of new requests. A negative time-out waits
// without limit.
bool CCrashServer::WaitForRequests(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto done = [&] { return m_requests.size() >= count || m_stop.IsRaised(); };
    if (timeoutMs < 0)
        m_changed.wait(lock, done);
    else
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    // Asked again because the wait also ends on a time-out or on Stop, with too few requests.
    return m_requests.size() >= count;
}

void CCrashServer::AcceptLoop()
{
    while (!m_stop.IsRaised())
    {
        pollfd p{m_listenFd, POLLIN, 0};
        // A raised flag and a failed poll look alike here; the loop condition tells them apart.
        if (m_stop.Poll(&p, 1, -1) <= 0)
            continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        std::lock_guard<std::mutex> guard(m_mutex);
        // A finished worker stays in the list until Stop joins it.
        m_workers.emplace_back(&CCrashServer::Serve, this, fd);
    }
}

// Each request whose headers were read is recorded here exactly once, broken ones included. This
// happens before the final answer is sent, so a client holding its reply can count on finding its
// request recorded.
void CCrashServer::Finish(Request&& request)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
}

// The worker owns fd and closes it on every way out.
void CCrashServer::Serve(int fd)
{
    // Reads what comes next; -1 when the connection ended or the server stops.
    char buffer[256 * 1024];
    auto readSome = [&]() -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        if (m_stop.Poll(&p, 1, -1) <= 0)
            return -1;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // An orderly close (0) and an error both become -1, so callers need to test only for
        // negative values.
        return n > 0 ? n : -1;
    };

    // Holds bytes received but not yet used; they may already contain the start of the next
    // request.
    std::string pending;
    // One connection may carry several requests (a client keeps it alive after a challenge).
    for (;;)
    {
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
        {
            ssize_t n = readSome();
            if (n < 0)
            {
                // A connection that ends before its headers are complete leaves no record.
                close(fd);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        Request request;
        {
            const std::string head = pending.substr(0, headEnd);
            pending.erase(0, headEnd + 4);
            size_t eol = head.find("\r\n");
            const std::string requestLine = head.substr(0, eol);
            // The target lies between the first and the last space. In "POST
            // /cgi-bin/crashdumpupload.py HTTP/1.1" these are at 4 and 32, giving 27 characters.
            // With fewer than two spaces none of the three fields is set.
            size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
            if (s1 != std::string::npos && s2 != s1)
            {
                request.m_method = requestLine.substr(0, s1);
                request.m_target = requestLine.substr(s1 + 1, s2 - s1 - 1);
                request.m_version = requestLine.substr(s2 + 1);
            }
            size_t line = eol == std::string::npos ? head.size() : eol + 2;
            while (line < head.size())
            {
                size_t e = head.find("\r\n", line);
                // The last header has no line break, as head was cut just before it.
                if (e == std::string::npos)
                    e = head.size();
                const std::string text = head.substr(line, e - line);
                line = e + 2;
                size_t colon = text.find(':');
                if (colon == std::string::npos)
                    continue;
                const std::string name = Trim(text.substr(0, colon));
                const std::string value = Trim(text.substr(colon + 1));
                request.m_headers.emplace_back(name, value);
                if (Lower(name) == "content-length")
                {
                    // Repeated headers are counted, and the last value is the one used.
                    ++request.m_contentLengthHeaders;
                    request.m_contentLength = std::strtoull(value.c_str(), nullptr, 10);
                }
            }
        }
        request.m_expectContinue = Lower(request.Header("Expect")) == "100-continue";
        const std::string auth = request.Header("Authorization");
        if (Lower(auth.substr(0, 6)) == "basic ")
        {
            const std::string pair = DecodeBase64(Trim(auth.substr(6)));
            // Only the first colon splits, so a password may contain colons: "a:b:c" is user "a"
            // with password "b:c".
            size_t colon = pair.find(':');
            if (colon != std::string::npos)
            {
                request.m_user = pair.substr(0, colon);
                request.m_password = pair.substr(colon + 1);
            }
        }
        request.m_authOk = request.m_user == m_options.m_user && request.m_password == m_options.m_password;
        const std::string contentType = request.Header("Content-Type");
        HeaderParam(contentType, "boundary", request.m_boundary);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_script.empty())
            {
                // The entry is used up before the body arrives, even if the upload then breaks off
                // or the credentials turn out wrong.
                request.m_answer = m_script.front();
                m_script.pop_front();
            }
            else
            {
                request.m_answer = m_options.m_default;
            }
        }
        // The client may hold back its body until it sees this line, so it must go out before the
        // body is read.
        if (request.m_expectContinue && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        {
            Finish(std::move(request));
            close(fd);
            return;
        }

        std::ofstream bodyFile;
        if (!m_options.m_bodyDir.empty())
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The counter is shared by all connections, so the lock gives each request its own
            // file name. The body then goes to the file only, and m_body gets nothing.
            request.m_bodyPath = m_options.m_bodyDir + "/body-" + std::to_string(++m_bodyCounter) + ".bin";
            bodyFile.open(request.m_bodyPath, std::ios::binary);
        }
        // Half of the announced length: for 1001 bytes the cut comes after 500. For other answers
        // the maximum value leaves the length as it is.
        const uint64_t resetAt = request.m_answer == Answer::RESET ? request.m_contentLength / 2 : UINT64_MAX;
        auto take = [&](const char* data, size_t size) {
            if (bodyFile.is_open())
                bodyFile.write(data, static_cast<std::streamsize>(size));
            else
                request.m_body.append(data, size);
            request.m_bodyReceived += size;
        };
        // The body, up to its announced length (cut at the reset point).
        const uint64_t want = std::min(request.m_contentLength, resetAt);
        size_t fromPending = static_cast<size_t>(std::min<uint64_t>(pending.size(), want));
        take(pending.data(), fromPending);
        pending.erase(0, fromPending);
        bool ended = false;
        while (request.m_bodyReceived < want)
        {
            ssize_t n = readSome();
            if (n < 0)
            {
                ended = true;
                break;
            }
            // Bytes beyond the body are kept for the next request. With 100 wanted, 90 received
            // and 30 read, 10 are taken and 20 go to pending.
            size_t use = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), want - request.m_bodyReceived));
            take(buffer, use);
            pending.append(buffer + use, static_cast<size_t>(n) - use);
        }
        // Closed before Finish publishes the request, so that whoever it wakes does not meet data
        // still held in the stream's buffer.
        bodyFile.close();
        request.m_complete = request.m_bodyReceived == request.m_contentLength;
        if (ended)
        {
            Finish(std::move(request));
            close(fd);
            return;
        }
        if (request.m_answer == Answer::RESET)
        {
            // Lingering switched on with a time of zero makes close send a reset instead of an
            // orderly end.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            Finish(std::move(request));
            close(fd);
            return;
        }
        // A malformed body is only noted in the record; it does not change the answer. Bodies
        // written to files are not parsed.
        if (m_options.m_bodyDir.empty())
            request.m_multipartOk = ParseMultipart(request.m_body, request.m_boundary, request.m_parts,
                                                   request.m_closingCrlf, request.m_multipartError);

        std::string response;
        // Wrong credentials override the scripted answer, except a reset, which has already left
        // above. A client that is challenged and tries again therefore uses two script entries.
        Answer answer = request.m_authOk ? request.m_answer : Answer::CHALLENGE;
        switch (answer)
        {
        case Answer::ACCEPT:
            // The plain answers stop before the blank line, because the common tail below adds the
            // remaining headers and the body.
            response = "HTTP/1.1 200 OK\r\nCustom-Form-Result: 0 upload stored\r\n";
            break;
        case Answer::REFUSE:
            response = "HTTP/1.1 200 OK\r\nCustom-Form-Result: 1 refused\r\n";
            break;
        case Answer::NO_HEADER:
            response = "HTTP/1.1 200 OK\r\n";
            break;
        case Answer::NOT_FOUND:
            response = "HTTP/1.1 404 Not Found\r\n";
            break;
        case Answer::CHALLENGE:
            response = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"crash reports\"\r\n";
            break;
        case Answer::ENDLESS:
            // Without a Content-Length only the closing of the connection would end this body.
            response = "HTTP/1.1 200 OK\r\nCustom-Form-Result: 0 upload stored\r\nContent-Type: text/plain\r\n"
                       "Connection: close\r\n\r\n";
            break;
        case Answer::DRIP_BODY:
            // At 5 bytes every 100 ms the announced length would take 20 million seconds, so the
            // client has to give up by itself.
            response = "HTTP/1.1 200 OK\r\nCustom-Form-Result: 0 upload stored\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 1000000000\r\n\r\n";
            break;
        case Answer::DRIP:
            // The blank line is never sent, so the headers themselves go on without end.
            response = "HTTP/1.1 200 OK\r\n";
            break;
        case Answer::SILENT:
        case Answer::RESET:
            break;
        }
        if (answer == Answer::ENDLESS || answer == Answer::DRIP_BODY || answer == Answer::DRIP)
        {
            // Answers that never end: they go on until the client leaves or the server stops.
            Finish(std::move(request));
            bool going = SendWhileRunning(fd, response, m_stop);
            const std::string block(64 * 1024, 'x');
            for (unsigned i = 0; going; ++i)
            {
                if (answer == Answer::ENDLESS)
                    going = SendWhileRunning(fd, block, m_stop);
                else if (answer == Answer::DRIP_BODY)
                    going = PauseWhileRunning(100, m_stop) && SendWhileRunning(fd, "drip\n", m_stop);
                else
                    going = PauseWhileRunning(100, m_stop) &&
                            SendWhileRunning(fd, "X-Drip-" + std::to_string(i) + ": more to come\r\n", m_stop);
            }
            close(fd);
            return;
        }
        const bool silent = answer == Answer::SILENT;
        Finish(std::move(request));
        if (silent)
        {
            // Reads and drops whatever comes, which keeps the connection open without a reply
            // until the client leaves or the server stops.
            while (readSome() >= 0)
            {
            }
            close(fd);
            return;
        }
        // The exact length lets the client keep the connection; the loop then waits for its next
        // request.
        response += "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        if (!SendAll(fd, response))
        {
            close(fd);
            return;
        }
    }
}

} // namespace zqcrashpeer
