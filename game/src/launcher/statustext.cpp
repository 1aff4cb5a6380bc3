/*
 * Fits a heading and a message into the small space of the status label and hands the result to
 * the label. Both texts are first split into clean paragraphs, which a wrapper then breaks into
 * lines using a measuring function supplied by the caller. LayoutStatusText tries its choices from
 * best to worst and takes the first that fits: with the heading, then without it, at falling font
 * heights. If none fits, the message loses its middle. Each try builds a new wrapper, so a failed
 * one leaves no lines behind for the next.
 */
#include "launcher/statustext.h"

#include <algorithm>
#include <vector>

#include "launcher/skincontrols.h"
#include "platform/ui/uibackend.h"

using zqplatform::ZQFont;

namespace {

// The label's text is drawn 2 pixels right of its left edge and is cut at its right edge.
constexpr int kLabelX = 9, kLabelY = 307, kLabelWidth = 303, kTextInset = 2;
constexpr int kActivityX = 274, kActivityGap = 4;
constexpr int kApplyBarY = 344;
const char kEllipsis[] = "...";

// The text's lines without carriage returns, tabs, outer blanks or empty lines.
std::vector<std::string> Paragraphs(const std::string& text)
{
    // Blanks within a line are kept, so "  a\tb \r\n\r\nc" gives "a b" and "c". A text of blanks
    // alone gives an empty list.
    std::vector<std::string> out;
    std::string line;
    auto flush = [&] {
        size_t first = line.find_first_not_of(' ');
        size_t last = line.find_last_not_of(' ');
        // Also swallows the empty line between the two characters of a "\r\n" pair.
        if (first != std::string::npos)
            out.push_back(line.substr(first, last - first + 1));
        line.clear();
    };
    for (char c : text) {
        if (c == '\r' || c == '\n')
            flush();
        else
            line += c == '\t' ? ' ' : c;
    }
    // The last line need not end in a line break.
    flush();
    return out;
}

std::string Join(const std::vector<std::string>& parts, const char* separatorP)
{
    std::string out;
    // The separator is held back while nothing has been written, which relies on the parts being
    // non-empty, as those from Paragraphs and the wrapper are.
    for (const std::string& part : parts)
        out += (out.empty() ? "" : separatorP) + part;
    return out;
}

// The offsets where the characters of a UTF-8 text begin, and its end.
std::vector<size_t> CharStarts(const std::string& s)
{
    std::vector<size_t> starts;
    // Bytes of the form 10xxxxxx continue a character, so all others start one. For "aéb", whose
    // bytes are 61 C3 A9 62, the result is 0, 1, 3, 4: one entry more than there are characters,
    // so each character ends where the next entry begins.
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    starts.push_back(s.size());
    return starts;
}

// Collects lines over several Add calls, within one limit on their number. A false from Add may
// leave part of the paragraph in the lines, so the wrapper is of no use after it. The measuring
// function is held by reference and must outlive the wrapper.
class CWrapper
{
public:
    CWrapper(const ZQFont& font, const SStatusBox& box, int maxLines, const StatusMeasure& measure)
        : m_font(font), m_box(box), m_maxLines(maxLines), m_measure(measure)
    {
    }

    // Adds a paragraph on lines of its own: words as they fit, a word wider than a line broken
    // between characters. False when it needs more lines than there are.
    bool Add(const std::string& paragraph)
    {
        std::string current;
        size_t pos = 0;
        while (pos < paragraph.size()) {
            size_t end = paragraph.find(' ', pos);
            if (end == std::string::npos)
                end = paragraph.size();
            std::string word = paragraph.substr(pos, end - pos);
            pos = end + 1;
            std::string joined = current.empty() ? word : current + " " + word;
            if (Fits(joined)) {
                current = joined;
                continue;
            }
            if (!current.empty()) {
                if (!Push(current))
                    return false;
                current.clear();
                // The word is tested again alone, because the new line may also be wider than the
                // first one was.
                if (Fits(word)) {
                    current = word;
                    continue;
                }
            }
            // Break the word: the longest head that fits goes on a line of its own.
            std::vector<size_t> starts = CharStarts(word);
            size_t from = 0; // index into starts
            while (true) {
                // A search by halves for the longest head, which takes it that more characters
                // never measure narrower. Starting best at one character keeps the loop moving
                // even when a single character is too wide. The offsets come from CharStarts, so
                // no character is split.
                size_t lo = from + 1, hi = starts.size() - 1, best = from + 1;
                while (lo <= hi) {
                    size_t mid = (lo + hi) / 2;
                    if (Fits(word.substr(starts[from], starts[mid] - starts[from]))) {
                        best = mid;
                        lo = mid + 1;
                    } else {
                        hi = mid - 1;
                    }
                }
                std::string piece = word.substr(starts[from], starts[best] - starts[from]);
                // The rest of the word stays open as the current line, and the next words may join
                // it. Ten characters with room for four give two full lines and leave two
                // characters here.
                if (best == starts.size() - 1) {
                    current = piece;
                    break;
                }
                if (!Push(piece))
                    return false;
                from = best;
            }
        }
        return current.empty() || Push(current);
    }

    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    // Gives the width of the line now being built: until a line has been stored, that is the first
    // one.
    int Width() const { return m_lines.empty() ? m_box.m_firstWidth : m_box.m_width; }
    bool Fits(const std::string& text) const { return m_measure(m_font, text).cx <= Width(); }
    bool Push(const std::string& line)
    {
        // With a limit of 0, which LinesAt gives when one line is taller than the box, even the
        // first line is refused.
        if (static_cast<int>(m_lines.size()) >= m_maxLines)
            return false;
        m_lines.push_back(line);
        return true;
    }

    ZQFont m_font;
    SStatusBox m_box;
    int m_maxLines;
    const StatusMeasure& m_measure;
    std::vector<std::string> m_lines;
};

int LinesAt(const ZQFont& font, const SStatusBox& box, const StatusMeasure& measure)
{
    // The sample has a tall letter and one reaching below the baseline. The minimum of 1 keeps the
    // division valid if the measured height is 0. In a box 37 high, lines of 18 allow two and
    // lines of 19 only one, so a smaller font can win a line as well as width.
    int lineHeight = std::max(1, measure(font, "Ag").cy);
    return std::min(box.m_lines, box.m_height / lineHeight);
}

bool TryLayout(const std::vector<std::string>& paragraphs, int fontHeight, const SStatusBox& box,
               const StatusMeasure& measure, SStatusLayout& out)
{
    ZQFont font{CBMP_Static::kFontFace, fontHeight, 400};
    CWrapper wrapper(font, box, LinesAt(font, box, measure), measure);
    // Nothing is written to the result until every paragraph has fitted. An empty list succeeds,
    // with no text and 0 lines.
    for (const std::string& paragraph : paragraphs)
        if (!wrapper.Add(paragraph))
            return false;
    out.m_text = Join(wrapper.Lines(), "\n");
    out.m_lines = static_cast<int>(wrapper.Lines().size());
    out.m_fontHeight = fontHeight;
    return true;
}

// The message cut in its middle (a file name's end says most) until it fits under the heading.
SStatusLayout Shortened(const std::vector<std::string>& heading, const std::string& message, const SStatusBox& box,
                        const StatusMeasure& measure)
{
    std::vector<size_t> starts = CharStarts(message);
    size_t count = starts.size() - 1;
    auto cut = [&](size_t keep) {
        // A third of the kept characters comes from the start and the rest from the end: keeping 9
        // of 30 gives the first 3, the dots and the last 6.
        size_t head = keep / 3, tail = keep - head;
        return message.substr(0, starts[head]) + kEllipsis + message.substr(starts[count - tail]);
    };
    // The result if not even the dots fit in a try: they stand alone.
    SStatusLayout best;
    best.m_fontHeight = kStatusFontHeight;
    best.m_text = kEllipsis;
    best.m_lines = 1;
    // The first round tries with the heading and the second, for the null pointer, without it.
    // Both use only the largest font height.
    for (const std::vector<std::string>* partsP : {&heading, static_cast<const std::vector<std::string>*>(nullptr)}) {
        std::vector<std::string> base = partsP ? *partsP : std::vector<std::string>{};
        size_t lo = 0, hi = count;
        bool found = false;
        SStatusLayout layout;
        // A search by halves for the most characters that can be kept; each success is stored
        // before a longer one is tried.
        while (lo <= hi) {
            size_t keep = (lo + hi) / 2;
            std::vector<std::string> paragraphs = base;
            paragraphs.push_back(cut(keep));
            if (TryLayout(paragraphs, kStatusFontHeight, box, measure, layout)) {
                best = layout;
                found = true;
                // These offsets are unsigned, so the case of 0 kept characters has to leave the
                // loop before the subtraction below could wrap round.
                lo = keep + 1;
            } else if (keep == 0) {
                break;
            } else {
                hi = keep - 1;
            }
        }
        if (found) {
            best.m_headingDropped = !partsP && !heading.empty();
            best.m_shortened = true;
            return best;
        }
    }
    best.m_headingDropped = !heading.empty();
    best.m_shortened = true;
    return best;
}

} // namespace

SStatusLayout LayoutStatusText(const std::string& heading, const std::string& message, const SStatusBox& box,
                               const StatusMeasure& measure)
{
    std::vector<std::string> headingLines = Paragraphs(heading);
    // A heading counts as one paragraph, whatever line breaks it came with.
    if (headingLines.size() > 1)
        headingLines = {Join(headingLines, " ")};
    std::vector<std::string> messageLines = Paragraphs(message);
    std::vector<std::string> messageJoined;
    if (!messageLines.empty())
        messageJoined.push_back(Join(messageLines, " "));

    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    SStatusLayout layout;
    // The heading stays while the message fits under it at some size; then the message alone.
    for (bool keepHeading : {true, false}) {
        if (!keepHeading && headingLines.empty())
            break;
        const std::vector<std::string> base = keepHeading ? headingLines : std::vector<std::string>{};
        // Keeping the heading outranks font height, and height outranks the message's own line
        // breaks. With a heading and the message "a\nb", three paragraphs cannot go on two lines,
        // so "a b" as one paragraph is tried at 15 before anything is tried at 14.
        for (int height = kStatusFontHeight; height >= kStatusSmallestFontHeight; --height)
            for (const auto* linesP : {&messageLines, &messageJoined})
                if (TryLayout(with(base, *linesP), height, box, measure, layout)) {
                    layout.m_headingDropped = !keepHeading;
                    return layout;
                }
    }
    return Shortened(headingLines, messageJoined.empty() ? std::string() : messageJoined[0], box, measure);
}

SStatusBox MainWindowStatusBox()
{
    SStatusBox box;
    // 274 - 4 - 9 - 2 = 259 pixels for the first line, against 303 - 2 = 301 for the second. The
    // height is 344 - 307 = 37.
    box.m_firstWidth = kActivityX - kActivityGap - kLabelX - kTextInset;
    box.m_width = kLabelWidth - kTextInset;
    box.m_height = kApplyBarY - kLabelY;
    box.m_lines = 2;
    return box;
}

SStatusLayout SetStatusLabelText(CBMP_Static& label, bool headed, const std::string& heading, const std::string& message)
{
    SStatusLayout layout = LayoutStatusText(headed ? heading : std::string(), message, MainWindowStatusBox(),
                                            [](const ZQFont& font, const std::string& text) {
                                                return zqplatform::GetUIBackend().MeasureText(font, text);
                                            });
    // The window text gets the full wording, while the laid out lines are what is drawn. The label
    // builds its font from the same face and weight the layout measured with, so the lines keep
    // their measured widths.
    label.SetFittedText(headed ? heading + "\n" + message : message, layout.m_text, layout.m_fontHeight);
    return layout;
}
