// Stands in for MessageBoxA: a replaceable sink that shows a text and returns the answer.
#pragma once

#include <functional>

namespace zqplatform {

// Button sets and icons, with the values the system's callers pass.
enum : unsigned
{
    ZQ_MB_OK = 0x0,
    ZQ_MB_OKCANCEL = 0x1,
    ZQ_MB_YESNOCANCEL = 0x3,
    ZQ_MB_YESNO = 0x4,
    ZQ_MB_RETRYCANCEL = 0x5,
    ZQ_MB_TYPEMASK = 0xF,
    ZQ_MB_ICONERROR = 0x10,
    ZQ_MB_ICONQUESTION = 0x20,
    ZQ_MB_ICONEXCLAMATION = 0x30,
    ZQ_MB_ICONINFORMATION = 0x40,
};

// Answers.
enum : int
{
    ZQ_IDOK = 1,
    ZQ_IDCANCEL = 2,
    ZQ_IDRETRY = 4,
    ZQ_IDYES = 6,
    ZQ_IDNO = 7,
};

// (caption, text, type) -> answer. The sink may be called from any thread.
using ZQMessageBoxSink = std::function<int(const char* caption, const char* text, unsigned type)>;

// Shows a message box through the installed sink. The default sink writes
// caption and text to standard error and answers with the first button
// (OK, Yes or Retry).
int MessageBox(const char* text, const char* caption, unsigned type);

// Installs a sink (an empty one restores the default); returns the previous.
ZQMessageBoxSink SetMessageBoxSink(ZQMessageBoxSink sink);

// The default answer for a button set: its first button.
int DefaultMessageBoxAnswer(unsigned type);

// Installs a sink for the lifetime of the object.
class CZQScopedMessageBoxSink
{
public:
    explicit CZQScopedMessageBoxSink(ZQMessageBoxSink sink) : m_Previous(SetMessageBoxSink(std::move(sink))) {}
    ~CZQScopedMessageBoxSink() { SetMessageBoxSink(std::move(m_Previous)); }
    CZQScopedMessageBoxSink(const CZQScopedMessageBoxSink&) = delete;
    CZQScopedMessageBoxSink& operator=(const CZQScopedMessageBoxSink&) = delete;

private:
    ZQMessageBoxSink m_Previous;
};

} // namespace zqplatform
