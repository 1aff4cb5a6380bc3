// Mutated DNS answers through the reader of the look-up that skips the hosts file: it must take
// only whole, well-formed answers and never read outside the message. Input: one DNS message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dns/dnsquery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint32_t> out;
    std::string why;
    const bool ok = zqplatform::ParseDnsAddressAnswer(data, size, out, why);
    // Nothing is appended unless the whole answer was read, and then at least one address.
    if (ok == out.empty())
        __builtin_trap();
    return 0;
}
