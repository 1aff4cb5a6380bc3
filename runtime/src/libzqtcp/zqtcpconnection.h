// CZQTCPConnection: a stream connection whose received bytes go through a stream parser, each
// complete message becoming a read operation on the engine's completed-operation queue.
#pragma once

#include "libzqtcp/zqipsocket.h"

class CZQHelperStreamParser;

class CZQTCPConnection : public CZQIPSocket
{
public:
    // Takes ownership of the parser.
    CZQTCPConnection(IZQTCPEngine* engineP, CZQHelperStreamParser* parserP);
    ~CZQTCPConnection() override;

    bool IsConnectionOriented() override { return true; }
    // Worker thread: parses the buffer and queues every complete message. A corrupted stream or a
    // parser failure closes the connection (abortive).
    void OnReceive(CZQTCPBuffer* bufferP) override;
    // Streams receive no datagrams: nothing is kept.
    void OnRecvFrom(CZQTCPBuffer* bufferP, const CZQIPAddress& from, ZQRESULT result) override;
    // A new address first closes the connection as it stands; the outcome arrives as operations.
    virtual void Connect(const CZQIPAddress& address);
    // The engine's SendBuffer for this connection; what became of the data
    // (IZQTCPEngine::GetLastSendResult).
    virtual ZQRESULT Send(void* dataP, uint32_t length, int bufferAction);

    CZQHelperStreamParser* GetParser() const { return m_ParserP; }

private:
    CZQHelperStreamParser* m_ParserP;
};
