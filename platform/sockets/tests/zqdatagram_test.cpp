#include "platform/sockets/zqdatagram.h"
#include "platform/sockets/zqwinsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>

using namespace zqsock;

namespace {

const uint32_t kLoopback = htonl(0x7F000001);

std::unique_ptr<IZQDatagramSocket> BoundSocket()
{
    int error = 0;
    auto s = CreateDatagramSocket(&error);
    EXPECT_TRUE(s) << error;
    EXPECT_EQ(s->Bind(kLoopback, 0), 0);
    return s;
}

uint16_t PortOf(IZQDatagramSocket& s)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_TRUE(s.GetLocalAddress(&ip, &port));
    return port;
}

// Receives until something other than "nothing waiting" comes, for at most five seconds.
int ReceiveWithin(IZQDatagramSocket& s, void* buffer, int capacity, uint32_t* ip, uint16_t* port, int* error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int n = s.RecvFrom(buffer, capacity, ip, port, error);
        if (n >= 0 || *error != WSAEWOULDBLOCK || std::chrono::steady_clock::now() > deadline)
            return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A port with nobody behind it: bound once, then closed.
uint16_t DeadPort()
{
    auto s = BoundSocket();
    return PortOf(*s);
}

} // namespace

TEST(ZQDatagram, OversizedDatagramIsDroppedAsMessageSizeAndTheNextOneIsIntact)
{
    auto a = BoundSocket();
    auto b = BoundSocket();
    int error = 0;
    std::vector<uint8_t> big(600, 0xAB);
    ASSERT_EQ(a->SendTo(big.data(), int(big.size()), kLoopback, PortOf(*b), &error), 600);
    ASSERT_EQ(a->SendTo("next", 4, kLoopback, PortOf(*b), &error), 4);

    uint8_t buffer[512];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(ReceiveWithin(*b, buffer, sizeof(buffer), &ip, &port, &error), -1);
    EXPECT_EQ(error, WSAEMSGSIZE);
    ASSERT_EQ(ReceiveWithin(*b, buffer, sizeof(buffer), &ip, &port, &error), 4);
    EXPECT_EQ(std::memcmp(buffer, "next", 4), 0);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_EQ(port, PortOf(*a));
}

TEST(ZQDatagram, PortUnreachableIsReportedAsResetFromTheOriginalDestination)
{
    auto a = BoundSocket();
    uint16_t dead = DeadPort();
    int error = 0;
    ASSERT_EQ(a->SendTo("hello", 5, kLoopback, dead, &error), 5);

    uint8_t buffer[64];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(ReceiveWithin(*a, buffer, sizeof(buffer), &ip, &port, &error), -1);
    EXPECT_EQ(error, WSAECONNRESET);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_EQ(port, dead);

    // The notice is reported once; afterwards data flows as before.
    auto b = BoundSocket();
    ASSERT_EQ(b->SendTo("x", 1, kLoopback, PortOf(*a), &error), 1);
    EXPECT_EQ(ReceiveWithin(*a, buffer, sizeof(buffer), &ip, &port, &error), 1);
    EXPECT_EQ(port, PortOf(*b));
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), -1);
    EXPECT_EQ(error, WSAEWOULDBLOCK);
}

TEST(ZQDatagram, TimeToLiveIsSetAndRestored)
{
    auto a = BoundSocket();
    int original = a->GetTimeToLive();
    ASSERT_GT(original, 5);
    ASSERT_TRUE(a->SetTimeToLive(5));
    EXPECT_EQ(a->GetTimeToLive(), 5);
    // A datagram with a short time-to-live still reaches a local receiver.
    auto b = BoundSocket();
    int error = 0;
    ASSERT_EQ(a->SendTo("p", 1, kLoopback, PortOf(*b), &error), 1);
    uint8_t buffer[8];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(ReceiveWithin(*b, buffer, sizeof(buffer), &ip, &port, &error), 1);
    ASSERT_TRUE(a->SetTimeToLive(original));
    EXPECT_EQ(a->GetTimeToLive(), original);
}

TEST(ZQDatagram, SecondBindOfAPortFailsWithAddressInUse)
{
    auto a = BoundSocket();
    int error = 0;
    auto b = CreateDatagramSocket(&error);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Bind(kLoopback, PortOf(*a)), WSAEADDRINUSE);
}

// Waiting ends when a datagram or a port-unreachable notice is waiting, else at the timeout.
TEST(ZQDatagram, WaitReadableWakesForDataAndNoticesAndOtherwiseTimesOut)
{
    auto a = BoundSocket();
    auto b = BoundSocket();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(a->WaitReadable(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

    int error = 0;
    ASSERT_EQ(b->SendTo("x", 1, kLoopback, PortOf(*a), &error), 1);
    EXPECT_TRUE(a->WaitReadable(10000));
    uint8_t buffer[16];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), 1);

    ASSERT_EQ(a->SendTo("hello", 5, kLoopback, DeadPort(), &error), 5);
    EXPECT_TRUE(a->WaitReadable(10000));
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), -1);
    EXPECT_EQ(error, WSAECONNRESET);
}

// The readable notice: once per arrival, again only after the owner has received, never after it
// is taken back. A notice that came twice without a receive would spin a sleeping owner.
TEST(ZQDatagram, ReadableNotifyComesOncePerArrivalUntilTheOwnerReceives)
{
    auto a = BoundSocket();
    auto b = BoundSocket();
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    ASSERT_TRUE(a->SetReadableNotify([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
    }));
    auto callsReach = [&](int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls >= n; });
    };
    auto callsNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    };
    // Whatever a wrong watcher would add shows within this rest; a right one adds nothing.
    auto rest = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

    int error = 0;
    uint8_t buffer[16];
    uint32_t ip = 0;
    uint16_t port = 0;
    rest();
    EXPECT_EQ(callsNow(), 0);
    ASSERT_EQ(b->SendTo("x", 1, kLoopback, PortOf(*a), &error), 1);
    ASSERT_EQ(b->SendTo("y", 1, kLoopback, PortOf(*a), &error), 1);
    ASSERT_TRUE(callsReach(1));
    rest();
    EXPECT_EQ(callsNow(), 1);
    // One of two received: the other is still waiting, worth a new notice.
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), 1);
    ASSERT_TRUE(callsReach(2));
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), 1);
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), -1);
    EXPECT_EQ(error, WSAEWOULDBLOCK);
    rest();
    EXPECT_EQ(callsNow(), 2);
    ASSERT_EQ(b->SendTo("z", 1, kLoopback, PortOf(*a), &error), 1);
    ASSERT_TRUE(callsReach(3));

    // Taken back: nothing more, even with a datagram waiting.
    EXPECT_EQ(a->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error), 1);
    EXPECT_TRUE(a->SetReadableNotify(nullptr));
    ASSERT_EQ(b->SendTo("w", 1, kLoopback, PortOf(*a), &error), 1);
    EXPECT_TRUE(a->WaitReadable(10000));
    rest();
    EXPECT_EQ(callsNow(), 3);
}
