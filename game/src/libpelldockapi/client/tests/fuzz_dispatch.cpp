// A server's packet goes through the client's dispatch while a login and a
// play request wait: whatever the bytes, each request gets exactly one
// callback, and nothing is read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpelldockapi/client/pelldockapiclient.h"

namespace {

class CCountingClient : public CPelldockApiClient
{
public:
    CCountingClient() : CPelldockApiClient("", 30, 0) {}
    void OnLoginReply(uint32_t, uint32_t, const CPelldockAccountInfo* account, uint32_t,
                      const CPelldockSubscription* subscriptions, uint32_t count, const char* sessionId,
                      void*) override
    {
        ++m_Replies;
        // Touch what the callback hands out, as a caller would.
        m_Sink += account->Name[0] + std::strlen(sessionId);
        for (uint32_t i = 0; i < count; ++i)
            m_Sink += subscriptions[i].Status + subscriptions[i].Properties.size();
    }
    void OnPlayReply(uint32_t, uint32_t, const char* playSession, const CPelldockPlayInfo* info,
                     const CPelldockPlayExtra* extra, void*) override
    {
        ++m_Replies;
        m_Sink += std::strlen(playSession) + info->Value[0] + extra->Flag;
    }
    int m_Replies = 0;
    size_t m_Sink = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CCountingClient client;
    client.Update(); // builds the (empty) connection set
    // Requests 1 and 2; the packet answers one of them when its ids fit.
    std::vector<uint8_t> packet(data, data + size);
    if (packet.size() >= 8) {
        const uint32_t requestId = (packet.size() % 2) + 1;
        std::memcpy(packet.data() + 4, &requestId, 4); // little-endian host
    }
    if (!packet.empty())
        client.GetCore()->QueuePacket(packet.data(), packet.size());
    client.RequestLogin("alice", "secret", nullptr, nullptr);
    client.RequestPlay("S1", 16, nullptr);
    client.Update();
    client.Update();
    if (client.m_Replies != 2 || client.GetCore()->GetPendingCount() != 0)
        std::abort();
    return 0;
}
