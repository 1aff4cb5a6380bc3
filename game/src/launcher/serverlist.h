// CServer_List: the worlds and the player's characters on them in one report list, one row a
// character and one row a world for a new character. The player picks the world and character to
// play, deletes a character or asks for a fresh world list; everything shown comes from the login
// mediator.
//
// Threads: the user-interface thread only. Login events arrive while that thread pumps the
// engine, and the delete waits for its answer pumping the engine itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcherpanels.h"
#include "libzqbase/zqresult.h"
#include "platform/ui/listview.h"

// One row of the list.
struct SServerRow
{
    int m_worldIndex = 0;
    int m_characterIndex = -1; // -1: the world's row for a new character
    std::string m_worldName;
    std::string m_characterName; // "- - -" on the new-character row
    std::string m_statusText;
    std::string m_loadText;
    bool m_pvp = false;
    int m_tieBreak = 0; // orders equally loaded open worlds, drawn once a fill
};

// The order of the rows and each column's click count live for the process.
struct SServerListSort
{
    int m_sortKey = 0;        // 0 and 5: the default order; 1-4: column + 1
    int m_clickCount[6] = {}; // 0-2 each; 2 shows the sorted rows reversed
};
SServerListSort& ServerListSort();

// Whether row a goes before row b under a sort key.
bool ServerRowBefore(const SServerRow& a, const SServerRow& b, int sortKey);
// 0 "Low", 1 "Medium", 2 anything else.
int ServerLoadRank(const std::string& loadText);

// A row's item data: (character & 0xFFFF) << 16 | (world & 0xFFFF) as a 32-bit value, so the
// new-character row's data is negative.
intptr_t MakeServerItemData(int worldIndex, int characterIndex);
int ServerItemWorld(intptr_t data);
int ServerItemCharacter(intptr_t data);

enum EProfileDelete
{
    PROFILE_DELETED,
    PROFILE_ABSENT,  // nothing there to delete
    PROFILE_REFUSED, // a name that is not one plain folder name, or a link on the way
    PROFILE_FAILED,  // there, but could not be removed
};
// Removes "<base>/Profiles/<account>/<character>" with everything in it. The names come from the
// network: each must be one plain folder name, nothing on the way may be a symbolic link, and
// only a folder that resolves to one inside the profiles folder goes. pathP gets the folder's path.
EProfileDelete DeleteCharacterProfile(const std::string& base, const char* accountP, const char* characterP,
                                      std::string* pathP = nullptr);

class CServer_List;

// The list control itself: it hands its notifications to the list.
class CServer_ListView : public zqplatform::CZQListView
{
public:
    explicit CServer_ListView(CServer_List& list) : m_List(list) {}
    void OnItemChanged(int item, bool wasSelected, bool isSelected) override;
    void OnColumnClick(int column) override;
    void OnLButtonDblClk(zqplatform::ZQPoint p) override;
    void OnKeyDown(unsigned code) override;
    // Over the list or its header: the column under the pointer explains itself.
    void OnMouseMove(zqplatform::ZQPoint p) override;

private:
    CServer_List& m_List;
};

class CServer_List : public CLauncherWorldListBase
{
public:
    CServer_List();
    ~CServer_List() override;

    bool Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP) override;
    void Fill() override;
    void SortAndShow();
    bool GetSelection() override;
    bool SelectCharacterByName(const char* nameP) override;
    void DeleteSelectedCharacter() override;
    void OnLoginEvent(int isError, int event, int error) override;
    // True when a launcher update was found now (and reported); false when one was reported
    // before in this run, no check time is stored or the check window has not passed.
    bool RecheckForUpdate();

    // Notifications of the control.
    void OnSelectionChanged(int item, bool isSelected);
    void OnColumnClick(int column);
    void OnDoubleClick(zqplatform::ZQPoint p);
    // The help of the column under x (client coordinates of the list); past the last column the
    // window takes the help away.
    void ShowColumnHelp(int x);
    // Characters go on to the main window.
    void OnChar(unsigned code) override;
    void ForwardKeyDown(unsigned code);

    // Looks for tests and the window.
    zqplatform::CZQListView& GetListView() { return m_View; }
    // The row displayed as item i, or null.
    const SServerRow* DisplayedRow(int item) const;
    int GetSelectedRow() const { return m_selectedRow; }
    bool IsListCreated() const { return m_created; }
    static void SetUpdateReported(bool reported);

protected:
    // The calls that reach past the list, each a seam a test can take over.
    virtual bool PatchRecheckDue();
    virtual bool RunQuickPatchCheck();
    // Waits up to 60 seconds for the deleted-character event, pumping the engine.
    virtual ZQRESULT WaitForCharacterDeleted();
    // The folder that holds "Profiles": the current directory.
    virtual std::string ProfilesBase();

private:
    IZQLoginMediator* Mediator() const;
    bool IsValidItem(int item) const { return item >= 0 && item < m_View.GetItemCount(); }
    bool IsWorldPlayable(int worldIndex);
    void ShowRow(const SServerRow& row);
    void SelectWorldItems(int worldIndex);
    void StartRelaunch();
    // Asks the mediator to delete; the failure result, or ZQ_OK once the server said so.
    ZQRESULT RequestDelete(int characterIndex);

    CServer_ListView m_View;
    ILauncherPanelOwner* m_ownerP = nullptr;
    bool m_created = false;
    bool m_columnsInserted = false;
    int m_selectedRow = -1;
    std::vector<SServerRow> m_rows; // sorted
    std::vector<size_t> m_display;  // rows by displayed item
};
