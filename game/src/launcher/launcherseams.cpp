// Stand-ins for the parts the start-up calls before they exist. Each is weak, so the real one
// replaces it once it is linked in; each logs that it is not built yet and never claims success.
#include "launcher/launcherseams.h"

#include "libzqbase/outputredir.h"

#define LAUNCHER_SEAM __attribute__((weak))

namespace {

void NotBuilt(const char* whatP)
{
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "%s: not built yet\n", whatP);
}

} // namespace

LAUNCHER_SEAM void SetCrashDumpPrefix(const char*)
{
    NotBuilt("SetCrashDumpPrefix()");
}

LAUNCHER_SEAM void CrashReport_SetParams(const char*, const char*, const char*, const char*, bool)
{
    NotBuilt("CrashReport_SetParams()");
}

LAUNCHER_SEAM long CrashExceptionFilter(void*)
{
    // No dump is written: let the system handle the crash.
    return 0;
}

LAUNCHER_SEAM bool InstallCrashHandler(ZQCrashFilter, int)
{
    NotBuilt("InstallCrashHandler()");
    return false;
}

LAUNCHER_SEAM void AddCrashDumpCompanionFile(const char*)
{
    NotBuilt("AddCrashDumpCompanionFile()");
}

LAUNCHER_SEAM void CleanupStackDumpSymbols()
{
}

LAUNCHER_SEAM CZQTCPEngine* CreateLauncherTCPEngine()
{
    NotBuilt("CZQThreadPerClientTCPEngine");
    return nullptr;
}

LAUNCHER_SEAM void DeleteLauncherTCPEngine(CZQTCPEngine*)
{
}

LAUNCHER_SEAM int InitLoginMediator(IZQLoginMediator*, CZQTCPEngine*)
{
    NotBuilt("IZQLoginMediator::Init()");
    return 1;
}

LAUNCHER_SEAM void TermLoginMediator(IZQLoginMediator*)
{
}

LAUNCHER_SEAM bool RunLauncherUI(CLauncherApp*)
{
    NotBuilt("RunLauncherUI()");
    return false;
}

LAUNCHER_SEAM void RunGameClient(CLauncherApp*)
{
    NotBuilt("CLauncherApp::RunGameClient()");
}

LAUNCHER_SEAM void MediatorSetClientPatched(IZQLoginMediator*)
{
    NotBuilt("IZQLoginMediator::SetClientPatched()");
}

LAUNCHER_SEAM void MediatorSetLauncherVersion(IZQLoginMediator*, const uint32_t*)
{
    NotBuilt("IZQLoginMediator::SetLauncherVersion()");
}

LAUNCHER_SEAM void MediatorSetClientVersion(IZQLoginMediator*, const uint32_t*)
{
    NotBuilt("IZQLoginMediator::SetClientVersion()");
}
