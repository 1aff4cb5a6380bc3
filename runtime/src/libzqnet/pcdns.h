// Name look-up through the system's DNS client, optionally bypassing the hosts file.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t FLAG_NOHOSTSFILE = 4;

// Appends the A records of name (network order) to addresses. False when the look-up is not
// available or produced no answer; true does not promise that an address was appended.
bool DNSResolveNameToIPList(const char* name, std::vector<uint32_t>& addresses, uint32_t flags);
