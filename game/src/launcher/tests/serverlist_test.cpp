// The world and character list without a display: the recording backend, a mediator that answers
// from its fields, and a list whose update check, delete wait and profiles folder the tests steer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/serverlist.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "platform/messagebox/messagebox.h"
#include "platform/registry/registry.h"
#include "platform/ui/uibackend.h"

namespace fs = std::filesystem;
using namespace zqplatform;

namespace {

// Tests fill this by position, name then status, population and type, so {"Velk", 1, 1, 2} is an
// open world of low load and type 2. Reordering the fields would silently change the meaning of
// the tables. A shorter list such as {"None"} takes the defaults, an open world of low load.
struct SWorld
{
    std::string m_name;
    uint8_t m_status = 1;
    uint8_t m_population = 1;
    uint8_t m_type = 0;
};
// A character is tied to its world by name, not by index, and the list matches that name in any
// case: {"ilsa", "sarn"} lands on the world "Sarn".
struct SCharacter
{
    std::string m_name;
    std::string m_world;
    uint8_t m_status = 0;
};

// Indexes are positions in the two vectors. A test changes the public fields and calls Fill or
// sends a login event; the list does not see a change until then.
class CListMediator : public CZQLoginMediator
{
public:
    uint8_t GetWorldCount() override { return static_cast<uint8_t>(m_worlds.size()); }
    const char* GetWorldName(uint32_t i) override
    {
        // An empty name answers null, just as an index past the end does. That is how a test adds
        // a world the list has to leave out.
        return i < m_worlds.size() && !m_worlds[i].m_name.empty() ? m_worlds[i].m_name.c_str() : nullptr;
    }
    uint8_t GetWorldStatus(uint32_t i) override { return i < m_worlds.size() ? m_worlds[i].m_status : 0; }
    uint8_t GetWorldType(uint32_t i) override { return i < m_worlds.size() ? m_worlds[i].m_type : 0; }
    uint8_t GetWorldPopulation(uint32_t i) override { return i < m_worlds.size() ? m_worlds[i].m_population : 0; }
    uint8_t GetCharacterCount() override { return static_cast<uint8_t>(m_characters.size()); }
    const char* GetCharacterName(uint32_t i) override
    {
        return i < m_characters.size() ? m_characters[i].m_name.c_str() : nullptr;
    }
    const char* GetCharacterWorldName(uint32_t i) override
    {
        return i < m_characters.size() ? m_characters[i].m_world.c_str() : nullptr;
    }
    // As the login mediator answers: 7 for an index it does not hold (the new-character row).
    uint8_t GetCharacterStatus(uint32_t i) override { return i < m_characters.size() ? m_characters[i].m_status : 7; }
    bool IsAdmin() override { return m_admin; }
    const char* GetAccountName() override { return m_account.c_str(); }
    // Records the index the list sent and leaves the character in place; the row's data goes when
    // RemoveCharacter is called. The request counts as pending when m_takesDelete is set, and
    // nothing completes it later: m_pending changes again at the next delete.
    void DeleteCharacter(uint32_t i) override
    {
        m_deletes.push_back(static_cast<int>(i));
        m_pending = m_takesDelete;
    }
    bool IsRequestPending() override { return m_pending; }
    ZQRESULT GetLastResult() override { return m_lastResult; }
    // Erasing moves every later character down by one, so an index read before this call may name
    // somebody else afterwards. An index past the end is ignored.
    void RemoveCharacter(uint32_t i) override
    {
        if (i < m_characters.size())
            m_characters.erase(m_characters.begin() + i);
    }
    // Nothing is attached, so no event arrives through the mediator. The tests call OnLoginEvent
    // on the list themselves.
    int AddObserver(IZQLoginObserver*) override { return 0; }
    int RemoveObserver(IZQLoginObserver*) override
    {
        ++m_observerRemovals;
        return 0;
    }

    std::vector<SWorld> m_worlds;
    std::vector<SCharacter> m_characters;
    bool m_admin = false;
    std::string m_account = "player";
    std::vector<int> m_deletes;
    // Set to false, it makes DeleteCharacter leave nothing pending, which the list reads as a
    // refusal; m_lastResult then supplies the reason it shows.
    bool m_takesDelete = true;
    bool m_pending = false;
    ZQRESULT m_lastResult = ZQ_OK;
    int m_observerRemovals = 0;
};

// The main window's part: records the events, characters and keys the list sends it.
class COwner : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    // Serves both as the parent window of the list and as its panel owner, so one object sees
    // everything the list reports. The mediator is borrowed and has to outlive it.
    explicit COwner(CListMediator* mediatorP) : m_mediatorP(mediatorP), m_observer(nullptr, nullptr, nullptr) {}
    // Keeps the event number and drops the flag. The tests compare the bare numbers: 2 after a
    // play grant, 6 for a relaunch, 8 for a double click that plays, and 15 to 18 for what the
    // selected row allows.
    void OnEvent(int event, bool) override { m_events.push_back(event); }
    IZQLoginMediator* GetMediator() override { return m_mediatorP; }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_observer; }
    void PumpNetwork() override {}
    void PlayInterfaceSound(int) override {}
    void OpenPage(const char*) override {}
    void OnChar(unsigned code) override { m_chars.push_back(code); }
    void OnKeyDown(unsigned code) override { m_keys.push_back(code); }

    CListMediator* m_mediatorP;
    CZQLoginObserver_PassThrough m_observer;
    std::vector<int> m_events;
    std::vector<unsigned> m_chars, m_keys;
};

// Replaces the four virtual calls through which the list would reach the patch check, the server
// wait and the real profiles folder. The counters show whether a step was run at all, which its
// result alone would not tell.
class CTestList : public CServer_List
{
public:
    bool PatchRecheckDue() override { return m_recheckDue; }
    bool RunQuickPatchCheck() override
    {
        ++m_quickChecks;
        return m_updateFound;
    }
    // Answers at once with the prepared result, so a delete runs from question to outcome within a
    // single call.
    ZQRESULT WaitForCharacterDeleted() override
    {
        ++m_waits;
        return m_waitResult;
    }
    std::string ProfilesBase() override { return m_base; }

    bool m_recheckDue = false;
    bool m_updateFound = false;
    int m_quickChecks = 0;
    int m_waits = 0;
    ZQRESULT m_waitResult = ZQ_OK;
    std::string m_base;
};

// Expected texts are looked up by id in the same table the list uses, so a reworded string does
// not break the tests.
std::string S(uint32_t id)
{
    return LoadLauncherString(id);
}

class ServerListTest : public testing::Test
{
protected:
    // Sort order, the update-reported flag, the start record and theApp outlive a single test, so
    // they are put back first. Without that, a header click in one test would change the row order
    // expected by the next.
    void SetUp() override
    {
        InstallLauncherResources();
        ServerListSort() = SServerListSort();
        CServer_List::SetUpdateReported(false);
        g_LauncherStart.Reset();
        theApp.m_selectedWorld = 0;
        theApp.m_selectedCharacter = -1;
        std::string tmpl = (fs::temp_directory_path() / "zqserverlist.XXXXXX").string();
        // mkdtemp writes the unique name over the XXXXXX in place, so it needs a writable buffer
        // and the string holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        // The registry lives in the new folder, so every test starts with no remembered world and
        // the developer's own settings stay untouched.
        SetRegistryFile((m_dir / "registry").string());
        ASSERT_TRUE(m_owner.Create("Quellmark", ZQRect::FromSize(0, 0, 500, 420)));
        m_list.m_base = m_dir.string();
        // The order matters, because later tests use the indexes: Sarn 0, Velk 1, Dross 2, Amber
        // 3. Dross is closed, and the loads of the four are medium, low, low and high.
        m_mediator.m_worlds = {{"Sarn", 1, 2}, {"Velk", 1, 1, 2}, {"Dross", 3, 1}, {"Amber", 1, 3}};
        // Zed is 0, ilsa 1, Bo 2 and Cy 3. Velk holds three of them and so gets no free slot,
        // which the tests on filling and on deleting rely on. Bo has status 1 and shows as in
        // transit.
        m_mediator.m_characters = {{"Zed", "Velk"}, {"ilsa", "sarn"}, {"Bo", "Velk", 1}, {"Cy", "Velk"}};
    }
    // The child window goes before its owner, and both go before the registry file and folder they
    // may use. The error code overload keeps a failed clean-up from throwing out of the fixture.
    void TearDown() override
    {
        m_list.DestroyWindow();
        m_owner.DestroyWindow();
        SetRegistryFile("");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Creates the window, so it is called once per test and after the mediator's fields are set;
    // later changes are shown with Fill. The events of the first fill are dropped so that a test
    // sees just what it causes itself.
    CServer_List& Make()
    {
        EXPECT_TRUE(m_list.Create(12, 48, 477, 232, &m_owner));
        m_list.Fill();
        m_owner.m_events.clear();
        return m_list;
    }
    // Column texts of the displayed rows, "world|character|status|load".
    std::vector<std::string> Shown()
    {
        std::vector<std::string> rows;
        CZQListView& v = m_list.GetListView();
        for (int i = 0; i < v.GetItemCount(); ++i)
            rows.push_back(v.GetItemText(i, 0) + "|" + v.GetItemText(i, 1) + "|" + v.GetItemText(i, 2) + "|" +
                           v.GetItemText(i, 3));
        return rows;
    }
    int Selected() { return m_list.GetListView().GetNextSelected(); }
    std::string SelectedCharacter() { return m_list.GetListView().GetItemText(Selected(), 1); }
    // Finds the first row whose two texts match exactly, or -1. The free slot of a world is found
    // with "- - -". The result is a display position and goes stale with the next fill, sort or
    // delete.
    int ItemOf(const std::string& world, const std::string& character)
    {
        CZQListView& v = m_list.GetListView();
        for (int i = 0; i < v.GetItemCount(); ++i)
            if (v.GetItemText(i, 0) == world && v.GetItemText(i, 1) == character)
                return i;
        return -1;
    }
    // The middle of an item, in the control's coordinates.
    ZQPoint PointOf(int item)
    {
        CZQListView& v = m_list.GetListView();
        // Counts from the first visible row, not from row 0: with row 1 on top, item 3 lies two
        // full rows below the header, plus half a row to hit its middle. The item has to be in
        // view for the click to reach it.
        return {20, v.HeaderHeight() + (item - v.GetTopIndex()) * v.RowHeight() + v.RowHeight() / 2};
    }
    void Click(int item) { m_list.GetListView().OnLButtonDown(PointOf(item)); }
    void ClickHeader(int column)
    {
        // Starts 5 pixels inside the first column and adds the widths of the columns before the
        // wanted one, so column 2 is hit at 5 plus the widths of columns 0 and 1.
        int x = 5;
        for (int c = 0; c < column; ++c)
            x += m_list.GetListView().GetColumnWidth(c);
        m_list.GetListView().OnLButtonDown({x, m_list.GetListView().HeaderHeight() / 2});
    }

    // The order of these members is a rule. The scope needs the backend built before it, and the
    // owner needs the mediator. Destruction runs backwards, so the list goes while its owner, the
    // mediator and the backend still exist.
    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    CZQScriptedMessageBoxSink m_boxes;
    CListMediator m_mediator;
    COwner m_owner{&m_mediator};
    CTestList m_list;
    fs::path m_dir;
};

// ---- Fill and order ------------------------------------------------------------------------------

TEST_F(ServerListTest, FillShowsCharactersThenFreeSlotsByLoadThenOtherWorlds)
{
    m_mediator.m_worlds.push_back({"", 1, 1}); // a world without a name is left out
    // A character whose world name is empty gets no row, although a world without a name exists at
    // the same time: the two are not matched to each other.
    m_mediator.m_characters.push_back({"Nobody", ""});
    Make();
    // Characters by name (any case); Velk has three, so no free slot; the "- - -" rows show their
    // world's status whatever its characters' are; then open worlds by load, then the rest.
    EXPECT_EQ(Shown(), (std::vector<std::string>{
                           "Velk|Bo|Char In Transit|Low",
                           "Velk|Cy|Open|Low",
                           "Sarn|ilsa|Open|Medium",
                           "Velk|Zed|Open|Low",
                           "Sarn|- - -|Open|Medium",
                           "Amber|- - -|Open|High",
                           "Dross|- - -|Closed|Low",
                       }));
    CZQListView& v = m_list.GetListView();
    ASSERT_EQ(v.GetColumnCount(), 4);
    EXPECT_EQ(v.GetColumnWidth(0), 150);
    EXPECT_EQ(v.GetColumnWidth(3), 77); // 477 - 400
    // Item data: world in the low half, character (signed) in the high half.
    const int slot = ItemOf("Sarn", "- - -"), zed = ItemOf("Velk", "Zed");
    // The free slot's character is -1, which sets the sign bit of the high half and makes the
    // whole value negative. World 0 must still come back as 0 from the low half.
    EXPECT_LT(v.GetItemData(slot), 0);
    EXPECT_EQ(ServerItemWorld(v.GetItemData(slot)), 0);
    EXPECT_EQ(ServerItemCharacter(v.GetItemData(slot)), -1);
    EXPECT_EQ(ServerItemWorld(v.GetItemData(zed)), 1);
    EXPECT_EQ(ServerItemCharacter(v.GetItemData(zed)), 0);
    // Velk is the PvP world.
    EXPECT_EQ(v.GetItemImage(zed), 0);
    EXPECT_EQ(v.GetItemImage(slot), -1);
    // With nothing remembered, the first row is chosen and the window hears of it.
    EXPECT_EQ(Selected(), 0);

    // A second fill neither doubles the columns nor the rows.
    m_list.Fill();
    EXPECT_EQ(v.GetColumnCount(), 4);
    // Seven rows are four characters and three free slots: Velk is full, and neither the nameless
    // world nor its character counts.
    EXPECT_EQ(v.GetItemCount(), 7);
}

// Each pass shows one world with one character, so there are two rows: the character and the free
// slot. The slot shows the world's status and the character its own, except that the cases with
// character status 0 and 7 show the world's text. Loads 1 and 2 read Low and Medium; 3, 0 and 9
// all read High.
TEST_F(ServerListTest, TextsOfEveryStatusAndLoad)
{
    struct SCase
    {
        uint8_t m_worldStatus, m_population, m_characterStatus;
        const char* m_slotStatus;
        const char* m_characterText;
        const char* m_load;
    };
    const SCase cases[] = {
        {1, 1, 0, "Open", "Open", "Low"},
        {2, 2, 7, "Admins Only", "Admins Only", "Medium"},
        {3, 3, 1, "Closed", "Char In Transit", "High"},
        {5, 0, 2, "Full", "Banned", "High"},
        {4, 9, 3, "Down", "Char Incomplete", "High"},
        {0, 1, 9, "Down", "Char Unknown", "Low"},
    };
    for (const SCase& c : cases)
    {
        m_mediator.m_worlds = {{"W", c.m_worldStatus, c.m_population}};
        m_mediator.m_characters = {{"Al", "W", c.m_characterStatus}};
        // Make also creates the window, so it runs on the first pass alone. Later passes refill
        // the same list, which checks too that no row of the previous case stays behind.
        if (!m_list.IsListCreated())
            Make();
        else
            m_list.Fill();
        EXPECT_EQ(Shown(), (std::vector<std::string>{std::string("W|Al|") + c.m_characterText + "|" + c.m_load,
                                                     std::string("W|- - -|") + c.m_slotStatus + "|" + c.m_load}))
            << int(c.m_worldStatus) << " " << int(c.m_characterStatus);
    }
}

// A world offers one free slot until it holds three characters, however many places are left. None
// has no character and Two has two, so each gets one row; Three gets none. Names count in any
// case, so "TWO" belongs to Two. Five characters and two slots make seven rows.
TEST_F(ServerListTest, FreeSlotRowsByCharacterCount)
{
    m_mediator.m_worlds = {{"None"}, {"Two"}, {"Three"}};
    m_mediator.m_characters = {{"a", "Two"}, {"b", "TWO"}, {"c", "Three"}, {"d", "three"}, {"e", "Three"}};
    Make();
    int slots[3] = {};
    for (int i = 0; i < m_list.GetListView().GetItemCount(); ++i)
        if (m_list.DisplayedRow(i)->m_characterIndex < 0)
            ++slots[m_list.DisplayedRow(i)->m_worldIndex];
    EXPECT_EQ(slots[0], 1);
    EXPECT_EQ(slots[1], 1);
    EXPECT_EQ(slots[2], 0);
    EXPECT_EQ(m_list.GetListView().GetItemCount(), 7);
}

TEST(ServerRowOrder, ComparisonByKey)
{
    InstallLauncherResources();
    // Builds a row from texts alone, without a list or mediator. A negative character index marks
    // a free slot; the text "- - -" by itself does not.
    auto row = [](int character, const char* world, const char* name, const char* status, const char* load,
                  int tie = 0) {
        SServerRow r;
        r.m_characterIndex = character;
        r.m_worldName = world;
        r.m_characterName = name;
        r.m_statusText = status;
        r.m_loadText = load;
        r.m_tieBreak = tie;
        return r;
    };
    struct SCase
    {
        const char* m_what;
        SServerRow m_a, m_b;
        int m_key;
        bool m_before;
    };
    // Keys 1 to 4 compare world, character, status and load; 0 and 5 both give the default order.
    // That order puts characters first by name, then open slots by load and tie-break, then the
    // other slots by status. For example, an open slot of High load precedes an Admins Only slot
    // of Low load, because being open is decided before load.
    const SCase cases[] = {
        {"world names, any case", row(0, "alpha", "x", "Open", "Low"), row(1, "Beta", "y", "Open", "Low"), 1, true},
        {"character texts", row(0, "w", "Cy", "Open", "Low"), row(-1, "w", "- - -", "Open", "Low"), 2, false},
        {"status texts", row(0, "w", "a", "closed", "Low"), row(1, "w", "b", "Open", "Low"), 3, true},
        {"load rank, not text", row(0, "w", "a", "Open", "Medium"), row(1, "w", "b", "Open", "High"), 4, true},
        {"load: unknown texts rank high", row(0, "w", "a", "Open", "Busy"), row(1, "w", "b", "Open", "Low"), 4, false},
        {"characters first", row(0, "w", "Zed", "Banned", "High"), row(-1, "w", "- - -", "Open", "Low"), 5, true},
        {"a hyphenated name is still a character", row(0, "w", "Ann-Marie", "Open", "High"),
         row(-1, "w", "- - -", "Open", "Low"), 0, true},
        {"hyphenated names sort among characters", row(0, "w", "Al-Bo", "Open", "Low"),
         row(1, "w", "Bo", "Open", "Low"), 5, true},
        {"open slots before others", row(-1, "w", "- - -", "Open", "High"), row(-1, "v", "- - -", "Admins Only", "Low"),
         5, true},
        {"others by status", row(-1, "w", "- - -", "Closed", "Low"), row(-1, "v", "- - -", "Down", "Low"), 5, true},
        {"open slots by load", row(-1, "w", "- - -", "Open", "Medium"), row(-1, "v", "- - -", "Open", "Low"), 5, false},
        {"equal load by tie-break", row(-1, "w", "- - -", "Open", "Low", 3), row(-1, "v", "- - -", "Open", "Low", 7), 0,
         true},
        {"\"open\" in another case is not open", row(-1, "w", "- - -", "open", "Low"),
         row(-1, "v", "- - -", "Open", "High"), 5, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ServerRowBefore(c.m_a, c.m_b, c.m_key), c.m_before) << c.m_what;
}

TEST_F(ServerListTest, HeaderClicksCycleAscendingDescendingDefaultPerColumn)
{
    Make();
    const std::vector<std::string> byDefault = Shown();
    auto statuses = [&] {
        std::vector<std::string> s;
        for (int i = 0; i < m_list.GetListView().GetItemCount(); ++i)
            s.push_back(m_list.GetListView().GetItemText(i, 2));
        return s;
    };
    // Column numbers start at 0 and sort keys at 1, so column 2 sets key 3. The click counters are
    // indexed by the key as well. The first click sorts ascending, the second descending, and the
    // third returns to key 0.
    ClickHeader(2);
    EXPECT_EQ(ServerListSort().m_sortKey, 3);
    std::vector<std::string> up = statuses();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    ClickHeader(2);
    std::vector<std::string> down = statuses();
    // Comparing the status texts alone lets this be an exact mirror image: rows with equal status
    // may stand in either order without changing the result.
    EXPECT_EQ(down, std::vector<std::string>(up.rbegin(), up.rend()));
    ClickHeader(2);
    EXPECT_EQ(ServerListSort().m_sortKey, 0);
    EXPECT_EQ(Shown(), byDefault);

    // Each column keeps its own count, for the process: a new list sorts as the last click left it.
    ClickHeader(0);
    ClickHeader(0);
    EXPECT_EQ(ServerListSort().m_clickCount[1], 2);
    ClickHeader(3);
    EXPECT_EQ(ServerListSort().m_sortKey, 4);
    EXPECT_EQ(ServerListSort().m_clickCount[4], 1);
    EXPECT_EQ(ServerListSort().m_clickCount[1], 2);
    CTestList other;
    ASSERT_TRUE(other.Create(12, 48, 477, 232, &m_owner));
    other.Fill();
    // The last click left key 4, so key 1 is set by hand. Its counter still stands at 2 from the
    // two clicks on column 0, which means descending, so of Amber, Dross, Sarn and Velk the last
    // one comes first.
    ServerListSort().m_sortKey = 1;
    other.SortAndShow();
    EXPECT_EQ(other.GetListView().GetItemText(0, 0), "Velk"); // world names, descending
    other.DestroyWindow();

    // No rows: a click changes nothing.
    m_mediator.m_worlds.clear();
    m_list.Fill();
    // Without worlds no character has a row either, so the list is empty. The counters start from
    // zero here, so a count of 0 afterwards shows that the click was ignored rather than counted.
    ServerListSort() = SServerListSort();
    ClickHeader(1);
    EXPECT_EQ(ServerListSort().m_clickCount[2], 0);
}

// ---- Selection -----------------------------------------------------------------------------------

TEST_F(ServerListTest, SortKeepsTheWorldSelectedAndTheListNeverLosesItsSelection)
{
    Make();
    Click(ItemOf("Sarn", "ilsa"));
    ASSERT_EQ(SelectedCharacter(), "ilsa");
    // Sorted by world name, the last Sarn row is chosen again: its free slot.
    ClickHeader(0);
    EXPECT_EQ(m_list.GetListView().GetItemText(Selected(), 0), "Sarn");
    EXPECT_EQ(SelectedCharacter(), "- - -");
    EXPECT_EQ(m_list.GetSelectedRow(), Selected());

    // Clicking empty space below the rows, or taking the selection away, keeps the row chosen.
    const int before = Selected();
    // The list is 232 pixels high, so y 225 is still inside it but below the seven rows. More rows
    // or a taller row height would put a row under this point and turn it into an ordinary click.
    m_list.GetListView().OnLButtonDown({20, 225});
    EXPECT_EQ(Selected(), before);
    m_list.GetListView().SetItemSelected(before, false);
    EXPECT_EQ(Selected(), before);
    // Only one row is ever selected.
    m_list.GetListView().SetItemSelected(0, true);
    // The search starts after item 0, so -1 means that no later row kept its selection.
    EXPECT_EQ(m_list.GetListView().GetNextSelected(0), -1);
}

TEST_F(ServerListTest, SelectionTellsTheWindowWhatTheRowAllows)
{
    struct SCase
    {
        uint8_t m_worldStatus;
        bool m_admin;
        uint8_t m_characterStatus;
        bool m_slot;
        int m_event;
    };
    // Event 17 is sent for a playable character, 16 for a free slot that can be used, 18 for a
    // character of status 3 and 15 when the row allows none of these. Admin rights open worlds of
    // status 2 and 5 but not 3 or 4. Status 3 of a character wins even over a closed world, so {3,
    // false, 3, false} gives 18.
    const SCase cases[] = {
        {1, false, 0, false, 17}, {1, false, 7, false, 17}, {1, false, 0, true, 16}, {1, false, 1, false, 15},
        {1, false, 2, false, 15}, {1, false, 3, false, 18}, {3, false, 0, false, 15}, {3, true, 0, true, 15},
        {3, false, 3, false, 18}, {2, false, 0, false, 15}, {2, true, 0, false, 17}, {5, true, 0, true, 16},
        {5, false, 0, true, 15}, {4, true, 0, false, 15},
    };
    Make();
    for (const SCase& c : cases)
    {
        m_mediator.m_worlds = {{"W", c.m_worldStatus}};
        m_mediator.m_characters = {{"Al", "W", c.m_characterStatus}};
        m_mediator.m_admin = c.m_admin;
        m_list.Fill();
        // There are two rows, so if the wanted one is 0 the other is row 1. Leaving it first makes
        // the next click a real change of selection, and clearing the events afterwards removes
        // what this step reported.
        Click(ItemOf("W", c.m_slot ? "- - -" : "Al") == 0 ? 1 : 0); // away first
        m_owner.m_events.clear();
        Click(ItemOf("W", c.m_slot ? "- - -" : "Al"));
        ASSERT_FALSE(m_owner.m_events.empty());
        EXPECT_EQ(m_owner.m_events.back(), c.m_event)
            << int(c.m_worldStatus) << " admin " << c.m_admin << " status " << int(c.m_characterStatus) << " slot "
            << c.m_slot;
    }
}

// Character names must match letter for letter, unlike world names: "ILSA" does not find "ilsa".
// The free slot's text is refused although a row shows it, and a list without a window answers
// false.
TEST_F(ServerListTest, SelectCharacterByNameIsExact)
{
    Make();
    EXPECT_FALSE(m_list.SelectCharacterByName(nullptr));
    EXPECT_FALSE(m_list.SelectCharacterByName("ILSA"));
    EXPECT_FALSE(m_list.SelectCharacterByName("- - -"));
    EXPECT_TRUE(m_list.SelectCharacterByName("Zed"));
    EXPECT_EQ(SelectedCharacter(), "Zed");
    EXPECT_EQ(m_list.GetListView().GetNextSelected(Selected()), -1);
    CTestList unmade;
    EXPECT_FALSE(unmade.SelectCharacterByName("Zed"));
}

// A double click sends event 8 if the row under it was already selected. On another row it merely
// moves the selection, so that a stray double click cannot start a character that was not chosen
// before.
TEST_F(ServerListTest, DoubleClickPlaysOnlyTheChosenRowAndKeysGoToTheWindow)
{
    Make();
    const int zed = ItemOf("Velk", "Zed"), cy = ItemOf("Velk", "Cy");
    Click(zed);
    m_owner.m_events.clear();
    m_list.GetListView().OnLButtonDblClk(PointOf(cy));
    EXPECT_EQ(std::count(m_owner.m_events.begin(), m_owner.m_events.end(), 8), 0);
    // The default handling chose the row; a double click on it now plays.
    EXPECT_EQ(Selected(), cy);
    m_owner.m_events.clear();
    m_list.GetListView().OnLButtonDblClk(PointOf(cy));
    EXPECT_EQ(std::count(m_owner.m_events.begin(), m_owner.m_events.end(), 8), 1);
    // Empty space plays nothing.
    m_owner.m_events.clear();
    m_list.GetListView().OnLButtonDblClk({20, 225});
    EXPECT_EQ(std::count(m_owner.m_events.begin(), m_owner.m_events.end(), 8), 0);

    m_list.GetListView().OnChar(ZQ_VK_RETURN);
    m_list.GetListView().OnChar('x');
    EXPECT_EQ(m_owner.m_chars, (std::vector<unsigned>{ZQ_VK_RETURN, 'x'}));
    m_list.GetListView().OnKeyDown(116); // F5
    EXPECT_EQ(m_owner.m_keys, (std::vector<unsigned>{116}));
}

// ---- Play ----------------------------------------------------------------------------------------

TEST_F(ServerListTest, PlayCheckStoresAPlayableChoiceAndRemembersTheWorld)
{
    CTestList unmade;
    EXPECT_FALSE(unmade.GetSelection());
    m_mediator.m_worlds = {{"Sarn", 1}, {"Gate", 2}, {"Shut", 3}};
    m_mediator.m_characters = {{"Al", "Sarn"}, {"Bo", "Sarn", 1}, {"Cy", "Gate"}, {"Di", "Shut"}};
    Make();
    struct SCase
    {
        const char* m_world;
        const char* m_character;
        bool m_admin;
        bool m_plays;
    };
    // Bo is refused for his own status on an open world. Gate, of status 2, needs admin rights,
    // and Shut, of status 3, is refused even with them. A free slot on an open world is a valid
    // choice.
    const SCase cases[] = {
        {"Sarn", "Al", false, true},  {"Sarn", "- - -", false, true}, {"Sarn", "Bo", false, false},
        {"Gate", "Cy", false, false}, {"Gate", "Cy", true, true},     {"Shut", "Di", true, false},
    };
    for (const SCase& c : cases)
    {
        m_mediator.m_admin = c.m_admin;
        Click(ItemOf(c.m_world, c.m_character));
        // No row has world index -5, so the later comparison proves that GetSelection stored the
        // index itself and that it was not left over from the case before.
        theApp.m_selectedWorld = -5;
        EXPECT_EQ(m_list.GetSelection(), c.m_plays) << c.m_world << " " << c.m_character;
        if (!c.m_plays)
            continue;
        const SServerRow* rowP = m_list.DisplayedRow(Selected());
        EXPECT_EQ(theApp.m_selectedWorld, rowP->m_worldIndex);
        // For the free slot the stored character is -1, so whoever reads it must not use it as an
        // index.
        EXPECT_EQ(theApp.m_selectedCharacter, rowP->m_characterIndex);
        char last[512] = {};
        ASSERT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\",
                                     "Last_WorldName", last, sizeof(last)),
                  ZQREG_OK);
        EXPECT_STREQ(last, c.m_world);
    }

    // The next fill chooses the first row of the remembered world; a world gone chooses row 0.
    Click(ItemOf("Gate", "Cy"));
    m_mediator.m_admin = true;
    ASSERT_TRUE(m_list.GetSelection());
    m_list.Fill();
    EXPECT_EQ(m_list.GetListView().GetItemText(Selected(), 0), "Gate");
    m_mediator.m_worlds = {{"Sarn", 1}};
    m_list.Fill();
    EXPECT_EQ(Selected(), 0);

    // No rows: nothing to play.
    m_mediator.m_worlds.clear();
    m_list.Fill();
    EXPECT_FALSE(m_list.GetSelection());
}

// RecheckForUpdate comes ahead of the selection and of the delete question. When it finds an
// update, the call ends with one message and event 6, even though Zed could be played.
TEST_F(ServerListTest, AnUpdateFoundBeforePlayOrDeleteRelaunchesOnce)
{
    Make();
    m_list.m_recheckDue = true;
    m_list.m_updateFound = true;
    Click(ItemOf("Velk", "Zed"));
    m_owner.m_events.clear();
    EXPECT_FALSE(m_list.GetSelection());
    EXPECT_EQ(m_owner.m_events, (std::vector<int>{6}));
    ASSERT_EQ(m_boxes.GetBoxes().size(), 1u);
    EXPECT_EQ(m_boxes.GetBoxes()[0].m_text, S(130));
    // Reported once a run: the next Play goes on to the selection.
    m_owner.m_events.clear();
    EXPECT_TRUE(m_list.GetSelection());
    EXPECT_EQ(m_list.m_quickChecks, 1);
    EXPECT_TRUE(m_owner.m_events.empty());

    // Delete relaunches instead of asking.
    CServer_List::SetUpdateReported(false);
    m_list.DeleteSelectedCharacter();
    EXPECT_EQ(m_owner.m_events, (std::vector<int>{6}));
    EXPECT_TRUE(m_mediator.m_deletes.empty());
    EXPECT_EQ(m_boxes.GetBoxes().size(), 2u);

    // Not due, or no update: no relaunch.
    CServer_List::SetUpdateReported(false);
    m_list.m_recheckDue = false;
    EXPECT_FALSE(m_list.RecheckForUpdate());
    m_list.m_recheckDue = true;
    m_list.m_updateFound = false;
    EXPECT_FALSE(m_list.RecheckForUpdate());
    // The three are the first Play, the delete and the last recheck. The second Play skipped the
    // check because the update was already reported, and the recheck that was not due never
    // reached it.
    EXPECT_EQ(m_list.m_quickChecks, 3);
}

// ---- Login events --------------------------------------------------------------------------------

TEST_F(ServerListTest, LoginEventsRefreshKeepingTheWorldAndPlayOnTheGrant)
{
    Make();
    Click(ItemOf("Velk", "Cy"));
    // The new list: Velk is busier and a character of Sarn has gone.
    m_mediator.m_worlds[1].m_population = 3;
    // Index 1 is ilsa, Sarn's one character. Her row has to disappear with the refresh.
    m_mediator.m_characters.erase(m_mediator.m_characters.begin() + 1);
    m_list.OnLoginEvent(0, ZQLOGINEVENT_WORLDLISTUPDATED, 0);
    // If the row is missing, the empty text makes the expectation fail instead of asking the view
    // for item -1.
    EXPECT_EQ(ItemOf("Velk", "Cy") >= 0 ? m_list.GetListView().GetItemText(ItemOf("Velk", "Cy"), 3) : "", "High");
    EXPECT_EQ(ItemOf("Sarn", "ilsa"), -1);
    // The selection stayed on Velk: its last row.
    ASSERT_GE(Selected(), 0);
    EXPECT_EQ(m_list.GetListView().GetItemText(Selected(), 0), "Velk");
    EXPECT_EQ(m_list.GetListView().GetNextSelected(Selected()), -1);
    // The refresh keeps the world and not the character: Cy was selected, but the choice lands on
    // Zed, the last of Velk's rows. No row of Velk may follow it.
    for (int i = Selected() + 1; i < m_list.GetListView().GetItemCount(); ++i)
        EXPECT_NE(m_list.GetListView().GetItemText(i, 0), "Velk");

    // Unchanged lists and errors change nothing.
    const int before = Selected();
    m_list.OnLoginEvent(0, ZQLOGINEVENT_WORLDLISTUNCHANGED, 0);
    // The event says the list was updated, but it carries an error, so it must not cause a refresh
    // or move the selection.
    m_list.OnLoginEvent(1, ZQLOGINEVENT_WORLDLISTUPDATED, ZQLOGINERROR_MARGINCONNECTFAILED);
    EXPECT_EQ(Selected(), before);
    EXPECT_FALSE(g_LauncherStart.m_play);

    m_owner.m_events.clear();
    m_list.OnLoginEvent(0, ZQLOGINEVENT_PLAYGRANTED, 0);
    EXPECT_TRUE(g_LauncherStart.m_play);
    EXPECT_EQ(m_owner.m_events, (std::vector<int>{2}));
}

TEST_F(ServerListTest, DestroyingTheListRemovesItsObserver)
{
    {
        CTestList list;
        ASSERT_TRUE(list.Create(12, 48, 477, 232, &m_owner));
        // The flag is set by hand because the list has not attached an observer in this test. When
        // the scope ends, the list must take it off the mediator once, while the owner and
        // mediator still exist.
        list.m_observerAttached = true;
    }
    EXPECT_EQ(m_mediator.m_observerRemovals, 1);
}

// ---- Delete --------------------------------------------------------------------------------------

class ServerListDeleteTest : public ServerListTest
{
protected:
    // Calls Make, so the characters have to be arranged before it, and it can be used once per
    // test.
    void Choose(const char* world, const char* character)
    {
        Make();
        Click(ItemOf(world, character));
        m_owner.m_events.clear();
    }
    // Mirrors the layout the list uses: base folder, "Profiles", account name, character name.
    // "player" is the mediator's default account.
    fs::path Profile(const std::string& character) { return m_dir / "Profiles" / "player" / character; }
    // The file sits one folder deeper, so deleting the profile has to work recursively. The stream
    // is a temporary and closes at the end of its statement, which puts the file on disk before
    // the test goes on.
    void MakeProfile(const std::string& character)
    {
        fs::create_directories(Profile(character) / "sub");
        std::ofstream(Profile(character) / "sub" / "keys.ini") << "x";
    }
};

TEST_F(ServerListDeleteTest, QuestionDefaultsToNoAndNoDeletesNothing)
{
    Choose("Velk", "Zed");
    m_list.DeleteSelectedCharacter(); // the script is empty: the default button answers
    auto boxes = m_boxes.GetBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].m_text, FormatLauncherString(108, "Zed"));
    EXPECT_EQ(boxes[0].m_caption, "Quellmark");
    // The mask keeps the kind of buttons and drops the other bits. That No is the default is
    // checked by the recorded answer below.
    EXPECT_EQ(boxes[0].m_type & ZQ_MB_TYPEMASK, unsigned(ZQ_MB_YESNO));
    EXPECT_EQ(boxes[0].m_answer, ZQ_IDNO);
    EXPECT_TRUE(m_mediator.m_deletes.empty());

    // The free slot has nobody to delete: no question at all.
    Click(ItemOf("Sarn", "- - -"));
    m_list.DeleteSelectedCharacter();
    EXPECT_EQ(m_boxes.GetBoxes().size(), 1u);
}

TEST_F(ServerListDeleteTest, YesDeletesOnTheServerTheProfileAndTheRow)
{
    MakeProfile("Zed");
    MakeProfile("Cy");
    // A link inside the profile goes, never what it points at.
    fs::create_directories(m_dir / "elsewhere");
    std::ofstream(m_dir / "elsewhere" / "keep.txt") << "keep";
    fs::create_symlink(m_dir / "elsewhere", Profile("Zed") / "link");
    Choose("Velk", "Zed");
    m_boxes.PushAnswer(ZQ_IDYES);
    m_list.DeleteSelectedCharacter();
    // The mediator gets its own index for Zed, 0, and not the row he is displayed in, which is 3
    // in the default order. Mixing the two up would delete a different character.
    EXPECT_EQ(m_mediator.m_deletes, (std::vector<int>{0}));
    EXPECT_EQ(m_list.m_waits, 1);
    EXPECT_FALSE(fs::exists(Profile("Zed")));
    EXPECT_TRUE(fs::exists(Profile("Cy") / "sub" / "keys.ini"));
    EXPECT_TRUE(fs::exists(m_dir / "elsewhere" / "keep.txt"));
    EXPECT_EQ(ItemOf("Velk", "Zed"), -1);
    EXPECT_NE(ItemOf("Velk", "- - -"), -1); // Velk has room again
    EXPECT_EQ(m_boxes.GetBoxes().size(), 1u); // the question only
}

TEST_F(ServerListDeleteTest, ServerRefusalsShowTheirTextAndKeepTheRow)
{
    struct SCase
    {
        ZQRESULT m_result;
        std::string m_text;
    };
    // Five results have their own text, a timeout gets a sentence that names the result, and any
    // other failure here falls back to string 181 with the result's name.
    const SCase cases[] = {
        {ZQMS_ACCOUNTINUSE, S(223)},
        {ZQMS_AUTHSERVERCHARACTERDELETEFAILED, S(224)},
        {ZQMS_DELETEINPROGRESS, S(272)},
        {ZQMS_OBJECTCHARACTERINUSE, S(273)},
        {ZQMS_BRAXASESSIONVALIDATIONFAILED, S(227)},
        {ZQLO_SERVERREQUESTTIMEDOUT, "The character could not be deleted due to server error " +
                                         std::string(CResultNameArrayItem::GetResultName(ZQLO_SERVERREQUESTTIMEDOUT)) + "."},
        {ZQ_INVALIDPARAMS, FormatLauncherString(181, CResultNameArrayItem::GetResultName(ZQ_INVALIDPARAMS))},
    };
    MakeProfile("Zed");
    Choose("Velk", "Zed");
    for (const SCase& c : cases)
    {
        m_list.m_waitResult = c.m_result;
        m_boxes.PushAnswer(ZQ_IDYES);
        m_list.DeleteSelectedCharacter();
        // The boxes pile up over the cases, a question and a refusal in each pass, so the last one
        // belongs to the current case. Zed can be used every time because a refusal leaves his
        // row, profile and mediator entry alone.
        auto boxes = m_boxes.GetBoxes();
        ASSERT_GE(boxes.size(), 2u);
        EXPECT_EQ(boxes.back().m_text, c.m_text);
        EXPECT_NE(ItemOf("Velk", "Zed"), -1);
        EXPECT_TRUE(fs::exists(Profile("Zed")));
        EXPECT_EQ(m_mediator.m_characters.size(), 4u);
    }
}

// With nothing pending there is no answer to wait for, so the list must skip the wait and show the
// mediator's last result. If it waited anyway, the counter would not stay at 0.
TEST_F(ServerListDeleteTest, ARequestTheMediatorRefusesIsNotWaitedFor)
{
    Choose("Velk", "Zed");
    m_mediator.m_takesDelete = false;
    m_mediator.m_lastResult = ZQLO_NOTLOGGEDIN;
    m_boxes.PushAnswer(ZQ_IDYES);
    m_list.DeleteSelectedCharacter();
    EXPECT_EQ(m_list.m_waits, 0);
    EXPECT_EQ(m_boxes.GetBoxes().back().m_text, FormatLauncherString(181, CResultNameArrayItem::GetResultName(ZQLO_NOTLOGGEDIN)));
    EXPECT_NE(ItemOf("Velk", "Zed"), -1);

    // With no failure on record the refusal still reads as one.
    m_mediator.m_lastResult = ZQ_OK;
    m_boxes.PushAnswer(ZQ_IDYES);
    m_list.DeleteSelectedCharacter();
    EXPECT_EQ(m_boxes.GetBoxes().back().m_text, FormatLauncherString(181, CResultNameArrayItem::GetResultName(ZQ_ERROR)));
}

TEST_F(ServerListDeleteTest, AProfileThatCannotGoIsReportedAndTheRowGoesAnyway)
{
    // A name the file system cannot take: the folder cannot be looked at, let alone removed.
    const std::string name(300, 'x');
    MakeProfile("Cy");
    // The name is replaced before Choose, because the fill inside it reads the mediator.
    m_mediator.m_characters[0].m_name = name;
    Choose("Velk", name.c_str());
    m_boxes.PushAnswer(ZQ_IDYES);
    m_list.DeleteSelectedCharacter();
    EXPECT_EQ(m_boxes.GetBoxes().back().m_text, FormatLauncherString(129, Profile(name).c_str()));
    EXPECT_EQ(ItemOf("Velk", name), -1);
    // The server has already deleted the character by then, so a profile that stays behind is
    // reported with its path but does not keep the character in the list.
    EXPECT_EQ(m_mediator.m_characters.size(), 3u);
}

TEST(CharacterProfile, OnlyAPlainFolderUnderTheProfilesGoes)
{
    std::string tmpl = (fs::temp_directory_path() / "zqprofiles.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path base = tmpl;
    const fs::path outside = base / "outside";
    // This folder stands in for data outside the profiles. Several cases aim a path or a link at
    // it, and keep.txt must survive every one of them.
    fs::create_directories(outside / "Zed");
    std::ofstream(outside / "Zed" / "keep.txt") << "keep";
    // remove_all deletes a link itself and does not follow it, so the links of the previous case
    // go without touching the outside folder.
    auto fresh = [&] {
        fs::remove_all(base / "Profiles");
        fs::create_directories(base / "Profiles" / "player" / "Zed");
        std::ofstream(base / "Profiles" / "player" / "Zed" / "a.txt") << "a";
    };
    struct SCase
    {
        const char* m_what;
        const char* m_account;
        const char* m_character;
        std::function<void()> m_arrange;
        EProfileDelete m_result;
    };
    // The refused paths would lead to something real: from Profiles/player, "../../outside/Zed"
    // resolves to the outside folder, and the account ".." with "outside" names it too. A refusal
    // there comes from the check on names and links, not from a missing folder. Deleting ends at
    // links inside a profile, while a link as profiles, account or character folder refuses the
    // whole call.
    const SCase cases[] = {
        {"a plain folder", "player", "Zed", [] {}, PROFILE_DELETED},
        {"links inside go as names",
         "player", "Zed",
         [&] {
             fs::create_directories(base / "Profiles" / "player" / "Zed" / "deeper");
             fs::create_directory_symlink(outside / "Zed", base / "Profiles" / "player" / "Zed" / "deeper" / "out");
             fs::create_symlink(outside / "Zed" / "keep.txt", base / "Profiles" / "player" / "Zed" / "keep.txt");
         },
         PROFILE_DELETED},
        {"no such folder", "player", "Nobody", [] {}, PROFILE_ABSENT},
        {"no account name", nullptr, "Zed", [] {}, PROFILE_REFUSED},
        {"empty character", "player", "", [] {}, PROFILE_REFUSED},
        {"dot", "player", ".", [] {}, PROFILE_REFUSED},
        {"dot dot", "player", "..", [] {}, PROFILE_REFUSED},
        {"dot dot account", "..", "outside", [] {}, PROFILE_REFUSED},
        {"slash", "player", "../../outside/Zed", [] {}, PROFILE_REFUSED},
        {"backslash", "player", "..\\..\\outside\\Zed", [] {}, PROFILE_REFUSED},
        {"character folder is a link", "player", "Link",
         [&] { fs::create_directory_symlink(outside / "Zed", base / "Profiles" / "player" / "Link"); }, PROFILE_REFUSED},
        {"account folder is a link", "other", "Zed",
         [&] { fs::create_directory_symlink(outside, base / "Profiles" / "other"); }, PROFILE_REFUSED},
        {"profiles folder is a link", "player", "Zed",
         [&] {
             fs::remove_all(base / "Profiles");
             // The link made next turns Profiles/player/Zed into this folder. It has to exist, or
             // the result could be "absent" instead of the refusal the case is about.
             fs::create_directories(outside / "player" / "Zed");
             fs::create_directory_symlink(outside, base / "Profiles");
         },
         PROFILE_REFUSED},
    };
    for (const SCase& c : cases)
    {
        fresh();
        c.m_arrange();
        std::string path;
        EXPECT_EQ(DeleteCharacterProfile(base.string(), c.m_account, c.m_character, &path), c.m_result) << c.m_what;
        EXPECT_TRUE(fs::exists(outside / "Zed" / "keep.txt")) << c.m_what;
        if (c.m_result == PROFILE_DELETED)
        {
            EXPECT_EQ(path, (base / "Profiles" / "player" / "Zed").string());
            EXPECT_FALSE(fs::exists(base / "Profiles" / "player" / "Zed"));
            // Just the character's folder goes. The account folder stays even when nothing is left
            // in it.
            EXPECT_TRUE(fs::exists(base / "Profiles" / "player"));
        }
        else
            EXPECT_TRUE(fs::exists(outside / "Zed")) << c.m_what;
    }
    fs::remove_all(base);
}

} // namespace

// ---- The game's code page ------------------------------------------------------------------------

// World and character names come in the game's single-byte code page (Windows-1252): the cells,
// the delete question and the remembered world show and keep them as text, and a name typed with
// those bytes still finds its own row. The bytes the code page leaves undefined show as spaces in
// the cells, as every control byte does.
TEST_F(ServerListDeleteTest, NamesInTheCodePageShowAsTextEverywhere)
{
    // E9 and EB are é and ë in Windows-1252. The third name holds 81, 8D, 8F, 90 and 9D, the five
    // bytes that code page leaves undefined, one between each pair of letters.
    m_mediator.m_worlds = {{"Caf\xE9 Zo\xEB", 1, 1}, {"Sarn", 1, 2}, {"U\x81V\x8DW\x8FX\x90Y\x9DZ", 1, 3}};
    // The world reference differs from the world's name in its ASCII letters alone; the accented
    // bytes are the same. The literal is split before "D" because a hex escape would otherwise
    // take the letter as another digit. Its three bytes between C and D show as three spaces.
    m_mediator.m_characters = {{"Zo\xEB", "CAF\xE9 ZO\xEB"}, {"Al", "Sarn"}, {"C\x01\x9D\x7F" "D", "U\x81V\x8DW\x8FX\x90Y\x9DZ"}};
    Make();
    EXPECT_NE(ItemOf("Café Zoë", "Zoë"), -1) << testing::PrintToString(Shown());
    EXPECT_NE(ItemOf("Café Zoë", "- - -"), -1) << testing::PrintToString(Shown());

    // Painted as UTF-8 text, never as the raw bytes the toolkit cannot read.
    CZQImage picture(477, 232);
    CZQImageDC dc(picture);
    m_list.GetListView().OnPaint(dc);
    std::vector<std::string> drawn;
    for (const CZQImageDC::SOp& op : dc.TextOps())
        drawn.push_back(op.m_text);
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "Zoë"), drawn.end()) << testing::PrintToString(drawn);
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "Café Zoë"), drawn.end()) << testing::PrintToString(drawn);
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "U V W X Y Z"), drawn.end()) << testing::PrintToString(drawn);
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "C   D"), drawn.end()) << testing::PrintToString(drawn);

    // The name typed in the console's bytes, or as text on the command line, selects the row.
    Click(ItemOf("Sarn", "Al"));
    EXPECT_TRUE(m_list.SelectCharacterByName("Zo\xEB"));
    EXPECT_EQ(SelectedCharacter(), "Zoë");
    Click(ItemOf("Sarn", "Al"));
    EXPECT_TRUE(m_list.SelectCharacterByName("Zoë"));
    EXPECT_EQ(SelectedCharacter(), "Zoë");

    // Played: the world is remembered as text and found again by the next fill.
    ASSERT_TRUE(m_list.GetSelection());
    char last[512] = {};
    ASSERT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\", "Last_WorldName",
                                 last, sizeof(last)),
              ZQREG_OK);
    EXPECT_STREQ(last, "Café Zoë");
    // Sarn is selected on purpose before the fill. The selection going back to the other world
    // shows that it came from the remembered name and that the stored text was matched with the
    // world's raw bytes.
    Click(ItemOf("Sarn", "Al"));
    m_list.Fill();
    EXPECT_EQ(m_list.GetListView().GetItemText(Selected(), 0), "Café Zoë");

    // The delete question names the character as text.
    Click(ItemOf("Café Zoë", "Zoë"));
    // No answer is queued, so the default No applies and nothing is deleted; the wording of the
    // question is what counts here.
    m_list.DeleteSelectedCharacter();
    auto boxes = m_boxes.GetBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].m_text, FormatLauncherString(108, "Zoë"));
}
