// Round trips, refusals and damage handling of our patch format.
#include "outside/patchformat/patchformat.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zqpatch;

#if defined(__SANITIZE_ADDRESS__)
// The suffix search compares long ranges that differ early; a strict memcmp check would scan
// every byte of both ranges on each comparison and make the build minutes long.
extern "C" const char* __asan_default_options()
{
    return "strict_memcmp=0";
}
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {


// Something shaped like machine code: short opcodes, little-endian 32-bit
// operands drawn from a small set of addresses, runs of padding.
Bytes CodeLike(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> addrs(64);
    for (auto& a : addrs)
        a = 0x400000 + (rng() % 0x100000);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            b.push_back(uint8_t(0xE8 + rng() % 3));
            uint32_t a = addrs[rng() % addrs.size()];
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(a >> (8 * i)));
            break;
        }
        case 2:
            for (int i = 0, k = int(rng() % 16); i < k; ++i)
                b.push_back(0);
            break;
        default:
            for (int i = 0, k = 1 + int(rng() % 6); i < k; ++i)
                b.push_back(uint8_t(0x40 + rng() % 64));
        }
    }
    b.resize(n);
    return b;
}

// A new version: inserted and deleted stretches, and every address moved by
// a constant, as a relink does.
Bytes Evolve(const Bytes& old, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    size_t i = 0;
    while (i < old.size()) {
        uint32_t r = rng() % 100000;
        if (r < 3) {
            Bytes ins = CodeLike(1 + rng() % 300, rng());
            b.insert(b.end(), ins.begin(), ins.end());
        } else if (r < 5) {
            i += rng() % 200;
            continue;
        }
        if (old[i] >= 0xE8 && old[i] <= 0xEA && i + 4 < old.size()) {
            uint32_t a = old[i + 1] | (old[i + 2] << 8) | (old[i + 3] << 16) | (uint32_t(old[i + 4]) << 24);
            a += 0x130;
            b.push_back(old[i]);
            for (int k = 0; k < 4; ++k)
                b.push_back(uint8_t(a >> (8 * k)));
            i += 5;
            continue;
        }
        b.push_back(old[i++]);
    }
    return b;
}

Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

void ExpectRoundTrip(const Bytes& oldB, const Bytes& newB, const CBuildOptions& opts = {},
                     CBuildStats* statsOut = nullptr)
{
    Bytes patch, out;
    CBuildStats stats;
    EPatchStatus st = BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "dir/file.bin", opts, patch,
                                 &stats);
    if (oldB == newB) {
        EXPECT_EQ(st, EPatchStatus::Identical);
        EXPECT_TRUE(patch.empty());
        return;
    }
    ASSERT_EQ(st, EPatchStatus::Ok);
    CPatchHeader h;
    ASSERT_EQ(ApplyPatch(patch.data(), patch.size(), oldB.data(), oldB.size(), {}, out, &h), EPatchStatus::Ok);
    EXPECT_EQ(out, newB);
    EXPECT_EQ(h.m_Name, "dir/file.bin");
    EXPECT_EQ(h.m_Method, stats.m_Method);
    if (statsOut)
        *statsOut = stats;
}

void PutLe64(Bytes& out, uint64_t x)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(x >> (8 * i)));
}

void PutLeb(Bytes& out, uint64_t x)
{
    while (x >= 0x80) {
        out.push_back(uint8_t(x | 0x80));
        x >>= 7;
    }
    out.push_back(uint8_t(x));
}

void PutDesc(Bytes& out, uint8_t codec, uint64_t raw, uint64_t packed)
{
    out.push_back(codec);
    out.push_back(0);
    PutLe64(out, raw);
    PutLe64(out, packed);
}

// A runs-coded stream whose three parts are stored as given.
Bytes RunsStream(const Bytes& zeroRuns, const Bytes& literalRuns, const Bytes& literals)
{
    Bytes out;
    for (const Bytes* part : {&zeroRuns, &literalRuns, &literals})
        PutDesc(out, STREAM_CODEC_STORED, part->size(), part->size());
    for (const Bytes* part : {&zeroRuns, &literalRuns, &literals})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

Bytes Lebs(std::initializer_list<uint64_t> xs)
{
    Bytes out;
    for (uint64_t x : xs)
        PutLeb(out, x);
    return out;
}

// A suffix payload taking all of a new file of diffLen bytes from the old file's start, with the
// difference stream as given.
Bytes SuffixPayloadWithDiff(uint64_t diffLen, uint8_t diffCodec, const Bytes& diff)
{
    Bytes ctrl = Lebs({diffLen, 0, 0}), out;
    PutDesc(out, STREAM_CODEC_STORED, ctrl.size(), ctrl.size());
    PutDesc(out, diffCodec, diffLen, diff.size());
    PutDesc(out, STREAM_CODEC_STORED, 0, 0);
    out.insert(out.end(), ctrl.begin(), ctrl.end());
    out.insert(out.end(), diff.begin(), diff.end());
    return out;
}

// The codec byte of a suffix patch's difference stream.
uint8_t DiffCodec(const Bytes& patch)
{
    CPatchHeader h;
    if (ParsePatchHeader(patch.data(), patch.size(), h) != EPatchStatus::Ok || h.m_Method != PATCH_METHOD_SUFFIX)
        return 0xFF;
    return patch[h.m_HeaderLen + 18];
}

// Flips each byte of patch from begin to end three ways (under the sanitizer every third byte from
// sparseFrom on): the applier refuses the damaged patch with no output or, where the flip changes
// nothing it reads, gives exactly the new file. Returns how many it refused.
int ExpectFlipsRefusedOrHarmless(const Bytes& patch, size_t begin, size_t end, size_t sparseFrom, const Bytes& oldB,
                                 const Bytes& newB)
{
    int refused = 0;
    Bytes out;
    for (size_t i = begin; i < end; i += (kSanitized && i >= sparseFrom) ? 3 : 1) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes bad = patch;
            bad[i] ^= flip;
            EPatchStatus st = ApplyPatch(bad.data(), bad.size(), oldB.data(), oldB.size(), {}, out);
            if (st == EPatchStatus::Ok) {
                EXPECT_EQ(out, newB) << "byte " << i;
                if (out != newB)
                    return refused;
            } else {
                ++refused;
                EXPECT_TRUE(out.empty()) << "byte " << i;
                if (!out.empty())
                    return refused;
            }
        }
    }
    return refused;
}

}  // namespace

TEST(PatchFormat, EdgeFilesRoundTripWithEveryMethod)
{
    Bytes code = CodeLike(20000, 1);
    Bytes code200k = CodeLike(200000, 3);
    struct Case {
        const char* name;
        Bytes oldB, newB;
    } cases[] = {
        {"both empty", {}, {}},
        {"old empty", {}, code},
        {"new empty", code, {}},
        {"one byte to one byte", {0x41}, {0x42}},
        {"one byte to empty", {0x41}, {}},
        {"empty to one byte", {}, {0x42}},
        {"equal", code, code},
        {"fully different", Random(5000, 7), Random(6000, 8)},
        {"evolved code", code, Evolve(code, 2)},
        {"streams in two pieces", code200k, Evolve(code200k, 4)},
        {"prefix grows", Bytes(code.begin(), code.begin() + 100), code},
        {"long zero runs", Bytes(100000, 0), [] { Bytes b(120000, 0); b[5000] = 1; return b; }()},
    };
    for (const auto& c : cases) {
        for (int methods = 1; methods <= 3; ++methods) {
            SCOPED_TRACE(std::string(c.name) + " methods " + std::to_string(methods));
            CBuildOptions o;
            o.m_AllowSuffix = methods & 1;
            o.m_AllowZstdRef = methods & 2;
            CBuildStats stats;
            ExpectRoundTrip(c.oldB, c.newB, o, &stats);
            if (c.oldB != c.newB && methods == 3) {
                // The builder keeps the smaller of the methods it tried (the reference method is
                // left out where the diff shows it cannot win).
                size_t chosen = stats.m_Method == PATCH_METHOD_SUFFIX ? stats.m_SuffixSize : stats.m_ZstdRefSize;
                EXPECT_NE(stats.m_SuffixSize + stats.m_ZstdRefSize, 0u);
                for (size_t tried : {stats.m_SuffixSize, stats.m_ZstdRefSize}) {
                    if (tried) {
                        EXPECT_LE(chosen, tried);
                    }
                }
            }
        }
    }
}

// Streams of several MiB are packed in pieces on separate threads and joined into one LZMA2
// stream: the applier must read the joined stream back exactly.
TEST(PatchFormat, StreamsPackedInPiecesRoundTrip)
{
    if (kSanitized)
        GTEST_SKIP() << "megabytes of suffix sorting: too slow under the address sanitizer";
    Bytes oldB = CodeLike(3u << 20, 41), newB = Evolve(oldB, 42);
    CBuildOptions suffixOnly;
    suffixOnly.m_AllowZstdRef = false;
    CBuildStats stats;
    ExpectRoundTrip(oldB, newB, suffixOnly, &stats);
    EXPECT_EQ(stats.m_Method, PATCH_METHOD_SUFFIX);
}

// Streams of a few hundred KB are packed in pieces side by side: a difference stream that ends
// far short of the new file's length (a matched head, then unmatched bytes, which are stored when
// they do not pack), one whose pieces differ in how much changed, and an evenly changed one. Every
// such patch must read back, and it must not depend on the number of threads that built it.
TEST(PatchFormat, MidSizedStreamsInPiecesRoundTripAlike)
{
    Bytes code = CodeLike(300000, 51);
    Bytes evolvedHead = Evolve(Bytes(code.begin(), code.begin() + 100000), 52);
    Bytes newHead = evolvedHead;
    Bytes tail = Random(500000, 53);
    newHead.insert(newHead.end(), tail.begin(), tail.end());
    Bytes nearlyEqual = code;
    nearlyEqual[1000] ^= 1;
    Bytes tailEvolved = Evolve(Bytes(code.begin() + 150000, code.end()), 54);
    nearlyEqual.resize(150000);
    nearlyEqual.insert(nearlyEqual.end(), tailEvolved.begin(), tailEvolved.end());
    struct Case {
        const char* name;
        Bytes oldB, newB;
    } cases[] = {
        {"matched head, unmatched tail", code, newHead},
        {"nearly equal head, evolved tail", code, nearlyEqual},
        {"evolved whole", code, Evolve(code, 55)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes patches[2];
        for (unsigned threads : {1u, 0u}) {
            CBuildOptions o;
            o.m_AllowZstdRef = false;
            o.m_Threads = threads;
            CBuildStats stats;
            ExpectRoundTrip(c.oldB, c.newB, o, &stats);
            EXPECT_EQ(stats.m_Method, PATCH_METHOD_SUFFIX);
            ASSERT_EQ(BuildPatch(c.oldB.data(), c.oldB.size(), c.newB.data(), c.newB.size(), "dir/file.bin", o,
                                 patches[threads ? 0 : 1]),
                      EPatchStatus::Ok);
        }
        EXPECT_EQ(patches[0], patches[1]);
    }
}

TEST(PatchFormat, LargeOldFilesSkipTheIndex)
{
    Bytes oldB = CodeLike(300000, 3), newB = Evolve(oldB, 4);
    CBuildOptions o;
    o.m_MaxIndexedOld = 1000;
    CBuildStats stats;
    ExpectRoundTrip(oldB, newB, o, &stats);
    EXPECT_EQ(stats.m_Method, PATCH_METHOD_ZSTDREF);
    EXPECT_EQ(stats.m_SuffixSize, 0u);
}

TEST(PatchFormat, SimilarFilesGiveSmallPatches)
{
    Bytes oldB = CodeLike(400000, 5), newB = Evolve(oldB, 6);
    Bytes patch;
    ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", {}, patch), EPatchStatus::Ok);
    EXPECT_LT(patch.size(), newB.size() / 10);
    // The long difference stream goes as runs.
    EXPECT_EQ(DiffCodec(patch), STREAM_CODEC_RUNS);
}

// A difference stream with changes far apart goes as runs, one with changes every few bytes whole
// (each run's lengths would cost more there); both read back.
TEST(PatchFormat, DifferenceStreamsGoAsRunsOrWholeByHowDenseTheChangesAre)
{
    Bytes oldB = Random(200000, 63);
    for (auto [spacing, codec] : {std::pair<size_t, uint8_t>{64, STREAM_CODEC_RUNS}, {6, STREAM_CODEC_LZMA}}) {
        SCOPED_TRACE(spacing);
        Bytes newB = oldB;
        for (size_t i = 0; i < newB.size(); i += spacing)
            newB[i] = uint8_t(newB[i] + 1 + i / spacing % 3);
        CBuildOptions suffixOnly;
        suffixOnly.m_AllowZstdRef = false;
        Bytes patch, out;
        ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", suffixOnly, patch),
                  EPatchStatus::Ok);
        EXPECT_EQ(DiffCodec(patch), codec);
        ASSERT_EQ(ApplyPatch(patch.data(), patch.size(), oldB.data(), oldB.size(), {}, out), EPatchStatus::Ok);
        EXPECT_EQ(out, newB);
    }
}

// Every byte of a runs-coded difference stream, its parts' descriptors and packed bytes, flipped:
// the applier refuses the patch or, where the flip changes nothing it reads, gives the new file.
TEST(PatchFormat, DamagedRunsNeverYieldWrongOutput)
{
    Bytes oldB = Random(70000, 65), newB = oldB;
    for (size_t i = 0; i < newB.size(); i += 50)
        newB[i] = uint8_t(newB[i] + 1 + i % 7);
    CBuildOptions suffixOnly;
    suffixOnly.m_AllowZstdRef = false;
    Bytes patch;
    ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", suffixOnly, patch), EPatchStatus::Ok);
    ASSERT_EQ(DiffCodec(patch), STREAM_CODEC_RUNS);
    CPatchHeader h;
    ASSERT_EQ(ParsePatchHeader(patch.data(), patch.size(), h), EPatchStatus::Ok);
    auto packedLen = [&](int stream) {
        uint64_t n = 0;
        for (int b = 0; b < 8; ++b)
            n |= uint64_t(patch[h.m_HeaderLen + 18 * stream + 10 + b]) << (8 * b);
        return size_t(n);
    };
    size_t begin = h.m_HeaderLen + 3 * 18 + packedLen(0), end = begin + packedLen(1);
    EXPECT_GT(ExpectFlipsRefusedOrHarmless(patch, begin, end, 0, oldB, newB), 0);
}

// Difference streams coded as runs, written by hand: what the applier takes and what it refuses.
TEST(PatchFormat, RunsCodedDifferencesAreCheckedRunByRun)
{
    Bytes oldB = CodeLike(100, 61);
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        Bytes b = oldB;
        for (auto [at, add] : changes)
            b[at] = uint8_t(b[at] + add);
        return b;
    };
    Bytes nested = RunsStream(Lebs({100}), {}, {});
    nested[0] = STREAM_CODEC_RUNS;
    Bytes shortPacked = RunsStream(Lebs({10, 87}), Lebs({3}), {1, 2, 3});
    shortPacked.pop_back();
    Bytes longPacked = RunsStream(Lebs({10, 87}), Lebs({3}), {1, 2, 3});
    longPacked.push_back(0);
    struct Case {
        const char* name;
        Bytes runs;
        std::optional<Bytes> expect;   // empty: refused as damaged
    } cases[] = {
        {"changes inside", RunsStream(Lebs({10, 87}), Lebs({3}), {1, 2, 3}), with({{10, 1}, {11, 2}, {12, 3}})},
        {"changes at both ends", RunsStream(Lebs({0, 98, 0}), Lebs({1, 1}), {5, 6}), with({{0, 5}, {99, 6}})},
        {"no change at all", RunsStream(Lebs({100}), {}, {}), oldB},
        {"zeros inside a literal run", RunsStream(Lebs({0, 96}), Lebs({4}), {7, 0, 0, 9}), with({{0, 7}, {3, 9}})},
        {"a varint of several bytes", RunsStream(Bytes{0x8A, 0x00, 87}, Lebs({3}), {1, 2, 3}),
         with({{10, 1}, {11, 2}, {12, 3}})},
        {"no final zero run", RunsStream(Lebs({98}), Lebs({2}), {1, 1}), std::nullopt},
        {"an empty literal run", RunsStream(Lebs({10, 90}), Lebs({0}), {}), std::nullopt},
        {"a zero run past the end", RunsStream(Lebs({101}), {}, {}), std::nullopt},
        {"a literal run past the end", RunsStream(Lebs({98, 0}), Lebs({3}), {1, 2, 3}), std::nullopt},
        {"too few runs", RunsStream(Lebs({50}), {}, {}), std::nullopt},
        {"a run after the end", RunsStream(Lebs({100, 0}), {}, {}), std::nullopt},
        {"a literal run after the end", RunsStream(Lebs({100, 0}), Lebs({1}), {1}), std::nullopt},
        {"literal bytes left over", RunsStream(Lebs({10, 87}), Lebs({3}), {1, 2, 3, 4}), std::nullopt},
        {"literal bytes missing", RunsStream(Lebs({10, 87}), Lebs({3}), {1, 2}), std::nullopt},
        {"a cut varint", RunsStream(Bytes{0x8A}, {}, {}), std::nullopt},
        {"an overlong varint", RunsStream(Bytes(10, 0x80), {}, {}), std::nullopt},
        {"runs inside runs", nested, std::nullopt},
        {"parts shorter than stated", shortPacked, std::nullopt},
        {"bytes after the parts", longPacked, std::nullopt},
        {"no parts at all", Bytes(20, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = SuffixPayloadWithDiff(oldB.size(), STREAM_CODEC_RUNS, c.runs), out;
        EPatchStatus st =
            ApplyPayload(PATCH_METHOD_SUFFIX, payload.data(), payload.size(), oldB.data(), oldB.size(), 100, {}, out);
        if (c.expect) {
            ASSERT_EQ(st, EPatchStatus::Ok);
            EXPECT_EQ(out, *c.expect);
        } else {
            EXPECT_EQ(st, EPatchStatus::Damaged);
            EXPECT_TRUE(out.empty());
        }
    }
}

// A barely changed file (a rebuilt library with a new build id and two patched spots) makes a
// patch of a few hundred bytes; ours may be at most 64 bytes larger than bsdiff's, at any size:
// the mostly zero difference stream goes as runs.
TEST(PatchFormat, BarelyChangedFilesStayNearBsdiffsSize)
{
    if (std::system("command -v bsdiff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bsdiff is not installed";
    const size_t sizes[] = {4096, 64u << 10, 1u << 20, 2u << 20, 5u << 20};
    fs::path dir = fs::temp_directory_path() / ("zqpatch_tiny_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (size_t size : sizes) {
        if (kSanitized && size > (64u << 10))
            continue; // megabytes of suffix sorting: too slow under the address sanitizer
        SCOPED_TRACE(size);
        Bytes oldB = CodeLike(size, 77), newB = oldB;
        std::mt19937 rng(78);
        for (int edit = 0; edit < 3; ++edit) {
            size_t at = rng() % (size - 20);
            for (size_t i = 0; i < 20; ++i)
                newB[at + i] = uint8_t(rng());
        }
        Bytes patch, out;
        ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "file", {}, patch), EPatchStatus::Ok);
        ASSERT_EQ(ApplyPatch(patch.data(), patch.size(), oldB.data(), oldB.size(), {}, out), EPatchStatus::Ok);
        EXPECT_EQ(out, newB);

        fs::path o = dir / "old", n = dir / "new", b = dir / "bsdiff";
        std::ofstream(o, std::ios::binary).write(reinterpret_cast<const char*>(oldB.data()), std::streamsize(oldB.size()));
        std::ofstream(n, std::ios::binary).write(reinterpret_cast<const char*>(newB.data()), std::streamsize(newB.size()));
        std::string cmd = "bsdiff '" + o.string() + "' '" + n.string() + "' '" + b.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_LE(patch.size(), size_t(fs::file_size(b)) + 64);
    }
    fs::remove_all(dir);
}

TEST(PatchFormat, WrongOldFileIsRefused)
{
    Bytes oldB = CodeLike(30000, 9), newB = Evolve(oldB, 10), patch, out;
    ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", {}, patch), EPatchStatus::Ok);
    Bytes changed = oldB;
    changed[12345] ^= 1;
    Bytes shorter(oldB.begin(), oldB.end() - 1);
    for (const Bytes* wrong : {&changed, &shorter, &newB}) {
        EXPECT_EQ(ApplyPatch(patch.data(), patch.size(), wrong->data(), wrong->size(), {}, out),
                  EPatchStatus::WrongOld);
        EXPECT_TRUE(out.empty());
    }
}

TEST(PatchFormat, DamagedPatchesNeverYieldWrongOutput)
{
    Bytes oldB = CodeLike(6000, 11), newB = Evolve(oldB, 12);
    for (int methods = 1; methods <= 2; ++methods) {
        CBuildOptions o;
        o.m_AllowSuffix = methods == 1;
        o.m_AllowZstdRef = methods == 2;
        Bytes patch, out;
        ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", o, patch), EPatchStatus::Ok);
        // Every byte of the header; under the sanitizer every third byte of the payload.
        EXPECT_GT(ExpectFlipsRefusedOrHarmless(patch, 0, patch.size(), 128, oldB, newB), 0);
        for (size_t cut : {size_t(0), size_t(3), size_t(20), patch.size() / 2, patch.size() - 1}) {
            EXPECT_NE(ApplyPatch(patch.data(), cut, oldB.data(), oldB.size(), {}, out), EPatchStatus::Ok) << cut;
        }
        Bytes longer = patch;
        longer.push_back(0);
        EXPECT_EQ(ApplyPatch(longer.data(), longer.size(), oldB.data(), oldB.size(), {}, out),
                  EPatchStatus::Damaged);
    }
}

TEST(PatchFormat, NamesMustStayInsideTheTarget)
{
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a\\..\\b", "a/"})
        EXPECT_FALSE(IsSafeRelativeName(bad)) << bad;
    for (const char* good : {"a", "dir/sub/file.dll", "..a", "a..", ".hidden"})
        EXPECT_TRUE(IsSafeRelativeName(good)) << good;
    Bytes patch;
    EXPECT_EQ(BuildPatch(nullptr, 0, reinterpret_cast<const uint8_t*>("x"), 1, "../x", {}, patch),
              EPatchStatus::UnsafeName);
}

TEST(PatchFormat, ProgressIsReportedAndCanCancel)
{
    Bytes oldB = CodeLike(1u << 20, 13), newB = Evolve(oldB, 14);
    for (int methods = 1; methods <= 2; ++methods) {
        CBuildOptions o;
        o.m_AllowSuffix = methods == 1;
        o.m_AllowZstdRef = methods == 2;
        o.m_ZstdLevel = 3;
        Bytes patch, out;
        ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "a", o, patch), EPatchStatus::Ok);
        CApplyOptions ao;
        uint64_t last = 0;
        int calls = 0;
        ao.m_Progress = [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, newB.size());
            EXPECT_GE(done, last);
            last = done;
            return ++calls < 100;
        };
        ASSERT_EQ(ApplyPatch(patch.data(), patch.size(), oldB.data(), oldB.size(), ao, out), EPatchStatus::Ok);
        EXPECT_GE(calls, 2);
        ao.m_Progress = [](uint64_t, uint64_t) { return false; };
        EXPECT_EQ(ApplyPatch(patch.data(), patch.size(), oldB.data(), oldB.size(), ao, out),
                  EPatchStatus::Cancelled);
        EXPECT_TRUE(out.empty());
    }
}

class PatchFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/patchfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
        fs::create_directories(m_Dir / "old/sub");
        fs::create_directories(m_Dir / "new/sub");
        fs::create_directories(m_Dir / "target/sub");
    }
    void TearDown() override { fs::remove_all(m_Dir); }
    void Write(const fs::path& p, const Bytes& b)
    {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    Bytes Read(const fs::path& p)
    {
        Bytes b;
        EXPECT_TRUE(ReadWholeFile(p.string(), b));
        return b;
    }
    size_t Entries(const fs::path& dir)
    {
        return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path m_Dir;
};

TEST_F(PatchFileTest, AppliesInPlaceKeepingTheFileMode)
{
    Bytes oldB = CodeLike(50000, 15), newB = Evolve(oldB, 16);
    Write(m_Dir / "old/sub/prog", oldB);
    Write(m_Dir / "new/sub/prog", newB);
    Write(m_Dir / "target/sub/prog", oldB);
    fs::permissions(m_Dir / "target/sub/prog", fs::perms(0750));
    std::string patch = (m_Dir / "p.rtp").string();
    ASSERT_EQ(BuildPatchFile((m_Dir / "old/sub/prog").string(), (m_Dir / "new/sub/prog").string(), "sub/prog", patch,
                             {}),
              EPatchStatus::Ok);
    CPatchHeader h;
    ASSERT_EQ(ApplyPatchFile(patch, (m_Dir / "target/").string(), {}, &h), EPatchStatus::Ok);
    EXPECT_EQ(Read(m_Dir / "target/sub/prog"), newB);
    EXPECT_EQ(fs::status(m_Dir / "target/sub/prog").permissions(), fs::perms(0750));
    EXPECT_EQ(Entries(m_Dir / "target/sub"), 1u);
    // Applying again: the file is now the new version, not the old one.
    EXPECT_EQ(ApplyPatchFile(patch, (m_Dir / "target").string(), {}), EPatchStatus::WrongOld);
    EXPECT_EQ(Read(m_Dir / "target/sub/prog"), newB);
}

// A patch is a new file like any other: its mode is 0666 less the umask, so an operator who
// serves patches from another account gets what the umask allows, through the library and
// through patchbld.exe alike; no temporary file is left beside it.
TEST_F(PatchFileTest, PatchesTakeTheUmasksMode)
{
    Bytes oldB = CodeLike(20000, 21), newB = Evolve(oldB, 22);
    Write(m_Dir / "old/f", oldB);
    Write(m_Dir / "new/f", newB);
    const char* game = std::getenv("ZQ_GAME_DIR");
    const std::string patchbld = game ? std::string(game) + "/patchbld.exe" : std::string();
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::create_directories(m_Dir / "out");
        const mode_t before = ::umask(mask);
        EPatchStatus st =
            BuildPatchFile((m_Dir / "old/f").string(), (m_Dir / "new/f").string(), "f", (m_Dir / "out/lib.rtp").string(), {});
        int rc = -1;
        if (!patchbld.empty()) {
            std::ofstream(m_Dir / "cmd.txt") << "OLDDIR \"" << (m_Dir / "old").string() << "\"/s\nNEWDIR \""
                                             << (m_Dir / "new").string() << "\"/f\nFILE \"f\"\nOUTPUT \""
                                             << (m_Dir / "out/tool.rtp").string() << "\"\n";
            rc = std::system(("'" + patchbld + "' -Q @'" + (m_Dir / "cmd.txt").string() + "'").c_str());
        }
        ::umask(before);
        ASSERT_EQ(st, EPatchStatus::Ok);
        EXPECT_EQ(fs::status(m_Dir / "out/lib.rtp").permissions(), fs::perms(0666 & ~mask));
        if (!patchbld.empty()) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(fs::status(m_Dir / "out/tool.rtp").permissions(), fs::perms(0666 & ~mask));
            EXPECT_EQ(Read(m_Dir / "out/tool.rtp"), Read(m_Dir / "out/lib.rtp"));
        }
        EXPECT_EQ(Entries(m_Dir / "out"), patchbld.empty() ? 1u : 2u);
        fs::remove_all(m_Dir / "out");
    }
}

// A file whose name is as long as the file system allows is still patched in place: the
// temporary file beside it does not take its name.
TEST_F(PatchFileTest, LongestNamesArePatched)
{
    const std::string name(255, 'n');
    Bytes oldB = CodeLike(5000, 23), newB = Evolve(oldB, 24);
    Write(m_Dir / "old" / name, oldB);
    Write(m_Dir / "new" / name, newB);
    Write(m_Dir / "target" / name, oldB);
    const std::string patch = (m_Dir / "p.rtp").string();
    ASSERT_EQ(BuildPatchFile((m_Dir / "old" / name).string(), (m_Dir / "new" / name).string(), name, patch, {}),
              EPatchStatus::Ok);
    ASSERT_EQ(ApplyPatchFile(patch, (m_Dir / "target/").string(), {}), EPatchStatus::Ok);
    EXPECT_EQ(Read(m_Dir / "target" / name), newB);
    EXPECT_EQ(Entries(m_Dir / "target"), 2u);  // the file and sub/
}

TEST_F(PatchFileTest, IdenticalFilesWriteNoPatch)
{
    Bytes b = CodeLike(1000, 17);
    Write(m_Dir / "old/f", b);
    Write(m_Dir / "new/f", b);
    EXPECT_EQ(BuildPatchFile((m_Dir / "old/f").string(), (m_Dir / "new/f").string(), "f",
                             (m_Dir / "p.rtp").string(), {}),
              EPatchStatus::Identical);
    EXPECT_FALSE(fs::exists(m_Dir / "p.rtp"));
    EXPECT_EQ(BuildPatchFile((m_Dir / "old/missing").string(), (m_Dir / "new/f").string(), "f",
                             (m_Dir / "p.rtp").string(), {}),
              EPatchStatus::Io);
}

TEST_F(PatchFileTest, RefusedAppliesLeaveTheOldFileAlone)
{
    Bytes oldB = CodeLike(20000, 18), newB = Evolve(oldB, 19);
    Write(m_Dir / "old/f", oldB);
    Write(m_Dir / "new/f", newB);
    std::string patch = (m_Dir / "p.rtp").string();
    ASSERT_EQ(BuildPatchFile((m_Dir / "old/f").string(), (m_Dir / "new/f").string(), "f", patch, {}),
              EPatchStatus::Ok);
    Bytes good = Read(patch);

    Bytes damaged = good;
    damaged[damaged.size() - 10] ^= 0x55;
    Write(m_Dir / "damaged.rtp", damaged);
    Write(m_Dir / "target/f", oldB);
    EXPECT_NE(ApplyPatchFile((m_Dir / "damaged.rtp").string(), (m_Dir / "target").string(), {}), EPatchStatus::Ok);
    EXPECT_EQ(Read(m_Dir / "target/f"), oldB);

    Bytes wrong = oldB;
    wrong[0] ^= 1;
    Write(m_Dir / "target/f", wrong);
    EXPECT_EQ(ApplyPatchFile(patch, (m_Dir / "target").string(), {}), EPatchStatus::WrongOld);
    EXPECT_EQ(Read(m_Dir / "target/f"), wrong);

    fs::remove(m_Dir / "target/f");
    EXPECT_EQ(ApplyPatchFile(patch, (m_Dir / "target").string(), {}), EPatchStatus::WrongOld);
    EXPECT_FALSE(fs::exists(m_Dir / "target/f"));
    EXPECT_EQ(Entries(m_Dir / "target"), 1u);   // only sub/: no temporary files left behind
}

TEST_F(PatchFileTest, RealBinaryPairsRoundTrip)
{
#if defined(__SANITIZE_ADDRESS__)
    // Megabytes of suffix sorting and compression: minutes under the sanitizer,
    // and the small cases above already walk the same code.
    GTEST_SKIP() << "too slow under the address sanitizer";
#endif
    // The build passes its own tree's locations; the environment may override them.
    const char* src = std::getenv("ZQ_SOURCE_DIR");
    const char* bin = std::getenv("ZQ_BINARY_DIR");
    std::string srcDir = src ? src : PATCHFORMAT_SOURCE_DIR;
    std::string pairsDir = std::string(bin ? bin : PATCHFORMAT_BINARY_DIR) + "/patchpairs";
    std::string cmd = srcDir + "/bench/patchformat/fetch-pairs.sh '" + pairsDir + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "two versions of the sample Debian packages could not be obtained (offline?)";
    constexpr size_t kMaxTestedPair = 1u << 20;
    std::ifstream list(pairsDir + "/pairs.txt");
    std::string line;
    int pairs = 0;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string name, oldPath, newPath;
        std::getline(fields, name, '\t');
        std::getline(fields, oldPath, '\t');
        std::getline(fields, newPath, '\t');
        SCOPED_TRACE(name);
        Bytes oldB = Read(oldPath), newB = Read(newPath);
        // Pairs of several megabytes take seconds each to build; the benchmark covers them.
        if (oldB.size() > kMaxTestedPair || newB.size() > kMaxTestedPair)
            continue;
        CBuildStats stats;
        ExpectRoundTrip(oldB, newB, {}, &stats);
        std::printf("%-32s %9zu -> suffix %8zu, zstd-ref %8zu\n", name.c_str(), newB.size(), stats.m_SuffixSize,
                    stats.m_ZstdRefSize);
        ++pairs;
    }
    EXPECT_GT(pairs, 0);
}

// The file applier writes the new file as it decodes it, through a ring of
// blocks: a file of several rings must come out whole, and an apply refused
// after much of the file was written (a wrong final digest, a cancel) must
// leave the old file and no temporary file behind.
TEST_F(PatchFileTest, LargeFilesStreamToDiskAndLateRefusalsKeepTheOldFile)
{
    Bytes oldB = CodeLike(20u << 20, 31), newB = Evolve(oldB, 32);
    CBuildOptions fast;
    fast.m_AllowSuffix = false;   // the sink does not depend on the method; zstd-ref builds quickly
    fast.m_ZstdLevel = 1;
    Bytes patch;
    ASSERT_EQ(BuildPatch(oldB.data(), oldB.size(), newB.data(), newB.size(), "big", fast, patch), EPatchStatus::Ok);
    std::string patchPath = (m_Dir / "p.rtp").string();
    Write(patchPath, patch);
    Write(m_Dir / "target/big", oldB);
    CPatchHeader h;
    ASSERT_EQ(ApplyPatchFile(patchPath, (m_Dir / "target").string(), {}, &h), EPatchStatus::Ok);
    EXPECT_TRUE(Read(m_Dir / "target/big") == newB);

    // The same payload under a header that promises another new digest.
    Bytes lying = patch;
    size_t digestAt = h.m_HeaderLen - 4 - 8 - kDigestSize;
    lying[digestAt] ^= 0x01;
    uint32_t crc = lzma_crc32(lying.data(), h.m_HeaderLen - 4, 0);
    for (int i = 0; i < 4; ++i)
        lying[h.m_HeaderLen - 4 + i] = uint8_t(crc >> (8 * i));
    Write(m_Dir / "lying.rtp", lying);

    struct Case {
        const char* name;
        std::string patch;
        bool cancelHalfway;
        EPatchStatus want;
    } cases[] = {
        {"wrong new digest", (m_Dir / "lying.rtp").string(), false, EPatchStatus::Damaged},
        {"cancelled halfway", patchPath, true, EPatchStatus::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(m_Dir / "target/big", oldB);
        CApplyOptions opts;
        uint64_t seen = 0;
        if (c.cancelHalfway)
            opts.m_Progress = [&](uint64_t done, uint64_t total) {
                seen = done;
                return done < total / 2;
            };
        EXPECT_EQ(ApplyPatchFile(c.patch, (m_Dir / "target").string(), opts), c.want);
        EXPECT_TRUE(Read(m_Dir / "target/big") == oldB);
        EXPECT_EQ(Entries(m_Dir / "target"), 2u);   // sub/ and big: no temporary file left
        if (c.cancelHalfway) {
            EXPECT_GT(seen, uint64_t(8) << 20);
        }
    }
}
