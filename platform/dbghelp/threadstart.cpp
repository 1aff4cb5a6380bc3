// Every thread of the process, however it is started (the runtime's threads, a library's worker,
// std::thread), gets its alternate signal stack at its start once crash handling asks for it: the
// program's pthread_create wraps the thread's start routine. The sanitizers keep their own
// pthread_create and their own signal stacks, so the wrapper is left out of those builds.
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

#include "platform/dbghelp/minidump.h"

namespace zqdbg {

namespace {

std::atomic<bool> s_AltStacksForNewThreads{false};

} // namespace

void SetAltStacksForNewThreads(bool enable) { s_AltStacksForNewThreads.store(enable); }

bool GetAltStacksForNewThreads() { return s_AltStacksForNewThreads.load(); }

} // namespace zqdbg

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

typedef int (*PthreadCreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct SThreadStart
{
    void* (*m_routine)(void*);
    void* m_argument;
};

pthread_key_t s_StackKey;
pthread_once_t s_StackKeyOnce = PTHREAD_ONCE_INIT;

// Runs at the thread's end, however it ends (return, pthread_exit, cancellation).
void ReleaseStack(void*) { zqdbg::ReleaseAltSignalStack(); }

void MakeStackKey() { pthread_key_create(&s_StackKey, &ReleaseStack); }

void* StartWithAltStack(void* startP)
{
    SThreadStart start = *static_cast<SThreadStart*>(startP);
    std::free(startP);
    if (zqdbg::EnsureAltSignalStack()) {
        pthread_once(&s_StackKeyOnce, &MakeStackKey);
        pthread_setspecific(s_StackKey, reinterpret_cast<void*>(1));
    }
    return start.m_routine(start.m_argument);
}

PthreadCreateFn RealPthreadCreate()
{
    static PthreadCreateFn s_realFn = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return s_realFn;
}

} // namespace

extern "C" int pthread_create(pthread_t* threadP, const pthread_attr_t* attributesP, void* (*routine)(void*),
                              void* argumentP)
{
    PthreadCreateFn realFn = RealPthreadCreate();
    if (!realFn)
        return 11; // EAGAIN: no thread could be started
    if (!zqdbg::GetAltStacksForNewThreads())
        return realFn(threadP, attributesP, routine, argumentP);
    auto* startP = static_cast<SThreadStart*>(std::malloc(sizeof(SThreadStart)));
    if (!startP)
        return realFn(threadP, attributesP, routine, argumentP);
    startP->m_routine = routine;
    startP->m_argument = argumentP;
    int result = realFn(threadP, attributesP, &StartWithAltStack, startP);
    if (result != 0)
        std::free(startP);
    return result;
}

#endif
