// The crash reporter's console variables: what the launcher hands over on the command line and
// the upload's settings.
#pragma once

#include "libzqbase/consolevar.h"

extern CConsoleString g_DmpFilesVar;              // DmpFiles
extern CConsoleString g_AppNameVar;               // AppName
extern CConsoleString g_AppVersionVar;            // AppVersion
extern CConsoleString g_IntroVar;                 // Intro
extern CConsoleString g_UsernameVar;              // Username
extern CConsoleString g_PasswordVar;              // Password
extern CConsoleBool g_PromptForSecurIdVar;        // PromptForSecurId
extern CConsoleString g_CrashDumpServerVar;       // CrashDumpServer ("host" or "host:port")
extern CConsoleString g_CrashDumpURLVar;          // CrashDumpURL
extern CConsoleBool g_DeleteUploadedCrashDumpsVar;  // DeleteUploadedCrashDumps
extern CConsoleString g_CrashDumpMoveDirVar;      // CrashDumpMoveDir

// The environment variable a launcher hands the password over in (a command line is readable
// by every user of the machine).
constexpr const char* kPasswordEnvironmentName = "ZQ_CRASHREPORT_PASSWORD";
