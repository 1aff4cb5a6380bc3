// The launcher's string table (ids 101 to 274 and 58112), compiled into the program.
#pragma once

#include <cstdint>
#include <string>

// The text of an id; "" for an id the table does not hold.
const char* LoadLauncherString(uint32_t id);
bool HasLauncherString(uint32_t id);
// The text of an id formatted with our own arguments; the table's texts are trusted formats.
std::string FormatLauncherString(uint32_t id, ...);

// Ids the start-up uses.
enum : uint32_t
{
    IDS_LAUNCHER_WRONGPROGRAM = 104,    // zorvan.exe started by hand
    IDS_LAUNCHER_CLONEFAILED = 105,     // a copy for the clone failed
    IDS_LAUNCHER_NONETWORK = 113,       // networking could not start
    IDS_LAUNCHER_CAPTION = 170,
    IDS_LAUNCHER_CLONENOTSTARTED = 179, // "%d": the error number
    IDS_LAUNCHER_PARENTRUNNING = 211,   // "%s" and "%s": the two program names
    IDS_LAUNCHER_ONEINSTANCE = 212,
};
