/*
 * Builds rows from the login mediator's worlds and characters, shows them in a list view and turns
 * what the player does there into events for the owning window. Fill collects the rows, and
 * SortAndShow orders them and redraws the control, with m_display mapping each displayed item to
 * its row. Item data carries the world and character indexes, so selecting, playing and deleting
 * find their target without parsing text. The control passes its notifications to the list, which
 * keeps a single chosen row and reports its state. GetSelection leaves the chosen indexes in
 * theApp for the game start. Create must succeed first: m_created gates the filling, sorting and
 * playing.
 */
#include "launcher/serverlist.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "launcher/editconsole.h"
#include "launcher/helppopup.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherstrings.h"
#include "launcher/patchworkers.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqclientlogin/zqloginstates.h"
#include "platform/files/zqfiles.h"
#include "platform/messagebox/messagebox.h"
#include "platform/registry/registry.h"
#include "platform/ui/resources.h"

using namespace zqplatform;

namespace {

// The main window's events the list sends.
enum : int
{
    EVENT_QUIT = 2,
    EVENT_RESTART = 6,
    EVENT_PLAY = 8,
    EVENT_NOSELECTION = 15,
    EVENT_WORLDSELECTED = 16,
    EVENT_CHARACTERSELECTED = 17,
    EVENT_CHARACTERBLOCKED = 18,
};

constexpr char kRegistryKey[] = "Software\\Tessaro Dividizariz\\Quellmark\\";
constexpr char kLastWorldValue[] = "Last_WorldName";
constexpr char kNewCharacterText[] = "- - -";
constexpr float kDeleteWaitSeconds = 60.0f;
// The widths of the first three columns, 150 + 150 + 100; the load column takes what is left of
// the client area. Keep it in step with the InsertColumn calls in Fill.
constexpr int kFixedColumnsWidth = 400;
constexpr int kMinLoadWidth = 50;
const ZQFont kListFont{"Lucida Sans Unicode", 16, 400};
constexpr COLORREF kListText = RGB(82, 198, 87);
constexpr COLORREF kListField = RGB(6, 33, 7);

// Shared by the whole process: once the player has been told of an update, RecheckForUpdate
// neither checks nor tells again.
std::atomic<bool> s_updateReported{false};

// These are the same two statuses for which CharacterStatusText returns null, so a playable
// character's row shows its world's status instead of one of its own.
bool IsFreeToPlay(uint8_t characterStatus)
{
    return characterStatus == 0 || characterStatus == 7;
}

// The returned texts are also sort input: ServerRowBefore recognises an open world by comparing
// with string 135. An id changed here must change there too.
const char* WorldStatusText(uint8_t status)
{
    switch (status)
    {
    case 1: return LoadLauncherString(135);
    case 2: return LoadLauncherString(136);
    case 3: return LoadLauncherString(137);
    case 5: return LoadLauncherString(188);
    default: return LoadLauncherString(138);
    }
}

// Null for the statuses that show the world's text.
const char* CharacterStatusText(uint8_t status)
{
    switch (status)
    {
    case 0:
    case 7: return nullptr;
    case 1: return LoadLauncherString(141);
    case 2: return LoadLauncherString(142);
    case 3: return LoadLauncherString(143);
    default: return LoadLauncherString(144);
    }
}

// ServerLoadRank turns these texts back into an order by comparing with strings 191 and 190, so
// the ids in both functions must agree.
const char* LoadText(uint8_t population)
{
    switch (population)
    {
    case 1: return LoadLauncherString(191);
    case 2: return LoadLauncherString(190);
    default: return LoadLauncherString(189);
    }
}

int CompareNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str());
}

// The text shown when the server refused a delete.
std::string DeleteFailureText(ZQRESULT result)
{
    switch (result)
    {
    case ZQMS_ACCOUNTINUSE: return LoadLauncherString(223);
    case ZQMS_AUTHSERVERCHARACTERDELETEFAILED: return LoadLauncherString(224);
    case ZQMS_DELETEINPROGRESS: return LoadLauncherString(272);
    case ZQMS_OBJECTCHARACTERINUSE: return LoadLauncherString(273);
    case ZQMS_BRAXASESSIONVALIDATIONFAILED: return LoadLauncherString(227);
    // Any other failure is still shown, with the name of its result code inside the message.
    default: return FormatLauncherString(181, CResultNameArrayItem::GetResultName(result));
    }
}

// Refuses null, empty, "." and ".." and any name with a slash or backslash. Joined into a path,
// ".." would step up a level and "a/b" would step down two, so neither would mean one folder
// directly below its parent.
bool IsPlainFolderName(const char* nameP)
{
    if (!nameP || !*nameP || strcmp(nameP, ".") == 0 || strcmp(nameP, "..") == 0)
        return false;
    return strpbrk(nameP, "/\\") == nullptr;
}

} // namespace

// ---- Sorting -------------------------------------------------------------------------------------

SServerListSort& ServerListSort()
{
    static SServerListSort s_sort;
    return s_sort;
}

// Works on the displayed text because a row keeps no population number; a text that matches
// neither string ranks last.
int ServerLoadRank(const std::string& loadText)
{
    if (loadText == LoadLauncherString(191))
        return 0;
    if (loadText == LoadLauncherString(190))
        return 1;
    return 2;
}

// Used as the comparison of a stable sort, so it must stay a strict order: two equal rows have to
// give false both ways round. Keys 1 to 4 compare one column; all other keys fall through to the
// default order.
bool ServerRowBefore(const SServerRow& a, const SServerRow& b, int sortKey)
{
    switch (sortKey)
    {
    case 1: return CompareNoCase(a.m_worldName, b.m_worldName) < 0;
    case 2: return CompareNoCase(a.m_characterName, b.m_characterName) < 0;
    case 3: return CompareNoCase(a.m_statusText, b.m_statusText) < 0;
    // Ranked rather than compared as text, so the order follows the load whatever the wording of
    // the strings.
    case 4: return ServerLoadRank(a.m_loadText) < ServerLoadRank(b.m_loadText);
    default: break;
    }
    // The player's characters by name, then the open worlds' free slots from the least loaded,
    // then the other worlds by status. A row has a character by its index: names may hold '-'.
    const bool aHas = a.m_characterIndex >= 0, bHas = b.m_characterIndex >= 0;
    if (aHas && bHas)
        return CompareNoCase(a.m_characterName, b.m_characterName) < 0;
    if (aHas != bHas)
        return aHas;
    // Only free-slot rows get this far: the checks above have settled every pair in which a row
    // has a character. An open world goes before one that is not, and two that are not open go by
    // status text.
    const std::string open = LoadLauncherString(135);
    const bool aOpen = a.m_statusText == open, bOpen = b.m_statusText == open;
    if (aOpen != bOpen)
        return aOpen;
    if (!aOpen)
        return CompareNoCase(a.m_statusText, b.m_statusText) < 0;
    const int aRank = ServerLoadRank(a.m_loadText), bRank = ServerLoadRank(b.m_loadText);
    if (aRank != bRank)
        return aRank < bRank;
    // The number was drawn when the row was made and travels with it, so equally loaded worlds
    // come in a random order that still holds when the list is sorted again.
    return a.m_tieBreak < b.m_tieBreak;
}

// World 2 with character 1 gives 0x00010002, or 65538; world 2 with character -1 gives 0xFFFF0002,
// which read as a signed 32-bit value is -65534. Each index has 16 bits, and higher bits are
// dropped.
intptr_t MakeServerItemData(int worldIndex, int characterIndex)
{
    const uint32_t data = (static_cast<uint32_t>(characterIndex) & 0xFFFFu) << 16 |
                          (static_cast<uint32_t>(worldIndex) & 0xFFFFu);
    return static_cast<intptr_t>(static_cast<int32_t>(data));
}

int ServerItemWorld(intptr_t data)
{
    // The cast to 32 bits first drops the sign extension that a new-character row has on 64-bit
    // platforms.
    return static_cast<int>(static_cast<uint32_t>(data) & 0xFFFFu);
}

int ServerItemCharacter(intptr_t data)
{
    // Going through int16_t brings 0xFFFF back as -1, the mark of a new-character row. Character
    // indexes therefore survive the round trip only up to 32767.
    return static_cast<int16_t>((static_cast<uint32_t>(data) >> 16) & 0xFFFFu);
}

// ---- Profile folder ------------------------------------------------------------------------------

EProfileDelete DeleteCharacterProfile(const std::string& base, const char* accountP, const char* characterP,
                                      std::string* pathP)
{
    const std::string profiles = base + "/Profiles";
    const std::string account = profiles + "/" + (accountP ? accountP : "");
    const std::string folder = account + "/" + (characterP ? characterP : "");
    // Filled in before the names are checked, so the caller can log the path of a refused folder
    // as well.
    if (pathP)
        *pathP = folder;
    if (!IsPlainFolderName(accountP) || !IsPlainFolderName(characterP))
        return PROFILE_REFUSED;
    // Each level is opened below the one before it without following a link, and the folder is
    // removed through its parent's descriptor: a level re-pointed meanwhile is never followed.
    auto refusedOr = [](int error, EProfileDelete otherwise) {
        // Sorts an errno value into an outcome: a missing level means there is nothing to delete,
        // a link or a non-folder on the way is a refusal, and anything else becomes the outcome
        // the caller passed in.
        if (error == ENOENT)
            return PROFILE_ABSENT;
        return error == ELOOP || error == ENOTDIR ? PROFILE_REFUSED : otherwise;
    };
    const int baseFd = ZQOpenFolder(base);
    if (baseFd < 0)
        return refusedOr(errno, PROFILE_FAILED);
    const int profilesFd = ZQOpenFolderAt(baseFd, "Profiles");
    // errno is saved before the close, which may overwrite it. The parent's descriptor is no
    // longer needed once the child's is open, so at most two are held at a time and each path out
    // closes what it opened.
    int error = errno;
    close(baseFd);
    if (profilesFd < 0)
        return refusedOr(error, PROFILE_FAILED);
    const int accountFd = ZQOpenFolderAt(profilesFd, accountP);
    error = errno;
    close(profilesFd);
    if (accountFd < 0)
        return refusedOr(error, PROFILE_FAILED);
    // Zero means the tree is gone; any other value is read as an errno number, so a character
    // folder that does not exist still counts as absent.
    error = ZQDeleteTreeAt(accountFd, characterP);
    close(accountFd);
    return error == 0 ? PROFILE_DELETED : refusedOr(error, PROFILE_FAILED);
}

// ---- The control ---------------------------------------------------------------------------------

void CServer_ListView::OnItemChanged(int item, bool wasSelected, bool isSelected)
{
    // The control also reports changes that leave the selection as it was; only a real flip goes
    // on to the list.
    if (wasSelected != isSelected)
        m_List.OnSelectionChanged(item, isSelected);
}

void CServer_ListView::OnColumnClick(int column)
{
    m_List.OnColumnClick(column);
}

void CServer_ListView::OnLButtonDblClk(ZQPoint p)
{
    // The base handler is not called here: OnDoubleClick calls it after deciding whether to play.
    m_List.OnDoubleClick(p);
}

void CServer_ListView::OnMouseMove(ZQPoint p)
{
    CZQListView::OnMouseMove(p);
    m_List.ShowColumnHelp(p.x);
}

void CServer_ListView::OnKeyDown(unsigned code)
{
    // Up and down move the selection inside the list; every other key goes to the main window and
    // the base control does not see it.
    if (code == ZQ_VK_UP || code == ZQ_VK_DOWN)
        CZQListView::OnKeyDown(code);
    else
        m_List.ForwardKeyDown(code);
}

// ---- The list ------------------------------------------------------------------------------------

void CServer_List::ShowColumnHelp(int x)
{
    // World, character, status and load.
    static const uint32_t kColumnHelp[] = {205, 208, 209, 210};
    if (!m_ownerP)
        return;
    // Adds up widths until the right edge passes x. With columns of 150, 150 and 100, x = 320 is
    // beyond 150 and 300 but below 400, so the third column's help, string 209, is shown.
    int right = 0;
    for (int column = 0; column < m_View.GetColumnCount() && column < 4; ++column)
    {
        right += m_View.GetColumnWidth(column);
        if (x < right)
        {
            ShowHelpString(kColumnHelp[column]);
            return;
        }
    }
    HideHelpOfOwner();
}

CServer_List::CServer_List() : m_View(*this)
{
}

CServer_List::~CServer_List()
{
    // The observer has to leave the mediator before this object goes. Mediator() returns non-null
    // only when m_ownerP is set, so the owner can be used here without a check of its own.
    if (m_observerAttached)
    {
        if (IZQLoginMediator* mediatorP = Mediator())
            mediatorP->RemoveObserver(&m_ownerP->GetLoginObserver());
        m_observerAttached = false;
    }
    m_View.DestroyWindow();
    DestroyWindow();
}

void CServer_List::SetUpdateReported(bool reported)
{
    s_updateReported = reported;
}

IZQLoginMediator* CServer_List::Mediator() const
{
    return m_ownerP ? m_ownerP->GetMediator() : nullptr;
}

bool CServer_List::Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP)
{
    m_ownerP = ownerP;
    m_selectedRow = -1;
    m_columnsInserted = false;
    // The owner must also be a window, since it becomes the parent; an owner of another type makes
    // creation fail.
    CZQWnd* parentP = dynamic_cast<CZQWnd*>(ownerP);
    if (!parentP || !CreateChild(parentP, ZQRect::FromSize(x, y, width, height), "") ||
        !m_View.Create(this, ZQRect::FromSize(0, 0, width, height)))
        return false;
    // The window shows it in its world-selection state.
    ShowWindow(ZQ_SW_HIDE);
    m_View.SetColours(kListField, kListText, RGB(51, 153, 255), RGB(255, 255, 255));
    m_View.SetFont(kListFont);
    CZQImage pvp;
    if (!LoadBitmapResource(271, pvp))
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CServer_List::Create(): no PvP icon\n");
        return false;
    }
    m_View.SetImageList(pvp, 15, 17, RGB(0, 0, 0));
    // Set last, so a failure in any step above leaves it false and Fill, SortAndShow and
    // GetSelection do nothing.
    m_created = true;
    return true;
}

// Item to row goes through m_display, because a reversed sort shows m_rows back to front. The
// pointer refers into m_rows and must not be kept across Fill or SortAndShow, which rewrite that
// vector.
const SServerRow* CServer_List::DisplayedRow(int item) const
{
    if (item < 0 || static_cast<size_t>(item) >= m_display.size())
        return nullptr;
    return &m_rows[m_display[static_cast<size_t>(item)]];
}

void CServer_List::ShowRow(const SServerRow& row)
{
    // Names are single bytes of the game's code page; the control draws UTF-8.
    int item = m_View.InsertItem(m_View.GetItemCount(), Windows1252ToUtf8(row.m_worldName), row.m_pvp ? 0 : -1);
    m_View.SetItemText(item, 1, Windows1252ToUtf8(row.m_characterName));
    m_View.SetItemText(item, 2, row.m_statusText);
    m_View.SetItemText(item, 3, row.m_loadText);
    m_View.SetItemData(item, MakeServerItemData(row.m_worldIndex, row.m_characterIndex));
}

void CServer_List::Fill()
{
    if (!m_created)
        return;
    // The control, the rows and the display map are emptied together; a leftover in one would make
    // item numbers point at the wrong rows.
    m_View.DeleteAllItems();
    m_rows.clear();
    m_display.clear();
    // A client area 600 wide leaves 200 for the load column; one 430 wide would leave 30, so the
    // minimum of 50 applies.
    const int loadWidth = std::max(kMinLoadWidth, m_View.GetClientRect().Width() - kFixedColumnsWidth);
    // Deleting the items keeps the columns, so they are inserted once and later fills only set the
    // load column's width again.
    if (!m_columnsInserted)
    {
        m_View.InsertColumn(0, LoadLauncherString(148), ZQ_LVCFMT_LEFT, 150);
        m_View.InsertColumn(1, LoadLauncherString(183), ZQ_LVCFMT_CENTER, 150);
        m_View.InsertColumn(2, LoadLauncherString(185), ZQ_LVCFMT_CENTER, 100);
        m_View.InsertColumn(3, LoadLauncherString(184), ZQ_LVCFMT_CENTER, loadWidth);
        m_columnsInserted = true;
    }
    if (IZQLoginMediator* mediatorP = Mediator())
    {
        const int worlds = mediatorP->GetWorldCount();
        const int characters = mediatorP->GetCharacterCount();
        for (int w = 0; w < worlds; ++w)
        {
            const char* worldP = mediatorP->GetWorldName(static_cast<uint32_t>(w));
            // A world without a name gets no row, but the others keep the mediator's own index,
            // which all later calls depend on.
            if (!worldP)
                continue;
            SServerRow world;
            world.m_worldIndex = w;
            world.m_worldName = worldP;
            world.m_statusText = WorldStatusText(mediatorP->GetWorldStatus(static_cast<uint32_t>(w)));
            world.m_loadText = LoadText(mediatorP->GetWorldPopulation(static_cast<uint32_t>(w)));
            world.m_pvp = mediatorP->GetWorldType(static_cast<uint32_t>(w)) == 2;
            int onWorld = 0;
            for (int c = 0; c < characters; ++c)
            {
                const char* ofP = mediatorP->GetCharacterWorldName(static_cast<uint32_t>(c));
                if (!ofP || strcasecmp(ofP, world.m_worldName.c_str()) != 0)
                    continue;
                // Starts as a copy of the world's row, so the world's status text stays unless the
                // character has one. A character with status 0 on a world with status 1 shows
                // string 135; with status 2 it shows string 142.
                SServerRow row = world;
                row.m_characterIndex = c;
                const char* nameP = mediatorP->GetCharacterName(static_cast<uint32_t>(c));
                row.m_characterName = nameP ? nameP : "";
                if (const char* statusP = CharacterStatusText(mediatorP->GetCharacterStatus(static_cast<uint32_t>(c))))
                    row.m_statusText = statusP;
                row.m_tieBreak = std::rand();
                m_rows.push_back(row);
                ShowRow(row);
                ++onWorld;
            }
            // A world offers a new character only while it holds fewer than three: two characters
            // give two rows and a free slot, three give three rows and no slot. The slot keeps the
            // character index -1 it was created with.
            if (onWorld < 3)
            {
                SServerRow slot = world;
                slot.m_characterName = kNewCharacterText;
                slot.m_tieBreak = std::rand();
                m_rows.push_back(slot);
                ShowRow(slot);
            }
        }
    }
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_display.push_back(i);
    m_View.SetColumnWidth(3, loadWidth);
    // Each fill goes back to the default order but leaves the columns' click counts alone.
    ServerListSort().m_sortKey = 5;
    SortAndShow();

    char last[512] = {};
    int select = 0;
    // The first displayed row of the remembered world is chosen, so under the default order a
    // character on it comes before its free slot. With no stored value or no match, row 0 is
    // chosen; an empty list selects nothing.
    if (RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, kRegistryKey, kLastWorldValue, last, sizeof(last)) == ZQREG_OK)
        for (int i = 0; i < m_View.GetItemCount(); ++i)
        {
            // Stored as UTF-8; a value kept in the code page's own bytes still finds its world.
            const std::string& world = DisplayedRow(i)->m_worldName;
            if (Windows1252ToUtf8(world) == last || world == last)
            {
                select = i;
                break;
            }
        }
    if (IsValidItem(select))
    {
        m_View.SetItemSelected(select, true);
        m_View.SetFocusItem(select);
        m_View.EnsureVisible(select);
        m_View.SetFocus();
    }
}

void CServer_List::SortAndShow()
{
    if (!m_created)
        return;
    // Only the world of the selected item is remembered, and it must be read before the items are
    // deleted, because the index is kept in the item data.
    const int selected = m_View.GetNextSelected();
    const int world = IsValidItem(selected) ? ServerItemWorld(m_View.GetItemData(selected)) : -1;

    const SServerListSort& sort = ServerListSort();
    const int key = sort.m_sortKey;
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [key](const SServerRow& a, const SServerRow& b) { return ServerRowBefore(a, b, key); });
    m_View.DeleteAllItems();
    m_display.clear();
    // The range check guards the six-entry count array. Reversing happens on display only: with
    // five rows, item 0 shows row 4, while m_rows stays in ascending order.
    const bool reverse = key >= 0 && key < 6 && sort.m_clickCount[key] == 2;
    for (size_t i = 0; i < m_rows.size(); ++i)
    {
        size_t at = reverse ? m_rows.size() - 1 - i : i;
        m_display.push_back(at);
        ShowRow(m_rows[at]);
    }
    if (world >= 0)
    {
        int last = -1;
        // The last displayed row of the remembered world gets the selection: if its rows are items
        // 1 and 4, item 4 is selected.
        for (int i = 0; i < m_View.GetItemCount(); ++i)
            if (DisplayedRow(i)->m_worldIndex == world)
                last = i;
        if (last >= 0)
        {
            m_View.SetItemSelected(last, true);
            m_View.EnsureVisible(last);
        }
    }
}

// Clicks on one column cycle through ascending, reversed and the default order. For column 1 the
// key is 2: the count goes 0 to 1 and sorts by character, then 2 and reverses, then 0 and the key
// becomes 0. Each column keeps its own count, so coming back to a column continues its cycle.
void CServer_List::OnColumnClick(int column)
{
    if (m_rows.empty() || column < 0)
        return;
    SServerListSort& sort = ServerListSort();
    const int key = column + 1;
    if (key >= 6)
        return;
    sort.m_sortKey = key;
    int& count = sort.m_clickCount[key];
    count = (count + 1) % 3;
    if (count == 0)
        sort.m_sortKey = 0;
    SortAndShow();
}

bool CServer_List::IsWorldPlayable(int worldIndex)
{
    IZQLoginMediator* mediatorP = Mediator();
    if (!mediatorP)
        return false;
    const uint8_t status = mediatorP->GetWorldStatus(static_cast<uint32_t>(worldIndex));
    // Status 1 is open to everyone; 2 and 5 let only an administrator in.
    return status == 1 || ((status == 2 || status == 5) && mediatorP->IsAdmin());
}

void CServer_List::OnSelectionChanged(int item, bool isSelected)
{
    if (!m_ownerP)
        return;
    const int first = m_View.GetNextSelected();
    if (first < 0)
    {
        // Never without a selection: the last row chosen comes back.
        if (IsValidItem(m_selectedRow))
        {
            m_View.SetItemSelected(m_selectedRow, true);
            m_View.SetFocusItem(m_selectedRow);
        }
        return;
    }
    // When an item lost its selection while another is still selected, the first remaining one
    // becomes the chosen row.
    m_selectedRow = isSelected ? item : first;
    if (!IsValidItem(m_selectedRow))
        return;
    // Clears every other selected item, so the list behaves as single selection.
    for (int i = m_View.GetNextSelected(); i >= 0; i = m_View.GetNextSelected(i))
        if (i != m_selectedRow)
            m_View.SetItemSelected(i, false);

    const intptr_t data = m_View.GetItemData(m_selectedRow);
    const int character = ServerItemCharacter(data);
    IZQLoginMediator* mediatorP = Mediator();
    // The new-character row passes its index -1 as an unsigned value, so the status the mediator
    // returns for that index decides whether the row can be played.
    const uint8_t status = mediatorP ? mediatorP->GetCharacterStatus(static_cast<uint32_t>(character)) : 0;
    const bool playable = IsWorldPlayable(ServerItemWorld(data));
    int event = EVENT_NOSELECTION;
    // A playable world with character status 0 or 7 reports a character or, for a free slot, a
    // world. Status 3 reports a blocked character even if the world is not playable; everything
    // else counts as no selection.
    if (playable && IsFreeToPlay(status))
        event = character >= 0 ? EVENT_CHARACTERSELECTED : EVENT_WORLDSELECTED;
    else if (status == 3)
        event = EVENT_CHARACTERBLOCKED;
    m_ownerP->OnEvent(event);
}

void CServer_List::OnDoubleClick(ZQPoint p)
{
    const int item = m_View.ItemFromPoint(p);
    // Only the row already chosen plays: a double click is never a way to pick and play at once.
    if (item >= 0 && item == m_selectedRow && IsValidItem(item) && m_ownerP)
        m_ownerP->OnEvent(EVENT_PLAY);
    // Named with its base class on purpose: a plain call would reach CServer_ListView's override,
    // which calls back into this method without end.
    if (m_created)
        m_View.CZQListView::OnLButtonDblClk(p);
}

void CServer_List::OnChar(unsigned code)
{
    // Without an owner, or with one that is not a window, the cast gives null and the character is
    // dropped.
    if (CZQWnd* ownerP = dynamic_cast<CZQWnd*>(m_ownerP))
        ownerP->OnChar(code);
}

void CServer_List::ForwardKeyDown(unsigned code)
{
    if (CZQWnd* ownerP = dynamic_cast<CZQWnd*>(m_ownerP))
        ownerP->OnKeyDown(code);
}

// Takes the first matching row in display order, with case counting, and skips free slots. Returns
// false and leaves the selection alone when nothing matches.
bool CServer_List::SelectCharacterByName(const char* nameP)
{
    if (!m_created || !nameP)
        return false;
    for (int i = 0; i < m_View.GetItemCount(); ++i)
    {
        const SServerRow* rowP = DisplayedRow(i);
        // The name comes as the player typed it (UTF-8) or in the code page's bytes.
        if (rowP->m_characterIndex < 0 ||
            (rowP->m_characterName != nameP && Windows1252ToUtf8(rowP->m_characterName) != nameP))
            continue;
        m_selectedRow = i;
        m_View.SetItemSelected(i, true);
        m_View.SetFocusItem(i);
        // The others are cleared after the match has been selected, so the list is at no moment
        // without a selection.
        for (int j = m_View.GetNextSelected(); j >= 0; j = m_View.GetNextSelected(j))
            if (j != i)
                m_View.SetItemSelected(j, false);
        return true;
    }
    return false;
}

// ---- Play ----------------------------------------------------------------------------------------

bool CServer_List::PatchRecheckDue()
{
    return IsPatchRecheckDue();
}

bool CServer_List::RunQuickPatchCheck()
{
    return QuickPatchCheck();
}

bool CServer_List::RecheckForUpdate()
{
    // The flag is tested first, so after a report not even the due time is looked at.
    if (s_updateReported || !PatchRecheckDue())
        return false;
    CZQFrameWnd* frameP = dynamic_cast<CZQFrameWnd*>(m_ownerP);
    // The check holds up this thread, so the wait cursor shows until it returns.
    if (frameP)
        frameP->SetCursor(EZQCursor::Wait);
    const bool update = RunQuickPatchCheck();
    if (frameP)
        frameP->SetCursor(EZQCursor::Arrow);
    if (!update)
        return false;
    ShowLauncherMessage(LoadLauncherString(130));
    s_updateReported = true;
    return true;
}

void CServer_List::StartRelaunch()
{
    if (m_ownerP)
        m_ownerP->OnEvent(EVENT_RESTART);
}

bool CServer_List::GetSelection()
{
    if (!m_created || m_rows.empty())
        return false;
    // Comes before the selection is read: a found update restarts the launcher, and returning
    // false keeps the caller from starting play.
    if (RecheckForUpdate())
    {
        StartRelaunch();
        return false;
    }
    const int item = m_View.GetNextSelected();
    IZQLoginMediator* mediatorP = Mediator();
    if (!IsValidItem(item) || !mediatorP)
        return false;
    const intptr_t data = m_View.GetItemData(item);
    const int world = ServerItemWorld(data), character = ServerItemCharacter(data);
    // Name, world and character status are asked for again, since they may have changed after the
    // row was selected.
    const char* worldP = mediatorP->GetWorldName(static_cast<uint32_t>(world));
    if (!worldP || !IsWorldPlayable(world) ||
        !IsFreeToPlay(mediatorP->GetCharacterStatus(static_cast<uint32_t>(character))))
        return false;
    // Stored as UTF-8, the form Fill compares with first. A failed write costs only the
    // preselection next time, so play goes on.
    if (RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kRegistryKey, kLastWorldValue, Windows1252ToUtf8(worldP).c_str()) !=
        ZQREG_OK)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CServer_List: the last world could not be remembered\n");
    // These are the mediator's indexes; the character is -1 when the player chose a free slot.
    theApp.m_selectedCharacter = character;
    theApp.m_selectedWorld = world;
    return true;
}

// ---- Delete --------------------------------------------------------------------------------------

ZQRESULT CServer_List::WaitForCharacterDeleted()
{
    IZQTCPEngine* engineP = m_ownerP ? m_ownerP->GetLoginObserver().m_EngineP : nullptr;
    CZQEvilBlockingLoginObserver waiter(engineP, kDeleteWaitSeconds);
    return waiter.WaitForEvent(ZQLOGINEVENT_CHARACTERDELETED, false);
}

// When the current directory cannot be read or does not fit the buffer, "." stands in, which names
// the same folder in relative form.
std::string CServer_List::ProfilesBase()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string(".");
}

ZQRESULT CServer_List::RequestDelete(int characterIndex)
{
    IZQLoginMediator* mediatorP = Mediator();
    if (!mediatorP)
        return ZQ_ERROR;
    mediatorP->DeleteCharacter(static_cast<uint32_t>(characterIndex));
    // A request the mediator did not take gets no answer: waiting for one would only run out.
    if (!mediatorP->IsRequestPending())
    {
        ZQRESULT refused = mediatorP->GetLastResult();
        // A last result that is not a failure is turned into ZQ_ERROR, so the caller cannot take
        // an unsent request for a finished delete and remove the profile.
        return ZQ_FAILED(refused) ? refused : ZQ_ERROR;
    }
    return WaitForCharacterDeleted();
}

void CServer_List::DeleteSelectedCharacter()
{
    if (RecheckForUpdate())
    {
        StartRelaunch();
        return;
    }
    IZQLoginMediator* mediatorP = Mediator();
    const SServerRow* rowP = DisplayedRow(m_selectedRow);
    if (!IsValidItem(m_selectedRow) || !rowP || !mediatorP)
        return;
    // The new-character row has nobody to delete.
    const int character = ServerItemCharacter(m_View.GetItemData(m_selectedRow));
    const char* nameP = character >= 0 ? mediatorP->GetCharacterName(static_cast<uint32_t>(character)) : nullptr;
    if (!nameP)
        return;
    // A copy of its own, since the name is needed again for the profile folder after the request
    // and the wait have run.
    const std::string name = nameP;
    const std::string question = FormatLauncherString(108, Windows1252ToUtf8(name).c_str());
    // The second button, No, is the default, so pressing Enter without reading deletes nothing.
    if (MessageBox(question.c_str(), LoadLauncherString(170), ZQ_MB_YESNO | ZQ_MB_ICONQUESTION | ZQ_MB_DEFBUTTON2) !=
        ZQ_IDYES)
        return;
    const ZQRESULT result = RequestDelete(character);
    if (ZQ_FAILED(result))
    {
        ShowLauncherMessage(DeleteFailureText(result).c_str());
        return;
    }
    const char* accountP = mediatorP->GetAccountName();
    std::string path;
    // Local files are touched only once the server has confirmed. Whatever the outcome here, the
    // character is gone on the server, so the row is removed below in every case.
    switch (DeleteCharacterProfile(ProfilesBase(), accountP, name.c_str(), &path))
    {
    case PROFILE_DELETED:
    case PROFILE_ABSENT: break;
    case PROFILE_REFUSED:
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CServer_List: not deleting %s: not a profile folder\n",
                     path.c_str());
        break;
    case PROFILE_FAILED:
    {
        // The folder's names are the code page's bytes; the message shows them as text.
        const std::string shown = ProfilesBase() + "/Profiles/" + Windows1252ToUtf8(accountP ? accountP : "") + "/" +
                                  Windows1252ToUtf8(name);
        ShowLauncherMessage(FormatLauncherString(129, shown.c_str()).c_str());
        break;
    }
    }
    // Done after the last use of the index. The rows still hold indexes from before the removal,
    // so Fill has to follow and read them anew.
    mediatorP->RemoveCharacter(static_cast<uint32_t>(character));
    Fill();
    SortAndShow();
}

// ---- Login events --------------------------------------------------------------------------------

void CServer_List::SelectWorldItems(int worldIndex)
{
    // Marks every row of the world and clears the rest, unlike SortAndShow, which picks only the
    // last one.
    for (int i = 0; i < m_View.GetItemCount(); ++i)
    {
        if (DisplayedRow(i)->m_worldIndex == worldIndex)
        {
            m_View.SetItemSelected(i, true);
            m_View.EnsureVisible(i);
        }
        else if (m_View.IsItemSelected(i))
            m_View.SetItemSelected(i, false);
    }
}

void CServer_List::OnLoginEvent(int isError, int event, int)
{
    if (!m_created)
        return;
    if (isError)
    {
        // An error that ended the login (a refresh cut, refused or unanswered, a lost link) leaves
        // rows nothing can play or refresh: the window must lead the player to a new login.
        auto* loginP = dynamic_cast<CZQLoginMediator*>(Mediator());
        // A mediator that is missing or of another type counts as a lost login too. An error in
        // any state but idle is left alone here.
        if (m_ownerP && (!loginP || loginP->GetCurrentStateId() == ZQLOGINSTATE_IDLE))
            m_ownerP->OnWorldListLost();
        return;
    }
    switch (event)
    {
    case ZQLOGINEVENT_WORLDLISTUPDATED:
    {
        // The world index is copied out before Fill, which empties m_rows and would leave rowP
        // dangling.
        const SServerRow* rowP = IsValidItem(m_selectedRow) ? DisplayedRow(m_selectedRow) : nullptr;
        const int world = rowP ? rowP->m_worldIndex : -1;
        Fill();
        SortAndShow();
        if (world >= 0)
            SelectWorldItems(world);
        break;
    }
    case ZQLOGINEVENT_PLAYGRANTED:
        // The window ends as on quitting, and the game starts after it.
        g_LauncherStart.m_play = true;
        if (m_ownerP)
            m_ownerP->OnEvent(EVENT_QUIT);
        break;
    default: break;
    }
}
