// Stands in for MessageBoxA: a replaceable sink that shows a text and returns the answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
    ZQ_MB_ICONMASK = 0xF0,
    ZQ_MB_DEFBUTTON1 = 0x000,
    ZQ_MB_DEFBUTTON2 = 0x100,
    ZQ_MB_DEFBUTTON3 = 0x200,
    ZQ_MB_DEFMASK = 0xF00,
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
// caption and text to standard error and answers with the default button
// (the first one unless ZQ_MB_DEFBUTTON2 or 3 names another).
int MessageBox(const char* text, const char* caption, unsigned type);

// Installs a sink (an empty one restores the default); returns the previous.
ZQMessageBoxSink SetMessageBoxSink(ZQMessageBoxSink sink);

// The buttons of a set, in their order on the box (1 to 3 answers).
int MessageBoxButtons(unsigned type, int answers[3]);

// The default answer for a type: its default button (an out-of-range
// ZQ_MB_DEFBUTTON falls back to the first button).
int DefaultMessageBoxAnswer(unsigned type);

// The answer that commits to nothing: Cancel when the set has it, else No,
// else OK. Boxes still open when the interface shuts down get this one.
int SafeMessageBoxAnswer(unsigned type);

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

// A sink for tests: records every box and answers from a script; once the
// script is used up it answers each box's default button. Installed for the
// lifetime of the object.
class CZQScriptedMessageBoxSink
{
public:
    struct SBox
    {
        std::string m_caption;
        std::string m_text;
        unsigned m_type;
        int m_answer;
    };

    explicit CZQScriptedMessageBoxSink(std::vector<int> answers = {});
    ~CZQScriptedMessageBoxSink();
    CZQScriptedMessageBoxSink(const CZQScriptedMessageBoxSink&) = delete;
    CZQScriptedMessageBoxSink& operator=(const CZQScriptedMessageBoxSink&) = delete;

    void PushAnswer(int answer);
    std::vector<SBox> GetBoxes();

private:
    int Answer(const char* caption, const char* text, unsigned type);

    std::mutex m_Mutex;
    std::deque<int> m_Script;
    std::vector<SBox> m_Boxes;
    ZQMessageBoxSink m_Previous;
};

} // namespace zqplatform
