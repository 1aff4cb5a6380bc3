#include "libzqtcp/zqtcphelperstreamparser.h"

#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

CZQHelperStreamParser::~CZQHelperStreamParser()
{
    if (m_CurrentBufferP)
        m_CurrentBufferP->Release();
    if (m_CurrentOpP)
        m_CurrentOpP->Destroy();
}

void CZQHelperStreamParser::Init() { StartNewOperation(); }

void CZQHelperStreamParser::SetCurrentBuffer(CZQTCPBuffer* bufferP, uint32_t index)
{
    if (bufferP != m_CurrentBufferP) {
        if (bufferP)
            bufferP->AddRef();
        if (m_CurrentBufferP)
            m_CurrentBufferP->Release();
        m_CurrentBufferP = bufferP;
    }
    m_CurrentIndex = index;
}

void CZQHelperStreamParser::AddBuffer(CZQTCPBuffer* bufferP)
{
    if (!bufferP || bufferP->GetDataSize() == 0 || !m_CurrentOpP)
        return;
    m_CurrentOpP->AppendBuffer(bufferP);
    const uint32_t index = m_CurrentOpP->GetBufferCount() - 1;
    // With nothing held the new buffer is where the working pointer starts, even when an earlier
    // buffer (say one that ended with a length prefix) is still the current one.
    if (!m_CurrentBufferP || m_BytesRemaining == 0)
        SetCurrentBuffer(bufferP, index);
    if (m_BytesRemaining == 0)
        m_WorkingP = bufferP->GetData();
    m_BytesRemaining += bufferP->GetDataSize();
}

void CZQHelperStreamParser::AdvanceWorkingPointer(uint32_t n, bool canGoPastEnd)
{
    (void)canGoPastEnd;
    if (n > m_BytesRemaining)
        n = m_BytesRemaining;
    if (n == 0 || !m_CurrentBufferP || !m_WorkingP)
        return;

    uint8_t* endP = m_CurrentBufferP->GetData() + m_CurrentBufferP->GetDataSize();
    uint32_t avail = uint32_t(endP - m_WorkingP);
    uint32_t left = n;
    const uint32_t remainingAfter = m_BytesRemaining - n;
    while (left >= avail) {
        left -= avail;
        // At the end of this buffer: move on only when bytes remain beyond it.
        CZQTCPBuffer* nextP = remainingAfter > 0 ? m_CurrentOpP->GetBuffer(m_CurrentIndex + 1) : nullptr;
        if (!nextP) {
            m_WorkingP = endP;
            left = 0;
            break;
        }
        SetCurrentBuffer(nextP, m_CurrentIndex + 1);
        m_WorkingP = nextP->GetData();
        endP = m_WorkingP + nextP->GetDataSize();
        avail = nextP->GetDataSize();
        if (left == 0)
            break;
    }
    m_WorkingP += left;

    m_BytesRemaining = remainingAfter;
    m_BytesConsumed += n;
    if (m_BytesRemaining == 0)
        m_WorkingP = nullptr;
}

CZQTCPReadOperation* CZQHelperStreamParser::TakeOperation()
{
    CZQTCPReadOperation* opP = m_CurrentOpP;
    StartNewOperation();
    return opP;
}

void CZQHelperStreamParser::StartNewOperation()
{
    CZQTCPReadOperation* previousP = m_CurrentOpP;
    m_CurrentOpP = CreateReadOperation();
    m_BytesConsumed = 0;

    if (m_BytesRemaining == 0 || !previousP || !m_CurrentOpP) {
        SetCurrentBuffer(nullptr, 0);
        if (!m_CurrentOpP) {
            // No operation to hold them: the bytes still held cannot be kept.
            m_WorkingP = nullptr;
            m_BytesRemaining = 0;
        }
        return;
    }
    // Every buffer from the one holding the working pointer on carries over to the new operation.
    for (uint32_t i = m_CurrentIndex; i < previousP->GetBufferCount(); ++i)
        m_CurrentOpP->AppendBuffer(previousP->GetBuffer(i));
    SetCurrentBuffer(m_CurrentBufferP, 0);
    m_CurrentOpP->SetMessageStart(m_WorkingP);
}
