// The launcher's window for a benchmark: no patch workers, no helper dialog and no quit, so the
// benchmark moves it from state to state itself.
#pragma once

#include "launcher/launcherwnd.h"

namespace zqbench {

class CQuietLauncher : public CLauncher
{
public:
    using CLauncher::CLauncher;

protected:
    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
    bool RunHelperDialog() override { return false; }
    void PostQuit() override {}
};

} // namespace zqbench
