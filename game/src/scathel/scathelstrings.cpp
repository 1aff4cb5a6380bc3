/*
 * Maps the crash reporter's string ids to their texts by a linear search through one fixed table.
 */
#include "scathel/scathelstrings.h"

namespace {

struct SScathelString
{
    uint32_t m_id;
    const char* m_textP;
};

// IDS_CRASHED_FORMAT ends in two blanks because its result goes straight before the sentence in
// IDS_INTRO_FORMAT.
const SScathelString s_strings[] = {
    {IDS_ABOUTBOX, "&About scathel..."},
    {IDS_COLLECTING, "Collecting crash info..."},
    {IDS_UPLOADING, "Uploading crash info..."},
    {IDS_UPLOAD_COMPLETE, "Upload complete.  Thanks for your help!"},
    {IDS_UPLOAD_FAILED, "Upload failed!"},
    {IDS_INTRO_FORMAT,
     "%sYou can help us improve this product by describing what you were doing when the crash occurred."},
    {IDS_ERROR_CAPTION, "Error!"},
    {IDS_NO_DUMPS, "No crash dumps found!"},
    {IDS_CRASHED_FORMAT, "%s crashed.  "},
    {IDS_READY, "Ready."},
};

} // namespace

const char* LoadScathelString(uint32_t id)
{
    for (const SScathelString& s : s_strings)
        if (s.m_id == id)
            return s.m_textP;
    // An unknown id gives a valid empty text, not null.
    return "";
}
