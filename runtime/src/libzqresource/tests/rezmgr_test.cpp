// The resource manager over maps and data files written by the fixture writers.
#include "libzqbase/logcapture.h"
#include "platform/testing/pipeguard.h"
#include "libzqbase/zqguid.h"
#include "libzqresource/rezmgr.h"
#include "rezfixtures.h"
#include "testhandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace rezfixture;

namespace {

// The fixture registers its handler under this type alone, so an entry of another type can still
// be opened raw but has nothing here to load it.
constexpr uint32_t kType = 9;

// Byte i is seed + 7 * i + i / 256, cut to eight bits. The last term moves every block of 256 on
// by one, so data read from 256 bytes too far does not match: with seed 1, byte 0 is 1 and byte
// 256 is 1 + 1792 + 1 = 1794, which is 2.
Bytes Pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// Reads once and cuts the string to what arrived, so a short read shows up as a shorter string and
// not as trailing zero bytes.
std::string ReadAll(IZQStream* streamP, uint32_t count)
{
    std::string out(count, '\0');
    uint32_t got = streamP->Read(out.data(), count);
    out.resize(got);
    return out;
}

class RezMgrTest : public ::testing::Test
{
protected:
    RezMgrTest() : m_Handler(kType, &m_TestHandler) {}

    // Writes the data file "data/res.bin" with the given contents and a map of the entries.
    void Install(std::vector<MapEntry> entries) { WriteFile(m_Dir.Path("rezmap.zqb"), BuildMap(entries)); }

    // The order of these members matters. The registration holds the address of the test handler,
    // so the handler is declared first and outlives it, and the directory outlives both.
    TempDir m_Dir;
    CTestRezHandler m_TestHandler;
    CScopedRezHandler m_Handler;
    // Most tests need no loader thread; the prefetch tests start it.
    CScopedCVar m_NoLoader{"RezMgr_Run_Prefetch_LoaderThread", 0};
};

} // namespace

// Slots are picked by the low ten bits of an id, so 0x3E000000 and 0x3E000400 both land in slot 0,
// and a lookup has to compare the whole id to tell them apart.
TEST_F(RezMgrTest, IdsSharingASlotAreToldApartAndRawOpenReadsAGuid)
{
    ZQGUID guid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    Bytes guidBytes(16);
    ZQGUIDToBytes(guid, guidBytes.data());

    DataFile data;
    // Padding first, so the GUID does not begin at offset 0 and a read that ignored the entry's
    // offset would return the wrong bytes.
    data.Pad(13);
    // Type 0 is enough for this entry: opening a resource raw asks for no handler.
    MapEntry worldId{0x3E000000, {"data", "world.bin"}, 0, 0, 0, 0};
    data.Add(worldId, guidBytes);
    MapEntry other{0x3E000400, {"data", "world.bin"}, 0, kType, 0, 0};
    data.Add(other, Text("second"));
    WriteFile(m_Dir.Path("data/world.bin"), data.GetBytes());
    Install({worldId, other});

    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    IZQStream* streamP = g_RezMgr.OpenResourceFile(0x3E000000);
    ASSERT_NE(streamP, nullptr);
    uint8_t read[16];
    ASSERT_EQ(streamP->Read(read, 16), 16u);
    g_RezMgr.CloseResourceFile(0x3E000000, streamP);
    EXPECT_EQ(ZQGUIDFromBytes(read), guid);

    // A requested type of 0 accepts whatever type the entry has; here the handler is found through
    // the entry's own kType.
    auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(0x3E000400, 0, nullptr));
    ASSERT_NE(nodeP, nullptr);
    EXPECT_EQ(nodeP->AsText(), "second");
    // 0x3E000800 also falls in slot 0 but is not in the map, so a full slot must still give null
    // for an id it does not hold.
    EXPECT_EQ(g_RezMgr.OpenResourceFile(0x3E000800), nullptr);
}

TEST_F(RezMgrTest, EmptyRootOpensRelativeToTheWorkingDirectoryAndBackslashesBecomeSlashes)
{
    MapEntry entry{0x1234, {"resource", "worlds", "universe.btb"}, 0, kType, 0, 0};
    DataFile data;
    data.Add(entry, Text("universe bytes"));
    WriteFile(m_Dir.Path("resource/worlds/universe.btb"), data.GetBytes());
    Install({entry});

    // A failed ASSERT returns from the test at once. Between the two chdir calls results are
    // therefore only collected in locals, and they are checked once the process is back in its old
    // working directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(m_Dir.Root().c_str()), 0);
    bool initialised = g_RezMgr.Init(nullptr);
    IZQStream* streamP = initialised ? g_RezMgr.OpenResourceFile(0x1234) : nullptr;
    std::string content = streamP ? ReadAll(streamP, 14) : "";
    g_RezMgr.CloseResourceFile(0x1234, streamP);
    // Term has to come before the second Init below, because Init on a running manager keeps the
    // root it already has.
    g_RezMgr.Term();
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(initialised);
    EXPECT_EQ(content, "universe bytes");

    std::string backslashed = m_Dir.Root();
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // Only meaningful where the root is absolute: "\\tmp\\..." becomes "/tmp/...".
    ASSERT_TRUE(g_RezMgr.Init(backslashed.c_str()));
    EXPECT_EQ(g_RezMgr.GetRootDirectory(), m_Dir.Root());
    EXPECT_NE(g_RezMgr.GetResource(0x1234, kType, nullptr), nullptr);
}

// Every way of storing a resource reads back the same content through both paths.
TEST_F(RezMgrTest, StoredAndCompressedEntriesReadBackThroughBothPaths)
{
    struct Case
    {
        uint32_t id;
        bool compressed;
        bool toEnd;
        size_t size;
    };
    // The cases cross stored and compressed data with known and to-the-end sizes, then add one
    // large compressed entry and one empty entry.
    const Case cases[] = {
        {0x101, false, false, 100}, {0x102, true, false, 100},    {0x103, false, true, 3000},
        {0x104, true, true, 3000},  {0x105, true, false, 300000}, {0x106, false, false, 0},
    };
    std::vector<MapEntry> entries;
    std::map<uint32_t, Bytes> contents;
    // Each to-the-end entry lives in a file of its own, behind some padding.
    DataFile shared;
    for (const Case& c : cases)
    {
        MapEntry entry{c.id, {"data"}, 0, kType, 0, 0};
        Bytes content = Pattern(c.size, static_cast<uint8_t>(c.id));
        contents[c.id] = content;
        if (c.toEnd)
        {
            DataFile own;
            own.Pad(77);
            own.Add(entry, content, c.compressed);
            // Set after Add, which has filled in the entry's real size. The manager must now work
            // the length out from the file's size and where the data begins: 3000 stored bytes
            // behind 77 of padding must not come back as 3077.
            entry.size = ZQREZ_SIZE_TO_END;
            std::string name = "own" + std::to_string(c.id);
            entry.components = {"data", name};
            WriteFile(m_Dir.Path("data/" + name), own.GetBytes());
        }
        else
        {
            entry.components = {"data", "shared.bin"};
            shared.Add(entry, content, c.compressed);
            // The gap keeps neighbours apart, so an entry whose offset or size is a little off
            // picks up padding and fails the comparison.
            shared.Pad(5);
        }
        entries.push_back(entry);
    }
    WriteFile(m_Dir.Path("data/shared.bin"), shared.GetBytes());
    Install(entries);

    // A small first expansion target, so the growth path runs too.
    CScopedCVar smallTarget("RezMgr_UnCompress_Buffer_Size", 64);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(c.id, kType, nullptr));
        ASSERT_NE(nodeP, nullptr);
        EXPECT_TRUE(nodeP->m_Loaded);
        EXPECT_EQ(nodeP->m_Data, contents[c.id]);

        // Opened while the node is still loaded: the raw path reads the data again and does not
        // depend on the node.
        IZQStream* streamP = g_RezMgr.OpenResourceFile(c.id);
        ASSERT_NE(streamP, nullptr);
        Bytes raw(c.size);
        // The empty entry must still give a stream, but there is nothing to read from it and
        // data() of an empty vector may be null.
        if (c.size)
        {
            EXPECT_EQ(streamP->Read(raw.data(), static_cast<uint32_t>(c.size)), c.size);
        }
        EXPECT_EQ(raw, contents[c.id]);
        g_RezMgr.CloseResourceFile(c.id, streamP);
    }
}

TEST_F(RezMgrTest, CompressedEntriesWorkWithoutAnUncompressBuffer)
{
    MapEntry entry{0x77, {"z.bin"}, 0, kType, 0, 0};
    DataFile data;
    Bytes content = Pattern(50000, 3);
    data.Add(entry, content, true);
    WriteFile(m_Dir.Path("z.bin"), data.GetBytes());
    Install({entry});

    // Zero is a valid size and means that loads have to expand data without the shared buffer; a
    // negative size makes Init fail instead.
    CScopedCVar noBuffer("RezMgr_Prefetch_Buffer_Size", 0);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(0x77, kType, nullptr));
    ASSERT_NE(nodeP, nullptr);
    EXPECT_EQ(nodeP->m_Data, content);
}

// Data that the map points at but the file does not hold, or that does not expand, is refused and
// marks the entry.
TEST_F(RezMgrTest, BadDataFailsTheLoadAndMarksTheEntry)
{
    Bytes good = Pattern(4000, 9);
    Bytes deflated = Deflate(good);
    // Half of a valid deflate stream: it starts to expand properly and then runs out of input
    // before its end.
    Bytes truncated(deflated.begin(), deflated.begin() + deflated.size() / 2);
    Bytes garbage = Pattern(64, 200);

    DataFile data;
    MapEntry pastEnd{0x201, {"bad.bin"}, 0, kType, 0, 0};
    data.Add(pastEnd, Text("short"));
    // Overrides the true size of 5. The entry only runs past the end while the whole file is
    // shorter than 1000 bytes, so keep the other contents small: it holds these 5 bytes, half of a
    // well-compressing pattern and 64 bytes of garbage.
    pastEnd.size = 1000;
    MapEntry offsetPastEnd{0x202, {"bad.bin"}, 0, kType, 100000, 4};
    MapEntry cut{0x203, {"bad.bin"}, 0, kType, 0, 0};
    data.Add(cut, truncated);
    // The bytes went in as they are, and the flag is set by hand afterwards. Asking Add to
    // compress them would wrap them in a valid stream that expands without error.
    cut.flags = ZQREZ_FLAG_COMPRESSED;
    MapEntry notDeflate{0x204, {"bad.bin"}, 0, kType, 0, 0};
    data.Add(notDeflate, garbage);
    notDeflate.flags = ZQREZ_FLAG_COMPRESSED;
    MapEntry noFile{0x205, {"missing.bin"}, 0, kType, 0, 4};
    // The components climb out of the root directory.
    MapEntry escapes{0x206, {"..", "bad.bin"}, 0, kType, 0, 4};
    // With no components there is no file name to open at all.
    MapEntry noPath{0x207, {}, 0, kType, 0, 4};
    WriteFile(m_Dir.Path("bad.bin"), data.GetBytes());
    Install({pastEnd, offsetPastEnd, cut, notDeflate, noFile, escapes, noPath});

    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    for (uint32_t id = 0x201; id <= 0x207; ++id)
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(g_RezMgr.GetResource(id, kType, nullptr), nullptr);
        EXPECT_TRUE(g_RezMgr.GetEntryFlags(id) & ZQREZ_FLAG_LOAD_FAILED);
        EXPECT_EQ(g_RezMgr.FindLoadedResource(id), nullptr);
        // The raw path refuses the same data, or for stored bytes gives a stream that ends where
        // the file does; never compressed bytes.
        IZQStream* streamP = g_RezMgr.OpenResourceFile(id);
        if (streamP)
        {
            const CZQRezEntry* entryP = g_RezMgr.FindEntry(id);
            EXPECT_FALSE(entryP->IsCompressed());
            std::vector<uint8_t> buffer(entryP->m_Size);
            // For 0x201 the buffer takes 1000 bytes and the read must return fewer; for 0x202,
            // which starts behind the end of the file, it must return fewer than 4.
            EXPECT_LT(streamP->Read(buffer.data(), entryP->m_Size), entryP->m_Size);
            g_RezMgr.CloseResourceFile(id, streamP);
        }
        else
        {
            // Reached when no stream was given. The two stored entries with a bad range must still
            // open, so only the compressed, missing, escaping and pathless ones may end up here.
            EXPECT_TRUE(id != 0x201 && id != 0x202);
        }
    }
    // The failed loads destroyed every node they created.
    EXPECT_EQ(m_TestHandler.m_Created, m_TestHandler.m_Unloaded);
}

TEST_F(RezMgrTest, MissingOrDamagedMapsFailInitAndLeaveNothingBehind)
{
    // No map has been written yet, so this is the case of the missing file.
    EXPECT_FALSE(g_RezMgr.Init(m_Dir.Root().c_str()));
    EXPECT_FALSE(g_RezMgr.IsInitialised());
    // A null root means the working directory, so this expects the tests to be run from a
    // directory that has no rezmap.zqb.
    EXPECT_FALSE(g_RezMgr.Init(nullptr));
    EXPECT_FALSE(g_RezMgr.IsInitialised());

    MapEntry entry{0x42, {"dir", "file"}, 0, kType, 0, 8};
    // BuildMap reports where each section of the map begins, which lets the cases below overwrite
    // single fields of an otherwise valid map.
    MapLayout layout;
    const Bytes good = BuildMap({entry}, &layout);
    // A slot takes 8 bytes and is found by the low ten bits of the id: 0x42 is 66, so this one
    // lies 528 bytes into the slot table. Its first four bytes are an offset into the entry block
    // and the byte after them is a count of entries.
    const size_t slot = layout.slotsAt + (0x42 & 0x3FF) * 8;
    struct Damage
    {
        const char* what;
        std::function<void(Bytes&)> apply;
    };
    // The map has one entry of 56 bytes, which gives the numbers their meaning: an entry block of
    // 55 is not a whole entry, a slot offset of 56 points just behind the only one, 4 points into
    // its middle, and a count of 2 reaches past it. 0xFFFFFFF0 is -16 when read as a signed
    // offset.
    const Damage damages[] = {
        {"cut in the entry block", [](Bytes& b) { b.resize(b.size() - 1); }},
        {"cut in the header", [](Bytes& b) { b.resize(25); }},
        {"name offsets larger than the file", [&](Bytes& b) { Set32(b, layout.sizesAt, 0x7FFFFFFC); }},
        {"name offsets not whole", [&](Bytes& b) { Set32(b, layout.sizesAt, 7); }},
        {"entry block not whole entries", [&](Bytes& b) { Set32(b, layout.sizesAt + 8, 55); }},
        {"name offset outside the text", [&](Bytes& b) { Set32(b, layout.namesAt, 1000); }},
        {"name text not terminated", [&](Bytes& b) { b[layout.slotsAt - 1] = 'x'; }},
        {"slot past the entry block", [&](Bytes& b) { Set32(b, slot, 56); }},
        {"slot count past the entry block", [&](Bytes& b) { b[slot + 4] = 2; }},
        {"slot inside an entry", [&](Bytes& b) { Set32(b, slot, 4); }},
        {"component beyond the names", [&](Bytes& b) { Set32(b, layout.entriesAt + 4, 3); }},
        {"negative data offset", [&](Bytes& b) { Set32(b, layout.entriesAt + 48, 0xFFFFFFF0); }},
    };
    for (const Damage& d : damages)
    {
        SCOPED_TRACE(d.what);
        // Each case damages a fresh copy, so exactly one thing is wrong with the map at a time.
        Bytes damaged = good;
        d.apply(damaged);
        WriteFile(m_Dir.Path("rezmap.zqb"), damaged);
        EXPECT_FALSE(g_RezMgr.Init(m_Dir.Root().c_str()));
        EXPECT_FALSE(g_RezMgr.IsInitialised());
        EXPECT_EQ(g_RezMgr.FindEntry(0x42), nullptr);
    }

    // The undamaged map must load after all those refusals, which shows that none of them left
    // state behind that blocks a later Init.
    WriteFile(m_Dir.Path("rezmap.zqb"), good);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    EXPECT_NE(g_RezMgr.FindEntry(0x42), nullptr);
    // A second Init keeps the first one's state.
    EXPECT_TRUE(g_RezMgr.Init("elsewhere/"));
    EXPECT_EQ(g_RezMgr.GetRootDirectory(), m_Dir.Root());
}

TEST_F(RezMgrTest, InitThatFailsAfterTheMapLeavesNothingChainedAndARetryWorks)
{
    MapEntry entry{0x42, {"file"}, 0, kType, 0, 0};
    DataFile data;
    data.Add(entry, Text("abc"));
    WriteFile(m_Dir.Path("file"), data.GetBytes());
    Install({entry});
    {
        // The map itself is good here, so Init gets as far as its entries before the negative
        // buffer size stops it and it has to undo them.
        CScopedCVar badBuffer("RezMgr_Prefetch_Buffer_Size", -5);
        EXPECT_FALSE(g_RezMgr.Init(m_Dir.Root().c_str()));
    }
    {
        // Overrides the fixture's 0, because the arenas, here given no chunks, only come into play
        // with the loader thread. Both variables are put back at the end of the block, and the
        // retry below relies on that.
        CScopedCVar loader("RezMgr_Run_Prefetch_LoaderThread", 1);
        CScopedCVar badArena("RezMgr_Prefetch_MemStream_Chunk_Count", 0);
        EXPECT_FALSE(g_RezMgr.Init(m_Dir.Root().c_str()));
    }
    EXPECT_FALSE(g_RezMgr.IsInitialised());
    // The entry was read from a valid map during both attempts, so finding it now would mean that
    // a failed Init had left it chained.
    EXPECT_EQ(g_RezMgr.FindEntry(0x42), nullptr);

    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    EXPECT_NE(g_RezMgr.GetResource(0x42, kType, nullptr), nullptr);
    g_RezMgr.Term();
    EXPECT_EQ(g_RezMgr.FindEntry(0x42), nullptr);
    EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 0u);
}

TEST_F(RezMgrTest, SubAllocDisableCannotChangeOnceInitialised)
{
    // A map without entries is valid and is all that Init needs.
    Install({});
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    auto* varP = static_cast<CConsoleInt*>(CConsoleVar::Find("SubAlloc_Disable"));
    ASSERT_NE(varP, nullptr);
    int32_t before = varP->GetValue();
    // One more than the current value, so an accepted assignment could not go unnoticed. The
    // string form below is a second way to assign and must be refused as well.
    varP->SetValue(before + 1);
    EXPECT_EQ(varP->GetValue(), before);
    varP->SetFromString("7");
    EXPECT_EQ(varP->GetValue(), before);
}

TEST_F(RezMgrTest, TypedRequestsMatchTypesHandlersAndLoadedNodes)
{
    MapEntry typed{0x300, {"t.bin"}, 0, kType, 0, 0};
    MapEntry unhandled{0x301, {"t.bin"}, 0, 40, 0, 0};
    DataFile data;
    data.Add(typed, Text("typed"));
    data.Add(unhandled, Text("nobody"));
    WriteFile(m_Dir.Path("t.bin"), data.GetBytes());
    Install({typed, unhandled});
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));

    EXPECT_EQ(g_RezMgr.GetResource(0x300, kType + 1, nullptr), nullptr);
    // The requested type 0 would match, but no handler is registered for type 40.
    EXPECT_EQ(g_RezMgr.GetResource(0x301, 0, nullptr), nullptr);
    EXPECT_EQ(g_RezMgr.GetResource(0x999, 0, nullptr), nullptr);
    // All three requests were turned down before a node was created, so there was nothing to
    // destroy either.
    EXPECT_EQ(m_TestHandler.m_Created, 0);

    CZQRezNode* nodeP = g_RezMgr.GetResource(0x300, kType, nullptr);
    ASSERT_NE(nodeP, nullptr);
    EXPECT_TRUE(nodeP->m_OwnedByMgr);
    EXPECT_EQ(nodeP->m_Type, kType);
    // A loaded node is handed out again without a second load, but not under another type.
    EXPECT_EQ(g_RezMgr.GetResource(0x300, 0, nullptr), nodeP);
    EXPECT_EQ(g_RezMgr.GetResource(0x300, kType + 1, nullptr), nullptr);
    EXPECT_EQ(m_TestHandler.m_Loads, 1);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(0x300), nodeP);

    // A caller's node is loaded in place and not owned or listed by the manager.
    CTestRezNode own;
    // The manager already holds a loaded node for this id, yet the caller's node is filled from
    // the file and returned in its place.
    EXPECT_EQ(g_RezMgr.GetResource(0x300, kType, &own), &own);
    EXPECT_EQ(own.AsText(), "typed");
    EXPECT_FALSE(own.m_OwnedByMgr);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(0x300), nodeP);

    EXPECT_FALSE(g_RezMgr.RegisterHandler(55, &m_TestHandler));
}

TEST_F(RezMgrTest, DeadListKeepsReleasedNodesWithinItsLimits)
{
    std::vector<MapEntry> entries;
    DataFile data;
    for (uint32_t id = 1; id <= 4; ++id)
    {
        MapEntry e{id, {"d.bin"}, 0, kType, 0, 0};
        // Sizes are 100 times the id, so a dead size shows which nodes are on the list: 300 can be
        // nodes 1 and 2, while 400 can be node 4 alone.
        data.Add(e, Pattern(100 * id, static_cast<uint8_t>(id)));
        entries.push_back(e);
    }
    WriteFile(m_Dir.Path("d.bin"), data.GetBytes());
    Install(entries);

    {
        // The default count 0 unloads every released node at once.
        ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
        ASSERT_NE(g_RezMgr.GetResource(1, kType, nullptr), nullptr);
        g_RezMgr.ReleaseResource(1, false);
        EXPECT_EQ(m_TestHandler.m_Unloaded, 1);
        EXPECT_EQ(g_RezMgr.FindLoadedResource(1), nullptr);
        EXPECT_EQ(g_RezMgr.GetDeadCount(), 0u);
        // Needed before the next Init, which would otherwise keep the running manager as it is.
        g_RezMgr.Term();
    }

    CScopedCVar count("RezMgr_Dead_Rez_Count", 2);
    // Drops the unload of node 1 above, so the id lists compared below start out empty.
    m_TestHandler.m_UnloadedIds.clear();
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_NE(g_RezMgr.GetResource(id, kType, nullptr), nullptr);
    g_RezMgr.ReleaseResource(1, false);
    g_RezMgr.ReleaseResource(2, false);
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 2u);
    EXPECT_EQ(g_RezMgr.GetDeadSize(), 300u);
    // Taken back from the dead list without a load.
    int loads = m_TestHandler.m_Loads;
    EXPECT_NE(g_RezMgr.GetResource(1, kType, nullptr), nullptr);
    EXPECT_EQ(m_TestHandler.m_Loads, loads);
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 1u);

    // Node 2 is still on the list, so releasing 3 and then 1 makes the order 2, 3, 1 from oldest
    // to newest. Node 1 counts as new again because it was taken back in between.
    g_RezMgr.ReleaseResource(3, false);
    g_RezMgr.ReleaseResource(1, false);
    // Three dead nodes for a limit of two: the oldest (2) goes.
    EXPECT_EQ(m_TestHandler.m_UnloadedIds, std::vector<uint32_t>{2});
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 2u);

    {
        // The memory limit applies too.
        CScopedCVar memory("RezMgr_Dead_Rez_Mem", 450);
        // Releasing this node makes the list 3, 1, 4 with 300 + 100 + 400 = 800 bytes. Dropping 3
        // leaves 500, still above 450, so 1 goes too and 400 remain. The variable was set after
        // Init, so the limit is read while the manager runs.
        ASSERT_NE(g_RezMgr.GetResource(4, kType, nullptr), nullptr);
        g_RezMgr.ReleaseResource(4, false);
        EXPECT_EQ(m_TestHandler.m_UnloadedIds, (std::vector<uint32_t>{2, 3, 1}));
        EXPECT_EQ(g_RezMgr.GetDeadSize(), 400u);
    }

    // Node 2 was unloaded earlier, so this is a real load. Releasing with true then unloads it at
    // once and bypasses the dead list.
    ASSERT_NE(g_RezMgr.GetResource(2, kType, nullptr), nullptr);
    g_RezMgr.ReleaseResource(2, true);
    EXPECT_EQ(g_RezMgr.FindLoadedResource(2), nullptr);

    ASSERT_NE(g_RezMgr.GetResource(3, kType, nullptr), nullptr);
    g_RezMgr.ReleaseResource(3, false);
    // Nodes 4 and 3 come to 700 bytes, which the limit of 450 would not have allowed; it ended
    // with the block above.
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 2u);
    g_RezMgr.Term();
    EXPECT_EQ(g_RezMgr.GetDeadCount(), 0u);
    // Counted over both runs of the manager: Term also unloads the nodes that were still on the
    // dead list.
    EXPECT_EQ(m_TestHandler.m_Created, m_TestHandler.m_Unloaded);
}

TEST_F(RezMgrTest, FileCacheClosesTheLeastRecentlyUsedFileAndSkipsPrivateIds)
{
    std::vector<MapEntry> entries;
    // The cache has 96 slots. These files can fill it, push one out with f96, and leave f97 for
    // the private id alone.
    for (uint32_t i = 0; i < 98; ++i)
    {
        std::string name = "f" + std::to_string(i);
        MapEntry e{0x1000 + i, {"cache", name}, 0, kType, 0, 0};
        DataFile data;
        data.Add(e, Text(name));
        WriteFile(m_Dir.Path("cache/" + name), data.GetBytes());
        entries.push_back(e);
    }
    // Points at the three bytes "f97" at the start of that file, sharing it with an ordinary entry
    // that is never loaded here.
    MapEntry privateEntry{0xFE000001, {"cache", "f97"}, 0, kType, 0, 3};
    entries.push_back(privateEntry);
    Install(entries);

    // Turns on the cache's open and close messages, which are how the test learns which file was
    // closed.
    CScopedCVar report("CachedFileReport", 1);
    CScopedCVar verbose("Verbose", 7);
    CZQLogCapture capture;
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_NE(g_RezMgr.GetResource(0x1000 + i, kType, nullptr), nullptr);
    EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 96u);
    // f0 used again: f1 becomes the least recently used.
    g_RezMgr.ReleaseResource(0x1000, true);
    // The release just before dropped the node, so this request has to go back to the file and
    // marks f0 as recently used. Had the node stayed loaded, it would have been handed out again
    // without touching the cache.
    ASSERT_NE(g_RezMgr.GetResource(0x1000, kType, nullptr), nullptr);

    ASSERT_NE(g_RezMgr.GetResource(0x1000 + 96, kType, nullptr), nullptr);
    EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 96u);
    auto texts = capture.Texts();
    // Looks at texts by reference, so assigning a new capture to it further down is enough for
    // later calls to search the newer messages.
    auto has = [&](const std::string& text) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    // The closing dot is part of the match: without it, "cache/f1" would also be found in a
    // message about f10 or f11.
    EXPECT_TRUE(has("Closing cached file " + m_Dir.Root() + "cache/f1."));
    EXPECT_FALSE(has("Closing cached file " + m_Dir.Root() + "cache/f0."));
    EXPECT_TRUE(has("Opening cached file " + m_Dir.Root() + "cache/f96."));

    // Ids from 0xFE000000 up read through a file of their own.
    auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(0xFE000001, kType, nullptr));
    ASSERT_NE(nodeP, nullptr);
    EXPECT_EQ(nodeP->AsText(), "f97");
    texts = capture.Texts();
    // Nothing before this load used f97, so a message that names it could only come from the
    // private id going through the cache.
    EXPECT_FALSE(has("cache/f97."));
    EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 96u);
}

TEST_F(RezMgrTest, DisabledFileCacheOpensTheFileForEveryLoad)
{
    MapEntry entry{0x10, {"x.bin"}, 0, kType, 0, 0};
    DataFile data;
    data.Add(entry, Text("x"));
    WriteFile(m_Dir.Path("x.bin"), data.GetBytes());
    Install({entry});
    CScopedCVar disable("RezMgr_Disable_FileCache", 1);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    ASSERT_NE(g_RezMgr.GetResource(0x10, kType, nullptr), nullptr);
    // The load worked and its file was closed again, so no slot is left holding it.
    EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 0u);
}

// Loads nested 97 deep, each from a file of its own, hold every cache slot: the innermost one
// finds no slot it may close and fails on its own.
TEST_F(RezMgrTest, AllCacheSlotsInUseFailsTheNextLoadCleanly)
{
    std::vector<MapEntry> entries;
    // One file more than the 96 slots of the cache.
    for (uint32_t i = 0; i < 97; ++i)
    {
        std::string name = "n" + std::to_string(i);
        MapEntry e{0x2000 + i, {name}, 0, kType, 0, 0};
        DataFile data;
        data.Add(e, Text(name));
        WriteFile(m_Dir.Path(name), data.GetBytes());
        entries.push_back(e);
    }
    Install(entries);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));

    std::vector<bool> innerLoaded(97, false);
    // Runs inside the load of nodeP, whose file is still in use, and loads the next id before it
    // returns. The loads thus nest: 0x2000 to 0x205F hold all 96 slots when 0x2060 asks for one.
    // It returns true whatever the inner load did, so the innermost failure does not spread
    // outwards.
    m_TestHandler.m_OnLoad = [&](CZQRezNode* nodeP) {
        uint32_t next = nodeP->m_Id + 1;
        if (next < 0x2000 + 97)
            innerLoaded[next - 0x2000] = g_RezMgr.GetResource(next, kType, nullptr) != nullptr;
        return true;
    };
    ASSERT_NE(g_RezMgr.GetResource(0x2000, kType, nullptr), nullptr);
    // The callback refers to locals of this test, so it must not stay in the handler after them.
    m_TestHandler.m_OnLoad = nullptr;
    // Starts at 1 because index 0 is never set: the outermost load is checked directly above.
    for (uint32_t i = 1; i < 96; ++i)
        EXPECT_TRUE(innerLoaded[i]) << i;
    EXPECT_FALSE(innerLoaded[96]);
    EXPECT_TRUE(g_RezMgr.GetEntryFlags(0x2000 + 96) & ZQREZ_FLAG_LOAD_FAILED);
    // With the slots free again the same load works.
    g_RezMgr.ReleaseResource(0x2000 + 96, true);
    // The failed mark does not condemn the entry for good; after the release the id is loaded like
    // any other.
    EXPECT_NE(g_RezMgr.GetResource(0x2000 + 96, kType, nullptr), nullptr);
}

// A pipe or a directory where the map or a data file should be is refused at once, on every road
// that opens one; a pipe is never waited on.
TEST_F(RezMgrTest, PipesAndDirectoriesAreRefusedWhereverAFileIsOpened)
{
    constexpr uint32_t kId = 0x51;
    // Offset 0 and size 5 look valid, so a refusal can only come from what stands at data/res.bin.
    const MapEntry entry{kId, {"data", "res.bin"}, 0, kType, 0, 5};
    enum class EWhere { Map, RawOpen, CachedLoad, UncachedLoad };
    struct Case
    {
        const char* m_what;
        EWhere m_where;
        bool m_pipe;
    };
    const Case cases[] = {
        {"map is a pipe", EWhere::Map, true},
        {"map is a directory", EWhere::Map, false},
        {"raw open of a pipe", EWhere::RawOpen, true},
        {"raw open of a directory", EWhere::RawOpen, false},
        {"cached load from a pipe", EWhere::CachedLoad, true},
        {"cached load from a directory", EWhere::CachedLoad, false},
        {"uncached load from a pipe", EWhere::UncachedLoad, true},
        {"uncached load from a directory", EWhere::UncachedLoad, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        TempDir dir;
        const std::string target = dir.Path(c.m_where == EWhere::Map ? "rezmap.zqb" : "data/res.bin");
        // Only the parent directory; the pipe or directory under test is made at the target
        // itself.
        std::filesystem::create_directories(dir.Path("data"));
        // In the map cases the target takes the map's own name, so no real map may be written
        // there.
        if (c.m_where != EWhere::Map)
            WriteFile(dir.Path("rezmap.zqb"), BuildMap({entry}));
        if (c.m_pipe)
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        else
            std::filesystem::create_directories(target);
        CScopedCVar noCache("RezMgr_Disable_FileCache", c.m_where == EWhere::UncachedLoad ? 1 : 0);

        bool initialised = false;
        bool opened = false;
        // Opening a pipe for reading normally blocks until somebody opens it for writing, and
        // nobody does here. The time limit turns such a wait into a failed expectation instead of
        // a test run that hangs.
        EXPECT_TRUE(ZQFinishesWithin(
            [&] {
                initialised = g_RezMgr.Init(dir.Root().c_str());
                if (!initialised)
                    return;
                if (c.m_where == EWhere::RawOpen)
                {
                    IZQStream* streamP = g_RezMgr.OpenResourceFile(kId);
                    opened = streamP != nullptr;
                    g_RezMgr.CloseResourceFile(kId, streamP);
                }
                else
                {
                    opened = g_RezMgr.GetResource(kId, kType, nullptr) != nullptr;
                }
            },
            {target}))
            << "waited on the pipe";
        // Init succeeds even when the data file is a pipe or a directory, as data files are first
        // opened when a resource is asked for.
        EXPECT_EQ(initialised, c.m_where != EWhere::Map);
        EXPECT_FALSE(opened);
        EXPECT_EQ(g_RezMgr.GetOpenCachedFileCount(), 0u);
        // Ends this case's root before its directory goes away. Without it the next Init would
        // return true and keep the old root, and the remaining cases would not test their own
        // files.
        g_RezMgr.Term();
    }
}
