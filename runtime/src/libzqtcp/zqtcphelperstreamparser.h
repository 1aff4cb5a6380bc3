// CZQHelperStreamParser: the base of the parsers that cut a connection's received byte stream into
// messages without copying. It keeps the bytes not yet consumed as a chain of receive buffers held
// by the read operation being filled, and a working pointer that walks across that chain.
#pragma once

#include <cstdint>

#include "libzqbase/zqresult.h"

class CZQTCPBuffer;
class CZQTCPReadOperation;

class CZQHelperStreamParser
{
public:
    CZQHelperStreamParser() = default;
    virtual ~CZQHelperStreamParser();
    CZQHelperStreamParser(const CZQHelperStreamParser&) = delete;
    CZQHelperStreamParser& operator=(const CZQHelperStreamParser&) = delete;

    // Called with each new buffer, then with null until it stops returning ZQ_OK; ZQ_OK hands out
    // one complete message in *opPP, which then belongs to the caller.
    virtual ZQRESULT Parse(CZQTCPBuffer* bufferP, CZQTCPReadOperation** opPP) = 0;
    // Kept for its place among the virtual operations; nothing here calls it.
    virtual void Reserved() {}
    // Begins the read operation for the next message, carrying over the bytes still held.
    virtual void StartNewOperation();
    virtual CZQTCPReadOperation* CreateReadOperation() = 0;

    // Consumes n bytes (at most the bytes held).
    void AdvanceWorkingPointer(uint32_t n, bool canGoPastEnd = true);

    uint8_t* GetWorkingPointer() const { return m_WorkingP; }
    uint32_t GetBytesRemaining() const { return m_BytesRemaining; }
    uint32_t GetBytesConsumed() const { return m_BytesConsumed; }
    CZQTCPBuffer* GetCurrentBuffer() const { return m_CurrentBufferP; }
    CZQTCPReadOperation* GetCurrentOperation() const { return m_CurrentOpP; }

protected:
    // Derived constructors call this once their CreateReadOperation can run.
    void Init();
    // Appends a received buffer to the chain (a buffer of size 0 is ignored).
    void AddBuffer(CZQTCPBuffer* bufferP);
    // Hands out the current operation and starts the next one.
    CZQTCPReadOperation* TakeOperation();

    CZQTCPBuffer* m_CurrentBufferP = nullptr; // holds a reference
    uint8_t* m_WorkingP = nullptr;
    uint32_t m_BytesRemaining = 0;
    uint32_t m_BytesConsumed = 0;
    CZQTCPReadOperation* m_CurrentOpP = nullptr;
    // Position of the current buffer among the current operation's buffers.
    uint32_t m_CurrentIndex = 0;

private:
    void SetCurrentBuffer(CZQTCPBuffer* bufferP, uint32_t index);
};
