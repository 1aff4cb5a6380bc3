// Records over a real message connection: a sent record goes out as its packet's frame under its
// name, and a received frame is located as the record its id names.
#include <gtest/gtest.h>

#include <memory>

#include "libzqmessages/certmessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqmessages/tests/recordtesthelpers.h"
#include "libzqmessaging/messageconnection.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace {

using namespace loopback;

enum : int32_t { EV_STATUS = 100, EV_REFUSED = 101 };

// Takes CERT_ConnectReply and refuses the rest, as a handler in front of another would.
class RecordConn : public CMessageConnection
{
public:
    explicit RecordConn(IZQTCPEngine* engineP) : CMessageConnection(engineP, true)
    {
        SetHeaderless(true, &GetMarginConnectionMessageName);
    }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CMessageConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        if (GetMessageId(packetP) != CERT_ConnectReply::MSGID) {
            m_Rec.Add(EV_REFUSED, GetMessageId(packetP));
            return false;
        }
        CERT_ConnectReply reply(packetP, true);
        if (reply.CheckReceived())
            m_Rec.Add(EV_STATUS, reply.GetStatus());
        return true;
    }
    Recorder m_Rec;
};

TEST(RecordConnection, RecordsGoOutAsFramesAndComeBackAsRecords)
{
    CapturedLog captured;
    Listener peer;
    auto engineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
    auto connP = std::make_unique<RecordConn>(engineP.get());
    connP->Connect(CZQIPAddress(LoopbackAddress(), peer.Port()));
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(connP->m_Rec.WaitForCount(OPTYPE_CONNECT, 1));

    MS_FailoverRequest request;
    request.SetGlobalCharacterId(0x0102030405060708ull);
    connP->SendMessage(&request);
    EXPECT_EQ(RecvExactly(fd, 10), Frame(rectest::Hex("15 0807060504030201")));
    EXPECT_TRUE(captured.m_Log.Contains("Sending headerless message MS_FailoverRequest (M: 21)"));
    // The connection took its own reference for the send; the record's stays.
    EXPECT_GE(request.GetPacket()->GetRefCount(), 1);

    ASSERT_TRUE(SendAll(fd, Frame(rectest::Hex("16 00000000 0900"))));
    ASSERT_TRUE(SendAll(fd, Frame(rectest::Hex("04 2a000000"))));
    ASSERT_TRUE(connP->m_Rec.WaitForCount(EV_STATUS, 1));
    EXPECT_EQ(connP->m_Rec.Count(EV_REFUSED), 1u);
    for (const Recorder::Event& e : connP->m_Rec.Events()) {
        if (e.m_Type == EV_STATUS) {
            EXPECT_EQ(e.m_Result, 42);
        }
    }
    EXPECT_TRUE(captured.m_Log.Contains("Dispatching headerless message CERT_ConnectReply (M: 4)"));
    ::close(fd);
    engineP.reset();
    connP.reset();
}

} // namespace
