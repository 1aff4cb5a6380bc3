/*
 * Runs one side of a datagram connection: negotiation, packing, scrambling, checksums, dispatch of
 * received packets, timers and shutdown. Outgoing data goes from Send through the multi-packet
 * buffer or a reliable channel to SendProtected, then SendRaw and the manager. Incoming datagrams
 * take the reverse path through OnDatagram to ProcessPacket, which calls itself for packed
 * contents and hands application data to the handler. GiveTime does the timed work and returns how
 * long it can wait. Callbacks may end the connection at almost any step, so methods hold a
 * reference and check Ended() or m_ManagerP again after calls that can reach the handler.
 */
#include "libpelldockapi/rudpconnection.h"

#include "libpelldockapi/rudpmanager.h"
#include "libpelldockapi/rudpreliable.h"
#include "libpelldockapi/rudpwire.h"

#include <algorithm>
#include <cstring>

using namespace rudpwire;

namespace {
// Upper limit, in milliseconds, of what GiveTime returns; also its answer when the connection has
// ended and nothing is due.
constexpr int kMaxWait = 600000;
// How long unreachable notices are answered with remap requests before the connection is given up.
constexpr int kRemapPeriodMs = 5000;
// Remap requests answer unreachable notices at most this often.
constexpr int kRemapPaceMs = 200;
// Smallest packet size a confirm may set: room for the headers and some data.
constexpr int kMinRawPacketSize = 64;

// Holds a reference across a callback, so the callee may release or end the connection.
class CHold
{
public:
    explicit CHold(CRudpConnection* c) : m_C(c) { m_C->AddRef(); }
    // This may delete the connection, so no member may be touched once the hold has left its
    // scope.
    ~CHold() { m_C->Release(); }

private:
    CRudpConnection* m_C;
};
} // namespace

// --- byte window ---------------------------------------------------------------------------------

void CRudpByteWindow::Advance(uint64_t now)
{
    // Time is cut into slots of 25 ms, used as a ring: slot number modulo the array size gives the
    // index.
    uint64_t slot = now / 25;
    // After a gap as long as the ring, every slot is stale. The subtraction is unsigned, so a time
    // before m_Slot also gives a huge difference and clears the ring, while m_Slot itself never
    // moves back.
    if (slot - m_Slot >= m_Slots.size())
        m_Slots.fill(0);
    else
        for (uint64_t s = m_Slot + 1; s <= slot; ++s)
            m_Slots[s % m_Slots.size()] = 0;
    if (slot > m_Slot)
        m_Slot = slot;
}

void CRudpByteWindow::Add(uint64_t now, int bytes)
{
    Advance(now);
    // Uses m_Slot and not the slot of now, because Advance has just brought it up to date.
    m_Slots[m_Slot % m_Slots.size()] += uint32_t(bytes);
}

uint32_t CRudpByteWindow::Total(uint64_t now)
{
    // Slots that ran out since the last Add must be cleared first, or an idle connection would
    // keep reporting old traffic.
    Advance(now);
    uint32_t sum = 0;
    for (uint32_t v : m_Slots)
        sum += v;
    return sum;
}

// --- handler defaults ------------------------------------------------------------------------------

void CRudpHandler::OnRoutePacket(CRudpConnection*, const uint8_t*, int) {}
void CRudpHandler::OnConnectComplete(CRudpConnection*) {}
void CRudpHandler::OnTerminated(CRudpConnection*) {}
void CRudpHandler::OnCrcReject(CRudpConnection*, const uint8_t*, int) {}
void CRudpHandler::OnPacketCorrupt(CRudpConnection*, const uint8_t*, int, int) {}

// Without an override, methods 1 and 2 leave the bytes unchanged. The return value is the new
// length; a negative one makes SendProtected drop the packet.
int IRudpConnectHandler::Encrypt(int, CRudpConnection*, uint8_t* destP, const uint8_t* srcP, int length)
{
    std::memmove(destP, srcP, size_t(length));
    return length;
}

int IRudpConnectHandler::Decrypt(int, CRudpConnection*, uint8_t* destP, const uint8_t* srcP, int length)
{
    std::memmove(destP, srcP, size_t(length));
    return length;
}

// --- life ----------------------------------------------------------------------------------------

CRudpConnection::CRudpConnection(CRudpManager* managerP, uint32_t ip, uint16_t port, int timeoutMs)
    : m_ManagerP(managerP), m_Ip(ip), m_Port(port),
      m_MaxRawPacketSize(managerP->m_Params.maxRawPacketSize), m_ConnectTimeout(std::max(timeoutMs, 0))
{
    // All timers start at creation, so none of them sees a zero time and fires at once.
    uint64_t now = managerP->Now();
    m_CreateTime = m_LastSendTime = m_LastReceiveTime = m_LastPortAliveTime = m_LastClockSyncTime = now;
}

CRudpConnection::~CRudpConnection() = default;

// Dropping the last reference on a live connection first ends it with
// RUDP_REASON_APPLICATION_RELEASED, then deletes it. Returns the references left, 0 once the
// object is gone.
int CRudpConnection::Release()
{
    if (--m_RefCount > 0)
        return m_RefCount;
    if (m_ManagerP != nullptr) {
        // Keep the object alive while it ends; callbacks may take and drop references meanwhile.
        m_RefCount = 1;
        Disconnect(0, RUDP_REASON_APPLICATION_RELEASED);
        // OnTerminated may have kept a reference; the object then lives on, disconnected, until
        // that one is released.
        if (--m_RefCount > 0)
            return m_RefCount;
    }
    delete this;
    return 0;
}

// --- sending ------------------------------------------------------------------------------------

int CRudpConnection::PayloadRoom() const
{
    int room = m_MaxRawPacketSize - m_CrcBytes;
    if (m_ManagerP) {
        if (m_EncryptMethod1 == 1 || m_EncryptMethod2 == 1)
            room -= m_ManagerP->m_Params.encryptExpansion1;
        if (m_EncryptMethod1 == 2 || m_EncryptMethod2 == 2)
            room -= m_ManagerP->m_Params.encryptExpansion2;
    }
    return room;
}

// The single exit for datagrams. It adds no checksum or scrambling, so packets needed before the
// settings are agreed can use it directly. It also restarts the keep-alive period through
// m_LastSendTime.
void CRudpConnection::SendRaw(const uint8_t* data, int length, bool portAlive)
{
    if (!m_ManagerP)
        return;
    uint64_t now = m_ManagerP->Now();
    ++m_Stats.packetsSent;
    m_Stats.bytesSent += uint64_t(length);
    m_LastSendTime = now;
    m_SentWindow.Add(now, length);
    m_ManagerP->SendDatagram(m_Ip, m_Port, data, length, portAlive);
}

bool CRudpConnection::ScramblesThroughHandler() const
{
    return m_ManagerP && m_ManagerP->m_Params.handler &&
           (m_EncryptMethod1 == 1 || m_EncryptMethod1 == 2 || m_EncryptMethod2 == 1 || m_EncryptMethod2 == 2);
}

// Scrambles with method 1, then method 2, then appends the checksum of the scrambled bytes;
// OnDatagram undoes this in reverse order. Outside the connected and disconnect-pending states the
// packet is dropped without notice.
void CRudpConnection::SendProtected(const uint8_t* data, int length)
{
    if (!m_ManagerP || (m_Status != RUDP_STATUS_CONNECTED && m_Status != RUDP_STATUS_DISCONNECT_PENDING))
        return;
    const CRudpParams& p = m_ManagerP->m_Params;
    // Space for the growth of both handler methods plus 8 spare bytes, which the checksum of at
    // most 4 bytes uses.
    size_t room = size_t(length) + size_t(std::max(p.encryptExpansion1, 0)) +
                  size_t(std::max(p.encryptExpansion2, 0)) + 8;
    std::vector<uint8_t> own;
    // Methods 1 and 2 call the handler, which may send again on this connection; that inner send
    // would overwrite a shared buffer. The built-in methods make no callback and can reuse
    // m_SendBuffer.
    std::vector<uint8_t>& out = ScramblesThroughHandler() ? own : m_SendBuffer;
    if (out.size() < room)
        out.resize(room);
    std::memcpy(out.data(), data, size_t(length));
    int n = length;
    const int methods[2] = {m_EncryptMethod1, m_EncryptMethod2};
    for (int method : methods) {
        if (method == 0)
            continue;
        // The leading bytes counted by ClearBytes stay readable, and a packet with nothing beyond
        // them passes unscrambled.
        int clear = ClearBytes(out.data(), n);
        if (n <= clear)
            continue;
        if (method == 3 || method == 4) {
            ChainEncrypt(m_EncryptCode, method == 3 ? m_KeyTable.data() : nullptr, out.data() + clear, n - clear);
        } else if (p.handler) {
            // The handler gets a separate source, so its output may grow or be written in any
            // order without damaging its input.
            std::vector<uint8_t> in(out.begin() + clear, out.begin() + n);
            int r = p.handler->Encrypt(method, this, out.data() + clear, in.data(), int(in.size()));
            // Output that would eat into the 8 spare bytes is refused, which keeps room for the
            // checksum. The packet is then not sent at all.
            if (r < 0 || size_t(clear + r) > room - 8)
                return;
            n = clear + r;
        }
    }
    if (m_CrcBytes > 0) {
        uint32_t crc = PacketCrc(m_EncryptCode, out.data(), n);
        // Writes the low bytes of the checksum, highest first: with 2 bytes, 0x11223344 ends the
        // packet as 33 44.
        for (int i = m_CrcBytes - 1; i >= 0; --i)
            out[size_t(n++)] = uint8_t(crc >> (8 * i));
    }
    SendRaw(out.data(), n);
}

void CRudpConnection::FlushMulti()
{
    if (m_MultiCount == 0)
        return;
    // Both buffers keep their capacity; the one sent from is left alone while it is sent.
    std::vector<uint8_t>& out = m_MultiOut;
    // The buffer and its counters are reset before sending, because the handler called while
    // sending may add new packets to m_Multi.
    out.swap(m_Multi);
    m_Multi.clear();
    int count = m_MultiCount;
    m_MultiCount = 0;
    m_MultiPassed = false;
    m_MultiAckAll.fill(-1);
    // A lone packet goes out without the wrapper: two header bytes and one length byte are
    // skipped, and out[2] is its length.
    if (count == 1)
        SendProtected(out.data() + 3, out[2]);
    else
        SendProtected(out.data(), int(out.size()));
}

// Collects small packets into one datagram, each preceded by a one-byte length. It sends at once
// when the buffer reaches the hold size; otherwise GiveTime flushes it by age.
void CRudpConnection::AddToMulti(const uint8_t* data, int length)
{
    if (!m_ManagerP)
        return;
    // The length must fit in one byte, and 3 bytes are needed for the header and that length.
    // Whatever does not fit goes out alone.
    int holdSize = std::min(m_MaxRawPacketSize, m_ManagerP->m_Params.maxDataHoldSize);
    if (length >= 256 || length + 3 > holdSize) {
        // Acknowledgements may follow the large packet: held back to the end of the service turn,
        // they share a datagram with the small packets that leave in that turn too.
        if (m_MultiCount > 0 && m_MultiAcksOnly)
            m_MultiPassed = true;
        else
            FlushMulti();
        SendProtected(data, length);
        return;
    }
    // Only acknowledgements may be overtaken by a large packet, since they carry no application
    // data whose order matters; m_MultiAcksOnly records that nothing else is waiting.
    bool ack = length >= 2 && data[0] == 0 && data[1] >= TYPE_ACK_ONE && data[1] <= TYPE_ACK_ALL + 3;
    // Overtaken acknowledgements leave at the end of this turn; data that would wait longer does
    // not hold them up: they go now, as the large packet would have sent them.
    if (m_MultiPassed && !ack && m_ManagerP->m_Params.maxDataHoldTime > 0)
        FlushMulti();
    // Counts the length byte too. Flushing before the append keeps the datagram within the agreed
    // size once checksum and expansion are added.
    if (m_MultiCount > 0 && int(m_Multi.size()) + 1 + length > PayloadRoom())
        FlushMulti();
    if (m_MultiCount == 0) {
        m_Multi.assign({0, TYPE_MULTI});
        m_MultiStartTime = m_ManagerP->Now();
        m_MultiAcksOnly = true;
    }
    if (!ack)
        m_MultiAcksOnly = false;
    m_Multi.push_back(uint8_t(length));
    m_Multi.insert(m_Multi.end(), data, data + length);
    ++m_MultiCount;
    // Waiting longer gains little once the hold size is reached.
    if (int(m_Multi.size()) >= holdSize)
        FlushMulti();
}

void CRudpConnection::SendConnectRequest()
{
    uint8_t b[14] = {0, TYPE_CONNECT};
    Put32(b + 2, PROTOCOL_VERSION);
    Put32(b + 6, m_ConnectCode);
    Put32(b + 10, uint32_t(m_ManagerP->m_Params.maxRawPacketSize));
    // m_LastSendTime starts at the creation time, so this flag is what lets the first request
    // leave without waiting for the retry delay.
    m_ConnectSent = true;
    SendRaw(b, sizeof(b));
}

// Tells the connecting side the settings of this connection; ProcessConfirm reads the same
// offsets. It goes out raw because the receiver learns the encrypt code and methods only from it.
void CRudpConnection::SendConfirm()
{
    uint8_t b[21] = {0, TYPE_CONFIRM};
    Put32(b + 2, m_ConnectCode);
    Put32(b + 6, m_EncryptCode);
    b[10] = uint8_t(m_CrcBytes);
    b[11] = uint8_t(m_EncryptMethod1);
    b[12] = uint8_t(m_EncryptMethod2);
    Put32(b + 13, uint32_t(m_MaxRawPacketSize));
    Put32(b + 17, PROTOCOL_VERSION);
    SendRaw(b, sizeof(b));
}

// Carries both the connect code and the encrypt code, which identify the connection apart from its
// address. Sent raw, and the time is noted so that unreachable notices can be paced.
void CRudpConnection::SendRemap()
{
    uint8_t b[10] = {0, TYPE_REMAP};
    Put32(b + 2, m_ConnectCode);
    Put32(b + 6, m_EncryptCode);
    m_LastRemapTime = m_ManagerP->Now();
    m_RemapSent = true;
    SendRaw(b, sizeof(b));
}

void CRudpConnection::SendTerminate()
{
    uint8_t b[8] = {0, TYPE_TERMINATE};
    Put32(b + 2, m_ConnectCode);
    Put16(b + 6, uint32_t(m_DisconnectReason));
    // Held data leaves before the terminate packet; the other side stops processing once it has
    // read that.
    FlushMulti();
    SendProtected(b, sizeof(b));
}

void CRudpConnection::SetupScrambling()
{
    // Only method 3 uses the table; method 4 passes null to the chain functions.
    if (m_EncryptMethod1 == 3 || m_EncryptMethod2 == 3) {
        // The table covers every byte a datagram of the agreed size can carry.
        int bytes = std::max((m_MaxRawPacketSize + 1) / 4 * 4, (m_MaxRawPacketSize + 3) / 4 * 4);
        m_KeyTable = MakeKeyTable(m_EncryptCode, bytes);
    } else {
        m_KeyTable.clear();
    }
}

// Channels 0 and 1 send plain data, 2 and 3 ordered data, 4 to 7 reliable data. The even one of
// each of the first two pairs may be held for packing, the odd one leaves at once. Returns false
// when not connected or for null, empty or out-of-range arguments.
bool CRudpConnection::Send(int channel, const void* data, int length)
{
    if (m_Status != RUDP_STATUS_CONNECTED || length <= 0 || data == nullptr || channel < 0 || channel > 7 || !m_ManagerP)
        return false;
    CHold hold(this);
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> escaped;
    // A leading zero marks protocol packets, so such data gets one more zero in front: {0, 5}
    // travels as {0, 0, 5}, and ProcessPacket strips the extra byte again.
    if (bytes[0] == 0) {
        escaped.reserve(size_t(length) + 1);
        escaped.push_back(0);
        escaped.insert(escaped.end(), bytes, bytes + length);
    }
    const uint8_t* packet = escaped.empty() ? bytes : escaped.data();
    int packetLength = escaped.empty() ? length : int(escaped.size());
    // Service decides when held data leaves.
    m_ManagerP->Schedule(this, m_ManagerP->Now());
    int room = PayloadRoom();
    // Data too large for one datagram moves to the first reliable channel, whatever was asked for.
    // The ordered channels count their 4 header bytes; the plain ones count the escape byte.
    if ((channel < 2 && packetLength > room) || (channel >= 2 && channel < 4 && length + 4 > room))
        channel = 4;
    switch (channel) {
    case 0:
        AddToMulti(packet, packetLength);
        return true;
    case 1:
        SendProtected(packet, packetLength);
        return true;
    case 2:
    case 3: {
        // Ordered data: the header marks it as protocol, so the payload travels unescaped.
        std::vector<uint8_t> out(size_t(length) + 4);
        out[0] = 0;
        out[1] = TYPE_ORDERED_SHARED;
        // Channels 2 and 3 share this counter, so the receiver orders them as one stream. It wraps
        // at 16 bits, which the receiver's subtraction allows for.
        Put16(out.data() + 2, ++m_OrderedOut);
        std::memcpy(out.data() + 4, bytes, size_t(length));
        if (channel == 2)
            AddToMulti(out.data(), int(out.size()));
        else
            SendProtected(out.data(), int(out.size()));
        return true;
    }
    default: {
        CRudpReliableChannel* ch = Channel(channel - 4);
        if (!ch)
            return false;
        bool queued = ch->Send(packet, packetLength);
        // The channel may have reached a callback that ended the connection, which clears
        // m_ManagerP.
        if (m_ManagerP && !Ended())
            m_ManagerP->Schedule(this, m_ManagerP->Now());
        return queued;
    }
    }
}

// Creates the channel on first use, so unused ones cost nothing. The returned pointer stays owned
// by the connection; it is null for a bad index or after the end.
CRudpReliableChannel* CRudpConnection::Channel(int index)
{
    if (index < 0 || index > 3 || !m_ManagerP)
        return nullptr;
    if (!m_Channels[size_t(index)])
        m_Channels[size_t(index)] = std::make_unique<CRudpReliableChannel>(
            this, index, m_ManagerP->m_Params.reliable[index]);
    return m_Channels[size_t(index)].get();
}

uint64_t CRudpConnection::ReliableBytesPending()
{
    uint64_t total = 0;
    for (auto& ch : m_Channels)
        if (ch)
            total += ch->PendingBytes();
    return total;
}

bool CRudpConnection::GetChannelStatus(int channel, CRudpChannelStatus* statusP)
{
    // Takes the public channel numbers 4 to 7. A channel not used so far gives a default status
    // and true, and is not created by asking.
    if (channel < 4 || channel > 7 || statusP == nullptr)
        return false;
    *statusP = CRudpChannelStatus{};
    if (auto& ch = m_Channels[size_t(channel - 4)])
        ch->GetStatus(statusP);
    return true;
}

uint32_t CRudpConnection::SentBytesLastSecond()
{
    // Once the connection has ended there is no manager to ask for the time, so the rate is
    // reported as 0.
    return m_ManagerP ? m_SentWindow.Total(m_ManagerP->Now()) : 0;
}

uint32_t CRudpConnection::ReceivedBytesLastSecond()
{
    return m_ManagerP ? m_ReceivedWindow.Total(m_ManagerP->Now()) : 0;
}

// --- ending ------------------------------------------------------------------------------------

void CRudpConnection::Disconnect(int lingerMs, int reason)
{
    // The first reason given is kept: a later timeout or a terminate from the peer does not
    // replace it.
    if (m_DisconnectReason == 0)
        m_DisconnectReason = reason;
    if (m_Status == RUDP_STATUS_DISCONNECTED)
        return;
    // Removal from the manager and OnTerminated may each drop references while this method still
    // uses the object.
    CHold hold(this);
    if (lingerMs > 0 && m_Status == RUDP_STATUS_CONNECTED && m_ManagerP) {
        FlushMulti();
        m_DisconnectPendingTime = m_ManagerP->Now();
        m_LingerMs = lingerMs;
        m_Status = RUDP_STATUS_DISCONNECT_PENDING;
        m_ManagerP->AddReleasePending(this);
        m_ManagerP->Schedule(this, m_DisconnectPendingTime);
        return;
    }
    // A second lingering call does not restart the linger time; only one with 0 cuts it short.
    if (lingerMs > 0 && m_Status == RUDP_STATUS_DISCONNECT_PENDING)
        return;
    // Must come before the manager is cleared and the status changes, since SendProtected refuses
    // to send after either. A peer that terminated first needs no answer.
    if (!m_TerminatedByPeer && (m_Status == RUDP_STATUS_CONNECTED || m_Status == RUDP_STATUS_DISCONNECT_PENDING))
        SendTerminate();
    if (m_ManagerP) {
        m_ManagerP->RemoveConnection(this);
        m_ManagerP = nullptr;
    }
    // Set before the callback, so OnTerminated sees a finished connection and a nested Disconnect
    // returns early.
    m_Status = RUDP_STATUS_DISCONNECTED;
    if (m_HandlerP)
        m_HandlerP->OnTerminated(this);
}

void CRudpConnection::OnIcmpError()
{
    if (!m_ManagerP || Ended())
        return;
    const CRudpParams& p = m_ManagerP->m_Params;
    if (!p.icmpErrorHandling || (m_Status == RUDP_STATUS_NEGOTIATING && !p.icmpErrorWhileNegotiating))
        return;
    uint64_t now = m_ManagerP->Now();
    // Without a retry period the first error is final.
    if (p.icmpErrorRetryPeriod <= 0) {
        Disconnect(0, RUDP_REASON_ICMP_ERROR);
        return;
    }
    // Zero means no error is outstanding. The first error only starts the clock, and OnDatagram
    // resets it on any arrival. With a period of 1000, errors at 5000 and 5400 are tolerated and
    // one at 6000 ends the connection.
    if (m_IcmpErrorTime == 0) {
        m_IcmpErrorTime = now;
        return;
    }
    if (CRudpManager::Elapsed(now, m_IcmpErrorTime) >= p.icmpErrorRetryPeriod)
        Disconnect(0, RUDP_REASON_ICMP_ERROR);
}

// --- receiving ----------------------------------------------------------------------------------

void CRudpConnection::Corrupt(const uint8_t* data, int length, int reason)
{
    ++m_Stats.corruptPackets;
    if (m_ManagerP)
        ++m_ManagerP->m_Stats.corruptPackets;
    if (m_HandlerP)
        m_HandlerP->OnPacketCorrupt(this, data, length, reason);
}

// Packets with no payload are dropped here, so OnRoutePacket always gets at least one byte.
void CRudpConnection::Route(const uint8_t* data, int length)
{
    if (m_HandlerP && length > 0)
        m_HandlerP->OnRoutePacket(this, data, length);
}

// Updates the timers and statistics, then removes the checksum and scrambling in place before
// dispatching. The caller's buffer is changed by this.
void CRudpConnection::OnDatagram(uint8_t* data, int length)
{
    if (!m_ManagerP || Ended())
        return;
    CHold hold(this);
    CRudpManager* m = m_ManagerP;
    uint64_t now = m->Now();
    bool protocol = length >= 2 && data[0] == 0;
    int type = protocol ? data[1] : -1;
    // Unreachable notices must not reset their own clock; any other packet shows that the path
    // works again.
    if (type != TYPE_UNREACHABLE)
        m_UnreachableTime = 0;
    m_IcmpErrorTime = 0;
    m_LastReceiveTime = now;
    ++m_Stats.packetsReceived;
    m_Stats.bytesReceived += uint64_t(length);
    m_ReceivedWindow.Add(now, length);
    m->Schedule(this, now);
    // A keep-alive has done its work once the receive time is updated, so it needs no checksum
    // test.
    if (type == TYPE_KEEPALIVE)
        return;
    if (length == 0) {
        Corrupt(data, length, RUDP_CORRUPT_EMPTY);
        return;
    }
    // Connect, confirm and remap packets are sent raw, so the checksum and unscrambling steps
    // would wrongly reject or garble them.
    if (type == TYPE_CONNECT || type == TYPE_CONFIRM || type == TYPE_UNREACHABLE || type == TYPE_REMAP) {
        ProcessPacket(data, length, DEPTH_TOP);
        return;
    }
    if (m_Status == RUDP_STATUS_NEGOTIATING) {
        // A refusal can only come before the scrambling is known; its connect code vouches for it.
        if (type == TYPE_TERMINATE && length >= 6)
            ProcessPacket(data, length, DEPTH_TOP);
        // Until the confirm arrives the encrypt code is unknown, so other early packets cannot be
        // read and are dropped without being counted as corrupt.
        return;
    }
    if (length > m_MaxRawPacketSize) {
        Corrupt(data, length, RUDP_CORRUPT_TOO_LONG);
        return;
    }
    if (m_CrcBytes > 0) {
        if (length < m_CrcBytes) {
            Corrupt(data, length, RUDP_CORRUPT_SHORTER_THAN_CRC);
            return;
        }
        int body = length - m_CrcBytes;
        // Checked before unscrambling, because the sender computed it over the scrambled bytes.
        uint32_t crc = PacketCrc(m_EncryptCode, data, body);
        uint32_t got = 0;
        for (int i = 0; i < m_CrcBytes; ++i)
            got = got << 8 | data[body + i];
        // Keeps as many low bits as were sent, 0xFFFF for 2 bytes. Four bytes need their own case
        // because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = m_CrcBytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * m_CrcBytes)) - 1);
        if ((crc & mask) != got) {
            ++m_Stats.crcRejects;
            ++m->m_Stats.crcRejects;
            if (m_HandlerP)
                m_HandlerP->OnCrcReject(this, data, length);
            return;
        }
        length = body;
    }
    // The reverse of the sending order: the method applied last comes off first.
    const int methods[2] = {m_EncryptMethod2, m_EncryptMethod1};
    for (int method : methods) {
        if (method == 0)
            continue;
        // A lone zero byte marks a protocol packet but has no type byte after it.
        if (length >= 1 && data[0] == 0 && length < 2) {
            Corrupt(data, length, RUDP_CORRUPT_PROTOCOL_TOO_SHORT);
            return;
        }
        int clear = ClearBytes(data, length);
        if (length <= clear)
            continue;
        if (method == 3 || method == 4) {
            if (method == 3 && size_t(length - clear) > m_KeyTable.size()) {
                Corrupt(data, length, RUDP_CORRUPT_TOO_LONG);
                return;
            }
            ChainDecrypt(m_EncryptCode, method == 3 ? m_KeyTable.data() : nullptr, data + clear, length - clear);
        } else if (m->m_Params.handler) {
            m_Scratch.assign(data + clear, data + length);
            int r = m->m_Params.handler->Decrypt(method, this, data + clear, m_Scratch.data(), int(m_Scratch.size()));
            // The result is written into the datagram's own space, so a handler that reports more
            // bytes than it was given is refused.
            if (r < 0 || r > length - clear) {
                Corrupt(data, length, RUDP_CORRUPT_DECRYPT_FAILED);
                return;
            }
            length = clear + r;
        }
    }
    ProcessPacket(data, length, DEPTH_TOP);
}

// Dispatches one unscrambled packet and calls itself for the contents of multi and group packets.
// The depth tells where a packet was found and limits nesting, so packed input cannot recurse
// without end.
void CRudpConnection::ProcessPacket(uint8_t* data, int length, int depth)
{
    if (Ended() || !m_ManagerP)
        return;
    CRudpManager* m = m_ManagerP;
    if (length <= 0) {
        Corrupt(data, length, RUDP_CORRUPT_EMPTY);
        return;
    }
    // Application data whose first byte is not zero travels as it is, with no header to strip.
    if (data[0] != 0) {
        Route(data, length);
        return;
    }
    if (length < 2) {
        Corrupt(data, length, RUDP_CORRUPT_PROTOCOL_TOO_SHORT);
        return;
    }
    int type = data[1];
    // Fixed fields each type needs; shorter packets are corrupt.
    static constexpr int kMinLength[31] = {
        1, 14, 17, 2, 2, 6, 2, 40, 40,   // 0..8
        2, 2, 2, 2, 2, 2, 2, 2,          // 9..16: the channel reports a bare header itself
        4, 4, 4, 4, 4, 4, 4, 4,          // 17..24 acknowledgements
        2, 5, 5, 2, 2, 10};              // 25..30
    // After this check the cases below can read their fixed fields without testing the length
    // again. Types above 30 pass it and end up counted as unknown.
    if (type <= 30 && length < kMinLength[type]) {
        Corrupt(data, length, RUDP_CORRUPT_TYPE_TOO_SHORT);
        return;
    }
    switch (type) {
    case TYPE_ESCAPE:
        Route(data + 1, length - 1);
        return;
    case TYPE_CONNECT: {
        if (m_Status == RUDP_STATUS_NEGOTIATING || !m_Accepted)
            return; // only the accepting side answers connect requests
        // The same code means our confirm was probably lost, so it is sent again. A different code
        // is a new connection attempt from the same address, and this connection ends.
        if (Get32(data + 6) != m_ConnectCode) {
            Disconnect(0, RUDP_REASON_OTHER_SIDE_TERMINATED);
            return;
        }
        SendConfirm();
        return;
    }
    case TYPE_CONFIRM:
        ProcessConfirm(data, length);
        return;
    case TYPE_MULTI: {
        if (depth != DEPTH_TOP)
            break; // never nested
        // Each entry is a length byte and that many bytes. Entries of 2 and 1 bytes start at 2 and
        // 5 and leave pos at 7. The loop stops if an entry ends the connection.
        int pos = 2;
        while (pos < length && !Ended()) {
            int n = data[pos];
            // The packets before a broken entry have already been handled; the rest is reported
            // and dropped.
            if (pos + 1 + n > length) {
                Corrupt(data + pos, length - pos, RUDP_CORRUPT_MULTI_OVERRUN);
                return;
            }
            ProcessPacket(data + pos + 1, n, DEPTH_IN_MULTI);
            pos += 1 + n;
        }
        return;
    }
    case TYPE_TERMINATE:
        // A terminate with another connect code belongs to a different connection and is ignored.
        if (Get32(data + 2) != m_ConnectCode)
            return;
        if (length > 7)
            m_OtherSideReason = int(Get16(data + 6));
        // Stops Disconnect from sending a terminate back.
        m_TerminatedByPeer = true;
        Disconnect(0, RUDP_REASON_TERMINATED);
        return;
    case TYPE_KEEPALIVE:
    case TYPE_PORT_ALIVE:
        return;
    case TYPE_CLOCK_SYNC:
    case TYPE_CLOCK_REFLECT:
        if (CRudpManager::Elapsed(m->Now(), m->m_RingEmptyTime) > 1000)
            return;
        if (type == TYPE_CLOCK_SYNC)
            ProcessClockSync(data, length);
        else
            ProcessClockReflect(data, length);
        return;
    case TYPE_UNREACHABLE: {
        uint64_t now = m->Now();
        if (m_UnreachableTime == 0)
            m_UnreachableTime = now;
        // Within the first 5000 ms the notice is answered with remap requests at least 200 ms
        // apart; after that, or when remapping is not allowed, the connection ends. The clock
        // restarts if any other packet arrives in between.
        if (m->m_Params.allowPortRemap && CRudpManager::Elapsed(now, m_UnreachableTime) < kRemapPeriodMs) {
            if (!m_RemapSent || CRudpManager::Elapsed(now, m_LastRemapTime) >= kRemapPaceMs)
                SendRemap();
            return;
        }
        Disconnect(0, RUDP_REASON_UNREACHABLE);
        return;
    }
    case TYPE_REMAP:
        return; // the manager already moved the connection
    case TYPE_ORDERED:
    case TYPE_ORDERED_SHARED: {
        uint16_t seq = uint16_t(Get16(data + 2));
        uint16_t& last = m_OrderedIn[size_t(type - TYPE_ORDERED)];
        uint16_t ahead = uint16_t(seq - last);
        // The 16-bit difference handles wrapping: after 65535, number 2 is 3 ahead and accepted. A
        // repeat gives 0 and an older number a value near 65535, so both are dropped. Skipped
        // packets are not waited for; if they arrive later they count as old.
        if (ahead < 1 || ahead > 29999)
            return;
        last = seq;
        Route(data + 4, length - 4);
        return;
    }
    default:
        break;
    }
    // Reliable packets and acknowledgements inside already delivered reliable data are refused.
    if (type >= TYPE_RELIABLE && type <= TYPE_ACK_ALL + 3 && depth >= DEPTH_RELIABLE) {
        Corrupt(data, length, RUDP_CORRUPT_RELIABLE_DATA);
        return;
    }
    // The remainder by 4 picks the channel for whole and fragment types alike: TYPE_RELIABLE + 6
    // belongs to channel 2.
    if (type >= TYPE_RELIABLE && type < TYPE_ACK_ONE) {
        bool fragment = type >= TYPE_FRAGMENT;
        if (CRudpReliableChannel* ch = Channel((type - TYPE_RELIABLE) % 4))
            ch->OnReliable(data, length, fragment);
        return;
    }
    if (type >= TYPE_ACK_ONE && type <= TYPE_ACK_ALL + 3) {
        bool all = type >= TYPE_ACK_ALL;
        if (CRudpReliableChannel* ch = Channel((type - TYPE_ACK_ONE) % 4)) {
            if (all)
                ch->OnAckAll(Get16(data + 2));
            else
                ch->OnAckOne(Get16(data + 2));
        }
        return;
    }
    if (type == TYPE_GROUP && (depth == DEPTH_TOP || depth == DEPTH_RELIABLE)) {
        int pos = 2;
        while (pos < length && !Ended()) {
            uint32_t n = 0;
            int used = GetVarCount(data + pos, length - pos, &n);
            // Compared against what is left and not added to pos, since a huge count could
            // overflow an int.
            if (used == 0 || n > uint32_t(length - pos - used)) {
                Corrupt(data + pos, length - pos, RUDP_CORRUPT_RELIABLE_DATA);
                return;
            }
            ProcessPacket(data + pos + used, int(n), DEPTH_IN_GROUP);
            pos += used + int(n);
        }
        return;
    }
    // Reached by a multi packet anywhere but at the top, and by a group inside a multi packet or
    // another group.
    if (type == TYPE_GROUP || type == TYPE_MULTI) {
        Corrupt(data, length, RUDP_CORRUPT_RELIABLE_DATA);
        return;
    }
    ++m_Stats.unknownPackets;
    ++m->m_Stats.unknownPackets;
}

// Completes negotiation on the connecting side. A repeated confirm finds the status changed and is
// ignored, so settings cannot change in mid-connection.
void CRudpConnection::ProcessConfirm(const uint8_t* data, int length)
{
    if (m_Status != RUDP_STATUS_NEGOTIATING || Get32(data + 2) != m_ConnectCode)
        return;
    int crcBytes = data[10];
    int method1 = data[11];
    int method2 = data[12];
    // Capped before the conversion, so a huge value stays positive and fails the size test below
    // instead of turning negative.
    int maxRaw = int(std::min<uint32_t>(Get32(data + 13), 0x7FFFFFFF));
    int expansion = 0;
    const CRudpParams& p = m_ManagerP->m_Params;
    if (method1 == 1 || method2 == 1)
        expansion += std::max(p.encryptExpansion1, 0);
    if (method1 == 2 || method2 == 2)
        expansion += std::max(p.encryptExpansion2, 0);
    // At least 32 bytes must be left after checksum and expansion. For a size of 64 with 4
    // checksum bytes, an expansion of 28 is accepted and 29 is refused.
    if (crcBytes > 4 || method1 > 4 || method2 > 4 || maxRaw > p.maxRawPacketSize ||
        maxRaw < kMinRawPacketSize || maxRaw - crcBytes - expansion < kMinRawPacketSize / 2) {
        // Settings we cannot honour: give up instead of talking past each other.
        Disconnect(0, RUDP_REASON_CONNECT_TIMEOUT);
        return;
    }
    m_EncryptCode = Get32(data + 6);
    m_CrcBytes = crcBytes;
    m_EncryptMethod1 = method1;
    m_EncryptMethod2 = method2;
    m_MaxRawPacketSize = maxRaw;
    // The version field is optional: the shortest accepted confirm has 17 bytes and leaves the
    // version at 0.
    m_ProtocolVersion = length > 17 && length >= 21 ? int(Get32(data + 17)) : 0;
    // Needs the code, methods and size set just above. The status changes only afterwards, and
    // before the callback, so that OnConnectComplete can already send.
    SetupScrambling();
    m_Status = RUDP_STATUS_CONNECTED;
    m_LastClockSyncTime = m_ManagerP->Now();
    if (m_HandlerP)
        m_HandlerP->OnConnectComplete(this);
}

// Answers with the sender's own tick, this side's clock and both sides' packet counters. The added
// 1 counts the datagram that will carry this answer.
void CRudpConnection::ProcessClockSync(const uint8_t* data, int)
{
    uint8_t b[40] = {0, TYPE_CLOCK_REFLECT};
    std::memcpy(b + 2, data + 2, 2);
    Put32(b + 4, uint32_t(m_ManagerP->Now()));
    std::memcpy(b + 8, data + 24, 16); // the requester's packet counters
    Put64(b + 24, m_Stats.packetsSent + 1);
    Put64(b + 32, m_Stats.packetsReceived);
    AddToMulti(b, sizeof(b));
}

void CRudpConnection::ProcessClockReflect(const uint8_t* data, int)
{
    uint64_t now = m_ManagerP->Now();
    // Only the low 16 bits of the send time were echoed, so the difference is taken in 16 bits:
    // 65530 echoed at 65546 gives 16. Round trips of 65536 ms or more wrap around.
    uint32_t rtt = uint16_t(uint32_t(now) - Get16(data + 2));
    uint32_t theirTick = Get32(data + 4);
    CRudpClockSync& c = m_Clock;
    bool first = c.roundTripCount == 0;
    c.roundTripSum += rtt;
    ++c.roundTripCount;
    c.roundTripLow = first ? rtt : std::min(c.roundTripLow, rtt);
    c.roundTripHigh = first ? rtt : std::max(c.roundTripHigh, rtt);
    c.roundTripLast = rtt;
    int64_t since = CRudpManager::Elapsed(now, c.offsetSetTime);
    // A short round trip gives the best clock estimate, so slower samples must wait until the
    // current one is old. With 50 ms as reference, 65 is taken at once, 90 only after 120 seconds
    // and 150 only after 240.
    bool take = first || ((rtt <= c.roundTripAtOffset + 20 || since >= 120000) &&
                          (rtt < 2 * c.roundTripAtOffset || since >= 240000));
    if (take) {
        // Assumes the answer took half the round trip: their tick 5000, a round trip of 40 and now
        // 4020 give an offset of 1000. Unsigned arithmetic with a signed result survives clock
        // wrap and negative offsets.
        c.serverTimeOffset = int32_t(theirTick + rtt / 2 - uint32_t(now));
        c.roundTripAtOffset = rtt;
        c.offsetSetTime = now;
    }
}

// --- service ------------------------------------------------------------------------------------

int CRudpConnection::GiveTime()
{
    if (!m_ManagerP || Ended())
        return kMaxWait;
    CHold hold(this);
    CRudpManager* m = m_ManagerP;
    const CRudpParams& p = m->m_Params;
    uint64_t now = m->Now();
    int64_t wait = kMaxWait;
    // Time left of a period that started at since; 0 if it is already over.
    auto until = [&](uint64_t since, int64_t period) {
        int64_t left = period - CRudpManager::Elapsed(now, since);
        return left < 0 ? 0 : left;
    };

    if (m_Status == RUDP_STATUS_NEGOTIATING) {
        if (m_ConnectTimeout > 0 && CRudpManager::Elapsed(now, m_CreateTime) >= m_ConnectTimeout) {
            Disconnect(0, RUDP_REASON_CONNECT_TIMEOUT);
            return kMaxWait;
        }
        // Repeats the request because either it or the confirm may be lost.
        if (!m_ConnectSent || CRudpManager::Elapsed(now, m_LastSendTime) >= p.connectAttemptDelay)
            SendConnectRequest();
        wait = std::min<int64_t>(wait, until(m_LastSendTime, p.connectAttemptDelay));
        if (m_ConnectTimeout > 0)
            wait = std::min<int64_t>(wait, until(m_CreateTime, m_ConnectTimeout));
        return int(std::max<int64_t>(wait, 0));
    }

    // 1. Clock synchronisation.
    if (p.clockSyncDelay > 0) {
        int64_t since = CRudpManager::Elapsed(now, m_LastClockSyncTime);
        uint32_t r = m_Clock.roundTripAtOffset;
        // Synchronises sooner than configured while the round trip is long, or until two samples
        // exist.
        if (since >= p.clockSyncDelay || (r > 3000 && since >= 2000) || (r > 1000 && since >= 5000) ||
            (m_Clock.roundTripCount < 2 && since >= 10000)) {
            uint8_t b[40] = {0, TYPE_CLOCK_SYNC};
            // Only the low 16 bits of the clock are sent; ProcessClockReflect needs no more to
            // measure the round trip.
            Put16(b + 2, uint32_t(now));
            uint32_t avg = m_Clock.roundTripCount ? m_Clock.roundTripSum / m_Clock.roundTripCount : 0;
            Put32(b + 4, m_Clock.roundTripAtOffset);
            Put32(b + 8, avg);
            Put32(b + 12, m_Clock.roundTripLow);
            Put32(b + 16, m_Clock.roundTripHigh);
            Put32(b + 20, m_Clock.roundTripLast);
            Put64(b + 24, m_Stats.packetsSent + 1);
            Put64(b + 32, m_Stats.packetsReceived);
            m_LastClockSyncTime = now;
            AddToMulti(b, sizeof(b));
        }
        wait = std::min<int64_t>(wait, until(m_LastClockSyncTime, p.clockSyncDelay));
    }
    // 2. Reliable channels.
    for (auto& ch : m_Channels) {
        // A channel's work can lead to a callback that ends the connection, so this is checked
        // again for each one.
        if (!ch || Ended())
            continue;
        wait = std::min<int64_t>(wait, ch->GiveTime());
    }
    if (Ended())
        return kMaxWait;
    // More unsent reliable data than allowed means the other side is not keeping up, and the
    // connection is ended so the queue cannot grow without limit.
    if (p.reliableOverflowBytes > 0 && ReliableBytesPending() >= uint64_t(p.reliableOverflowBytes)) {
        Disconnect(0, RUDP_REASON_RELIABLE_OVERFLOW);
        return kMaxWait;
    }
    // The channels may have filled the multi-packet buffer after the first reading, so its age
    // needs a fresh time.
    now = m->Now();
    // 3. The multi-packet buffer's hold time.
    if (m_MultiCount > 0) {
        // m_MultiPassed marks acknowledgements that a large packet overtook; they leave now,
        // whatever their age.
        if (m_MultiPassed || CRudpManager::Elapsed(now, m_MultiStartTime) >= p.maxDataHoldTime)
            FlushMulti();
        else
            wait = std::min<int64_t>(wait, until(m_MultiStartTime, p.maxDataHoldTime));
    }
    // 4. Keep-alive.
    if (p.keepAliveDelay > 0) {
        // Comes after the flush, which updates m_LastSendTime, so no keep-alive is sent when data
        // has just gone out.
        if (CRudpManager::Elapsed(now, m_LastSendTime) >= p.keepAliveDelay) {
            uint8_t b[2] = {0, TYPE_KEEPALIVE};
            SendProtected(b, 2);
        }
        wait = std::min<int64_t>(wait, until(m_LastSendTime, p.keepAliveDelay));
    }
    // 5. Port-alive.
    if (p.portAliveDelay > 0) {
        if (CRudpManager::Elapsed(now, m_LastPortAliveTime) >= p.portAliveDelay) {
            uint8_t b[2] = {0, TYPE_PORT_ALIVE};
            m_LastPortAliveTime = now;
            // Sent raw and flagged, so the manager can treat it differently from ordinary
            // datagrams.
            SendRaw(b, 2, true);
        }
        wait = std::min<int64_t>(wait, until(m_LastPortAliveTime, p.portAliveDelay));
    }
    // 6. A pending disconnect ends once the reliable data is through or the linger is over.
    if (m_Status == RUDP_STATUS_DISCONNECT_PENDING) {
        if (CRudpManager::Elapsed(now, m_DisconnectPendingTime) >= m_LingerMs || ReliableBytesPending() == 0) {
            // A linger of 0 makes this call final, and the reason stored by the first Disconnect
            // is passed on unchanged.
            Disconnect(0, m_DisconnectReason);
            return kMaxWait;
        }
        wait = std::min<int64_t>(wait, until(m_DisconnectPendingTime, m_LingerMs));
    }
    // 7. Silence.
    if (p.noDataTimeout > 0) {
        // Any arriving datagram resets this, even a corrupt one, because OnDatagram notes the time
        // before it checks the contents.
        if (CRudpManager::Elapsed(now, m_LastReceiveTime) >= p.noDataTimeout) {
            Disconnect(0, RUDP_REASON_NO_DATA);
            return kMaxWait;
        }
        wait = std::min<int64_t>(wait, until(m_LastReceiveTime, p.noDataTimeout));
    }
    return int(std::clamp<int64_t>(wait, 0, kMaxWait));
}
