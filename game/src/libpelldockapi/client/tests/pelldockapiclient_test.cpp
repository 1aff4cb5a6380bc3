// The API client over loopback against the fake operator service, with the
// time of both sides on a manual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libpelldockapi/client/pelldockapiclient.h"
#include "libpelldockapi/client/pelldockconnectionset.h"
#include "libpelldockapi/messages/pelldockresults.h"
#include "peers/operatorserver/operatorserver.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"

using namespace zqoperatorpeer;

namespace {

// One login callback, copied by value so that a test can look at it many rounds after the callback
// has returned. Only context stays a bare pointer, and it is compared, never followed.
struct SLogin
{
    uint32_t requestId = 0;
    uint32_t result = 0;
    std::string accountName;
    uint32_t accountValue = 0;
    // Keeps "no list" apart from "an empty list": the vector below is empty in both cases, and the
    // result code test expects a null pointer for each code but 0.
    bool subscriptionsNull = true;
    std::vector<CPelldockSubscription> subscriptions;
    std::string sessionId;
    void* context = nullptr;
    uint64_t timeMs = 0;
};

// One play callback. The info and extra blocks are copied whole from the pointers the callback
// receives, so the record does not depend on how long those live.
struct SPlay
{
    uint32_t requestId = 0;
    uint32_t result = 0;
    std::string playSession;
    CPelldockPlayInfo info;
    CPelldockPlayExtra extra;
    void* context = nullptr;
    uint64_t timeMs = 0;
};

// The three kinds share one list, so their order can be checked too: after a restart of the
// service, events[0] is the opening and events[1] the closing. The count is stored exactly as the
// callback passed it.
struct SConnectionEvent
{
    char kind; // 'o'pened, 'c'losed, 'f'ailed
    std::string server;
    int count;
    uint64_t timeMs;
};

// Turns the client's callbacks into records and decides nothing itself. The tests pump until a
// record appears, then compare fields, times and the number of records, which is how a second
// callback for one request would show.
class CRecordingClient : public CPelldockApiClient
{
public:
    using CPelldockApiClient::CPelldockApiClient;

    void OnConnectionsOpened(const char* server, int count) override { Record('o', server, count); }
    void OnConnectionsClosed(const char* server, int count) override { Record('c', server, count); }
    void OnConnectionFailed(const char* server, int count) override { Record('f', server, count); }
    void Record(char kind, const char* server, int count)
    {
        // The time comes from the fixture's manual clock, which Round moves only after Update has
        // returned. All callbacks of one Update therefore carry the same time.
        events.push_back({kind, server, count, zqplatform::GetTickCount64()});
    }
    void OnLoginReply(uint32_t requestId, uint32_t result, const CPelldockAccountInfo* account, uint32_t accountValue,
                      const CPelldockSubscription* subscriptions, uint32_t count, const char* sessionId,
                      void* context) override
    {
        SLogin r;
        r.requestId = requestId;
        r.result = result;
        // The account and the session id are read without a null check, for refused and timed-out
        // logins too, so the client has to pass valid, zero-terminated text with every result.
        // Only the subscription pointer may be null.
        r.accountName = reinterpret_cast<const char*>(account->Name);
        r.accountValue = accountValue;
        r.subscriptionsNull = subscriptions == nullptr;
        if (subscriptions)
            r.subscriptions.assign(subscriptions, subscriptions + count);
        r.sessionId = sessionId;
        r.context = context;
        r.timeMs = zqplatform::GetTickCount64();
        logins.push_back(r);
    }
    void OnPlayReply(uint32_t requestId, uint32_t result, const char* playSession, const CPelldockPlayInfo* info,
                     const CPelldockPlayExtra* extra, void* context) override
    {
        SPlay r;
        r.requestId = requestId;
        r.result = result;
        r.playSession = playSession;
        // Read for every result, as in OnLoginReply: a play request that fails must still come
        // with an info and an extra block.
        r.info = *info;
        r.extra = *extra;
        r.context = context;
        r.timeMs = zqplatform::GetTickCount64();
        plays.push_back(r);
    }

    // Adds each comparison as 0 or 1, so opened, closed, opened gives 2 for 'o'. The count covers
    // the client's whole life; tests that need a count for one period subtract an earlier value.
    int Count(char kind) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.kind == kind;
        return n;
    }

    std::vector<SConnectionEvent> events;
    std::vector<SLogin> logins;
    std::vector<SPlay> plays;
};

// A UDP port on 127.0.0.1 that nobody listens on.
uint16_t DeadPort()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed address, which lets the system choose a free one.
    // getsockname then reads the number back, and it has to do so before close, while the socket
    // is still bound.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// One account with two subscriptions, in an order that tests index by: 0 is kind 3, 1 is kind 10.
// The second has different numbers in its values, 11 to 15, so two swapped fields would be
// noticed, and one of its properties has an empty text.
Options DefaultOptions()
{
    Options o;
    Account alice;
    alice.name = "alice";
    alice.password = "secret";
    alice.value1 = 77;
    Subscription other;
    other.kind = 3;
    other.status = 8;
    Subscription ours;
    ours.kind = 10;
    ours.status = 5;
    ours.value1 = 11;
    ours.value2 = 12;
    ours.value3 = 13;
    ours.value4 = 14;
    ours.value5 = 15;
    ours.properties = {{1, "first"}, {2, ""}};
    alice.subscriptions = {other, ours};
    o.accounts.push_back(alice);
    return o;
}

// Runs client and service in one thread on one manual clock. Nothing happens between rounds: the
// service answers only when Round pumps it, and time stands still unless Round or a test advances
// it, so timeouts of many seconds can be checked exactly without waiting.
class PelldockApiTest : public ::testing::Test
{
protected:
    PelldockApiTest() : m_ScopedClock(&m_Clock) {}

    // Calling it again replaces the running service, so tests that do this drop the old client
    // first. A failed ASSERT in here leaves only this helper, not the test that called it.
    void StartServer(Options options = DefaultOptions())
    {
        m_Server = std::make_unique<COperatorServer>(std::move(options));
        ASSERT_TRUE(m_Server->Start());
    }
    std::string ServerAddress() const { return "127.0.0.1:" + std::to_string(m_Server->GetPort()); }
    // Only builds the object. The connection set comes into being with the first Update, so no
    // attempt starts before the first Round.
    void MakeClient(const std::string& hosts) { m_Client = std::make_unique<CRecordingClient>(hosts.c_str(), 30, 0); }

    // One round: the client's frame, the service's turn, 10 ms of time.
    void Round()
    {
        // The client goes first, so a request made before the round can be sent and reach the
        // service within it, while the service's answer is seen by the client in the next round at
        // the earliest, 10 ms later. The clock moves last, so both sides work at the same time
        // value.
        m_Client->Update();
        if (m_Server && m_ServerRunning)
            m_Server->Pump();
        m_Clock.Advance(10);
    }
    // Rounds until the condition holds; false after maxRounds.
    bool PumpUntil(const std::function<bool()>& done, int maxRounds = 1000)
    {
        // The condition is tested before each round, so one that already holds costs no time, and
        // once more after the last. At 10 ms a round, the default 1000 rounds are 10 seconds;
        // waiting out the 20 second request timeout needs a larger limit, such as 5000 rounds for
        // 50 seconds.
        for (int i = 0; i < maxRounds; ++i) {
            if (done())
                return true;
            Round();
        }
        return done();
    }
    void Rounds(int n)
    {
        for (int i = 0; i < n; ++i)
            Round();
    }
    // A client with an open connection to the fake.
    void Connect(Options options = DefaultOptions())
    {
        // The service must be running before the client is made, because the host list needs its
        // port. The wait ends on the opened event, which means that the service's handshake has
        // been accepted, not just the transport's.
        StartServer(std::move(options));
        MakeClient(ServerAddress());
        ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('o') > 0; }));
    }
    // The wait ends as soon as any login is on record, so this suits a client that has none yet.
    // It uses EXPECT because ASSERT can't be used in a function that returns a value; a failed
    // wait gives an empty session id.
    std::string LogIn()
    {
        m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return !m_Client->logins.empty(); }));
        return m_Client->logins.empty() ? "" : m_Client->logins.back().sessionId;
    }

    // The order of these members matters. They are destroyed from the bottom up: the client first,
    // then the service, then the scoped clock, and last the clock that it points to. Both sides
    // can thus still read the time while they shut down.
    zqplatform::CZQManualClock m_Clock{5000000};
    zqplatform::CZQScopedClock m_ScopedClock;
    std::unique_ptr<COperatorServer> m_Server;
    std::unique_ptr<CRecordingClient> m_Client;
    // When false, Round skips the service's turn. Its socket stays open, but nothing is read,
    // answered or acknowledged, which to the client looks like a peer gone silent.
    bool m_ServerRunning = true;
};

// The whole road under different transport settings of the service: the
// handshake, login, play, touch and end-session as the service records them.
struct STransport
{
    // Copied into the service's options only. The client is not told of them, so each run also
    // shows that it adopts what the service dictates.
    int crcBytes, method1, method2, packetSize;
};

class PelldockApiTransportTest : public PelldockApiTest, public ::testing::WithParamInterface<STransport>
{
};

// The steps build on each other: play, touch and end-session all carry the session id that the
// login returned. Each step is checked twice, in what the client's callback received and in what
// the service recorded.
TEST_P(PelldockApiTransportTest, LoginPlayTouchAndEndSession)
{
    Options o = DefaultOptions();
    o.crcBytes = GetParam().crcBytes;
    o.encryptMethod1 = GetParam().method1;
    o.encryptMethod2 = GetParam().method2;
    o.maxRawPacketSize = GetParam().packetSize;
    Connect(o);
    // Exactly one event, the opening: the first attempt succeeded, with no failure before it.
    ASSERT_EQ(m_Client->events.size(), 1u);
    EXPECT_EQ(m_Client->events[0].server, ServerAddress());
    EXPECT_EQ(m_Client->events[0].count, 1);
    ASSERT_EQ(m_Server->GetConnects().size(), 1u);
    EXPECT_EQ(m_Server->GetConnects()[0].fieldCount, 3);
    EXPECT_EQ(m_Server->GetConnects()[0].apiVersion, "2002.10.31b");
    EXPECT_EQ(m_Server->GetConnects()[0].clientName, "client");

    int context = 0;
    EXPECT_EQ(m_Client->RequestLogin("alice", "secret", "", &context), 1u);
    ASSERT_TRUE(PumpUntil([&] { return !m_Client->logins.empty(); }));
    // A reference into the vector, good only while no further login is recorded. This test makes a
    // single login request.
    const SLogin& login = m_Client->logins[0];
    EXPECT_EQ(login.requestId, 1u);
    EXPECT_EQ(login.result, RESULT_SUCCESS);
    EXPECT_EQ(login.context, &context);
    EXPECT_EQ(login.accountName, "alice");
    EXPECT_EQ(login.accountValue, 77u);
    ASSERT_EQ(login.subscriptions.size(), 2u);
    // Kind 10 is the second entry because DefaultOptions puts it after kind 3. That both arrive
    // shows that the client does not filter subscriptions by kind.
    const CPelldockSubscription& s = login.subscriptions[1];
    EXPECT_EQ(s.Kind, 10u);
    EXPECT_EQ(s.Status, 5u);
    EXPECT_EQ(s.Value1, 11u);
    EXPECT_EQ(s.Value2, 12u);
    EXPECT_EQ(s.Value5, 15u);
    ASSERT_EQ(s.Properties.size(), 2u);
    EXPECT_EQ(s.Properties[0].Text, "first");
    EXPECT_EQ(login.subscriptions[0].Status, 8u);

    ASSERT_EQ(m_Server->GetLogins().size(), 1u);
    const LoginRecord& seen = m_Server->GetLogins()[0];
    EXPECT_EQ(seen.fieldCount, 5);
    EXPECT_EQ(seen.requestId, 1u);
    EXPECT_EQ(seen.userName, "alice");
    EXPECT_EQ(seen.password, "secret");
    EXPECT_EQ(seen.encryptedPassword.size(), 32u);
    EXPECT_EQ(seen.nameSpace, "QUENDAL");
    EXPECT_EQ(login.sessionId, seen.sessionId);
    // Sixteen characters is also the longest session id the client accepts: the tests below have
    // 17 refused locally.
    EXPECT_EQ(login.sessionId.size(), 16u);

    EXPECT_EQ(m_Client->RequestPlay(login.sessionId.c_str(), 16, nullptr), 2u);
    ASSERT_TRUE(PumpUntil([&] { return !m_Client->plays.empty(); }));
    const SPlay& play = m_Client->plays[0];
    EXPECT_EQ(play.requestId, 2u);
    EXPECT_EQ(play.result, RESULT_SUCCESS);
    EXPECT_EQ(play.playSession, "play-session-01");
    EXPECT_EQ(play.info.Value[5], 105u);
    EXPECT_EQ(play.extra.Flag, 1);
    EXPECT_EQ(play.extra.Value2, 8u);
    ASSERT_EQ(m_Server->GetPlays().size(), 1u);
    EXPECT_EQ(m_Server->GetPlays()[0].fieldCount, 4);
    EXPECT_EQ(m_Server->GetPlays()[0].sessionType, 16u);
    EXPECT_EQ(m_Server->GetPlays()[0].sessionId, login.sessionId);

    const uint64_t touchTime = zqplatform::GetTickCount64();
    m_Client->Touch(login.sessionId.c_str());
    // Touch has no callback, so the service's own record is the only sign that it arrived. The
    // same goes for EndSession below.
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetSessionMessages().size() == 1; }));
    // Moves the clock without pumping, after the touch has been recorded. The end-session message
    // must then be stamped at least 1000 ms later, which proves that the two went out separately
    // and in this order.
    m_Clock.Advance(1000);
    m_Client->EndSession(login.sessionId.c_str());
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetSessionMessages().size() == 2; }));
    const auto& messages = m_Server->GetSessionMessages();
    EXPECT_EQ(messages[0].messageId, MSG_TOUCH);
    EXPECT_EQ(messages[0].fieldCount, 2);
    EXPECT_EQ(messages[0].sessionId, login.sessionId);
    EXPECT_TRUE(messages[0].known);
    EXPECT_GE(messages[0].timeMs, touchTime);
    EXPECT_EQ(messages[1].messageId, MSG_END_SESSION);
    EXPECT_TRUE(messages[1].known);
    EXPECT_GE(messages[1].timeMs, messages[0].timeMs + 1000);
    EXPECT_TRUE(m_Server->GetOpenSessions().empty());
    // Touch and end-session wait for no reply and so leave nothing pending; the login and the play
    // request have both been answered.
    EXPECT_EQ(m_Client->GetCore()->GetPendingCount(), 0u);
    EXPECT_EQ(m_Server->GetMalformedCount(), 0);
}

// The runs differ in CRC bytes (0, 2 and 4) and in the two method numbers, the second being
// nonzero only in the last run, which also halves the packet size from 512 to 256.
INSTANTIATE_TEST_SUITE_P(Settings, PelldockApiTransportTest,
                         ::testing::Values(STransport{0, 0, 0, 512}, STransport{2, 3, 0, 512},
                                           STransport{4, 4, 3, 256}));

// Refused before sending: answered on the next pump, nothing reaches the service.
TEST_F(PelldockApiTest, ValidationIsAnsweredLocallyOnTheNextPump)
{
    Connect();
    // Lengths on both sides of each limit: names and passwords of 15 characters pass and 16 are
    // refused, name spaces of 64 pass and 65 are refused. The tables below hold pointers into
    // these strings, so the strings must outlive them.
    const std::string n16(16, 'n'), n15(15, 'n'), ns64(64, 's'), ns65(65, 's');
    struct SCase
    {
        const char* name;
        const char* password;
        const char* nameSpace;
        uint32_t expected;
    };
    // When several fields are bad, the check made last decides the code. In the final case the
    // empty name alone would give 1000, but the name space of 65 characters turns it into 1018.
    const SCase logins[] = {
        {"", "pw", nullptr, 1000},
        {nullptr, "pw", nullptr, 1000},
        {n16.c_str(), "pw", nullptr, 1000},
        {"alice", "", nullptr, 1000},
        {"alice", n16.c_str(), nullptr, 1000},
        {"alice", "pw", ns65.c_str(), 1018},
        {"", "", ns65.c_str(), 1018}, // the name space is checked last
    };
    for (const SCase& c : logins) {
        const size_t before = m_Client->logins.size();
        const uint32_t id = m_Client->RequestLogin(c.name, c.password, c.nameSpace, nullptr);
        // One round is enough because a local refusal needs no network. The records pile up over
        // the cases, hence the comparison with the size before the request.
        Round();
        ASSERT_EQ(m_Client->logins.size(), before + 1);
        EXPECT_EQ(m_Client->logins.back().requestId, id);
        EXPECT_EQ(m_Client->logins.back().result, c.expected) << (c.name ? c.name : "(null)");
        EXPECT_TRUE(m_Client->logins.back().sessionId.empty());
    }
    const std::string s17(17, 'x');
    struct SPlayCase
    {
        const char* session;
        uint32_t type;
        uint32_t expected;
    };
    // Types 0 and 27 are refused while 16 is accepted. With an empty session and type 0 together
    // the answer is 1004, not 1002, so the type check overrides the session check.
    const SPlayCase plays[] = {
        {"", 16, 1002}, {nullptr, 16, 1002}, {s17.c_str(), 16, 1002},
        {"S1", 0, 1004}, {"S1", 27, 1004}, {"", 0, 1004}, // the type wins
    };
    for (const SPlayCase& c : plays) {
        const size_t before = m_Client->plays.size();
        m_Client->RequestPlay(c.session, c.type, nullptr);
        Round();
        ASSERT_EQ(m_Client->plays.size(), before + 1);
        EXPECT_EQ(m_Client->plays.back().result, c.expected);
    }
    // Half a second for anything sent by mistake to reach the service. The totals then show one
    // callback for each table entry, none twice.
    Rounds(50);
    EXPECT_EQ(m_Client->logins.size(), std::size(logins));
    EXPECT_EQ(m_Client->plays.size(), std::size(plays));
    EXPECT_TRUE(m_Server->GetLogins().empty());
    EXPECT_TRUE(m_Server->GetPlays().empty());

    // The longest valid texts do go out.
    m_Client->RequestLogin(n15.c_str(), n15.c_str(), ns64.c_str(), nullptr);
    // Waits for the service's record and not for the reply: what matters is that the texts got
    // past the local checks, not whether such an account exists.
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetLogins().size() == 1; }));
    EXPECT_EQ(m_Server->GetLogins()[0].password, n15);
    EXPECT_EQ(m_Server->GetLogins()[0].nameSpace, ns64);
}

TEST_F(PelldockApiTest, RequestIdsCountFromOneAndEarlyRequestsTimeOutAtOnce)
{
    StartServer();
    MakeClient(ServerAddress());
    // Before the first update there is not even a connection set.
    EXPECT_EQ(m_Client->RequestLogin("alice", "secret", nullptr, nullptr), 1u);
    EXPECT_EQ(m_Client->RequestPlay("S1", 16, nullptr), 2u);
    // Taken before the round, and the callback runs before the clock advances, so the measured
    // difference is 0 ms. With no open connection to send on, the requests end in this first
    // Update instead of waiting out the 20 seconds.
    const uint64_t start = zqplatform::GetTickCount64();
    Round();
    ASSERT_EQ(m_Client->logins.size(), 1u);
    ASSERT_EQ(m_Client->plays.size(), 1u);
    EXPECT_EQ(m_Client->logins[0].result, RESULT_TIMEOUT);
    EXPECT_EQ(m_Client->plays[0].result, RESULT_TIMEOUT);
    EXPECT_LT(m_Client->logins[0].timeMs - start, 1000u);
    EXPECT_EQ(m_Client->GetCore()->GetPendingCount(), 0u);
    // Another second with the service reachable: a request already answered with a timeout is not
    // sent later and gets no second callback.
    Rounds(100);
    EXPECT_EQ(m_Client->logins.size(), 1u);
}

TEST_F(PelldockApiTest, NoUsableHostLeavesEveryRequestToTimeOutAtOnce)
{
    // Each entry fails in its own way: port 0, an empty entry from the two spaces, no port after
    // the colon, no host before it, and no colon at all. The connection set is still built, with
    // an empty server list.
    MakeClient("a:0  b: :1 c");
    Rounds(2);
    ASSERT_NE(m_Client->GetCore()->GetConnectionSet(), nullptr);
    EXPECT_TRUE(m_Client->GetCore()->GetConnectionSet()->GetServers().empty());
    m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
    Round();
    ASSERT_EQ(m_Client->logins.size(), 1u);
    EXPECT_EQ(m_Client->logins[0].result, RESULT_TIMEOUT);
    // Without a server there is no attempt, and so no failure event either.
    EXPECT_TRUE(m_Client->events.empty());
}

TEST_F(PelldockApiTest, SubscriptionsOfEveryStatusArriveInOrder)
{
    Options o = DefaultOptions();
    std::vector<Subscription>& subs = o.accounts[0].subscriptions;
    subs.clear();
    // Every record has a different length, since its property text is as many characters long as
    // its status: none for 0, twelve for 12. A reader that misjudged one record's size would
    // therefore garble those after it. The kinds alternate between 7 and 10.
    for (uint32_t status = 0; status <= 12; ++status) {
        Subscription s;
        s.kind = status % 2 ? 10 : 7;
        s.status = status;
        s.value1 = 1000 + status;
        s.value5 = 5000 + status;
        s.properties = {{status, std::string(status, 'p')}};
        subs.push_back(s);
    }
    Connect(o);
    LogIn();
    ASSERT_EQ(m_Client->logins.size(), 1u);
    const std::vector<CPelldockSubscription>& got = m_Client->logins[0].subscriptions;
    ASSERT_EQ(got.size(), 13u);
    for (uint32_t status = 0; status <= 12; ++status) {
        EXPECT_EQ(got[status].Kind, status % 2 ? 10u : 7u);
        EXPECT_EQ(got[status].Status, status);
        EXPECT_EQ(got[status].Value1, 1000 + status);
        EXPECT_EQ(got[status].Value5, 5000 + status);
        ASSERT_EQ(got[status].Properties.size(), 1u);
        EXPECT_EQ(got[status].Properties[0].Text, std::string(status, 'p'));
    }
}

TEST_F(PelldockApiTest, EveryResultCodeReachesTheCallback)
{
    Connect();
    std::vector<uint32_t> codes;
    // Collects the codes that have a name. Their number must equal PELLDOCK_RESULT_COUNT, so a
    // named code of 1100 or above would fail the check below and call for a higher limit here.
    for (uint32_t code = 0; code < 1100; ++code)
        if (GetPelldockResultName(code))
            codes.push_back(code);
    ASSERT_EQ(codes.size(), size_t(PELLDOCK_RESULT_COUNT));
    codes.push_back(4242); // one the client has no name for
    for (uint32_t code : codes) {
        // Changed on the running service between requests, so one connection serves all the codes.
        m_Server->GetOptions().loginResult = code;
        m_Server->GetOptions().playResult = code;
        m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
        m_Client->RequestPlay("S0000000000000001", 16, nullptr); // 17 characters: refused locally
        m_Client->RequestPlay("S1", 16, nullptr);
        // Each pass adds one login and two plays. The sizes already agree before the first round
        // (0 and 0, later 2 and 1), so it is the pending count that keeps the wait from ending at
        // once.
        ASSERT_TRUE(PumpUntil([&] { return m_Client->plays.size() == 2 * m_Client->logins.size() &&
                                           m_Client->GetCore()->GetPendingCount() == 0; }));
        const SLogin& login = m_Client->logins.back();
        EXPECT_EQ(login.result, code);
        EXPECT_EQ(login.sessionId.empty(), code != 0) << code;
        EXPECT_EQ(login.subscriptionsNull, code != 0);
        // The local refusal is answered before the service's reply can arrive, so it is the second
        // to last play and the service's answer is the last.
        EXPECT_EQ(m_Client->plays[m_Client->plays.size() - 2].result, RESULT_INVALID_SESSION);
        const SPlay& play = m_Client->plays.back();
        EXPECT_EQ(play.result, code);
        EXPECT_EQ(play.playSession.empty(), code != 0) << code;
    }
    EXPECT_EQ(GetPelldockResultName(4242), nullptr);
}

TEST_F(PelldockApiTest, UnansweredRequestTimesOutAfterTwentySecondsAndLateReplyIsDropped)
{
    Options o = DefaultOptions();
    o.loginFault.kind = ReplyFault::LATE;
    // Ten seconds beyond the request timeout, so the reply is certain to find its request already
    // answered.
    o.loginFault.delayMs = 30000;
    Connect(o);
    int context = 0;
    const uint64_t sent = zqplatform::GetTickCount64();
    m_Client->RequestLogin("alice", "secret", nullptr, &context);
    // Makes sure that the service has the request. Without this, a request that was never sent
    // would time out too and the test would prove nothing about late replies.
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetLogins().size() == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return !m_Client->logins.empty(); }, 5000));
    const SLogin& timeout = m_Client->logins[0];
    EXPECT_EQ(timeout.result, RESULT_TIMEOUT);
    EXPECT_EQ(timeout.context, &context);
    EXPECT_TRUE(timeout.sessionId.empty());
    EXPECT_TRUE(timeout.subscriptionsNull);
    // Noticed after the deadline, at most one expiry check late.
    EXPECT_GT(timeout.timeMs - sent, uint64_t(PELLDOCK_REQUEST_TIMEOUT_MS));
    // Expiry is looked for only every PELLDOCK_EXPIRY_CHECK_MS, so the callback may come that much
    // after the deadline; the extra 100 ms allow for ten rounds.
    EXPECT_LE(timeout.timeMs - sent, uint64_t(PELLDOCK_REQUEST_TIMEOUT_MS + PELLDOCK_EXPIRY_CHECK_MS + 100));
    // The reply that comes after that is not delivered a second time.
    Rounds(1200);
    // The 1200 rounds add 12 seconds to the 20 already gone, which takes the clock past the 30
    // second mark where the delayed reply arrives.
    EXPECT_EQ(m_Client->logins.size(), 1u);
    EXPECT_EQ(m_Client->Count('c'), 0);
}

TEST_F(PelldockApiTest, FaultyRepliesStillGiveExactlyOneCallback)
{
    struct SCase
    {
        const char* what;
        ReplyFault::Kind kind;
        size_t truncateTo;
        uint32_t expected;
        bool beforeDeadline;
    };
    // A damaged reply that can still be matched to its request ends it at once, though with the
    // timeout result. Seven bytes are too few for that: the request id takes up bytes 4 to 7, so
    // its last byte is missing and the request waits for its deadline, just as when the reply is
    // dropped.
    const SCase cases[] = {
        {"duplicate", ReplyFault::DUPLICATE, 0, RESULT_SUCCESS, true},
        {"wrong type", ReplyFault::WRONG_TYPE, 0, RESULT_TIMEOUT, true},
        {"cut in the session record", ReplyFault::TRUNCATE, 40, RESULT_TIMEOUT, true},
        {"cut in a subscription", ReplyFault::TRUNCATE, 120, RESULT_TIMEOUT, true},
        {"shorter than a header", ReplyFault::TRUNCATE, 7, RESULT_TIMEOUT, false},
        {"dropped", ReplyFault::DROP, 0, RESULT_TIMEOUT, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Options o = DefaultOptions();
        o.loginFault.kind = c.kind;
        o.loginFault.truncateTo = c.truncateTo;
        Connect(o);
        const uint64_t sent = zqplatform::GetTickCount64();
        m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !m_Client->logins.empty(); }, 5000));
        EXPECT_EQ(m_Client->logins[0].result, c.expected);
        EXPECT_EQ(m_Client->logins[0].timeMs - sent < PELLDOCK_REQUEST_TIMEOUT_MS, c.beforeDeadline);
        // Three more seconds, in which the second copy of the duplicated reply must not cause
        // another callback.
        Rounds(300);
        EXPECT_EQ(m_Client->logins.size(), 1u);
        // The client goes before its service, and the next case starts with fresh records.
        // Otherwise the login of this case would satisfy the next wait immediately.
        m_Client.reset();
        m_Server.reset();
    }
}

TEST_F(PelldockApiTest, HandshakeDecidesWhetherAConnectionOpens)
{
    // Refused: a failure, never opened.
    Options refuse = DefaultOptions();
    refuse.handshake = Handshake::REFUSE;
    StartServer(refuse);
    MakeClient(ServerAddress());
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('f') > 0; }));
    EXPECT_EQ(m_Client->Count('o'), 0);
    EXPECT_EQ(m_Client->GetCore()->GetConnectionSet()->GetOpenCount(), 0);
    m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
    Round();
    ASSERT_EQ(m_Client->logins.size(), 1u);
    EXPECT_EQ(m_Client->logins[0].result, RESULT_TIMEOUT);
    EXPECT_TRUE(m_Server->GetLogins().empty());

    // A refusing service is asked again at a pace, not on every pump.
    const size_t connectsBefore = m_Server->GetConnects().size();
    const int failuresBefore = m_Client->Count('f');
    Rounds(200); // two seconds
    // After a failure the server is left alone for PELLDOCK_RESOLVE_RETRY_MS, 1000 ms. Two seconds
    // thus have room for attempts at about 0, 1000 and 2000 ms, three at most, and must contain at
    // least one.
    EXPECT_LE(m_Server->GetConnects().size() - connectsBefore, 3u);
    EXPECT_GE(m_Server->GetConnects().size() - connectsBefore, 1u);
    EXPECT_LE(m_Client->Count('f') - failuresBefore, 3);

    // Silent: given up after the connect timeout, counted as a failure.
    m_Client.reset();
    Options silent = DefaultOptions();
    silent.handshake = Handshake::SILENT;
    StartServer(silent);
    MakeClient(ServerAddress());
    // Once the hello is on record, the transport's handshake is over, so the time measured from
    // here is that of the service's handshake, which has its own 4000 ms.
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetConnects().size() == 1; }));
    const uint64_t helloTime = m_Server->GetConnects()[0].timeMs;
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('f') > 0; }));
    // The hello reaches the service up to one hold time after the client's clock starts.
    EXPECT_GE(zqplatform::GetTickCount64() - helloTime, uint64_t(PELLDOCK_CONNECT_TIMEOUT_MS - 100));
    EXPECT_LE(zqplatform::GetTickCount64() - helloTime, uint64_t(PELLDOCK_CONNECT_TIMEOUT_MS + 200));
    EXPECT_EQ(m_Client->Count('o'), 0);

    // Doubled: opened once.
    m_Client.reset();
    Options twice = DefaultOptions();
    twice.handshake = Handshake::DOUBLE;
    StartServer(twice);
    MakeClient(ServerAddress());
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('o') > 0; }));
    // A second for the repeated acceptance to come in. It must neither report another opening nor
    // raise the open count.
    Rounds(100);
    EXPECT_EQ(m_Client->Count('o'), 1);
    EXPECT_EQ(m_Client->GetCore()->GetConnectionSet()->GetOpenCount(), 1);
    EXPECT_EQ(LogIn().size(), 16u);
}

TEST_F(PelldockApiTest, FailsOverPastDeadPortsOneAttemptAtATime)
{
    // The service takes its port before the dead ones are picked, so neither of those can turn out
    // to be the live one.
    StartServer();
    const uint16_t dead1 = DeadPort(), dead2 = DeadPort();
    MakeClient("127.0.0.1:" + std::to_string(dead1) + " 127.0.0.1:" + std::to_string(dead2) + " " + ServerAddress());
    const uint64_t start = zqplatform::GetTickCount64();
    int most = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // The condition doubles as a probe that notes the highest number of connections in use
            // before each round. The set is null until the first Update. A final value of 1 means
            // that attempts were made, but never two at once.
            if (CPelldockConnectionSet* set = m_Client->GetCore()->GetConnectionSet())
                most = std::max(most, set->GetInUse());
            return m_Client->Count('o') > 0;
        },
        3000));
    EXPECT_EQ(most, 1);
    EXPECT_EQ(m_Client->events.back().server, ServerAddress());
    // Each dead port tried before the live one cost one failure after the connect timeout.
    for (const SConnectionEvent& e : m_Client->events) {
        if (e.kind == 'f') {
            EXPECT_NE(e.server, ServerAddress());
        }
    }
    // The test does not assume an order of attempts: the live server may come up first, second or
    // third, which leaves zero, one or two failures.
    EXPECT_LE(m_Client->Count('f'), 2);
    uint64_t previous = start;
    for (const SConnectionEvent& e : m_Client->events) {
        if (e.kind != 'f')
            continue;
        // Attempts run one after another, so each failure comes one connect timeout after the one
        // before, the first counted from the start: about 4000 ms, then about 8000 ms. The 100 ms
        // above that also limit the pause before the next server is tried.
        EXPECT_GE(e.timeMs - previous, uint64_t(PELLDOCK_CONNECT_TIMEOUT_MS));
        EXPECT_LE(e.timeMs - previous, uint64_t(PELLDOCK_CONNECT_TIMEOUT_MS + 100));
        previous = e.timeMs;
    }
    EXPECT_EQ(LogIn().size(), 16u);

    // The transport as the client sets it up.
    const CRudpParams& p = m_Client->GetCore()->GetConnectionSet()->GetParams();
    EXPECT_EQ(p.maxConnections, 1);
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.outgoingBufferSize, 0x40000);
    EXPECT_EQ(p.incomingBufferSize, 0x40000);
    EXPECT_EQ(p.keepAliveDelay, 30000);
    EXPECT_EQ(p.portAliveDelay, 0);
    EXPECT_EQ(p.hashTableSize, 10);
}

TEST_F(PelldockApiTest, UnresolvableHostsAreRetriedAtAPace)
{
    // Static, so the lambda can count without capturing anything. A static is initialised only
    // once per process, so the line below sets it back to 0 for repeated runs of the test.
    static int lookups = 0;
    lookups = 0;
    zqsock::SetHostResolver([](const char* name, std::vector<uint32_t>& out) {
        ++lookups;
        if (std::strcmp(name, "operator.test.invalid") != 0)
            return false;
        out.push_back(htonl(INADDR_LOOPBACK));
        return true;
    });
    StartServer();
    MakeClient("nowhere.invalid:9700");
    Rounds(200); // two seconds
    // With 1000 ms between attempts, two seconds give lookups at about 0, 1000 and perhaps 2000
    // ms. Each failed lookup reports exactly one failed connection.
    EXPECT_GE(lookups, 2);
    EXPECT_LE(lookups, 3);
    EXPECT_EQ(m_Client->Count('f'), lookups);

    // A name that resolves connects.
    m_Client.reset();
    MakeClient("operator.test.invalid:" + std::to_string(m_Server->GetPort()));
    EXPECT_TRUE(PumpUntil([&] { return m_Client->Count('o') > 0; }));
    // The resolver is set for the whole process and would outlast this fixture. The check above is
    // an EXPECT, so this line runs even when it fails.
    zqsock::SetHostResolver(nullptr);
}

TEST_F(PelldockApiTest, TouchAndEndSessionSendOnlyValidIdsOnAnOpenConnection)
{
    StartServer();
    MakeClient(ServerAddress());
    m_Client->Touch("S1"); // no connection yet: dropped
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('o') > 0; }));
    const std::string session = LogIn();
    m_Client->Touch("");
    m_Client->Touch(nullptr);
    m_Client->Touch(std::string(17, 'S').c_str());
    m_Client->EndSession(std::string(17, 'S').c_str());
    // Well formed, so it goes out: the client checks only the form of an id, not whether the
    // session exists. Of the six calls from here back to the empty id and the one below, just this
    // one and the real session reach the service.
    m_Client->Touch("unknown");
    m_Client->Touch(session.c_str());
    ASSERT_TRUE(PumpUntil([&] { return m_Server->GetSessionMessages().size() == 2; }));
    Rounds(50);
    const auto& seen = m_Server->GetSessionMessages();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sessionId, "unknown");
    EXPECT_FALSE(seen[0].known);
    EXPECT_EQ(seen[1].sessionId, session);
    EXPECT_TRUE(seen[1].known);
}

TEST_F(PelldockApiTest, ServiceRestartClosesTheConnectionAndTheClientReconnects)
{
    Connect();
    const std::string session = LogIn();
    ASSERT_TRUE(m_Server->Restart(true));
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('c') > 0; }, 3000));
    EXPECT_EQ(m_Client->events[1].count, 1); // counted before the closed one is taken off
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('o') == 2; }, 3000));
    EXPECT_EQ(m_Client->GetCore()->GetConnectionSet()->GetOpenCount(), 1);
    // Sent before the play request on the same reliable channel, so the touch is already on record
    // when the play reply arrives, and the size check below needs no wait of its own.
    m_Client->Touch(session.c_str());
    m_Client->RequestPlay(session.c_str(), 16, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !m_Client->plays.empty(); }));
    // The old id has a valid form and passes the local check, so this refusal comes from the
    // restarted service, which no longer knows the session.
    EXPECT_EQ(m_Client->plays[0].result, RESULT_INVALID_SESSION);
    ASSERT_EQ(m_Server->GetSessionMessages().size(), 1u);
    EXPECT_FALSE(m_Server->GetSessionMessages()[0].known);
}

TEST_F(PelldockApiTest, UnacknowledgedDataDropsTheConnectionAfterFifteenSeconds)
{
    Connect();
    m_ServerRunning = false; // the service stops answering, even acknowledgements
    const uint64_t sent = zqplatform::GetTickCount64();
    m_Client->RequestLogin("alice", "secret", nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_Client->Count('c') > 0; }, 3000));
    const uint64_t dropped = zqplatform::GetTickCount64();
    // The login request is the data that goes unacknowledged. The transport gives up on the
    // connection after 15 seconds, well before the 20 second deadline of the request.
    EXPECT_GT(dropped - sent, 15000u);
    EXPECT_LT(dropped - sent, 16000u);
    EXPECT_EQ(m_Client->GetCore()->GetConnectionSet()->GetOpenCount(), 0);
    // The request still gets its answer at its deadline.
    ASSERT_TRUE(PumpUntil([&] { return !m_Client->logins.empty(); }, 3000));
    // Losing the connection does not end the request early; it stays pending for about five more
    // seconds and then gets its single callback.
    EXPECT_EQ(m_Client->logins[0].result, RESULT_TIMEOUT);
}

TEST(PelldockHosts, SplitAndExpand)
{
    EXPECT_EQ(SplitPelldockHosts("a:1  b:2"), (std::vector<std::string>{"a:1", "", "b:2"}));
    EXPECT_TRUE(SplitPelldockHosts("").empty());
    EXPECT_TRUE(SplitPelldockHosts(nullptr).empty());

    struct SCase
    {
        const char* hosts;
        std::vector<std::string> servers;
    };
    // A reversed range, or one that starts at port 0, is dropped whole and not trimmed, so "a:0-3"
    // yields nothing. Duplicates are kept, and "b:7-7" is a range of one. Names are not looked up
    // at this stage, so an unresolvable host stays in the list.
    const SCase cases[] = {
        {"a:1000-1002", {"a:1000", "a:1001", "a:1002"}},
        {"a:1002-1000 a:0 a: a :80 a:65536 a:-5 a:5- a:x1 a:0-3", {}},
        {"a:65535  b:7 b:7-7", {"a:65535", "b:7", "b:7"}},
        {"host.invalid:9700", {"host.invalid:9700"}},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ExpandPelldockServers(SplitPelldockHosts(c.hosts)), c.servers) << c.hosts;
    // A wide range stops at the cap.
    const auto many = ExpandPelldockServers(SplitPelldockHosts("a:1-65535 b:1"));
    // Ports 1 to 64 of the first entry fill the list, so the expansion ends at "a:64" and "b:1"
    // gets no place.
    ASSERT_EQ(many.size(), PELLDOCK_MAX_SERVERS);
    EXPECT_EQ(many.back(), "a:64");
}

} // namespace
