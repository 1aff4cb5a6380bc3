/*
 * Turns a semicolon-separated list of host names into one flat list of IPv4 addresses and hands
 * them out one at a time. Reinit rebuilds the list and resets the cursor that GetNextAddress
 * advances. Shuffling comes after the last name is resolved, so the addresses of different hosts
 * mix.
 */
#include "libzqtcp/zqipaddresslist.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "libzqbase/outputredir.h"
#include "libzqnet/pcdns.h"
#include "platform/sockets/zqwinsock.h"

namespace {

bool s_RandSeeded = false;

// A uniform draw from [0, bound] out of rand(), whatever RAND_MAX is: values from the incomplete
// last stretch are drawn again.
size_t UniformIndex(size_t bound)
{
    const unsigned long range = (unsigned long)RAND_MAX + 1ul;
    const unsigned long n = (unsigned long)bound + 1ul;
    // If n exceeded range, range % n would equal range and limit would be 0, rejecting every draw.
    if (n >= range)
        return size_t((unsigned long)std::rand() % n);
    // With RAND_MAX 32767 and bound 2, range is 32768, n is 3 and limit is 32766, so draws of
    // 32766 and 32767 are repeated.
    const unsigned long limit = range - range % n;
    unsigned long r = (unsigned long)std::rand();
    // Each try succeeds with probability above one half; the bound keeps a broken generator from
    // spinning forever.
    for (int tries = 0; r >= limit && tries < 1000; ++tries)
        r = (unsigned long)std::rand();
    return size_t(r % n);
}

} // namespace

bool CZQIPAddressList::ResolveName(const char* name)
{
    return DNSResolveNameToIPList(name, m_Addresses, FLAG_NOHOSTSFILE);
}

bool CZQIPAddressList::ResolveHost(const char* name, uint32_t flags)
{
    if ((flags & FLAG_TRYNOHOSTSDNS) && ResolveName(name))
        return true;
    std::vector<uint32_t> found;
    if (!zqsock::GetHostAddresses(name, found))
        return false;
    m_Addresses.insert(m_Addresses.end(), found.begin(), found.end());
    return true;
}

void CZQIPAddressList::Shuffle()
{
    if (!s_RandSeeded) {
        s_RandSeeded = true;
        std::srand(unsigned(std::time(nullptr)));
    }
    // Entry i may swap with itself; without that, orders that leave an entry in place could not
    // all come up.
    for (size_t i = 1; i < m_Addresses.size(); ++i)
        std::swap(m_Addresses[i], m_Addresses[UniformIndex(i)]);
}

void CZQIPAddressList::Reinit(const char* hosts, uint32_t flags)
{
    m_Addresses.clear();
    m_Cursor = 0;
    const std::string text = hosts ? hosts : "";
    size_t pos = 0;
    // Empty entries are skipped: "a;;b" resolves two names, and null or empty text none.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos) {
            const std::string name = text.substr(pos, end - pos);
            if (!ResolveHost(name.c_str(), flags)) {
                ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQIPAddressList::Reinit(): Failed to resolve addr (%s) to an IP.\n",
                       name.c_str());
                // One unresolved name also discards the addresses of the names before it.
                m_Addresses.clear();
                return;
            }
        }
        pos = end + 1;
    }
    if (flags & FLAG_SHUFFLE)
        Shuffle();

    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQIPAddressList::Reinit(): %s resolved to %d IPs (shuffled: %s):\n",
           text.c_str(), int(m_Addresses.size()), (flags & FLAG_SHUFFLE) ? "yes" : "no");
    for (uint32_t a : m_Addresses) {
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQIPAddressList::Reinit(): \t%d.%d.%d.%d\n", b[0], b[1], b[2], b[3]);
    }
    m_Cursor = 0;
}

// Returns 0 for an empty list or, without wrap, past the end; the cursor then stays there until a
// wrapping call or Reinit.
uint32_t CZQIPAddressList::GetNextAddress(bool wrap)
{
    if (m_Addresses.empty())
        return 0;
    if (m_Cursor >= m_Addresses.size()) {
        if (!wrap)
            return 0;
        m_Cursor = 0;
    }
    return m_Addresses[m_Cursor++];
}
