// Opening and reading one resource through the resource manager against fopen/fseek/fread/fclose
// of the same bytes, and the universe load against a one-pass reader of the same file, in one
// run. Each row prints the baseline's time, ours and the ratio (ours / baseline); the last line
// holds the highest ratio.
#include "libzqbase/consolevar.h"
#include "libzqbase/zqstream.h"
#include "libzqresource/rezmgr.h"
#include "libzqresource/universedata.h"
#include "rezfixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "bench/common/benchargs.h"

using namespace rezfixture;
using Clock = std::chrono::steady_clock;

namespace {

// Best of several rounds, in microseconds per iteration.
double TimeUs(int iterations, const std::function<void()>& body)
{
    // Starts far above any real time, so the first round replaces it.
    double best = 1e30;
    for (int round = 0; round < 5; ++round)
    {
        // The clock is read once around the whole round and the time divided afterwards, so its
        // cost does not weigh on short bodies. Taking the minimum drops rounds that other work on
        // the machine slowed down.
        auto start = Clock::now();
        for (int i = 0; i < iterations; ++i)
            body();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
        best = std::min(best, us);
    }
    return best;
}

// Being volatile, it forces each store to happen, so the compiler cannot discard the results that
// the timed bodies produce.
volatile uint32_t g_Sink;

// The baseline reader: the whole file read at once, then one pass that keeps every name and value.
struct PlainValue
{
    uint32_t type;
    // Sized for the largest fixed value, the 16 bytes of type 5; type 3 uses text instead.
    uint8_t payload[16];
    std::string text;
};
struct PlainRecord
{
    std::string name;
    std::vector<std::vector<PlainValue>> entries;
};

// Reads the file into memory, then walks it with one cursor, p, which the three lambdas below
// share and move. What they read is appended to the two output vectors. Returns false if the file
// cannot be opened or comes up short.
bool OnePassRead(const std::string& path, std::vector<std::string>& definitions, std::vector<PlainRecord>& records)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size())
        return false;
    // Parsing begins after the first 152 bytes, which are not looked at.
    const uint8_t* p = bytes.data() + 152;
    // The cursor is captured by reference, so the order of calls is the order of fields in the
    // file. memcpy is needed because names of arbitrary length leave p unaligned.
    auto u32 = [&p] {
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    // One length byte, then that many characters without a terminator, so a name has at most 255.
    auto name = [&p] {
        size_t n = *p++;
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    };
    auto value = [&](PlainValue& v) {
        v.type = u32();
        if (v.type == 1 || v.type == 2)
        {
            std::memcpy(v.payload, p, 4);
            p += 4;
        }
        else if (v.type == 3)
        {
            // The length is stored low byte first: bytes 0x2C 0x01 give 44 + 256 = 300.
            size_t n = p[0] | (p[1] << 8);
            p += 2;
            v.text.assign(reinterpret_cast<const char*>(p), n);
            p += n;
        }
        else if (v.type == 4 || v.type == 5)
        {
            size_t n = v.type == 4 ? 12 : 16;
            std::memcpy(v.payload, p, n);
            p += n;
        }
    };
    uint32_t definitionCount = u32();
    for (uint32_t d = 0; d < definitionCount; ++d)
    {
        p += 8;
        definitions.push_back(name());
        uint32_t fields = u32();
        for (uint32_t f2 = 0; f2 < fields; ++f2)
        {
            // Field names go into the same flat list, right behind their definition's name.
            definitions.push_back(name());
            // The default value is decoded only to move the cursor past it and is then dropped.
            PlainValue v;
            value(v);
        }
    }
    uint32_t recordCount = u32();
    records.reserve(recordCount);
    for (uint32_t r = 0; r < recordCount; ++r)
    {
        PlainRecord& record = records.emplace_back();
        // This word is not kept, but it must be read to bring the cursor to the name.
        u32();
        record.name = name();
        uint32_t entries = u32();
        record.entries.reserve(entries);
        for (uint32_t e = 0; e < entries; ++e)
        {
            u32();
            uint32_t k = u32();
            // An entry with a count of zero still gets one value-initialised element of type 0;
            // the loop below runs to k, so it reads nothing from the file for it.
            auto& values = record.entries.emplace_back(k ? k : 1);
            for (uint32_t v = 0; v < k; ++v)
                value(values[v]);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Opening and reading one resource through the resource manager against fopen/fseek/fread/fclose\n"
        "of the same bytes, and the universe file's load against a one-pass reader of the same file, in\n"
        "one run. Each row prints the baseline's time, ours and the ratio ours / baseline; the last line\n"
        "holds the highest ratio.",
        {});
    TempDir dir;
    struct Row
    {
        std::string name;
        double baseline;
        double ours;
    };
    std::vector<Row> rows;

    // ---- One resource: the raw open path, and the typed path through the file cache ----
    for (uint32_t size : {16u, 65536u})
    {
        DataFile data;
        data.Pad(4096);
        MapEntry entry{0x3E000000, {"resource", "data.bin"}, 0, 1, 0, 0};
        Bytes content(size);
        // The cast keeps the low eight bits: byte 37 is 259 - 256 = 3.
        for (uint32_t i = 0; i < size; ++i)
            content[i] = static_cast<uint8_t>(i * 7);
        data.Add(entry, content);
        data.Pad(4096);
        WriteFile(dir.Path("resource/data.bin"), data.GetBytes());
        WriteFile(dir.Path("rezmap.zqb"), BuildMap({entry}));
        // Set before Init, so that the value is already in place when the manager starts.
        static_cast<CConsoleInt*>(CConsoleVar::Find("RezMgr_Run_Prefetch_LoaderThread"))->SetValue(0);
        if (!g_RezMgr.Init(dir.Root().c_str()))
        {
            std::printf("bench_resource: Init failed\n");
            return 1;
        }
        // Allocated outside the timed bodies and shared by both, so neither side pays for it.
        std::vector<uint8_t> buffer(size);
        const std::string path = dir.Path("resource/data.bin");
        // The larger read gets fewer iterations to keep the run short. TimeUs divides by the
        // count, so rows stay comparable; with its five rounds this makes 25000 or 100000 opens a
        // side.
        const int iterations = size > 1000 ? 5000 : 20000;
        double baseline = TimeUs(iterations, [&] {
            FILE* f = std::fopen(path.c_str(), "rb");
            std::fseek(f, entry.offset, SEEK_SET);
            g_Sink = static_cast<uint32_t>(std::fread(buffer.data(), 1, size, f));
            std::fclose(f);
        });
        // Each iteration closes the stream it opened, matching the baseline's fopen and fclose, so
        // no streams pile up across the rounds.
        double ours = TimeUs(iterations, [&] {
            IZQStream* streamP = g_RezMgr.OpenResourceFile(0x3E000000);
            g_Sink = streamP->Read(buffer.data(), size);
            g_RezMgr.CloseResourceFile(0x3E000000, streamP);
        });
        rows.push_back({"open+read " + std::to_string(size) + " B", baseline, ours});
        // Ends this round's use of the manager before the next size rewrites the data file and the
        // map and calls Init again.
        g_RezMgr.Term();
    }

    // ---- Universe file ----
    {
        std::vector<UDefinition> definitions;
        for (int d = 0; d < 40; ++d)
        {
            UDefinition def{"DEF" + std::to_string(d), {}};
            def.fields.push_back({"ID", UValue::Int(0)});
            def.fields.push_back({"Filename", UValue::Str("default.name")});
            def.fields.push_back({"Pos", UValue::Floats({0, 0, 0})});
            def.fields.push_back({"Scale", UValue::Scalar(1)});
            def.fields.push_back({"Colour", UValue::Floats({1, 1, 1, 1})});
            definitions.push_back(def);
        }
        std::vector<URecord> records;
        for (int r = 0; r < 40000; ++r)
        {
            // Records go round the 40 definitions: r = 41 gets index 1 and DEF1. Those with index
            // 0 are named METR instead of DEF0, which makes 1000 of the 40000.
            URecord rec{static_cast<uint32_t>(r % 40), r % 40 == 0 ? "METR" : "DEF" + std::to_string(r % 40), {}};
            rec.entries.push_back({0, {UValue::Int(r)}});
            rec.entries.push_back({1, {UValue::Str("file_" + std::to_string(r) + ".metr")}});
            rec.entries.push_back({2, {UValue::Floats({1, 2, 3})}});
            rec.entries.push_back({3, {UValue::Scalar(0.5f)}});
            rec.entries.push_back({4, {}});
            records.push_back(rec);
        }
        WriteFile(dir.Path("universe.btb"), BuildUniverse(definitions, records));
        const std::string path = dir.Path("universe.btb");
        // The vectors live inside the body, so filling and freeing them is part of the baseline's
        // time, as FreeUniverseData is part of ours. Five rounds of five give 25 loads.
        double baseline = TimeUs(5, [&] {
            std::vector<std::string> defs;
            std::vector<PlainRecord> recs;
            OnePassRead(path, defs, recs);
            g_Sink = static_cast<uint32_t>(recs.size());
        });
        auto* fileVarP = static_cast<CConsoleString*>(CConsoleVar::Find("UniverseFile"));
        // LoadUniverseFile is handed only the root folder, so the file's name has to be set here
        // before the first timed load.
        fileVarP->SetValue("universe.btb");
        double ours = TimeUs(5, [&] {
            LoadUniverseFile(dir.Root().c_str());
            g_Sink = static_cast<uint32_t>(GetUniverseData().GetRecords().size());
            // Freeing within the body lets each iteration begin without the previous one's
            // records.
            FreeUniverseData();
        });
        rows.push_back({"universe load (40000 records)", baseline, ours});
    }

    std::printf("%-32s %14s %14s %8s\n", "", "baseline us", "ours us", "ratio");
    double worst = 0;
    for (const Row& r : rows)
    {
        // Above 1 means ours is slower: 3 us against a baseline of 2 us gives 1.5. The highest
        // ratio is therefore the worst row.
        double ratio = r.ours / r.baseline;
        worst = std::max(worst, ratio);
        std::printf("%-32s %14.2f %14.2f %8.3f\n", r.name.c_str(), r.baseline, r.ours, ratio);
    }
    std::printf("ratio (ours / baseline, highest of the rows above): %.3f\n", worst);
    return 0;
}
