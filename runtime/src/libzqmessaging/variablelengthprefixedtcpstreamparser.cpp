/*
 * Cuts the queued stream bytes into messages, at most one per Parse call, so a caller passes a
 * buffer once and then calls with null until the result is no longer ZQ_OK. The message length
 * held in the current read operation carries the progress between calls: zero means a prefix comes
 * next, non-zero means the prefix is consumed and its payload is awaited.
 */
#include "libzqmessaging/variablelengthprefixedtcpstreamparser.h"

#include "libzqbase/outputredir.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

CVariableLengthPrefixedTCPStreamParser::CVariableLengthPrefixedTCPStreamParser() { Init(); }

CZQTCPReadOperation* CVariableLengthPrefixedTCPStreamParser::CreateReadOperation() { return new CZQTCPReadOperation(); }

ZQRESULT CVariableLengthPrefixedTCPStreamParser::Parse(CZQTCPBuffer* bufferP, CZQTCPReadOperation** opPP)
{
    if (opPP)
        *opPP = nullptr;
    if (!m_CurrentOpP)
        return ZQ_OUTOFMEMORY;
    if (bufferP)
        AddBuffer(bufferP);
    if (m_BytesRemaining == 0)
        return ZQTCP_NEEDMOREDATA;

    if (m_CurrentOpP->GetMessageLength() == 0) {
        // A prefix is read only with two bytes held, so a frame never starts on the last byte.
        if (m_BytesRemaining <= 1)
            return ZQTCP_NEEDMOREDATA;
        const uint8_t b = *m_WorkingP;
        uint32_t length;
        if (b & 0x80) {
            AdvanceWorkingPointer(1, true);
            // The mask drops the marker bit from the shifted first byte: 0x81 0x00 gives 0x8100 &
            // 0x7FFF = 0x0100, a length of 256.
            length = ((uint32_t(b) << 8) & 0x7FFF) | *m_WorkingP;
            if (length <= 127) {
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                       "CVariableLengthPrefixedTCPStreamParser::Parse(): Message with 2-byte length prefix is short "
                       "enough (%d bytes) to have 1-byte prefix!\n",
                       int(length));
                return ZQTCP_STREAMCORRUPTED;
            }
        } else {
            length = b;
        }
        AdvanceWorkingPointer(1, true);
        if (length > MAX_PACKET_LEN) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                   "CVariableLengthPrefixedTCPStreamParser::Parse(): Message length (%d) is greater than "
                   "MAX_PACKET_LEN?!?\n",
                   int(length));
            return ZQTCP_STREAMCORRUPTED;
        }
        m_CurrentOpP->SetMessageLength(length);
    }

    const uint32_t length = m_CurrentOpP->GetMessageLength();
    // The stored length lets the next call resume here without reading the prefix again. A zero
    // length passes at once, so an empty message does not wait.
    if (m_BytesRemaining < length)
        return ZQTCP_NEEDMOREDATA;
    m_CurrentOpP->SetMessageStart(m_WorkingP);
    AdvanceWorkingPointer(length, true);
    CZQTCPReadOperation* opP = TakeOperation();
    if (opPP)
        *opPP = opP;
    else
        opP->Destroy();
    return ZQ_OK;
}
