// Stands in for PlaySoundA with SND_RESOURCE | SND_ASYNC: the sounds asked for, by id and time.
// Nothing is played: these machines have no sound device, and tests read the log.
#pragma once

#include <cstdint>
#include <vector>

namespace zqplatform {

struct ZQPlayedSound
{
    uint32_t m_waveId;
    uint64_t m_tickMs; // the clock seam's tick count when asked
};

// False, and nothing logged, when the program has no WAVE resource of that id.
bool PlaySoundResource(uint32_t waveId);
std::vector<ZQPlayedSound> GetPlayedSounds();
void ClearPlayedSounds();

} // namespace zqplatform
