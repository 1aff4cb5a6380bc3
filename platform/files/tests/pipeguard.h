// Moved to platform/testing/pipeguard.h; this name stays for the tests that still include it here.
#pragma once

#include "platform/testing/pipeguard.h"
