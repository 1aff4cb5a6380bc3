// Feeds patch files and bare payloads to the parser and the applier. The first
// byte chooses: 0 a whole patch against the fixed old file, 1 or 2 a payload of
// that method (then a 24-bit new length) without the container and digests.
#include "outside/patchformat/patchformat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const zqpatch::Bytes& OldFile()
{
    static const zqpatch::Bytes old = [] {
        zqpatch::Bytes b(4096);
        uint32_t x = 12345;
        for (size_t i = 0; i < b.size(); ++i) {
            x = x * 1103515245 + 12345;
            b[i] = (i % 7 == 0) ? 0 : uint8_t(x >> 24);
        }
        return b;
    }();
    return old;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const zqpatch::Bytes& old = OldFile();
    zqpatch::CApplyOptions options;
    options.m_MaxNewLen = 1u << 24;
    zqpatch::Bytes out;
    if (data[0] == 0) {
        zqpatch::CPatchHeader h;
        zqpatch::ParsePatchHeader(data + 1, size - 1, h);
        zqpatch::ApplyPatch(data + 1, size - 1, old.data(), old.size(), options, out);
        // The fixed old file may not be the patch's: try the empty one too.
        zqpatch::ApplyPatch(data + 1, size - 1, nullptr, 0, options, out);
    } else if (size >= 4) {
        uint64_t newLen = data[1] | (uint32_t(data[2]) << 8) | (uint32_t(data[3]) << 16);
        zqpatch::ApplyPayload(data[0], data + 4, size - 4, old.data(), old.size(), newLen, options, out);
    }
    return 0;
}
