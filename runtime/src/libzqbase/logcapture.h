// Captures the lines the process's redirector delivers to one target, for
// tests: installs a post-output callback there and restores the old one (and
// the routing table) on destruction. One capture at a time.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libzqbase/outputredir.h"

class CZQLogCapture
{
public:
    struct Line
    {
        std::string m_Text;
        int m_Channel;
        int m_Level;
    };

    // Routes every channel and level to target unless keepRouting is set.
    // The default target (5) outputs nothing, so only the capture sees lines.
    explicit CZQLogCapture(int target = ZQOUT_NOTHING, bool keepRouting = false) : m_Target(target)
    {
        COutputRedir* redirP = g_OutputRedirP;
        for (int channel = 0; channel < ZQLOG_CHANNELS; ++channel)
            for (int level = 0; level < ZQLOG_LEVELS; ++level)
                m_SavedRouting[channel][level] = redirP->GetTarget(channel, level);
        m_SavedEnabled = redirP->IsTargetEnabled(target);
        m_SavedPostFn = redirP->GetPostCallback(target);
        if (!keepRouting)
            redirP->SetLevelTarget(ZQLOG_ALL_LEVELS, target);
        redirP->EnableTarget(target, 1);
        s_ActiveP = this;
        redirP->SetTargetCallback(ZQOUT_TARGETS + target, &CZQLogCapture::OnLine);
    }

    ~CZQLogCapture()
    {
        COutputRedir* redirP = g_OutputRedirP;
        redirP->SetTargetCallback(ZQOUT_TARGETS + m_Target, m_SavedPostFn);
        redirP->EnableTarget(m_Target, m_SavedEnabled ? 1 : 0);
        for (int channel = 0; channel < ZQLOG_CHANNELS; ++channel)
            for (int level = 0; level < ZQLOG_LEVELS; ++level)
                redirP->SetTarget(channel, level, m_SavedRouting[channel][level]);
        s_ActiveP = nullptr;
    }

    CZQLogCapture(const CZQLogCapture&) = delete;
    CZQLogCapture& operator=(const CZQLogCapture&) = delete;

    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Lines;
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        std::vector<std::string> texts;
        for (const Line& line : m_Lines)
            texts.push_back(line.m_Text);
        return texts;
    }
    // True when some captured line contains the text.
    bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (const Line& line : m_Lines)
            if (line.m_Text.find(text) != std::string::npos)
                return true;
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Lines.clear();
    }

private:
    static void OnLine(const char* line, int length, int channel, int level)
    {
        CZQLogCapture* selfP = s_ActiveP;
        if (!selfP)
            return;
        std::lock_guard<std::mutex> guard(selfP->m_Mutex);
        selfP->m_Lines.push_back(Line{std::string(line, length), channel, level});
    }

    inline static CZQLogCapture* s_ActiveP = nullptr;
    int m_Target;
    int m_SavedRouting[ZQLOG_CHANNELS][ZQLOG_LEVELS];
    bool m_SavedEnabled;
    OutputPostCallback m_SavedPostFn;
    std::mutex m_Mutex;
    std::vector<Line> m_Lines;
};
