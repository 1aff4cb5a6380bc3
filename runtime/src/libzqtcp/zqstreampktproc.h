// The packet-processing agenda of a message connection: an ordered chain of modules, each with an
// optional helper for received packets and one for packets being sent. Received packets pass the
// read helpers from the newest module to the oldest, sent packets the write helpers from the
// oldest to the newest, so the module added last is the one nearest the wire.
#pragma once

#include <cstdint>

class CZQPacket;
class CZQTCPConnection;

class CStreamPacketHelper
{
public:
    explicit CStreamPacketHelper(const char* nameP) : m_NameP(nameP) {}
    virtual ~CStreamPacketHelper() = default;
    CStreamPacketHelper(const CStreamPacketHelper&) = delete;
    CStreamPacketHelper& operator=(const CStreamPacketHelper&) = delete;

    // The virtual operations in their fixed order.
    virtual void Destroy(bool keep)
    {
        m_NextP = nullptr;
        if (!keep)
            delete this;
    }
    virtual const char* GetName() { return m_NameP; }
    // Does the helper's work and hands a packet, or null for a discarded one, to the next helper.
    // The packet stays the caller's: a helper that keeps it or makes a new one holds its own
    // reference.
    virtual void Process(CZQPacket* packetP) = 0;
    // Kept for its place; the agenda never calls it.
    virtual void Reserved() {}

    CStreamPacketHelper* GetNext() const { return m_NextP; }
    void SetNext(CStreamPacketHelper* nextP) { m_NextP = nextP; }

protected:
    void Forward(CZQPacket* packetP)
    {
        if (m_NextP)
            m_NextP->Process(packetP);
    }

    CStreamPacketHelper* m_NextP = nullptr;
    const char* m_NameP;
};

class CStreamPacketModule
{
public:
    // Takes ownership of both helpers (either may be null).
    CStreamPacketModule(CStreamPacketHelper* readHelperP, CStreamPacketHelper* writeHelperP)
        : m_ReadHelperP(readHelperP), m_WriteHelperP(writeHelperP)
    {
    }
    virtual ~CStreamPacketModule();
    CStreamPacketModule(const CStreamPacketModule&) = delete;
    CStreamPacketModule& operator=(const CStreamPacketModule&) = delete;

    // Destroys both helpers and clears the links; the module itself is deleted unless keep is set.
    virtual void Destroy(bool keep);
    virtual const char* GetName() { return "CStreamPacketModule"; }

    CStreamPacketHelper* GetReadHelper() const { return m_ReadHelperP; }
    CStreamPacketHelper* GetWriteHelper() const { return m_WriteHelperP; }
    CStreamPacketModule* GetNext() const { return m_NextP; }
    void SetNext(CStreamPacketModule* nextP) { m_NextP = nextP; }
    CZQTCPConnection* GetOwner() const { return m_OwnerP; }
    void SetOwner(CZQTCPConnection* ownerP) { m_OwnerP = ownerP; }

private:
    CStreamPacketHelper* m_ReadHelperP;
    CStreamPacketHelper* m_WriteHelperP;
    CStreamPacketModule* m_NextP = nullptr;
    CZQTCPConnection* m_OwnerP = nullptr;
};

class CZQStreamPacketProcessor
{
public:
    explicit CZQStreamPacketProcessor(CZQTCPConnection* ownerP);
    ~CZQStreamPacketProcessor();
    CZQStreamPacketProcessor(const CZQStreamPacketProcessor&) = delete;
    CZQStreamPacketProcessor& operator=(const CZQStreamPacketProcessor&) = delete;

    // Takes ownership; a module with neither helper is destroyed at once. The new count.
    uint16_t AddModule(CStreamPacketModule* moduleP);
    // What comes out of the chain, with a reference for the caller; null when a helper discarded
    // the packet. Without write helpers ProcessWrite gives back the packet itself.
    CZQPacket* ProcessRead(CZQPacket* packetP);
    CZQPacket* ProcessWrite(CZQPacket* packetP);
    // Destroys every module; the number destroyed.
    uint16_t RemoveAllModules();

    uint16_t GetModuleCount() const { return m_ModuleCount; }

private:
    // The end of a chain: keeps what reaches it.
    class TerminalHelper : public CStreamPacketHelper
    {
    public:
        TerminalHelper(const char* nameP, CZQPacket** resultPP) : CStreamPacketHelper(nameP), m_ResultPP(resultPP) {}
        void Process(CZQPacket* packetP) override;

    private:
        CZQPacket** m_ResultPP;
    };

    static CZQPacket* TakeResult(CZQPacket*& resultP);
    static void DropResult(CZQPacket*& resultP);

    CZQTCPConnection* m_OwnerP;
    CStreamPacketModule* m_ModulesP = nullptr;
    CZQPacket* m_ReadResultP = nullptr;
    TerminalHelper m_ReadTerminal;
    CZQPacket* m_WriteResultP = nullptr;
    TerminalHelper m_WriteTerminal;
    CStreamPacketHelper* m_ReadHeadP;
    CStreamPacketHelper* m_WriteHeadP = nullptr;
    CStreamPacketHelper* m_WriteTailP = nullptr;
    uint16_t m_ModuleCount = 0;
};
