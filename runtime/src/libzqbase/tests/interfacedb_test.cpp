/*
 * Checks the registry that joins named, versioned interface implementations to the variables of
 * their holders. Registering either side creates or finds the entry for a name, and each change of
 * the current implementation is written through to the holders' variables. Most tests work on the
 * process-wide database, which comes into being with its first use and must be gone when the last
 * user has left; the fixture checks this around each test. Two tests also create separate
 * databases, one to drive selectors directly and one to play the master of another module.
 */
#include "libzqbase/interfacedb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct IZQThing
{
    virtual ~IZQThing() = default;
    virtual int Id() const = 0;
};

struct CThing : IZQThing
{
    explicit CThing(int id) : m_id(id) {}
    int Id() const override { return m_id; }
    int m_id;
};

using Holder = CZQInterfaceHolder<IZQThing>;

// The argument becomes an IZQThing pointer before it turns into void*, the same type that a holder
// casts back to. Converting a derived pointer straight to void* could give another address once a
// class has several bases.
void* AsImpl(IZQThing* p) { return p; }

// Each test starts and must end with no database at all.
class InterfaceDb : public ::testing::Test
{
protected:
    // A database left over from an earlier test would bring its entries along; a failed assertion
    // here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(GetCurrentInterfaceDatabase(), nullptr); }
    void TearDown() override { EXPECT_EQ(GetCurrentInterfaceDatabase(), nullptr); }
};

// Keeps the first implementation current whatever comes later, and answers 42 when attached.
class CFirstWins : public CZQInterfaceSelector
{
public:
    using CZQInterfaceSelector::CZQInterfaceSelector;
    // Runs after the new implementation has joined the list, whose front is the oldest one. With a
    // registered before b, adding b makes a current again.
    void OnImplementationAdded(void*, CZQInterfaceEntry* entryP) override
    {
        ++m_added;
        entryP->MakeCurrent(entryP->GetImplementations().front());
    }
    void OnImplementationRemoved(void*, CZQInterfaceEntry*) override { ++m_removed; }
    int OnAttached(CZQInterfaceEntry*) override { return 42; }
    int m_added = 0;
    int m_removed = 0;
};

} // namespace

TEST_F(InterfaceDb, HoldersAreFilledInEitherOrder)
{
    CThing impl(1);
    // A non-null start value, so that the null check below proves that the constructor wrote to
    // the variable.
    IZQThing* early = reinterpret_cast<IZQThing*>(0x1);
    IZQThing* late = nullptr;
    {
        Holder before("IZQThing.Default", &early, 1);
        EXPECT_EQ(early, nullptr);  // construction empties the variable
        {
            // The registration fills holders that already exist, while the holder made after it is
            // filled by its own construction. Scope exit then runs in reverse: the later holder
            // goes first, the registration second.
            CZQInterfaceRegistration reg(AsImpl(&impl), "IZQThing.Default", 1);
            EXPECT_EQ(early, &impl);
            Holder after("IZQThing.Default", &late, 1);
            EXPECT_EQ(late, &impl);
        }
        EXPECT_EQ(late, nullptr);   // destroyed holder empties its variable
        EXPECT_EQ(early, nullptr);  // the implementation went away
        // The first holder is still registered and keeps the database alive; it goes at the end of
        // this block, before TearDown looks.
        ASSERT_NE(GetCurrentInterfaceDatabase(), nullptr);
    }
}

TEST_F(InterfaceDb, VersionConflictLeavesTheHolderEmpty)
{
    CThing impl(1);
    IZQThing* slot = nullptr;
    // The holder asks for version 0 and the implementation offers version 1. The mismatch is
    // recorded in the database and the variable stays null.
    Holder holder("IZQStringTable.Default", &slot, 0);
    {
        CZQInterfaceRegistration reg(AsImpl(&impl), "IZQStringTable.Default", 1);
        EXPECT_EQ(slot, nullptr);
        CZQInterfaceDatabase* dbP = GetCurrentInterfaceDatabase();
        ASSERT_NE(dbP, nullptr);
        EXPECT_TRUE(dbP->HasVersionConflict());
        EXPECT_STREQ(dbP->GetConflictName(), "IZQStringTable.Default");
        // The first conflict stays the one reported.
        CZQInterfaceRegistration other(AsImpl(&impl), "IZQStringTable.Default", 2);
        EXPECT_STREQ(dbP->GetConflictName(), "IZQStringTable.Default");
    }
}

TEST_F(InterfaceDb, CurrentImplementationFollowsAdditionsAndRemovals)
{
    CThing a(1), b(2), c(3);
    IZQThing* slot1 = nullptr;
    IZQThing* slot2 = nullptr;
    Holder h1("IZQThing.Default", &slot1, 1);
    Holder h2("IZQThing.Default", &slot2, 1);
    // The direct register calls below are bracketed by a reference of the test's own, given back
    // by the release at the end.
    AddRefInterfaceDatabase();
    RegisterInterface(AsImpl(&a), "IZQThing.Default", 1);
    RegisterInterface(AsImpl(&b), "IZQThing.Default", 1);
    EXPECT_EQ(slot1, &b);  // without a selector the newest is current
    RegisterInterface(AsImpl(&c), "IZQThing.Default", 1);
    EXPECT_EQ(slot2, &c);

    UnregisterInterface(AsImpl(&c), "IZQThing.Default");
    // Removing the current c leaves a and b. The choice falls on the front of the list, so a
    // becomes current and not b, which was current before c.
    EXPECT_EQ(slot1, &a);  // the first remaining one takes over
    EXPECT_EQ(slot2, &a);
    UnregisterInterface(AsImpl(&b), "IZQThing.Default");  // not current: nothing changes
    EXPECT_EQ(slot1, &a);
    UnregisterInterface(AsImpl(&a), "IZQThing.Default");
    EXPECT_EQ(slot1, nullptr);
    EXPECT_EQ(slot2, nullptr);
    UnregisterInterface(AsImpl(&a), "IZQThing.Default");  // twice is harmless
    ReleaseInterfaceDatabase();
}

TEST_F(InterfaceDb, LastUseOfANameRemovesItsEntryAndTheEmptyDatabaseGoes)
{
    CThing a(1);
    IZQThing* slot = nullptr;
    // Owned by pointers so that the test can end each use at a chosen moment. The entry has two
    // uses, and must outlive the holder until the registration goes as well.
    auto holder = std::make_unique<Holder>("IZQOne.Default", &slot, 1);
    auto reg = std::make_unique<CZQInterfaceRegistration>(AsImpl(&a), "IZQOne.Default", 1);
    IZQThing* slot2 = nullptr;
    // A second name keeps the database in existence after the first entry is gone, so dbP can
    // still be used for the last checks.
    Holder other("IZQTwo.Default", &slot2, 3);
    CZQInterfaceDatabase* dbP = GetCurrentInterfaceDatabase();
    ASSERT_NE(dbP, nullptr);
    EXPECT_EQ(dbP->GetEntryCount(), 2u);
    holder.reset();
    ASSERT_NE(dbP->FindEntry("IZQOne.Default"), nullptr);
    reg.reset();
    EXPECT_EQ(dbP->FindEntry("IZQOne.Default"), nullptr);
    EXPECT_EQ(dbP->GetEntryCount(), 1u);
    EXPECT_FALSE(dbP->IsEmpty());
}

TEST_F(InterfaceDb, ManyNamesStaySortedAndFindable)
{
    std::vector<std::string> names;
    // 101 is prime and does not divide 7919, so the 40 numbers are all different: 0, 41, 82, 22
    // and so on. Duplicates would share an entry and break the count.
    for (int i = 0; i < 40; ++i)
        names.push_back("IZQName" + std::to_string(i * 7919 % 101) + ".Default");
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<CThing> things;
    // The database gets the addresses of the elements. Without the reserve, growth of the vector
    // would move them and leave the registered pointers dangling.
    things.reserve(names.size());
    AddRefInterfaceDatabase();
    for (size_t i = 0; i < shuffled.size(); ++i)
    {
        things.emplace_back(static_cast<int>(i));
        RegisterInterface(AsImpl(&things.back()), shuffled[i].c_str(), 1);
    }
    CZQInterfaceDatabase* dbP = GetCurrentInterfaceDatabase();
    ASSERT_EQ(dbP->GetEntryCount(), names.size());
    // Strictly less between neighbours proves both the order and that no name occurs twice.
    for (size_t i = 1; i < dbP->GetEntryCount(); ++i)
        EXPECT_LT(std::string(dbP->GetEntry(i - 1)->GetName()), std::string(dbP->GetEntry(i)->GetName()));
    for (size_t i = 0; i < shuffled.size(); ++i)
    {
        CZQInterfaceEntry* e = dbP->FindEntry(shuffled[i].c_str());
        ASSERT_NE(e, nullptr) << shuffled[i];
        EXPECT_EQ(e->GetCurrent(), AsImpl(&things[i]));
    }
    // The first generated number is 0, so "IZQName0.Default" is present and only the letter case
    // differs.
    EXPECT_EQ(dbP->FindEntry("izqname0.default"), nullptr);  // case counts
    for (size_t i = 0; i < shuffled.size(); ++i)
        UnregisterInterface(AsImpl(&things[i]), shuffled[i].c_str());
    ReleaseInterfaceDatabase();
}

TEST_F(InterfaceDb, SelectorsDecideAndAnswerQueries)
{
    CZQInterfaceDatabase* dbP = CZQInterfaceDatabase::Create();
    CThing a(1), b(2);
    {
        // A database of its own, outside the process-wide registration.
        AddRefInterfaceDatabase();
        // Constructing a selector does not enter it in dbP; AddSelector does that. The queries
        // therefore step through no entry, an entry without selectors, a selector that is not the
        // last, and the last one, whose OnAttached supplies the answer 42.
        CFirstWins first("IZQThing.Default", 1), second("IZQThing.Default", 1), lonely("IZQNone.Default", 1);
        EXPECT_EQ(dbP->QuerySelector(&lonely), ZQIDB_QUERY_NOENTRY);
        dbP->AddImplementation(AsImpl(&a), "IZQThing.Default", 1);
        EXPECT_EQ(dbP->QuerySelector(&first), ZQIDB_QUERY_NOSELECTOR);
        dbP->AddSelector(&first);
        dbP->AddSelector(&second);
        EXPECT_EQ(dbP->QuerySelector(&first), ZQIDB_QUERY_NOTLAST);
        EXPECT_EQ(dbP->QuerySelector(&second), 42);
        dbP->AddImplementation(AsImpl(&b), "IZQThing.Default", 1);
        // a was added before there was a selector, so the count covers b alone.
        EXPECT_EQ(second.m_added, 1);  // only the last-added selector is told
        EXPECT_EQ(first.m_added, 0);
        // Without a selector the newest, b, would be current here.
        EXPECT_EQ(dbP->FindEntry("IZQThing.Default")->GetCurrent(), AsImpl(&a));
        dbP->RemoveImplementation(AsImpl(&b), "IZQThing.Default");
        EXPECT_EQ(second.m_removed, 1);
        // With both selectors and then the last implementation removed, the entry has no use left
        // and the database counts as empty.
        dbP->RemoveSelector(&second);
        dbP->RemoveSelector(&first);
        dbP->RemoveImplementation(AsImpl(&a), "IZQThing.Default");
        EXPECT_TRUE(dbP->IsEmpty());
        ReleaseInterfaceDatabase();
    }
    dbP->Delete();
}

TEST_F(InterfaceDb, MasterDatabaseTakesOurRegistrationsAndCanBeLeftAgain)
{
    // Another module's database with its own implementation and holder.
    CZQInterfaceDatabase* masterP = CZQInterfaceDatabase::Create();
    CThing theirs(10), ours(20);
    IZQThing* theirSlot = nullptr;
    IZQThing* ourSlotForTheirs = nullptr;
    IZQThing* ourSlotForOurs = nullptr;
    {
        // Stands for a holder of the other module. It is added to masterP by hand, whereas a
        // Holder enters itself in the process-wide database.
        struct RawHolder : CZQInterfaceHolderBase
        {
            RawHolder(IZQThing** p) : CZQInterfaceHolderBase("IZQOurs.Default", 1), m_p(p) {}
            void Clear() override { *m_p = nullptr; }
            void SetInterface(void* i) override { *m_p = static_cast<IZQThing*>(i); }
            void* GetInterface() override { return *m_p; }
            IZQThing** m_p;
        } theirHolder(&theirSlot);
        masterP->AddImplementation(AsImpl(&theirs), "IZQTheirs.Default", 1);
        masterP->AddHolder(&theirHolder);

        {
            Holder h1("IZQTheirs.Default", &ourSlotForTheirs, 1);
            Holder h2("IZQOurs.Default", &ourSlotForOurs, 1);
            CZQInterfaceRegistration reg(AsImpl(&ours), "IZQOurs.Default", 1);
            CZQInterfaceDatabase* localP = GetCurrentInterfaceDatabase();
            ASSERT_NE(localP, nullptr);
            EXPECT_EQ(ourSlotForTheirs, nullptr);

            SetMasterDatabase(localP);  // our own: ignored
            SetMasterDatabase(nullptr);
            EXPECT_EQ(GetCurrentInterfaceDatabase(), localP);

            // Joining moves entries in both directions: our holder receives their implementation,
            // and our implementation reaches their holder through the master.
            SetMasterDatabase(masterP);
            EXPECT_EQ(GetCurrentInterfaceDatabase(), masterP);
            EXPECT_EQ(ourSlotForTheirs, &theirs);  // filled from the master
            EXPECT_EQ(theirSlot, &ours);           // and theirs from us
            EXPECT_EQ(ourSlotForOurs, &ours);

            CZQInterfaceDatabase* otherP = CZQInterfaceDatabase::Create();
            SetMasterDatabase(otherP);  // a second master: ignored
            EXPECT_EQ(GetCurrentInterfaceDatabase(), masterP);
            otherP->Delete();

            // Before their module goes: ours leave the master, our holders are emptied of theirs.
            DetachMasterDatabase();
            EXPECT_EQ(ourSlotForTheirs, nullptr);
            EXPECT_EQ(ourSlotForOurs, &ours);
            EXPECT_EQ(theirSlot, nullptr);
            ASSERT_NE(GetCurrentInterfaceDatabase(), nullptr);
            EXPECT_NE(GetCurrentInterfaceDatabase(), masterP);
            ASSERT_NE(masterP->FindEntry("IZQOurs.Default"), nullptr);  // their holder stays
            // Detaching takes out our implementation and our holder, but each entry stays because
            // the other module still uses it.
            EXPECT_EQ(masterP->FindEntry("IZQOurs.Default")->GetImplementations().size(), 0u);
            EXPECT_EQ(masterP->FindEntry("IZQTheirs.Default")->GetHolders().size(), 0u);
        }
        // Our teardown touched only our own database.
        masterP->RemoveHolder(&theirHolder);
        masterP->RemoveImplementation(AsImpl(&theirs), "IZQTheirs.Default");
        EXPECT_TRUE(masterP->IsEmpty());
    }
    // Databases made with Create belong to the test, which ends them itself once their users have
    // been removed.
    masterP->Delete();
}
