/*
 * A list control that keeps its rows and columns in vectors and paints its own header, cells,
 * images and scroll bar. Changes to the data end in Invalidate, and OnPaint later draws from row
 * m_Top downwards. Painting and mouse handling share the same geometry methods, so a change to one
 * of those moves both the drawing and the hit areas. m_Focus is the row the arrow keys start from,
 * -1 for none, and has to follow its row through inserts and deletes. Fitted texts and composed
 * images are cached, so whatever they depend on must be part of the cache check or clear the
 * cache.
 */
#include "platform/ui/listview.h"

#include <algorithm>

#include "platform/ui/uibackend.h"

namespace zqplatform {

bool CZQListView::Create(CZQWnd* parentP, const ZQRect& rect)
{
    return CreateChild(parentP, rect, "");
}

int CZQListView::InsertColumn(int column, const std::string& title, int format, int width)
{
    column = std::clamp(column, 0, GetColumnCount());
    m_Columns.insert(m_Columns.begin() + column, SColumn{title, format, std::max(0, width), {}});
    // Each row gains an empty cell at the same place, which keeps texts and columns matched by
    // index. The cached fits use that index too, so they are dropped and OnPaint makes room for
    // them again.
    for (SRow& row : m_Rows) {
        row.m_texts.insert(row.m_texts.begin() + std::min<size_t>(column, row.m_texts.size()), std::string());
        row.m_fits.clear();
    }
    Invalidate();
    return column;
}

void CZQListView::SetColumnWidth(int column, int width)
{
    if (column >= 0 && column < GetColumnCount()) {
        // The cached texts need no clearing, because Fit compares the width it is asked for with
        // the one it stored.
        m_Columns[column].m_width = std::max(0, width);
        Invalidate();
    }
}

int CZQListView::GetColumnWidth(int column) const
{
    return column >= 0 && column < GetColumnCount() ? m_Columns[column].m_width : 0;
}

int CZQListView::InsertItem(int index, const std::string& text, int image)
{
    if (index < 0)
        return -1;
    // An index past the end appends: 99 in a list of 3 rows becomes 3, and the caller gets 3 back.
    index = std::min(index, GetItemCount());
    SRow row;
    // A row has at least one text even while there are no columns, so the write to m_texts[0] is
    // in range.
    row.m_texts.assign(std::max<size_t>(1, m_Columns.size()), std::string());
    row.m_texts[0] = text;
    row.m_image = image;
    m_Rows.insert(m_Rows.begin() + index, row);
    // Keeps the focus on the same row: with the focus on 2, an insert at 1 makes it 3. A focus of
    // -1 stays, as index is not negative here.
    if (m_Focus >= index)
        ++m_Focus;
    Invalidate();
    return index;
}

bool CZQListView::SetItemText(int item, int subItem, const std::string& text)
{
    if (item < 0 || item >= GetItemCount() || subItem < 0 || subItem >= std::max(1, GetColumnCount()))
        return false;
    m_Rows[item].m_texts[subItem] = text;
    // Fit does not compare texts, so the stored width is made one that OnPaint never asks for. A
    // row may have no fits yet, hence the size test.
    if (subItem < static_cast<int>(m_Rows[item].m_fits.size()))
        m_Rows[item].m_fits[subItem].m_width = -1;
    Invalidate();
    return true;
}

std::string CZQListView::GetItemText(int item, int subItem) const
{
    if (item < 0 || item >= GetItemCount() || subItem < 0 || subItem >= static_cast<int>(m_Rows[item].m_texts.size()))
        return {};
    return m_Rows[item].m_texts[subItem];
}

bool CZQListView::SetItemData(int item, intptr_t data)
{
    if (item < 0 || item >= GetItemCount())
        return false;
    m_Rows[item].m_data = data;
    return true;
}

intptr_t CZQListView::GetItemData(int item) const
{
    return item >= 0 && item < GetItemCount() ? m_Rows[item].m_data : 0;
}

int CZQListView::GetItemImage(int item) const
{
    return item >= 0 && item < GetItemCount() ? m_Rows[item].m_image : -1;
}

// A selected row goes without a call to OnItemChanged, and the same holds for DeleteAllItems.
bool CZQListView::DeleteItem(int item)
{
    if (item < 0 || item >= GetItemCount())
        return false;
    m_Rows.erase(m_Rows.begin() + item);
    if (m_Focus == item)
        m_Focus = -1;
    else if (m_Focus > item)
        --m_Focus;
    // Fewer rows lower the last possible top: with 10 rows, 4 of them visible and m_Top at 6, one
    // deletion leaves 5 as the limit.
    m_Top = std::clamp(m_Top, 0, MaxTop());
    Invalidate();
    return true;
}

bool CZQListView::DeleteAllItems()
{
    m_Rows.clear();
    m_Focus = -1;
    m_Top = 0;
    Invalidate();
    return true;
}

bool CZQListView::SetItemSelected(int item, bool selected)
{
    if (item < 0 || item >= GetItemCount())
        return false;
    bool was = m_Rows[item].m_selected;
    // Setting the state a row already has counts as success but neither repaints nor notifies.
    if (was == selected)
        return true;
    m_Rows[item].m_selected = selected;
    Invalidate();
    // Comes after the new state is stored, so a handler that asks IsItemSelected sees the new
    // value.
    OnItemChanged(item, was, selected);
    return true;
}

bool CZQListView::IsItemSelected(int item) const
{
    return item >= 0 && item < GetItemCount() && m_Rows[item].m_selected;
}

// Passing each result back in walks the whole selection; -1 starts at the first row and also marks
// the end.
int CZQListView::GetNextSelected(int after) const
{
    for (int i = std::max(0, after + 1); i < GetItemCount(); ++i) {
        if (m_Rows[i].m_selected)
            return i;
    }
    return -1;
}

int CZQListView::GetVisibleRows() const
{
    // Counts whole rows only: a client height of 200 with a header of 20 and rows of 16 gives 180
    // / 16 = 11. The minimum of 1 keeps paging and the thumb working in a window too low for a
    // row.
    return std::max(1, (GetClientRect().Height() - HeaderHeight()) / RowHeight());
}

void CZQListView::EnsureVisible(int item)
{
    if (item < 0 || item >= GetItemCount())
        return;
    if (item < m_Top)
        SetTopIndex(item);
    else if (item >= m_Top + GetVisibleRows())
        SetTopIndex(item - GetVisibleRows() + 1);
}

int CZQListView::MaxTop() const
{
    return std::max(0, GetItemCount() - GetVisibleRows());
}

void CZQListView::SetTopIndex(int top)
{
    // Callers pass sums such as m_Top - 1 or a dragged position without checking them, and rely on
    // this clamp.
    top = std::clamp(top, 0, MaxTop());
    if (top == m_Top)
        return;
    m_Top = top;
    Invalidate(false);
}

bool CZQListView::HasScrollBar() const
{
    return GetItemCount() > GetVisibleRows();
}

ZQRect CZQListView::ScrollBarRect() const
{
    ZQRect client = GetClientRect();
    return ZQRect{client.right - kScrollBarWidth, HeaderHeight(), client.right, client.bottom};
}

ZQRect CZQListView::ThumbRect() const
{
    if (!HasScrollBar())
        return ZQRect{};
    ZQRect bar = ScrollBarRect();
    // The track lies between the two arrow boxes; the thumb shows the visible share of the rows.
    int track = std::max(0, bar.Height() - 2 * kScrollBarWidth);
    int count = GetItemCount();
    // With a track of 100, 50 rows and 10 visible, the thumb is 20 long; at m_Top 20 of MaxTop 40
    // it sits (100 - 20) * 20 / 40 = 40 below the upper arrow. The minimum of 8 gives way when the
    // track itself is shorter.
    int length = std::max(8, track * GetVisibleRows() / count);
    length = std::min(length, track);
    int offset = MaxTop() > 0 ? (track - length) * m_Top / MaxTop() : 0;
    int top = bar.top + kScrollBarWidth + offset;
    return ZQRect{bar.left, top, bar.right, top + length};
}

void CZQListView::OnMouseWheel(int delta)
{
    // A partial notch (a fine-grained wheel) still moves a row.
    int rows = delta / 40;
    if (rows == 0 && delta != 0)
        rows = delta > 0 ? 1 : -1;
    // A positive delta moves towards the first row: 120 gives 3 rows, so m_Top drops by 3.
    SetTopIndex(m_Top - rows);
}

void CZQListView::OnChar(unsigned code)
{
    // The list takes the keyboard on a click but has no use for characters, so they go on to the
    // parent.
    if (CZQWnd* parentP = GetParent())
        parentP->OnChar(code);
}

void CZQListView::OnMouseMove(ZQPoint p)
{
    if (m_ThumbGrab < 0 || !HasScrollBar())
        return;
    ZQRect bar = ScrollBarRect(), thumb = ThumbRect();
    int track = bar.Height() - 2 * kScrollBarWidth - thumb.Height();
    // A thumb that fills the track has no way to travel, and the division below would be by zero.
    if (track <= 0)
        return;
    int offset = p.y - m_ThumbGrab - (bar.top + kScrollBarWidth);
    // Reverses the offset formula of ThumbRect and rounds to the nearest row: with 80 pixels of
    // travel, MaxTop 40 and an offset of 41, (1640 + 40) / 80 gives 21.
    SetTopIndex((offset * MaxTop() + track / 2) / track);
}

void CZQListView::OnLButtonUp(ZQPoint p)
{
    (void)p;
    // Capture is released only if a thumb drag took it; other clicks in the list never set it.
    if (m_ThumbGrab >= 0) {
        m_ThumbGrab = -1;
        ReleaseCapture();
    }
}

void CZQListView::PaintScrollBar(CZQDC& dc)
{
    ZQRect bar = ScrollBarRect();
    COLORREF track = RGB((GetRValue(m_Background) * 3 + GetRValue(m_Text)) / 4,
                         (GetGValue(m_Background) * 3 + GetGValue(m_Text)) / 4,
                         (GetBValue(m_Background) * 3 + GetBValue(m_Text)) / 4);
    dc.FillSolidRect(bar, track);
    // Arrow boxes with a small triangle each, and the thumb.
    ZQRect up{bar.left, bar.top, bar.right, bar.top + kScrollBarWidth};
    ZQRect down{bar.left, bar.bottom - kScrollBarWidth, bar.right, bar.bottom};
    for (int which = 0; which < 2; ++which) {
        const ZQRect& box = which == 0 ? up : down;
        dc.FillSolidRect(ZQRect{box.left + 1, box.top + 1, box.right - 1, box.bottom - 1}, m_Background);
        // Draws lines of 1, 3, 5 and 7 pixels starting at the tip, downwards for the upper arrow
        // and upwards for the lower one.
        for (int i = 0; i < 4; ++i) {
            int y = which == 0 ? box.top + 6 + i : box.bottom - 7 - i;
            dc.FillSolidRect(ZQRect{box.left + 8 - i, y, box.left + 8 + i + 1, y + 1}, m_Text);
        }
    }
    ZQRect thumb = ThumbRect();
    dc.FillSolidRect(ZQRect{thumb.left + 2, thumb.top, thumb.right - 2, thumb.bottom}, m_Text);
}

void CZQListView::SetColours(COLORREF background, COLORREF text, COLORREF selectedBackground, COLORREF selectedText)
{
    m_Background = background;
    m_Text = text;
    m_SelectedBackground = selectedBackground;
    m_SelectedText = selectedText;
    // The images are composed over a background colour, so those made for the old colours are of
    // no more use. Fitted texts do not depend on colours and stay.
    m_ImagesOn.clear();
    Invalidate();
}

void CZQListView::SetFont(const ZQFont& font)
{
    m_Font = font;
    // Makes every stored fit stale at once without visiting the rows; Fit measures again when a
    // cell is next painted.
    ++m_FitGeneration;
    Invalidate();
}


std::string CZQListView::CellText(const std::string& text, int width) const
{
    static const std::string kEllipsis = "\xE2\x80\xA6";
    IZQUIBackend& ui = GetUIBackend();
    std::string line = ShownText(text, false);
    if (width <= 0)
        return {};
    if (ui.MeasureText(m_Font, line).cx <= width)
        return line;
    // The longest start of the text, in whole characters, that fits with the ellipsis after it.
    std::vector<size_t> ends{0};
    // Collects the byte offsets where whole UTF-8 characters end, skipping continuation bytes: a
    // one-byte letter followed by a two-byte one gives 0, 1 and 3. Cutting elsewhere would split a
    // character.
    for (size_t i = 1; i <= line.size(); ++i)
        if (i == line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            ends.push_back(i);
    size_t low = 0, high = ends.size() - 1;
    while (low < high) {
        // A binary search for the last end that fits. The middle is rounded up because low = mid
        // must make progress: with low 3 and high 4, rounding down would give 3 again and never
        // finish.
        const size_t mid = (low + high + 1) / 2;
        if (ui.MeasureText(m_Font, line.substr(0, ends[mid]) + kEllipsis).cx <= width)
            low = mid;
        else
            high = mid - 1;
    }
    std::string cut = line.substr(0, ends[low]);
    while (!cut.empty() && cut.back() == ' ')
        cut.pop_back();
    // The search never measures its starting point, the ellipsis alone, so a very narrow cell is
    // caught here and stays blank.
    if (ui.MeasureText(m_Font, cut + kEllipsis).cx > width)
        return {};
    return cut + kEllipsis;
}

// Refreshes the caller's cache entry if the width or the font generation differs, then returns
// that same entry. A change of the text goes unnoticed here, so the code that makes it must mark
// the entry stale, as SetItemText does.
const CZQListView::SFit& CZQListView::Fit(SFit& fit, const std::string& text, int width) const
{
    if (fit.m_width != width || fit.m_generation != m_FitGeneration) {
        fit.m_text = CellText(text, width);
        fit.m_textWidth = fit.m_text.empty() ? 0 : GetUIBackend().MeasureText(m_Font, fit.m_text).cx;
        fit.m_width = width;
        fit.m_generation = m_FitGeneration;
    }
    return fit;
}

void CZQListView::SetImageList(const CZQImage& strip, int cx, int cy, COLORREF transparent)
{
    m_Images = strip;
    m_ImageCx = cx;
    m_ImageCy = cy;
    m_Transparent = transparent;
    // Neither the strip nor the transparent colour is part of the cache key, so old entries would
    // otherwise still be drawn.
    m_ImagesOn.clear();
    Invalidate();
}

int CZQListView::RowHeight() const
{
    return std::max(m_Font.m_height, m_ImageCy) + 2;
}

int CZQListView::HeaderHeight() const
{
    return m_Font.m_height + 6;
}

int CZQListView::ItemFromPoint(ZQPoint p) const
{
    if (!GetClientRect().Contains(p) || p.y < HeaderHeight())
        return -1;
    if (HasScrollBar() && p.x >= GetClientRect().right - kScrollBarWidth)
        return -1;
    // With a header of 20, rows of 16 and m_Top 5, y 55 gives 5 + 35 / 16 = 7. Blank space below
    // the last row gives -1.
    int row = m_Top + (p.y - HeaderHeight()) / RowHeight();
    return row < GetItemCount() ? row : -1;
}

int CZQListView::HeaderHitTest(ZQPoint p) const
{
    if (p.y < 0 || p.y >= HeaderHeight())
        return -1;
    int x = 0;
    for (int c = 0; c < GetColumnCount(); ++c) {
        // The right edge belongs to the next column, so a column of width 0 can never be hit.
        if (p.x >= x && p.x < x + m_Columns[c].m_width)
            return c;
        x += m_Columns[c].m_width;
    }
    return -1;
}

// Needs an existing row: for a bad index SetItemSelected does nothing, but the loop would still
// clear the selection and m_Focus would take the index. Every change goes through SetItemSelected,
// so OnItemChanged hears of each row.
void CZQListView::SelectOnly(int item)
{
    // The new selection first, then the old ones go: the list is never without one in between.
    SetItemSelected(item, true);
    for (int i = 0; i < GetItemCount(); ++i) {
        if (i != item && m_Rows[i].m_selected)
            SetItemSelected(i, false);
    }
    m_Focus = item;
    EnsureVisible(item);
}

void CZQListView::OnPaint(CZQDC& dc)
{
    ZQRect client = GetClientRect();
    dc.FillSolidRect(client, m_Background);
    const int headerH = HeaderHeight(), rowH = RowHeight();

    // Header: a shaded band with the column titles.
    COLORREF band = RGB((GetRValue(m_Background) + GetRValue(m_Text)) / 3, (GetGValue(m_Background) + GetGValue(m_Text)) / 3,
                        (GetBValue(m_Background) + GetBValue(m_Text)) / 3);
    dc.FillSolidRect(ZQRect{0, 0, client.right, headerH}, band);
    // One line inside the cell's margins, cut with an ellipsis; fitted once per text and width.
    auto cellText = [&](SFit& fit, const std::string& text, int format, const ZQRect& cell, COLORREF colour) {
        const int width = cell.Width() - 2 * kCellMargin;
        if (width <= 0)
            return;
        const SFit& fitted = Fit(fit, text, width);
        if (fitted.m_text.empty())
            return;
        // Text starts at the left margin unless the format says otherwise; centred, a text 30 wide
        // in a width of 80 moves 25 to the right.
        int x = cell.left + kCellMargin;
        if (format == ZQ_LVCFMT_CENTER)
            x += (width - fitted.m_textWidth) / 2;
        else if (format == ZQ_LVCFMT_RIGHT)
            x = cell.right - kCellMargin - fitted.m_textWidth;
        dc.DrawText(fitted.m_text, ZQRect{x, cell.top + 1, cell.right - kCellMargin / 2, cell.bottom}, colour, m_Font);
    };
    int x = 0;
    for (SColumn& column : m_Columns) {
        ZQRect cell{x, 0, x + column.m_width, headerH};
        cellText(column.m_fit, column.m_title, column.m_format, cell, m_Text);
        dc.FillSolidRect(ZQRect{cell.right - 1, 2, cell.right, headerH - 2}, m_Background);
        x += column.m_width;
    }

    const bool bar = HasScrollBar();
    const int rowsRight = bar ? client.right - kScrollBarWidth : client.right;
    // Runs until y passes the client area, so a last row that is partly cut off is drawn although
    // GetVisibleRows does not count it.
    for (int row = m_Top, y = headerH; row < GetItemCount() && y < client.bottom; ++row, y += rowH) {
        SRow& r = m_Rows[row];
        if (r.m_fits.size() < r.m_texts.size())
            r.m_fits.resize(r.m_texts.size());
        COLORREF text = r.m_selected ? m_SelectedText : m_Text;
        if (r.m_selected)
            dc.FillSolidRect(ZQRect{0, y, rowsRight, y + rowH}, m_SelectedBackground);
        int cx = 0;
        for (int c = 0; c < GetColumnCount(); ++c) {
            ZQRect cell{cx, y, cx + m_Columns[c].m_width, y + rowH};
            // The last test wants the whole image inside the strip: at 16 pixels each, a strip of
            // 48 holds images 0 to 2, and a row asking for 3 shows its text alone.
            if (c == 0 && r.m_image >= 0 && m_ImageCx > 0 && (r.m_image + 1) * m_ImageCx <= m_Images.Width()) {
                // The image's pixels but its transparent colour, then the text beside it.
                const CZQImage& image = ImageOn(r.m_image, r.m_selected ? m_SelectedBackground : m_Background);
                dc.BitBlt(cell.left + 2, y + 1, image.Width(), image.Height(), image, 0, 0);
                cell.left += m_ImageCx + 2;
            }
            // Cells end at the scroll bar. When the bar appears or goes, the changed width makes
            // Fit cut the text anew.
            cell.right = std::min(cell.right, rowsRight);
            if (c < static_cast<int>(r.m_texts.size()) && !cell.IsEmpty())
                cellText(r.m_fits[c], r.m_texts[c], m_Columns[c].m_format, cell, text);
            cx += m_Columns[c].m_width;
        }
    }
    if (bar)
        PaintScrollBar(dc);
}

const CZQImage& CZQListView::ImageOn(int image, COLORREF background)
{
    // One composed copy is kept per image and background, so a selected and an unselected row use
    // different ones. The pixel loop runs only when the entry is new.
    auto [it, made] = m_ImagesOn.try_emplace(std::make_pair(image, background));
    if (made) {
        const int height = std::min(m_ImageCy, m_Images.Height());
        it->second.Reset(m_ImageCx, std::max(height, 0), background);
        for (int iy = 0; iy < height; ++iy)
            for (int ix = 0; ix < m_ImageCx; ++ix) {
                COLORREF p = m_Images.GetPixel(image * m_ImageCx + ix, iy);
                // Transparent pixels are skipped and keep the background that Reset filled in.
                if (p != m_Transparent)
                    it->second.SetPixel(ix, iy, p);
            }
    }
    return it->second;
}

void CZQListView::OnLButtonDown(ZQPoint p)
{
    // A click gives the list the keyboard, as the system's list takes the focus.
    SetFocus();
    // The scroll bar is tested before the header and the rows, and returns, so a click on it never
    // selects. An arrow moves one row, the track beside the thumb a page.
    if (HasScrollBar() && ScrollBarRect().Contains(p)) {
        ZQRect bar = ScrollBarRect(), thumb = ThumbRect();
        if (p.y < bar.top + kScrollBarWidth)
            SetTopIndex(m_Top - 1);
        else if (p.y >= bar.bottom - kScrollBarWidth)
            SetTopIndex(m_Top + 1);
        else if (p.y < thumb.top)
            SetTopIndex(m_Top - GetVisibleRows());
        else if (p.y >= thumb.bottom)
            SetTopIndex(m_Top + GetVisibleRows());
        else {
            // Remembers where in the thumb the press fell, so the thumb does not jump: pressed at
            // 46 with its top at 40, the grab is 6, and a cursor at 60 asks for a top of 54.
            // Capture keeps the moves coming when the cursor leaves the list.
            m_ThumbGrab = p.y - thumb.top;
            SetCapture();
        }
        return;
    }
    int column = HeaderHitTest(p);
    if (column >= 0) {
        OnColumnClick(column);
        return;
    }
    int item = ItemFromPoint(p);
    if (item >= 0)
        SelectOnly(item);
}

void CZQListView::OnLButtonDblClk(ZQPoint p)
{
    int item = ItemFromPoint(p);
    if (item >= 0) {
        // Selects before OnItemDblClk, so the handler finds the row selected and focused.
        SelectOnly(item);
        OnItemDblClk(item);
    }
}

void CZQListView::OnKeyDown(unsigned code)
{
    if (GetItemCount() == 0)
        return;
    // With neither a focus nor a selection this is -1, and both keys then lead to row 0: Up
    // through max(0, -2), Down through -1 + 1.
    int current = m_Focus >= 0 ? m_Focus : GetNextSelected();
    if (code == ZQ_VK_UP)
        SelectOnly(std::max(0, current - 1));
    else if (code == ZQ_VK_DOWN)
        SelectOnly(std::min(GetItemCount() - 1, current + 1));
}

} // namespace zqplatform
