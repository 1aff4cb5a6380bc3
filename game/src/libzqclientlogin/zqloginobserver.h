// Login observers: the login reports its progress as numbered events and errors, delivered to
// every registered observer on the thread that pumps the TCP engine's completed operations.
// The numbers are an interface: the launcher's windows and the game client act on them.
#pragma once

#include <cstdint>

#include "libzqbase/zqresult.h"

class IZQTCPEngine;
class IZQLoginMediator;

enum ZQLoginEvent : int
{
    ZQLOGINEVENT_AUTHCONNECTED = 0,
    ZQLOGINEVENT_AUTHDISCONNECTED = 1,
    ZQLOGINEVENT_AUTHENTICATED = 5,
    ZQLOGINEVENT_LISTSRECEIVED = 6,
    ZQLOGINEVENT_DELETECHARACTERSENT = 7,
    ZQLOGINEVENT_CHARACTERDELETED = 8,
    ZQLOGINEVENT_LOADCHARACTERSENT = 9,
    ZQLOGINEVENT_CHARACTERLOADED = 11,
    ZQLOGINEVENT_MARGINCONNECTED = 14,
    ZQLOGINEVENT_MARGINDISCONNECTED = 15,
    ZQLOGINEVENT_CERTIFICATEVALID = 16,
    ZQLOGINEVENT_MARGINCONNECTSENT = 17,
    ZQLOGINEVENT_MARGINSESSIONREADY = 18,
    ZQLOGINEVENT_CLAIMNAMESENT = 19,
    ZQLOGINEVENT_NAMECLAIMED = 20,
    ZQLOGINEVENT_CREATECHARACTERSENT = 21,
    ZQLOGINEVENT_CHARACTERCREATED = 22,
    ZQLOGINEVENT_UDPSESSIONREQUESTED = 23,
    ZQLOGINEVENT_UDPSESSIONESTABLISHED = 24,
    ZQLOGINEVENT_FAILOVERSENT = 25,
    ZQLOGINEVENT_FAILOVERDONE = 26,
    ZQLOGINEVENT_WORLDLISTREQUESTSENT = 27,
    ZQLOGINEVENT_WORLDLISTUPDATED = 28,
    ZQLOGINEVENT_WORLDLISTUNCHANGED = 29,
    ZQLOGINEVENT_PELLDOCKCONNECTED = 31,
    ZQLOGINEVENT_PLAYREQUESTSENT = 32,
    ZQLOGINEVENT_PLAYGRANTED = 33,
};

enum ZQLoginError : int
{
    ZQLOGINERROR_AUTHCONNECTFAILED = 0,
    ZQLOGINERROR_AUTHCONNECTIONLOST = 1,
    ZQLOGINERROR_AUTHENTICATIONFAILED = 2,
    ZQLOGINERROR_LOGINREJECTED = 4,
    ZQLOGINERROR_MARGINCONNECTFAILED = 6,
    ZQLOGINERROR_MARGINCONNECTIONLOST = 7,
    ZQLOGINERROR_SESSIONREFUSED = 8,
    ZQLOGINERROR_DELETECHARACTERFAILED = 9,
    ZQLOGINERROR_LOADCHARACTERFAILED = 10,
    ZQLOGINERROR_CLAIMNAMEFAILED = 11,
    ZQLOGINERROR_CREATECHARACTERFAILED = 12,
    ZQLOGINERROR_UDPSESSIONFAILED = 13,
    ZQLOGINERROR_FAILOVERFAILED = 14,
    ZQLOGINERROR_CERTVERIFYFAILED = 15,
};

// "ZQLOGINEVENT_..." / "ZQLOGINERROR_..." for a number; null for one that is not used.
const char* ZQLoginEventName(int event);
const char* ZQLoginErrorName(int error);

class IZQLoginObserver
{
public:
    // The game client holds observers too: the two operations are the whole table (there is no
    // virtual destructor).
    virtual void OnLoginEvent(int event) = 0;
    virtual void OnLoginError(int error) = 0;

    // Runs the engine's completed operations (the login's events come out of them).
    ZQRESULT RunNetworkQueue();

    IZQTCPEngine* m_EngineP = nullptr;

protected:
    explicit IZQLoginObserver(IZQTCPEngine* engineP = nullptr) : m_EngineP(engineP) {}
    ~IZQLoginObserver() = default;
};

using ZQLoginObserverCallback = void (*)(int isError, int event, int error, void* userP);

class CZQLoginObserver_PassThrough : public IZQLoginObserver
{
public:
    CZQLoginObserver_PassThrough(IZQTCPEngine* engineP, ZQLoginObserverCallback callback, void* userP)
        : IZQLoginObserver(engineP), m_Callback(callback), m_UserP(userP)
    {
    }
    void OnLoginEvent(int event) override;
    void OnLoginError(int error) override;

private:
    ZQLoginObserverCallback m_Callback;
    void* m_UserP;
};

// Waits for one event while pumping the engine; any error ends the wait.
class CZQEvilBlockingLoginObserver : public IZQLoginObserver
{
public:
    CZQEvilBlockingLoginObserver(IZQTCPEngine* engineP, float timeoutSeconds)
        : IZQLoginObserver(engineP), m_TimeoutSeconds(timeoutSeconds)
    {
    }
    void OnLoginEvent(int event) override;
    void OnLoginError(int error) override;

    // 0 when the event came; the mediator's last result after an error; ZQLO_SERVERREQUESTTIMEDOUT
    // when the time ran out.
    ZQRESULT WaitForEvent(int event, bool logPumps);
    int GetLastError() const { return m_LastError; }

private:
    float m_TimeoutSeconds;
    int m_AwaitedEvent = -1;
    bool m_Waiting = false;
    ZQRESULT m_Result = ZQ_OK;
    int m_LastError = -1;
};

// The mediator the observers report to: the one bound to "IZQLoginMediator.Default".
IZQLoginMediator* ZQObserverMediator();
