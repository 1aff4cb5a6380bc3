// The sound output of the programs: plays WAVE resources through ALSA's libasound on a thread of its
// own that owns the device. ALSA rather than a larger media library: it is the layer every Linux
// sound server also answers on (dmix, PulseAudio, PipeWire), it needs no subsystem started, and its
// file and null devices let tests capture what is played without a sound card.
//
// Play returns at once on any thread; a new sound replaces the one playing. No device, a busy one or
// one that fails or stalls mid-sound is logged once and the sounds go unheard. The player's device
// calls alone are kept quiet (ALSA's own messages elsewhere in the process, the game client's, go
// where ALSA sends them), and ending the player waits on a stalled device for a short bound only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/ui/sound.h"

namespace zqplatform {

class CZQAlsaSoundPlayer : public IZQSoundOutput
{
public:
    // One line of the log, without its newline; called on the player's thread (and once by the
    // destructor when it leaves a stalled device behind), never after the destructor returns.
    using LogFn = std::function<void(const std::string& line)>;

    struct SStats
    {
        uint64_t m_asked = 0;          // sounds handed to Play
        uint64_t m_played = 0;         // sounds whose every frame went to the device
        uint64_t m_replaced = 0;       // cut short by a newer sound
        uint64_t m_refused = 0;        // damaged or unplayable WAVE data
        uint64_t m_unheard = 0;        // dropped for want of a working device
        uint64_t m_deviceFailures = 0; // opens that failed, and devices that failed or stalled mid-sound
    };

    // device: an ALSA device name ("default" is the desktop's choice).
    explicit CZQAlsaSoundPlayer(LogFn log, std::string device = "default");
    // Stops the sound and the thread; never waits on the device for more than kCloseWaitMs. A
    // thread held by a stalled device is left to end when the device lets go (or with the process):
    // it owns what it still uses, and calls nothing of the caller's again.
    ~CZQAlsaSoundPlayer() override;
    CZQAlsaSoundPlayer(const CZQAlsaSoundPlayer&) = delete;
    CZQAlsaSoundPlayer& operator=(const CZQAlsaSoundPlayer&) = delete;

    void Play(uint32_t waveId, std::shared_ptr<const std::vector<uint8_t>> dataP) override;

    SStats GetStats() const;
    // Until every sound asked for has been played, replaced, refused or dropped and the device is
    // closed; false when timeoutMs passes first.
    bool WaitUntilIdle(int timeoutMs);

    // Time the device stays open after a sound, for the next one.
    static constexpr int kKeepOpenMs = 1500;
    // A device that takes no frames for this long has failed.
    static constexpr int kStallMs = 2000;
    // How long ending the player waits for its thread to let go of the device.
    static constexpr int kCloseWaitMs = 1000;

    // Player threads still running in the process, those left behind by a destructor included.
    static int GetRunningThreads();

private:
    // What the thread uses, the device included: shared with the thread, which keeps it until it
    // ends, so that a thread left behind by the destructor never uses freed memory.
    struct SShared;

    std::shared_ptr<SShared> m_sharedP;
    std::thread m_thread;
};

} // namespace zqplatform
