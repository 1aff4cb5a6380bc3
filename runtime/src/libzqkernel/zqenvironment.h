// The process environment's secrets: a value handed over by the parent is wiped where it lies.
#pragma once

// Zeroes an environment variable's text where it lies, then removes it: neither this process's
// /proc environment nor the programs it starts keep it. Call it before other threads run: the
// environment has no lock.
void ZQWipeEnvironmentValue(const char* nameP);
