/*
 * Runs packets through chains of module helpers, one chain for reading and one for writing, each
 * ending in a terminal that stores what reaches it as the result. AddModule puts read helpers at
 * the front and write helpers at the back, so after adding A and then B a read starts at B and a
 * write at A. The processor owns its modules, and the caller owns a reference to each packet it
 * gets back.
 */
#include "libzqtcp/zqstreampktproc.h"

#include "libzqnet/packet/zqpacket.h"

CStreamPacketModule::~CStreamPacketModule()
{
    if (m_ReadHelperP)
        m_ReadHelperP->Destroy(false);
    if (m_WriteHelperP)
        m_WriteHelperP->Destroy(false);
}

void CStreamPacketModule::Destroy(bool keep)
{
    if (m_ReadHelperP)
        m_ReadHelperP->Destroy(false);
    if (m_WriteHelperP)
        m_WriteHelperP->Destroy(false);
    // Cleared because the delete below runs the destructor, which would otherwise destroy the
    // helpers a second time.
    m_ReadHelperP = nullptr;
    m_WriteHelperP = nullptr;
    m_NextP = nullptr;
    m_OwnerP = nullptr;
    if (!keep)
        delete this;
}

void CZQStreamPacketProcessor::TerminalHelper::Process(CZQPacket* packetP)
{
    // The new reference is taken before the old one is released, in case both are the same packet.
    if (packetP)
        packetP->AddRef();
    if (*m_ResultPP)
        (*m_ResultPP)->Release();
    *m_ResultPP = packetP;
}

CZQStreamPacketProcessor::CZQStreamPacketProcessor(CZQTCPConnection* ownerP)
    : m_OwnerP(ownerP), m_ReadTerminal("Agenda read helper", &m_ReadResultP),
      m_WriteTerminal("Agenda write helper", &m_WriteResultP), m_ReadHeadP(&m_ReadTerminal)
{
}

CZQStreamPacketProcessor::~CZQStreamPacketProcessor() { RemoveAllModules(); }

uint16_t CZQStreamPacketProcessor::AddModule(CStreamPacketModule* moduleP)
{
    if (!moduleP)
        return m_ModuleCount;
    CStreamPacketHelper* readP = moduleP->GetReadHelper();
    CStreamPacketHelper* writeP = moduleP->GetWriteHelper();
    // A module with neither helper is destroyed at once, so the caller must not use it after the
    // call.
    if (!readP && !writeP) {
        moduleP->Destroy(false);
        return m_ModuleCount;
    }
    moduleP->SetNext(m_ModulesP);
    m_ModulesP = moduleP;
    if (readP) {
        readP->SetNext(m_ReadHeadP);
        m_ReadHeadP = readP;
    }
    if (writeP) {
        writeP->SetNext(&m_WriteTerminal);
        if (m_WriteTailP)
            m_WriteTailP->SetNext(writeP);
        else
            m_WriteHeadP = writeP;
        m_WriteTailP = writeP;
    }
    moduleP->SetOwner(m_OwnerP);
    return ++m_ModuleCount;
}

CZQPacket* CZQStreamPacketProcessor::TakeResult(CZQPacket*& resultP)
{
    CZQPacket* packetP = resultP;
    resultP = nullptr;
    return packetP;
}

void CZQStreamPacketProcessor::DropResult(CZQPacket*& resultP)
{
    if (resultP)
        resultP->Release();
    resultP = nullptr;
}

CZQPacket* CZQStreamPacketProcessor::ProcessRead(CZQPacket* packetP)
{
    // Starting from an empty slot means a packet that never reaches the terminal gives null, not
    // the previous result.
    DropResult(m_ReadResultP);
    m_ReadHeadP->Process(packetP);
    return TakeResult(m_ReadResultP);
}

CZQPacket* CZQStreamPacketProcessor::ProcessWrite(CZQPacket* packetP)
{
    if (!m_WriteHeadP) {
        // The extra reference lets the caller release the result the same way with or without
        // write modules; packetP must not be null here.
        packetP->AddRef();
        return packetP;
    }
    DropResult(m_WriteResultP);
    m_WriteHeadP->Process(packetP);
    return TakeResult(m_WriteResultP);
}

uint16_t CZQStreamPacketProcessor::RemoveAllModules()
{
    uint16_t removed = 0;
    while (m_ModulesP) {
        CStreamPacketModule* moduleP = m_ModulesP;
        // The next module is read first, as Destroy clears the link and deletes the module.
        m_ModulesP = moduleP->GetNext();
        moduleP->Destroy(false);
        ++removed;
    }
    DropResult(m_ReadResultP);
    DropResult(m_WriteResultP);
    // The chains still point at helpers that are gone; the reset lets packets pass straight
    // through until modules are added again.
    m_WriteHeadP = nullptr;
    m_WriteTailP = nullptr;
    m_ReadHeadP = &m_ReadTerminal;
    m_ModuleCount = 0;
    return removed;
}
