// The status label's text, laid out to the label's two lines between the console and the progress
// bars: a patch pass's heading and the worker's message must both be read in full there, whatever
// the message (a result text, a long file name).
#pragma once

#include <functional>
#include <string>

#include "platform/ui/dc.h"
#include "platform/ui/uitypes.h"

class CBMP_Static;

// Where the label's text has room, in the label's own coordinates.
struct SStatusBox
{
    int m_firstWidth = 0; // the first line stops short of the activity indicator
    int m_width = 0;      // the other lines
    int m_height = 0;     // down to the apply bar
    int m_lines = 2;
};

struct SStatusLayout
{
    std::string m_text;          // the lines, joined by '\n'
    int m_fontHeight = 0;
    int m_lines = 0;
    bool m_headingDropped = false; // the message needed the heading's line
    bool m_shortened = false;      // too long even so: its middle gave way to "..."
};

using StatusMeasure = std::function<zqplatform::ZQSize(const zqplatform::ZQFont& font, const std::string& text)>;

// The label's font heights, largest first: a text takes the largest at which it fits.
constexpr int kStatusFontHeight = 15;
constexpr int kStatusSmallestFontHeight = 11;

// heading: the patch pass's status text (may be empty); message: the text under it. Carriage
// returns and blank lines, which the messages carry for message boxes, are dropped; a message's
// lines run on as one paragraph where separate lines would not fit.
SStatusLayout LayoutStatusText(const std::string& heading, const std::string& message, const SStatusBox& box,
                               const StatusMeasure& measure);

// The main window's status label at 9, 307 with the activity indicator at 274, 309 and the apply
// bar at 344.
SStatusBox MainWindowStatusBox();

// Gives the label its text, heading + "\n" + message when headed, else the message, drawn as laid out
// with the backend's text metrics. UI thread.
SStatusLayout SetStatusLabelText(CBMP_Static& label, bool headed, const std::string& heading, const std::string& message);
