#include "platform/ui/alsa/alsasound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zqplatform {

namespace {

using Clock = std::chrono::steady_clock;

// The device's own buffer: a new sound is heard within about this long.
constexpr unsigned kLatencyUs = 100000;
// Frames handed over per write, and how long one wait for room lasts.
constexpr snd_pcm_uframes_t kChunkFrames = 1024;
constexpr int kWaitMs = 20;

// ALSA writes its configuration complaints to standard error; our own log says what matters.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...)
{
}

snd_pcm_format_t AlsaFormat(EZQSampleKind kind)
{
    switch (kind) {
    case EZQSampleKind::Unsigned8: return SND_PCM_FORMAT_U8;
    case EZQSampleKind::Signed16: return SND_PCM_FORMAT_S16_LE;
    case EZQSampleKind::Signed24: return SND_PCM_FORMAT_S24_3LE;
    case EZQSampleKind::Signed32: return SND_PCM_FORMAT_S32_LE;
    case EZQSampleKind::Float32: return SND_PCM_FORMAT_FLOAT_LE;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

std::string Describe(int err)
{
    return std::string(snd_strerror(err)) + " (" + std::to_string(-err) + ")";
}

} // namespace

// One opened playback device, non-blocking, set up for one sample format.
class CZQAlsaSoundPlayer::CDevice
{
public:
    ~CDevice()
    {
        // A non-blocking close drops what is queued instead of waiting for it.
        if (m_pcmP)
            snd_pcm_close(m_pcmP);
    }

    int Open(const std::string& name, const ZQWave& wave)
    {
        int err = snd_pcm_open(&m_pcmP, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err < 0) {
            m_pcmP = nullptr;
            return err;
        }
        err = snd_pcm_set_params(m_pcmP, AlsaFormat(wave.m_kind), SND_PCM_ACCESS_RW_INTERLEAVED, wave.m_channels,
                                 wave.m_rate, 1, kLatencyUs);
        if (err < 0)
            return err;
        m_kind = wave.m_kind;
        m_channels = wave.m_channels;
        m_rate = wave.m_rate;
        return 0;
    }

    bool Fits(const ZQWave& wave) const
    {
        return wave.m_kind == m_kind && wave.m_channels == m_channels && wave.m_rate == m_rate;
    }

    snd_pcm_t* m_pcmP = nullptr;

private:
    EZQSampleKind m_kind = EZQSampleKind::Signed16;
    uint16_t m_channels = 0;
    uint32_t m_rate = 0;
};

CZQAlsaSoundPlayer::CZQAlsaSoundPlayer(LogFn log, std::string device) : m_log(std::move(log)), m_device(std::move(device))
{
    snd_lib_error_set_handler(&QuietAlsaErrors);
    m_thread = std::thread([this] { Run(); });
}

CZQAlsaSoundPlayer::~CZQAlsaSoundPlayer()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CZQAlsaSoundPlayer::Play(uint32_t waveId, std::shared_ptr<const std::vector<uint8_t>> dataP)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A sound not yet started is replaced as well: only the newest is heard.
        if (m_hasRequest)
            ++m_stats.m_replaced;
        m_request = SRequest{waveId, std::move(dataP)};
        m_hasRequest = true;
        ++m_stats.m_asked;
    }
    m_changed.notify_all();
}

CZQAlsaSoundPlayer::SStats CZQAlsaSoundPlayer::GetStats() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stats;
}

bool CZQAlsaSoundPlayer::WaitUntilIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idleChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return !m_hasRequest && !m_busy; });
}

bool CZQAlsaSoundPlayer::Interrupted()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stop || m_hasRequest;
}

void CZQAlsaSoundPlayer::LogOnce(const std::string& key, const std::string& line)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_logged.insert(key).second)
            return;
    }
    if (m_log)
        m_log(line);
}

void CZQAlsaSoundPlayer::Count(uint64_t SStats::*field)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++(m_stats.*field);
}

void CZQAlsaSoundPlayer::Run()
{
    std::unique_ptr<CDevice> deviceP;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (!m_hasRequest) {
            // An open device waits a while for the next sound, then goes back to the desktop.
            if (deviceP && !m_changed.wait_for(lock, std::chrono::milliseconds(kKeepOpenMs),
                                               [&] { return m_stop || m_hasRequest; })) {
                lock.unlock();
                deviceP.reset();
                lock.lock();
            }
            if (!deviceP) {
                m_busy = false;
                m_idleChanged.notify_all();
                m_changed.wait(lock, [&] { return m_stop || m_hasRequest; });
            }
            continue;
        }
        SRequest request = std::move(m_request);
        m_request = SRequest{};
        m_hasRequest = false;
        m_busy = true;
        lock.unlock();
        PlayOne(request, deviceP);
        request = SRequest{};
        lock.lock();
    }
    lock.unlock();
    deviceP.reset();
    lock.lock();
    m_busy = false;
    m_idleChanged.notify_all();
}

void CZQAlsaSoundPlayer::PlayOne(const SRequest& request, std::unique_ptr<CDevice>& deviceP)
{
    const std::vector<uint8_t>& data = *request.m_dataP;
    ZQWave wave;
    std::string why;
    if (!DecodeWave(data.data(), data.size(), wave, &why)) {
        Count(&SStats::m_refused);
        LogOnce("refused " + std::to_string(request.m_waveId),
                "Sound " + std::to_string(request.m_waveId) + " not played: damaged WAVE data: " + why);
        return;
    }
    if (deviceP && !deviceP->Fits(wave))
        deviceP.reset();
    if (!deviceP) {
        auto freshP = std::make_unique<CDevice>();
        int err = freshP->Open(m_device, wave);
        if (err < 0) {
            Count(&SStats::m_deviceFailures);
            Count(&SStats::m_unheard);
            LogOnce("open", "Sound device \"" + m_device + "\" cannot be used (" + Describe(err) +
                                "): sounds are not heard");
            return;
        }
        deviceP = std::move(freshP);
    }
    snd_pcm_t* pcmP = deviceP->m_pcmP;
    auto fail = [&](const std::string& what) {
        deviceP.reset();
        Count(&SStats::m_deviceFailures);
        Count(&SStats::m_unheard);
        LogOnce("failed", "Sound device \"" + m_device + "\" failed during a sound (" + what +
                              "): it is closed and opened again for the next sound");
    };
    // A device stopped after the previous sound starts over.
    snd_pcm_state_t state = snd_pcm_state(pcmP);
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN) {
        int err = snd_pcm_prepare(pcmP);
        if (err < 0)
            return fail(Describe(err));
    }

    const uint8_t* framesP = data.data() + wave.m_dataOffset;
    size_t left = wave.Frames();
    Clock::time_point progress = Clock::now();
    while (left > 0) {
        if (Interrupted()) {
            snd_pcm_drop(pcmP);
            Count(&SStats::m_replaced);
            return;
        }
        snd_pcm_sframes_t n = snd_pcm_writei(pcmP, framesP, std::min<size_t>(left, kChunkFrames));
        if (n == -EAGAIN) {
            if (Clock::now() - progress > std::chrono::milliseconds(kStallMs))
                return fail("it took no sound for " + std::to_string(kStallMs) + " ms");
            snd_pcm_wait(pcmP, kWaitMs);
            continue;
        }
        if (n < 0) {
            // An underrun or a suspended device is recovered; anything else ends the sound.
            int err = snd_pcm_recover(pcmP, static_cast<int>(n), 1);
            if (err < 0)
                return fail(Describe(static_cast<int>(n)));
            continue;
        }
        framesP += static_cast<size_t>(n) * wave.m_blockAlign;
        left -= static_cast<size_t>(n);
        progress = Clock::now();
    }
    // A sound shorter than the device's buffer never reached its start threshold.
    if (snd_pcm_state(pcmP) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(pcmP);
    // The buffer plays out; a newer sound cuts it.
    Clock::time_point outBy = Clock::now() + std::chrono::microseconds(kLatencyUs) + std::chrono::milliseconds(kStallMs);
    while (snd_pcm_state(pcmP) == SND_PCM_STATE_RUNNING) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcmP, &delay) < 0 || delay <= 0)
            break;
        if (Clock::now() > outBy)
            return fail("its buffer did not play out");
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs / 2), [&] { return m_stop || m_hasRequest; })) {
            lock.unlock();
            snd_pcm_drop(pcmP);
            Count(&SStats::m_replaced);
            return;
        }
    }
    snd_pcm_drop(pcmP);
    Count(&SStats::m_played);
}

} // namespace zqplatform
