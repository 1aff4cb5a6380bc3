/*
 * Recycles reference-counted byte buffers: the last Release gives a packet back to the pool that
 * issued it, or deletes it when none is set. Packets point at their pool without owning it, so the
 * pool must outlive them.
 */
#include "libpelldockapi/rudppacket.h"

#include <algorithm>

void CRudpPacket::Release()
{
    if (--m_RefCount > 0)
        return;
    if (m_PoolP)
        m_PoolP->GiveBack(this);
    else
        delete this;
}

CRudpPacketPool::CRudpPacketPool(int packetSize, int maxKept, int initial)
    : m_PacketSize(std::max(packetSize, 1)), m_MaxKept(std::max(maxKept, 0))
{
    for (int i = 0; i < std::min(initial, m_MaxKept); ++i)
        m_Free.push_back(new CRudpPacket(m_PacketSize));
}

CRudpPacketPool::~CRudpPacketPool()
{
    for (CRudpPacket* p : m_Free)
        delete p;
}

CRudpPacket* CRudpPacketPool::Get(int size)
{
    // Leaves m_PoolP null, so the last Release deletes the packet and m_Outstanding stays
    // untouched.
    if (size > m_PacketSize)
        return new CRudpPacket(size);
    CRudpPacket* p;
    if (!m_Free.empty()) {
        p = m_Free.back();
        m_Free.pop_back();
        p->m_RefCount = 1;
    } else {
        p = new CRudpPacket(m_PacketSize);
    }
    p->m_PoolP = this;
    ++m_Outstanding;
    return p;
}

void CRudpPacketPool::GiveBack(CRudpPacket* p)
{
    --m_Outstanding;
    p->m_PoolP = nullptr;
    if (int(m_Free.size()) < m_MaxKept)
        m_Free.push_back(p);
    else
        delete p;
}
