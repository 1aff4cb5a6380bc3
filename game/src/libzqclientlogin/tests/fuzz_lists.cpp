// Mutated world and character lists through the mediator: accepted auth replies (both lists) and
// world-list replies (a refresh), then every reader of the lists at every index, one past the
// last and beyond. Input: messages, each a little-endian uint16 length and that many bytes of body.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libzqauth/tests/fuzzmessages.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqmessages/authservermessages.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace {

void ReadLists(CZQLoginMediator& m)
{
    const uint32_t worlds = m.GetWorldCount();
    for (uint32_t i = 0; i <= worlds + 1; ++i)
    {
        if (const char* nameP = m.GetWorldName(i))
            (void)std::strlen(nameP);
        (void)m.GetWorldStatus(i);
        (void)m.GetWorldType(i);
        (void)m.GetWorldPopulation(i);
    }
    const uint32_t characters = m.GetCharacterCount();
    for (uint32_t i = 0; i <= characters + 1; ++i)
    {
        if (const char* nameP = m.GetCharacterName(i))
            (void)std::strlen(nameP);
        if (const char* worldP = m.GetCharacterWorldName(i))
            (void)std::strlen(worldP);
        (void)m.GetCharacterStatus(i);
        if (AS_CharacterInfo* characterP = m.GetCharacter(uint8_t(i)))
            (void)std::strlen(characterP->GetNameText());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dataP, size_t size)
{
    // The engine is only held by the mediator here; nothing connects, and the auth server's
    // name is an address, so that Init looks nothing up.
    static CZQThreadPerClientTCPEngine* s_EngineP = [] {
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        return new CZQThreadPerClientTCPEngine(0);
    }();
    CZQLoginMediator& m = CZQLoginMediator::Instance();
    m.Init(s_EngineP);
    authfuzz::ForEachMessage(dataP, size, [&m](CZQPacket* packetP) {
        const uint8_t id = packetP->GetLength() ? packetP->GetPayload()[0] : 0;
        if (id == AS_AuthReply::MSGID)
        {
            AS_AuthReply reply(packetP, true);
            if (reply.IsWellFormed())
            {
                // Each accepted reply is another account's first.
                m.Logout();
                m.TakeAcceptedReply(reply);
            }
        }
        else if (id == AS_GetWorldListReply::MSGID)
        {
            AS_GetWorldListReply reply(packetP, true);
            if (reply.IsWellFormed())
                m.TakeWorldList(reply);
        }
        ReadLists(m);
        return true;
    });
    m.Term();
    return 0;
}
