/*
 * Parses WAVE data and starts sounds by resource id. A play request fetches the bytes from the
 * resource provider, logs the id and tick count, then hands a copy of the bytes to the installed
 * output, if there is one. The request does not decode the data, so success means only that the
 * resource was found. One mutex guards both the log and the output pointer, while the decoder
 * works on its arguments alone and needs no lock.
 */
#include "platform/ui/sound.h"

#include <cstring>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/ui/resources.h"

namespace zqplatform {

namespace {

std::mutex s_Mutex;
std::vector<ZQPlayedSound> s_Played;
IZQSoundOutput* s_OutputP = nullptr;

// Longer runs keep only the most recent sounds.
constexpr size_t kMaxLogged = 4096;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint16_t kMaxChannels = 8;
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Gives callers a one-line failure return; the reason is dropped when whyP is null.
bool Fail(std::string* whyP, const char* why)
{
    if (whyP)
        *whyP = why;
    return false;
}

} // namespace

bool DecodeWave(const uint8_t* dataP, size_t size, ZQWave& out, std::string* whyP)
{
    // Cleared first so no field survives from an earlier decode. A later failure can still leave
    // some fields filled, so out counts only when the result is true.
    out = ZQWave{};
    if (!dataP || size < 12 || std::memcmp(dataP, "RIFF", 4) != 0 || std::memcmp(dataP + 8, "WAVE", 4) != 0)
        return Fail(whyP, "not a RIFF WAVE file");
    // The RIFF size counts from the form type on; more than the data holds is a cut file.
    uint64_t riffEnd = 8 + static_cast<uint64_t>(Le32(dataP + 4));
    // The sum is 64-bit, so a size near 4 GiB cannot wrap round and pass. Bytes beyond riffEnd are
    // ignored.
    if (riffEnd > size)
        return Fail(whyP, "the RIFF size runs past the end of the data");
    if (riffEnd < 12)
        return Fail(whyP, "the RIFF size is too small");
    bool haveFormat = false, haveData = false;
    uint16_t formatTag = 0;
    size_t pos = 12;
    // Eight bytes are needed for a chunk's id and size. The walk ends once both chunks are found,
    // so whatever follows them is not checked; unknown chunks before that are skipped.
    while (pos + 8 <= riffEnd && !(haveFormat && haveData)) {
        const uint8_t* chunkP = dataP + pos;
        uint64_t chunkSize = Le32(chunkP + 4);
        uint64_t bodyAt = pos + 8;
        if (bodyAt + chunkSize > riffEnd)
            return Fail(whyP, "a chunk runs past the end of the RIFF form");
        const uint8_t* bodyP = dataP + bodyAt;
        if (std::memcmp(chunkP, "fmt ", 4) == 0) {
            if (haveFormat)
                return Fail(whyP, "two format chunks");
            // Sixteen bytes cover every field read below, the last being the two at offset 14.
            if (chunkSize < 16)
                return Fail(whyP, "the format chunk is too short");
            formatTag = Le16(bodyP);
            out.m_channels = Le16(bodyP + 2);
            out.m_rate = Le32(bodyP + 4);
            out.m_blockAlign = Le16(bodyP + 12);
            out.m_bitsPerSample = Le16(bodyP + 14);
            if (formatTag == kFormatExtensible) {
                // The real format is the first two bytes of the sub-format GUID.
                if (chunkSize < 40 || Le16(bodyP + 16) < 22)
                    return Fail(whyP, "the extensible format chunk is too short");
                formatTag = Le16(bodyP + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(chunkP, "data", 4) == 0) {
            if (!haveFormat)
                return Fail(whyP, "the data chunk comes before the format chunk");
            // The offset counts from dataP, so the samples are reached through the caller's own
            // buffer, which out does not keep.
            out.m_dataOffset = static_cast<size_t>(bodyAt);
            out.m_dataBytes = static_cast<size_t>(chunkSize);
            haveData = true;
        }
        // Chunks are padded to an even size.
        pos = static_cast<size_t>(bodyAt + chunkSize + (chunkSize & 1));
    }
    if (!haveFormat)
        return Fail(whyP, "no format chunk");
    if (!haveData)
        return Fail(whyP, "no data chunk");
    if (out.m_channels == 0 || out.m_channels > kMaxChannels)
        return Fail(whyP, "unsupported channel count");
    if (out.m_rate < kMinRate || out.m_rate > kMaxRate)
        return Fail(whyP, "unsupported sample rate");
    if (formatTag == kFormatPcm) {
        switch (out.m_bitsPerSample) {
        case 8: out.m_kind = EZQSampleKind::Unsigned8; break;
        case 16: out.m_kind = EZQSampleKind::Signed16; break;
        case 24: out.m_kind = EZQSampleKind::Signed24; break;
        case 32: out.m_kind = EZQSampleKind::Signed32; break;
        default: return Fail(whyP, "unsupported sample size");
        }
    } else if (formatTag == kFormatFloat && out.m_bitsPerSample == 32) {
        out.m_kind = EZQSampleKind::Float32;
    } else {
        return Fail(whyP, "not PCM or float samples");
    }
    // Stereo 16-bit gives 2 * (16 / 8) = 4. Passing this also proves the block size is not zero,
    // which the remainder below divides by: 10 data bytes become 8.
    if (out.m_blockAlign != out.m_channels * (out.m_bitsPerSample / 8))
        return Fail(whyP, "the block size does not match the channels and sample size");
    // A frame cut short at the end is not played.
    out.m_dataBytes -= out.m_dataBytes % out.m_blockAlign;
    return true;
}

bool PlaySoundResource(uint32_t waveId)
{
    ZQResourceData data = FindResourceData(EZQResourceKind::Wave, waveId);
    if (!data.m_dataP)
        return false;
    uint64_t now = GetTickCount64();
    // Held through Play as well, so an output must not call back into the functions here that take
    // this lock.
    std::lock_guard<std::mutex> guard(s_Mutex);
    // At 4096 entries the oldest 2048 go at once, leaving 2049 after the push, so the erase is
    // rare.
    if (s_Played.size() >= kMaxLogged)
        s_Played.erase(s_Played.begin(), s_Played.begin() + kMaxLogged / 2);
    s_Played.push_back(ZQPlayedSound{waveId, now});
    // The copy outlives a provider that goes away while the sound plays.
    if (s_OutputP)
        s_OutputP->Play(waveId, std::make_shared<const std::vector<uint8_t>>(data.m_dataP, data.m_dataP + data.m_size));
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

IZQSoundOutput* SetSoundOutput(IZQSoundOutput* outputP)
{
    // Waits for a Play call in progress, so once this returns no further call reaches the previous
    // output from here.
    std::lock_guard<std::mutex> guard(s_Mutex);
    IZQSoundOutput* previousP = s_OutputP;
    s_OutputP = outputP;
    return previousP;
}

} // namespace zqplatform
