/*
 * Keeps an IPv4 address and port in socket-address bytes and converts at the edges: ports go in
 * and out in host order, addresses in network order. Because the unused bytes start at zero and
 * the setters leave them alone, equality can compare the whole block. Ordering reads the stored
 * bytes as little-endian numbers, so it does not sort by port number or dotted form.
 */
#include "libzqnet/zqipaddress.h"

#include <cstring>

#include "platform/sockets/zqwinsock.h"

CZQIPAddress::CZQIPAddress()
{
    std::memset(m_Bytes, 0, sizeof(m_Bytes));
    const uint16_t family = FAMILY_INET;
    std::memcpy(m_Bytes, &family, 2);
}

CZQIPAddress::CZQIPAddress(uint32_t addressNetworkOrder, uint16_t portHostOrder) : CZQIPAddress()
{
    SetAddress(addressNetworkOrder);
    SetPort(portHostOrder);
}

void CZQIPAddress::SetPort(uint16_t portHostOrder)
{
    // Port 7000 is 0x1B58 and is stored as 1B 58 on any host.
    m_Bytes[2] = uint8_t(portHostOrder >> 8);
    m_Bytes[3] = uint8_t(portHostOrder & 0xFF);
}

uint16_t CZQIPAddress::GetPort() const { return uint16_t((m_Bytes[2] << 8) | m_Bytes[3]); }

void CZQIPAddress::SetAddress(uint32_t addressNetworkOrder) { std::memcpy(m_Bytes + 4, &addressNetworkOrder, 4); }

uint32_t CZQIPAddress::GetAddress() const
{
    uint32_t a;
    std::memcpy(&a, m_Bytes + 4, 4);
    return a;
}

bool CZQIPAddress::operator==(const CZQIPAddress& other) const
{
    return std::memcmp(m_Bytes, other.m_Bytes, SIZE) == 0;
}

bool CZQIPAddress::operator<(const CZQIPAddress& other) const
{
    // The fields as a little-endian machine reads them from memory, which is the order the map of
    // monitored ports has always used.
    auto storedPort = [](const uint8_t* b) { return uint32_t(b[2]) | (uint32_t(b[3]) << 8); };
    auto storedAddr = [](const uint8_t* b) {
        return uint32_t(b[4]) | (uint32_t(b[5]) << 8) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 24);
    };
    const uint32_t p1 = storedPort(m_Bytes), p2 = storedPort(other.m_Bytes);
    if (p1 != p2)
        return p1 < p2;
    return storedAddr(m_Bytes) < storedAddr(other.m_Bytes);
}

std::string CZQIPAddress::ToString(bool withPort) const
{
    std::string s = zqsock::inet_ntoa(GetAddress());
    if (withPort)
        s += ":" + std::to_string(GetPort());
    return s;
}
