// Reading a name as a dotted IPv4 address, shared by the name look-ups so they agree on what is one.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// True, with address in network order, when name is an IPv4 address in a form the ordinary look-up
// takes ("127.0.0.1", "127.1"), also with an absolute name's trailing dot, which would otherwise
// send the address to the name servers as a name.
inline bool ZQReadNumericIPv4(const char* name, uint32_t& address)
{
    std::string text(name ? name : "");
    if (text.size() > 1 && text.back() == '.')
        text.pop_back();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* listP = nullptr;
    if (text.empty() || ::getaddrinfo(text.c_str(), nullptr, &hints, &listP) != 0 || listP == nullptr)
        return false;
    const bool v4 = listP->ai_family == AF_INET && listP->ai_addrlen >= socklen_t(sizeof(sockaddr_in));
    if (v4)
        address = reinterpret_cast<const sockaddr_in*>(listP->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(listP);
    return v4;
}
