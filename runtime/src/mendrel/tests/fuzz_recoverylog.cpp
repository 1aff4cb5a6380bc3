// Feeds the recovery-log replay with arbitrary logs; what it deletes or moves stays within the
// scratch target directory.
#include "fuzz_logs_common.h"
#include "mendrel/mendrellogs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzlogs::QuietLog();
    fuzzlogs::PrepareLog("_patchrecovery.log", data, size);
    CMendrelLogs logs;
    logs.BeginRun(fuzzlogs::TargetDir(), false);
    logs.CheckRecoveryLog((size & 1) != 0);
    return 0;
}
