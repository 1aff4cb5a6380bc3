#include "mendrel/mendrelrunstate.h"

namespace {
std::atomic<bool> s_aborted{false};
std::atomic<int> s_abortReason{1};
std::atomic<int> s_busyKind{MENDRELRUN_NONE};
} // namespace

void MendrelClearAbort()
{
    s_abortReason.store(1);
    s_aborted.store(false);
}

void MendrelSetAbort(int reason)
{
    s_abortReason.store(reason);
    s_aborted.store(true);
}

bool MendrelIsAborted() { return s_aborted.load(); }
int MendrelAbortReason() { return s_abortReason.load(); }
const std::atomic<bool>& MendrelAbortFlag() { return s_aborted; }
int MendrelBusyKind() { return s_busyKind.load(); }

CMendrelBusyMark::CMendrelBusyMark(int runKind)
{
    int idle = MENDRELRUN_NONE;
    m_acquired = s_busyKind.compare_exchange_strong(idle, runKind);
}

CMendrelBusyMark::~CMendrelBusyMark()
{
    if (m_acquired)
        s_busyKind.store(MENDRELRUN_NONE);
}
