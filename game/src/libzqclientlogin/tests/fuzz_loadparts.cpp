// Mutated MS_LoadCharacterReply parts through what the load and create states do with them:
// the record's checks, then the character assembly. Input: one flag byte (odd: a create), then
// parts, each a little-endian uint16 length and that many bytes of record body.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libzqauth/tests/fuzzmessages.h"
#include "libzqclientlogin/zqcharacterparts.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqnet/packet/zqpacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dataP, size_t size)
{
    if (size < 1)
        return 0;
    const bool create = dataP[0] & 1;
    CZQCharacterParts parts;
    ZQLoadedCharacter character;
    authfuzz::ForEachMessage(dataP + 1, size - 1, [&](CZQPacket* packetP) {
        MS_LoadCharacterReply reply(packetP, true);
        if (reply.IsWellFormed() && reply.GetStatus() <= 0)
        {
            // As the load states do: each new character starts from an empty record.
            if (parts.IsFirst())
                character.Reset();
            const EZQPartOutcome outcome =
                parts.Take(character, reply.GetMessageNumber(), reply.GetFinalMessage(), reply.GetDataType(),
                           reply.GetData(), reply.GetDataLen(), create);
            if (outcome == EZQPartOutcome::REFUSED)
                parts.Reset();
        }
        return true;
    });
    return 0;
}
