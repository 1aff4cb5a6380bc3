// Times the system's Twofish and Crypto++'s Twofish in the same CBC mode over
// the same buffers in one run, and prints both figures with the ratio last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/sessionkeyencryption.h"
#include "bench/common/benchargs.h"

namespace {

using Clock = std::chrono::steady_clock;

// MB/s of CBC passes over the buffer for about the given time.
template <class Mode>
double Pass(Mode &mode, const uint8_t *iv, std::vector<uint8_t> &buffer, double seconds)
{
    size_t bytes = 0;
    auto start = Clock::now();
    // The clock is read before the first batch, so the run is timed from its real start, and
    // steady_clock cannot jump back under it.
    auto until = start + std::chrono::duration<double>(seconds);
    auto now = start;
    // At least one batch of eight passes runs, however short the time. Reading the clock once per
    // batch keeps its cost out of the figure.
    do
    {
        for (int i = 0; i < 8; ++i)
        {
            // Each pass starts its chain from the same IV and works in place, so its input is what
            // the pass before left in the buffer.
            mode.Resynchronize(iv);
            mode.ProcessData(buffer.data(), buffer.data(), buffer.size());
            bytes += buffer.size();
        }
        now = Clock::now();
    } while (now < until);
    // Divides by the time really taken, so running past the deadline does not skew the result. For
    // example, 8 passes over 65536 bytes are 524288 bytes, and in 0.002 s that gives about 262
    // MB/s.
    return bytes / 1e6 / std::chrono::duration<double>(now - start).count();
}

// Best of several short passes of each side, taken in turns so that a
// change of machine load or clock speed touches both alike.
template <class ModeA, class ModeB>
std::pair<double, double> Compare(ModeA &a, ModeB &b, const uint8_t *iv, std::vector<uint8_t> &buffer, double seconds)
{
    double bestA = 0, bestB = 0;
    const int turns = 10;
    for (int t = 0; t < turns; ++t)
    {
        // Both sides share the requested time: with 1 second and 10 turns, each of the 20 passes
        // gets 0.05 s. Keeping the maximum drops passes slowed by other load.
        bestA = std::max(bestA, Pass(a, iv, buffer, seconds / (2 * turns)));
        bestB = std::max(bestB, Pass(b, iv, buffer, seconds / (2 * turns)));
    }
    return {bestA, bestB};
}

// One line of the table, both figures in MB/s: baseline is Crypto++, ours the system's cipher.
struct Row
{
    std::string name;
    double baseline, ours;
};

}  // namespace

int main(int argc, char **argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The system's Twofish against Crypto++'s Twofish in the same CBC mode over the same 4 KB and 64 KB\n"
        "buffers, encrypting and decrypting, in one run. Prints both figures (MB/s) with the ratio last.",
        {{"SECONDS", nullptr, "seconds each measurement runs (default 1)"}});
    double seconds = args.Number("SECONDS", 1.0, 0.01);
    const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const uint8_t iv[16] = {};

    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption refEnc(key, sizeof(key), iv);
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption refDec(key, sizeof(key), iv);
    // The external-cipher modes below refer to these objects instead of copying them, so enc and
    // dec must outlive ourEnc and ourDec. CBC decryption needs the block cipher's decrypting
    // direction.
    AssemblyTwofish::Encryption enc(key, sizeof(key));
    AssemblyTwofish::Decryption dec(key, sizeof(key));
    CryptoPP::CBC_Mode_ExternalCipher::Encryption ourEnc(enc, iv);
    CryptoPP::CBC_Mode_ExternalCipher::Decryption ourDec(dec, iv);

    std::vector<Row> rows;
    double sumRatio = 0;
    // Both sizes are whole multiples of the 16-byte block, which CBC without padding requires.
    for (size_t size : {size_t(4096), size_t(65536)})
    {
        std::vector<uint8_t> buffer(size);
        for (size_t i = 0; i < size; ++i)
            buffer[i] = static_cast<uint8_t>(i * 31);
        std::string kb = std::to_string(size / 1024) + " KB";
        auto e = Compare(refEnc, ourEnc, iv, buffer, seconds);
        rows.push_back({"CBC encrypt " + kb, e.first, e.second});
        // Decryption runs on whatever the encrypt passes left in the buffer; only speed is
        // measured, and the output is not compared.
        auto d = Compare(refDec, ourDec, iv, buffer, seconds);
        rows.push_back({"CBC decrypt " + kb, d.first, d.second});
    }

    // Per-packet cost of the session-key encryption of a 1 KB message, each
    // way, for the record (no baseline: the format is the system's own).
    {
        std::vector<uint8_t> message(1024), frame(4096), back(4096);
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<uint8_t>(i);
        CPacketEncryptor packetEnc(key, sizeof(key));
        CSessionKeyDecryptor packetDec(key, sizeof(key));
        size_t frameLength = 0;
        const int packets = 20000;
        auto start = Clock::now();
        // Only the last frame and its length are kept, and the decrypt loop below opens that one
        // frame again each time.
        for (int i = 0; i < packets; ++i)
            frameLength = packetEnc.EncryptStreamPacket(message.data(), message.size(), nullptr, frame.data(), frame.size());
        double encUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / packets;
        size_t opened = 0;
        start = Clock::now();
        // Counts the packets that opened, so a printed count below 20000 shows that the decrypt
        // time includes failures.
        for (int i = 0; i < packets; ++i)
            opened += packetDec.DecryptStreamPacket(frame.data(), frameLength, nullptr, back.data(), back.size()) ? 1 : 0;
        double decUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / packets;
        std::printf("1 KB packet: encrypt %.2f us, decrypt %.2f us per packet (%zu-byte frames, %zu of %d opened)\n",
                    encUs, decUs, frameLength, opened, packets);
    }

    std::printf("%-22s %16s %16s %8s\n", "Twofish, 16-byte key", "Crypto++ MB/s", "system MB/s", "ratio");
    double worst = 1e9;
    for (const auto &r : rows)
    {
        // Above 1 the system is faster: 300 against 250 MB/s gives 1.200.
        double ratio = r.ours / r.baseline;
        sumRatio += ratio;
        if (ratio < worst)
            worst = ratio;
        std::printf("%-22s %16.1f %16.1f %8.3f\n", r.name.c_str(), r.baseline, r.ours, ratio);
    }
    std::printf("ratio (system / Crypto++, lowest of the rows above): %.3f\n", worst);
    // The exit code does not depend on the ratio, so a slow result must be read from the output.
    return 0;
}
