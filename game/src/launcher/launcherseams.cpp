// The calls the start-up makes into other parts. Each is weak, so a test program (or a part built
// later) can put its own in its place; those whose part does not exist yet log that it is not
// built and never claim success.
#include "launcher/launcherseams.h"

#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

#define LAUNCHER_SEAM __attribute__((weak))

namespace {

void NotBuilt(const char* whatP)
{
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "%s: not built yet\n", whatP);
}

} // namespace

LAUNCHER_SEAM void RunGameClient(CLauncherApp*)
{
    NotBuilt("CLauncherApp::RunGameClient()");
}

// ---- networking and the login mediator ---------------------------------------------------------
// Real, but weak like the rest, so test programs can put stand-ins in their place.

LAUNCHER_SEAM IZQTCPEngine* CreateLauncherTCPEngine()
{
    // One worker thread per connection; the user-interface thread pumps the completed operations.
    return new CZQThreadPerClientTCPEngine(0);
}

LAUNCHER_SEAM void DeleteLauncherTCPEngine(IZQTCPEngine* engineP) { delete engineP; }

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
    if (mediatorP)
        mediatorP->Term();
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
