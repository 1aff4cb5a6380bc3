/*
 * Builds one locator of each tested kind from a typed id and compares its type number, byte size,
 * text and null test with fixed values. Further tests feed raw bytes through SetData and read them
 * back through the typed getters, which must succeed for the matching kind and refuse the others
 * shown. The last test covers BoundedFormat, on which the texts rely when the buffer is short.
 */
#include "libzqbase/zqlocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

const ZQGUID kGuid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

std::string Text(const CZQLocator& loc)
{
    char buf[160];
    return loc.ToString(buf, sizeof(buf));
}

} // namespace

TEST(Locator, KindsSizesAndTexts)
{
    ZQStaticId sid;
    sid.m_a = 70000;
    // All bits set makes the text show -1, because ToString prints both 32-bit values as signed.
    sid.m_b = 0xFFFFFFFFu;
    sid.m_c[0] = 1;
    sid.m_c[1] = 2;
    sid.m_c[2] = 255;
    ZQTrgsObjectId tid;
    tid.m_kind = 200;
    tid.m_guid = kGuid;

    struct Case
    {
        std::unique_ptr<CZQLocator> m_loc;
        int m_type;
        uint32_t m_size;
        const char* m_text;
    };
    Case cases[] = {
        {std::make_unique<CZQObjectLocator>(kGuid), 2, 16, "<OBJECT> 12345678-9abc-def0-0102-030405060708"},
        {std::make_unique<CZQStaticLocator>(sid), 3, 11, "<STATIC> 70000:-1[1,2,255]"},
        {std::make_unique<CZQServiceLocator>(kGuid), 4, 16, "<SERVICE> 12345678-9abc-def0-0102-030405060708"},
        {std::make_unique<CZQTrgsObjectLocator>(tid), 5, 17,
         "<TRGSOBJECT> 200:12345678-9abc-def0-0102-030405060708"},
        {std::make_unique<CZQWorldLocator>(ZQWorldPosition{7, 1.5f, 0.0f, -2.0f}), 6, 16,
         "<WORLD> 7[1.500000,0.000000,-2.000000]"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.m_loc->GetType(), c.m_type);
        EXPECT_EQ(c.m_loc->GetSize(), c.m_size);
        EXPECT_EQ(Text(*c.m_loc), c.m_text);
        EXPECT_FALSE(c.m_loc->IsNull()) << c.m_text;
        // May stay unset: the getter returns false without writing to it.
        uint32_t k1;
        EXPECT_FALSE(c.m_loc->GetKind1Id(k1));
    }
}

TEST(Locator, IdBytesAreLittleEndianAndTypedViewsMatchTheKind)
{
    CZQObjectLocator obj(kGuid);
    // Data1 0x12345678 is stored lowest byte first as 78 56 34 12, while Data4 keeps its order.
    const uint8_t expected[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(obj.GetData(), expected, 16), 0);

    ZQGUID g{};
    EXPECT_TRUE(obj.GetGUID(g));
    EXPECT_TRUE(g == kGuid);
    ZQStaticId sid;
    EXPECT_FALSE(obj.GetStaticId(sid));
    ZQWorldPosition pos;
    EXPECT_FALSE(obj.GetWorldPosition(pos));

    // The triggered-object GUID sits one byte in, unaligned.
    CZQTrgsObjectLocator trg;
    uint8_t raw[17] = {9};
    memcpy(raw + 1, expected, 16);
    ASSERT_TRUE(trg.SetData(raw, 17));
    ZQTrgsObjectId tid;
    ASSERT_TRUE(trg.GetTrgsObjectId(tid));
    EXPECT_EQ(tid.m_kind, 9);
    EXPECT_TRUE(tid.m_guid == kGuid);
    EXPECT_FALSE(trg.GetGUID(g));
    // One byte short of the 17 this kind holds, so SetData must refuse it.
    EXPECT_FALSE(trg.SetData(raw, 16));
}

TEST(Locator, NullTests)
{
    CZQObjectLocator obj;
    EXPECT_TRUE(obj.IsNull());
    // One non-zero byte at any index must be enough, so a loop that stops early would fail here.
    for (int i = 0; i < 16; ++i)
    {
        uint8_t raw[16] = {};
        raw[i] = 0x80;
        obj.SetData(raw, 16);
        EXPECT_FALSE(obj.IsNull()) << i;
    }
    EXPECT_TRUE(CZQStaticLocator().IsNull());
    EXPECT_TRUE(CZQTrgsObjectLocator().IsNull());
    // A world position of negative zeros is a null position.
    EXPECT_TRUE(CZQWorldLocator(ZQWorldPosition{0, -0.0f, -0.0f, 0.0f}).IsNull());
    EXPECT_FALSE(CZQWorldLocator(ZQWorldPosition{0, 0.0f, 0.0f, 1e-30f}).IsNull());
}

TEST(BoundedFormat, CutsAndTerminates)
{
    CZQObjectLocator obj(kGuid);
    char buf[10];
    // Filling with 'x' leaves no zero byte behind, so the terminator found below must come from
    // the call.
    memset(buf, 'x', sizeof(buf));
    obj.ToString(buf, sizeof(buf));
    // The prefix and its space take 9 characters, and the terminator takes the tenth byte.
    EXPECT_STREQ(buf, "<OBJECT> ");
    EXPECT_EQ(strlen(buf), 9u);

    char small[8];
    // The result is the 7 characters kept, not the 10 the full text needs.
    EXPECT_EQ(BoundedFormat(small, sizeof(small), "%s", "abcdefghij"), 7);
    EXPECT_STREQ(small, "abcdefg");
    EXPECT_EQ(BoundedFormat(small, sizeof(small), "%d", 42), 2);
    EXPECT_EQ(BoundedFormat(small, 0, "%d", 42), 0);
}
