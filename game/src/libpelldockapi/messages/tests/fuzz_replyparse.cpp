// Replies of the operator service are outside input: every byte string must
// parse or be refused without reading out of bounds. The packet is parsed as
// the message its id names, and as each reply besides, as a confused or
// hostile server could send any of them.
#include <cstddef>
#include <cstdint>

#include "libpelldockapi/messages/pelldockmessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint16_t messageId = 0;
    uint32_t requestId = 0;
    PeekPelldockMessageId(data, size, messageId);
    PeekPelldockRequestId(data, size, requestId);

    CPelldockLoginReply login;
    if (login.Parse(data, size)) {
        // A parsed reply serialises again without trouble.
        CPelldockWriteStream stream;
        login.Serialize(stream);
    }
    CPelldockPlayReply play;
    play.Parse(data, size);
    CPelldockConnectReply connect;
    connect.Parse(data, size);
    return 0;
}
