// The order of the virtual operations of the networking classes that the game client holds or
// implements: each operation sits at its design position, so reordering or inserting one fails.
#include <gtest/gtest.h>

#include <type_traits>

#include "libzqbase/zqvirtualslot.h"
#include "libzqmessaging/messageconnection.h"
#include "libzqmessaging/variablelengthprefixedtcpstreamparser.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqstreampktproc.h"
#include "libzqtcp/zqtcpconnection.h"
#include "libzqtcp/zqtcphelperstreamparser.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace {

// The member is turned into text for the failure message, and EXPECT rather than ASSERT lets one
// run list each operation that has moved.
#define EXPECT_SLOT(member, position) EXPECT_EQ(ZQVirtualSlot(&member), position) << #member

TEST(InterfaceSlots, TCPEngine)
{
    // The virtual destructor fills the first two entries of the table, 0 and 1, so the first
    // operation is at 2. Without it the positions below would shift down by two.
    static_assert(std::has_virtual_destructor_v<IZQTCPEngine>);
    EXPECT_SLOT(IZQTCPEngine::MonitorPort, 2);
    EXPECT_SLOT(IZQTCPEngine::UDPMonitorPort, 3);
    EXPECT_SLOT(IZQTCPEngine::UDPMonitorAnyPort, 4);
    EXPECT_SLOT(IZQTCPEngine::Disconnect, 5);
    EXPECT_SLOT(IZQTCPEngine::UnmonitorPort, 6);
    EXPECT_SLOT(IZQTCPEngine::Connect, 7);
    EXPECT_SLOT(IZQTCPEngine::Close, 8);
    EXPECT_SLOT(IZQTCPEngine::SendBuffer, 9);
    EXPECT_SLOT(IZQTCPEngine::SendBufferTo, 10);
    EXPECT_SLOT(IZQTCPEngine::QueryFlag, 11);
    EXPECT_SLOT(IZQTCPEngine::QueryCounters, 12);
    EXPECT_SLOT(IZQTCPEngine::CleanupConnection, 13);
    // The engine the client is handed adds nothing in front of them.
    EXPECT_SLOT(CZQThreadPerClientTCPEngine::CleanupConnection, 13);
}

TEST(InterfaceSlots, Listener)
{
    // No destructor: its two operations are the whole table.
    static_assert(!std::has_virtual_destructor_v<IZQTCPListener>);
    // With no destructor in front, counting starts at 0 here instead of 2.
    EXPECT_SLOT(IZQTCPListener::OnConnectionRequest, 0);
    EXPECT_SLOT(IZQTCPListener::CreateConnection, 1);
}

TEST(InterfaceSlots, Connections)
{
    // The connection classes share one run of positions: the socket has 2 to 7, the TCP connection
    // goes on with 8 and 9, and the message connection continues from 10. An operation inserted in
    // an earlier class pushes back the positions of the later ones.
    static_assert(std::has_virtual_destructor_v<CZQIPSocket>);
    EXPECT_SLOT(CZQIPSocket::Destroy, 2);
    EXPECT_SLOT(CZQIPSocket::IsConnectionOriented, 3);
    EXPECT_SLOT(CZQIPSocket::Disconnect, 4);
    EXPECT_SLOT(CZQIPSocket::OnOperationCompleted, 5);
    EXPECT_SLOT(CZQIPSocket::OnReceive, 6);
    EXPECT_SLOT(CZQIPSocket::OnRecvFrom, 7);
    EXPECT_SLOT(CZQTCPConnection::Connect, 8);
    EXPECT_SLOT(CZQTCPConnection::Send, 9);

    // An override keeps the position of the operation it replaces, so these four must give the
    // same numbers as in the classes above.
    EXPECT_SLOT(CMessageConnection::Destroy, 2);
    EXPECT_SLOT(CMessageConnection::OnOperationCompleted, 5);
    EXPECT_SLOT(CMessageConnection::Connect, 8);
    EXPECT_SLOT(CMessageConnection::Send, 9);
    // The message connection's own operations follow Send without a gap.
    EXPECT_SLOT(CMessageConnection::SendMessage, 10);
    EXPECT_SLOT(CMessageConnection::SendPacket, 11);
    EXPECT_SLOT(CMessageConnection::Dispatch, 12);
    EXPECT_SLOT(CMessageConnection::OnRouteError, 13);
    EXPECT_SLOT(CMessageConnection::OnTimeout, 14);
    EXPECT_SLOT(CMessageConnection::OnPacketReceived, 15);
    EXPECT_SLOT(CMessageConnection::OnPacketSent, 16);
    EXPECT_SLOT(CMessageConnection::WaitForConnect, 17);
}

TEST(InterfaceSlots, OperationsAndPackets)
{
    static_assert(std::has_virtual_destructor_v<CZQTCPOperation>);
    EXPECT_SLOT(CZQTCPOperation::Destroy, 2);
    // A read operation must keep Destroy at the position where a caller that holds only a
    // CZQTCPOperation looks for it.
    EXPECT_SLOT(CZQTCPReadOperation::Destroy, 2);

    static_assert(std::has_virtual_destructor_v<CZQPacket>);
    EXPECT_SLOT(CZQPacket::AddRef, 2);
    EXPECT_SLOT(CZQPacket::Release, 3);
    EXPECT_SLOT(CZQPacket::DeleteThis, 4);
    EXPECT_SLOT(CZQPacket::ResetRefCount, 5);
    EXPECT_SLOT(CZQPacket::SetRefCount, 6);
    EXPECT_SLOT(CZQPacket::AddLength, 7);
    // The data block has the first six.
    EXPECT_SLOT(CZQPacketData::AddRef, 2);
    EXPECT_SLOT(CZQPacketData::SetRefCount, 6);
}

TEST(InterfaceSlots, ParsersModulesAndHelpers)
{
    static_assert(std::has_virtual_destructor_v<CZQHelperStreamParser>);
    EXPECT_SLOT(CZQHelperStreamParser::Parse, 2);
    EXPECT_SLOT(CZQHelperStreamParser::Reserved, 3);
    EXPECT_SLOT(CZQHelperStreamParser::StartNewOperation, 4);
    EXPECT_SLOT(CZQHelperStreamParser::CreateReadOperation, 5);
    // Both overrides have to stay at the positions of the base parser, or a call made through the
    // base would reach another function.
    EXPECT_SLOT(CVariableLengthPrefixedTCPStreamParser::Parse, 2);
    EXPECT_SLOT(CVariableLengthPrefixedTCPStreamParser::CreateReadOperation, 5);

    static_assert(std::has_virtual_destructor_v<CStreamPacketModule>);
    EXPECT_SLOT(CStreamPacketModule::Destroy, 2);
    EXPECT_SLOT(CStreamPacketModule::GetName, 3);

    static_assert(std::has_virtual_destructor_v<CStreamPacketHelper>);
    EXPECT_SLOT(CStreamPacketHelper::Destroy, 2);
    EXPECT_SLOT(CStreamPacketHelper::GetName, 3);
    EXPECT_SLOT(CStreamPacketHelper::Process, 4);
    EXPECT_SLOT(CStreamPacketHelper::Reserved, 5);
}

// The reading of a slot itself: a class whose order is known.
struct Probe
{
    // Being declared first, the destructor takes entries 0 and 1, which puts A at 2 and B at 3.
    virtual ~Probe() = default;
    virtual void A() {}
    virtual void B() {}
    void NotVirtual() {}
};

TEST(InterfaceSlots, SlotReading)
{
    // If these fail, the reading of positions is at fault, and failures in the other tests say
    // nothing about the order of their classes.
    EXPECT_SLOT(Probe::A, 2);
    EXPECT_SLOT(Probe::B, 3);
    // A plain member function has no table entry. Positions count from 0, so -1 cannot be taken
    // for one, and an operation that is no longer virtual fails its check above as well.
    EXPECT_EQ(ZQVirtualSlot(&Probe::NotVirtual), -1);
}

} // namespace
