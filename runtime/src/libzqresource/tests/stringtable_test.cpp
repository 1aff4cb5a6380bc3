// String tables shared by reference through the resource manager, the interface registration and
// the path helper.
#include "libzqbase/interfacedb.h"
#include "libzqresource/stringtablemgr.h"
#include "rezfixtures.h"
#include "testhandler.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace rezfixture;

namespace {

// Gives each test a temporary directory with a map and one data file, in which ids 7 and 8 are
// string tables and id 9 has another type. Members are built in declaration order before the
// constructor body, so the handler is registered and the loader variable set to 0 by the time
// g_RezMgr.Init runs.
class StringTableTest : public ::testing::Test
{
protected:
    StringTableTest() : m_Handler(ZQREZ_TYPE_STRINGTABLE, &m_TestHandler)
    {
        std::vector<MapEntry> entries;
        DataFile data;
        for (uint32_t id : {7u, 8u})
        {
            MapEntry e{id, {"strings.bin"}, 0, ZQREZ_TYPE_STRINGTABLE, 0, 0};
            data.Add(e, Text("table " + std::to_string(id)));
            entries.push_back(e);
        }
        MapEntry otherType{9, {"strings.bin"}, 0, 3, 0, 4};
        entries.push_back(otherType);
        WriteFile(m_Dir.Path("strings.bin"), data.GetBytes());
        WriteFile(m_Dir.Path("rezmap.zqb"), BuildMap(entries));
        // EXPECT rather than ASSERT, because an ASSERT macro contains a return statement that a
        // constructor does not accept.
        EXPECT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
        GetStringTableMgr().Init();
    }
    // Term runs while handler and manager are still up. The members then go in reverse order, so
    // m_Handler unloads what is left and terminates g_RezMgr before m_TestHandler and the
    // directory disappear.
    ~StringTableTest() override { GetStringTableMgr().Term(); }

    TempDir m_Dir;
    CTestRezHandler m_TestHandler;
    CScopedRezHandler m_Handler;
    CScopedCVar m_NoLoader{"RezMgr_Run_Prefetch_LoaderThread", 0};
};

} // namespace

TEST_F(StringTableTest, TablesAreSharedByReferenceAndHandedBackByTheLastRelease)
{
    CZQStringTableMgr& mgr = GetStringTableMgr();
    CZQRezNode* firstP = mgr.GetStringTable(7);
    ASSERT_NE(firstP, nullptr);
    EXPECT_EQ(static_cast<CTestRezNode*>(firstP)->AsText(), "table 7");
    EXPECT_EQ(mgr.GetStringTable(7), firstP);
    // Two requests but one load: the second only raised the count, so two releases are owed.
    EXPECT_EQ(firstP->m_RefCount, 2);
    EXPECT_EQ(m_TestHandler.m_Loads, 1);

    mgr.ReleaseStringTable(firstP);
    EXPECT_EQ(firstP->m_RefCount, 1);
    EXPECT_EQ(mgr.FindHeld(7), firstP);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(7), firstP);
    EXPECT_EQ(m_TestHandler.m_Unloaded, 0);

    mgr.ReleaseStringTable(firstP);
    EXPECT_EQ(mgr.FindHeld(7), nullptr);
    // The dead list keeps nothing by default, so the table is unloaded at once.
    EXPECT_EQ(g_RezMgr.FindLoadedResource(7), nullptr);
    EXPECT_EQ(m_TestHandler.m_Unloaded, 1);
    mgr.ReleaseStringTable(nullptr);
}

TEST_F(StringTableTest, ReleasedTablesMayWaitOnTheDeadList)
{
    // With room on the dead list, the released table 8 stays loaded, and asking again returns the
    // same node with m_Loads still 1.
    CScopedCVar keep("RezMgr_Dead_Rez_Count", 4);
    CZQStringTableMgr& mgr = GetStringTableMgr();
    CZQRezNode* tableP = mgr.GetStringTable(8);
    ASSERT_NE(tableP, nullptr);
    mgr.ReleaseStringTable(tableP);
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 1u);
    EXPECT_EQ(mgr.GetStringTable(8), tableP);
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 0u);
    EXPECT_EQ(m_TestHandler.m_Loads, 1);
    mgr.ReleaseStringTable(tableP);
}

TEST_F(StringTableTest, MissingEntriesWrongTypesAndMissingHandlersGiveNothing)
{
    CZQStringTableMgr& mgr = GetStringTableMgr();
    EXPECT_EQ(mgr.GetStringTable(1234), nullptr);
    EXPECT_EQ(mgr.GetStringTable(9), nullptr);
    g_RezMgr.RegisterHandler(ZQREZ_TYPE_STRINGTABLE, nullptr);
    EXPECT_EQ(mgr.GetStringTable(7), nullptr);
    g_RezMgr.RegisterHandler(ZQREZ_TYPE_STRINGTABLE, &m_TestHandler);
    EXPECT_EQ(mgr.GetHeldCount(), 0u);
    // Zero creations means each refusal came before m_TestHandler was asked for a node: 1234 is
    // not in the map, 9 has type 3, and 7 was requested with no handler registered.
    EXPECT_EQ(m_TestHandler.m_Created, 0);
}

TEST_F(StringTableTest, ReleaseLoadedAndTermLetGoOfEveryReference)
{
    CZQStringTableMgr& mgr = GetStringTableMgr();
    CZQRezNode* sevenP = mgr.GetStringTable(7);
    ASSERT_NE(sevenP, nullptr);
    ASSERT_NE(mgr.GetStringTable(7), nullptr);
    ASSERT_NE(mgr.GetStringTable(8), nullptr);

    mgr.ReleaseLoadedStringTable(7);
    EXPECT_EQ(sevenP->m_RefCount, 1);
    mgr.ReleaseLoadedStringTable(1234);

    EXPECT_TRUE(mgr.Term());
    EXPECT_FALSE(mgr.IsInitialised());
    EXPECT_EQ(mgr.GetHeldCount(), 0u);
    // Table 7 had one of its two references left and table 8 its only one, so Term accounts for
    // both unloads.
    EXPECT_EQ(m_TestHandler.m_Unloaded, 2);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(7), nullptr);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(8), nullptr);
}

TEST(StringTableMgr, RegisteredAsTheDefaultStringTableWithItsName)
{
    IZQStringTable* tableP = nullptr;
    CZQInterfaceHolder<IZQStringTable> holder("IZQStringTable.Default", &tableP, 0);
    ASSERT_EQ(tableP, &GetStringTableMgr());
    EXPECT_STREQ(tableP->GetName(), "CZQStringTableMgr");
    EXPECT_TRUE(tableP->Init());
    EXPECT_TRUE(GetStringTableMgr().IsInitialised());
    EXPECT_TRUE(tableP->Term());
}

// Under this ABI a virtual destructor takes two slots (complete and deleting), so the operations
// after it sit one further on than their position in the list.
TEST(StringTableMgr, OperationsKeepTheirSlots)
{
    // In the Itanium C++ ABI a pointer to a virtual member holds one plus the byte offset into the
    // virtual table. With 8-byte pointers a raw value of 25 gives (25 - 1) / 8 = slot 3. The bytes
    // are copied out because a member pointer cannot be cast to an integer.
    auto slot = [](auto member) {
        uintptr_t raw;
        static_assert(sizeof(member) >= sizeof(raw));
        std::memcpy(&raw, &member, sizeof(raw));
        return (raw - 1) / sizeof(void*);
    };
    EXPECT_EQ(slot(&IZQStringTable::GetName), 0u);
    EXPECT_EQ(slot(&IZQStringTable::Init), 3u);
    EXPECT_EQ(slot(&IZQStringTable::Term), 4u);
    EXPECT_EQ(slot(&IZQStringTable::GetStringTable), 5u);
    EXPECT_EQ(slot(&IZQStringTable::ReleaseStringTable), 6u);
    EXPECT_EQ(slot(&IZQStringTable::ReleaseLoadedStringTable), 7u);
}

TEST(EndsWithSlashAndSixDigits, OnlySixDigitsAfterTheLastSlash)
{
    struct Case
    {
        const char* text;
        bool expected;
    };
    // The near misses each break one rule: five or seven digits, a letter or a space among six
    // characters, no slash, or digits only before the slash. Null must be accepted and give false.
    const Case cases[] = {
        {"abc/123456", true},   {"a/b/000000", true}, {"abc/12345", false},   {"abc/1234567", false},
        {"abc/12a456", false},  {"123456", false},    {"123456/abc", false},  {"abc/", false},
        {"/123456", true},      {"", false},          {nullptr, false},       {"abc/12345 ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EndsWithSlashAndSixDigits(c.text), c.expected) << (c.text ? c.text : "(null)");
}
