#include "libzqbase/consolevar.h"
#include "libzqbase/consolevarparser.h"

void CConsoleVarParser::Forget(CConsoleVar*) {}
