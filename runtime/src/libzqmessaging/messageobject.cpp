/*
 * Encodes and decodes the routed header and the one- or two-byte message id directly on byte
 * buffers. Reading checks the length before each part and copies the fixed fields, but leaves the
 * locator ids in place. Writing relies on the caller for a large enough buffer.
 */
#include "libzqmessaging/messageobject.h"

#include <cstring>

#include "libzqbase/zqlocator.h"

uint32_t ZQLocatorIdSize(int type)
{
    // Indexed by locator type; types 0 and 7 fit the three-bit field but have size 0, which marks
    // them invalid.
    static const uint32_t s_Sizes[] = {0, 4, 16, 11, 16, 17, 16, 0};
    return type >= 0 && type < 8 ? s_Sizes[type] : 0;
}

bool ZQReadRoutedHeader(const uint8_t* dataP, uint32_t length, ZQRoutedHeader& out)
{
    // Clearing first means a failed read leaves null id pointers and size 0, which callers rely on
    // when they add m_Size unconditionally.
    out = ZQRoutedHeader();
    if (length < ZQ_ROUTED_HEADER_FIXED_SIZE)
        return false;
    out.m_Protocol = dataP[0] & 0x0F;
    out.m_TargetType = dataP[1] & 0x07;
    out.m_SenderType = (dataP[1] >> 4) & 0x07;
    out.m_Ttl = (dataP[2] >> 2) & 0x1F;
    out.m_Disposition = dataP[3] & 0x07;
    std::memcpy(out.m_SenderLKAIP, dataP + 6, 4);
    out.m_SenderLKAProcId = uint16_t((dataP[10] << 8) | dataP[11]);
    std::memcpy(out.m_TargetLKAIP, dataP + 12, 4);
    out.m_TargetLKAProcId = uint16_t((dataP[16] << 8) | dataP[17]);
    const uint32_t targetSize = ZQLocatorIdSize(out.m_TargetType);
    const uint32_t senderSize = ZQLocatorIdSize(out.m_SenderType);
    if (!targetSize || !senderSize)
        return false;
    // Types 1 and 2 give 18 + 4 + 16 = 38 bytes.
    const uint32_t size = ZQ_ROUTED_HEADER_FIXED_SIZE + targetSize + senderSize;
    if (length < size)
        return false;
    // The ids are not copied, so these pointers last only as long as the buffer that was parsed.
    out.m_TargetIdP = dataP + ZQ_ROUTED_HEADER_FIXED_SIZE;
    out.m_SenderIdP = out.m_TargetIdP + targetSize;
    out.m_Size = size;
    return true;
}

uint32_t ZQWriteRoutedHeader(uint8_t* outP, const ZQRoutedHeader& header, const CZQLocator& target,
                             const CZQLocator& sender)
{
    // Also zeroes bytes 4 and 5, which no later line writes.
    std::memset(outP, 0, ZQ_ROUTED_HEADER_FIXED_SIZE);
    outP[0] = uint8_t(0x80 | (header.m_Protocol & 0x0F));
    // The types come from the locators themselves; the type fields in the header argument are
    // ignored.
    outP[1] = uint8_t((target.GetType() & 0x07) | ((sender.GetType() & 0x07) << 4));
    outP[2] = uint8_t((header.m_Ttl & 0x1F) << 2);
    outP[3] = uint8_t(header.m_Disposition & 0x07);
    std::memcpy(outP + 6, header.m_SenderLKAIP, 4);
    outP[10] = uint8_t(header.m_SenderLKAProcId >> 8);
    outP[11] = uint8_t(header.m_SenderLKAProcId);
    std::memcpy(outP + 12, header.m_TargetLKAIP, 4);
    outP[16] = uint8_t(header.m_TargetLKAProcId >> 8);
    outP[17] = uint8_t(header.m_TargetLKAProcId);
    uint32_t size = ZQ_ROUTED_HEADER_FIXED_SIZE;
    std::memcpy(outP + size, target.GetData(), target.GetSize());
    size += target.GetSize();
    std::memcpy(outP + size, sender.GetData(), sender.GetSize());
    return size + sender.GetSize();
}

bool ZQReadMessageId(const uint8_t* dataP, uint32_t length, uint16_t* idP, uint32_t* sizeP)
{
    if (length < 1)
        return false;
    uint16_t id = dataP[0];
    uint32_t size = 1;
    if (id & 0x80) {
        if (length < 2)
            return false;
        // Drops the marker bit and appends the second byte: 0x81, 0x05 gives 0x0105, or 261.
        id = uint16_t(((id << 8) & 0x7FFF) | dataP[1]);
        size = 2;
    }
    if (idP)
        *idP = id;
    if (sizeP)
        *sizeP = size;
    return true;
}

uint32_t ZQWriteMessageId(uint8_t* outP, uint16_t id)
{
    if (id < 0x80) {
        outP[0] = uint8_t(id);
        return 1;
    }
    // The marker bit leaves 15 bits for the id, so 32767 is the largest that survives a round
    // trip; 300 (0x012C) is written as 0x81, 0x2C.
    outP[0] = uint8_t(0x80 | ((id >> 8) & 0x7F));
    outP[1] = uint8_t(id);
    return 2;
}
