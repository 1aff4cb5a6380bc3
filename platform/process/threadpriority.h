// Stands in for SetThreadPriority and SetPriorityClass as the patch workers use them: Linux lets an
// unprivileged program lower a thread but never raise it again, and has no priority class for a
// whole process. So a worker lowers only its own thread, for the thread's lifetime; threads it
// starts afterwards inherit the lowered priority.
#pragma once

namespace zqplat {

// Raises the calling thread's nice value by steps (at most to 19). False when refused.
bool LowerCurrentThreadPriority(int steps);
// The calling thread's nice value.
int GetCurrentThreadNice();

} // namespace zqplat
