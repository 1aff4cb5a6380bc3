// client.dll: a stand-in for the outside game client. The launcher loads it after Play and hands it
// the command-line words, both module handles, the TCP engine, the login mediator and the
// selection. It plays the game's part of the login: it checks what it was handed, calls the
// mediator's operations and proves each by an answer only that slot gives, connects to the chosen
// world, loads the character, opens the UDP session through its own hook and transport objects,
// waits for a margin message forwarded to its hook, and writes what it saw to client-standin.log
// in the working directory, one line per fact.
//
// It fails on request: the words "+ClientStandIn" and a mode among its arguments:
//   fail-init   InitClientDLL answers 0          fail-run    RunClientDLL answers 0
//   fail-term   TermClientDLL answers 0          crash-term  TermClientDLL faults
//   no-run      RunClientDLL returns at once with success (no margin side)
//   keep-observer  TermClientDLL leaves its login observer registered with the mediator
//   exit-run    RunClientDLL plays the margin side, then ends the process with exit(42)
// Otherwise, as the game ends, it opens a session on the world again and leaves that link open.
#include "outside/gameclient/clientinterfaces.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#define CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum ELoginEvent
{
    EVENT_MARGINSESSIONREADY = 18,
    EVENT_CHARACTERLOADED = 11,
    EVENT_UDPSESSIONREQUESTED = 23,
    EVENT_UDPSESSIONESTABLISHED = 24,
};

// A distinctive value handed out by the hook object and the transport, seen again in what the
// mediator passes along.
constexpr uint32_t kSessionValueA = 0xC11E0A01u;
constexpr uint32_t kSessionValueB = 0xC11E0B02u;

struct SClientState
{
    IZQTCPEngine* m_EngineP = nullptr;
    IZQLoginMediator* m_MediatorP = nullptr;
    uint32_t m_World = 0;
    uint32_t m_Character = 0;
    std::string m_Mode;
    std::string m_Error;
    int m_LastEvent = -1;
    int m_LastError = -1;
    bool m_SawEvent[64] = {};
    int m_ForwardedId = -1;
    bool m_ObserverAdded = false;
};
SClientState s_State;

void Note(const char* formatP, ...) __attribute__((format(printf, 1, 2)));

// Destroyed by exit()'s ordinary teardown, which the launcher's quick exit skips: in exit-run it
// leaves a mark where that teardown ran. Made after s_State, so destroyed before it.
struct SStaticTeardownWitness
{
    ~SStaticTeardownWitness()
    {
        if (s_State.m_Mode == "exit-run")
            Note("static teardown");
    }
};
SStaticTeardownWitness s_TeardownWitness;

void Note(const char* formatP, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* formatP, ...)
{
    FILE* fileP = fopen("client-standin.log", "a");
    if (!fileP)
        return;
    va_list args;
    va_start(args, formatP);
    vfprintf(fileP, formatP, args);
    va_end(args);
    fputc('\n', fileP);
    fclose(fileP);
}

class CClientObserver : public IZQLoginObserver
{
public:
    void OnLoginEvent(int event) override
    {
        Note("event %d", event);
        s_State.m_LastEvent = event;
        if (event >= 0 && event < 64)
            s_State.m_SawEvent[event] = true;
        if (event == EVENT_UDPSESSIONREQUESTED)
        {
            // Only while the request is out (state 9) does the session information exist.
            ZQUDPSessionInfo info{};
            const int32_t result = s_State.m_MediatorP->GetUDPSessionInfo(&info, 7, 9);  // 96
            Note("slot96 %d id=%llu a=%u b=%u", result, static_cast<unsigned long long>(info.GlobalCharacterId),
                 info.ValueA, info.ValueB);
        }
    }
    void OnLoginError(int error) override
    {
        Note("error %d result=0x%x", error, static_cast<unsigned>(s_State.m_MediatorP->GetLastResult()));  // 91
        s_State.m_LastError = error;
    }
};
CClientObserver s_Observer;

class CClientHook : public IZQClientMarginHook
{
public:
    int OnMarginMessage(uint16_t messageId, void*) override
    {
        Note("hook4 message=%u", messageId);
        s_State.m_ForwardedId = messageId;
        return 0;
    }
    void GetUDPSessionValues(uint32_t* firstP, uint32_t* secondP) override
    {
        Note("hook15");
        *firstP = kSessionValueA;
        *secondP = kSessionValueB;
    }
};
CClientHook s_Hook;
SClientHookHolder s_HookHolder = {&s_Hook, nullptr};

class CClientTransportInfo : public IZQClientTransportInfo
{
public:
    bool ReusesSessions() override
    {
        Note("info13");
        return false;
    }
};
CClientTransportInfo s_TransportInfo;

class CClientTransport : public IZQClientTransport
{
public:
    int32_t OpenSession(int32_t) override { return 1; }
    void CloseSession(int32_t) override {}
    int32_t RequestSessionOn(int32_t, const gameclient::SIPAddress&, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int32_t RequestSession(const gameclient::SIPAddress& address, uint32_t first, uint32_t second,
                           uint32_t failoverValue) override
    {
        // The address record: family (2 bytes), port in network order, the IPv4 address.
        Note("transport11 %u.%u.%u.%u:%u values=%s failover=%u", address.Bytes[4], address.Bytes[5], address.Bytes[6],
             address.Bytes[7], (address.Bytes[2] << 8) | address.Bytes[3],
             first == kSessionValueA && second == kSessionValueB ? "hook" : "other", failoverValue);
        // The request is out: 0 or less.
        return 0;
    }
    IZQClientTransportInfo* GetInfo() override
    {
        Note("transport18");
        return &s_TransportInfo;
    }
};
CClientTransport s_Transport;

class CClientHookValue : public IZQClientHookValue
{
public:
    gameclient::SGuid GetGobFileGuid() override
    {
        Note("value8");
        return gameclient::SGuid{0xC11E0000u, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    }
};
CClientHookValue s_Value;

bool Fail(const char* textP)
{
    s_State.m_Error = textP;
    Note("fail %s", textP);
    return false;
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the launcher's engine queue on this thread, as the game's main loop does, until done()
// holds, an error arrives or the time is up.
template <class F>
bool PumpUntil(F done, double seconds)
{
    const double until = Now() + seconds;
    const int errorsBefore = s_State.m_LastError;
    while (Now() < until)
    {
        const int32_t result = s_State.m_EngineP->RunCompletedOperationQueue();
        if (result != 0)
            Note("pump %d", result);
        if (done())
            return true;
        if (s_State.m_LastError != errorsBefore)
            return false;
        usleep(2000);
    }
    return false;
}

// The handle the loader gave this library: a second open of our own file without loading.
bool IsOwnHandle(void* handleP)
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&IsOwnHandle), &info) || !info.dli_fname)
        return false;
    void* selfP = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!selfP)
        return false;
    dlclose(selfP);
    return selfP == handleP;
}

bool ProveTables(IZQTCPEngine* engineP, IZQLoginMediator* mediatorP)
{
    Note("slot1 %s", mediatorP->GetImplName());
    Note("slot5 %d", mediatorP->IsInitialized() ? 1 : 0);
    Note("slot24 %s", mediatorP->GetAccountName());
    const unsigned worlds = mediatorP->GetWorldCount();  // 63
    const char* worldP = mediatorP->GetWorldName(s_State.m_World);  // 64
    Note("slot63 %u slot64 %s", worlds, worldP ? worldP : "(none)");
    const unsigned characters = mediatorP->GetCharacterCount();  // 55
    const char* characterP = s_State.m_Character < 100 ? mediatorP->GetCharacterName(s_State.m_Character) : nullptr;
    Note("slot55 %u slot56 %s", characters, characterP ? characterP : "(none)");
    Note("slot58 %u", mediatorP->GetCharacterStatus(100));  // 7 for an empty place
    // The engine's fixed answers.
    uint32_t first = 0xFFFFFFFFu, second = 0xFFFFFFFFu;
    engineP->QueryCounters(nullptr, &first, &second);
    Note("engine11 %d engine12 %u %u", engineP->QueryFlag(nullptr) ? 1 : 0, first, second);
    Note("pump %d", engineP->RunCompletedOperationQueue());

    Note("slot89 %d", mediatorP->AddObserver(&s_Observer));
    s_State.m_ObserverAdded = true;
    mediatorP->SetClientHooks(&s_HookHolder, &s_Transport, &s_Value);  // 74
    Note("slot75 %s slot76 %s", mediatorP->GetClientHooks() == &s_HookHolder ? "holder" : "other",
         mediatorP->GetClientHookValue() == &s_Value ? "value" : "other");
    return worldP != nullptr;
}

bool PlayMarginSide()
{
    IZQLoginMediator* mediatorP = s_State.m_MediatorP;
    mediatorP->ConnectToWorld(s_State.m_World);  // 72
    if (!PumpUntil([] { return s_State.m_SawEvent[EVENT_MARGINSESSIONREADY]; }, 30))
        return Fail("no session on the world");
    Note("slot84 %d", mediatorP->HasMarginConnection() ? 1 : 0);

    ZQLoadCharacterParams params{};
    params.CharacterIndex = s_State.m_Character;
    for (int i = 0; i < 11; ++i)
        memset(params.Digests[i], 0xA0 + i, sizeof params.Digests[i]);
    mediatorP->LoadCharacter(&params);  // 60
    if (!PumpUntil([] { return s_State.m_SawEvent[EVENT_UDPSESSIONESTABLISHED]; }, 30))
        return Fail("the character did not load");
    Note("slot16 %u", mediatorP->GetSelectedCharacterIndex());
    ZQLoadedCharacter* loadedP = mediatorP->GetLoadedCharacter();  // 62
    Note("slot62 name=%s constant=%u id=%u", loadedP->Name, loadedP->Constant, loadedP->CharacterID);
    uint16_t size = 0;
    const void* dataP = mediatorP->GetCharacterData3(&size);  // 43
    Note("slot32 %d slot43 %u", mediatorP->HasCharacterData3() ? 1 : 0, dataP ? size : 0u);

    // The world talks to the game now: the next margin message reaches our hook.
    if (!PumpUntil([] { return s_State.m_ForwardedId >= 0; }, 10))
        return Fail("no margin message reached the game");
    // The player heads for the world again as the game ends: the launcher finds that link open
    // when it exits, and must close it.
    s_State.m_SawEvent[EVENT_MARGINSESSIONREADY] = false;
    mediatorP->ConnectToWorld(s_State.m_World);
    if (!PumpUntil([] { return s_State.m_SawEvent[EVENT_MARGINSESSIONREADY]; }, 30))
        return Fail("no second session on the world");
    Note("slot72 again");
    return true;
}

} // namespace

CLIENT_EXPORT int InitClientDLL(int wordCount, char** words, void* clientModuleP, void* resourceModuleP,
                                IZQTCPEngine* engineP, IZQLoginMediator* mediatorP, unsigned selection,
                                bool quickLogin)
{
    s_State = SClientState();
    s_State.m_EngineP = engineP;
    s_State.m_MediatorP = mediatorP;
    s_State.m_World = selection & 0x00FFFFFFu;
    s_State.m_Character = selection >> 24;
    for (int i = 0; i + 1 < wordCount; ++i)
        if (words[i] && strcmp(words[i], "+ClientStandIn") == 0 && words[i + 1])
            s_State.m_Mode = words[i + 1];
    const char* programP = wordCount > 0 && words[0] ? strrchr(words[0], '/') : nullptr;
    Note("init words=%d program=%s selection=0x%08x quick=%d", wordCount,
         programP ? programP + 1 : (wordCount > 0 && words[0] ? words[0] : ""), selection, quickLogin ? 1 : 0);
    for (int i = 1; i < wordCount; ++i)
        Note("word %s", words[i] ? words[i] : "(null)");

    Note("client-module %s", IsOwnHandle(clientModuleP) ? "self" : "other");
    auto tagFn = resourceModuleP ? reinterpret_cast<const char* (*)()>(dlsym(resourceModuleP, "ResourceStandInTag"))
                                 : nullptr;
    Note("resource-module %s", tagFn ? tagFn() : "(none)");
    if (!engineP || !mediatorP)
        return Fail("no engine or no mediator"), 0;
    if (s_State.m_Mode == "fail-init")
        return Fail("asked to fail in InitClientDLL"), 0;
    ProveTables(engineP, mediatorP);
    return 1;
}

CLIENT_EXPORT int RunClientDLL()
{
    Note("run");
    if (s_State.m_Mode == "fail-run")
        return Fail("asked to fail in RunClientDLL"), 0;
    if (s_State.m_Mode == "no-run")
        return 1;
    const bool played = PlayMarginSide();
    if (s_State.m_Mode == "exit-run")
    {
        // As a game may end: straight out of the process, its links and the engine still live.
        Note("exit 42");
        exit(42);
    }
    return played ? 1 : 0;
}

CLIENT_EXPORT int TermClientDLL()
{
    Note("term");
    if (s_State.m_ObserverAdded && s_State.m_Mode != "keep-observer")
    {
        Note("slot90 %d", s_State.m_MediatorP->RemoveObserver(&s_Observer));
        s_State.m_ObserverAdded = false;
    }
    if (s_State.m_Mode == "crash-term")
    {
        Note("crash");
        volatile int* nothingP = nullptr;
        *nothingP = 1;
    }
    return s_State.m_Mode == "fail-term" ? 0 : 1;
}

#ifndef ZQ_CLIENT_WITHOUT_ERROR_EXPORT
CLIENT_EXPORT const char* ErrorClientDLL()
{
    return s_State.m_Error.empty() ? nullptr : s_State.m_Error.c_str();
}
#endif
