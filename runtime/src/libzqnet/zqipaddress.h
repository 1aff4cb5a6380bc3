// CZQIPAddress: an IPv4 socket address kept in the 16-byte form the socket calls take, so it is
// handed to bind, connect, sendto, accept and getsockname as it stands.
#pragma once

#include <cstdint>
#include <string>

class CZQIPAddress
{
public:
    static constexpr int SIZE = 16;
    static constexpr uint16_t FAMILY_INET = 2;

    // 0.0.0.0, port 0.
    CZQIPAddress();
    // Address in network byte order, port in host order.
    CZQIPAddress(uint32_t addressNetworkOrder, uint16_t portHostOrder);

    void SetPort(uint16_t portHostOrder);
    uint16_t GetPort() const; // host order
    void SetAddress(uint32_t addressNetworkOrder);
    uint32_t GetAddress() const; // network order
    // Octet i (0 = first) of the dotted form.
    int GetOctet(int i) const { return m_Bytes[4 + i]; }

    // All 16 bytes.
    bool operator==(const CZQIPAddress& other) const;
    bool operator!=(const CZQIPAddress& other) const { return !(*this == other); }
    // Map order: the port as stored, then the address as stored.
    bool operator<(const CZQIPAddress& other) const;

    // "a.b.c.d", with ":port" when asked.
    std::string ToString(bool withPort) const;

    void* GetSockAddr() { return m_Bytes; }
    const void* GetSockAddr() const { return m_Bytes; }

private:
    // family (16-bit, host order), port (network order), address (network order), 8 zero bytes.
    uint8_t m_Bytes[SIZE];
};

// Arguments for the "%d.%d.%d.%d:%d" form that log lines use.
#define ZQ_IPADDR_ARGS(addr) \
    (addr).GetOctet(0), (addr).GetOctet(1), (addr).GetOctet(2), (addr).GetOctet(3), int((addr).GetPort())
