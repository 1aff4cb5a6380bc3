/*
 * Moves messages between packets and the TCP connection's byte stream. On the way out, a routed
 * header without a sender address is stamped with the process-wide local one, the agenda may
 * replace or discard the packet, and the frame is copied into the send queue. On the way in, a
 * completed read is assembled into one packet, checked, run through the agenda, checked again for
 * length and handed to a handler chosen by the header's disposition. Connect and close completions
 * set a flag under a lock and wake threads blocked in WaitForConnect.
 */
#include "libzqmessaging/messageconnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "libzqbase/outputredir.h"
#include "libzqmessaging/messageobject.h"
#include "libzqmessaging/variablelengthprefixedtcpstreamparser.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqstreampktproc.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

CConsoleInt g_LogMessagesSentVar("LogMessagesSent", 1);
CConsoleInt g_LogMessagesReceivedVar("LogMessagesReceived", 1);
CConsoleInt g_MessageSizeLimitVar("MessageSizeLimit", 4000);

namespace {

std::atomic<uint32_t> s_LocalLKAIP{0};
std::atomic<uint16_t> s_LocalLKAProcId{65535};
std::atomic<MessageNameFn> s_HeaderedNameFn{nullptr};

const char* NameOrEmpty(const char* nameP) { return nameP ? nameP : ""; }

const char* HeaderedName(CZQPacket* packetP)
{
    // Loaded once, so the pointer tested is also the one called if another thread changes it in
    // between.
    MessageNameFn fn = s_HeaderedNameFn.load();
    return NameOrEmpty(fn ? fn(packetP, true) : nullptr);
}

// "Sending message ..." and "Dispatching message ..." share their shape.
void LogHeadered(const char* verbP, CZQPacket* packetP, const ZQRoutedHeader& h)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
           "%s message %s (P: %d, M: %d) from LKAIP: %d.%d.%d.%d, LKAProcId: %d to LKAIP: %d.%d.%d.%d, LKAProcId: %d "
           "(ttl = %d).\n",
           verbP, HeaderedName(packetP), h.m_Protocol, int(CMessageConnection::GetMessageId(packetP)),
           h.m_SenderLKAIP[0], h.m_SenderLKAIP[1], h.m_SenderLKAIP[2], h.m_SenderLKAIP[3], int(h.m_SenderLKAProcId),
           h.m_TargetLKAIP[0], h.m_TargetLKAIP[1], h.m_TargetLKAIP[2], h.m_TargetLKAIP[3], int(h.m_TargetLKAProcId),
           h.m_Ttl);
}

} // namespace

void ZQSetLocalLKA(uint32_t lkaipNetworkOrder, uint16_t procId)
{
    s_LocalLKAIP.store(lkaipNetworkOrder);
    s_LocalLKAProcId.store(procId);
}

void ZQSetHeaderedMessageNameFn(MessageNameFn fn) { s_HeaderedNameFn.store(fn); }

CMessageConnection::CMessageConnection(IZQTCPEngine* engineP, bool waitable)
    : CZQTCPConnection(engineP, new CVariableLengthPrefixedTCPStreamParser)
{
    // Both waiters exist or neither does, which is why Settle and WaitForConnect test only the
    // connect waiter.
    if (waitable) {
        m_ConnectWaiterP = new CZQSysCondition;
        m_CloseWaiterP = new CZQSysCondition;
    }
}

CMessageConnection::~CMessageConnection()
{
    delete m_AgendaP;
    delete m_ConnectWaiterP;
    delete m_CloseWaiterP;
}

void CMessageConnection::SetHeaderless(bool headerless, MessageNameFn nameFn)
{
    // Received packets take their header flag from this setting, while sent packets carry their
    // own. Going back to headered mode leaves the old name function in place.
    m_Headerless = headerless;
    if (headerless)
        m_NameFn = nameFn;
}

void CMessageConnection::AddPacketModule(CStreamPacketModule* moduleP)
{
    // The agenda is created with the first module; until then packets skip that step in both
    // directions.
    if (!m_AgendaP)
        m_AgendaP = new CZQStreamPacketProcessor(this);
    m_AgendaP->AddModule(moduleP);
}

const char* CMessageConnection::HeaderlessName(CZQPacket* packetP) const
{
    return NameOrEmpty(m_NameFn ? m_NameFn(packetP, false) : nullptr);
}

uint16_t CMessageConnection::GetMessageId(CZQPacket* packetP)
{
    // Holds a reference while the payload is being read, balanced by the Release before the
    // return.
    packetP->AddRef();
    const uint8_t* bodyP = packetP->GetPayload();
    uint32_t length = packetP->GetLength();
    uint16_t id = 0;
    ZQRoutedHeader header;
    bool ok = true;
    if (packetP->HasHeader()) {
        // A failed read leaves m_Size at 0, so the two adjustments below change nothing and the
        // result is 0.
        ok = ZQReadRoutedHeader(bodyP, length, header);
        bodyP += header.m_Size;
        length -= header.m_Size;
    }
    if (!ok || !ZQReadMessageId(bodyP, length, &id))
        id = 0;
    packetP->Release();
    return id;
}

uint16_t CMessageConnection::GetHeaderedMessageId(CZQPacket* packetP)
{
    // The flag stays set on the packet after the call, so later calls treat it as headered too.
    packetP->SetHasHeader(true);
    return GetMessageId(packetP);
}

void CMessageConnection::LogUnhandledOp(CZQTCPOperation* opP)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Got unhandled op of type %d with status %s\n", int(opP->GetType()),
           ZQResultName(opP->GetResult()));
}

ZQRESULT CMessageConnection::SendMessage(CZQMessageObj* messageP)
{
    // A record whose pool could not give it a packet has nothing to send.
    if (!messageP || !messageP->GetPacket())
        return ZQ_OUTOFMEMORY;
    return SendPacket(messageP->GetPacket());
}

ZQRESULT CMessageConnection::SendPacket(CZQPacket* packetP)
{
    ZQRESULT result = ZQ_OK;
    ZQRoutedHeader header;
    // A packet flagged as headered whose header cannot be read is neither stamped nor has its top
    // bit cleared, and it is logged as headerless.
    const bool headered = packetP->HasHeader() && ZQReadRoutedHeader(packetP->GetPayload(), packetP->GetLength(), header);
    // Four zero bytes mean the sender address was not filled in; a message that already names a
    // sender keeps it.
    if (headered && !std::memcmp(header.m_SenderLKAIP, "\0\0\0\0", 4)) {
        uint8_t* p = packetP->GetPayload();
        const uint32_t lkaip = s_LocalLKAIP.load();
        const uint16_t procId = s_LocalLKAProcId.load();
        // The address is already in network order and is copied as it stands, while the process id
        // is split by hand, high byte first: 0x1234 is written as 0x12, 0x34.
        std::memcpy(p + 6, &lkaip, 4);
        p[10] = uint8_t(procId >> 8);
        p[11] = uint8_t(procId);
        // Parsed again so that the log line below shows the stamped sender instead of zeros.
        ZQReadRoutedHeader(p, packetP->GetLength(), header);
    }
    // Logged ahead of the agenda, so a packet that is then discarded still has its "Sending" line.
    if (g_LogMessagesSentVar.GetValue() != 0) {
        if (headered)
            LogHeadered("Sending", packetP, header);
        else
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Sending headerless message %s (M: %d) to %d.%d.%d.%d:%d.\n",
                   HeaderlessName(packetP), int(GetMessageId(packetP)), ZQ_IPADDR_ARGS(m_RemoteAddress));
    }
    if (m_AgendaP) {
        // The packet that comes back carries a reference for this method to release; the one
        // passed in remains the caller's.
        CZQPacket* outP = m_AgendaP->ProcessWrite(packetP);
        if (!outP) {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                   "CMessageConnection::SendPacket(): Packet being sent to %d.%d.%d.%d:%d discarded by packet "
                   "processing agenda.\n",
                   ZQ_IPADDR_ARGS(m_RemoteAddress));
            result = ZQ_ERROR;
        } else {
            result = WritePacket(outP);
            outP->Release();
        }
    } else {
        result = WritePacket(packetP);
    }
    // Done only after the write, because the frame has to leave with bit 7 as it was; a first byte
    // of 0x83 becomes 0x03 here. It also happens when the agenda discarded the packet or the send
    // failed.
    if (headered)
        packetP->GetPayload()[0] &= 0x7F;
    return result;
}

ZQRESULT CMessageConnection::WritePacket(CZQPacket* packetP)
{
    uint32_t frameLength = 0;
    const uint8_t* frameP = packetP->GetData()->GetFrame(&frameLength);
    // The copy mode lets the caller change or release the packet as soon as this returns, and
    // SendPacket itself alters the first byte afterwards.
    const ZQRESULT result = Send(const_cast<uint8_t*>(frameP), frameLength, IZQTCPEngine::BUFFER_COPY);
    // A frame the connection dropped was not sent.
    if (ZQ_SUCCEEDED(result))
        OnPacketSent(packetP);
    return result;
}

void CMessageConnection::Connect(const CZQIPAddress& address)
{
    // The flag is cleared before the base class starts connecting. The outcome may be dispatched
    // on another thread before that call returns, and clearing the flag later would erase it and
    // leave WaitForConnect blocked.
    if (m_ConnectWaiterP) {
        m_ConnectWaiterP->Lock();
        m_Settled = false;
        m_ConnectWaiterP->Unlock();
    }
    CZQTCPConnection::Connect(address);
}

void CMessageConnection::Settle(bool closed)
{
    if (!m_ConnectWaiterP)
        return;
    // The flag changes under the same lock the waiter holds while testing it, so a wake-up cannot
    // slip in between its test and its wait. A close also passes through here, which releases a
    // thread whose connect never succeeded.
    m_ConnectWaiterP->Lock();
    m_Settled = true;
    m_ConnectWaiterP->Signal();
    m_ConnectWaiterP->Unlock();
    if (closed) {
        m_CloseWaiterP->Lock();
        m_CloseWaiterP->Signal();
        m_CloseWaiterP->Unlock();
    }
}

void CMessageConnection::WaitForConnect()
{
    if (!m_ConnectWaiterP)
        return;
    m_ConnectWaiterP->Lock();
    // Every Connect queues at least its connect operation, so a connect in progress always settles;
    // the auto-reset event may hold a signal from an earlier connect, so the flag is looked at.
    while (!m_Settled)
        m_ConnectWaiterP->Wait(ZQ_INFINITE);
    m_ConnectWaiterP->Unlock();
}

bool CMessageConnection::OnOperationCompleted(CZQTCPOperation* opP)
{
    // Only reads are reported as handled. Connect and close wake the waiters and still return
    // false, so an override calling this method can tell that they remain open to it.
    switch (opP->GetType()) {
    case OPTYPE_CLOSE:
        Settle(true);
        return false;
    case OPTYPE_CONNECT:
        Settle(false);
        return false;
    case OPTYPE_READ:
        HandleRead(static_cast<CZQTCPReadOperation*>(opP));
        return true;
    default:
        return false;
    }
}

CZQPacket* CMessageConnection::AssemblePacket(CZQTCPReadOperation* opP)
{
    // Copies the message out of the receive buffers it spans. With 10 bytes starting 4 bytes
    // before the end of the first buffer, 4 come from there and 6 from the next. The caller must
    // already have limited the length to MAX_PACKET_LEN, as nothing here does. A length of 0
    // yields an empty packet.
    const uint32_t length = opP->GetMessageLength();
    CZQPacket* packetP = CZQPacket::Create();
    if (!packetP)
        return nullptr;
    const uint8_t* startP = opP->GetMessageStart();
    uint32_t copied = 0;
    bool started = length == 0;
    uint32_t used = 0; // buffers up to the one holding the message's last byte
    for (uint32_t i = 0; i < opP->GetBufferCount() && copied < length; ++i) {
        CZQTCPBuffer* bufferP = opP->GetBuffer(i);
        const uint8_t* fromP = bufferP->GetData();
        const uint8_t* endP = fromP + bufferP->GetDataSize();
        if (!started) {
            // Buffers before the one that holds the start hold no byte of the message.
            if (startP < fromP || startP >= endP)
                continue;
            started = true;
            fromP = startP;
        }
        // The buffer may run on past the end of this message, so the piece is cut to the bytes
        // still needed.
        const uint32_t piece = std::min<uint32_t>(uint32_t(endP - fromP), length - copied);
        std::memcpy(packetP->GetPayload() + copied, fromP, piece);
        copied += piece;
        packetP->AddLength(piece);
        // Counts skipped leading buffers as well, so it compares directly with the buffer count: a
        // message ending in the second of three buffers gives 2, and the third is reported as
        // unused.
        used = i + 1;
    }
    if (length > 0 && copied == length && used < opP->GetBufferCount())
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "Unused buffers were attached to CZQTCPReadOperation from %d.%d.%d.%d:%d.\n",
               ZQ_IPADDR_ARGS(m_RemoteAddress));
    // Reached when the buffers end too early, or when none of them contains the start and nothing
    // was copied.
    if (copied != length) {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
               "CMessageConnection::OnOperationCompleted(): Incomplete message (%d of %d bytes) from %d.%d.%d.%d:%d "
               "discarded.\n",
               int(copied), int(length), ZQ_IPADDR_ARGS(m_RemoteAddress));
        packetP->Release();
        return nullptr;
    }
    return packetP;
}

void CMessageConnection::HandleRead(CZQTCPReadOperation* opP)
{
    // A receive error: the worker closes the connection.
    if (opP->GetResult() != ZQ_OK)
        return;
    const uint32_t length = opP->GetMessageLength();
    // Has to come before assembly, which copies the full length into the packet's payload.
    if (length > MAX_PACKET_LEN) {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
               "CMessageConnection::OnOperationCompleted(): Received illegally large packet (%d > %d) from "
               "%d.%d.%d.%d:%d.  Closing connection!\n",
               int(length), int(MAX_PACKET_LEN), ZQ_IPADDR_ARGS(m_RemoteAddress));
        Disconnect(false);
        return;
    }
    CZQPacket* packetP = AssemblePacket(opP);
    if (!packetP)
        return;
    // Set before the agenda and GetMessageId see the packet, since the flag decides where the body
    // begins.
    packetP->SetHasHeader(!m_Headerless);
    ZQRoutedHeader header;
    // Drops only packets whose fixed part is complete but names an invalid locator type. A header
    // that is merely too short goes on to the agenda and is caught by the length check after it.
    if (!m_Headerless && !ZQReadRoutedHeader(packetP->GetPayload(), packetP->GetLength(), header) &&
        packetP->GetLength() >= ZQ_ROUTED_HEADER_FIXED_SIZE &&
        (!ZQLocatorIdSize(header.m_TargetType) || !ZQLocatorIdSize(header.m_SenderType))) {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CMessageConnection::OnOperationCompleted(): Packet received from %d.%d.%d.%d:%d discarded (invalid "
               "locator ids).  Targ id type=%d, sender id type=%d, protocol=%d, msg id=%d\n",
               ZQ_IPADDR_ARGS(m_RemoteAddress), header.m_TargetType, header.m_SenderType, header.m_Protocol,
               int(GetMessageId(packetP)));
        packetP->Release();
        return;
    }
    if (m_AgendaP) {
        // The received packet is released whatever the outcome; from here on only the agenda's
        // result is used, and null means it was discarded.
        CZQPacket* processedP = m_AgendaP->ProcessRead(packetP);
        packetP->Release();
        packetP = processedP;
        if (!packetP) {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                   "CMessageConnection::OnOperationCompleted(): Packet received from %d.%d.%d.%d:%d discarded by packet "
                   "processing agenda.\n",
                   ZQ_IPADDR_ARGS(m_RemoteAddress));
            return;
        }
    }
    // Nothing is read from beyond the message: a message too short for its header and id is dropped.
    const bool headered = packetP->HasHeader();
    uint32_t bodyOffset = 0;
    bool whole = true;
    if (headered) {
        // Read again because the agenda may have returned a different packet, and the id pointers
        // of the earlier parse would refer to the old payload.
        whole = ZQReadRoutedHeader(packetP->GetPayload(), packetP->GetLength(), header);
        bodyOffset = header.m_Size;
    }
    // Two type 1 locators make a header of 18 + 4 + 4 = 26 bytes, so such a message needs at least
    // 27, or 28 with a two-byte id. When the header is not whole, the id is not looked at.
    if (!whole || !ZQReadMessageId(packetP->GetPayload() + bodyOffset, packetP->GetLength() - bodyOffset, nullptr)) {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
               "CMessageConnection::OnOperationCompleted(): Packet received from %d.%d.%d.%d:%d discarded (%d bytes "
               "are too few for its %s).\n",
               ZQ_IPADDR_ARGS(m_RemoteAddress), int(packetP->GetLength()), headered ? "header and message id" : "message id");
        packetP->Release();
        return;
    }
    // Runs for each message that passed the checks, including route errors and time-outs, before
    // its handler is called.
    OnPacketReceived(packetP);
    if (headered) {
        if (g_LogMessagesReceivedVar.GetValue() != 0)
            LogHeadered("Dispatching", packetP, header);
        if (header.m_Disposition == ZQDISPOSITION_ROUTEERROR)
            OnRouteError(packetP);
        else if (header.m_Disposition == ZQDISPOSITION_TIMEOUT)
            OnTimeout(packetP);
        else
            Dispatch(packetP);
    } else {
        if (g_LogMessagesReceivedVar.GetValue() != 0)
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Dispatching headerless message %s (M: %d) from %d.%d.%d.%d:%d.\n",
                   HeaderlessName(packetP), int(GetMessageId(packetP)), ZQ_IPADDR_ARGS(m_RemoteAddress));
        Dispatch(packetP);
    }
    // Drops this method's reference, so a handler that keeps the packet for later must add its
    // own.
    packetP->Release();
}
