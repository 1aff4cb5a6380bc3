// An engine without sockets: sends go nowhere and connections never open; only its
// completed-operation queue works. For tests that need an engine behind a connection or an observer.
#pragma once

#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqtcpoperation.h"

class CNullEngine : public IZQTCPEngine
{
public:
    CNullEngine() : IZQTCPEngine(0) {}
    ZQRESULT MonitorPort(uint16_t, IZQTCPListener*, uint32_t) override { return ZQ_UNSUPPORTED; }
    ZQRESULT UDPMonitorPort(uint16_t, CZQIPSocket*, uint32_t) override { return ZQ_UNSUPPORTED; }
    ZQRESULT Disconnect(CZQIPSocket*) override { return ZQ_OK; }
    ZQRESULT UnmonitorPort(uint16_t, IZQTCPListener**, uint32_t) override { return ZQ_UNSUPPORTED; }
    void Connect(CZQIPSocket*) override {}
    bool Close(CZQIPSocket*, bool) override { return true; }
    void SendBuffer(void*, uint32_t, CZQIPSocket*, int) override {}
    void SendBufferTo(void*, uint32_t, const CZQIPAddress&, CZQIPSocket*, int) override {}

    // Takes back, undispatched, what a test queued.
    void DrainQueue()
    {
        CZQTCPOperation* opP = nullptr;
        CZQIPSocket* connectionP = nullptr;
        while (PopCompletedOp(&opP, &connectionP, false) == ZQ_OK && opP)
            opP->Destroy();
    }
};
