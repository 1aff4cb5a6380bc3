// The tables of virtual operations that the game client calls: the login mediator's 97
// operations, the observer's two and the login state's ten keep their places.

#include <gtest/gtest.h>

#include "libzqbase/zqvirtualslot.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqclientlogin/zqloginstates.h"

namespace {

// These tests pin the order of virtual functions in the interfaces shared with the game client.
// Each table row pairs the entry that ZQVirtualSlot finds for a method with the position that
// method must hold, and a loop turns the position into an entry and compares the two. The
// conversion depends on where the class has its virtual destructor, so the mediator uses EntryOf
// while the other tables subtract one. A caller built against these tables picks a function by its
// entry, so a reordered declaration could still compile and yet make that caller run the wrong
// function.
struct Slot
{
    // Printed when a comparison fails, since the two numbers alone would not tell which method
    // moved.
    const char* name;
    // Counted from 0, unlike the position below, so the two are never compared without a
    // conversion.
    int slot;
    int position;  // in the interface's list, counted from 1
};

// With the destructor second, it takes entries 1 and 2: the first operation sits in entry 0 and
// every operation from the third on in the entry of its position.
int EntryOf(int position) { return position == 1 ? 0 : position; }

// The destructor is declared second and fills two table entries, which cancels the difference
// between counting from 1 and counting from 0 for everything after it. A virtual function inserted
// in the middle of the interface moves every later one by an entry, so a long run of failures
// usually points to the first name in the run.
TEST(LoginInterfaceSlots, MediatorOperationsKeepTheirPlaces)
{
    // Position 2 is left out because it belongs to the destructor, whose address cannot be taken.
    // The character data methods do not follow their numbers: the Has group runs 8, 9, 5, 6, 7, 3,
    // 4, 10, 11, 2, 12 at positions 27 to 37. The Get group starts the same way at 38 but puts 12
    // at 47, then the fixed and record data, and 2 only at 50. Sorting either group by number in
    // the interface would break the layout.
    const Slot slots[] = {
        {"GetImplName", ZQVirtualSlot(&IZQLoginMediator::GetImplName), 1},
        {"Init", ZQVirtualSlot(&IZQLoginMediator::Init), 3},
        {"Term", ZQVirtualSlot(&IZQLoginMediator::Term), 4},
        {"IsInitialized", ZQVirtualSlot(&IZQLoginMediator::IsInitialized), 5},
        {"SetClientPatched", ZQVirtualSlot(&IZQLoginMediator::SetClientPatched), 6},
        {"IsClientPatched", ZQVirtualSlot(&IZQLoginMediator::IsClientPatched), 7},
        {"SetLauncherVersion", ZQVirtualSlot(&IZQLoginMediator::SetLauncherVersion), 8},
        {"GetLauncherVersion", ZQVirtualSlot(&IZQLoginMediator::GetLauncherVersion), 9},
        {"SetClientVersion", ZQVirtualSlot(&IZQLoginMediator::SetClientVersion), 10},
        {"GetClientVersion", ZQVirtualSlot(&IZQLoginMediator::GetClientVersion), 11},
        {"IsRequestPending", ZQVirtualSlot(&IZQLoginMediator::IsRequestPending), 12},
        {"Login", ZQVirtualSlot(&IZQLoginMediator::Login), 13},
        {"Logout", ZQVirtualSlot(&IZQLoginMediator::Logout), 14},
        {"GetLoginCredentials", ZQVirtualSlot(&IZQLoginMediator::GetLoginCredentials), 15},
        {"GetSelectedCharacterIndex", ZQVirtualSlot(&IZQLoginMediator::GetSelectedCharacterIndex), 16},
        {"GetCharacter", ZQVirtualSlot(&IZQLoginMediator::GetCharacter), 17},
        {"GetSelectedCharacter", ZQVirtualSlot(&IZQLoginMediator::GetSelectedCharacter), 18},
        {"GetKeyConfig", ZQVirtualSlot(&IZQLoginMediator::GetKeyConfig), 19},
        {"GetUIConfig", ZQVirtualSlot(&IZQLoginMediator::GetUIConfig), 20},
        {"GetAdminLevel", ZQVirtualSlot(&IZQLoginMediator::GetAdminLevel), 21},
        {"IsAdmin", ZQVirtualSlot(&IZQLoginMediator::IsAdmin), 22},
        {"HasSecurIdTokencode", ZQVirtualSlot(&IZQLoginMediator::HasSecurIdTokencode), 23},
        {"GetAccountName", ZQVirtualSlot(&IZQLoginMediator::GetAccountName), 24},
        {"GetPassword", ZQVirtualSlot(&IZQLoginMediator::GetPassword), 25},
        {"GetBanExpiration", ZQVirtualSlot(&IZQLoginMediator::GetBanExpiration), 26},
        {"HasCharacterData8", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData8), 27},
        {"HasCharacterData9", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData9), 28},
        {"HasCharacterData5", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData5), 29},
        {"HasCharacterData6", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData6), 30},
        {"HasCharacterData7", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData7), 31},
        {"HasCharacterData3", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData3), 32},
        {"HasCharacterData4", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData4), 33},
        {"HasCharacterData10", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData10), 34},
        {"HasCharacterData11", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData11), 35},
        {"HasCharacterData2", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData2), 36},
        {"HasCharacterData12", ZQVirtualSlot(&IZQLoginMediator::HasCharacterData12), 37},
        {"GetCharacterData8", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData8), 38},
        {"GetCharacterData9", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData9), 39},
        {"GetCharacterData5", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData5), 40},
        {"GetCharacterData6", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData6), 41},
        {"GetCharacterData7", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData7), 42},
        {"GetCharacterData3", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData3), 43},
        {"GetCharacterData4", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData4), 44},
        {"GetCharacterData10", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData10), 45},
        {"GetCharacterData11", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData11), 46},
        {"GetCharacterData12", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData12), 47},
        {"GetCharacterFixedData", ZQVirtualSlot(&IZQLoginMediator::GetCharacterFixedData), 48},
        {"GetCharacterRecordData", ZQVirtualSlot(&IZQLoginMediator::GetCharacterRecordData), 49},
        {"GetCharacterData2", ZQVirtualSlot(&IZQLoginMediator::GetCharacterData2), 50},
        {"HasCharacterValue", ZQVirtualSlot(&IZQLoginMediator::HasCharacterValue), 51},
        {"GetCharacterValue", ZQVirtualSlot(&IZQLoginMediator::GetCharacterValue), 52},
        {"GetCharacterText", ZQVirtualSlot(&IZQLoginMediator::GetCharacterText), 53},
        {"GetMarginSessionKey", ZQVirtualSlot(&IZQLoginMediator::GetMarginSessionKey), 54},
        {"GetCharacterCount", ZQVirtualSlot(&IZQLoginMediator::GetCharacterCount), 55},
        {"GetCharacterName", ZQVirtualSlot(&IZQLoginMediator::GetCharacterName), 56},
        {"GetCharacterWorldName", ZQVirtualSlot(&IZQLoginMediator::GetCharacterWorldName), 57},
        {"GetCharacterStatus", ZQVirtualSlot(&IZQLoginMediator::GetCharacterStatus), 58},
        {"RemoveCharacter", ZQVirtualSlot(&IZQLoginMediator::RemoveCharacter), 59},
        {"LoadCharacter", ZQVirtualSlot(&IZQLoginMediator::LoadCharacter), 60},
        {"DeleteCharacter", ZQVirtualSlot(&IZQLoginMediator::DeleteCharacter), 61},
        {"GetLoadedCharacter", ZQVirtualSlot(&IZQLoginMediator::GetLoadedCharacter), 62},
        {"GetWorldCount", ZQVirtualSlot(&IZQLoginMediator::GetWorldCount), 63},
        {"GetWorldName", ZQVirtualSlot(&IZQLoginMediator::GetWorldName), 64},
        {"GetWorldStatus", ZQVirtualSlot(&IZQLoginMediator::GetWorldStatus), 65},
        {"GetWorldType", ZQVirtualSlot(&IZQLoginMediator::GetWorldType), 66},
        {"GetWorldPopulation", ZQVirtualSlot(&IZQLoginMediator::GetWorldPopulation), 67},
        {"GetMarginHostName", ZQVirtualSlot(&IZQLoginMediator::GetMarginHostName), 68},
        {"RequestWorldList", ZQVirtualSlot(&IZQLoginMediator::RequestWorldList), 69},
        {"GetSecondsSinceWorldList", ZQVirtualSlot(&IZQLoginMediator::GetSecondsSinceWorldList), 70},
        {"GetClientStrings", ZQVirtualSlot(&IZQLoginMediator::GetClientStrings), 71},
        {"ConnectToWorld", ZQVirtualSlot(&IZQLoginMediator::ConnectToWorld), 72},
        {"CreateCharacter", ZQVirtualSlot(&IZQLoginMediator::CreateCharacter), 73},
        {"SetClientHooks", ZQVirtualSlot(&IZQLoginMediator::SetClientHooks), 74},
        {"GetClientHooks", ZQVirtualSlot(&IZQLoginMediator::GetClientHooks), 75},
        {"GetClientHookValue", ZQVirtualSlot(&IZQLoginMediator::GetClientHookValue), 76},
        {"GetPelldockClient", ZQVirtualSlot(&IZQLoginMediator::GetPelldockClient), 77},
        {"CreatePelldockClient", ZQVirtualSlot(&IZQLoginMediator::CreatePelldockClient), 78},
        {"RequestPlaySession", ZQVirtualSlot(&IZQLoginMediator::RequestPlaySession), 79},
        {"UpdatePelldockClient", ZQVirtualSlot(&IZQLoginMediator::UpdatePelldockClient), 80},
        {"OpenAccountPageIfFirstLogin", ZQVirtualSlot(&IZQLoginMediator::OpenAccountPageIfFirstLogin), 81},
        {"CreateFirstLoginMarker", ZQVirtualSlot(&IZQLoginMediator::CreateFirstLoginMarker), 82},
        {"StartFailover", ZQVirtualSlot(&IZQLoginMediator::StartFailover), 83},
        {"HasMarginConnection", ZQVirtualSlot(&IZQLoginMediator::HasMarginConnection), 84},
        {"SendMarginMessage", ZQVirtualSlot(&IZQLoginMediator::SendMarginMessage), 85},
        {"DisconnectAuthServer", ZQVirtualSlot(&IZQLoginMediator::DisconnectAuthServer), 86},
        {"GetAuthConnection", ZQVirtualSlot(&IZQLoginMediator::GetAuthConnection), 87},
        {"DisconnectMarginServer", ZQVirtualSlot(&IZQLoginMediator::DisconnectMarginServer), 88},
        {"AddObserver", ZQVirtualSlot(&IZQLoginMediator::AddObserver), 89},
        {"RemoveObserver", ZQVirtualSlot(&IZQLoginMediator::RemoveObserver), 90},
        {"GetLastResult", ZQVirtualSlot(&IZQLoginMediator::GetLastResult), 91},
        {"OnAuthConnectionEvent", ZQVirtualSlot(&IZQLoginMediator::OnAuthConnectionEvent), 92},
        {"OnAuthMessage", ZQVirtualSlot(&IZQLoginMediator::OnAuthMessage), 93},
        {"OnMarginMessage", ZQVirtualSlot(&IZQLoginMediator::OnMarginMessage), 94},
        {"OnMarginConnectionEvent", ZQVirtualSlot(&IZQLoginMediator::OnMarginConnectionEvent), 95},
        {"GetUDPSessionInfo", ZQVirtualSlot(&IZQLoginMediator::GetUDPSessionInfo), 96},
        {"AddClientString", ZQVirtualSlot(&IZQLoginMediator::AddClientString), 97},
    };
    // Positions 1 to 97 without the destructor's make 96 rows. The count catches a row dropped
    // from this table, but not a virtual function added at the end of the interface, which moves
    // none of the listed ones; such an addition needs its own row and a new count here.
    EXPECT_EQ(96u, sizeof slots / sizeof slots[0]);
    // Traced for three rows: GetImplName at position 1 must be in entry 0, Init at position 3 in
    // entry 3, and AddClientString at position 97 in entry 97. EXPECT rather than ASSERT lets the
    // loop go on, so one run names every method that moved.
    for (const Slot& s : slots)
        EXPECT_EQ(EntryOf(s.position), s.slot) << s.name;
}

// The observer is checked for its size as well as its order, because its layout is fixed down to
// the data it holds. The three kinds of check cover different changes: the entries catch
// reordering, the destructor check catches an addition behind the two operations, and the size
// catches new data.
TEST(LoginInterfaceSlots, ObserverHasTwoOperationsAndNoDestructor)
{
    EXPECT_EQ(0, ZQVirtualSlot(&IZQLoginObserver::OnLoginEvent));
    EXPECT_EQ(1, ZQVirtualSlot(&IZQLoginObserver::OnLoginError));
    // A virtual destructor declared after the two operations would leave them in entries 0 and 1,
    // so the checks above would not notice it.
    EXPECT_FALSE(std::has_virtual_destructor<IZQLoginObserver>::value);
    // With 8-byte pointers this is 16 bytes. Another pointer member would make it 24 and fail
    // here.
    EXPECT_EQ(sizeof(void*) * 2, sizeof(IZQLoginObserver));  // the table and the engine
}

// With the destructor behind them, the nine operations are not shifted by its two entries, so each
// sits one below its position: OnAuthConnectionEvent in entry 0 and IsPending in entry 8. Using
// EntryOf here would be wrong from the second operation on.
TEST(LoginInterfaceSlots, StateOperationsKeepTheirPlacesWithTheDestructorLast)
{
    const Slot slots[] = {
        {"OnAuthConnectionEvent", ZQVirtualSlot(&CZQLoginState::OnAuthConnectionEvent), 1},
        {"OnMarginConnectionEvent", ZQVirtualSlot(&CZQLoginState::OnMarginConnectionEvent), 2},
        {"OnEnter", ZQVirtualSlot(&CZQLoginState::OnEnter), 3},
        {"OnExit", ZQVirtualSlot(&CZQLoginState::OnExit), 4},
        {"AuthMessageDispatch", ZQVirtualSlot(&CZQLoginState::AuthMessageDispatch), 5},
        {"MarginMessageDispatch", ZQVirtualSlot(&CZQLoginState::MarginMessageDispatch), 6},
        {"GetStateId", ZQVirtualSlot(&CZQLoginState::GetStateId), 7},
        {"OnPelldockEvent", ZQVirtualSlot(&CZQLoginState::OnPelldockEvent), 8},
        {"IsPending", ZQVirtualSlot(&CZQLoginState::IsPending), 9},
    };
    // If the destructor were declared ahead of an operation, that operation would land two entries
    // too high, so this loop also proves that the destructor follows all nine.
    for (const Slot& s : slots)
        EXPECT_EQ(s.position - 1, s.slot) << s.name;
    // The loop would pass just as well with no virtual destructor at all, so its presence needs a
    // check of its own.
    EXPECT_TRUE(std::has_virtual_destructor<CZQLoginState>::value);
}

// The game client's objects that the login calls: only the operations it calls are fixed, at
// their positions (counted from 1; these classes have no destructor in their tables).
TEST(LoginInterfaceSlots, GameClientObjectsAreCalledAtTheirPlaces)
{
    // The positions have gaps because uncalled operations are not listed, yet those must stay
    // declared: they hold the places in between. For example, GetInfo at position 18 must be in
    // entry 17, and dropping any virtual function ahead of it would pull it down to 16.
    const Slot slots[] = {
        {"hook OnMarginMessage", ZQVirtualSlot(&IZQClientMarginHook::OnMarginMessage), 4},
        {"hook GetUDPSessionValues", ZQVirtualSlot(&IZQClientMarginHook::GetUDPSessionValues), 15},
        {"transport OpenSession", ZQVirtualSlot(&IZQClientTransport::OpenSession), 7},
        {"transport CloseSession", ZQVirtualSlot(&IZQClientTransport::CloseSession), 8},
        {"transport RequestSessionOn", ZQVirtualSlot(&IZQClientTransport::RequestSessionOn), 10},
        {"transport RequestSession", ZQVirtualSlot(&IZQClientTransport::RequestSession), 11},
        {"transport GetInfo", ZQVirtualSlot(&IZQClientTransport::GetInfo), 18},
        {"transport info ReusesSessions", ZQVirtualSlot(&IZQClientTransportInfo::ReusesSessions), 13},
        {"value GetGobFileGuid", ZQVirtualSlot(&IZQClientHookValue::GetGobFileGuid), 8},
    };
    // Subtracting one holds only while these classes have no virtual destructor ahead of the
    // listed operations; adding one there would move them up by two entries.
    for (const Slot& s : slots)
        EXPECT_EQ(s.position - 1, s.slot) << s.name;
}

} // namespace
