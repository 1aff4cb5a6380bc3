// Calls from the start-up into parts of the system that are built elsewhere: the TCP engine and
// the login mediator, the user-interface thread and the game client. Until a part exists, its
// entry here logs that it is not built yet and reports failure (or does nothing where the
// start-up has no failure road for it).
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/crashreport.h"
#include "libzqkernel/zqcrashdump.h"

class CLauncherApp;
class IZQTCPEngine;
class IZQLoginMediator;
class IZQLoginObserver;

// The launcher's TCP engine: a thread-per-client engine with no completed-operation queue threads.
// Null when it cannot be made.
IZQTCPEngine* CreateLauncherTCPEngine();
void DeleteLauncherTCPEngine(IZQTCPEngine* engineP);
// IZQLoginMediator::Init(engine); a result below 1 is success.
int InitLoginMediator(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP);
// At exit, in this order: the mediator closes its links and each close is waited for (while the
// engine still runs), the engine is deleted (its workers stop), then the mediator is terminated.
void DisconnectLoginMediator(IZQLoginMediator* mediatorP, IZQTCPEngine* engineP);
void TermLoginMediator(IZQLoginMediator* mediatorP);
// The observers registered with the mediator now (none for a mediator that cannot say).
std::vector<IZQLoginObserver*> GetLoginObservers(IZQLoginMediator* mediatorP);

// Runs the user-interface thread until it ends; true when the player chose to play. A window that
// cannot be shown ends with string 113 and a failure exit status.
bool RunLauncherUI(CLauncherApp* appP);
// At exit: the GUI thread ends (message boxes of the game-client start still have it until then).
void EndLauncherUI();
// The game-client start after Play (settings auto-detection, diagnostic report, libraries, run):
// CGameClientStart with the launcher's engine and mediator. A client library that handed us its
// interface database (SetMasterDatabase) must be let go with DetachMasterDatabase before it is
// unloaded.
void RunGameClient(CLauncherApp* appP);
// The settings auto-detection dialog, run modally on the main thread before the game starts.
void RunSettingsAutoDetection();
// Writes the default diagnostic report when its file does not exist.
void EnsureDxDiagReport();
// Writes the default diagnostic report (the settings auto-detection's worker does, every time).
void WriteDefaultDxDiagReport();

// The patch workers' calls into the login mediator: IZQLoginMediator::SetClientPatched, and
// SetLauncherVersion and SetClientVersion with the address of a packed version. Any thread may call
// them (the workers and the patch library's download worker do); a null mediator is ignored.
void MediatorSetClientPatched(IZQLoginMediator* mediatorP);
void MediatorSetLauncherVersion(IZQLoginMediator* mediatorP, const uint32_t* versionP);
void MediatorSetClientVersion(IZQLoginMediator* mediatorP, const uint32_t* versionP);
