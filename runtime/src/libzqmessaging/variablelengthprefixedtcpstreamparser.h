// CVariableLengthPrefixedTCPStreamParser: cuts a TCP byte stream of frames into messages. A frame is
// a length prefix and that many payload bytes; the prefix is one byte (0 to 127, top bit clear) or
// two bytes (0x80 | L >> 8, then L & 0xFF) for 128 to 4096.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzqtcp/zqtcphelperstreamparser.h"
#include "libzqutil/zqsuballocator.h"

constexpr uint32_t MAX_PACKET_LEN = 4096;

class CVariableLengthPrefixedTCPStreamParser : public CZQHelperStreamParser,
                                               public CZQPoolAllocated<CVariableLengthPrefixedTCPStreamParser>
{
public:
    CVariableLengthPrefixedTCPStreamParser();

    // ZQ_OK: one message handed out; ZQTCP_NEEDMOREDATA: no complete message held;
    // ZQTCP_STREAMCORRUPTED: a bad prefix (nothing after it may be interpreted);
    // ZQ_OUTOFMEMORY: no read operation could be had for the rest of the stream.
    ZQRESULT Parse(CZQTCPBuffer* bufferP, CZQTCPReadOperation** opPP) override;
    CZQTCPReadOperation* CreateReadOperation() override;
};
