// Stands in for PlaySoundA with SND_RESOURCE | SND_ASYNC: the sounds asked for are recorded by id and
// time (tests read the record), and handed to the installed sound output, which plays them on its
// own thread. Without an output (headless tests) nothing is played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zqplatform {

struct ZQPlayedSound
{
    uint32_t m_waveId;
    uint64_t m_tickMs; // the clock seam's tick count when asked
};

// False, and nothing recorded or played, when the program has no WAVE resource of that id. Returns
// at once: the output plays the sound later, replacing the one it plays.
bool PlaySoundResource(uint32_t waveId);
std::vector<ZQPlayedSound> GetPlayedSounds();
void ClearPlayedSounds();

// The layout of a WAVE resource's samples.
enum class EZQSampleKind
{
    Unsigned8,  // PCM, 8 bits
    Signed16,   // PCM, little-endian
    Signed24,   // PCM, three bytes a sample, little-endian
    Signed32,   // PCM, little-endian
    Float32,    // IEEE float, little-endian
};

struct ZQWave
{
    EZQSampleKind m_kind = EZQSampleKind::Signed16;
    uint16_t m_channels = 0;
    uint32_t m_rate = 0;
    uint16_t m_bitsPerSample = 0;
    uint16_t m_blockAlign = 0; // bytes of one frame (a sample of every channel)
    // The sample bytes inside the decoded data, whole frames only.
    size_t m_dataOffset = 0;
    size_t m_dataBytes = 0;

    size_t Frames() const { return m_blockAlign ? m_dataBytes / m_blockAlign : 0; }
};

// Reads a RIFF WAVE file's chunks: its "fmt " and "data" chunks. False, with the reason in *whyP,
// when the data is not a WAVE file, a chunk runs past the end, or the format is not one we play.
bool DecodeWave(const uint8_t* dataP, size_t size, ZQWave& out, std::string* whyP = nullptr);

// Where the sounds go to be heard. Play is called on any thread and returns at once.
class IZQSoundOutput
{
public:
    virtual ~IZQSoundOutput() = default;
    // A copy of the resource's bytes, undecoded: the output decodes them away from the caller.
    virtual void Play(uint32_t waveId, std::shared_ptr<const std::vector<uint8_t>> dataP) = 0;
};

// Installs the output (none: sounds are only recorded); returns the previous one. The caller keeps
// ownership and uninstalls it before deleting it.
IZQSoundOutput* SetSoundOutput(IZQSoundOutput* outputP);

} // namespace zqplatform
