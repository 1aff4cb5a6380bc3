// Stands in for OutputDebugStringA: a replaceable sink for debugger lines. As on a machine without
// a debugger, the default sink drops them; with ZQ_DEBUG_OUTPUT set in the environment it writes
// them to standard error instead.
#pragma once

#include <functional>

namespace zqplatform {

// Called with each line as given (callers end their lines themselves). Any thread may call it.
using ZQDebugOutputSink = std::function<void(const char* textP)>;

void OutputDebugString(const char* textP);

// Installs a sink (an empty one restores the default); returns the previous.
ZQDebugOutputSink SetDebugOutputSink(ZQDebugOutputSink sink);

class CZQScopedDebugOutputSink
{
public:
    explicit CZQScopedDebugOutputSink(ZQDebugOutputSink sink) : m_Previous(SetDebugOutputSink(std::move(sink))) {}
    ~CZQScopedDebugOutputSink() { SetDebugOutputSink(std::move(m_Previous)); }
    CZQScopedDebugOutputSink(const CZQScopedDebugOutputSink&) = delete;
    CZQScopedDebugOutputSink& operator=(const CZQScopedDebugOutputSink&) = delete;

private:
    ZQDebugOutputSink m_Previous;
};

} // namespace zqplatform
