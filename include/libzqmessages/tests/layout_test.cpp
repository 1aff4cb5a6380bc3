// The game client holds records: the members of the record base and its virtual operations sit
// where the client's copy of the tables expects them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "libzqmessages/certmessages.h"
#include "libzqmessages/tests/recordtesthelpers.h"

namespace {

// Index of a virtual function in its class's table, from its pointer-to-member (the Itanium ABI
// keeps 1 + the byte offset in the table there).
template <class F> size_t SlotOf(F memberFn)
{
    static_assert(sizeof(memberFn) == 2 * sizeof(void*));
    uintptr_t raw;
    std::memcpy(&raw, &memberFn, sizeof(raw));
    EXPECT_EQ(raw & 1, 1u) << "not a virtual function";
    return (raw - 1) / sizeof(void*);
}

TEST(RecordLayout, VirtualOperationsKeepTheirOrder)
{
    // The destructor takes the first place (the ABI gives it two entries: complete and deleting).
    EXPECT_EQ(SlotOf(&CZQMessageObj::GetExtendedType), 2u);
    EXPECT_EQ(SlotOf(&CZQMessageObj::Print), 3u);
    EXPECT_EQ(SlotOf(&CZQMessageObj::Init), 4u);
    EXPECT_EQ(SlotOf(&CZQRecord::GetBody), 5u);
    // The records add nothing in between.
    EXPECT_EQ(SlotOf(&CERT_ConnectRequest::Print), 3u);
    EXPECT_EQ(SlotOf(&CERT_ConnectRequest::Init), 4u);
    EXPECT_EQ(SlotOf(&CERT_ConnectRequest::GetBody), 5u);

    CERT_ConnectReply reply;
    EXPECT_EQ(reply.GetExtendedType(), 0);
}

template <class T> T At(const void* objectP, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(objectP) + offset, sizeof(T));
    return value;
}

TEST(RecordLayout, MembersKeepTheirOrder)
{
    constexpr size_t P = sizeof(void*);
    rectest::PacketRef packet(rectest::PacketOf(rectest::Hex("01 0300 0200 abcd"), false));
    CERT_ConnectRequest record(packet.get(), true);
    // Table pointer, body, packet, received, fixed part; then per variable field its data and length.
    EXPECT_EQ(At<uint8_t*>(&record, P), packet.get()->GetPayload());
    EXPECT_EQ(At<CZQPacket*>(&record, 2 * P), packet.get());
    EXPECT_EQ(At<bool>(&record, 3 * P), true);
    EXPECT_EQ(At<uint8_t*>(&record, 4 * P), record.GetBody());
    EXPECT_EQ(At<uint8_t*>(&record, 5 * P), record.GetCertificate());
    EXPECT_EQ(At<uint16_t>(&record, 6 * P), 2);
    EXPECT_EQ(sizeof(CZQMessageObj), 5 * P);
    EXPECT_EQ(sizeof(CERT_ConnectRequest), 7 * P);
    // The record holds its own reference to the packet.
    EXPECT_EQ(packet.get()->GetRefCount(), 2);
}

} // namespace
