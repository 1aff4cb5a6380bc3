#include "platform/ui/sound.h"

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/ui/resources.h"

namespace zqplatform {

namespace {

std::mutex s_Mutex;
std::vector<ZQPlayedSound> s_Played;

// Longer runs keep only the most recent sounds.
constexpr size_t kMaxLogged = 4096;

} // namespace

bool PlaySoundResource(uint32_t waveId)
{
    if (!FindResourceData(EZQResourceKind::Wave, waveId).m_dataP)
        return false;
    uint64_t now = GetTickCount64();
    std::lock_guard<std::mutex> guard(s_Mutex);
    if (s_Played.size() >= kMaxLogged)
        s_Played.erase(s_Played.begin(), s_Played.begin() + kMaxLogged / 2);
    s_Played.push_back(ZQPlayedSound{waveId, now});
    return true;
}

std::vector<ZQPlayedSound> GetPlayedSounds()
{
    std::lock_guard<std::mutex> guard(s_Mutex);
    return s_Played;
}

void ClearPlayedSounds()
{
    std::lock_guard<std::mutex> guard(s_Mutex);
    s_Played.clear();
}

} // namespace zqplatform
