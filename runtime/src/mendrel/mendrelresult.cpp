/*
 * Turns a numeric result into a fixed English text. Values from 0 up index the success table
 * directly and negative ones index the error table after negation, with a fallback text for values
 * beyond either table. The exported C function takes its value by address, answers a null address
 * itself and passes the rest to MendrelResultText. The texts are string literals, so the returned
 * pointers stay valid and need no lock.
 */
#include "mendrel/mendrelresult.h"

namespace {

// Indexed by the result itself, 0 to 5. The upper bound in MendrelResultText is written by hand,
// so a row added here needs that bound raised as well.
const char* const s_successTexts[] = {
    "Undefined",
    "Ok",
    "Ok - no update required",
    "Ok - identical",
    "Ok - different",
    "Ok - early exit",
};

// Index 0 is -1, index 51 is -52.
const char* const s_errorTexts[] = {
    "Structure size error (version incompatibility).",
    "Newly-created file failed digest check.  Virus infection or disk write error?",
    "Busy - still performing a previous operation.",
    "Cancelled by user.",
    "Failed to create worker thread.",
    "Feature not available in current version.",
    "WinInet InternetOpen function call failed.  Check internet configuration.",
    "WinInet InternetCanonicalizeURL function call failed.",
    "Create file failure (no write access to file?).",
    "File write error.",
    "File open or download error.",
    "File read error on file.",
    "Out of disk space.",
    "Out of memory.",
    "A required file is missing.",
    "Invalid control file format.",
    "Unknown attribute found in control file.",
    "Control file attribute format error.",
    "Unknown element name found in control file.",
    "Controlfile or deletion history is a newer version than the DLL.",
    "Missing or unknown digest algorithm in control file.",
    "A required attribute in the control file is missing.",
    "Invalid or corrupted binary executable.",
    "Error spawning child process.",
    "Patch build error.",
    "Directory create failed.",
    "Directory missing or insufficient access privileges.",
    "Internal logic error.",
    "Unable to remove a file (security or read-only).",
    "Unable to move/rename a file (access restriction or or read-only).",
    "Invalid argument or patch control info structure member.",
    "Filename format error.",
    "URL format error.",
    "Control file valid but is not a recovery control file.",
    "Control file valid but is not a patch control file.",
    "Requested download byte range could not be satisfied.",
    "Patching system DLL not found.",
    "Patching system DLL load failure.",
    "Patching system DLL proc address not found.",
    "Invalid argument for patching system interface.",
    "Internal patching system (RTPatch) error.",
    "File copy error.",
    "Previous control file not found - cannot determine current version - recovery needed.",
    "Recovery log file was found - recovery update recommended.",
    "Invalid or corrupted recovery log - full system check recommended.",
    "Invalid control file signature.",
    "URL open failed.  Patch servers down or internet connection problem.",
    "Download terminated unexpectedly before content was complete.",
    "Server not found.  (Server name cannot be resolved.)",
    "Patching system DLL faulted.",
    "Invalid or corrupted file format.",
    "Invalid or corrupted progress log - full system check recommended.",
};

// Ties the row count to the -52 bound in MendrelResultText. It counts rows without seeing their
// order, so a row put in the middle shifts the text of each later code.
static_assert(sizeof(s_errorTexts) / sizeof(s_errorTexts[0]) == 52);

} // namespace

const char* MendrelResultText(int result)
{
    // Tested before any negation, so the lowest int, whose negation would overflow, never reaches
    // the index below.
    if (result < -52)
        return "Unknown error";
    // -1 maps to row 0, so -13 gives 13 - 1 = 12, the disk space text.
    if (result < 0)
        return s_errorTexts[-result - 1];
    if (result <= 5)
        return s_successTexts[result];
    return "Unknown result code";
}

MENDREL_C_EXPORT const char* Mendrel_GetResultAsString(const EMendrelResult* result)
{
    // A null address has no value to name.
    if (!result)
        return "Unknown result code";
    return MendrelResultText(*result);
}
