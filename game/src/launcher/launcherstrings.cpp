// The launcher's string table: every text the launcher shows, by id.
#include "launcher/launcherstrings.h"

#include "libzqbase/outputredir.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>

namespace {

// One row of the table below. Rows are plain constant data, and the lookup compares only the id,
// so a new row goes at the place its id gives it, not at the end: a text with id 232 belongs
// between 231 and 272.
struct SLauncherString
{
    // The search key. Ids may have gaps (there is no 103 or 147) but should not repeat: the search
    // stops at the first row of equal ids, so a second one would never be found.
    uint32_t m_id;
    // A string literal, so it lasts as long as the program and is never freed. It may hold
    // conversions such as %s, which makes it a format and not a finished text. Changing a
    // conversion here means changing the arguments at every call that formats this id.
    const char* m_textP;
};

// Sorted by id.
const SLauncherString s_strings[] = {
    {102, "VarrowOS ccc9 (release 2.4.20-13.7smp #1 SMP)"},
    {104, "To enter Quellmark, please run the game from the shortcut created for you when the program was installed."},
    {105, "Failed to create a copy of the launcher or a critical support library for patching.  If you have a file called Zorvan.exe in your game directory, please make sure it is writable."},
    {108, "Deleted characters cannot be recovered.  Are you certain you wish to delete the character '%s'?"},
    {110, "Error: Unable to load patching system interface DLL"},
    {111, "Error: Unable to load patch function from patching system interface DLL"},
    {112, "New game version is %s"},
    {113, "Error: Could not initialize internet connection.  You must be connected to the internet to play.  The application will now close."},
    {114, "Your username or password is incorrect. Please try again. If the error persists, please click the “Support” button below."},
    {115, "Your account is already in use. If this is in error, click on the Support button."},
    {116, "The auth servers are unavailable. Please try again later."},
    {117, "Incompatible client version. Please quit, restart, and retry with \"Full System Check.\" If problem persists, click on the Support button."},
    {118, "mendrel DLL version is too old: %i  (Version %i or later is required.)"},
    {119, "Running full system check."},
    {120, "A full system check is required.\r\n\r\nThis may be due to a previous interruption or because you haven't patched recently.\n"},
    {121, "Patch system error (result code %i):\r\n\r\n%s"},
    {122, "Unexpected patch system result code: %i"},
    {123, "unknown"},
    {124, "The auth servers are unavailable. Please try again later."},
    {125, "Initiating full system check."},
    {126, "An error has occurred while connecting to the patch download server.\r\n\r\n%s\r\n\r\nKeep retrying?"},
    {128, "Your account has been disabled. For additional account information, click on the Account button."},
    {129, "Unable to delete %s from disk.  To completely erase your character, please remove this directory manually."},
    {130, "A new version appears to be available.\r\n\r\nRestart required."},
    {131, "Checking for recent update..."},
    {135, "Open"},
    {136, "Admins Only"},
    {137, "Closed"},
    {138, "Down"},
    {141, "Char In Transit"},
    {142, "Banned"},
    {143, "Char Incomplete"},
    {144, "Char Unknown"},
    {145, "Quellmark client crashed at some point in the past and the crash info was never submitted.  "},
    {146, "Authentication has timed out. Please try again."},
    {148, "Server Name"},
    {150, "Launch version: v%s\nClient version: v%s"},
    {151, "Login:"},
    {152, "Password:"},
    {156, "Authenticating..."},
    {157, "Failure.  %s"},
    {158, "Patch complete - restart required."},
    {160, "Received unexpected result code from patcher (%i)."},
    {162, "System update completed..."},
    {163, "System is up to date.  Access granted."},
    {164, "Number of files to patch: %i."},
    {165, "Zorvan server is version %s"},
    {167, "Launcher is up to date."},
    {168, "Launcher patch required. Patching process initiated..."},
    {169, "Patch completed."},
    {170, "Quellmark"},
    {172, "The file %s could not be found, or an error occured while loading it!\nThe application is now shutting down."},
    {173, "The file %s could not be initialized properly.\nThe application is now shutting down."},
    {174, "The file %s could not be setup properly.\n\n%s\n\nThe application is now shutting down."},
    {175, "An error occured while running %s.\n\n%s\n\nThe application is now shutting down."},
    {176, "Warning! %s did not terminate properly."},
    {179, "Launcher clone could not be started.  GetLastError() returned error code %d."},
    {180, "Login request not sent - bad parameters?"},
    {181, "The character could not be deleted due to server error %s."},
    {182, "Auth server inaccessible. Check your Internet connection and try again. Auth servers may also be unavailable or restarting."},
    {183, "Character"},
    {184, "Load"},
    {185, "Status"},
    {187, "Patching v%s: %4.1fMB, %d Files..."},
    {188, "Full"},
    {189, "High"},
    {190, "Medium"},
    {191, "Low"},
    {192, "Scanning: "},
    {193, "Updating: "},
    {194, "Patching: "},
    {195, "Game patch required. Patching process initiated..."},
    {196, "Accept End User License Agreement"},
    {197, "Decline End User License Agreement"},
    {198, "Create a new character on this server."},
    {199, "Delete your character on this server."},
    {200, "Select this character and server\nfor this play session."},
    {201, "View account details in your web browser."},
    {202, "Open support site in your web browser."},
    {203, "Open community forums in your web browser."},
    {204, "When enabled, the patching system will validate all patched\nsystem files. Only enable this check if you suspect that\nsome of your files have been compromised as it can take\nsignificantly longer to run."},
    {205, "This column indicates the server names.\nA PVP icon to the left of the server name indicates that\n the server allows increased levels of player vs. player combat."},
    {206, "Percentage of patch download.\nNote: Total download size may increase\nas patch progresses."},
    {207, "Percentage of files patched."},
    {208, "This column indicates your character's\nname on this server."},
    {209, "This column indicates the current status of the server:\n  Open : Server is currently open for play.\n  Closed: Server is running, but is currently closed.\n  Full: Server has reached max capacity, try back later.\n  Down: Server is currently down, try back later.\n  Admins Only: Only administrators are allowed in at this time.\n  Banned: Your character is banned from the server.\n  "},
    {210, "This column Indicates the current load on the server.\nYou may want to select a server with a lower load."},
    {211, "Another instance of the game is already running.  Try closing all instances of %s and %s and restart the game."},
    {212, "Only one instance of the game can be running."},
    {213, "You are attempting to use an Admin account from an invalid location."},
    {214, "Your SecurID tokencode was incorrect, already used, or your account has been locked out. Wait and retry with a new tokencode. If this persists, contact Technical Operations."},
    {215, "Your SecurID tokencode was missing or invalid. Enter as <password>/<SecurID tokencode> (Ex: mypassword/123456). If this persists, contact Technical Operations."},
    {216, "SecurID authentication failed due to networking error. Contact Technical Operations."},
    {217, "SecurID authentication has timed out. Wait and try again with a new tokencode. If this persists, contact Technical Operations."},
    {218, "SecurID support disabled, probable auth server error. Contact Technical Operations."},
    {219, "The client has already authenticated. Click on the Support button for additional assistance."},
    {220, "Auth server's public key is invalid. Please quit, restart, and retry with \"Full System Check.\" If problem persists, click on the Support button."},
    {221, "Client/auth server incompatibility. Please quit, restart, and retry with \"Full System Check.\" DevTeam, you may be connecting to the wrong internal authentication server."},
    {222, "(%s)"},
    {223, "The character could not be deleted.  This account is already in use."},
    {224, "The character has been deleted but could not be removed from the character list."},
    {225, "Your username or password is incorrect. *CAPS LOCK* is on, remember that passwords are case-sensitive.  Please try again. If the error persists, please click the “Support” button below."},
    {226, "Your Quendal account doesn’t include a subscription to Quellmark. Click the \"Account\" button below for subscription information."},
    {227, "The character could not be deleted.  The login servers were unable to validate your session."},
    {228, "\nThe Pelldock server has requested that you log in again using a new secure Passcode.\nTry again after the passcode updates."},
    {229, "\nThe Pelldock server wants you to input a new secure PIN.\nPlease log in again entering ONLY a new PIN in the password field.\n(Do not include a passcode.)"},
    {230, "\nThe Pelldock server has accepted your new PIN.\nLog on again using the new PIN and a secure passcode normally."},
    {231, "\nThe Pelldock server has rejected your new PIN. (Invalid format?)\nPlease log in again entering ONLY a new PIN in the password field.\n(Do not include a passcode.)"},
    {272, "The character could not be deleted.  A deletion of this character is already in progress."},
    {273, "The character could not be deleted.  This character is in use according to the Object Server supervisor."},
    {274, "Your account has been suspended by a Game Master.  Additional information may be available by clicking on the Account button."},
    {58112, "System is up to date..."},
};

} // namespace

// Finds the row by binary search and returns its text as stored, without formatting: id 112 gives
// "New game version is %s" with the conversion still in it. The result is never null, which
// HasLauncherString and FormatLauncherString both rely on, since they use it without a check.
const char* LoadLauncherString(uint32_t id)
{
    // Gives the first row whose id is not below the wanted one. This holds only while the table is
    // sorted; a row out of order could make its own id or others unfindable, with no error. For
    // 148 it stops at row 148; for the absent 147 it stops at 148 too, because 146 is below 147
    // and 148 is not.
    auto it = std::lower_bound(std::begin(s_strings), std::end(s_strings), id,
                               [](const SLauncherString& s, uint32_t v) { return s.m_id < v; });
    // The end test must come first, as the end iterator has no row to read: 58113 is above the
    // last id and ends there. The second test catches ids that fall in a gap, such as 147, which
    // would otherwise get the text of 148.
    if (it == std::end(s_strings) || it->m_id != id)
        return "";
    // Points into constant data, so the caller may keep the pointer but must not free it or write
    // through it.
    return it->m_textP;
}

// Tells whether an id has a text to show, judged by the text and not by the row: a row holding an
// empty text would count as absent, just like an id with no row.
bool HasLauncherString(uint32_t id)
{
    // Reads only the first character. For 104 that is 'T', so the answer is true; for 103 the
    // lookup returns "", whose first character is the terminating null, so it is false.
    return *LoadLauncherString(id) != 0;
}

// The string table's texts are trusted formats of known conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
std::string FormatLauncherString(uint32_t id, ...)
{
    // Room for the finished text, terminating null included, so at most 2047 characters fit.
    // Longer texts or arguments, such as the patch system's own message in 121, count against this
    // limit together with the fixed words around them.
    char buf[2048];
    va_list args;
    // Starts after id, the last named parameter. The compiler cannot check what follows against a
    // text chosen at run time, so callers must match number, order and type themselves: 187 takes
    // a C string, a floating-point value and an int, in that order. A std::string has to be passed
    // as its c_str().
    va_start(args, id);
    // An id without a row supplies an empty format here, not a null one. Pointer arguments are
    // read during this call, so they need to stay valid only until the function returns.
    ZQVFormat(buf, sizeof(buf), LoadLauncherString(id), args);
    // Each va_start needs its va_end in the same function, before returning.
    va_end(args);
    // Builds the std::string from the characters up to the null, so the caller owns a copy that
    // outlives this local buffer.
    return buf;
}
#pragma GCC diagnostic pop
