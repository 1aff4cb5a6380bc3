/*
 * Stores each incoming part in the character and counts it until the announced total is reached.
 * Take checks the numbering, Store picks the destination by data type, and variable-length data
 * grows its slot through ZQAppendCharacterData. Type 12 pages go into one 32000 byte buffer
 * instead, at the place their number gives, with m_Pages noting which ones came. Once the last
 * part is in, CompactType12 closes the gap before the first page, and only then may Reset clear
 * the counters and page bits.
 */
#include "libzqclientlogin/zqcharacterparts.h"

#include <cstdlib>
#include <cstring>

// An empty append still marks the slot received, so a type that came without data differs from one
// that has not come. A slot of 65000 bytes takes 535 more and refuses 536.
bool ZQAppendCharacterData(ZQCharacterDataSlot& slot, const uint8_t* dataP, size_t length)
{
    const size_t total = size_t(slot.m_Length) + length;
    if (total > 0xFFFF)
        return false;
    if (length)
    {
        // The result goes to a local first: when realloc fails the old block stays alive, and the
        // slot keeps its data and length.
        auto* grownP = static_cast<uint8_t*>(std::realloc(slot.m_DataP, total));
        if (!grownP)
            return false;
        std::memcpy(grownP + slot.m_Length, dataP, length);
        slot.m_DataP = grownP;
        slot.m_Length = uint16_t(total);
    }
    slot.m_Received = 1;
    return true;
}

void CZQCharacterParts::Reset()
{
    m_Expected = 0;
    m_Received = 0;
    m_Pages = 0;
}

EZQPartOutcome CZQCharacterParts::Take(ZQLoadedCharacter& character, uint8_t number, bool final, uint8_t type,
                                       const uint8_t* dataP, size_t length, bool create)
{
    // The final part counts itself: after three stored parts a total of 3 is refused, while 4 is
    // accepted and completes the character.
    if (final)
    {
        // Exactly one final part, with a total that the parts so far do not already pass.
        if (number == 0 || m_Expected != 0 || number <= m_Received)
            return EZQPartOutcome::REFUSED;
        m_Expected = number;
    }
    if (!Store(character, number, type, dataP, length, create))
        return EZQPartOutcome::REFUSED;
    ++m_Received;
    if (m_Expected == 0 || m_Received < m_Expected)
        return EZQPartOutcome::PENDING;
    // Compaction reads m_Pages to find where the data begins, so Reset has to follow it.
    const bool compacted = CompactType12(character);
    Reset();
    return compacted ? EZQPartOutcome::COMPLETE : EZQPartOutcome::REFUSED;
}

bool CZQCharacterParts::Store(ZQLoadedCharacter& c, uint8_t number, uint8_t type, const uint8_t* dataP,
                              size_t length, bool create)
{
    // A null pointer becomes an empty part, which the size checks of type 2 refuse before anything
    // is read.
    if (!dataP)
        length = 0;
    switch (type)
    {
    case 2:
        if (create)
        {
            if (length < ZQ_TYPE2_CREATE_SIZE)
                return false;
            // The trait id, the three texts (each with its NUL, inside its field) and 1092-1099.
            static const size_t s_TextAt[3] = {4, 36, 68};
            static const size_t s_TextEnd[3] = {36, 68, 1092};
            // All three texts are checked before the first byte is written, so a bad one leaves
            // the record untouched. The check also bounds the strlen below.
            for (int i = 0; i < 3; ++i)
                if (!std::memchr(dataP + s_TextAt[i], 0, s_TextEnd[i] - s_TextAt[i]))
                    return false;
            std::memcpy(c.m_RecordPart, dataP, 4);
            for (int i = 0; i < 3; ++i)
            {
                const size_t n = std::strlen(reinterpret_cast<const char*>(dataP + s_TextAt[i])) + 1;
                std::memcpy(c.m_RecordPart + s_TextAt[i], dataP + s_TextAt[i], n);
            }
            std::memcpy(c.m_RecordPart + 1092, dataP + 1092, 8);
            c.m_Type2Rest.m_Received = 1;
            return true;
        }
        if (length < ZQ_TYPE2_LOAD_SIZE)
            return false;
        std::memcpy(c.m_FixedPart, dataP, ZQ_CHARACTER_FIXED_SIZE);
        std::memcpy(c.m_RecordPart, dataP + ZQ_CHARACTER_FIXED_SIZE, ZQ_CHARACTER_RECORD_SIZE);
        c.m_ExtraByte = dataP[ZQ_TYPE2_LOAD_SIZE - 1];
        // Bytes past 1157 are kept only while the slot has no data, so a repeated type 2 part does
        // not append its tail twice.
        if (length > ZQ_TYPE2_LOAD_SIZE && !c.m_Type2Rest.m_DataP &&
            !ZQAppendCharacterData(c.m_Type2Rest, dataP + ZQ_TYPE2_LOAD_SIZE, length - ZQ_TYPE2_LOAD_SIZE))
            return false;
        c.m_Type2Rest.m_Received = 1;
        return true;
    case 3:
    case 4:
    case 9:
    case 10:
    case 11:
        return create || ZQAppendCharacterData(*c.Slot(type), dataP, length);
    case 5:
    case 6:
    case 7:
    case 8:
        return ZQAppendCharacterData(*c.Slot(type), dataP, length);
    case 12:
        return create || StoreType12(c, number, dataP, length);
    case 13:
        // Four bytes or fewer count as empty. In a longer part the text may lack its NUL, so
        // strnlen stops at the end of the data.
        if (length > 4)
        {
            std::memcpy(&c.m_Type13Value, dataP, 4);
            const char* textP = reinterpret_cast<const char*>(dataP + 4);
            c.m_Type13Text.assign(textP, strnlen(textP, length - 4));
        }
        else
        {
            c.m_Type13Value = 0;
            c.m_Type13Text.clear();
        }
        return true;
    default:
        return true;  // other types only count
    }
}

bool CZQCharacterParts::StoreType12(ZQLoadedCharacter& c, uint8_t number, const uint8_t* dataP, size_t length)
{
    // Page 32 starts at 31000 and may bring 1000 bytes; one more would pass the buffer.
    if (number == 0 || number > ZQ_TYPE12_PAGES || size_t(number - 1) * ZQ_TYPE12_PAGE_SIZE + length > ZQ_TYPE12_BUFFER_SIZE)
        return false;
    ZQCharacterDataSlot& slot = c.m_Type12;
    if (!slot.m_DataP)
    {
        slot.m_Length = 0;
        m_Pages = 0;
    }
    if (!EnsureType12Buffer(slot))
        return false;
    if (size_t(slot.m_Length) + length > ZQ_TYPE12_BUFFER_SIZE)
        return false;
    if (length)  // an empty page has no data to copy, maybe not even a pointer
        std::memcpy(slot.m_DataP + size_t(number - 1) * ZQ_TYPE12_PAGE_SIZE, dataP, length);
    m_Pages |= 1u << (number - 1);
    // The length is the sum of the page lengths, not the end of the highest page.
    slot.m_Length = uint16_t(slot.m_Length + length);
    slot.m_Received = 1;
    return true;
}

bool CZQCharacterParts::CompactType12(ZQLoadedCharacter& c)
{
    ZQCharacterDataSlot& slot = c.m_Type12;
    if (!slot.m_DataP)
        return true;
    // Pages 3 and 4 with 1000 and 200 bytes give lowest 2, from 2000 and a move of 1200 bytes. The
    // ranges can overlap, hence memmove.
    size_t lowest = 0;
    while (lowest < ZQ_TYPE12_PAGES && m_Pages && !(m_Pages & (1u << lowest)))
        ++lowest;
    const size_t from = m_Pages ? lowest * ZQ_TYPE12_PAGE_SIZE : 0;
    if (from + slot.m_Length > ZQ_TYPE12_BUFFER_SIZE)
        return false;
    std::memmove(slot.m_DataP, slot.m_DataP + from, slot.m_Length);
    if (slot.m_Length)
    {
        if (auto* shrunkP = static_cast<uint8_t*>(std::realloc(slot.m_DataP, slot.m_Length)))
        {
            slot.m_DataP = shrunkP;
            m_Type12P = shrunkP;
            m_Type12Size = slot.m_Length;
        }
    }
    return true;
}

bool CZQCharacterParts::EnsureType12Buffer(ZQCharacterDataSlot& slot)
{
    // Finds how much of the block really exists, since only the rest may be zeroed: a buffer
    // shrunk to 1200 bytes grows back to 32000 with bytes 1200 onward cleared.
    const size_t size = !slot.m_DataP ? 0 : slot.m_DataP == m_Type12P ? m_Type12Size : slot.m_Length;
    if (size >= ZQ_TYPE12_BUFFER_SIZE)
        return true;
    auto* grownP = static_cast<uint8_t*>(std::realloc(slot.m_DataP, ZQ_TYPE12_BUFFER_SIZE));
    if (!grownP)
        return false;
    std::memset(grownP + size, 0, ZQ_TYPE12_BUFFER_SIZE - size);
    slot.m_DataP = grownP;
    m_Type12P = grownP;
    m_Type12Size = ZQ_TYPE12_BUFFER_SIZE;
    return true;
}
