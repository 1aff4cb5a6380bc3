/*
 * Answers page size and processor counts from values filled in on first use. The getters all go
 * through Fill, which asks sysconf once and then has CalcPhysicalProcCount walk the kernel's
 * topology files. Cores are told apart by their package and core ids, and the logical count stands
 * in when no topology can be read.
 */
#include "libzqkernel/zqsysteminfo.h"

#include "libzqbase/outputredir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::once_flag s_fillOnce;
uint32_t s_pageSize = 4096;
uint32_t s_logicalCount = 1;
uint32_t s_physicalCount = 1;

bool ReadInt(const std::string& path, long& value)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    // Text that does not begin with a number counts as a failure, just like a file that cannot be
    // opened.
    bool ok = fscanf(f, "%ld", &value) == 1;
    fclose(f);
    return ok;
}

} // namespace

void CZQSystemInfo::Fill()
{
    // Concurrent first callers wait here until the values are written, so the getters can read
    // them without a lock.
    std::call_once(s_fillOnce, [] {
        long page = sysconf(_SC_PAGESIZE);
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        s_pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
        s_logicalCount = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
        // Needs s_logicalCount set first, since that is the fallback result.
        s_physicalCount = CalcPhysicalProcCount(s_logicalCount);
    });
}

uint32_t CZQSystemInfo::GetPageSize()
{
    Fill();
    return s_pageSize;
}

uint32_t CZQSystemInfo::GetLogicalProcessorCount()
{
    Fill();
    return s_logicalCount;
}

uint32_t CZQSystemInfo::GetPhysicalProcessorCount()
{
    Fill();
    return s_physicalCount;
}

uint32_t CZQSystemInfo::CalcPhysicalProcCount(uint32_t logicalCount)
{
    // One core is a (package, core) pair; its mask holds the logical processors that share it.
    std::map<std::pair<long, long>, unsigned long long> cores;
    // Configured rather than online processors set the bound, because numbers can have gaps: with
    // only 0 and 2 online, a bound of 2 would miss processor 2.
    long maxCpu = sysconf(_SC_NPROCESSORS_CONF);
    if (maxCpu <= 0)
        maxCpu = logicalCount;
    for (long cpu = 0; cpu < maxCpu && cpu < 4096; ++cpu)
    {
        std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0, core = 0;
        if (!ReadInt(base + "physical_package_id", package) || !ReadInt(base + "core_id", core))
            continue;
        // The first lookup creates the entry with mask 0, so the core is counted even if no bit is
        // set below. Processors 0 and 4 on one core give 0x1 | 0x10 = 0x11, two bits, logged as
        // hyperthreaded.
        unsigned long long& mask = cores[{package, core}];
        // Shifting a 64-bit value by 64 or more is undefined.
        if (cpu < 64)
            mask |= 1ull << cpu;
    }
    if (cores.empty())
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 1,
               "CZQSystemInfo::CalcPhysicalProcCount(): System has %d logical processors.  Can't determine physical "
               "processor count!\n",
               static_cast<int>(logicalCount));
        return logicalCount;
    }

    int item = 0;
    for (const auto& [key, mask] : cores)
    {
        bool hyperthreaded = __builtin_popcountll(mask) > 1;
        ZQ_LOG(ZQCHANNEL_DEFAULT, 1,
               "CZQSystemInfo::CalcPhysicalProcCount(): GLPI item %d, mask 0x%x, relate %d, core 0x%x, hyperthreaded = "
               "%s.\n",
               item++, static_cast<unsigned>(mask), 0, hyperthreaded ? 1u : 0u, hyperthreaded ? "yes" : "no");
    }
    uint32_t physical = static_cast<uint32_t>(cores.size());
    ZQ_LOG(ZQCHANNEL_DEFAULT, 1,
           "CZQSystemInfo::CalcPhysicalProcCount(): System has %d logical processors, %d physical processors.\n",
           static_cast<int>(logicalCount), static_cast<int>(physical));
    ZQ_LOG(ZQCHANNEL_DEFAULT, 1, "CZQSystemInfo::CalcPhysicalProcCount(): Done.\n");
    return physical;
}
