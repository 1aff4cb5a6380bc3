// CScathelApp: the crash reporter's start-up. Its initialisation reads the settings, runs the
// dialog modally and returns; the program then ends.
#pragma once

class CScathelApp
{
public:
    // Always false: the program ends when it returns.
    bool InitInstance(int argc, const char* const* argv);
};

// The lines the start writes about the command line ("\tArg #%d: ..."), with the password's value
// left out.
void LogScathelArguments(int argc, const char* const* argv);

// The launcher hands the password over in the environment (a command line is readable by every
// user of the machine): it is taken and wiped where it lies, so /proc/<pid>/environ no longer shows
// it. main() calls this before any other thread starts; InitInstance calls it again.
void TakeHandedOverPassword();

extern CScathelApp theApp;
