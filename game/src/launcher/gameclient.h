// The game-client start after Play: the settings auto-detection when the start-up decided it, the
// diagnostic report when missing, then cres.dll and client.dll loaded into this process and the
// client run on the main thread with the engine, the login mediator and the player's selection.
// Each failure shows one message (strings 172 to 176); the exit step follows in any case.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/modules/zqmodule.h"

class CLauncherApp;
class IZQLoginMediator;
class IZQLoginObserver;
class IZQTCPEngine;

// The four functions of client.dll.
using InitClientDLLFn = int (*)(int wordCount, char** words, void* clientModuleP, void* resourceModuleP,
                                IZQTCPEngine* engineP, IZQLoginMediator* mediatorP, unsigned selection,
                                bool quickLogin);
using RunClientDLLFn = int (*)();
using TermClientDLLFn = int (*)();
using ErrorClientDLLFn = const char* (*)();

// The selection the client gets: world index in bits 0-23, the low 8 bits of the character index
// in bits 24-31 (the new-character row, -1, is 255).
uint32_t MakeClientSelection(int worldIndex, int characterIndex);

class CGameClientStart
{
public:
    CGameClientStart(CLauncherApp& app, IZQTCPEngine* engineP, IZQLoginMediator* mediatorP)
        : m_App(app), m_EngineP(engineP), m_MediatorP(mediatorP)
    {
    }

    // The whole start, up to (not including) the exit step.
    void Run();

    bool LoadResourceLibrary();
    // On failure shows the system's text, then string 172.
    bool LoadClientLibrary();
    // Binds the four functions and runs Init, Run and Term. True after a run that got to Term.
    bool RunGameClient();
    // Frees client.dll unless a failed Init or Run may have left its threads running; the
    // mediator's hooks into it are cleared first, and the login observers it registered and left
    // behind are removed (the exit step's events must not reach a client that has ended).
    void FreeClientLibrary();
    void FreeResourceLibrary();

    // Whether the client's functions returned (Init or Run failed: the library is kept).
    bool KeepClientLoaded() const { return m_KeepClientLoaded; }

private:
    void RemoveClientObservers();

    CLauncherApp& m_App;
    IZQTCPEngine* m_EngineP;
    IZQLoginMediator* m_MediatorP;
    bool m_KeepClientLoaded = false;
    // The mediator's observers before the client was handed the mediator.
    bool m_ObserversTaken = false;
    std::vector<IZQLoginObserver*> m_ObserversBefore;
};
