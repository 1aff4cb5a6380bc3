#include "libzqnet/pcdns.h"

#include <string>

#include "libzqbase/outputredir.h"
#include "platform/dns/dnsquery.h"
#include "platform/sockets/zqwinsock.h"

bool DNSResolveNameToIPList(const char* name, std::vector<uint32_t>& addresses, uint32_t flags)
{
    if (!(flags & FLAG_NOHOSTSFILE))
        return zqsock::GetHostAddresses(name, addresses);
    // Only a whole answer is appended: a partial list would look like the name's full set.
    std::string why;
    if (!zqplatform::QueryDnsAddresses(name, addresses, why))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "DNSResolveNameToIPList(): %s did not resolve without the hosts file: %s.\n",
               name ? name : "(null)", why.c_str());
        return false;
    }
    return true;
}
