// Received stream packets are outside input: every byte string must be
// refused or opened without reading or writing out of bounds. The first byte
// picks the key history and whether packets carry their IV; the rest is the
// packet.
#include <cstddef>
#include <cstdint>

#include "libzqcrypto/sessionkeyencryption.h"

namespace {

const uint8_t kOldKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kNewKey[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    g_StaticInitVectorVar.SetValue(mode & 1);
    g_UDPPacketEncryptionStyleVar.SetValue((mode >> 1) & 3);

    CSessionKeyDecryptor decryptor(kOldKey, sizeof(kOldKey));
    if (mode & 8)
        decryptor.AddKey(kNewKey, sizeof(kNewKey));
    uint8_t out[4096];
    decryptor.DecryptStreamPacket(data + 1, size - 1, nullptr, out, sizeof(out));

    // The datagram form with the style chosen above.
    CPacketDecryptor single(kOldKey, sizeof(kOldKey));
    uint8_t buffer[4096];
    CZQBoundedArraySink sink(buffer, sizeof(buffer));
    single.DecryptPacket(false, data + 1, size - 1, nullptr, sink);
    return 0;
}
