#include "launcher/gameclient.h"

#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherstrings.h"
#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqkernel/zqcrashdump.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace {

const char kClientLibrary[] = "client.dll";
const char kResourceLibrary[] = "cres.dll";

enum : uint32_t
{
    IDS_CLIENT_NOTLOADED = 172,
    IDS_CLIENT_NOTINITIALIZED = 173,
    IDS_CLIENT_NOTSETUP = 174,
    IDS_CLIENT_RUNFAILED = 175,
    IDS_CLIENT_BADTERM = 176,
};

std::string ClientErrorText(ErrorClientDLLFn errorFn)
{
    const char* textP = errorFn ? errorFn() : nullptr;
    return textP ? textP : "";
}

} // namespace

uint32_t MakeClientSelection(int worldIndex, int characterIndex)
{
    return (static_cast<uint32_t>(worldIndex) & 0x00FFFFFFu) | (static_cast<uint32_t>(characterIndex & 0xFF) << 24);
}

bool CGameClientStart::LoadResourceLibrary()
{
    m_App.m_cresModuleP = ZQLoadModule("", kResourceLibrary);
    if (!m_App.m_cresModuleP)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CLauncherApp::LoadResourceLibrary(): %s\n",
                     ZQModuleLastError().c_str());
    return m_App.m_cresModuleP != nullptr;
}

bool CGameClientStart::LoadClientLibrary()
{
    m_App.m_clientModuleP = ZQLoadModule("", kClientLibrary);
    if (m_App.m_clientModuleP)
        return true;
    // The system's own text first, then ours.
    ShowLauncherMessage(ZQModuleLastError().c_str());
    ShowLauncherMessage(FormatLauncherString(IDS_CLIENT_NOTLOADED, kClientLibrary).c_str());
    return false;
}

bool CGameClientStart::RunGameClient()
{
    ZQMODULE clientP = m_App.m_clientModuleP;
    auto initFn = reinterpret_cast<InitClientDLLFn>(ZQGetModuleExport(clientP, "InitClientDLL"));
    auto runFn = reinterpret_cast<RunClientDLLFn>(ZQGetModuleExport(clientP, "RunClientDLL"));
    auto termFn = reinterpret_cast<TermClientDLLFn>(ZQGetModuleExport(clientP, "TermClientDLL"));
    auto errorFn = reinterpret_cast<ErrorClientDLLFn>(ZQGetModuleExport(clientP, "ErrorClientDLL"));
    if (!initFn || !runFn || !termFn || !errorFn)
    {
        ShowLauncherMessage(FormatLauncherString(IDS_CLIENT_NOTINITIALIZED, kClientLibrary).c_str());
        return false;
    }

    const uint32_t selection = MakeClientSelection(m_App.m_selectedWorld, m_App.m_selectedCharacter);
    m_ObserversBefore = GetLoginObservers(m_MediatorP);
    m_ObserversTaken = true;
    // From here on the client runs on our threads: an exit() of its own must end the process at
    // once, statics built during the login included.
    SetQuickExit(true);
    if (initFn(m_App.GetClientArgumentCount(), const_cast<char**>(m_App.GetClientArguments()), clientP,
               m_App.m_cresModuleP, m_EngineP, m_MediatorP, selection, g_LauncherStart.m_quickLogin) <= 0)
    {
        // Threads the client started may still run its code: it stays loaded until we end.
        m_KeepClientLoaded = true;
        ShowLauncherMessage(
            FormatLauncherString(IDS_CLIENT_NOTSETUP, kClientLibrary, ClientErrorText(errorFn).c_str()).c_str());
        return false;
    }
    if (runFn() <= 0)
    {
        m_KeepClientLoaded = true;
        ShowLauncherMessage(
            FormatLauncherString(IDS_CLIENT_RUNFAILED, kClientLibrary, ClientErrorText(errorFn).c_str()).c_str());
        return false;
    }

    // A crash while the process shuts down writes no dump and starts no upload unless asked for.
    if (!g_EnableShutdownCrashDumpsVar.GetValue())
    {
        g_EnableCrashDumpingVar.SetValue(false);
        g_EnableCrashDumpUploadsVar.SetValue(false);
    }
    if (termFn() <= 0)
        ShowLauncherMessage(FormatLauncherString(IDS_CLIENT_BADTERM, kClientLibrary).c_str());
    return true;
}

void CGameClientStart::FreeClientLibrary()
{
    if (!m_App.m_clientModuleP)
        return;
    // The mediator must not call into a client that has ended: its hooks go first, then the
    // observers it registered and left behind (their code may be unloaded, their objects freed).
    if (m_MediatorP)
    {
        m_MediatorP->SetClientHooks(nullptr, nullptr, nullptr);
        RemoveClientObservers();
    }
    if (m_KeepClientLoaded)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
                     "CLauncherApp::FreeClientLibrary(): %s stays loaded after its failure until the launcher ends\n",
                     kClientLibrary);
        return;
    }
    // A client that handed us its interface database takes it along when it goes.
    DetachMasterDatabase();
    ZQFreeModule(m_App.m_clientModuleP);
    m_App.m_clientModuleP = nullptr;
}

void CGameClientStart::RemoveClientObservers()
{
    if (!m_ObserversTaken)
        return;
    int removed = 0;
    for (IZQLoginObserver* observerP : GetLoginObservers(m_MediatorP))
        if (std::find(m_ObserversBefore.begin(), m_ObserversBefore.end(), observerP) == m_ObserversBefore.end())
            removed += m_MediatorP->RemoveObserver(observerP) == 0;
    if (removed)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR,
                     "CLauncherApp::FreeClientLibrary(): %s left %d login observer%s registered; removed\n",
                     kClientLibrary, removed, removed == 1 ? "" : "s");
    m_ObserversTaken = false;
    m_ObserversBefore.clear();
}

void CGameClientStart::FreeResourceLibrary()
{
    // A client kept loaded may still use its resources.
    if (!m_App.m_cresModuleP || m_App.m_clientModuleP)
        return;
    ZQFreeModule(m_App.m_cresModuleP);
    m_App.m_cresModuleP = nullptr;
}

void CGameClientStart::Run()
{
    if (g_LauncherStart.m_runSettingsAutoDetection)
        RunSettingsAutoDetection();
    EnsureDxDiagReport();
    if (!LoadResourceLibrary())
        return;
    if (LoadClientLibrary())
    {
        RunGameClient();
        FreeClientLibrary();
    }
    FreeResourceLibrary();
}
