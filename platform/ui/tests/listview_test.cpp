#include "platform/ui/listview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zqplatform;

namespace {

class CLoggedList : public CZQListView
{
public:
    void OnItemChanged(int item, bool was, bool is) override
    {
        m_Log.push_back(std::to_string(item) + (was ? "+" : "-") + (is ? "+" : "-"));
    }
    void OnColumnClick(int column) override { m_Log.push_back("col " + std::to_string(column)); }
    void OnItemDblClk(int item) override { m_Log.push_back("dbl " + std::to_string(item)); }
    std::vector<std::string> m_Log;
};

struct ListViewTest : testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(frame.Create("L", ZQRect::FromSize(0, 0, 477, 232)));
        ASSERT_TRUE(list.Create(&frame, ZQRect::FromSize(0, 0, 477, 100)));
        list.SetFont(ZQFont{"Lucida Sans Unicode", 16, 400});
        list.InsertColumn(0, "Server Name", ZQ_LVCFMT_LEFT, 150);
        list.InsertColumn(1, "Character", ZQ_LVCFMT_CENTER, 150);
        list.InsertColumn(2, "Status", ZQ_LVCFMT_CENTER, 100);
        list.InsertColumn(3, "Load", ZQ_LVCFMT_CENTER, 77);
        for (int i = 0; i < 6; ++i) {
            int item = list.InsertItem(i, "World " + std::to_string(i), i == 2 ? 0 : -1);
            list.SetItemText(item, 1, "char" + std::to_string(i));
            list.SetItemData(item, (i << 16) | 7);
        }
    }
    // The client point at the middle of a row.
    ZQPoint RowPoint(int row) { return ZQPoint{20, list.HeaderHeight() + row * list.RowHeight() + list.RowHeight() / 2}; }

    CZQRecordingBackend backend;
    CZQScopedUIBackend scope{&backend};
    CZQFrameWnd frame;
    CLoggedList list;
};

} // namespace

TEST_F(ListViewTest, ItemsColumnsAndData)
{
    EXPECT_EQ(list.GetItemCount(), 6);
    EXPECT_EQ(list.GetItemText(3, 1), "char3");
    EXPECT_EQ(list.GetItemText(3, 2), "");
    EXPECT_EQ(list.GetItemData(4), (4 << 16) | 7);
    EXPECT_EQ(list.GetItemImage(2), 0);
    EXPECT_FALSE(list.SetItemText(9, 0, "x"));
    EXPECT_FALSE(list.SetItemText(0, 4, "x"));
    EXPECT_EQ(list.GetItemText(-1, 0), "");
    list.SetColumnWidth(3, 50);
    EXPECT_EQ(list.GetColumnWidth(3), 50);
    // Inserting in the middle shifts the rows below.
    EXPECT_EQ(list.InsertItem(1, "new"), 1);
    EXPECT_EQ(list.GetItemText(2, 0), "World 1");
    EXPECT_TRUE(list.DeleteItem(1));
    EXPECT_TRUE(list.DeleteAllItems());
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(list.GetNextSelected(), -1);
}

TEST_F(ListViewTest, ClicksSelectOneRowHeaderClicksAndDoubleClicksNotify)
{
    frame.DispatchMouse(EZQMouse::LButtonDown, RowPoint(1));
    EXPECT_EQ(list.GetNextSelected(), 1);
    frame.DispatchMouse(EZQMouse::LButtonDown, RowPoint(3));
    // The new row turns on before the old turns off.
    EXPECT_EQ(list.m_Log, (std::vector<std::string>{"1-+", "3-+", "1+-"}));
    EXPECT_EQ(list.GetNextSelected(), 3);
    EXPECT_EQ(list.GetNextSelected(3), -1);
    EXPECT_EQ(list.GetFocusItem(), 3);

    list.m_Log.clear();
    frame.DispatchMouse(EZQMouse::LButtonDown, ZQPoint{160, 3});  // header, column 1
    frame.DispatchMouse(EZQMouse::LButtonDown, ZQPoint{470, 3});  // header, column 3
    frame.DispatchMouse(EZQMouse::LButtonDown, RowPoint(40));     // below the rows: nothing
    frame.DispatchMouse(EZQMouse::LButtonDblClk, RowPoint(2));
    EXPECT_EQ(list.m_Log, (std::vector<std::string>{"col 1", "col 3", "2-+", "3+-", "dbl 2"}));

    // Keys move the selection and keep it in view.
    list.OnKeyDown(ZQ_VK_DOWN);
    list.OnKeyDown(ZQ_VK_DOWN);
    list.OnKeyDown(ZQ_VK_DOWN);
    list.OnKeyDown(ZQ_VK_DOWN);
    EXPECT_EQ(list.GetNextSelected(), 5);
    EXPECT_GE(5, list.GetTopIndex());
    EXPECT_LT(5, list.GetTopIndex() + list.GetVisibleRows());
    EXPECT_GT(list.GetTopIndex(), 0); // 100 pixels show fewer than six rows
    list.OnKeyDown(ZQ_VK_UP);
    EXPECT_EQ(list.GetNextSelected(), 4);
}

TEST_F(ListViewTest, PaintsRowsSelectionTextAlignmentAndTransparentImages)
{
    list.SetColours(RGB(6, 33, 7), RGB(82, 198, 87), RGB(82, 198, 87), RGB(6, 33, 7));
    CZQImage icon(15, 17, RGB(0, 0, 0));
    icon.Fill(ZQRect{5, 5, 10, 10}, RGB(200, 0, 0));
    list.SetImageList(icon, 15, 17, RGB(0, 0, 0));
    list.SetItemSelected(0, true);

    CZQImage image(477, 232);
    CZQImageDC dc(image);
    frame.Paint(dc);
    int rowH = list.RowHeight(), headerH = list.HeaderHeight();
    EXPECT_EQ(rowH, 19);
    EXPECT_EQ(image.GetPixel(300, headerH + rowH / 2), RGB(82, 198, 87));            // selected row
    EXPECT_EQ(image.GetPixel(300, headerH + rowH + rowH / 2), RGB(6, 33, 7));        // plain row
    EXPECT_EQ(image.GetPixel(2 + 7, headerH + 2 * rowH + 1 + 7), RGB(200, 0, 0));     // the icon on row 2
    EXPECT_EQ(image.GetPixel(2 + 1, headerH + 2 * rowH + 1 + 1), RGB(6, 33, 7));      // its black is transparent
    EXPECT_EQ(image.GetPixel(2 + 7, headerH + 3 * rowH + 1 + 7), RGB(6, 33, 7));      // no icon on row 3

    // Centred columns centre their text; texts are cut at the list's edge.
    bool foundCentred = false;
    for (const auto& op : dc.TextOps()) {
        if (op.m_text == "char0") {
            int w = op.m_rect.Width();
            EXPECT_EQ(op.m_rect.left, 150 + (150 - w) / 2);
            EXPECT_EQ(op.m_colour, RGB(6, 33, 7)); // selected text colour
            foundCentred = true;
        }
        EXPECT_LE(op.m_clip.bottom, 100);
    }
    EXPECT_TRUE(foundCentred);
}

TEST_F(ListViewTest, ScrollBarWheelAndThumbMoveTheRowsWithinTheList)
{
    // 6 rows, 4 visible: a bar, whose thumb shows two thirds of the track.
    ASSERT_EQ(list.GetVisibleRows(), 4);
    ASSERT_TRUE(list.HasScrollBar());
    const ZQRect client = list.GetClientRect();
    const int barX = client.right - CZQListView::kScrollBarWidth / 2;
    const ZQPoint upArrow{barX, list.HeaderHeight() + 3}, downArrow{barX, client.bottom - 3};
    // A click on the bar selects nothing.
    frame.DispatchMouse(EZQMouse::LButtonDown, downArrow);
    frame.DispatchMouse(EZQMouse::LButtonUp, downArrow);
    EXPECT_EQ(list.GetTopIndex(), 1);
    EXPECT_EQ(list.GetNextSelected(), -1);
    frame.DispatchMouse(EZQMouse::LButtonDown, downArrow);
    frame.DispatchMouse(EZQMouse::LButtonDown, downArrow);
    EXPECT_EQ(list.GetTopIndex(), 2); // never past the last full page
    frame.DispatchMouse(EZQMouse::LButtonDown, upArrow);
    EXPECT_EQ(list.GetTopIndex(), 1);

    // The wheel: three rows a notch, away from the player scrolls up; kept within the rows.
    for (auto [delta, top] : std::vector<std::pair<int, int>>{{-120, 2}, {120, 0}, {-40, 1}, {-1, 2}, {360, 0}}) {
        frame.DispatchWheel(RowPoint(1), delta);
        EXPECT_EQ(list.GetTopIndex(), top) << delta;
    }

    // Dragging the thumb to the bottom of the track and back.
    ZQRect thumb = list.ThumbRect();
    ASSERT_FALSE(thumb.IsEmpty());
    ZQPoint grab{barX, thumb.top + 2};
    frame.DispatchMouse(EZQMouse::LButtonDown, grab);
    EXPECT_TRUE(list.HasCapture());
    frame.DispatchMouse(EZQMouse::Move, ZQPoint{barX + 40, client.bottom + 50});
    EXPECT_EQ(list.GetTopIndex(), 2);
    frame.DispatchMouse(EZQMouse::Move, grab);
    EXPECT_EQ(list.GetTopIndex(), 0);
    frame.DispatchMouse(EZQMouse::LButtonUp, grab);
    EXPECT_FALSE(list.HasCapture());

    // Paging on the track below the thumb.
    frame.DispatchMouse(EZQMouse::LButtonDown, ZQPoint{barX, list.ThumbRect().bottom + 1});
    EXPECT_EQ(list.GetTopIndex(), 2);

    // The bar is drawn over the rows' right edge: the selected row's colour stops before it.
    list.SetItemSelected(2, true);
    CZQImage picture(477, 232);
    CZQImageDC dc(picture);
    frame.Paint(dc);
    const int y = list.HeaderHeight() + list.RowHeight() / 2;
    EXPECT_EQ(picture.GetPixel(client.right - CZQListView::kScrollBarWidth - 1, y), RGB(51, 153, 255));
    EXPECT_NE(picture.GetPixel(client.right - 3, y), RGB(51, 153, 255));

    // With every row in view there is no bar.
    list.DeleteItem(0);
    list.DeleteItem(0);
    EXPECT_FALSE(list.HasScrollBar());
    EXPECT_EQ(list.GetTopIndex(), 0);
}

TEST_F(ListViewTest, AClickTakesTheKeyboardAndCharactersGoToTheParent)
{
    class CKeys : public CZQFrameWnd
    {
    public:
        void OnChar(unsigned code) override { m_Chars.push_back(code); }
        std::vector<unsigned> m_Chars;
    } owner;
    ASSERT_TRUE(owner.Create("K", ZQRect::FromSize(0, 0, 300, 200)));
    owner.ShowWindow(ZQ_SW_SHOW);
    CLoggedList keyed;
    ASSERT_TRUE(keyed.Create(&owner, ZQRect::FromSize(0, 0, 300, 100)));
    keyed.InsertColumn(0, "Name", ZQ_LVCFMT_LEFT, 200);
    keyed.InsertItem(0, "a");
    keyed.InsertItem(1, "b");
    EXPECT_EQ(owner.GetFocusWnd(), nullptr);
    owner.DispatchMouse(EZQMouse::LButtonDown, ZQPoint{10, keyed.HeaderHeight() + 2});
    EXPECT_EQ(owner.GetFocusWnd(), &keyed);
    owner.DispatchKeyDown(ZQ_VK_DOWN);
    EXPECT_TRUE(keyed.IsItemSelected(1));
    owner.DispatchChar(ZQ_VK_RETURN);
    owner.DispatchChar('q');
    EXPECT_EQ(owner.m_Chars, (std::vector<unsigned>{ZQ_VK_RETURN, 'q'}));
}

// A cell shows one line inside its margins: too wide a text ends in an ellipsis (cut between whole
// characters), control characters show as spaces, and neighbouring cells never touch.
TEST_F(ListViewTest, CellsShowOneLineInsideTheirMarginsCutWithAnEllipsis)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    struct SCase
    {
        const char* m_text;
        int m_column;
        std::string m_shown;
    };
    // The recording backend measures 8 pixels a byte at this font: 150 - 2 x 6 leaves 17 bytes.
    const SCase cases[] = {
        {"Sarn", 0, "Sarn"},
        {"WWWWWWWWWWWWWW'MMMMMMMM", 0, "WWWWWWWWWWWWWW" + ellipsis},
        {"MMMMMMMMMMMMMMMMMMMMMMMMMM", 1, "MMMMMMMMMMMMMM" + ellipsis},
        {"Two\nlines", 1, "Two lines"},
        {"tab\tbell\abyte\x7F" "c1\xC2\x85", 1, "tab bell byte c1 "},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 1, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + ellipsis},
        {"Open", 2, "Open"},
        {"Admins Only for ever and ever", 2, "Admins O" + ellipsis},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_text);
        list.DeleteAllItems();
        int item = list.InsertItem(0, c.m_column == 0 ? c.m_text : "x");
        for (int column = 1; column < 4; ++column)
            list.SetItemText(item, column, column == c.m_column ? c.m_text : "x");
        CZQImage image(477, 232);
        CZQImageDC dc(image);
        frame.Paint(dc);
        int left = 0;
        for (int column = 0; column < c.m_column; ++column)
            left += list.GetColumnWidth(column);
        const int right = left + list.GetColumnWidth(c.m_column);
        std::vector<std::string> inCell;
        for (const auto& op : dc.TextOps()) {
            if (op.m_rect.top < list.HeaderHeight())
                continue; // the header
            EXPECT_EQ(op.m_text.find_first_of("\n\r\t\a\x7F"), std::string::npos) << op.m_text;
            if (op.m_rect.left >= left && op.m_rect.left < right) {
                inCell.push_back(op.m_text);
                EXPECT_GE(op.m_rect.left, left + CZQListView::kCellMargin);
                EXPECT_LE(op.m_rect.right, right - CZQListView::kCellMargin);
            }
        }
        ASSERT_EQ(inCell.size(), 1u) << "one line in the cell";
        EXPECT_EQ(inCell[0], c.m_shown);
    }
}
