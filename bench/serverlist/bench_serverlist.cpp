// Times CServer_List::Fill and SortAndShow over 400 rows (200 worlds, each with one character and
// a free slot) read from a mediator, against inserting the same 400 rows with their texts and item
// data into the bare list control, unsorted. Goal: at most 15 ms a fill and sort.
// Prints both figures and, last, the ratio ours / baseline.
//   bench_serverlist [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/testing/tempfolder.h"
#include "launcher/launcherresources.h"
#include "launcher/serverlist.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "platform/registry/registry.h"
#include "platform/ui/uibackend.h"
#include "bench/common/benchargs.h"

using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;
// Must stay at 255 or less, because GetWorldCount and GetCharacterCount return it as a uint8_t;
// 256 would wrap to 0 and leave nothing to list.
constexpr int kWorlds = 200;

class CBenchMediator : public CZQLoginMediator
{
public:
    CBenchMediator()
    {
        for (int w = 0; w < kWorlds; ++w)
        {
            // 7919 and 1000 share no factor, so the 200 names are distinct yet arrive out of
            // order, which gives the sort real work: w = 0, 1, 2 give World0, World919, World838.
            m_worlds.push_back("World" + std::to_string((w * 7919) % 1000));
            // Scattered and free of repeats in the same way, as 10007 is prime: w = 1 gives
            // Hero4659, w = 2 gives Hero9318. The largest product, 199 * 104729, still fits an
            // int.
            m_characters.push_back("Hero" + std::to_string((w * 104729) % 10007));
        }
    }
    uint8_t GetWorldCount() override { return kWorlds; }
    const char* GetWorldName(uint32_t i) override { return i < m_worlds.size() ? m_worlds[i].c_str() : nullptr; }
    // Cycles through 1 to 5 and never yields 0; like the type and population below, it depends on
    // the index alone, so each round reads identical data.
    uint8_t GetWorldStatus(uint32_t i) override { return static_cast<uint8_t>(1 + i % 5); }
    uint8_t GetWorldType(uint32_t i) override { return static_cast<uint8_t>(i % 3); }
    uint8_t GetWorldPopulation(uint32_t i) override { return static_cast<uint8_t>(i % 4); }
    uint8_t GetCharacterCount() override { return kWorlds; }
    const char* GetCharacterName(uint32_t i) override
    {
        return i < m_characters.size() ? m_characters[i].c_str() : nullptr;
    }
    // Character i lives on world i, so every world has exactly one character.
    const char* GetCharacterWorldName(uint32_t i) override { return GetWorldName(i); }
    uint8_t GetCharacterStatus(uint32_t i) override { return i < m_characters.size() ? static_cast<uint8_t>(i % 8) : 7; }
    bool IsAdmin() override { return false; }

    std::vector<std::string> m_worlds, m_characters;
};

// Serves as both the parent window and the panel's source of the mediator; the event, sound and
// page hooks do nothing, so they add no work to the timing.
class COwner : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    explicit COwner(CBenchMediator* mediatorP) : m_mediatorP(mediatorP), m_observer(nullptr, nullptr, nullptr) {}
    void OnEvent(int, bool) override {}
    IZQLoginMediator* GetMediator() override { return m_mediatorP; }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_observer; }
    void PumpNetwork() override {}
    void PlayInterfaceSound(int) override {}
    void OpenPage(const char*) override {}

    CBenchMediator* m_mediatorP;
    CZQLoginObserver_PassThrough m_observer;
};

// Keeps the fastest round, since interruptions by other work can only lengthen one. With no rounds
// it would return the starting 1e9.
template <class F>
double BestMs(F run, int rounds)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r)
    {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The world list's fill and sort (CServer_List::Fill and SortAndShow) over 400 rows (200 worlds,\n"
        "each with one character and a free slot) read from a mediator, against inserting the same 400\n"
        "rows with their texts and item data into the bare list control, unsorted, in the same run. Goal:\n"
        "at most 15 ms a fill and sort. The ratio ours / baseline is the last line.",
        {{"ROUNDS", nullptr, "rounds each side; the best counts (default 50)"}});
    const int rounds = static_cast<int>(args.Integer("ROUNDS", 50, 1));
    InstallLauncherResources();
    CZQRecordingBackend backend;
    // Declared after the backend it points to, so it is destroyed first.
    CZQScopedUIBackend scope(&backend);
    // A store of its own, with a remembered world the fill looks for.
    const zqtesting::CTempFolder scratch("bench_serverlist");
    const std::string registry = scratch / "registry";
    SetRegistryFile(registry);
    // Written after the store is switched, so it lands in the scratch file. No generated world has
    // this name: w * 7919 first ends in 500 at w = 500, beyond the 200 made here.
    RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\", "Last_WorldName",
                        "World500");

    CBenchMediator mediator;
    COwner owner(&mediator);
    CServer_List list;
    // The owner is created first because the list takes it as its parent; if that fails, the list
    // is not attempted.
    if (!owner.Create("Bench", ZQRect::FromSize(0, 0, 500, 420)) || !list.Create(12, 48, 477, 232, &owner))
    {
        std::fprintf(stderr, "the list could not be made\n");
        return 1;
    }
    const double ours = BestMs(
        [&] {
            list.Fill();
            list.SortAndShow();
        },
        rounds);
    // Read after the last timed round, whose rows stay in the list and feed the baseline.
    const int rows = list.GetListView().GetItemCount();

    // The baseline: the same rows, texts and data straight into a bare control.
    std::vector<SServerRow> copy;
    // Copied by value outside the timing, so the baseline pays for no mediator reads or row
    // building. The copies are in displayed order, already sorted.
    for (int i = 0; i < rows; ++i)
        copy.push_back(*list.DisplayedRow(i));
    CZQListView bare;
    bare.Create(&owner, ZQRect::FromSize(12, 48, 477, 232));
    // The four widths add up to the control's 477.
    bare.InsertColumn(0, "Server Name", ZQ_LVCFMT_LEFT, 150);
    bare.InsertColumn(1, "Character", ZQ_LVCFMT_CENTER, 150);
    bare.InsertColumn(2, "Status", ZQ_LVCFMT_CENTER, 100);
    bare.InsertColumn(3, "Load", ZQ_LVCFMT_CENTER, 77);
    const double baseline = BestMs(
        [&] {
            // Clearing is part of the timed work; without it each round would append to the rows
            // of the one before.
            bare.DeleteAllItems();
            for (const SServerRow& row : copy)
            {
                // Inserting at the current count appends, and the returned index addresses the
                // remaining columns and the item data.
                int item = bare.InsertItem(bare.GetItemCount(), row.m_worldName, row.m_pvp ? 0 : -1);
                bare.SetItemText(item, 1, row.m_characterName);
                bare.SetItemText(item, 2, row.m_statusText);
                bare.SetItemText(item, 3, row.m_loadText);
                bare.SetItemData(item, MakeServerItemData(row.m_worldIndex, row.m_characterIndex));
            }
        },
        rounds);
    // Both child controls go before the window that is their parent.
    bare.DestroyWindow();
    list.DestroyWindow();
    owner.DestroyWindow();
    SetRegistryFile("");
    std::remove(registry.c_str());

    std::printf("rows: %d, best of %d rounds\n", rows, rounds);
    std::printf("baseline (bare list control, unsorted inserts): %.3f ms\n", baseline);
    // Exactly 15 ms counts as met, and a miss changes only this text, as the exit code stays 0.
    std::printf("CServer_List Fill + SortAndShow: %.3f ms (goal <= 15 ms: %s)\n", ours, ours <= 15.0 ? "met" : "missed");
    // A baseline of 0 prints 0.00 instead of dividing by zero; 6 ms against 2 ms would print 3.00.
    std::printf("ratio ours / baseline: %.2f\n", baseline > 0 ? ours / baseline : 0.0);
    return 0;
}
