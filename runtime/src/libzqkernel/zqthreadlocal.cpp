/*
 * Hands out thread-local slots that are pthread keys, and keeps their destructors in a registry of
 * its own. Allocation records the destructor under the key's number, and RunThreadLocalDestructors
 * later pairs that list with the calling thread's values. The lock guards only the registry;
 * values are read and set without it.
 */
#include "libzqkernel/zqthreadlocal.h"

#include <map>
#include <pthread.h>
#include <utility>
#include <vector>

#include "libzqkernel/zqcriticalsection.h"

namespace {

struct ThreadLocalRegistry
{
    CZQCriticalSection m_Lock;
    std::map<uint32_t, ThreadLocalDestructor> m_Destructors;
};

ThreadLocalRegistry& Registry()
{
    // Never deleted, so threads still ending during process exit can use it.
    static ThreadLocalRegistry* s_RegistryP = new ThreadLocalRegistry; // lives to the end of the process
    return *s_RegistryP;
}

} // namespace

int AllocThreadLocalSlot(uint32_t* slotP, ThreadLocalDestructor destructor)
{
    ThreadLocalRegistry& registry = Registry();
    pthread_key_t key;
    // No pthread destructor: only runtime threads run the slot destructors,
    // once, through RunThreadLocalDestructors.
    if (pthread_key_create(&key, nullptr) != 0) {
        if (slotP)
            *slotP = ZQ_TLS_OUT_OF_INDEXES;
        return 1;
    }
    CZQAutoLock guard(registry.m_Lock);
    // A null destructor is stored too and is skipped when the destructors run.
    registry.m_Destructors[static_cast<uint32_t>(key)] = destructor;
    if (slotP)
        *slotP = static_cast<uint32_t>(key);
    return 0;
}

int FreeThreadLocalSlot(uint32_t slot)
{
    if (pthread_key_delete(static_cast<pthread_key_t>(slot)) != 0)
        return 1;
    ThreadLocalRegistry& registry = Registry();
    CZQAutoLock guard(registry.m_Lock);
    registry.m_Destructors.erase(slot);
    return 0;
}

int SetThreadLocalValue(uint32_t slot, void* valueP)
{
    return pthread_setspecific(static_cast<pthread_key_t>(slot), valueP) == 0 ? 0 : 1;
}

void* GetThreadLocalValue(uint32_t slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

void RunThreadLocalDestructors()
{
    ThreadLocalRegistry& registry = Registry();
    std::vector<std::pair<uint32_t, ThreadLocalDestructor>> slots;
    {
        // The list is copied under the lock and walked without it, so a destructor that allocates
        // or frees a slot does not disturb the loop.
        CZQAutoLock guard(registry.m_Lock);
        slots.assign(registry.m_Destructors.begin(), registry.m_Destructors.end());
    }
    for (auto& [slot, destructor] : slots) {
        void* valueP = pthread_getspecific(static_cast<pthread_key_t>(slot));
        // The value stays set, so a second run on the same thread would pass the same pointer
        // again.
        if (valueP && destructor)
            destructor(valueP);
    }
}
