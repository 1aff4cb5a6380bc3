// Name look-up through the name servers, optionally bypassing the hosts file.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t FLAG_NOHOSTSFILE = 4;

// Appends the A records of name (network order, in the order received) to addresses. With
// FLAG_NOHOSTSFILE only the name servers are asked; without it, the ordinary look-up. False, with
// nothing appended and a log line, when the name has no address or the answer is not whole.
bool DNSResolveNameToIPList(const char* name, std::vector<uint32_t>& addresses, uint32_t flags);
