// Thread-local storage slots with per-thread destructors, run when a runtime
// thread (CZQSysThread) ends.
#pragma once

#include <cstdint>

typedef void (*ThreadLocalDestructor)(void* valueP);

constexpr uint32_t ZQ_TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

// 0 on success, 1 when no slot could be allocated (slot = ZQ_TLS_OUT_OF_INDEXES).
int AllocThreadLocalSlot(uint32_t* slotP, ThreadLocalDestructor destructor);
int FreeThreadLocalSlot(uint32_t slot);
int SetThreadLocalValue(uint32_t slot, void* valueP);
void* GetThreadLocalValue(uint32_t slot);
// Calls, in ascending slot order, each slot's destructor with the calling
// thread's value when that is not null. The values are left in place.
void RunThreadLocalDestructors();
