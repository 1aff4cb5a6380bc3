// The calls the start-up makes into other parts. Each is weak, so a test program can put its own
// in its place.
#include "launcher/launcherseams.h"

#include "launcher/autosetdlg.h"
#include "launcher/gameclient.h"
#include "launcher/launcherapp.h"

#include "libzqbase/outputredir.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

#include <unistd.h>

#define LAUNCHER_SEAM __attribute__((weak))

LAUNCHER_SEAM void RunGameClient(CLauncherApp* appP)
{
    CGameClientStart(*appP, g_LauncherEngineP, g_LauncherLoginMediatorP).Run();
}

LAUNCHER_SEAM void RunSettingsAutoDetection()
{
    CAutoSetDlg().Run();
}

LAUNCHER_SEAM void EnsureDxDiagReport()
{
    if (access(g_CCRDxDiagVar.GetValue(), F_OK) != 0)
        WriteDefaultDxDiagReport();
}

LAUNCHER_SEAM void WriteDefaultDxDiagReport()
{
    if (!WriteDxDiagReport(nullptr))
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "WriteDxDiagReport(): %s could not be written\n",
                     g_CCRDxDiagVar.GetValue());
}

// ---- networking and the login mediator ---------------------------------------------------------
// Real, but weak like the rest, so test programs can put stand-ins in their place.

LAUNCHER_SEAM IZQTCPEngine* CreateLauncherTCPEngine()
{
    // One worker thread per connection; the user-interface thread pumps the completed operations.
    return new CZQThreadPerClientTCPEngine(0);
}

LAUNCHER_SEAM void DeleteLauncherTCPEngine(IZQTCPEngine* engineP)
{
    delete engineP;
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncherApp::StopNetworking(): TCP engine deleted\n");
}

LAUNCHER_SEAM int InitLoginMediator(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP)
{
    if (!mediatorP)
        return ZQ_ERROR;
    const ZQRESULT result = mediatorP->Init(engineP);
    if (ZQ_FAILED(result))
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "IZQLoginMediator::Init() failed: %s\n", ZQResultName(result));
    return result;
}

LAUNCHER_SEAM void DisconnectLoginMediator(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP)
{
    if (!mediatorP || !mediatorP->IsInitialized())
        return;
    // Each close is waited for up to 5 seconds, the engine pumped meanwhile.
    if (mediatorP->DisconnectAuthServer())
    {
        CZQEvilBlockingLoginObserver waiter(engineP, 5.0f);
        waiter.WaitForEvent(ZQLOGINEVENT_AUTHDISCONNECTED, false);
    }
    if (mediatorP->DisconnectMarginServer())
    {
        CZQEvilBlockingLoginObserver waiter(engineP, 5.0f);
        waiter.WaitForEvent(ZQLOGINEVENT_MARGINDISCONNECTED, false);
    }
}

LAUNCHER_SEAM void TermLoginMediator(IZQLoginMediator* mediatorP)
{
    if (!mediatorP)
        return;
    mediatorP->Term();
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncherApp::StopNetworking(): login mediator terminated\n");
}

LAUNCHER_SEAM std::vector<IZQLoginObserver*> GetLoginObservers(IZQLoginMediator* mediatorP)
{
    if (auto* implP = dynamic_cast<CZQLoginMediator*>(mediatorP))
        return implP->GetObservers();
    return {};
}

LAUNCHER_SEAM void MediatorSetClientPatched(IZQLoginMediator* mediatorP)
{
    if (mediatorP)
        mediatorP->SetClientPatched();
}

LAUNCHER_SEAM void MediatorSetLauncherVersion(IZQLoginMediator* mediatorP, const uint32_t* versionP)
{
    if (mediatorP)
        mediatorP->SetLauncherVersion(versionP);
}

LAUNCHER_SEAM void MediatorSetClientVersion(IZQLoginMediator* mediatorP, const uint32_t* versionP)
{
    if (mediatorP)
        mediatorP->SetClientVersion(versionP);
}
