// The WAVE reader and the ALSA player without a sound card: ALSA's file device (over its null device)
// captures what is played into files that the tests compare with the sounds' samples; a
// configuration without any device stands for a machine with no sound card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/alsa/alsasound.h"
#include "platform/ui/resources.h"
#include "platform/ui/sound.h"

using namespace zqplatform;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void PutId(Bytes& b, const char* id)
{
    b.insert(b.end(), id, id + 4);
}

// A WAVE file: its format chunk, optional chunks before the data, the samples.
struct SWaveLayout
{
    uint16_t m_tag = 1;
    uint16_t m_channels = 1;
    uint32_t m_rate = 22050;
    uint16_t m_bits = 16;
    Bytes m_samples;
    Bytes m_extraChunk; // a whole chunk (id, size, body, pad) placed between the format and the data
};

Bytes MakeWave(const SWaveLayout& s)
{
    Bytes body;
    PutId(body, "WAVE");
    PutId(body, "fmt ");
    Put32(body, 16);
    Put16(body, s.m_tag);
    Put16(body, s.m_channels);
    Put32(body, s.m_rate);
    Put32(body, s.m_rate * s.m_channels * (s.m_bits / 8));
    Put16(body, s.m_channels * (s.m_bits / 8));
    Put16(body, s.m_bits);
    body.insert(body.end(), s.m_extraChunk.begin(), s.m_extraChunk.end());
    PutId(body, "data");
    Put32(body, static_cast<uint32_t>(s.m_samples.size()));
    body.insert(body.end(), s.m_samples.begin(), s.m_samples.end());
    Bytes file;
    PutId(file, "RIFF");
    Put32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// n frames of 16-bit mono, each frame's value telling it apart from the others' and from other sounds.
Bytes Ramp(size_t n, uint16_t base)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        Put16(b, static_cast<uint16_t>(base + i * 7));
    return b;
}

class CLog
{
public:
    CZQAlsaSoundPlayer::LogFn Sink()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A private directory and an ALSA configuration of the test's own: ALSA reads nothing of the machine's.
class AlsaPlayerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zqalsa_" + std::to_string(getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(m_dir, ec);
    }

    // The default device writes every sample it is given to capture.raw (a new numbered file for
    // each time it is opened) and then discards it.
    void UseCaptureDevice()
    {
        WriteConfig("pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                    (m_dir / "capture.raw").string() + "\"\n  format \"raw\"\n  truncate false\n}\n");
    }
    // No device at all, as on a machine without a sound card.
    void UseNoDevice() { WriteConfig("# no devices\n"); }

    void WriteConfig(const std::string& text)
    {
        fs::path path = m_dir / "asound.conf";
        std::ofstream(path) << text;
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }

    // Every captured file, in the order the device was opened.
    Bytes Captured()
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(m_dir))
            if (e.path().filename().string().rfind("capture.raw", 0) == 0)
                files.push_back(e.path());
        // capture.raw first, then capture.raw.0001 and on.
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
        });
        Bytes all;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    static std::shared_ptr<const Bytes> Share(const Bytes& b) { return std::make_shared<const Bytes>(b); }

    fs::path m_dir;
    CLog m_log;
};

} // namespace

TEST(WaveReaderTest, ReadsTheFormatAndFindsTheSamplesPastOtherChunks)
{
    struct SCase
    {
        const char* m_what;
        SWaveLayout m_layout;
        EZQSampleKind m_kind;
        size_t m_frames;
    };
    Bytes odd = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}; // an odd chunk and its pad byte
    const SCase cases[] = {
        {"16-bit mono", {1, 1, 22050, 16, Ramp(100, 1), {}}, EZQSampleKind::Signed16, 100},
        {"8-bit stereo", {1, 2, 8000, 8, Bytes(60, 0x80), {}}, EZQSampleKind::Unsigned8, 30},
        {"24-bit", {1, 1, 48000, 24, Bytes(30, 1), {}}, EZQSampleKind::Signed24, 10},
        {"32-bit float stereo", {3, 2, 44100, 32, Bytes(80, 0), {}}, EZQSampleKind::Float32, 10},
        {"an odd chunk before the data", {1, 1, 22050, 16, Ramp(10, 9), odd}, EZQSampleKind::Signed16, 10},
        {"a frame cut short at the end", {1, 2, 22050, 16, Bytes(10, 0), {}}, EZQSampleKind::Signed16, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_what);
        Bytes file = MakeWave(c.m_layout);
        ZQWave wave;
        std::string why;
        ASSERT_TRUE(DecodeWave(file.data(), file.size(), wave, &why)) << why;
        EXPECT_EQ(wave.m_kind, c.m_kind);
        EXPECT_EQ(wave.m_channels, c.m_layout.m_channels);
        EXPECT_EQ(wave.m_rate, c.m_layout.m_rate);
        EXPECT_EQ(wave.Frames(), c.m_frames);
        ASSERT_LE(wave.m_dataOffset + wave.m_dataBytes, file.size());
        EXPECT_TRUE(std::equal(file.begin() + static_cast<long>(wave.m_dataOffset),
                               file.begin() + static_cast<long>(wave.m_dataOffset + wave.m_dataBytes),
                               c.m_layout.m_samples.begin()));
    }
}

TEST(WaveReaderTest, RefusesDamagedHeadersWithAReason)
{
    const Bytes good = MakeWave({1, 1, 22050, 16, Ramp(50, 3), {}});
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // Offsets: 4 RIFF size, 12 "fmt ", 16 its size, 20 tag, 22 channels, 24 rate, 32 block size,
    // 34 bits, 36 "data", 40 its size.
    struct SCase
    {
        const char* m_what;
        Bytes m_file;
    };
    const SCase cases[] = {
        {"not RIFF", with(0, {'R', 'I', 'F', 'X'})},
        {"not WAVE", with(8, {'A', 'V', 'I', ' '})},
        {"RIFF size past the end", with(4, {0xFF, 0xFF, 0, 0})},
        {"RIFF size at its maximum", with(4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"format chunk past the end", with(16, {0xF0, 0xFF, 0xFF, 0xFF})},
        {"format chunk too short", with(16, {8, 0, 0, 0})},
        {"data chunk past the end", with(40, {0xFF, 0xFF, 0xFF, 0x7F})},
        {"no channels", with(22, {0, 0})},
        {"nine channels", with(22, {9, 0})},
        {"rate zero", with(24, {0, 0, 0, 0})},
        {"compressed samples", with(20, {2, 0})},
        {"12-bit samples", with(34, {12, 0})},
        {"block size wrong", with(32, {3, 0})},
        {"no data chunk", with(36, {'d', 'a', 't', 'x'})},
        {"no format chunk", with(12, {'f', 'm', 't', 'x'})},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_what);
        ZQWave wave;
        std::string why;
        EXPECT_FALSE(DecodeWave(c.m_file.data(), c.m_file.size(), wave, &why));
        EXPECT_FALSE(why.empty());
    }
    // Every cut of a good file is refused, and no read goes past the cut (the sanitizers watch).
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Bytes b(good.begin(), good.begin() + static_cast<long>(cut));
        b.shrink_to_fit();
        ZQWave wave;
        EXPECT_FALSE(DecodeWave(b.data(), b.size(), wave)) << cut;
    }
}

TEST_F(AlsaPlayerTest, EverySampleOfTwoSoundsReachesTheDeviceInOrder)
{
    UseCaptureDevice();
    const Bytes first = Ramp(9000, 100), second = Ramp(700, 30000);
    {
        CZQAlsaSoundPlayer player(m_log.Sink());
        player.Play(189, Share(MakeWave({1, 1, 22050, 16, first, {}})));
        ASSERT_TRUE(player.WaitUntilIdle(30000));
        player.Play(136, Share(MakeWave({1, 1, 22050, 16, second, {}})));
        ASSERT_TRUE(player.WaitUntilIdle(30000));
        CZQAlsaSoundPlayer::SStats stats = player.GetStats();
        EXPECT_EQ(stats.m_asked, 2u);
        EXPECT_EQ(stats.m_played, 2u);
        EXPECT_EQ(stats.m_deviceFailures, 0u);
    }
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    Bytes captured = Captured();
    ASSERT_EQ(captured.size(), expected.size());
    EXPECT_TRUE(captured == expected);
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(AlsaPlayerTest, ANewSoundReplacesTheOneAskedForBeforeItAndIsHeardWhole)
{
    UseCaptureDevice();
    const Bytes last = Ramp(500, 20000);
    {
        CZQAlsaSoundPlayer player(m_log.Sink());
        // A burst of key clicks: whichever are cut, the last one is heard whole and last.
        for (int i = 0; i < 20; ++i)
            player.Play(136, Share(MakeWave({1, 1, 22050, 16, Ramp(4000, static_cast<uint16_t>(i * 3)), {}})));
        player.Play(137, Share(MakeWave({1, 1, 22050, 16, last, {}})));
        ASSERT_TRUE(player.WaitUntilIdle(30000));
        CZQAlsaSoundPlayer::SStats stats = player.GetStats();
        EXPECT_EQ(stats.m_asked, 21u);
        EXPECT_EQ(stats.m_played + stats.m_replaced, 21u);
        EXPECT_GE(stats.m_played, 1u);
    }
    Bytes captured = Captured();
    ASSERT_GE(captured.size(), last.size());
    EXPECT_TRUE(std::equal(last.begin(), last.end(), captured.end() - static_cast<long>(last.size())));
}

TEST_F(AlsaPlayerTest, WithoutADeviceSoundsAreAskedForAtOnceAndTheFailureIsLoggedOnce)
{
    UseNoDevice();
    CZQAlsaSoundPlayer player(m_log.Sink());
    const auto wave = Share(MakeWave({1, 1, 22050, 16, Ramp(2000, 1), {}}));
    // A frame's worth of work a round: asking never waits on the device or on the player's thread.
    for (int frame = 0; frame < 200; ++frame) {
        player.Play(243, wave);
        if (frame % 20 == 0) {
            ASSERT_TRUE(player.WaitUntilIdle(30000));
        }
    }
    ASSERT_TRUE(player.WaitUntilIdle(30000));
    CZQAlsaSoundPlayer::SStats stats = player.GetStats();
    EXPECT_EQ(stats.m_asked, 200u);
    EXPECT_EQ(stats.m_played, 0u);
    EXPECT_EQ(stats.m_unheard + stats.m_replaced, 200u);
    EXPECT_GE(stats.m_deviceFailures, 10u); // every round tried the device again
    std::vector<std::string> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Sound device \"default\" cannot be used"), std::string::npos) << lines[0];
}

TEST_F(AlsaPlayerTest, ADeviceFailingMidSoundIsClosedLoggedOnceAndTriedAgainForTheNextSound)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // The file device writes into /dev/full: its writes fail once a sound is under way.
    WriteConfig("pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/full\"\n  format \"raw\"\n}\n");
    CZQAlsaSoundPlayer player(m_log.Sink());
    const auto wave = Share(MakeWave({1, 1, 22050, 16, Ramp(30000, 1), {}}));
    for (int i = 0; i < 3; ++i) {
        player.Play(189, wave);
        ASSERT_TRUE(player.WaitUntilIdle(30000));
    }
    CZQAlsaSoundPlayer::SStats stats = player.GetStats();
    EXPECT_EQ(stats.m_asked, 3u);
    EXPECT_EQ(stats.m_unheard, 3u);
    EXPECT_EQ(stats.m_deviceFailures, 3u);
    std::vector<std::string> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed during a sound"), std::string::npos) << lines[0];
}

TEST_F(AlsaPlayerTest, DamagedSoundsAreRefusedAndLoggedOnceEachWhileGoodOnesPlay)
{
    UseCaptureDevice();
    Bytes damaged = MakeWave({1, 1, 22050, 16, Ramp(100, 1), {}});
    damaged[40] = 0xFF, damaged[41] = 0xFF, damaged[42] = 0xFF; // the data runs past the end
    const Bytes good = Ramp(300, 5000);
    {
        CZQAlsaSoundPlayer player(m_log.Sink());
        for (int i = 0; i < 3; ++i) {
            player.Play(138, Share(damaged));
            ASSERT_TRUE(player.WaitUntilIdle(30000));
        }
        player.Play(140, Share(MakeWave({1, 1, 22050, 16, good, {}})));
        ASSERT_TRUE(player.WaitUntilIdle(30000));
        EXPECT_EQ(player.GetStats().m_refused, 3u);
        EXPECT_EQ(player.GetStats().m_played, 1u);
    }
    EXPECT_TRUE(Captured() == good);
    std::vector<std::string> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Sound 138 not played: damaged WAVE data"), std::string::npos) << lines[0];
}

// The layer's call hands a copy of the resource to the installed output, and still records it.
TEST_F(AlsaPlayerTest, PlaySoundResourceRecordsAndPlaysThroughTheInstalledOutput)
{
    UseCaptureDevice();
    const Bytes samples = Ramp(1200, 77);
    const Bytes file = MakeWave({1, 1, 22050, 16, samples, {}});
    CZQScopedResourceProvider resources([&](EZQResourceKind kind, uint32_t id) {
        return kind == EZQResourceKind::Wave && id == 189 ? ZQResourceData{file.data(), file.size()} : ZQResourceData{};
    });
    ClearPlayedSounds();
    {
        CZQAlsaSoundPlayer player(m_log.Sink());
        SetSoundOutput(&player);
        EXPECT_TRUE(PlaySoundResource(189));
        EXPECT_FALSE(PlaySoundResource(190));
        SetSoundOutput(nullptr);
        ASSERT_TRUE(player.WaitUntilIdle(30000));
        EXPECT_EQ(player.GetStats().m_asked, 1u);
    }
    ASSERT_EQ(GetPlayedSounds().size(), 1u);
    EXPECT_TRUE(Captured() == samples);
}
