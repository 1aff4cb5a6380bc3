// The receive path after the handshake, driven by fuzz input: a client connects through a raw peer,
// then every chunk of the input arrives as one datagram from that peer.
// Input: [settings byte] then repeated [length low, length high (11 bits)] [bytes].
#pragma once

#include "libpelldockapi/rudpmanager.h"
#include "libpelldockapi/rudpwire.h"
#include "rudpnet.h"

#include <vector>

namespace rudpfuzz {

// Echoes what it is handed back on a reliable channel, so sending runs too.
struct CEcho : public CRudpHandler
{
    void OnRoutePacket(CRudpConnection* c, const uint8_t* data, int length) override
    {
        if (++count < 64)
            c->Send(4 + count % 4, data, length);
    }
    int count = 0;
};

inline void Encode(std::vector<uint8_t>& d, uint32_t code, int crc, int m1, int m2, const std::vector<uint8_t>& table)
{
    for (int method : {m1, m2}) {
        if (method != 3 && method != 4)
            continue;
        int clear = rudpwire::ClearBytes(d.data(), int(d.size()));
        if (int(d.size()) > clear)
            rudpwire::ChainEncrypt(code, method == 3 ? table.data() : nullptr, d.data() + clear, int(d.size()) - clear);
    }
    if (crc > 0) {
        uint32_t c = rudpwire::PacketCrc(code, d.data(), int(d.size()));
        for (int i = crc - 1; i >= 0; --i)
            d.push_back(uint8_t(c >> (8 * i)));
    }
}

inline void Run(const uint8_t* data, size_t size, bool protect)
{
    if (size < 1)
        return;
    rudptest::CMemoryNetwork net(data[0]);
    int crc = protect ? 1 + data[0] % 4 : 0;
    int m1 = protect ? 3 + (data[0] >> 2) % 2 : 0;
    int m2 = protect && (data[0] & 0x10) ? 7 - m1 : 0;
    size_t at = 1;
    const uint32_t code = 0x31415926;

    int error = 0;
    auto raw = net.Create(&error);
    raw->Bind(0, 7000);
    CRudpParams p;
    p.maxDataHoldTime = (data[0] & 0x20) ? 0 : 50;
    auto* manager = new CRudpManager(p);
    CRudpConnection* c = manager->EstablishConnection("127.0.0.1", 7000, 0);
    CEcho echo;
    c->SetHandler(&echo);
    net.Advance(1);
    manager->GiveTime(0, true);
    uint8_t confirm[21] = {0, rudpwire::TYPE_CONFIRM};
    rudpwire::Put32(confirm + 2, c->GetConnectCode());
    rudpwire::Put32(confirm + 6, code);
    confirm[10] = uint8_t(crc);
    confirm[11] = uint8_t(m1);
    confirm[12] = uint8_t(m2);
    rudpwire::Put32(confirm + 13, 512);
    rudpwire::Put32(confirm + 17, 2);
    uint16_t port = manager->GetLocalPort();
    raw->SendTo(confirm, 21, rudptest::Loopback(), port, &error);
    net.Advance(10);
    manager->GiveTime(0, true);
    // Chunks run up to 2047 bytes; the generator's sequence only grows with the table.
    auto table = rudpwire::MakeKeyTable(code, 2048);

    while (at + 2 <= size) {
        size_t n = (data[at] | data[at + 1] << 8) & 0x7FF;
        at += 2;
        n = std::min(n, size - at);
        std::vector<uint8_t> d(data + at, data + at + n);
        at += n;
        if (protect)
            Encode(d, code, crc, m1, m2, table);
        raw->SendTo(d.data(), int(d.size()), rudptest::Loopback(), port, &error);
        net.Advance(3);
        manager->GiveTime(0, true);
        uint8_t sink[2048];
        uint32_t ip;
        uint16_t from;
        while (raw->RecvFrom(sink, sizeof(sink), &ip, &from, &error) >= 0) {
        }
    }
    for (int i = 0; i < 40; ++i) {
        net.Advance(50);
        manager->GiveTime(0, true);
    }
    c->SetHandler(nullptr);
    c->Release();
    manager->Release();
}

} // namespace rudpfuzz
