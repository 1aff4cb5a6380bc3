// Reference-counted byte holders for queued reliable data, recycled through the manager's pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CRudpPacketPool;

class CRudpPacket
{
public:
    void AddRef() { ++m_RefCount; }
    void Release();
    uint8_t* Data() { return m_Data.data(); }
    int Capacity() const { return int(m_Data.size()); }

private:
    friend class CRudpPacketPool;
    explicit CRudpPacket(int capacity) : m_Data(size_t(capacity)) {}
    std::vector<uint8_t> m_Data;
    int m_RefCount = 1;
    CRudpPacketPool* m_PoolP = nullptr; // set while the pool may take it back
};

// Packets of the pool's size are kept for reuse (up to a limit); others are made one by one.
class CRudpPacketPool
{
public:
    CRudpPacketPool(int packetSize, int maxKept, int initial);
    ~CRudpPacketPool();
    CRudpPacketPool(const CRudpPacketPool&) = delete;
    CRudpPacketPool& operator=(const CRudpPacketPool&) = delete;

    // A packet holding at least size bytes, with one reference.
    CRudpPacket* Get(int size);
    int Kept() const { return int(m_Free.size()); }
    int Outstanding() const { return m_Outstanding; }

private:
    friend class CRudpPacket;
    void GiveBack(CRudpPacket* p);
    int m_PacketSize;
    int m_MaxKept;
    int m_Outstanding = 0;
    std::vector<CRudpPacket*> m_Free;
};
