/*
 * Runs dialogs against a layout held in memory and a recording backend. The provider in the
 * fixture answers for dialog 264 alone, and both Create and DoModal depend on it for their layout.
 * A modal run is played by the callback given to SetDialogDriver, which stands in for the user: it
 * gets the open dialog, reads its items and sends commands. That callback outlives a single run,
 * so the tests that set one clear it before their captured locals go away.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/resources.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

// The header gives id, rectangle, style word and title; each later line gives kind, id, rectangle
// and text. The doubled backslashes leave \" and \n in the data for the parser to resolve, and the
// blank line must not count as an item.
const char kLayout[] = "DIALOG 264 0 0 360 170 modal \"Info \\\"here\\\"\"\n"
                       "STATIC 1029 12 12 336 90 \"line one\\nline two\"\n"
                       "\n"
                       "CHECKBOX 1030 12 108 336 18 \"Don't show this dialog again.\"\n"
                       "DEFBUTTON 1 120 134 120 24 \"Take me there now\"\n"
                       "BUTTON 2 250 134 98 24 \"Close\"\n";

class CHelper : public CZQDialog
{
public:
    CHelper() : CZQDialog(264) {}
    bool OnInitDialog() override
    {
        // Replaces the text from the layout, so a driver that reads "shown text" proves this ran
        // before it.
        SetDlgItemText(1029, "shown text");
        return true;
    }
    void OnOK() override
    {
        // Read before the base OnOK ends the dialog; the caller looks at m_DontShow only after
        // DoModal has returned.
        m_DontShow = IsDlgButtonChecked(1030);
        CZQDialog::OnOK();
    }
    bool m_DontShow = false;
};

struct DialogTest : testing::Test
{
    CZQRecordingBackend backend;
    // Declared after the backend it points to, so it is destroyed first.
    CZQScopedUIBackend backendScope{&backend};
    CZQScopedResourceProvider resources{[](EZQResourceKind kind, uint32_t id) {
        // The size leaves out the literal's closing null byte, which is not part of the layout.
        if (kind == EZQResourceKind::Dialog && id == 264)
            return ZQResourceData{reinterpret_cast<const uint8_t*>(kLayout), sizeof(kLayout) - 1};
        return ZQResourceData{};
    }};
};

} // namespace

TEST_F(DialogTest, LayoutParsesWithEscapesAndRefusesMalformedLines)
{
    ZQDialogLayout layout;
    ASSERT_TRUE(ParseDialogLayout(kLayout, layout));
    EXPECT_EQ(layout.m_id, 264u);
    EXPECT_EQ(layout.m_title, "Info \"here\"");
    EXPECT_FALSE(layout.m_popup);
    ASSERT_EQ(layout.m_items.size(), 4u);
    EXPECT_EQ(layout.m_items[0].m_text, "line one\nline two");
    EXPECT_EQ(layout.m_items[1].m_kind, "CHECKBOX");
    EXPECT_EQ(layout.m_items[1].m_rect, ZQRect::FromSize(12, 108, 336, 18));

    // One fault per entry: empty text, an item before the header, an open quote, an unknown style,
    // an unknown kind, a negative width, an unknown escape, an id that is no number.
    for (const char* bad : {"", "STATIC 1 0 0 1 1 \"no header\"\n", "DIALOG 1 0 0 10 10 modal \"open\n",
                            "DIALOG 1 0 0 10 10 sideways \"t\"\n", "DIALOG 1 0 0 10 10 modal \"t\"\nSLIDER 3 0 0 1 1 \"x\"\n",
                            "DIALOG 1 0 0 10 10 modal \"t\"\nSTATIC 3 0 0 -1 1 \"x\"\n",
                            "DIALOG 1 0 0 10 10 modal \"t\"\nSTATIC 3 0 0 1 1 \"bad \\q escape\"\n",
                            "DIALOG 1 0 0 10 10 modal \"t\"\nBUTTON x 0 0 1 1 \"x\"\n"})
        EXPECT_FALSE(ParseDialogLayout(bad, layout)) << bad;
}

TEST_F(DialogTest, ModalRunGoesThroughTheDriverAndEndsWithItsButton)
{
    CHelper helper;
    std::string seen;
    SetDialogDriver([&](CZQDialog& dialog) {
        seen = dialog.GetDlgItemText(1029);
        dialog.CheckDlgButton(1030, true);
        dialog.OnCommand(ZQ_IDC_OK);
    });
    EXPECT_EQ(helper.DoModal(), ZQ_IDC_OK);
    EXPECT_EQ(seen, "shown text");
    EXPECT_TRUE(helper.m_DontShow);
    EXPECT_FALSE(helper.IsOpen());

    // Cancel, and a driver that leaves the dialog open: both end as Cancel.
    SetDialogDriver([](CZQDialog& dialog) { dialog.OnCommand(ZQ_IDC_CANCEL); });
    // The same object is run again after it has ended, so a finished dialog must be able to
    // reopen.
    EXPECT_EQ(helper.DoModal(), ZQ_IDC_CANCEL);
    SetDialogDriver([](CZQDialog&) {});
    EXPECT_EQ(helper.DoModal(), ZQ_IDC_CANCEL);
    SetDialogDriver(nullptr);

    // The provider returns empty data for 999, and -1 keeps that failure apart from the button
    // ids.
    CZQDialog missing(999);
    EXPECT_EQ(missing.DoModal(), -1);
    EXPECT_FALSE(missing.Create());
}

TEST_F(DialogTest, InitDecidesWhetherTheDialogShowsNotItsReturnValue)
{
    // (what OnInitDialog does, whether the driver saw the dialog, the result)
    struct SCase
    {
        bool m_end;
        bool m_returns;
        bool m_driven;
        int m_result;
    };
    for (SCase c : {SCase{true, true, false, 7}, SCase{true, false, false, 7}, SCase{false, false, true, ZQ_IDC_OK},
                    SCase{false, true, true, ZQ_IDC_OK}}) {
        // With EndDialog(7) called during init, DoModal returns 7 and the driver is not run,
        // whichever value OnInitDialog returns.
        struct CInit : CZQDialog
        {
            CInit(SCase c) : CZQDialog(264), m_Case(c) {}
            bool OnInitDialog() override
            {
                if (m_Case.m_end)
                    EndDialog(7);
                // Also reached after EndDialog; in the two cases that stay open the driver must
                // find the focus here.
                GotoDlgCtrl(1030);
                return m_Case.m_returns;
            }
            SCase m_Case;
        } dialog(c);
        bool driven = false;
        int focus = 0;
        SetDialogDriver([&](CZQDialog& d) {
            driven = true;
            focus = RecordedFocusItem(d);
            d.OnCommand(ZQ_IDC_OK);
        });
        EXPECT_EQ(dialog.DoModal(), c.m_result) << c.m_end << c.m_returns;
        EXPECT_EQ(driven, c.m_driven) << c.m_end << c.m_returns;
        if (c.m_driven) {
            EXPECT_EQ(focus, 1030);
        }
    }
    SetDialogDriver(nullptr);
}

TEST_F(DialogTest, PostedCommandsReachAnOpenDialogAndAreDroppedForAGoneOne)
{
    struct CLog : CZQDialog
    {
        CLog() : CZQDialog(264) {}
        void OnCommand(int id) override
        {
            m_Commands.push_back(id);
            CZQDialog::OnCommand(id);
        }
        std::vector<int> m_Commands;
    };
    auto dialogP = std::make_unique<CLog>();
    ASSERT_TRUE(dialogP->Create());
    // The join makes sure the command is queued before the checks, and it still waits until this
    // thread runs the posts.
    std::thread([&] { dialogP->PostCommand(1030); }).join();
    EXPECT_TRUE(dialogP->m_Commands.empty());
    EXPECT_EQ(backend.RunPosted(), 1);
    EXPECT_EQ(dialogP->m_Commands, std::vector<int>{1030});

    // A modal dialog ended by a worker's posted Cancel, run while it is up.
    SetDialogDriver([&](CZQDialog& d) {
        std::thread([&] { d.PostCommand(ZQ_IDC_CANCEL); }).join();
        backend.RunPosted();
    });
    CLog modal;
    EXPECT_EQ(modal.DoModal(), ZQ_IDC_CANCEL);
    // A driver that leaves the dialog open also yields Cancel, so this log is what proves the
    // posted command arrived.
    EXPECT_EQ(modal.m_Commands, std::vector<int>{ZQ_IDC_CANCEL});
    SetDialogDriver(nullptr);

    // Posted to a dialog that is gone by the time the UI thread gets to it: nothing happens.
    ASSERT_TRUE(dialogP->PostCommand(ZQ_IDC_OK));
    // Destroyed between the post and its run: the queued call still counts as one, but must not
    // touch the object.
    dialogP.reset();
    EXPECT_EQ(backend.RunPosted(), 1);
}

TEST_F(DialogTest, IconItemsParseWithTheirResourceNumber)
{
    ZQDialogLayout layout;
    // An id of -1 is accepted, and the resource number stays text in m_text.
    ASSERT_TRUE(ParseDialogLayout("DIALOG 102 0 0 300 100 modal \"t\"\nICON -1 10 10 32 32 \"128\"\n", layout));
    ASSERT_EQ(layout.m_items.size(), 1u);
    EXPECT_EQ(layout.m_items[0].m_kind, "ICON");
    EXPECT_EQ(layout.m_items[0].m_text, "128");
}
