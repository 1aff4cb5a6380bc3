// The crash reporter's string table.
#pragma once

#include <cstdint>

enum : uint32_t
{
    IDS_ABOUTBOX = 101,            // "&About scathel..."
    IDS_COLLECTING = 105,
    IDS_UPLOADING = 106,
    IDS_UPLOAD_COMPLETE = 107,
    IDS_UPLOAD_FAILED = 108,
    IDS_INTRO_FORMAT = 109,        // "%s": the introduction
    IDS_ERROR_CAPTION = 110,
    IDS_NO_DUMPS = 111,
    IDS_CRASHED_FORMAT = 113,      // "%s": the application name
    IDS_READY = 114,
};

// The text of an id; "" for an id the table does not hold.
const char* LoadScathelString(uint32_t id);
