/*
 * Answers message boxes without a window. MessageBox passes the text to the installed sink, or
 * with none installed writes it to standard error and picks the default button. One process-wide
 * sink sits behind a mutex, and the scripted sink swaps itself in and out of that slot, with a
 * mutex of its own for its script and records.
 */
#include "platform/messagebox/messagebox.h"

#include <cstdio>
#include <mutex>

namespace zqplatform {

namespace {

// A local static is built on first use, so boxes shown during static initialization elsewhere find
// a ready mutex.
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

// Entries past the returned count are left unwritten, so callers must stay below it.
int MessageBoxButtons(unsigned type, int answers[3])
{
    switch (type & ZQ_MB_TYPEMASK) {
    case ZQ_MB_OKCANCEL:
        answers[0] = ZQ_IDOK;
        answers[1] = ZQ_IDCANCEL;
        return 2;
    case ZQ_MB_YESNOCANCEL:
        answers[0] = ZQ_IDYES;
        answers[1] = ZQ_IDNO;
        answers[2] = ZQ_IDCANCEL;
        return 3;
    case ZQ_MB_YESNO:
        answers[0] = ZQ_IDYES;
        answers[1] = ZQ_IDNO;
        return 2;
    case ZQ_MB_RETRYCANCEL:
        answers[0] = ZQ_IDRETRY;
        answers[1] = ZQ_IDCANCEL;
        return 2;
    default:
        answers[0] = ZQ_IDOK;
        return 1;
    }
}

int DefaultMessageBoxAnswer(unsigned type)
{
    int answers[3];
    int count = MessageBoxButtons(type, answers);
    // The default-button bits become an index: ZQ_MB_DEFBUTTON2 is 0x100, which gives 1.
    int index = static_cast<int>((type & ZQ_MB_DEFMASK) >> 8);
    return index < count ? answers[index] : answers[0];
}

int SafeMessageBoxAnswer(unsigned type)
{
    int answers[3];
    int count = MessageBoxButtons(type, answers);
    // The order matters: Yes/No/Cancel holds both answers, and Cancel must win.
    for (int want : {ZQ_IDCANCEL, ZQ_IDNO}) {
        for (int i = 0; i < count; ++i) {
            if (answers[i] == want)
                return want;
        }
    }
    return answers[0];
}

int MessageBox(const char* text, const char* caption, unsigned type)
{
    if (!text)
        text = "";
    if (!caption)
        caption = "Error";
    // A copy of the sink stays callable even if another thread replaces the installed one
    // meanwhile.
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

CZQScriptedMessageBoxSink::CZQScriptedMessageBoxSink(std::vector<int> answers)
    : m_Script(answers.begin(), answers.end())
{
    // The sink holds this object's address, so the object must outlive its installation.
    m_Previous = SetMessageBoxSink([this](const char* caption, const char* text, unsigned type) {
        return Answer(caption, text, type);
    });
}

CZQScriptedMessageBoxSink::~CZQScriptedMessageBoxSink()
{
    // Puts back whatever was installed before, so nested sinks must be destroyed in reverse order.
    SetMessageBoxSink(std::move(m_Previous));
}

void CZQScriptedMessageBoxSink::PushAnswer(int answer)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Script.push_back(answer);
}

std::vector<CZQScriptedMessageBoxSink::SBox> CZQScriptedMessageBoxSink::GetBoxes()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Boxes;
}

int CZQScriptedMessageBoxSink::Answer(const char* caption, const char* text, unsigned type)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    int answer = DefaultMessageBoxAnswer(type);
    if (!m_Script.empty()) {
        answer = m_Script.front();
        m_Script.pop_front();
    }
    // Copies the texts, since the caller's pointers may not outlive the call.
    m_Boxes.push_back(SBox{caption, text, type, answer});
    return answer;
}

} // namespace zqplatform
