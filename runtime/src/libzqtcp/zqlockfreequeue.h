// CZQLockFreeQueue: a queue that many threads fill and one thread at a time empties, without a lock.
//
// Every shared link is a {node index, count} pair packed into one 64-bit word and changed by one
// compare-and-swap; the count moves on with every successful swap, so a node that was dequeued and
// reused cannot pass for the one read earlier. Nodes live in chunks that are only ever added while
// the queue lives, so an index read by a slow thread always names valid memory; dequeued nodes go
// to a free list of their own and back to the heap only with the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

template <class T>
class CZQLockFreeQueue
{
public:
    CZQLockFreeQueue()
    {
        const uint32_t dummy = NewNode();
        Node(dummy).m_Next.store(Pack(NIL, 0));
        m_Head.store(Pack(dummy, 0));
        m_Tail.store(Pack(dummy, 0));
        m_Free.store(Pack(NIL, 0));
    }
    ~CZQLockFreeQueue()
    {
        for (std::atomic<NodeT*>& chunk : m_Chunks)
            delete[] chunk.load();
    }
    CZQLockFreeQueue(const CZQLockFreeQueue&) = delete;
    CZQLockFreeQueue& operator=(const CZQLockFreeQueue&) = delete;

    // Any thread. False only when no node could be had (the queue holds MAX_NODES already).
    bool Enqueue(const T& value)
    {
        uint32_t index = PopFree();
        if (index == NIL)
            index = NewNode();
        if (index == NIL)
            return false;
        NodeT& node = Node(index);
        node.m_Value = value;
        // Every write of a link moves its count on, so a thread that read this node's link in an
        // earlier life cannot swap it.
        Relink(node, NIL);
        for (;;) {
            const uint64_t tail = m_Tail.load(std::memory_order_acquire);
            const uint64_t next = Node(Index(tail)).m_Next.load(std::memory_order_acquire);
            if (tail != m_Tail.load(std::memory_order_acquire))
                continue;
            if (Index(next) != NIL) {
                // The tail lags behind: help it on.
                uint64_t expected = tail;
                m_Tail.compare_exchange_weak(expected, Pack(Index(next), Count(tail) + 1), std::memory_order_acq_rel);
                continue;
            }
            uint64_t expected = next;
            if (Node(Index(tail)).m_Next.compare_exchange_weak(expected, Pack(index, Count(next) + 1),
                                                               std::memory_order_acq_rel)) {
                uint64_t expectedTail = tail;
                // May fail when another thread already advanced it.
                m_Tail.compare_exchange_strong(expectedTail, Pack(index, Count(tail) + 1), std::memory_order_acq_rel);
                return true;
            }
        }
    }

    // One consumer at a time. False when the queue is empty.
    bool Dequeue(T& valueOut)
    {
        for (;;) {
            const uint64_t head = m_Head.load(std::memory_order_acquire);
            const uint64_t tail = m_Tail.load(std::memory_order_acquire);
            const uint64_t next = Node(Index(head)).m_Next.load(std::memory_order_acquire);
            if (head != m_Head.load(std::memory_order_acquire))
                continue;
            if (Index(head) == Index(tail)) {
                if (Index(next) == NIL)
                    return false;
                uint64_t expected = tail;
                m_Tail.compare_exchange_weak(expected, Pack(Index(next), Count(tail) + 1), std::memory_order_acq_rel);
                continue;
            }
            T value = Node(Index(next)).m_Value;
            uint64_t expected = head;
            if (m_Head.compare_exchange_weak(expected, Pack(Index(next), Count(head) + 1),
                                             std::memory_order_acq_rel)) {
                PushFree(Index(head));
                valueOut = value;
                return true;
            }
        }
    }

    // Any thread; a snapshot: true when nothing was queued at the moment of looking.
    bool IsEmpty()
    {
        const uint64_t head = m_Head.load(std::memory_order_acquire);
        return Index(Node(Index(head)).m_Next.load(std::memory_order_acquire)) == NIL;
    }

    // Nodes the queue can hold at once (with its dummy node).
    static constexpr uint32_t CHUNK_NODES = 256;
    static constexpr uint32_t MAX_CHUNKS = 1024;
    static constexpr uint32_t MAX_NODES = CHUNK_NODES * MAX_CHUNKS;

private:
    static constexpr uint32_t NIL = 0xFFFFFFFFu;

    struct NodeT
    {
        // The next node in the queue, or the next free node while on the free list.
        std::atomic<uint64_t> m_Next{0};
        T m_Value{};
    };

    static uint64_t Pack(uint32_t index, uint32_t count) { return (uint64_t(count) << 32) | index; }
    static uint32_t Index(uint64_t link) { return uint32_t(link); }
    static uint32_t Count(uint64_t link) { return uint32_t(link >> 32); }

    NodeT& Node(uint32_t index) { return m_Chunks[index / CHUNK_NODES].load(std::memory_order_acquire)[index % CHUNK_NODES]; }

    static void Relink(NodeT& node, uint32_t next)
    {
        const uint64_t old = node.m_Next.load(std::memory_order_relaxed);
        node.m_Next.store(Pack(next, Count(old) + 1), std::memory_order_release);
    }

    // A node that was never used; NIL when the queue is full.
    uint32_t NewNode()
    {
        const uint32_t index = m_NextFresh.fetch_add(1, std::memory_order_relaxed);
        if (index >= MAX_NODES) {
            m_NextFresh.store(MAX_NODES, std::memory_order_relaxed);
            return NIL;
        }
        std::atomic<NodeT*>& chunk = m_Chunks[index / CHUNK_NODES];
        if (!chunk.load(std::memory_order_acquire)) {
            // Rare: only when every node made so far is in the queue.
            std::lock_guard<std::mutex> guard(m_GrowMutex);
            if (!chunk.load(std::memory_order_acquire))
                chunk.store(new NodeT[CHUNK_NODES], std::memory_order_release);
        }
        return index;
    }

    void PushFree(uint32_t index)
    {
        uint64_t top = m_Free.load(std::memory_order_acquire);
        for (;;) {
            Relink(Node(index), Index(top));
            if (m_Free.compare_exchange_weak(top, Pack(index, Count(top) + 1), std::memory_order_acq_rel))
                return;
        }
    }

    uint32_t PopFree()
    {
        uint64_t top = m_Free.load(std::memory_order_acquire);
        while (Index(top) != NIL) {
            const uint32_t link = Index(Node(Index(top)).m_Next.load(std::memory_order_acquire));
            if (m_Free.compare_exchange_weak(top, Pack(link, Count(top) + 1), std::memory_order_acq_rel))
                return Index(top);
        }
        return NIL;
    }

    std::atomic<uint64_t> m_Head;
    std::atomic<uint64_t> m_Tail;
    std::atomic<uint64_t> m_Free;
    std::atomic<uint32_t> m_NextFresh{0};
    std::atomic<NodeT*> m_Chunks[MAX_CHUNKS] = {};
    std::mutex m_GrowMutex;
};
