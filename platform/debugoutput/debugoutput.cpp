/*
 * Hands each debug line to the installed sink, or to DefaultSink when there is none. The mutex
 * guards only the shared pointer and is released before the sink runs, so a sink may itself call
 * OutputDebugString or SetDebugOutputSink without deadlock.
 */
#include "platform/debugoutput/debugoutput.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zqplatform {

namespace {

std::mutex s_lock;
// Shared, so a line being written keeps its sink alive while another thread replaces it.
std::shared_ptr<ZQDebugOutputSink> s_sinkP;

void DefaultSink(const char* textP)
{
    // Read once, at the first line that reaches the default; later changes to the environment have
    // no effect.
    static const bool s_toStderr = getenv("ZQ_DEBUG_OUTPUT") != nullptr;
    if (s_toStderr)
        fputs(textP, stderr);
}

} // namespace

void OutputDebugString(const char* textP)
{
    if (!textP)
        return;
    std::shared_ptr<ZQDebugOutputSink> sinkP;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        sinkP = s_sinkP;
    }
    if (sinkP)
        (*sinkP)(textP);
    else
        DefaultSink(textP);
}

ZQDebugOutputSink SetDebugOutputSink(ZQDebugOutputSink sink)
{
    std::shared_ptr<ZQDebugOutputSink> next = sink ? std::make_shared<ZQDebugOutputSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    std::shared_ptr<ZQDebugOutputSink> previous = std::move(s_sinkP);
    s_sinkP = std::move(next);
    return previous ? *previous : ZQDebugOutputSink();
}

} // namespace zqplatform
