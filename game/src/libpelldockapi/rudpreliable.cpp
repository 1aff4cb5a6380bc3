/*
 * Carries one channel of ordered, acknowledged data over a connection. Send collects small packets
 * into groups and queues the rest; GiveTime cuts the queue into numbered slots as the congestion
 * window allows, sends them through the connection's multi-packet buffer and resends those left
 * unacknowledged. Incoming acks free slots, adjust the window and clear m_NextService so that the
 * next GiveTime runs in full. OnReliable restores the order of received packets, rebuilds
 * fragments and answers with acks. Sending or delivering can end the connection, so Ended() is
 * checked before channel work continues.
 */
#include "libpelldockapi/rudpreliable.h"

#include "libpelldockapi/rudpconnection.h"
#include "libpelldockapi/rudpmanager.h"
#include "libpelldockapi/rudppacket.h"
#include "libpelldockapi/rudpwire.h"

#include <algorithm>
#include <climits>
#include <cstring>

using namespace rudpwire;

namespace {
// Ten minutes in milliseconds: the ceiling on the wait GiveTime reports, and its answer once the
// connection has ended or has no manager.
constexpr int kMaxWait = 600000;
}

CRudpReliableChannel::CRudpReliableChannel(CRudpConnection* connectionP, int channel, const CRudpChannelConfig& config)
    : m_ConnectionP(connectionP), m_Channel(channel), m_Config(config), m_Pool(connectionP->m_ManagerP->m_Pool)
{
    CRudpChannelConfig& c = m_Config;
    c.maxOutstandingPackets = std::clamp(c.maxOutstandingPackets, 1, 30000);
    // Sequences are rebuilt from 16 bits within 30000 of the expected one.
    c.maxInstandingPackets = std::clamp(c.maxInstandingPackets, 1, 29999);
    c.maxOutstandingBytes = std::max(c.maxOutstandingBytes, 1);
    c.resendDelayCap = std::max(c.resendDelayCap, 1);

    int maxRaw = connectionP->m_MaxRawPacketSize;
    // m_P is the payload of one slot: the chosen size less the connection's own overhead and the
    // 4-byte reliable header. With maxRaw 512, a payload room of 510 and fragmentSize 256, that is
    // 256 - 2 - 4 = 250.
    int size = (c.fragmentSize <= 0 || c.fragmentSize > maxRaw) ? maxRaw : c.fragmentSize;
    m_P = size - (maxRaw - connectionP->PayloadRoom()) - 4;
    if (c.trickleSize > 0)
        m_P = std::min(m_P, c.trickleSize);
    // The floor keeps the first fragment's m_P - 4 bytes positive, so cutting a packet makes
    // progress.
    m_P = std::max(m_P, 8);
    m_GroupLimit = c.groupSmallPackets ? m_P - 5 : INT_MAX;
    int64_t P = m_P;
    m_Wmin = std::max<int64_t>(P, c.congestionWindowMinimum);
    // Starting window in bytes: m_P 500 gives min(2000, 4380) = 2000, m_P 1460 gives min(5840,
    // 4380) = 4380; a larger configured minimum wins.
    m_W0 = std::max(std::min(4 * P, std::max<int64_t>(2 * P, 4380)), m_Wmin);
    m_W = m_Largest = m_W0;
    // Slow-start threshold, at first the most that can be in flight: with m_P 500 and the default
    // limits, min(204800, 500 * 400) = 200000.
    m_S = std::min<int64_t>(c.maxOutstandingBytes, P * c.maxOutstandingPackets);
    m_SendRing.resize(size_t(c.maxOutstandingPackets));
    m_ReceiveRing.resize(size_t(c.maxInstandingPackets));
}

// A packet partly cut into slots is referenced by the queue and by each of those slots, so every
// holder drops its own reference.
CRudpReliableChannel::~CRudpReliableChannel()
{
    if (m_Group)
        m_Group->Release();
    for (Queued& q : m_Queue)
        q.packet->Release();
    for (SendSlot& s : m_SendRing)
        ReleaseSlot(s);
}

uint64_t CRudpReliableChannel::Now() const
{
    CRudpManager* m = m_ConnectionP->m_ManagerP;
    return m ? m->Now() : 0;
}

void CRudpReliableChannel::ReleaseSlot(SendSlot& slot)
{
    if (slot.packet)
        slot.packet->Release();
    slot = SendSlot{};
}

// Rebuilds a full sequence from its low 16 bits, taking the candidate close to reference.
// Reference 65530 and value 5 first give 5, which is too far below, so the result is 65541. Near
// the start it can be negative (reference 10, value 65530 gives -6), which callers must reject.
int64_t CRudpReliableChannel::NearestSequence(int64_t reference, uint32_t value)
{
    int64_t s = (reference & ~int64_t(0xFFFF)) | int64_t(value & 0xFFFF);
    if (s < reference - 30000)
        s += 0x10000;
    else if (s > reference + 30000)
        s -= 0x10000;
    return s;
}

uint64_t CRudpReliableChannel::PendingBytes() const
{
    // FillRing moves bytes from m_QueuedBytes to m_InFlight as it cuts slots, so none is counted
    // twice. An open group counts with its header and length prefixes.
    return uint64_t(m_QueuedBytes + m_InFlight + m_GroupUsed);
}

// --- sending ------------------------------------------------------------------------------------

void CRudpReliableChannel::QueuePacket(const uint8_t* data, int length)
{
    CRudpPacket* p = m_Pool->Get(length);
    std::memcpy(p->Data(), data, size_t(length));
    m_Queue.push_back({p, length});
    m_QueuedBytes += length;
}

// Moves the open group to the queue, which takes over its reference. The members are cleared
// first, so the group is no longer open while its bytes are queued.
void CRudpReliableChannel::CloseGroup()
{
    if (!m_Group)
        return;
    CRudpPacket* g = m_Group;
    m_Group = nullptr;
    int used = m_GroupUsed;
    m_GroupUsed = 0;
    if (m_GroupCount == 1) {
        // A group of one travels as that packet alone.
        uint32_t n = 0;
        int at = 2 + GetVarCount(g->Data() + 2, used - 2, &n);
        QueuePacket(g->Data() + at, int(n));
        g->Release();
    } else {
        m_Queue.push_back({g, used});
        m_QueuedBytes += used;
    }
    m_GroupCount = 0;
}

bool CRudpReliableChannel::Send(const uint8_t* data, int length)
{
    if (length <= 0)
        return false;
    // Lets the next GiveTime look at the new data at once; when data is already waiting, the
    // wake-up time set earlier stands.
    if (m_Queue.empty() && !m_Group)
        m_NextService = 0;
    if (length > m_GroupLimit) {
        // The group holds older packets, so it has to enter the queue ahead of this one to keep
        // the order.
        CloseGroup();
        QueuePacket(data, length);
    } else {
        // Three bytes are reserved for the length prefix. With m_P 500 and 400 used, a packet of
        // 97 still fits, while one of 98 closes the group.
        if (m_Group && m_P - m_GroupUsed < length + 3)
            CloseGroup();
        if (!m_Group) {
            m_Group = m_Pool->Get(m_P);
            m_Group->Data()[0] = 0;
            m_Group->Data()[1] = TYPE_GROUP;
            m_GroupUsed = 2;
            m_GroupCount = 0;
        }
        m_GroupUsed += PutVarCount(m_Group->Data() + m_GroupUsed, uint32_t(length));
        std::memcpy(m_Group->Data() + m_GroupUsed, data, size_t(length));
        m_GroupUsed += length;
        ++m_GroupCount;
    }
    if (m_Config.processOnSend)
        GiveTime();
    return true;
}

// Cuts packets from the queue into ring slots until the ring is full, the data runs out or the
// budget is spent. The budget is checked after each cut, so the last slot may exceed it. Keeping
// fewer sequences outstanding than the ring has slots ensures that the slot being overwritten is
// free.
void CRudpReliableChannel::FillRing(int64_t& budget)
{
    int64_t ring = int64_t(m_SendRing.size());
    while (int64_t(m_NextSequence - m_OldestUnacknowledged) < ring) {
        // The open group is taken only when the queue is empty, so small packets go on gathering
        // while older data waits.
        if (m_Queue.empty())
            CloseGroup();
        if (m_Queue.empty())
            break;
        Queued& head = m_Queue.front();
        SendSlot& slot = m_SendRing[m_NextSequence % m_SendRing.size()];
        // A packet of 1200 with m_P 500 becomes 496, 500 and 204 bytes; the first piece is shorter
        // because it also carries the 4-byte total.
        bool split = head.length > m_P;
        int remaining = head.length - m_HeadOffset;
        int length = std::min(m_P, remaining);
        if (split && m_HeadOffset == 0)
            length = m_P - 4; // room for the total length
        // Slots share the packet's bytes. The queue drops its reference with the last piece, and
        // the packet lives on until its last slot is released.
        head.packet->AddRef();
        slot = SendSlot{};
        slot.packet = head.packet;
        slot.offset = m_HeadOffset;
        slot.length = length;
        slot.total = head.length;
        slot.fragment = split;
        if (m_HeadOffset + length >= head.length) {
            head.packet->Release();
            m_Queue.pop_front();
            m_HeadOffset = 0;
        } else {
            m_HeadOffset += length;
        }
        m_InFlight += length;
        m_QueuedBytes -= length;
        ++m_NextSequence;
        budget -= length;
        if (budget <= 0)
            break;
    }
}

void CRudpReliableChannel::SendSlotNow(uint64_t sequence, SendSlot& slot)
{
    std::vector<uint8_t> own;
    // When scrambling goes through the handler, the bytes are built in a local buffer, so a nested
    // send on this channel cannot overwrite them in the shared m_Out.
    std::vector<uint8_t>& out = m_ConnectionP->ScramblesThroughHandler() ? own : m_Out;
    out.resize(size_t(slot.length) + 8);
    out[0] = 0;
    out[1] = uint8_t((slot.fragment ? TYPE_FRAGMENT : TYPE_RELIABLE) + m_Channel);
    Put16(out.data() + 2, uint32_t(sequence));
    size_t at = 4;
    if (slot.fragment && slot.offset == 0) {
        Put32(out.data() + 4, uint32_t(slot.total));
        at = 8;
    }
    std::memcpy(out.data() + at, slot.packet->Data() + slot.offset, size_t(slot.length));
    m_ConnectionP->AddToMulti(out.data(), int(at) + slot.length);
}

// Runs one send round and returns the milliseconds until the channel wants service again. It first
// collects the due slots, filling the ring with new data where the window has room, then sends
// them in sequence order.
int CRudpReliableChannel::GiveTime()
{
    CRudpManager* m = m_ConnectionP->m_ManagerP;
    if (!m)
        return kMaxWait;
    uint64_t now = m->Now();
    if (m_NextService > now)
        return int(std::min<uint64_t>(m_NextService - now, kMaxWait));
    int64_t trickleLeft = kMaxWait;
    // Trickling spaces out the rounds: with a rate of 100 and the last send 40 ms ago, the caller
    // is told to wait 60. An m_LastSend of 0 means nothing has been sent yet.
    if (m_Config.trickleRate > 0 && m_LastSend != 0) {
        int64_t since = CRudpManager::Elapsed(now, m_LastSend);
        if (since < m_Config.trickleRate)
            return int(m_Config.trickleRate - since);
        trickleLeft = m_Config.trickleRate;
    }
    // Resend delay from the average round trip: with the default settings and m_R 200 it is 300 +
    // 125 * 200 / 100 = 550 ms.
    int64_t D = std::min<int64_t>(m_Config.resendDelayAdjust + m_Config.resendDelayPercent * m_R / 100,
                                  m_Config.resendDelayCap);
    int64_t wait = kMaxWait;
    if (m_NextSequence != m_OldestUnacknowledged || !m_Queue.empty() || m_Group) {
        int64_t full = std::min<int64_t>(m_W, m_Config.maxOutstandingBytes);
        // B is the window room left and F the bytes sent too recently to resend. Slots already
        // sent are charged to B even when it is used up, since the window may have shrunk after
        // they went out; an unsent slot then ends the walk.
        int64_t B = full;
        int64_t F = 0;
        std::vector<uint64_t> due;
        for (uint64_t seq = m_OldestUnacknowledged;; ++seq) {
            if (seq == m_NextSequence) {
                if (B <= 0)
                    break;
                int64_t budget = B; // the walk below charges the new slots to B
                FillRing(budget);
                if (seq == m_NextSequence)
                    break;
            }
            SendSlot& slot = m_SendRing[seq % m_SendRing.size()];
            if (!slot.packet)
                continue;
            if (!slot.sent && B <= 0)
                break;
            B -= slot.length;
            int64_t age = slot.sent ? CRudpManager::Elapsed(now, slot.lastSend) : INT64_MAX;
            if (age < D) {
                F += slot.length;
                wait = std::min(wait, D - age);
            } else {
                due.push_back(seq);
            }
        }
        int64_t roundBytes = 0;
        size_t sentCount = 0;
        for (uint64_t seq : due) {
            if (roundBytes >= full)
                break;
            SendSlot& slot = m_SendRing[seq % m_SendRing.size()];
            if (slot.sent) {
                // Age counts from the first send, so resending does not postpone the timeout.
                int timeout = m->m_Params.oldestUnacknowledgedTimeout;
                if (timeout > 0 && CRudpManager::Elapsed(now, slot.firstSend) > timeout) {
                    m_ConnectionP->Disconnect(0, RUDP_REASON_RELIABLE_TIMEOUT);
                    return kMaxWait;
                }
                // A timeout restarts from the initial window: with F 8000 and m_P 500 the
                // threshold becomes 4000. A single loss costs a third of the window, 6000 becoming
                // 4000, and growth goes on from there at the slow rate.
                if (slot.lastSend >= m_LastAckedFirstSend) {
                    // Nothing sent later got through: a timeout.
                    m_S = std::max<int64_t>(F / 2, 2 * int64_t(m_P));
                    m_W = m_W0;
                    m_R = std::min<int64_t>(m_R + 100, m_Config.resendDelayCap);
                    ++m_TimeoutResends;
                } else {
                    // A later packet was acknowledged first: this one was lost.
                    m_W = std::max<int64_t>(m_W * 2 / 3, m_Wmin);
                    m_S = m_W;
                    ++m_AcceleratedResends;
                }
                // The window has just shrunk, so the round may stop before the remaining due
                // slots.
                full = std::min<int64_t>(m_W, m_Config.maxOutstandingBytes);
                ++m_ConnectionP->m_Stats.resends;
            } else {
                slot.firstSend = now;
                slot.sent = true;
            }
            slot.lastSend = now;
            m_LastSend = now;
            F += slot.length;
            roundBytes += slot.length;
            ++sentCount;
            SendSlotNow(seq, slot);
            if (m_ConnectionP->Ended())
                return kMaxWait;
            if (m_Config.trickleSize > 0 && roundBytes >= m_Config.trickleSize)
                break;
        }
        if (sentCount < due.size())
            wait = 0; // more is due than this round could carry
        else if (!due.empty())
            wait = std::min(wait, D);
        // AckSlot enlarges the window only after a round that filled it, so a sender with little
        // data does not inflate it.
        m_WindowFull = F >= full;
    } else {
        // With nothing outstanding the window returns to its initial size, while the threshold
        // keeps the largest window reached, so slow start can climb back quickly.
        m_W = m_W0;
        m_S = m_Largest;
    }
    wait = std::max<int64_t>(0, std::min(wait, trickleLeft));
    m_NextService = now + uint64_t(wait);
    return int(wait);
}

// --- acknowledgements ---------------------------------------------------------------------------

void CRudpReliableChannel::AckSlot(uint64_t sequence)
{
    if (sequence < m_OldestUnacknowledged || sequence >= m_NextSequence)
        return;
    SendSlot& slot = m_SendRing[sequence % m_SendRing.size()];
    if (!slot.packet || !slot.sent)
        return;
    uint64_t now = Now();
    m_NextService = 0;
    if (m_WindowFull) {
        // Below the threshold each ack adds a whole m_P. Above it the step is m_P * m_P / m_W, so
        // 500 and a window of 10000 add 25 bytes, about one packet per window.
        if (m_W < m_S)
            m_W += m_P;
        else
            m_W += std::max<int64_t>(int64_t(m_P) * m_P / m_W, 1);
        m_Largest = std::max(m_Largest, m_W);
    }
    // The new sample weighs one quarter: 100 ms against an average of 200 gives 175.
    if (slot.firstSend == slot.lastSend) // only a packet sent once measures the round trip
        m_R = std::min<int64_t>((CRudpManager::Elapsed(now, slot.firstSend) + 3 * m_R) / 4, m_Config.resendDelayCap);
    m_LastAckedFirstSend = slot.firstSend;
    m_InFlight -= slot.length;
    ReleaseSlot(slot);
    // Acks can leave holes: with 5, 6 and 7 outstanding, an ack of 6 moves nothing, and a
    // following ack of 5 moves the oldest to 7.
    while (m_OldestUnacknowledged < m_NextSequence && !m_SendRing[m_OldestUnacknowledged % m_SendRing.size()].packet)
        ++m_OldestUnacknowledged;
}

void CRudpReliableChannel::OnAckOne(uint32_t sequence16)
{
    int64_t seq = NearestSequence(int64_t(m_NextSequence), sequence16);
    if (seq >= int64_t(m_NextSequence))
        seq -= 0x10000; // the latest sequence not above the next one
    if (seq < 0)
        return;
    AckSlot(uint64_t(seq));
}

void CRudpReliableChannel::OnAckAll(uint32_t sequence16)
{
    int64_t seq = NearestSequence(int64_t(m_NextSequence), sequence16);
    if (seq >= int64_t(m_NextSequence))
        seq -= 0x10000;
    if (seq < 0)
        return;
    // A cumulative ack below the oldest outstanding sequence brings nothing new. OnReliable sends
    // such a repeat for a duplicate, a sign of resending too early, so the average rises; 400 more
    // lengthens the delay by 500 ms at 125 percent, up to the cap.
    if (uint64_t(seq) < m_OldestUnacknowledged)
        m_R = std::min<int64_t>(m_R + 400, m_Config.resendDelayCap);
    for (uint64_t s = m_OldestUnacknowledged; s <= uint64_t(seq) && s < m_NextSequence; ++s)
        AckSlot(s);
}

void CRudpReliableChannel::SendAck(bool all, uint32_t sequence16)
{
    uint8_t b[4] = {0, uint8_t((all ? TYPE_ACK_ALL : TYPE_ACK_ONE) + m_Channel)};
    Put16(b + 2, sequence16);
    CRudpConnection& c = *m_ConnectionP;
    // Offset of this channel's cumulative ack within the multi-packet buffer, or -1. While one
    // waits there, a newer one overwrites its sequence instead of adding 4 bytes; a single ack
    // ends that reuse.
    int& buffered = c.m_MultiAckAll[size_t(m_Channel)];
    if (!all) {
        buffered = -1;
        c.AddToMulti(b, 4);
        return;
    }
    if (m_Config.ackDeduping && buffered >= 0) {
        Put16(c.m_Multi.data() + buffered + 2, sequence16);
        return;
    }
    c.AddToMulti(b, 4);
    // Remember where it sits while it waits in the multi-packet buffer.
    if (c.m_MultiCount > 0 && c.m_Multi.size() >= 4 && std::memcmp(c.m_Multi.data() + c.m_Multi.size() - 4, b, 4) == 0)
        buffered = int(c.m_Multi.size()) - 4;
    else
        buffered = -1;
}

// --- receiving ----------------------------------------------------------------------------------

void CRudpReliableChannel::Deliver(int kind, uint8_t* payload, int length)
{
    CRudpConnection& c = *m_ConnectionP;
    if (kind == 0) {
        c.ProcessPacket(payload, length, CRudpConnection::DEPTH_RELIABLE);
        return;
    }
    int at = 0;
    if (!m_Reassembling) {
        // The first fragment of a packet announces its whole length.
        uint32_t total = length >= 4 ? Get32(payload) : 0;
        if (length < 4 || total == 0 || total < uint32_t(length - 4) || total > kMaxReassembly) {
            c.Corrupt(payload, length, RUDP_CORRUPT_RELIABLE_DATA);
            c.Disconnect(0, RUDP_REASON_CORRUPT_STREAM);
            return;
        }
        m_Reassembly.assign(total, 0);
        m_ReassemblyTotal = total;
        m_ReassemblyHave = 0;
        m_Reassembling = true;
        at = 4;
    }
    // Bytes beyond the announced total are dropped, so the copy stays inside the buffer.
    uint32_t n = std::min<uint32_t>(uint32_t(length - at), m_ReassemblyTotal - m_ReassemblyHave);
    std::memcpy(m_Reassembly.data() + m_ReassemblyHave, payload + at, n);
    m_ReassemblyHave += n;
    if (m_ReassemblyHave == m_ReassemblyTotal) {
        // The buffer is swapped out and the state cleared before processing, so code reached from
        // ProcessPacket finds no reassembly under way.
        std::vector<uint8_t> whole;
        whole.swap(m_Reassembly);
        m_Reassembling = false;
        m_ReassemblyTotal = m_ReassemblyHave = 0;
        c.ProcessPacket(whole.data(), int(whole.size()), CRudpConnection::DEPTH_RELIABLE);
    }
}

void CRudpReliableChannel::OnReliable(uint8_t* data, int length, bool fragment)
{
    CRudpConnection& c = *m_ConnectionP;
    if (length <= 4) {
        c.Corrupt(data, length, RUDP_CORRUPT_RELIABLE_HEADER_ONLY);
        return;
    }
    uint32_t v = Get16(data + 2);
    int64_t seq = NearestSequence(int64_t(m_Expected), v);
    int64_t window = int64_t(m_ReceiveRing.size());
    if (seq < 0 || seq >= int64_t(m_Expected) + window)
        return; // outside the window: the sender's resend brings it again
    int kind = fragment ? 1 : 0;
    auto countDuplicate = [&] {
        ++m_Duplicates;
        ++c.m_Stats.duplicates;
        if (c.m_ManagerP)
            ++c.m_ManagerP->m_Stats.duplicates;
    };
    // A duplicate is not delivered, but it still reaches the ack below, because the earlier ack
    // may have been lost.
    if (uint64_t(seq) < m_Expected) {
        countDuplicate();
    } else if (uint64_t(seq) == m_Expected) {
        // Advanced before delivery, so code reached from Deliver sees this sequence as taken.
        ++m_Expected;
        Deliver(kind, data + 4, length - 4);
        while (!c.Ended()) {
            ReceiveSlot& next = m_ReceiveRing[m_Expected % m_ReceiveRing.size()];
            if (next.kind < 0)
                break;
            ReceiveSlot held = std::move(next);
            next = ReceiveSlot{};
            ++m_Expected;
            // Kind 2 marks a packet delivered on arrival; its slot only lets m_Expected move past
            // it.
            if (held.kind != 2)
                Deliver(held.kind, held.data.data(), int(held.data.size()));
        }
    } else {
        ReceiveSlot& slot = m_ReceiveRing[uint64_t(seq) % m_ReceiveRing.size()];
        if (slot.kind >= 0) {
            countDuplicate();
        } else {
            slot.data.assign(data + 4, data + length);
            slot.kind = kind;
            // Only whole packets may be delivered early; fragments wait for their turn. The mark
            // is set first, so a repeat counts as a duplicate.
            if (m_Config.outOfOrderDelivery && kind == 0) {
                slot.kind = 2;
                Deliver(0, slot.data.data(), int(slot.data.size()));
            }
        }
    }
    if (c.Ended())
        return;
    // If 10 is expected and 12 arrives, 12 is acknowledged alone. Then 10 brings a cumulative ack
    // of 10, and 11 also releases the held 12, so the ack covers 12.
    if (seq >= int64_t(m_Expected))
        SendAck(false, v);
    else
        SendAck(true, uint32_t(m_Expected - 1) & 0xFFFF);
}

void CRudpReliableChannel::GetStatus(CRudpChannelStatus* s)
{
    s->totalPendingBytes = int64_t(PendingBytes());
    // The open group counts as one queued packet, but its bytes appear only in totalPendingBytes.
    s->queuedPackets = int32_t(m_Queue.size()) + (m_Group ? 1 : 0);
    s->queuedBytes = m_QueuedBytes;
    s->incomingTotalBytes = m_ReassemblyTotal;
    s->incomingProgressBytes = m_ReassemblyHave;
    s->oldestUnacknowledgedAge = 0;
    if (m_OldestUnacknowledged < m_NextSequence) {
        const SendSlot& slot = m_SendRing[m_OldestUnacknowledged % m_SendRing.size()];
        if (slot.packet && slot.sent)
            s->oldestUnacknowledgedAge = int32_t(CRudpManager::Elapsed(Now(), slot.firstSend));
    }
    s->duplicatePackets = m_Duplicates;
    s->resentPacketsAccelerated = m_AcceleratedResends;
    s->resentPacketsTimedOut = m_TimeoutResends;
    s->congestionSlowStartThreshold = m_S;
    s->congestionWindow = m_W;
    s->averageRoundTrip = int32_t(m_R);
}
