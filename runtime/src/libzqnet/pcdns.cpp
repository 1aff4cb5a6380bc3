#include "libzqnet/pcdns.h"

#include "libzqbase/outputredir.h"

bool DNSResolveNameToIPList(const char* name, std::vector<uint32_t>& addresses, uint32_t flags)
{
    (void)name;
    (void)addresses;
    (void)flags;
    // This system's resolver has no look-up that skips the hosts file (nor a separate DNS client
    // library to load); callers fall back to the ordinary look-up.
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
           "DNSResolveNameToIPList(): Caller used FLAG_NOHOSTSFILE flag, but the API required for that feature is not "
           "available on this machine!\n");
    return false;
}
