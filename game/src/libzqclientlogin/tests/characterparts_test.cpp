// Character parts: the numbering (any order, one final part with the total), where each data
// type lands in the loaded character, the type 12 pages and their compaction, and every part
// that would not fit its bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libzqclientlogin/zqcharacterparts.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Part
{
    uint8_t number;
    bool final;
    uint8_t type;
    Bytes data;
};

Bytes Filled(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

// Feeds parts in order; the outcomes as "PPC", "PR"...
std::string Feed(CZQCharacterParts& parts, ZQLoadedCharacter& c, const std::vector<Part>& list, bool create = false)
{
    std::string out;
    for (const Part& p : list)
    {
        const EZQPartOutcome o = parts.Take(c, p.number, p.final, p.type, p.data.data(), p.data.size(), create);
        out += o == EZQPartOutcome::PENDING ? 'P' : o == EZQPartOutcome::COMPLETE ? 'C' : 'R';
    }
    return out;
}

TEST(CharacterParts, NumberingCompletesOnceWhateverTheOrder)
{
    const Bytes small(4, 7);
    struct Case
    {
        const char* name;
        std::vector<Part> parts;
        const char* outcomes;
    };
    const Case cases[] = {
        {"final first", {{3, true, 5, small}, {1, false, 6, small}, {2, false, 7, small}}, "PPC"},
        {"final last", {{1, false, 5, small}, {2, false, 6, small}, {3, true, 7, small}}, "PPC"},
        {"single final", {{1, true, 5, small}}, "C"},
        {"final numbered 0", {{1, false, 5, small}, {0, true, 6, small}}, "PR"},
        {"total below the parts received", {{1, false, 5, small}, {2, false, 5, small}, {2, true, 6, small}}, "PPR"},
        {"second final", {{3, true, 5, small}, {3, true, 6, small}}, "PR"},
        {"unknown type still counts", {{2, true, 99, small}, {1, false, 1, small}}, "PC"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CZQCharacterParts parts;
        ZQLoadedCharacter character;
        EXPECT_EQ(c.outcomes, Feed(parts, character, c.parts));
    }
}

TEST(CharacterParts, LoadStoresEachTypeWhereItBelongs)
{
    CZQCharacterParts parts;
    ZQLoadedCharacter c;
    const Bytes type2 = Filled(1157 + 10, 1);
    Bytes type13 = {0x2A, 0, 0, 0, 'h', 'i', 0, 'x'};
    ASSERT_EQ("PPPPPC", Feed(parts, c,
                             {{6, true, 2, type2},
                              {1, false, 3, Filled(100, 0)},
                              {2, false, 3, Filled(50, 100)},
                              {3, false, 13, type13},
                              {4, false, 8, Bytes(3, 8)},
                              {5, false, 2, Filled(1157 + 20, 9)}}));
    // The second type 2 part rewrites the fixed parts but not the remainder already kept.
    const Bytes second = Filled(1157 + 20, 9);
    EXPECT_EQ(0, std::memcmp(c.m_FixedPart, second.data(), 32));
    EXPECT_EQ(0, std::memcmp(c.m_RecordPart, second.data() + 32, 1124));
    EXPECT_EQ(second[1156], c.m_ExtraByte);
    ASSERT_EQ(10, c.m_Type2Rest.m_Length);
    EXPECT_EQ(0, std::memcmp(c.m_Type2Rest.m_DataP, type2.data() + 1157, 10));
    ASSERT_EQ(150, c.m_Type3.m_Length);
    EXPECT_EQ(Filled(150, 0), Bytes(c.m_Type3.m_DataP, c.m_Type3.m_DataP + 150));
    EXPECT_TRUE(c.m_Type8.m_Received);
    EXPECT_FALSE(c.m_Type9.m_Received);
    EXPECT_EQ(42u, c.m_Type13Value);
    EXPECT_EQ("hi", c.m_Type13Text);
}


// A page without data (a reply whose data field is absent, so no pointer at all, or present and
// empty) is a received page of nothing; the sanitizer builds check that nothing is copied from it.
TEST(CharacterParts, EmptyPagesAreReceivedAndHoldNothing)
{
    const uint8_t empty[1] = {};
    for (const uint8_t* dataP : {static_cast<const uint8_t*>(nullptr), empty})
    {
        SCOPED_TRACE(dataP ? "empty data" : "no data");
        CZQCharacterParts parts;
        ZQLoadedCharacter c;
        EXPECT_EQ(EZQPartOutcome::PENDING, parts.Take(c, 3, false, 12, dataP, 0, false));
        EXPECT_EQ(EZQPartOutcome::COMPLETE, parts.Take(c, 2, true, 12, dataP, 0, false));
        EXPECT_TRUE(c.m_Type12.m_Received);
        EXPECT_EQ(0, c.m_Type12.m_Length);
        // A page with data after the empty ones lands as usual.
        EXPECT_EQ(EZQPartOutcome::COMPLETE, parts.Take(c, 1, true, 12, Filled(4, 7).data(), 4, false));
        ASSERT_EQ(4, c.m_Type12.m_Length);
        EXPECT_EQ(Filled(4, 7), Bytes(c.m_Type12.m_DataP, c.m_Type12.m_DataP + 4));
    }
}
TEST(CharacterParts, PagesLandOnTheirBoundariesAndCompactFromTheLowest)
{
    CZQCharacterParts parts;
    ZQLoadedCharacter c;
    // Pages 3 and 4 (page 3 full); the lowest page moves to the start with what follows it.
    ASSERT_EQ("PC", Feed(parts, c, {{4, false, 12, Filled(20, 50)}, {2, true, 12, Bytes(1000, 0xAB)}}));
    // The final part's number (2) is its total and places it as page 2.
    ASSERT_EQ(1020, c.m_Type12.m_Length);
    EXPECT_EQ(Bytes(1000, 0xAB), Bytes(c.m_Type12.m_DataP, c.m_Type12.m_DataP + 1000));
    EXPECT_EQ(0, c.m_Type12.m_DataP[1000]);  // the gap before page 4 came along
}

// After a finished sequence the page buffer is shrunk to its data; a later sequence into the same
// character must grow it back before a page lands far into it.
TEST(CharacterParts, PagesAfterACompactedSequenceFitTheirBuffer)
{
    CZQCharacterParts parts;
    ZQLoadedCharacter c;
    ASSERT_EQ("C", Feed(parts, c, {{1, true, 12, Filled(10, 1)}}));
    ASSERT_EQ(10, c.m_Type12.m_Length);
    // Page 32 ends at the buffer's last byte.
    ASSERT_EQ("PC", Feed(parts, c, {{32, false, 12, Bytes(1000, 0xCD)}, {2, true, 12, Bytes(5, 0xEE)}}));
    ASSERT_EQ(1015, c.m_Type12.m_Length);
    EXPECT_EQ(Bytes(5, 0xEE), Bytes(c.m_Type12.m_DataP, c.m_Type12.m_DataP + 5));
    // A buffer the store did not make (its size unknown beyond its length) is treated alike.
    ZQLoadedCharacter other;
    ASSERT_TRUE(ZQAppendCharacterData(other.m_Type12, Filled(3, 9).data(), 3));
    CZQCharacterParts fresh;
    ASSERT_EQ("P", Feed(fresh, other, {{32, false, 12, Bytes(1000, 0xCD)}}));
    EXPECT_EQ(Bytes(1000, 0xCD), Bytes(other.m_Type12.m_DataP + 31000, other.m_Type12.m_DataP + 32000));
    EXPECT_EQ(Filled(3, 9), Bytes(other.m_Type12.m_DataP, other.m_Type12.m_DataP + 3));
}

TEST(CharacterParts, PartsThatDoNotFitAreRefused)
{
    struct Case
    {
        const char* name;
        Part part;
        bool create;
    };
    const Case cases[] = {
        {"short type 2", {1, false, 2, Bytes(1156, 1)}, false},
        {"short created type 2", {1, false, 2, Bytes(1099, 0)}, true},
        {"created text without its end", {1, false, 2, Bytes(1100, 'a')}, true},
        {"page 0", {0, false, 12, Bytes(10, 1)}, false},
        {"page 33", {33, false, 12, Bytes(10, 1)}, false},
        {"page past the buffer", {32, false, 12, Bytes(1001, 1)}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CZQCharacterParts parts;
        ZQLoadedCharacter character;
        EXPECT_EQ("R", Feed(parts, character, {c.part}, c.create));
    }
    // A type may not grow past 65535 bytes.
    CZQCharacterParts parts;
    ZQLoadedCharacter character;
    std::vector<Part> many(22, Part{1, false, 4, Bytes(3000, 4)});
    EXPECT_EQ(std::string(21, 'P') + "R", Feed(parts, character, many));
    EXPECT_EQ(63000, character.m_Type4.m_Length);
}

TEST(CharacterParts, CreateKeepsOnlyItsFieldsOfTypeTwo)
{
    CZQCharacterParts parts;
    ZQLoadedCharacter c;
    Bytes type2(1100, 0xEE);
    const uint32_t trait = 77;
    std::memcpy(type2.data(), &trait, 4);
    std::strcpy(reinterpret_cast<char*>(&type2[4]), "Ann");
    std::strcpy(reinterpret_cast<char*>(&type2[36]), "Lee");
    std::strcpy(reinterpret_cast<char*>(&type2[68]), "A long way from home.");
    ASSERT_EQ("PC", Feed(parts, c, {{2, true, 2, type2}, {1, false, 3, Bytes(5, 3)}}, true));
    EXPECT_EQ(0, std::memcmp(c.m_RecordPart, &trait, 4));
    EXPECT_STREQ("Ann", reinterpret_cast<const char*>(c.m_RecordPart + 4));
    EXPECT_STREQ("Lee", reinterpret_cast<const char*>(c.m_RecordPart + 36));
    EXPECT_STREQ("A long way from home.", reinterpret_cast<const char*>(c.m_RecordPart + 68));
    EXPECT_EQ(0xEE, c.m_RecordPart[1092]);
    // Bytes past each text's NUL are not copied; nor is anything of type 3.
    EXPECT_EQ(0, c.m_RecordPart[4 + 4]);
    EXPECT_EQ(0, c.m_Type3.m_Length);
}

} // namespace
