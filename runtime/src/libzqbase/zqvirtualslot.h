// Which entry of its class's table of virtual operations a member function occupies, read from its
// pointer-to-member, for tests that pin the order of the operations an outside program calls.
//
// The pointer-to-member of a virtual function holds 1 + the entry's byte offset (the ABI this
// system is built with). A virtual destructor takes the first two entries, so in a class that
// declares one, the operation at position p of a design's list (the destructor being position 1)
// sits in entry p.
#pragma once

#include <cstdint>
#include <cstring>

template <class F>
int ZQVirtualSlot(F memberFunction)
{
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "a pointer to a member function");
    uintptr_t words[2];
    std::memcpy(words, &memberFunction, sizeof(words));
    if ((words[0] & 1) == 0)
        return -1; // not virtual
    return int((words[0] - 1) / sizeof(void*));
}
