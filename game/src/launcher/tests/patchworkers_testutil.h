// What the patch worker tests share: a window double that records every report in order, the
// mediator's three calls recorded, recorded message boxes and debug lines, and a scratch working
// directory. Included by one source file per test program (it defines the mediator seams).
#pragma once

#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "launcher/patchworkers.h"
#include "libzqkernel/zqversion.h"
#include "platform/debugoutput/debugoutput.h"
#include "platform/messagebox/messagebox.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace pwtest {

namespace fs = std::filesystem;

inline std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A list of lines that several threads append to, with a bounded wait for a condition.
class CRecord
{
public:
    void Add(std::string line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::move(line));
        m_cv.notify_all();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }
    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    bool WaitFor(const std::string& line, int seconds = 20)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_cv.wait_for(guard, std::chrono::seconds(seconds),
                             [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

inline CRecord& MediatorCalls()
{
    static CRecord s_record;
    return s_record;
}

// The window double: "S<event> <fraction> r<last result>", "G<event> <fraction> r<last> <text>",
// "status <text>", "cursor <0|1>".
class CRecordingWindow : public ILauncherPatchWindow
{
public:
    void OnSelfUpdateEvent(int event, float fraction, int lastResult) override
    {
        char buf[64];
        snprintf(buf, sizeof(buf), "S%d %.2f r%d", event, fraction, lastResult);
        m_record.Add(buf);
    }
    void OnGamePatchEvent(int event, float fraction, const char* textP, int lastResult) override
    {
        char buf[64];
        snprintf(buf, sizeof(buf), "G%d %.2f r%d ", event, fraction, lastResult);
        m_record.Add(buf + std::string(textP ? textP : "(null)"));
    }
    void SetPatchStatusText(const char* textP) override { m_record.Add(std::string("status ") + textP); }
    void SetPatchCursor(bool busy) override { m_record.Add(busy ? "cursor 1" : "cursor 0"); }

    CRecord m_record;
};

// Boxes are recorded as "<type hex>|<text>" and answered from a script (OK when it is empty).
class CBoxes
{
public:
    CBoxes()
        : m_scope([this](const char*, const char* textP, unsigned type) {
              char buf[16];
              snprintf(buf, sizeof(buf), "%x|", type);
              m_record.Add(buf + std::string(textP));
              std::function<int()> answer;
              {
                  std::lock_guard<std::mutex> guard(m_lock);
                  if (!m_answers.empty())
                  {
                      answer = m_answers.front();
                      m_answers.pop_front();
                  }
              }
              return answer ? answer() : zqplatform::ZQ_IDOK;
          })
    {
    }
    void Answer(std::function<int()> answer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.push_back(std::move(answer));
    }
    void Answer(int answer)
    {
        Answer([answer] { return answer; });
    }

    CRecord m_record;

private:
    std::mutex m_lock;
    std::deque<std::function<int()>> m_answers;
    zqplatform::CZQScopedMessageBoxSink m_scope;
};

// The box types the launcher uses.
constexpr unsigned kBoxOk = zqplatform::ZQ_MB_OK | zqplatform::ZQ_MB_ICONEXCLAMATION;
constexpr unsigned kBoxChoice = zqplatform::ZQ_MB_OKCANCEL | zqplatform::ZQ_MB_ICONQUESTION;

inline std::string Box(unsigned type, const std::string& text)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%x|", type);
    return buf + text;
}

// A working directory of its own, a registry of its own and the patch variables at their defaults.
class CPatchScene
{
public:
    CPatchScene()
        : m_debug([this](const char* textP) { m_debugLines.Add(textP); })
    {
        std::string tmpl = (fs::temp_directory_path() / "zqpatchw.XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            m_dir = tmpl;
        m_oldDir = fs::current_path();
        fs::current_path(m_dir);
        m_registry = std::make_unique<zqplatform::CZQScopedRegistryFile>(m_dir + "/registry");
        g_PatchDiagVar.SetValue(0);
        g_PatchServerDNSNameVar.SetValue("");
        g_PatchLogVar.SetValue("mendrel.log");
        g_PatchCheckWindowVar.SetValue(120);
        ForgetLauncherUpdateURL();
        SetPatchCheckTime(0);
        g_LauncherStart.Reset();
        theApp.SetFullSystemCheck(false);
        MediatorCalls().Clear();
    }
    ~CPatchScene()
    {
        fs::current_path(m_oldDir);
        m_registry.reset();
        ForgetLauncherUpdateURL();
        g_LauncherStart.Reset();
        theApp.SetFullSystemCheck(false);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& rel) const { return m_dir + "/" + rel; }

    std::string m_dir;
    CRecord m_debugLines;

private:
    fs::path m_oldDir;
    std::unique_ptr<zqplatform::CZQScopedRegistryFile> m_registry;
    zqplatform::CZQScopedDebugOutputSink m_debug;
};

} // namespace pwtest

// The mediator's calls, recorded (the login mediator is built elsewhere).
void MediatorSetClientPatched(IZQLoginMediator*)
{
    pwtest::MediatorCalls().Add("client patched");
}

void MediatorSetLauncherVersion(IZQLoginMediator*, const uint32_t* versionP)
{
    pwtest::MediatorCalls().Add("launcher version " + (*versionP ? PackedVersionToString(*versionP) : "none"));
}

void MediatorSetClientVersion(IZQLoginMediator*, const uint32_t* versionP)
{
    pwtest::MediatorCalls().Add("client version " + (*versionP ? PackedVersionToString(*versionP) : "none"));
}
