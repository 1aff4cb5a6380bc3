// The login state machine: 20 state objects, one current. Each decides what happens when it is
// entered, when a connection event or a message arrives for it, and when the operator login client
// reports progress. The game client holds states through the mediator, so the order of the
// virtual operations of CZQLoginState is fixed.
#pragma once

#include <cstdint>

class CZQLoginMediator;
class CZQPacket;
class CZQTCPOperation;

enum EZQLoginStateId : int
{
    ZQLOGINSTATE_IDLE = 0,
    ZQLOGINSTATE_AUTHCONNECTPENDING = 1,
    ZQLOGINSTATE_AUTHENTICATEPENDING = 2,
    ZQLOGINSTATE_AUTHENTICATED = 3,
    ZQLOGINSTATE_MARGINCONNECTPENDING = 4,
    ZQLOGINSTATE_CERTIFICATECHECK = 5,
    ZQLOGINSTATE_MARGINHANDSHAKEPENDING = 6,
    ZQLOGINSTATE_DELETECHARACTERPENDING = 7,
    ZQLOGINSTATE_LOADCHARACTERPENDING = 8,
    ZQLOGINSTATE_UDPSESSIONPENDING = 9,
    ZQLOGINSTATE_CLAIMNAMEPENDING = 10,
    ZQLOGINSTATE_CREATECHARACTERPENDING = 11,
    ZQLOGINSTATE_READYTOPLAY = 12,
    ZQLOGINSTATE_FAILOVERPENDING = 13,
    ZQLOGINSTATE_WORLDLISTPENDING = 14,
    ZQLOGINSTATE_PELLDOCKCONNECTPENDING = 15,
    ZQLOGINSTATE_PELLDOCKLOGINPENDING = 16,
    ZQLOGINSTATE_PELLDOCKSTEP = 17,
    ZQLOGINSTATE_PELLDOCKPLAYPENDING = 18,
    ZQLOGINSTATE_PELLDOCKNEWPIN = 19,
    ZQLOGINSTATE_COUNT = 20,
};

class CZQLoginState
{
public:
    CZQLoginState(CZQLoginMediator& mediator, int id) : m_Mediator(mediator), m_Id(id) {}

    // Virtual operations in their fixed order.
    virtual bool OnAuthConnectionEvent(CZQTCPOperation* opP);
    virtual bool OnMarginConnectionEvent(CZQTCPOperation* opP);
    virtual void OnEnter(CZQLoginState* previousP);
    virtual void OnExit(CZQLoginState* nextP) { (void)nextP; }
    virtual bool AuthMessageDispatch(CZQPacket* packetP);
    virtual bool MarginMessageDispatch(CZQPacket* packetP);
    virtual int GetStateId() { return m_Id; }
    virtual void OnPelldockEvent(int kind) { (void)kind; }
    virtual bool IsPending() { return true; }
    virtual ~CZQLoginState() = default;

    CZQLoginState* GetRequestingState() const { return m_RequestingP; }

protected:
    CZQLoginMediator& m_Mediator;
    const int m_Id;
    // Where to return once this state's work is done.
    CZQLoginState* m_RequestingP = nullptr;
};

// Builds the 20 states of the table (the caller owns them).
void ZQCreateLoginStates(CZQLoginMediator& mediator, CZQLoginState* statesPP[ZQLOGINSTATE_COUNT]);
