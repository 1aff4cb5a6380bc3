// Feeds the progress-log reader with arbitrary logs over a directory map of a few entries.
#include "fuzz_logs_common.h"
#include "mendrel/mendrellogs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzlogs::QuietLog();
    fuzzlogs::PrepareLog("_patchprogress.log", data, size);
    CMendrelLogs logs;
    logs.BeginRun(fuzzlogs::TargetDir(), false);
    CPatchFileMap map;
    for (const char* name : {"a.txt", "sub\\b.bin", "gone.txt"}) {
        CPatchFileEntry e;
        e.m_name = name;
        map.emplace(name, e);
    }
    logs.LoadProgressLog(map);
    return 0;
}
