// The sound output of the programs: plays WAVE resources through ALSA's libasound on a thread of its
// own that owns the device. ALSA rather than a larger media library: it is the layer every Linux
// sound server also answers on (dmix, PulseAudio, PipeWire), it needs no subsystem started, and its
// file and null devices let tests capture what is played without a sound card.
//
// Play returns at once on any thread; a new sound replaces the one playing. No device, a busy one or
// one that fails or stalls mid-sound is logged once and the sounds go unheard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/sound.h"

namespace zqplatform {

class CZQAlsaSoundPlayer : public IZQSoundOutput
{
public:
    // One line of the log, without its newline; called on the player's thread.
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
    // Stops the sound and the thread; never waits on the device for more than a short bound.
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

private:
    struct SRequest
    {
        uint32_t m_waveId = 0;
        std::shared_ptr<const std::vector<uint8_t>> m_dataP;
    };
    class CDevice;

    void Run();
    void PlayOne(const SRequest& request, std::unique_ptr<CDevice>& deviceP);
    // A newer sound waits, or the player stops: the sound playing ends.
    bool Interrupted();
    void LogOnce(const std::string& key, const std::string& line);
    void Count(uint64_t SStats::*field);

    LogFn m_log;
    std::string m_device;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_idleChanged;
    bool m_stop = false;
    bool m_hasRequest = false;
    bool m_busy = false;       // the thread works on a sound or holds the device open
    SRequest m_request;        // the newest sound not yet taken
    SStats m_stats;
    std::set<std::string> m_logged;
    std::thread m_thread;
};

} // namespace zqplatform
