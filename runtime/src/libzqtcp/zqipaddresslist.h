// CZQIPAddressList: the IPv4 addresses that a ";"-separated list of host names resolves to, in
// resolution order or shuffled, handed out one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CZQIPAddressList
{
public:
    enum : uint32_t
    {
        FLAG_SHUFFLE = 1,       // shuffle the resolved addresses
        FLAG_TRYNOHOSTSDNS = 2, // try the look-up that bypasses the hosts file first
    };

    // Replaces the list with the addresses of every name in hosts; one unresolvable name leaves
    // the list empty.
    void Reinit(const char* hosts, uint32_t flags);
    // The next address (network order) and advance; at the end wrap to the first one or give 0.
    uint32_t GetNextAddress(bool wrap);
    // Appends the addresses of one name.
    bool ResolveHost(const char* name, uint32_t flags);
    bool ResolveName(const char* name);

    size_t GetCount() const { return m_Addresses.size(); }
    const std::vector<uint32_t>& GetAddresses() const { return m_Addresses; }

private:
    void Shuffle();

    std::vector<uint32_t> m_Addresses;
    size_t m_Cursor = 0;
};
