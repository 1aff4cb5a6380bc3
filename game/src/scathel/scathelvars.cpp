/*
 * Defines the crash reporter's settings as global console variables, each with its name, default
 * and help text. CScathelApp::InitInstance fills them from the configuration section and the
 * command line before the dialog reads them.
 */
#include "scathel/scathelvars.h"

CConsoleString g_DmpFilesVar("DmpFiles", "", "Semicolon delimited list of minidump filenames");
CConsoleString g_AppNameVar("AppName", "Unknown", "Name of the application that crashed.");
CConsoleString g_AppVersionVar("AppVersion", "x.y", "Version of the application that crashed.");
CConsoleString g_IntroVar("Intro", "", "Intro text to display at top of dialog");
// When it is left blank, the dialog's start puts the system user's name here.
CConsoleString g_UsernameVar("Username", "", "Username of the person that experienced the crash.");
// LogScathelArguments builds the word it looks for from this variable's name, so renaming the
// variable also changes which argument is left out of the log.
CConsoleString g_PasswordVar("Password", "", "Password for Username.  Ignored if Username is blank.");
CConsoleBool g_PromptForSecurIdVar("PromptForSecurId", false, "Should we prompt for a new tokencode at startup?");
CConsoleString g_CrashDumpServerVar("CrashDumpServer", "crashreports.quellmark.example",
                                    "Web server to which crash dumps should be uploaded.");
CConsoleString g_CrashDumpURLVar("CrashDumpURL", "/cgi-bin/crashdumpupload.py",
                                 "URL on web server used to upload crash dumps.");
CConsoleBool g_DeleteUploadedCrashDumpsVar("DeleteUploadedCrashDumps", true,
                                           "Should uploaded crash dumps be deleted from the client machine?");
CConsoleString g_CrashDumpMoveDirVar("CrashDumpMoveDir", "crashdumps",
                                     "Dir where dmps should be moved if DeleteUploadedCrashDumps = false");
