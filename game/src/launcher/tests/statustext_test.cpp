// The status label's layout without a display: a fixed-pitch metric (every character half the face
// height wide) stands in for the face, so the lines each text takes are known here; the real face's
// metric is the window test's (statuslabel_xtest.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/statustext.h"
#include "statustexts_testutil.h"

using zqplatform::ZQFont;
using zqplatform::ZQSize;

namespace {

// Checks how LayoutStatusText breaks, shrinks, drops or shortens status texts, using arithmetic in
// place of a real font. Measure is passed in as the layout's metric and used again by
// ExpectWithinTheBox, so layout and check agree on every width. At height 15 a line of 31
// characters is 232 wide and two lines are 36 high. The tests go from the box's own numbers
// through exact layouts and overlong names to the full list of texts.
ZQSize Measure(const ZQFont& font, const std::string& text)
{
    int lines = 1, longest = 0, current = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
            current = 0;
            continue;
        }
        longest = std::max(longest, ++current);
    }
    return ZQSize{longest * font.m_height / 2, lines * (font.m_height + 3)};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        // When no line break is left, end is npos and substr clips the huge length to the rest of
        // the text. An empty text gives one empty line, which agrees with Measure's count.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

// What every layout keeps to: the label's lines, each within its width, above the apply bar.
void ExpectWithinTheBox(const SStatusLayout& layout, const SStatusBox& box)
{
    EXPECT_GE(layout.m_fontHeight, kStatusSmallestFontHeight);
    EXPECT_LE(layout.m_fontHeight, kStatusFontHeight);
    std::vector<std::string> lines = Lines(layout.m_text);
    EXPECT_EQ(static_cast<int>(lines.size()), layout.m_lines);
    EXPECT_LE(layout.m_lines, box.m_lines);
    ZQFont font{"Lucida Sans Unicode", layout.m_fontHeight, 400};
    // Two lines at height 15 take 36 of the 37 available.
    EXPECT_LE(Measure(font, layout.m_text).cy, box.m_height);
    // The first line has its own limit because it shares its row with the activity indicator; the
    // next one may use the label's full width.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_LE(Measure(font, lines[i]).cx, i == 0 ? box.m_firstWidth : box.m_width) << lines[i];
}

} // namespace

TEST(StatusText, TheMainWindowsBoxEndsAboveTheApplyBarAndLeftOfTheActivityIndicator)
{
    SStatusBox box = MainWindowStatusBox();
    EXPECT_EQ(box.m_lines, 2);
    // The label starts at 307 and the apply bar at 344, which leaves a height of 37.
    EXPECT_EQ(307 + box.m_height, 344);
    EXPECT_LE(9 + 2 + box.m_firstWidth, 274);
    // Fixes the full width at 301 (312 - 11), while the check above holds the first line to 263 at
    // most (274 - 11).
    EXPECT_EQ(9 + 2 + box.m_width, 9 + 303);
}

TEST(StatusText, LaysTextsOutToTwoLinesKeepingEveryWordWhereTheyFit)
{
    const SStatusBox box = MainWindowStatusBox();
    struct SCase
    {
        const char* m_what;
        std::string m_heading, m_message;
        std::string m_text;
        int m_fontHeight;
        bool m_headingDropped;
    };
    // Breaks follow from the metric. "Received unexpected result code" is 31 characters, 232 wide;
    // adding " from" makes 36 and 270, over the first line's limit, so "from" moves down.
    const SCase cases[] = {
        {"heading and a file", "Patching v1.0:  0.2MB, 3 Files...", "Scanning: data/a.bin",
         "Patching v1.0:  0.2MB, 3 Files...\nScanning: data/a.bin", 15, false},
        {"no heading", "", "System is up to date...", "System is up to date...", 15, false},
        {"a long line wraps at a blank", "", "Received unexpected result code from patcher (-28).",
         "Received unexpected result code\nfrom patcher (-28).", 15, false},
        // The report that took four lines: its blank lines go, then the heading gives way.
        {"a patch error", "Patching v1.0:  0.0MB, 0 Files...",
         "Patch system error (result code -15):\r\n\r\nA required file is missing.",
         "Patch system error (result code\n-15): A required file is missing.", 15, true},
    };
    auto measure = [](const ZQFont& font, const std::string& text) { return Measure(font, text); };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_what);
        SStatusLayout layout = LayoutStatusText(c.m_heading, c.m_message, box, measure);
        EXPECT_EQ(layout.m_text, c.m_text);
        EXPECT_EQ(layout.m_fontHeight, c.m_fontHeight);
        EXPECT_EQ(layout.m_headingDropped, c.m_headingDropped);
        // Wrapping, removing blank lines and dropping the heading don't count as shortening; no
        // word of the message is lost.
        EXPECT_FALSE(layout.m_shortened);
        ExpectWithinTheBox(layout, box);
    }
}

TEST(StatusText, AFileNameTooLongForTheLinesKeepsItsEndAfterAnEllipsis)
{
    const SStatusBox box = MainWindowStatusBox();
    // At 328 characters the message can't fit: a full-width line holds 40 at height 15 (300 of
    // 301), and the heading already takes the first line.
    const std::string name = "Patching: " + std::string(300, 'x') + "/the_file_name.dat";
    SStatusLayout layout =
        LayoutStatusText("Patching v1.0:  0.2MB, 3 Files...", name, box,
                         [](const ZQFont& font, const std::string& text) { return Measure(font, text); });
    EXPECT_TRUE(layout.m_shortened);
    EXPECT_FALSE(layout.m_headingDropped);
    // rfind from position 0 tests for a prefix: the heading keeps its line and the cut falls after
    // "Patching: ".
    EXPECT_EQ(layout.m_text.rfind("Patching v1.0:  0.2MB, 3 Files...\nPatching: ", 0), 0u) << layout.m_text;
    EXPECT_NE(layout.m_text.find("..."), std::string::npos);
    EXPECT_EQ(layout.m_text.substr(layout.m_text.size() - 17), "the_file_name.dat") << layout.m_text;
    ExpectWithinTheBox(layout, box);
    // Multi-byte characters are never split.
    const std::string wide = "Scanning: " + std::string(200, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(200, 'b');
    layout = LayoutStatusText("", wide, box, [](const ZQFont& font, const std::string& text) { return Measure(font, text); });
    for (std::string line : Lines(layout.m_text))
        EXPECT_TRUE(line.empty() || (static_cast<unsigned char>(line[0]) & 0xC0) != 0x80) << line;
    ExpectWithinTheBox(layout, box);
}

TEST(StatusText, EveryTextTheLabelCanBeGivenStaysInTheBox)
{
    const SStatusBox box = MainWindowStatusBox();
    for (const statustest::SCase& c : statustest::AllStatusTexts()) {
        SCOPED_TRACE(c.m_heading + " | " + c.m_message);
        SStatusLayout layout = LayoutStatusText(c.m_heading, c.m_message, box, [](const ZQFont& font, const std::string& text) {
            return Measure(font, text);
        });
        ExpectWithinTheBox(layout, box);
        // Words ignores blanks and line breaks, which the layout is free to change. A shortened
        // text has lost characters, so only the box check applies to it.
        if (!layout.m_shortened) {
            EXPECT_EQ(statustest::Words(layout.m_text),
                      statustest::Words(layout.m_headingDropped ? c.m_message : c.m_heading + " " + c.m_message));
        }
    }
}
