// The frame loop of the user-interface thread: the GUI thread's idle handler measures the time
// since the previous frame with the tick counter and advances the window by it, then lets the thread
// sleep until the window has something to do.
#pragma once

#include <cstdint>

class CLauncher;

class CLauncherFrameLoop
{
public:
    // The rest between frames outside the fade (about 200 frames a second at most).
    static constexpr int kFrameRestMs = 5;
    // The loop's answer when nothing is due: only an event, a post or the network brings a frame.
    static constexpr int kUntilWoken = -1;

    explicit CLauncherFrameLoop(CLauncher* windowP);

    // One idle call: a frame when the window is ready and time has passed, at least the rest after
    // the previous one unless the fade plays. Returns how long the thread may sleep before the next
    // call: 0 none (the fade), milliseconds until the window's next deadline, or kUntilWoken.
    int OnIdle();
    // The window goes: no more frames.
    void Detach() { m_windowP = nullptr; }

    bool IsInFrame() const { return m_inFrame; }
    int GetFrames() const { return m_frames; }

private:
    CLauncher* m_windowP;
    uint32_t m_previous = 0;
    bool m_first = true;
    bool m_inFrame = false;
    int m_frames = 0;
};
