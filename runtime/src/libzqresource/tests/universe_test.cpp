// The universe data reader over files from the fixture writer: look-ups, typed values, damaged
// files and reloads against loaded definitions.
#include "libzqbase/consolevar.h"
#include "platform/testing/pipeguard.h"
#include "libzqbase/zqstream.h"
#include "libzqresource/universedata.h"
#include "rezfixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace rezfixture;

namespace {

// Loads bytes through a memory stream into the process's data.
bool LoadBytes(Bytes bytes)
{
    CZQMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return GetUniverseData().Load(&stream);
}

// A METR definition: METRID (int), Filename (text, default "default.metr"), Scale (scalar).
UDefinition MetrDefinition(const std::string& name = "METR")
{
    return UDefinition{name,
                       {{"METRID", UValue::Int(0)}, {"Filename", UValue::Str("default.metr")}, {"Scale", UValue::Scalar(1.0f)}}};
}

URecord Metr(int32_t id, const std::string& file, const std::string& name = "METR", uint32_t definition = 0)
{
    return URecord{definition, name, {{0, {UValue::Int(id)}}, {1, {UValue::Str(file)}}}};
}

class UniverseTest : public ::testing::Test
{
protected:
    ~UniverseTest() override { FreeUniverseData(); }
};

} // namespace

TEST_F(UniverseTest, MetrLookupsFollowFileOrderNamesAndTypes)
{
    URecord lowerName = Metr(9, "lower.metr", "metr");
    URecord longerName = Metr(9, "longer.metr", "METRX");
    URecord lowerField = Metr(11, "field.metr");
    URecord defaultText{0, "METR", {{0, {UValue::Int(12)}}, {1, {}}}};
    URecord emptyText{0, "METR", {{0, {UValue::Int(13)}}, {1, {UValue::Str("")}}}};
    URecord textId{0, "METR", {{0, {UValue::Str("14")}}, {1, {UValue::Str("textid.metr")}}}};
    URecord noFilename{0, "METR", {{0, {UValue::Int(15)}}}};
    URecord intFilename{0, "METR", {{0, {UValue::Int(16)}}, {1, {UValue::Int(5)}}}};
    UDefinition lowerDefinition{"METR2", {{"metrid", UValue::Int(0)}, {"FILENAME", UValue::Str("")}}};
    lowerField.definition = 1;
    Bytes file = BuildUniverse({MetrDefinition(), lowerDefinition},
                               {Metr(7, "first.metr"), Metr(65543, "second.metr"), lowerName, longerName, lowerField,
                                defaultText, emptyText, textId, noFilename, intFilename});
    ASSERT_TRUE(LoadBytes(file));
    ASSERT_EQ(GetUniverseData().GetRecords().size(), 10u);

    struct Case
    {
        uint32_t id;
        const char* expected;
    };
    const Case cases[] = {
        {7, "first.metr"},            // the first of two with the same low 16 bits
        {0x12340007, "first.metr"},   // only the low 16 bits count
        {9, nullptr},                 // "metr" and "METRX" are not METR records
        {11, "field.metr"},           // field names are matched without regard to case
        {12, "default.metr"},         // no value: the field's default text
        {13, "default.metr"},         // an empty text keeps the default
        {14, nullptr},                // a text METRID is no integer
        {15, nullptr},                // no Filename entry
        {16, nullptr},                // a Filename that is no text
        {99, nullptr},
    };
    for (const Case& c : cases)
    {
        const char* found = FindUniverseMetrFilename(c.id);
        if (c.expected)
            EXPECT_STREQ(found, c.expected) << c.id;
        else
            EXPECT_EQ(found, nullptr) << c.id;
    }
}

TEST_F(UniverseTest, AMetrRecordWithoutMetrIdEndsTheSearch)
{
    URecord noId{0, "METR", {{1, {UValue::Str("orphan.metr")}}}};
    ASSERT_TRUE(LoadBytes(BuildUniverse({MetrDefinition()}, {Metr(3, "before.metr"), noId, Metr(7, "after.metr")})));
    EXPECT_STREQ(FindUniverseMetrFilename(3), "before.metr");
    EXPECT_EQ(FindUniverseMetrFilename(7), nullptr);
}

TEST_F(UniverseTest, WrongMagicAndEmptyFiles)
{
    EXPECT_FALSE(LoadBytes(BuildUniverse({MetrDefinition()}, {Metr(7, "x")}, 0x18FAEB0B)));
    EXPECT_TRUE(GetUniverseData().GetRecords().empty());
    EXPECT_EQ(FindUniverseMetrFilename(7), nullptr);
    EXPECT_FALSE(LoadBytes({}));

    ASSERT_TRUE(LoadBytes(BuildUniverse({}, {})));
    EXPECT_TRUE(GetUniverseData().GetDefinitions().empty());
    EXPECT_TRUE(GetUniverseData().GetRecords().empty());
    EXPECT_EQ(FindUniverseMetrFilename(0), nullptr);
}

TEST_F(UniverseTest, TypedValuesReadBackAndChangeTypeSafely)
{
    UDefinition definition{"THING",
                           {{"Count", UValue::Int(4)},
                            {"Where", UValue::Floats({1, 2, 3})},
                            {"Colour", UValue::Floats({0.1f, 0.2f, 0.3f, 0.4f})},
                            {"Label", UValue::Str("none")},
                            {"Odd", UValue::Other(77)}}};
    URecord record{0,
                   "THING",
                   {
                       {0, {UValue::Int(-5), UValue::Scalar(2.5f), UValue::Str("x")}},
                       // A three-component default overwritten by four components, and back.
                       {1, {UValue::Floats({5, 6, 7, 8}), UValue::Floats({9, 10, 11})}},
                       {2, {}},
                       {3, {UValue::Int(3)}},
                       {4, {UValue::Str("now text"), UValue::Str("")}},
                   }};
    ASSERT_TRUE(LoadBytes(BuildUniverse({definition}, {record})));
    const CZQUniverseRecord* recordP = GetUniverseData().GetRecords().at(0);
    ASSERT_EQ(recordP->m_Entries.size(), 5u);

    const auto& count = recordP->FindEntry("count")->m_Values;
    ASSERT_EQ(count.size(), 3u);
    EXPECT_EQ(count[0].GetType(), ZQUNIVERSE_INT);
    EXPECT_EQ(count[0].GetInt(), -5);
    EXPECT_EQ(count[1].GetScalar(), 2.5f);
    EXPECT_STREQ(count[2].GetText(), "x");

    const auto& where = recordP->FindEntry("WHERE")->m_Values;
    float four[4] = {};
    ASSERT_TRUE(where[0].GetComponents(four, 4));
    EXPECT_EQ(four[3], 8.0f);
    float three[3] = {};
    EXPECT_FALSE(where[1].GetComponents(four, 4));
    ASSERT_TRUE(where[1].GetComponents(three, 3));
    EXPECT_EQ(three[2], 11.0f);

    const auto& colour = recordP->FindEntry("Colour")->m_Values;
    ASSERT_EQ(colour.size(), 1u);
    ASSERT_TRUE(colour[0].GetComponents(four, 4));
    EXPECT_EQ(four[0], 0.1f);

    const auto& label = recordP->FindEntry("Label")->m_Values;
    EXPECT_EQ(label[0].GetType(), ZQUNIVERSE_INT);
    EXPECT_EQ(label[0].GetText(), nullptr);

    const auto& odd = recordP->FindEntry("Odd")->m_Values;
    EXPECT_STREQ(odd[0].GetText(), "now text");
    // A later empty text has no text of its own to keep.
    EXPECT_EQ(odd[1].GetType(), ZQUNIVERSE_TEXT);
    EXPECT_EQ(odd[1].GetText(), nullptr);
    EXPECT_EQ(recordP->FindEntry("Missing"), nullptr);
}

// Every cut of a valid file, and indexes and counts beyond the data, are refused without reading
// past the end (the sanitizers watch the reads).
TEST_F(UniverseTest, DamagedFilesAreRefused)
{
    const Bytes good = BuildUniverse({MetrDefinition()}, {Metr(7, "a.metr"), Metr(8, "b.metr")});
    for (size_t cut = 0; cut < good.size(); ++cut)
    {
        Bytes shorter(good.begin(), good.begin() + cut);
        EXPECT_FALSE(LoadBytes(shorter)) << cut;
        EXPECT_TRUE(GetUniverseData().GetRecords().empty());
    }

    const size_t definitionCountAt = 152;
    const size_t recordCountAt = good.size() - 4 - 2 * (4 + 5 + 4 + (4 + 4 + 8) + (4 + 4 + 4 + 2 + 6));
    ASSERT_EQ(good[recordCountAt], 2);
    const size_t firstRecordAt = recordCountAt + 4;
    const size_t firstEntryAt = firstRecordAt + 4 + 5 + 4;
    struct Damage
    {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Damage damages[] = {
        {"definition count beyond the file", definitionCountAt, 0x10000000},
        {"record count beyond the file", recordCountAt, 0xFFFFFFFF},
        {"definition index beyond the list", firstRecordAt, 1},
        {"field index beyond the definition", firstEntryAt, 3},
        {"value count beyond the file", firstEntryAt + 4, 0x40000000},
        {"entry count beyond the file", firstRecordAt + 4 + 5, 0x20000000},
    };
    for (const Damage& d : damages)
    {
        Bytes damaged = good;
        Set32(damaged, d.at, d.value);
        EXPECT_FALSE(LoadBytes(damaged)) << d.what;
    }
    EXPECT_TRUE(LoadBytes(good));
}

TEST_F(UniverseTest, ReloadKeepsLoadedDefinitionsAndRebindsRecords)
{
    UDefinition other{"OTHER", {{"Value", UValue::Int(0)}}};
    ASSERT_TRUE(LoadBytes(BuildUniverse({MetrDefinition(), other}, {Metr(1, "old.metr")})));
    const std::vector<CZQUniverseDefinition*> reference = GetUniverseData().GetDefinitions();
    ASSERT_EQ(reference.size(), 2u);

    // The new file's METR definition orders its fields differently, changes Filename's type and
    // adds a field; its GONE definition is unknown to the loaded ones.
    UDefinition newMetr{"METR", {{"Extra", UValue::Int(0)}, {"Filename", UValue::Int(0)}, {"METRID", UValue::Int(0)}}};
    UDefinition gone{"GONE", {{"Value", UValue::Int(0)}}};
    URecord metr{0, "METR", {{2, {UValue::Int(5)}}, {1, {UValue::Int(77)}}, {0, {UValue::Int(1)}}}};
    URecord lost{1, "GONE", {{0, {UValue::Int(1)}}}};
    ASSERT_TRUE(LoadBytes(BuildUniverse({newMetr, gone}, {metr, lost})));

    EXPECT_EQ(GetUniverseData().GetDefinitions(), reference);
    ASSERT_EQ(GetUniverseData().GetRecords().size(), 1u);
    const CZQUniverseRecord* recordP = GetUniverseData().GetRecords()[0];
    EXPECT_EQ(recordP->m_DefinitionP, reference[0]);
    ASSERT_EQ(recordP->m_Entries.size(), 1u);
    EXPECT_EQ(recordP->m_Entries[0]->m_FieldP, reference[0]->m_Fields[0]);
    EXPECT_EQ(recordP->m_Entries[0]->m_Values[0].GetInt(), 5);

    // A reload that fails keeps the definitions it was given and has no records.
    Bytes broken = BuildUniverse({newMetr}, {metr});
    broken.resize(broken.size() - 3);
    EXPECT_FALSE(LoadBytes(broken));
    EXPECT_EQ(GetUniverseData().GetDefinitions(), reference);
    EXPECT_TRUE(GetUniverseData().GetRecords().empty());
    EXPECT_FALSE(LoadBytes(BuildUniverse({}, {}, 0)));
    EXPECT_EQ(GetUniverseData().GetDefinitions(), reference);

    FreeUniverseData();
    EXPECT_TRUE(GetUniverseData().GetDefinitions().empty());
    ASSERT_TRUE(LoadBytes(BuildUniverse({newMetr}, {metr})));
    EXPECT_EQ(GetUniverseData().GetRecords()[0]->m_Entries.size(), 3u);
}

TEST_F(UniverseTest, LoadUniverseFileJoinsTheDirectoryAndTheVariable)
{
    TempDir dir;
    WriteFile(dir.Path("resource/worlds/universe.btb"), BuildUniverse({MetrDefinition()}, {Metr(7, "w.metr")}));
    EXPECT_TRUE(LoadUniverseFile(dir.Root().c_str()));
    EXPECT_STREQ(FindUniverseMetrFilename(7), "w.metr");
    FreeUniverseData();
    EXPECT_EQ(FindUniverseMetrFilename(7), nullptr);

    // No separator is added between the two.
    EXPECT_FALSE(LoadUniverseFile((dir.Root() + "x").c_str()));
    auto* fileP = static_cast<CConsoleString*>(CConsoleVar::Find("UniverseFile"));
    ASSERT_NE(fileP, nullptr);
    EXPECT_STREQ(fileP->GetDefault(), "resource/worlds/universe.btb");
    fileP->SetValue("");
    EXPECT_FALSE(LoadUniverseFile(""));
    WriteFile(dir.Path("u.btb"), BuildUniverse({MetrDefinition()}, {Metr(8, "u.metr")}));
    fileP->SetValue("u.btb");
    EXPECT_TRUE(LoadUniverseFile(dir.Root().c_str()));
    EXPECT_STREQ(FindUniverseMetrFilename(8), "u.metr");
    fileP->ResetToDefault();
    EXPECT_FALSE(LoadUniverseFile("/nonexistent-directory/"));
}

// universe.btb as a pipe or a directory fails at once: no wait for a writer, no length taken from
// a directory.
TEST_F(UniverseTest, APipeOrADirectoryAsTheFileFailsAtOnce)
{
    for (bool pipe : {true, false})
    {
        SCOPED_TRACE(pipe ? "pipe" : "directory");
        TempDir dir;
        const std::string target = dir.Path("resource/worlds/universe.btb");
        std::filesystem::create_directories(dir.Path("resource/worlds"));
        if (pipe)
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        else
            std::filesystem::create_directories(target);
        bool loaded = true;
        EXPECT_TRUE(ZQFinishesWithin([&] { loaded = LoadUniverseFile(dir.Root().c_str()); }, {target}, 10))
            << "waited";
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(GetUniverseData().GetRecords().empty());
    }
}

// A stream whose length says more than it holds (a directory opened as a file measures some
// 4 GB): the reader takes only what arrives, in bounded pieces, and fails.
TEST_F(UniverseTest, ALengthThatLiesCostsNoMoreThanTheBytesThere)
{
    class CLyingStream : public CZQMemoryStream
    {
    public:
        using CZQMemoryStream::CZQMemoryStream;
        bool GetLength(uint32_t& length) override
        {
            length = 0xFFFFF000u;
            return true;
        }
        uint32_t Read(void* bufferP, uint32_t count) override
        {
            m_largest = std::max(m_largest, count);
            return CZQMemoryStream::Read(bufferP, count);
        }
        uint32_t m_largest = 0;
    };
    Bytes good = BuildUniverse({MetrDefinition()}, {Metr(7, "w.metr")});
    struct Case
    {
        const char* m_what;
        size_t m_keep;
    };
    for (const Case& c : {Case{"empty", 0}, Case{"header only", 152}, Case{"cut in the records", good.size() - 3}})
    {
        SCOPED_TRACE(c.m_what);
        Bytes bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.m_keep));
        CLyingStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_FALSE(GetUniverseData().Load(&stream));
        EXPECT_LE(stream.m_largest, 1u << 20);
        EXPECT_EQ(FindUniverseMetrFilename(7), nullptr);
    }
}
