// The command-line and configuration-file parser's hold on variables.
#pragma once

class CConsoleVar;

class CConsoleVarParser
{
public:
    // A variable going away is dropped from the parser's remembered sets.
    static void Forget(CConsoleVar* varP);
    static void MarkSet(CConsoleVar* varP);
    static void ClearSet(CConsoleVar* varP);
};
