// Feeds arbitrary bytes to the length-prefix parser, cut into receive buffers at sizes taken from
// the input, and checks the messages against the plain decoder.
#include <cstdint>
#include <cstdlib>

#include "vlpreference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // First byte: how many of the following bytes are buffer sizes (0 to 15); a size byte s below
    // 128 gives a buffer of s bytes (0 an empty one), from 128 on (s - 127) * 32 bytes, up to a
    // full 4096-byte buffer.
    const size_t sizeBytes = data[0] & 0x0F;
    size_t pos = 1;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < sizeBytes && pos < size; ++i, ++pos)
        sizes.push_back(data[pos] < 128 ? size_t(data[pos]) : size_t(data[pos] - 127) * 32);
    // The sizes repeat over the rest of the stream.
    const vlptest::Bytes stream(data + pos, data + size);
    std::vector<size_t> cuts;
    if (!sizes.empty()) {
        size_t used = 0;
        for (size_t k = 0; used < stream.size() && k < stream.size() + sizes.size(); ++k) {
            const size_t n = sizes[k % sizes.size()];
            cuts.push_back(n);
            used += n;
        }
    }
    const vlptest::Outcome want = vlptest::ReferenceDecode(stream);
    const vlptest::Outcome got = vlptest::ParseInChunks(stream, cuts);
    if (!(got == want))
        std::abort();
    return 0;
}
