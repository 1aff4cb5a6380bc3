// The frame loop of the user-interface thread: the GUI thread's idle handler measures the time
// since the previous frame with the tick counter and advances the window by it.
#pragma once

#include <atomic>
#include <cstdint>

class CLauncher;

class CLauncherFrameLoop
{
public:
    explicit CLauncherFrameLoop(CLauncher* windowP);

    // One idle call: a frame when the window is ready and time has passed, then the 5 ms rest
    // (none while the fade plays). True while the window is not minimised (call again at once).
    bool OnIdle();
    // The window goes: no more frames.
    void Detach() { m_windowP = nullptr; }

    bool IsInFrame() const { return m_inFrame; }
    // Read by the main thread.
    bool IsIconic() const { return m_iconic; }
    int GetFrames() const { return m_frames; }

private:
    CLauncher* m_windowP;
    uint32_t m_previous = 0;
    bool m_first = true;
    bool m_inFrame = false;
    int m_frames = 0;
    std::atomic<bool> m_iconic{false};
};
