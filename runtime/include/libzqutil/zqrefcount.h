// Reference counting of shared objects: plain counts for objects used by one
// thread at a time, interlocked counts for objects shared between threads.
#pragma once

#include <atomic>
#include <cstdint>

class CZQRefCountObj
{
public:
    CZQRefCountObj() = default;
    virtual ~CZQRefCountObj() = default;

    // The new count.
    virtual int AddRef() { return ++m_RefCount; }
    // The new count; the object is deleted (through DeleteThis) when the
    // count was 1.
    virtual int Release()
    {
        if (m_RefCount == 1) {
            m_RefCount = 0;
            DeleteThis();
            return 0;
        }
        return --m_RefCount;
    }
    // Deletes the object; pooled subclasses give themselves back instead.
    virtual int DeleteThis()
    {
        delete this;
        return 0;
    }
    virtual void ResetRefCount() { m_RefCount = 0; }
    virtual void SetRefCount(const int& count) { m_RefCount = count; }

    int32_t GetRefCount() const { return m_RefCount; }

protected:
    int32_t m_RefCount = 0;
};

class CZQThreadSafeRefCountObj : public CZQRefCountObj
{
public:
    int AddRef() override { return Count().fetch_add(1) + 1; }
    int Release() override
    {
        int32_t count = Count().fetch_sub(1) - 1;
        if (count == 0)
            return DeleteThis();
        return count;
    }
    void ResetRefCount() override { Count().exchange(0); }
    void SetRefCount(const int& count) override { Count().exchange(count); }

    int32_t GetRefCount() const { return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_RefCount)).load(); }

private:
    std::atomic_ref<int32_t> Count() { return std::atomic_ref<int32_t>(m_RefCount); }
};
