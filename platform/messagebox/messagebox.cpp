#include "platform/messagebox/messagebox.h"

#include <cstdio>
#include <mutex>

namespace zqplatform {

namespace {

std::mutex& SinkMutex()
{
    static std::mutex s_Mutex;
    return s_Mutex;
}

ZQMessageBoxSink& Sink()
{
    static ZQMessageBoxSink s_Sink;
    return s_Sink;
}

} // namespace

int DefaultMessageBoxAnswer(unsigned type)
{
    switch (type & ZQ_MB_TYPEMASK) {
    case ZQ_MB_YESNO:
    case ZQ_MB_YESNOCANCEL:
        return ZQ_IDYES;
    case ZQ_MB_RETRYCANCEL:
        return ZQ_IDRETRY;
    default:
        return ZQ_IDOK;
    }
}

int MessageBox(const char* text, const char* caption, unsigned type)
{
    if (!text)
        text = "";
    if (!caption)
        caption = "Error";
    ZQMessageBoxSink sink;
    {
        std::lock_guard<std::mutex> guard(SinkMutex());
        sink = Sink();
    }
    // Called outside the lock: a scripted sink may itself show another box.
    if (sink)
        return sink(caption, text, type);
    std::fprintf(stderr, "[%s] %s\n", caption, text);
    std::fflush(stderr);
    return DefaultMessageBoxAnswer(type);
}

ZQMessageBoxSink SetMessageBoxSink(ZQMessageBoxSink sink)
{
    std::lock_guard<std::mutex> guard(SinkMutex());
    ZQMessageBoxSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

} // namespace zqplatform
