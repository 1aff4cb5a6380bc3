// A small DNS responder for tests, written from the wire format of RFC 1035 (sections 4.1.1 to
// 4.1.4, and 4.2.2 for TCP): it listens on a UDP port of 127.0.0.1 and on the same TCP port, reads
// each query's id and question and answers from a table, well or in one of the hostile ways below.
// It runs on a thread of its own until it is destroyed. Names are compared as sent (lower case in
// the table).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/dnsquery.h"

namespace zqdnspeer {

enum class EAnswer
{
    ADDRESSES,    // the A records, in the table's order
    CNAME_CHAIN,  // name -> alias1 -> alias2, then the A records of alias2 (and one of a stranger)
    ZERO_ANSWERS, // no error, no records
    NAME_ERROR,   // rcode 3: no such name
    TRUNCATED,    // over UDP TC set and the first address only; over TCP every address
    CUT_SHORT,    // the datagram ends inside the second record, the header counting all of them
    WRONG_ID,     // a well-formed answer to another query id
    NAME_LOOP,    // the answer's owner name is a compression pointer to itself
    SILENT,       // no answer at all
    LONG_CHAIN,   // name -> c1 -> ... -> cN (N = m_chainLength), then the A records of cN, listed
                  // target first: the addresses, then the links from the last back
    RECORDS,      // m_records as they stand, in their order
};

// One answer record of RECORDS: an A record (type 1, data dotted) or an alias (type 5, data the
// target's name). An empty owner or alias target stands for the asked name.
struct SRecordSpec
{
    std::string m_owner;
    int m_type = 1;
    std::string m_data;
};

struct SEntry
{
    EAnswer m_answer = EAnswer::ADDRESSES;
    std::vector<std::string> m_addresses; // dotted
    int m_chainLength = 0;                // LONG_CHAIN's links
    bool m_truncatedOverUdp = false;      // over UDP only the header and question, TC set
    std::vector<SRecordSpec> m_records{}; // RECORDS' answer
};

class CDnsResponder
{
public:
    CDnsResponder() = default;
    ~CDnsResponder() { Stop(); }
    CDnsResponder(const CDnsResponder&) = delete;
    CDnsResponder& operator=(const CDnsResponder&) = delete;

    void Set(const std::string& name, SEntry entry)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_table[name] = std::move(entry);
    }

    // Binds 127.0.0.1 on a port of its own choosing, UDP and (with tcp) TCP alike; false when it
    // cannot. Without TCP a truncated answer cannot be asked again.
    bool Start(bool tcp = true)
    {
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            return false;
        // The UDP port is chosen by the system; the TCP port must be the same, which another
        // program may hold: a few ports are tried.
        for (int attempt = 0; attempt < 50; ++attempt) {
            CloseSockets();
            m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (m_socket < 0)
                return false;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return false;
            m_port = ntohs(a.sin_port);
            if (!tcp)
                break;
            m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_listener < 0)
                return false;
            if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listener, 8) == 0)
                break;
            ::close(m_listener);
            m_listener = -1;
        }
        if (tcp && m_listener < 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        if (m_thread.joinable()) {
            char c = 0;
            (void)!::write(m_stop[1], &c, 1);
            m_thread.join();
        }
        CloseSockets();
        for (int* fdP : {&m_stop[0], &m_stop[1]})
            if (*fdP >= 0) {
                ::close(*fdP);
                *fdP = -1;
            }
    }

    uint32_t GetAddress() const { return htonl(INADDR_LOOPBACK); }
    uint16_t GetPort() const { return m_port; }
    int GetQueries() const { return m_queries.load(); }
    int GetTcpQueries() const { return m_tcpQueries.load(); }
    std::vector<std::string> GetAskedNames()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_asked;
    }

    // A name as labels, uncompressed.
    static void PutName(std::vector<uint8_t>& b, const std::string& name)
    {
        size_t pos = 0;
        while (pos < name.size()) {
            size_t dot = name.find('.', pos);
            if (dot == std::string::npos)
                dot = name.size();
            b.push_back(uint8_t(dot - pos));
            b.insert(b.end(), name.begin() + long(pos), name.begin() + long(dot));
            pos = dot + 1;
        }
        b.push_back(0);
    }

private:
    void CloseSockets()
    {
        for (int* fdP : {&m_socket, &m_listener})
            if (*fdP >= 0) {
                ::close(*fdP);
                *fdP = -1;
            }
    }

    static void Put16(std::vector<uint8_t>& b, unsigned v)
    {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    // One resource record: owner, type, class IN, TTL 60, the data.
    static void PutRecord(std::vector<uint8_t>& b, const std::string& owner, unsigned type,
                          const std::vector<uint8_t>& data)
    {
        PutName(b, owner);
        Put16(b, type);
        Put16(b, 1);
        Put16(b, 0);
        Put16(b, 60);
        Put16(b, unsigned(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    static std::vector<uint8_t> AddressData(const std::string& dotted)
    {
        uint32_t a = inet_addr(dotted.c_str());
        std::vector<uint8_t> d(4);
        std::memcpy(d.data(), &a, 4);
        return d;
    }
    static std::vector<uint8_t> NameData(const std::string& name)
    {
        std::vector<uint8_t> d;
        PutName(d, name);
        return d;
    }

    // The question of a query: its name (lower case) and where the question ends; false when the
    // query does not read.
    static bool ReadQuestion(const uint8_t* q, size_t n, std::string& name, size_t& end)
    {
        if (n < 12 || ((q[4] << 8) | q[5]) != 1)
            return false;
        size_t pos = 12;
        name.clear();
        while (pos < n && q[pos] != 0) {
            const size_t label = q[pos];
            if (label > 63 || pos + 1 + label > n)
                return false;
            if (!name.empty())
                name += '.';
            for (size_t i = 0; i < label; ++i)
                name += char(std::tolower(q[pos + 1 + i]));
            pos += 1 + label;
        }
        if (pos + 5 > n)
            return false;
        end = pos + 5; // the root label, type, class
        return true;
    }

    std::vector<uint8_t> Answer(const uint8_t* q, size_t n, bool overTcp, bool& silent)
    {
        silent = false;
        std::string name;
        size_t end = 0;
        if (!ReadQuestion(q, n, name, end))
            return {};
        SEntry entry;
        bool known;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_asked.push_back(name);
            auto it = m_table.find(name);
            known = it != m_table.end();
            if (known)
                entry = it->second;
        }
        if (!known)
            entry.m_answer = EAnswer::NAME_ERROR;
        if (entry.m_answer == EAnswer::SILENT) {
            silent = true;
            return {};
        }
        // Header: the query's id, QR and RD/RA set, one question echoed.
        std::vector<uint8_t> b(q, q + 12);
        unsigned id = (q[0] << 8) | q[1];
        if (entry.m_answer == EAnswer::WRONG_ID)
            id = (id + 1) & 0xFFFF;
        b[0] = uint8_t(id >> 8);
        b[1] = uint8_t(id);
        const bool truncated = !overTcp && (entry.m_answer == EAnswer::TRUNCATED || entry.m_truncatedOverUdp);
        b[2] = uint8_t(0x80 | (q[2] & 0x01) | (truncated ? 0x02 : 0));
        b[3] = uint8_t(0x80 | (entry.m_answer == EAnswer::NAME_ERROR ? 3 : 0));
        for (int i = 6; i < 12; ++i)
            b[size_t(i)] = 0; // answer, authority and additional counts follow
        b.insert(b.end(), q + 12, q + end);
        std::vector<uint8_t> records;
        unsigned count = 0;
        switch (entry.m_answer) {
        case EAnswer::ADDRESSES:
        case EAnswer::WRONG_ID:
        case EAnswer::CUT_SHORT:
        case EAnswer::TRUNCATED:
            if (truncated && entry.m_answer == EAnswer::TRUNCATED) {
                if (!entry.m_addresses.empty()) {
                    PutRecord(records, name, 1, AddressData(entry.m_addresses[0]));
                    ++count;
                }
                break;
            }
            for (const std::string& a : entry.m_addresses) {
                PutRecord(records, name, 1, AddressData(a));
                ++count;
            }
            break;
        case EAnswer::LONG_CHAIN: {
            // Links of one short label each, so that thousands fit in one message.
            auto link = [&](int i) { return i == 0 ? name : "c" + std::to_string(i); };
            for (const std::string& a : entry.m_addresses) {
                PutRecord(records, link(entry.m_chainLength), 1, AddressData(a));
                ++count;
            }
            for (int i = entry.m_chainLength; i > 0; --i) {
                PutRecord(records, link(i - 1), 5, NameData(link(i)));
                ++count;
            }
            break;
        }
        case EAnswer::RECORDS:
            for (const SRecordSpec& r : entry.m_records) {
                const std::string& owner = r.m_owner.empty() ? name : r.m_owner;
                if (r.m_type == 5)
                    PutRecord(records, owner, 5, NameData(r.m_data.empty() ? name : r.m_data));
                else
                    PutRecord(records, owner, unsigned(r.m_type), AddressData(r.m_data));
                ++count;
            }
            break;
        case EAnswer::CNAME_CHAIN:
            PutRecord(records, name, 5, NameData("alias1." + name));
            PutRecord(records, "alias1." + name, 5, NameData("alias2." + name));
            PutRecord(records, "stranger.invalid", 1, AddressData("192.0.2.99"));
            count = 3;
            for (const std::string& a : entry.m_addresses) {
                PutRecord(records, "alias2." + name, 1, AddressData(a));
                ++count;
            }
            break;
        case EAnswer::NAME_LOOP: {
            // The owner name: a pointer (two bytes, 0xC0 | offset) to its own position.
            const size_t at = b.size();
            records.push_back(uint8_t(0xC0 | (at >> 8)));
            records.push_back(uint8_t(at));
            Put16(records, 1);
            Put16(records, 1);
            Put16(records, 0);
            Put16(records, 60);
            Put16(records, 4);
            const auto d = AddressData(entry.m_addresses.empty() ? "192.0.2.1" : entry.m_addresses[0]);
            records.insert(records.end(), d.begin(), d.end());
            count = 1;
            break;
        }
        case EAnswer::ZERO_ANSWERS:
        case EAnswer::NAME_ERROR:
        case EAnswer::SILENT: break;
        }
        if (entry.m_truncatedOverUdp && truncated) {
            records.clear();
            count = 0;
        }
        b[6] = uint8_t(count >> 8);
        b[7] = uint8_t(count);
        const size_t before = b.size();
        b.insert(b.end(), records.begin(), records.end());
        // Inside the second record: past the first whole record and a few bytes of the next.
        if (entry.m_answer == EAnswer::CUT_SHORT && count >= 2)
            b.resize(before + (records.size() / count) + 6);
        return b;
    }

    // Reads exactly n bytes of a TCP connection; false at its end, on an error or after a second
    // of silence.
    static bool ReadAll(int fd, uint8_t* p, size_t n)
    {
        while (n > 0) {
            pollfd w{fd, POLLIN, 0};
            if (::poll(&w, 1, 1000) <= 0)
                return false;
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    // One TCP connection: queries and answers, each after its two-byte length, until the asker
    // closes it.
    void Serve(int fd)
    {
        for (;;) {
            uint8_t length[2];
            if (!ReadAll(fd, length, 2))
                return;
            std::vector<uint8_t> q(size_t((length[0] << 8) | length[1]));
            if (!ReadAll(fd, q.data(), q.size()))
                return;
            ++m_queries;
            ++m_tcpQueries;
            bool silent = false;
            std::vector<uint8_t> a = Answer(q.data(), q.size(), true, silent);
            if (silent || a.empty() || a.size() > 0xFFFF)
                continue;
            a.insert(a.begin(), {uint8_t(a.size() >> 8), uint8_t(a.size())});
            size_t sent = 0;
            while (sent < a.size()) {
                const ssize_t n = ::send(fd, a.data() + sent, a.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += size_t(n);
            }
        }
    }

    void Run()
    {
        for (;;) {
            pollfd p[3] = {{m_socket, POLLIN, 0}, {m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (::poll(p, m_listener >= 0 ? 3 : 2, -1) < 0)
                continue;
            if (p[1].revents)
                return;
            if (m_listener >= 0 && p[2].revents) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Serve(fd);
                    ::close(fd);
                }
            }
            if (!(p[0].revents & POLLIN))
                continue;
            uint8_t q[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_socket, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            ++m_queries;
            bool silent = false;
            std::vector<uint8_t> a = Answer(q, size_t(n), false, silent);
            if (!silent && !a.empty())
                (void)::sendto(m_socket, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::mutex m_lock;
    std::map<std::string, SEntry> m_table;
    std::vector<std::string> m_asked;
    int m_socket = -1;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<int> m_queries{0};
    std::atomic<int> m_tcpQueries{0};
    std::thread m_thread;
};

// The resolver asks a responder in place of the configured name servers while this lives (or until
// End), so a failed assertion never leaves it asking a responder that is gone.
class CDnsOverride
{
public:
    explicit CDnsOverride(const CDnsResponder& responder, int timeoutSeconds = 1, int tries = 1)
    {
        m_server.m_address = responder.GetAddress();
        m_server.m_port = responder.GetPort();
        m_server.m_timeoutSeconds = timeoutSeconds;
        m_server.m_tries = tries;
        zqplatform::SetDnsServerOverride(&m_server);
    }
    ~CDnsOverride() { End(); }
    CDnsOverride(const CDnsOverride&) = delete;
    CDnsOverride& operator=(const CDnsOverride&) = delete;

    // The configured name servers again, from here on.
    void End()
    {
        if (m_active)
            zqplatform::SetDnsServerOverride(nullptr);
        m_active = false;
    }

private:
    zqplatform::SDnsServer m_server;
    bool m_active = true;
};

} // namespace zqdnspeer
