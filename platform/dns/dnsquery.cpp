#include "platform/dns/dnsquery.h"
#include "platform/dns/numericaddress.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace zqplatform {

namespace {

std::mutex s_OverrideMutex;
std::optional<SDnsServer> s_Override;

// The largest message DNS carries (over TCP); a longer answer would not fit its length field.
constexpr int kAnswerCapacity = 65535;

struct SRecord
{
    std::string m_name;
    int m_type;
    int m_class;
    const uint8_t* m_dataP;
    size_t m_length;
};

// A name as compared: DNS names match without regard to ASCII case.
std::string Folded(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return name;
}

const char* ErrorText(int herror)
{
    switch (herror) {
    case HOST_NOT_FOUND: return "the name does not exist";
    case NO_DATA: return "the name has no address";
    case TRY_AGAIN: return "no name server answered";
    case NO_RECOVERY: return "the name server refused or failed";
    default: return "the look-up failed";
    }
}

enum class ENumeric
{
    NAME,
    IPV4,
    IPV6,
};

// Reads name as a numeric address in the forms people write one: what the ordinary look-up takes
// as IPv4 ("127.0.0.1", "127.1", "::ffff:127.0.0.1"), an absolute name's trailing dot after it, an
// IPv6 address bare, with a zone or in brackets. A ':' or a bracket belongs to no host name, so a
// name holding one counts as an IPv6 address written amiss rather than a name to ask for.
ENumeric ReadNumericAddress(const char* name, uint32_t& address)
{
    std::string text(name);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (ZQReadNumericIPv4(text.c_str(), address))
        return ENumeric::IPV4;
    if (text.size() > 1 && text.back() == '.')
        text.pop_back();
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* listP = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &listP) == 0 && listP != nullptr) {
        ::freeaddrinfo(listP);
        return ENumeric::IPV6;
    }
    return text.find_first_of(":[]") != std::string::npos ? ENumeric::IPV6 : ENumeric::NAME;
}

} // namespace

bool ParseDnsAddressAnswer(const uint8_t* message, size_t length, std::vector<uint32_t>& out, std::string& why)
{
    if (message == nullptr || length > size_t(kAnswerCapacity)) {
        why = "no answer";
        return false;
    }
    ns_msg msg;
    if (ns_initparse(message, int(length), &msg) < 0) {
        why = "malformed answer";
        return false;
    }
    if (ns_msg_getflag(msg, ns_f_tc)) {
        why = "truncated answer";
        return false;
    }
    if (!ns_msg_getflag(msg, ns_f_qr)) {
        why = "not an answer";
        return false;
    }
    if (ns_msg_getflag(msg, ns_f_rcode) != ns_r_noerror) {
        why = "answer with error code " + std::to_string(ns_msg_getflag(msg, ns_f_rcode));
        return false;
    }
    if (ns_msg_count(msg, ns_s_qd) != 1) {
        why = "answer without its one question";
        return false;
    }
    // The walk starts from the asked name, kept apart from the record the answer loop reuses.
    ns_rr question;
    if (ns_parserr(&msg, ns_s_qd, 0, &question) < 0) {
        why = "malformed question";
        return false;
    }
    const std::string asked = Folded(ns_rr_name(question));
    // Every record must read, names expanded: a broken one makes the whole answer untrustworthy.
    std::vector<SRecord> records;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) {
            why = "malformed answer record " + std::to_string(i + 1);
            return false;
        }
        records.push_back({ns_rr_name(rr), ns_rr_type(rr), ns_rr_class(rr), ns_rr_rdata(rr), static_cast<size_t>(ns_rr_rdlen(rr))});
    }
    // Each alias's target by its owner, read in one pass over the records.
    std::unordered_map<std::string, std::string> aliases;
    for (const SRecord& r : records) {
        if (r.m_type != ns_t_cname || r.m_class != ns_c_in)
            continue;
        char target[NS_MAXDNAME];
        const int used = ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), r.m_dataP, target, sizeof target);
        if (used < 0 || size_t(used) != r.m_length) {
            why = "malformed alias";
            return false;
        }
        auto [it, added] = aliases.emplace(Folded(r.m_name), Folded(target));
        if (!added && it->second != Folded(target)) {
            why = "two aliases for one name";
            return false;
        }
    }
    // The asked name and the chain of its aliases, walked once: a loop or a chain past the bound
    // makes the answer unusable.
    std::unordered_set<std::string> names{asked};
    std::string name = asked;
    for (auto it = aliases.find(name); it != aliases.end(); it = aliases.find(name)) {
        if (names.size() > size_t(kMaxDnsAliases)) {
            why = "alias chain longer than " + std::to_string(kMaxDnsAliases) + " links";
            return false;
        }
        name = it->second;
        if (!names.insert(name).second) {
            why = "aliases that loop";
            return false;
        }
    }
    std::vector<uint32_t> found;
    for (const SRecord& r : records) {
        if (r.m_type != ns_t_a || r.m_class != ns_c_in || names.count(Folded(r.m_name)) == 0)
            continue;
        if (r.m_length != 4) {
            why = "malformed address record";
            return false;
        }
        uint32_t address;
        std::memcpy(&address, r.m_dataP, 4); // already in network order
        found.push_back(address);
    }
    if (found.empty()) {
        why = "no address in the answer";
        return false;
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

bool QueryDnsAddresses(const char* name, std::vector<uint32_t>& out, std::string& why)
{
    if (name == nullptr || *name == '\0') {
        why = "no name";
        return false;
    }
    // A numeric address needs no name server, however it is written.
    uint32_t numeric = 0;
    switch (ReadNumericAddress(name, numeric)) {
    case ENumeric::IPV4:
        out.push_back(numeric);
        return true;
    case ENumeric::IPV6:
        why = "an IPv6 address, where only IPv4 addresses are used";
        return false;
    case ENumeric::NAME: break;
    }
    auto stateP = std::make_unique<struct __res_state>();
    std::memset(stateP.get(), 0, sizeof(struct __res_state));
    if (res_ninit(stateP.get()) != 0) {
        why = "the resolver could not be set up";
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(s_OverrideMutex);
        if (s_Override) {
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(s_Override->m_port);
            server.sin_addr.s_addr = s_Override->m_address;
            // A set family makes the resolver use this entry rather than an IPv6 one of the file.
            stateP->nsaddr_list[0] = server;
            stateP->nscount = 1;
            stateP->retrans = s_Override->m_timeoutSeconds;
            stateP->retry = s_Override->m_tries;
        }
    }
    auto answerP = std::make_unique<uint8_t[]>(kAnswerCapacity);
    const int n = res_nsearch(stateP.get(), name, ns_c_in, ns_t_a, answerP.get(), kAnswerCapacity);
    const int herror = stateP->res_h_errno;
    res_nclose(stateP.get());
    if (n < 0) {
        why = ErrorText(herror);
        return false;
    }
    // The resolver reports the whole length even when the buffer held only part of it.
    if (n > kAnswerCapacity) {
        why = "truncated answer";
        return false;
    }
    return ParseDnsAddressAnswer(answerP.get(), size_t(n), out, why);
}

void SetDnsServerOverride(const SDnsServer* serverP)
{
    std::lock_guard<std::mutex> guard(s_OverrideMutex);
    if (serverP)
        s_Override = *serverP;
    else
        s_Override.reset();
}

} // namespace zqplatform
