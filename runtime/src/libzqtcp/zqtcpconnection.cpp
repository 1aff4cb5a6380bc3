/*
 * Feeds received buffers to the stream parser, queues each message it completes on the engine, and
 * hands connects and sends to the engine. The parser keeps unfinished bytes between calls, so
 * buffers must arrive in stream order, one call at a time.
 */
#include "libzqtcp/zqtcpconnection.h"

#include "libzqbase/outputredir.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcphelperstreamparser.h"
#include "libzqtcp/zqtcpoperation.h"

CZQTCPConnection::CZQTCPConnection(IZQTCPEngine* engineP, CZQHelperStreamParser* parserP)
    : CZQIPSocket(engineP), m_ParserP(parserP)
{
}

CZQTCPConnection::~CZQTCPConnection() { delete m_ParserP; }

void CZQTCPConnection::OnReceive(CZQTCPBuffer* bufferP)
{
    // Keeps the buffer alive through the whole loop, whatever the parser does with its own
    // reference.
    bufferP->AddRef();
    CZQTCPReadOperation* opP = nullptr;
    ZQRESULT r = m_ParserP->Parse(bufferP, &opP);
    // One buffer can complete several messages: with two and a half in it, the loop queues two and
    // the half stays with the parser.
    while (r == ZQ_OK) {
        m_EngineP->PushCompletedOp(opP, this, false);
        opP = nullptr;
        r = m_ParserP->Parse(nullptr, &opP);
    }
    if (r == ZQTCP_STREAMCORRUPTED) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQTCPConnection::OnReceive(): Stream corrupted on connection to %d.%d.%d.%d:%d!  Closing connection!\n",
               ZQ_IPADDR_ARGS(m_RemoteAddress));
        // Messages queued before the bad bytes stay queued and are still dispatched.
        Disconnect(false);
    } else if (r != ZQTCP_NEEDMOREDATA && ZQ_FAILED(r)) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MAJOR,
               "CZQTCPConnection::OnReceive(): An unrecoverable error (%s) occurred on connection to %d.%d.%d.%d:%d!  "
               "Closing connection!\n",
               ZQResultName(r), ZQ_IPADDR_ARGS(m_RemoteAddress));
        Disconnect(false);
    }
    bufferP->Release();
}

void CZQTCPConnection::OnRecvFrom(CZQTCPBuffer* bufferP, const CZQIPAddress& from, ZQRESULT result)
{
    // The worker keeps its own reference and releases it after this call.
    (void)bufferP;
    (void)from;
    (void)result;
}

void CZQTCPConnection::Connect(const CZQIPAddress& address)
{
    SetRemoteAddress(address);
    m_EngineP->Connect(this);
}

ZQRESULT CZQTCPConnection::Send(void* dataP, uint32_t length, int bufferAction)
{
    // An engine that says nothing about the send has taken it.
    IZQTCPEngine::SetLastSendResult(ZQ_OK);
    m_EngineP->SendBuffer(dataP, length, this, bufferAction);
    // SendBuffer returns nothing, so its verdict is read here, before another send replaces it.
    return IZQTCPEngine::GetLastSendResult();
}
