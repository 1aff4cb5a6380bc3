// The library's diagnostics log: one file (or standard output) shared by every module.
//
// Unmarked lines (errors, warnings) are always written, opening "mendrel.log" in the current
// directory on the first one when the caller never enabled diagnostics; verbose lines only
// while diagnostics are on; extended lines only while the extended switch is on.
#pragma once

#include <string>

void MendrelLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MendrelLogVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MendrelLogExtended(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool MendrelDiagnosticsOn();
bool MendrelExtendedOn();

// The file version of a module ("1.2" of 1.2.3.4), or "" when it has none.
std::string GetAppVersion(const char* moduleFile);

// Back to the state of a freshly loaded library: log closed, switches off, automatic open not
// yet tried. Used at unload and by tests.
void MendrelResetDiagnostics();
