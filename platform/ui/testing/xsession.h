// For window tests: a private X server (Xvfb, 24-bit, a known root colour) with a window manager, input
// driven by xdotool, and screenshots kept as test artefacts. Each test process starts its own.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "platform/ui/image.h"
#include "platform/ui/testing/bmpfile.h"

namespace zquitest {

// Waits for a condition, polling, up to a bound; true when it came.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string FindProgram(const char* name)
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// A server process that dies with the test, even when the test itself is killed.
class CServerProcess
{
public:
    ~CServerProcess() { Stop(); }
    bool Start(const std::vector<std::string>& words)
    {
        std::vector<char*> argv;
        for (const std::string& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        pid_t parent = getpid();
        m_Pid = fork();
        if (m_Pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return m_Pid > 0;
    }
    bool HasExited()
    {
        if (m_Pid <= 0)
            return true;
        int status;
        if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
            m_Pid = -1;
            return true;
        }
        return false;
    }
    void Stop()
    {
        if (m_Pid <= 0)
            return;
        kill(m_Pid, SIGTERM);
        if (!WaitFor([&] { return HasExited(); }, 5000)) {
            kill(m_Pid, SIGKILL);
            int status;
            waitpid(m_Pid, &status, 0);
        }
        m_Pid = -1;
    }
    pid_t GetPid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
};

class CXSession
{
public:
    static constexpr zqplatform::COLORREF kRootColour = zqplatform::RGB(0x33, 0x66, 0x99);
    static constexpr int kWidth = 1024, kHeight = 768;

    ~CXSession() { Stop(); }

    // "" when the session runs; otherwise why not (Xvfb missing is the only reason to skip).
    std::string Start()
    {
        std::string xvfb = FindProgram("Xvfb");
        if (xvfb.empty())
            return "Xvfb is not installed";
        // A free display number: no lock file and no socket, and a server that stays up on it.
        int base = 100 + static_cast<int>(getpid() % 500);
        for (int attempt = 0; attempt < 40 && m_Display < 0; ++attempt) {
            int n = base + attempt * 7;
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0)
                continue;
            std::string name = ":" + std::to_string(n);
            std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
            auto server = std::make_unique<CServerProcess>();
            if (!server->Start({xvfb, name, "-screen", "0", size, "-nolisten", "tcp", "-noreset"}))
                return "Xvfb could not be started";
            Display* displayP = nullptr;
            WaitFor([&] {
                if (server->HasExited())
                    return true;
                displayP = XOpenDisplay(name.c_str());
                return displayP != nullptr;
            });
            if (!displayP)
                continue;
            m_Server = std::move(server);
            m_Display = n;
            m_DisplayP = displayP;
            setenv("DISPLAY", name.c_str(), 1);
        }
        if (m_Display < 0)
            return "no free X display";

        std::string openbox = FindProgram("openbox");
        if (!openbox.empty()) {
            m_WindowManager.Start({openbox, "--sm-disable"});
            if (!WaitFor([&] { return WindowManagerRunning(); }))
                return "openbox did not come up";
        }
        SetRootColour(kRootColour);
        return "";
    }

    void Stop()
    {
        if (m_DisplayP) {
            XCloseDisplay(m_DisplayP);
            m_DisplayP = nullptr;
        }
        m_WindowManager.Stop();
        if (m_Server)
            m_Server->Stop();
        m_Display = -1;
    }

    Display* GetDisplay() { return m_DisplayP; }
    // The X server's and the window manager's processes (-1: none), for measuring what they cost.
    pid_t GetServerPid() const { return m_Server ? m_Server->GetPid() : -1; }
    pid_t GetWindowManagerPid() const { return m_WindowManager.GetPid(); }

    void SetRootColour(zqplatform::COLORREF c)
    {
        Window root = DefaultRootWindow(m_DisplayP);
        unsigned long pixel = (zqplatform::GetRValue(c) << 16) | (zqplatform::GetGValue(c) << 8) | zqplatform::GetBValue(c);
        XSetWindowBackground(m_DisplayP, root, pixel);
        XClearWindow(m_DisplayP, root);
        XSync(m_DisplayP, False);
    }

    // xdotool with these arguments; true when it ran and succeeded within the bound. A search (and
    // what it chains, such as activating the window found) is tried again a few times: on a busy
    // machine the window manager may not have finished with a new window when it first runs.
    bool XDoTool(const std::string& args)
    {
        const int attempts = args.find("search") != std::string::npos ? 5 : 1;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (RunXDoTool(args))
                return true;
            if (attempt < attempts)
                std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
        }
        return false;
    }

    bool RunXDoTool(const std::string& args)
    {
        std::string tool = FindProgram("xdotool");
        zqplat::CPlatProcess p;
        if (tool.empty() || p.Start(tool, args) != 0)
            return false;
        if (!p.WaitForExit(10000)) {
            p.Terminate();
            p.WaitForExit(5000);
            return false;
        }
        uint32_t code = 1;
        return p.GetExitCode(code) && code == 0;
    }

    // The whole screen through ImageMagick (independent of our own capture), kept as
    // <binary dir>/artefacts/ui/<name>.png; false when it could not be taken.
    bool Screenshot(const std::string& name, zqplatform::CZQImage& out) { return Screenshot(ArtefactDir(), name, out); }

    // The same, kept in a folder of the caller's.
    bool Screenshot(const std::filesystem::path& dir, const std::string& name, zqplatform::CZQImage& out)
    {
        std::string bmp = (dir / (name + ".bmp")).string();
        std::string png = (dir / (name + ".png")).string();
        std::string import = FindProgram("import"), convert = FindProgram("convert");
        if (import.empty() || convert.empty())
            return false;
        zqplat::CPlatProcess shot;
        if (shot.Start(import, "-window root -type TrueColor BMP3:" + bmp) != 0 || !shot.WaitForExit(20000))
            return false;
        if (!ZQLoadBmpFile(out, bmp))
            return false;
        zqplat::CPlatProcess toPng;
        if (toPng.Start(convert, bmp + " " + png) == 0 && toPng.WaitForExit(20000))
            std::filesystem::remove(bmp);
        return true;
    }

    static std::filesystem::path ArtefactDir()
    {
        const char* binary = std::getenv("ZQ_BINARY_DIR");
        std::filesystem::path dir = std::filesystem::path(binary && *binary ? binary : ".") / "artefacts" / "ui";
        std::filesystem::create_directories(dir);
        return dir;
    }

private:
    bool WindowManagerRunning()
    {
        Atom check = XInternAtom(m_DisplayP, "_NET_SUPPORTING_WM_CHECK", True);
        if (check == None)
            return false;
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* dataP = nullptr;
        bool found = XGetWindowProperty(m_DisplayP, DefaultRootWindow(m_DisplayP), check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &items, &after, &dataP) == Success &&
                     items == 1;
        if (dataP)
            XFree(dataP);
        return found;
    }

    int m_Display = -1;
    Display* m_DisplayP = nullptr;
    std::unique_ptr<CServerProcess> m_Server;
    CServerProcess m_WindowManager;
};

// Pixels of a that differ from b by more than tolerance in a channel, within r (a's coordinates; b is
// read at the same point moved by (bx, by)).
inline int CountDifferent(const zqplatform::CZQImage& a, const zqplatform::ZQRect& r, const zqplatform::CZQImage& b,
                          int bx, int by, int tolerance)
{
    int different = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            zqplatform::COLORREF p = a.GetPixel(x, y), q = b.GetPixel(x + bx, y + by);
            if (std::abs(int(zqplatform::GetRValue(p)) - int(zqplatform::GetRValue(q))) > tolerance ||
                std::abs(int(zqplatform::GetGValue(p)) - int(zqplatform::GetGValue(q))) > tolerance ||
                std::abs(int(zqplatform::GetBValue(p)) - int(zqplatform::GetBValue(q))) > tolerance)
                ++different;
        }
    return different;
}

// Captures into image until two captures in a row agree pixel for pixel (what they show has settled);
// false when none did within timeoutMs. A capture that fails (returns false) starts the pairing anew.
inline bool WaitForSettled(const std::function<bool(zqplatform::CZQImage&)>& capture, zqplatform::CZQImage& image,
                           int timeoutMs)
{
    zqplatform::CZQImage previous;
    return WaitFor(
        [&] {
            if (!capture(image)) {
                previous = zqplatform::CZQImage();
                return false;
            }
            const bool same = !previous.IsEmpty() && previous.Width() == image.Width() &&
                              previous.Height() == image.Height() &&
                              CountDifferent(previous, zqplatform::ZQRect{0, 0, image.Width(), image.Height()}, image,
                                             0, 0, 0) == 0;
            previous = image;
            return same;
        },
        timeoutMs);
}

} // namespace zquitest
