// CMessageConnection: a TCP connection that carries messages. Sent packets go out as frames,
// received frames are assembled into packets, checked (routed header, message id), passed through
// the packet-processing agenda and handed to the subclass's Dispatch on the thread that dispatches
// the engine's operations.
#pragma once

#include <cstdint>

#include "libzqbase/consolevar.h"
#include "libzqkernel/zqcriticalsection.h"
#include "libzqtcp/zqtcpconnection.h"

class CZQPacket;
class CZQMessageObj;
class CStreamPacketModule;
class CZQStreamPacketProcessor;
class CZQTCPReadOperation;

extern CConsoleInt g_LogMessagesSentVar;
extern CConsoleInt g_LogMessagesReceivedVar;
extern CConsoleInt g_MessageSizeLimitVar;

// A message's name for log lines; may return null.
using MessageNameFn = const char* (*)(CZQPacket* packetP, bool headered);

// Process-wide values for headered messages: the local LKAIP (network order) and LKAProcId that
// sent messages carry, and the name function of headered messages (none by default).
void ZQSetLocalLKA(uint32_t lkaipNetworkOrder, uint16_t procId);
void ZQSetHeaderedMessageNameFn(MessageNameFn fn);

class CMessageConnection : public CZQTCPConnection
{
public:
    // A waitable connection can be waited on for its connect outcome (WaitForConnect).
    CMessageConnection(IZQTCPEngine* engineP, bool waitable);
    ~CMessageConnection() override;

    bool OnOperationCompleted(CZQTCPOperation* opP) override;
    void Connect(const CZQIPAddress& address) override;

    // The virtual operations this class adds, in their fixed order.
    // SendPacket's result for the record's packet.
    virtual ZQRESULT SendMessage(CZQMessageObj* messageP);
    // Sends from any one thread at a time; the packet stays the caller's. ZQ_OK when its frame was
    // written or queued; ZQ_ERROR when the agenda discarded it; else why the connection dropped it.
    virtual ZQRESULT SendPacket(CZQPacket* packetP);
    // True when the subclass took the message (a handler in a chain passes on what it refuses).
    virtual bool Dispatch(CZQPacket* packetP) = 0;
    virtual void OnRouteError(CZQPacket* packetP) { (void)packetP; }
    virtual void OnTimeout(CZQPacket* packetP) { (void)packetP; }
    virtual void OnPacketReceived(CZQPacket* packetP) { (void)packetP; }
    virtual void OnPacketSent(CZQPacket* packetP) { (void)packetP; }
    // Blocks until the outcome of the connect in progress, or the close of the connection, has been
    // dispatched; returns at once when the connection is not waitable or no connect was started.
    // Never on the dispatching thread.
    virtual void WaitForConnect();

    void SetHeaderless(bool headerless, MessageNameFn nameFn);
    bool IsHeaderless() const { return m_Headerless; }
    // Takes ownership of the module.
    void AddPacketModule(CStreamPacketModule* moduleP);
    CZQStreamPacketProcessor* GetAgenda() const { return m_AgendaP; }
    // The packet's frame into the send queue (copied), then OnPacketSent; what the connection made
    // of the frame.
    ZQRESULT WritePacket(CZQPacket* packetP);

    // The id at the body's start (behind the header when the packet has one); 0 when the packet
    // is too short for it.
    static uint16_t GetMessageId(CZQPacket* packetP);
    static uint16_t GetHeaderedMessageId(CZQPacket* packetP);
    static void LogUnhandledOp(CZQTCPOperation* opP);

private:
    // The received message as a packet (with its reference), or null.
    CZQPacket* AssemblePacket(CZQTCPReadOperation* opP);
    void HandleRead(CZQTCPReadOperation* opP);
    const char* HeaderlessName(CZQPacket* packetP) const;
    void Settle(bool closed);

    MessageNameFn m_NameFn = nullptr;
    CZQStreamPacketProcessor* m_AgendaP = nullptr;
    bool m_Headerless = false;
    CZQSysCondition* m_ConnectWaiterP = nullptr;
    CZQSysCondition* m_CloseWaiterP = nullptr;
    // Guarded by the connect waiter's lock: no connect is in progress, or its outcome or the close
    // has been dispatched.
    bool m_Settled = true;
};
