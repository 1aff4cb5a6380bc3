// Texts of the library's result codes.
#pragma once

#include "mendrel/mendrel.h"

// The fixed text of a result value (static, never freed).
const char* MendrelResultText(int result);
