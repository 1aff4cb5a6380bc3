// A plain decoder of length-prefixed frames over a whole byte stream, and a driver that feeds the
// same stream to the real parser cut into receive buffers, so the two can be compared.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "libzqmessaging/variablelengthprefixedtcpstreamparser.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

namespace vlptest {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    std::vector<Bytes> messages;
    bool corrupted = false;
    // Ran into something that is neither a message nor a clean stop (the driver's own checks).
    bool broken = false;
    bool operator==(const Outcome& o) const
    {
        return messages == o.messages && corrupted == o.corrupted && broken == o.broken;
    }
};

// The reference: frames are read while at least two bytes are left (a prefix is never read from
// the last byte), stopping at a bad prefix or a frame not yet complete.
inline Outcome ReferenceDecode(const Bytes& s)
{
    Outcome out;
    size_t pos = 0;
    while (s.size() - pos >= 2) {
        size_t len;
        size_t prefix;
        if (s[pos] & 0x80) {
            len = (size_t(s[pos] & 0x7F) << 8) | s[pos + 1];
            prefix = 2;
            if (len <= 127 || len > 4096) {
                out.corrupted = true;
                return out;
            }
        } else {
            len = s[pos];
            prefix = 1;
        }
        if (s.size() - pos - prefix < len)
            return out;
        out.messages.emplace_back(s.begin() + long(pos + prefix), s.begin() + long(pos + prefix + len));
        pos += prefix + len;
    }
    return out;
}

inline CZQTCPBuffer* MakeBuffer(const uint8_t* data, size_t size)
{
    CZQTCPBuffer* b = new CZQTCPBuffer();
    b->AddRef();
    if (size)
        std::memcpy(b->GetData(), data, size);
    b->SetDataSize(uint32_t(size));
    return b;
}

// The bytes of a handed-out message, gathered from its buffers starting at the message start.
// False when the start does not lie in one of the operation's buffers or the buffers run short.
inline bool GatherMessage(CZQTCPReadOperation* op, Bytes& out)
{
    out.clear();
    const uint8_t* start = op->GetMessageStart();
    uint32_t left = op->GetMessageLength();
    uint32_t i = 0;
    CZQTCPBuffer* b = nullptr;
    for (; (b = op->GetBuffer(i)) != nullptr; ++i) {
        const uint8_t* d = b->GetData();
        if (start >= d && start < d + b->GetDataSize())
            break;
    }
    if (!b)
        return left == 0;
    const uint8_t* p = start;
    while (left > 0) {
        if (!b)
            return false;
        const uint8_t* end = b->GetData() + b->GetDataSize();
        uint32_t take = uint32_t(end - p) < left ? uint32_t(end - p) : left;
        out.insert(out.end(), p, p + take);
        left -= take;
        b = op->GetBuffer(++i);
        if (b)
            p = b->GetData();
    }
    return true;
}

// Feeds the stream cut at the given sizes (0 gives an empty buffer; whatever the sizes leave over
// goes in a last buffer) and collects what the parser hands out.
inline Outcome ParseInChunks(const Bytes& s, const std::vector<size_t>& sizes)
{
    Outcome out;
    CVariableLengthPrefixedTCPStreamParser* parser = new CVariableLengthPrefixedTCPStreamParser();
    size_t pos = 0;
    size_t k = 0;
    bool stop = false;
    // Bounded: one round per chunk, each round at most one message per stream byte plus one.
    while (!stop && (pos < s.size() || k < sizes.size())) {
        size_t n = k < sizes.size() ? sizes[k++] : s.size() - pos;
        if (n > s.size() - pos)
            n = s.size() - pos;
        if (n > CZQTCPBuffer::TOTAL_SIZE)
            n = CZQTCPBuffer::TOTAL_SIZE;
        CZQTCPBuffer* b = MakeBuffer(s.data() + pos, n);
        pos += n;
        CZQTCPBuffer* feed = b;
        for (size_t guard = 0; guard <= s.size() + 1; ++guard) {
            CZQTCPReadOperation* op = nullptr;
            ZQRESULT r = parser->Parse(feed, &op);
            feed = nullptr;
            if (r == ZQ_OK) {
                Bytes m;
                if (!op || !GatherMessage(op, m))
                    out.broken = true;
                else
                    out.messages.push_back(std::move(m));
                if (op)
                    op->Destroy();
                continue;
            }
            if (r == ZQTCP_STREAMCORRUPTED) {
                out.corrupted = true;
                stop = true;
            } else if (r != ZQTCP_NEEDMOREDATA) {
                out.broken = true;
                stop = true;
            }
            break;
        }
        b->Release();
    }
    delete parser;
    return out;
}

// Frames a payload with the prefix the writer uses.
inline void AppendFrame(Bytes& s, const Bytes& payload)
{
    const size_t n = payload.size();
    if (n <= 127) {
        s.push_back(uint8_t(n));
    } else {
        s.push_back(uint8_t(0x80 | (n >> 8)));
        s.push_back(uint8_t(n & 0xFF));
    }
    s.insert(s.end(), payload.begin(), payload.end());
}

} // namespace vlptest
