// CZQTCPBuffer: one receive buffer of up to 4096 bytes, shared by reference between the worker
// that fills it, the stream parser and the read operations that hold messages in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzqutil/zqrefcount.h"
#include "libzqutil/zqsuballocator.h"

class CZQTCPBuffer : public CZQThreadSafeRefCountObj, public CZQPoolAllocated<CZQTCPBuffer>
{
public:
    static constexpr uint32_t TOTAL_SIZE = 4096;

    // Reference count 0: the creator takes the first reference. New gives null when the pool
    // cannot grow.
    CZQTCPBuffer() = default;

    // Limited to TOTAL_SIZE.
    void SetDataSize(uint32_t size) { m_DataSize = size > TOTAL_SIZE ? TOTAL_SIZE : size; }
    uint32_t GetDataSize() const { return m_DataSize; }
    uint8_t* GetData() { return m_Data; }
    const uint8_t* GetData() const { return m_Data; }

    // The last release returns the buffer to its pool.
    int DeleteThis() override;

private:
    uint32_t m_DataSize = 0;
    uint8_t m_Data[TOTAL_SIZE];
};
