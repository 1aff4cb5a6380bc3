// Stands in for CListCtrl in report mode: a window-less list of rows and columns with a header, single
// selection, item data, a small-image list, and the notifications the list's owners handle.
//
// Each cell shows its text on one line inside a margin: control characters show as spaces, and a
// text too wide for its cell ends in an ellipsis, so neighbouring cells never run together.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/wnd.h"

namespace zqplatform {

enum : int
{
    ZQ_LVCFMT_LEFT = 0,
    ZQ_LVCFMT_RIGHT = 1,
    ZQ_LVCFMT_CENTER = 2,
};

class CZQListView : public CZQWnd
{
public:
    bool Create(CZQWnd* parentP, const ZQRect& rect);

    int InsertColumn(int column, const std::string& title, int format, int width);
    int GetColumnCount() const { return static_cast<int>(m_Columns.size()); }
    void SetColumnWidth(int column, int width);
    int GetColumnWidth(int column) const;

    // Returns the new item's index, or -1.
    int InsertItem(int index, const std::string& text, int image = -1);
    bool SetItemText(int item, int subItem, const std::string& text);
    std::string GetItemText(int item, int subItem) const;
    bool SetItemData(int item, intptr_t data);
    intptr_t GetItemData(int item) const;
    int GetItemImage(int item) const;
    int GetItemCount() const { return static_cast<int>(m_Rows.size()); }
    bool DeleteItem(int item);
    bool DeleteAllItems();

    // Selection changes report OnItemChanged, whoever makes them.
    bool SetItemSelected(int item, bool selected);
    bool IsItemSelected(int item) const;
    // The first selected item after `after` (-1: from the start), or -1.
    int GetNextSelected(int after = -1) const;
    void SetFocusItem(int item) { m_Focus = item; }
    int GetFocusItem() const { return m_Focus; }
    void EnsureVisible(int item);
    int GetTopIndex() const { return m_Top; }
    // Scrolls so that top is the first row shown, kept within the rows.
    void SetTopIndex(int top);
    int GetVisibleRows() const;
    // A vertical scroll bar on the right while the rows do not all fit.
    bool HasScrollBar() const;
    static constexpr int kScrollBarWidth = 16;
    // The scroll bar's thumb, in client coordinates (empty without a bar).
    ZQRect ThumbRect() const;

    void SetColours(COLORREF background, COLORREF text, COLORREF selectedBackground, COLORREF selectedText);
    void SetFont(const ZQFont& font);
    const ZQFont& GetFont() const { return m_Font; }
    // Images of cx x cy side by side in one picture; `transparent` pixels are not drawn.
    void SetImageList(const CZQImage& strip, int cx, int cy, COLORREF transparent);

    int RowHeight() const;
    int HeaderHeight() const;
    // Pixels kept free on either side of a cell's text.
    static constexpr int kCellMargin = 6;
    // What a cell of that width shows of a text: one line, cut with an ellipsis when too wide.
    std::string CellText(const std::string& text, int width) const;
    // The row under a client point, or -1; the header column under it, or -1.
    int ItemFromPoint(ZQPoint p) const;
    int HeaderHitTest(ZQPoint p) const;

    // Notifications.
    virtual void OnItemChanged(int item, bool wasSelected, bool isSelected) { (void)item, (void)wasSelected, (void)isSelected; }
    virtual void OnColumnClick(int column) { (void)column; }
    virtual void OnItemDblClk(int item) { (void)item; }

    void OnPaint(CZQDC& dc) override;
    void OnLButtonDown(ZQPoint p) override;
    void OnLButtonDblClk(ZQPoint p) override;
    void OnKeyDown(unsigned code) override;
    // Three rows a notch.
    void OnMouseWheel(int delta) override;
    void OnMouseMove(ZQPoint p) override;
    void OnLButtonUp(ZQPoint p) override;
    void OnCaptureLost() override { m_ThumbGrab = -1; }
    // The list has no use for characters: they go to its parent (a dialog's keys, a window's shortcuts).
    void OnChar(unsigned code) override;

private:
    // A cell's text as last fitted to a width, kept until the text, the width or the font change.
    struct SFit
    {
        int m_width = -1;
        unsigned m_generation = 0;
        std::string m_text;
        int m_textWidth = 0;
    };
    struct SColumn
    {
        std::string m_title;
        int m_format;
        int m_width;
        SFit m_fit;
    };
    struct SRow
    {
        std::vector<std::string> m_texts;
        std::vector<SFit> m_fits; // by column, made when first painted
        intptr_t m_data = 0;
        int m_image = -1;
        bool m_selected = false;
    };
    const SFit& Fit(SFit& fit, const std::string& text, int width) const;
    void SelectOnly(int item);
    int MaxTop() const;
    ZQRect ScrollBarRect() const;
    void PaintScrollBar(CZQDC& dc);

    std::vector<SColumn> m_Columns;
    std::vector<SRow> m_Rows;
    int m_Focus = -1;
    int m_Top = 0;
    COLORREF m_Background = RGB(255, 255, 255), m_Text = RGB(0, 0, 0);
    COLORREF m_SelectedBackground = RGB(51, 153, 255), m_SelectedText = RGB(255, 255, 255);
    ZQFont m_Font{"Lucida Sans Unicode", 16, 400};
    CZQImage m_Images;
    int m_ImageCx = 0, m_ImageCy = 0;
    // Each image already laid over a background colour, made at its first paint: one copy a paint
    // instead of a fill a pixel.
    std::map<std::pair<int, COLORREF>, CZQImage> m_ImagesOn;
    const CZQImage& ImageOn(int image, COLORREF background);
    COLORREF m_Transparent = 0;
    int m_ThumbGrab = -1; // where in the thumb the pointer holds it, while it drags
    unsigned m_FitGeneration = 1; // moves on when every fitted text is stale (a new font)
};

} // namespace zqplatform
