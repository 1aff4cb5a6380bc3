// Assembles a character from the numbered parts of MS_LoadCharacterReply into a
// ZQLoadedCharacter: parts may arrive in any order, exactly one carries the total. Every part is
// copied only as far as its bounds allow; a part that does not fit is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzqclientlogin/zqloginsession.h"

enum class EZQPartOutcome
{
    PENDING,   // stored; more parts to come
    COMPLETE,  // stored; the character is whole (the counters start afresh)
    REFUSED,   // out of bounds or out of numbering: the load ends with an error
};

constexpr size_t ZQ_TYPE12_PAGE_SIZE = 1000;
constexpr size_t ZQ_TYPE12_PAGES = 32;
constexpr size_t ZQ_TYPE12_BUFFER_SIZE = 32000;
// A loaded character's type 2 part: the fixed part, the record part and one byte more.
constexpr size_t ZQ_TYPE2_LOAD_SIZE = 1157;
// A created character's type 2 part reaches as far as the bytes 1092 to 1099.
constexpr size_t ZQ_TYPE2_CREATE_SIZE = 1100;

class CZQCharacterParts
{
public:
    void Reset();
    // No part of the current character has been taken yet.
    bool IsFirst() const { return m_Received == 0; }
    uint8_t GetExpected() const { return m_Expected; }
    uint8_t GetReceived() const { return m_Received; }

    // One part: its number (a page number for type 12, the total on the final part), the final
    // flag, the data type and the data. create: the part answers a create request, which stores
    // less of type 2 and only types 2, 5 to 8 and 13.
    EZQPartOutcome Take(ZQLoadedCharacter& character, uint8_t number, bool final, uint8_t type, const uint8_t* dataP,
                        size_t length, bool create);

private:
    bool Store(ZQLoadedCharacter& character, uint8_t number, uint8_t type, const uint8_t* dataP, size_t length,
               bool create);
    bool StoreType12(ZQLoadedCharacter& character, uint8_t number, const uint8_t* dataP, size_t length);
    // Moves the lowest page to the start with everything after it; false when that would read
    // past the buffer.
    bool CompactType12(ZQLoadedCharacter& character);
    // Makes the type 12 slot hold a whole page buffer, keeping what it holds.
    bool EnsureType12Buffer(ZQCharacterDataSlot& slot);

    uint8_t m_Expected = 0;  // 0 = not known yet
    uint8_t m_Received = 0;
    uint32_t m_Pages = 0;    // bit n: page n + 1 arrived
    // The type 12 buffer this store last sized and its size: compaction shrinks it to its data,
    // and a buffer the store did not size is only known to hold its length.
    const uint8_t* m_Type12P = nullptr;
    size_t m_Type12Size = 0;
};

// Appends to a slot; false when the slot would pass 65535 bytes or memory is short.
bool ZQAppendCharacterData(ZQCharacterDataSlot& slot, const uint8_t* dataP, size_t length);
