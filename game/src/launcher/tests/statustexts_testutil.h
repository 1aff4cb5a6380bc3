// Every text the main window's status label can be given: the window's own strings, and under a
// patch pass's status line (none yet, a short one, the longest) every text the game patch worker
// reports, with every result text of the patch library.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "launcher/launcherstrings.h"
#include "mendrel/mendrelresult.h"

namespace statustest {

struct SCase
{
    bool m_headed;         // under the patch pass's status line
    std::string m_heading;
    std::string m_message;
    bool m_unbounded;      // holds a file name of any length
};

inline std::vector<SCase> AllStatusTexts()
{
    const std::string longVersion = "12.345.6789.1011";
    const std::vector<std::string> headings = {
        "", FormatLauncherString(187, "1.0", 0.0, 0), FormatLauncherString(187, longVersion.c_str(), 99999.9, 999999)};
    std::vector<SCase> cases;
    // Texts the window sets alone.
    for (const std::string& text : {std::string(LoadLauncherString(58112)), std::string(LoadLauncherString(131)),
                                    std::string(LoadLauncherString(162)), FormatLauncherString(160, INT_MIN)})
        cases.push_back({false, "", text, false});
    // Texts under the status line.
    std::vector<std::pair<std::string, bool>> messages = {
        {LoadLauncherString(195), false},
        {LoadLauncherString(119), false},
        {LoadLauncherString(120), false},
        {LoadLauncherString(125), false},
        {LoadLauncherString(163), false},
        {LoadLauncherString(162), false},
        {FormatLauncherString(112, longVersion.c_str()), false},
        {FormatLauncherString(164, 999999), false},
        {FormatLauncherString(165, (longVersion + "p").c_str()), false},
        {FormatLauncherString(122, INT_MIN), false},
        {FormatLauncherString(118, INT_MIN, 1), false},
        {std::string(LoadLauncherString(192)) + "data/file0.dat", false},
        {std::string(LoadLauncherString(193)) + "maps/region_07/terrain.bin", false},
        {std::string(LoadLauncherString(194)) +
             "art/characters/textures/a_rather_long_folder_name/and_a_longer_file_name_still_0123456789.texture.bin",
         true},
    };
    for (int r = -1; r >= -53; --r)
        messages.push_back({FormatLauncherString(121, r, MendrelResultText(r)), false});
    for (const std::string& heading : headings)
        for (const auto& [message, unbounded] : messages)
            cases.push_back({true, heading, message, unbounded});
    return cases;
}

// The words of a text, in order, whatever the blanks and line breaks between them.
inline std::string Words(const std::string& text)
{
    std::string out;
    bool blank = true;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        out += c;
        blank = false;
    }
    return out;
}

} // namespace statustest
