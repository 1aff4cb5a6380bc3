// CZQSystemInfo: the page size and the logical and physical processor counts, read once.
#pragma once

#include <cstdint>

class CZQSystemInfo
{
public:
    static uint32_t GetPageSize();
    static uint32_t GetLogicalProcessorCount();
    static uint32_t GetPhysicalProcessorCount();

    // Counts processor cores from the kernel's topology; the logical count when it cannot.
    static uint32_t CalcPhysicalProcCount(uint32_t logicalCount);

private:
    static void Fill();
};
