// Stands in for the DNS client API's DnsQuery_A with DNS_QUERY_NO_HOSTS_FILE: asks the configured
// name servers (glibc's resolver library) for a name's A records and never reads the hosts file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqplatform {

// The most aliases (CNAME links) followed from the asked name to its addresses; an answer whose
// chain is longer is refused. Real chains are a few links long.
constexpr int kMaxDnsAliases = 16;

// Asks the name servers for the A records of name (the resolver's search list applies, as for
// any look-up). A numeric address is its own answer and no server is asked: what the ordinary
// look-up takes as one ("127.0.0.1", "127.1"), also with a trailing dot ("127.0.0.1."); an IPv6
// address ("::1", "[::1]", "fe80::1%lo") or any name holding ':' fails at once, the addresses
// used being IPv4. True with every address of the answer (network order, in the order received)
// appended to out; false, with nothing appended and why set, when the name has no address, the
// answer is truncated or malformed, or no server answered within the resolver's time-out and tries.
bool QueryDnsAddresses(const char* name, std::vector<uint32_t>& out, std::string& why);

// Reads a DNS answer: the A records of the question's name, following CNAME records from it (the
// records in any order, a stranger's ignored, at most kMaxDnsAliases links, no loop, one target
// per name). The whole message must parse; false with why set otherwise (a truncated answer, an
// error code, a name that does not expand, no address of the asked name at all).
bool ParseDnsAddressAnswer(const uint8_t* message, size_t length, std::vector<uint32_t>& out, std::string& why);

// Test seam: the one name server to ask in place of the configured ones (address in network
// order, port in host order), with the resolver's time-out per try and number of tries. Null
// restores the configured servers and settings.
struct SDnsServer
{
    uint32_t m_address = 0;
    uint16_t m_port = 53;
    int m_timeoutSeconds = 1;
    int m_tries = 1;
};
void SetDnsServerOverride(const SDnsServer* serverP);

} // namespace zqplatform
