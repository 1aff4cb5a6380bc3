#include "platform/ui/alsa/alsasound.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

// ALSA's header declares the thread's own error handler outside its extern "C" block (1.2.8);
// the library exports it with C linkage.
namespace zqalsa_c {
extern "C" snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t func);
}

namespace zqplatform {

namespace {

using Clock = std::chrono::steady_clock;

// The device's own buffer: a new sound is heard within about this long.
constexpr unsigned kLatencyUs = 100000;
// Frames handed over per write, and how long one wait for room lasts.
constexpr snd_pcm_uframes_t kChunkFrames = 1024;
constexpr int kWaitMs = 20;

// ALSA writes its configuration complaints to standard error; our own log says what matters. Set
// for the player's thread alone: the process's handler, which the game client that follows in the
// same process relies on, is never changed.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, va_list)
{
}

std::atomic<int> s_RunningThreads{0};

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

// One opened playback device, non-blocking, set up for one sample format.
class CAlsaDevice
{
public:
    ~CAlsaDevice()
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

} // namespace

struct CZQAlsaSoundPlayer::SShared
{
    struct SRequest
    {
        uint32_t m_waveId = 0;
        std::shared_ptr<const std::vector<uint8_t>> m_dataP;
    };

    SShared(LogFn log, std::string device) : m_log(std::move(log)), m_device(std::move(device)) {}

    void Run();
    void PlayOne(const SRequest& request, std::unique_ptr<CAlsaDevice>& deviceP);
    // A newer sound waits, or the player stops: the sound playing ends.
    bool Interrupted();
    void LogOnce(const std::string& key, const std::string& line);
    void Count(uint64_t SStats::*field);

    LogFn m_log;
    const std::string m_device;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_idleChanged;
    bool m_stop = false;
    bool m_hasRequest = false;
    bool m_busy = false;      // the thread works on a sound or holds the device open
    bool m_ended = false;     // the thread has closed the device and returns
    bool m_abandoned = false; // the destructor has returned: the log is not called again
    int m_logging = 0;        // log calls under way
    SRequest m_request;       // the newest sound not yet taken
    SStats m_stats;
    std::set<std::string> m_logged;
};

CZQAlsaSoundPlayer::CZQAlsaSoundPlayer(LogFn log, std::string device)
    : m_sharedP(std::make_shared<SShared>(std::move(log), std::move(device)))
{
    ++s_RunningThreads;
    m_thread = std::thread([sharedP = m_sharedP]() mutable {
        pthread_setname_np(pthread_self(), "zqsound");
        zqalsa_c::snd_lib_error_set_local(&QuietAlsaErrors);
        sharedP->Run();
        sharedP.reset();
        --s_RunningThreads;
    });
}

CZQAlsaSoundPlayer::~CZQAlsaSoundPlayer()
{
    SShared& s = *m_sharedP;
    std::unique_lock<std::mutex> lock(s.m_mutex);
    s.m_stop = true;
    s.m_changed.notify_all();
    const bool ended =
        s.m_idleChanged.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs), [&] { return s.m_ended; });
    // Otherwise the device holds the thread in one of its calls: the program goes on without the
    // sound, and the thread ends by itself once the device lets go. A log line of its under way is
    // let finish; none follows, and the log function goes with the player.
    s.m_idleChanged.wait(lock, [&] { return s.m_logging == 0; });
    s.m_abandoned = true;
    LogFn log = std::move(s.m_log);
    s.m_log = nullptr;
    lock.unlock();
    if (ended) {
        m_thread.join();
        return;
    }
    m_thread.detach();
    if (log)
        log("Sound device \"" + s.m_device + "\" did not let go of the sound within " + std::to_string(kCloseWaitMs) +
            " ms: it is left to end by itself");
}

int CZQAlsaSoundPlayer::GetRunningThreads()
{
    return s_RunningThreads.load();
}

void CZQAlsaSoundPlayer::Play(uint32_t waveId, std::shared_ptr<const std::vector<uint8_t>> dataP)
{
    SShared& s = *m_sharedP;
    {
        std::lock_guard<std::mutex> guard(s.m_mutex);
        // A sound not yet started is replaced as well: only the newest is heard.
        if (s.m_hasRequest)
            ++s.m_stats.m_replaced;
        s.m_request = SShared::SRequest{waveId, std::move(dataP)};
        s.m_hasRequest = true;
        ++s.m_stats.m_asked;
    }
    s.m_changed.notify_all();
}

CZQAlsaSoundPlayer::SStats CZQAlsaSoundPlayer::GetStats() const
{
    std::lock_guard<std::mutex> guard(m_sharedP->m_mutex);
    return m_sharedP->m_stats;
}

bool CZQAlsaSoundPlayer::WaitUntilIdle(int timeoutMs)
{
    SShared& s = *m_sharedP;
    std::unique_lock<std::mutex> lock(s.m_mutex);
    return s.m_idleChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return !s.m_hasRequest && !s.m_busy; });
}

bool CZQAlsaSoundPlayer::SShared::Interrupted()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stop || m_hasRequest;
}

void CZQAlsaSoundPlayer::SShared::LogOnce(const std::string& key, const std::string& line)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_abandoned || !m_log || !m_logged.insert(key).second)
            return;
        ++m_logging;
    }
    // Outside the lock: Play never waits on the log.
    m_log(line);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        --m_logging;
    }
    m_idleChanged.notify_all();
}

void CZQAlsaSoundPlayer::SShared::Count(uint64_t SStats::*field)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++(m_stats.*field);
}

void CZQAlsaSoundPlayer::SShared::Run()
{
    std::unique_ptr<CAlsaDevice> deviceP;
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
    m_ended = true;
    m_idleChanged.notify_all();
}

void CZQAlsaSoundPlayer::SShared::PlayOne(const SRequest& request, std::unique_ptr<CAlsaDevice>& deviceP)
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
        auto freshP = std::make_unique<CAlsaDevice>();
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
