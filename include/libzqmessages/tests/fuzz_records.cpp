// Locates and prints every record type over arbitrary packets. The first input byte says whether the
// packet starts with the routed header (top bit); the rest is the payload. Every located field
// must lie inside the packet and every received string must end within its count.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libzqmessages/authservermessages.h"
#include "libzqmessages/certmessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqmessages/tests/recordtesthelpers.h"

namespace {

// Bounds of the packet under test, the end exclusive. FZ_RECORD sets both before it touches a
// field, and CheckBlock measures against them.
const uint8_t* g_BeginP;
const uint8_t* g_EndP;

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it still works when
// NDEBUG is set.
void Require(bool ok)
{
    if (!ok)
        std::abort();
}

// The count is in elements, so elementSize turns it into bytes: three uint16 values need 6 bytes
// from dataP.
void CheckBlock(const uint8_t* dataP, uint16_t count, size_t elementSize, bool text)
{
    if (!dataP) {
        // An absent field has a null pointer, and a count above zero beside it would invite a read
        // through null.
        Require(count == 0);
        return;
    }
    Require(dataP >= g_BeginP && dataP + size_t(count) * elementSize <= g_EndP);
    // strnlen returns count itself when it finds no NUL, so the strict comparison demands one
    // inside the block. An empty block has no byte for a NUL and is passed over.
    if (text && count)
        Require(strnlen(reinterpret_cast<const char*>(dataP), count) < count);
}


// FZ_A calls this by overload on the element type. A new sub-record type needs its own overload,
// or the macro does not compile.
void CheckElement(AS_CharacterInfo* eP)
{
    CheckBlock(eP->GetName(), eP->GetNameLen(), 1, true);
    (void)strlen(eP->GetNameText());
    (void)eP->GetGlobalCharacterId();
}

void CheckElement(AS_WorldInfo* eP)
{
    // The name sits in the element's fixed 20 bytes, so its NUL must come at index 19 or before.
    Require(strlen(eP->GetName()) < 20);
    (void)eP->GetServerVersion();
}

// The three macros FZ_F, FZ_V and FZ_A are handed to a record's field list, which expands one of
// them per field. A plain fixed field just has its getter run.
#define FZ_F(Name, Kind, Off, ...) (void)r.Get##Name();
// Pastes the kind onto FZ_, so a variable field of a new kind needs a macro of that name.
#define FZ_V(Name, Kind, Off) FZ_##Kind(Name)
#define FZ_STRING(Name)                                       \
    CheckBlock(r.Get##Name(), r.Get##Name##Len(), 1, true); \
    (void)strlen(r.Get##Name##Text());
#define FZ_BYTES(Name) CheckBlock(r.Get##Name(), r.Get##Name##Len(), 1, false);
#define FZ_SHRINKBYTES(Name) FZ_BYTES(Name)
#define FZ_U16ARRAY(Name)                                      \
    CheckBlock(r.Get##Name(), r.Get##Name##Len(), 2, false); \
    for (uint16_t i = 0; i < r.Get##Name##Len(); ++i)        \
        (void)r.Get##Name##At(i);
// Covers the fixed parts of the elements as one block; CheckElement then follows what an element
// points to.
#define FZ_A(Name, Sub, Off)                                                  \
    CheckBlock(r.Get##Name(), r.Get##Name##Count(), Sub::FIXED_SIZE, false); \
    for (uint16_t i = 0; i < r.Get##Name##Count(); ++i)                       \
        CheckElement(r.Get##Name##Element(i));

// Each record type gets a new packet, because locating can write into it, for example to end a
// string. The result of IsWellFormed is dropped on purpose: refused records must keep to the same
// bounds. Verbosities 2 and 3 take different print paths for arrays.
#define FZ_RECORD(R, FIELDS)                                               \
    {                                                                      \
        rectest::PacketRef packet(rectest::PacketOf(payload, headered));   \
        g_BeginP = packet.get()->GetPayload();                             \
        g_EndP = g_BeginP + packet.get()->GetLength();                     \
        R r(packet.get(), true);                                           \
        (void)r.IsWellFormed();                                            \
        (void)r.GetMessageID();                                            \
        FIELDS(FZ_F, FZ_V, FZ_A)                                           \
        (void)rectest::Printed(r, 2);                                      \
        (void)rectest::Printed(r, 3);                                      \
    }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Size 0 has no flag byte, and the 1 in the upper limit allows for that byte beside a full
    // payload.
    if (size == 0 || size > 1 + CZQPacketData::MAX_PACKET_LEN)
        return 0;
    const bool headered = (data[0] & 0x80) != 0;
    // A one-byte input leaves an empty payload, which is still run through the records.
    const rectest::Bytes payload(data + 1, data + size);

    // The same payload is read as each type in turn, whatever id it carries.
    FZ_RECORD(AS_CharacterInfo, ZQ_AS_CHARACTERINFO)
    FZ_RECORD(AS_WorldInfo, ZQ_AS_WORLDINFO)
    FZ_RECORD(AS_GetPublicKeyRequest, ZQ_AS_GETPUBLICKEYREQUEST)
    FZ_RECORD(AS_GetPublicKeyReply, ZQ_AS_GETPUBLICKEYREPLY)
    FZ_RECORD(AS_AuthRequest, ZQ_AS_AUTHREQUEST)
    FZ_RECORD(AS_AuthRequestBlob, ZQ_AS_AUTHREQUESTBLOB)
    FZ_RECORD(AS_AuthChallenge, ZQ_AS_AUTHCHALLENGE)
    FZ_RECORD(AS_AuthChallengeResponse, ZQ_AS_AUTHCHALLENGERESPONSE)
    FZ_RECORD(AS_AuthChallengeResponseBlob, ZQ_AS_AUTHCHALLENGERESPONSEBLOB)
    FZ_RECORD(AS_AuthReply, ZQ_AS_AUTHREPLY)
    FZ_RECORD(AS_GetWorldListRequest, ZQ_AS_GETWORLDLISTREQUEST)
    FZ_RECORD(AS_GetWorldListReply, ZQ_AS_GETWORLDLISTREPLY)
    FZ_RECORD(MS_ConnectRequest, ZQ_MS_CONNECTREQUEST)
    FZ_RECORD(MS_ConnectReply, ZQ_MS_CONNECTREPLY)
    FZ_RECORD(MS_ClaimCharacterNameRequest, ZQ_MS_CLAIMCHARACTERNAMEREQUEST)
    FZ_RECORD(MS_ClaimCharacterNameReply, ZQ_MS_CLAIMCHARACTERNAMEREPLY)
    FZ_RECORD(MS_CreateCharacterRequest, ZQ_MS_CREATECHARACTERREQUEST)
    FZ_RECORD(MS_DeleteCharacterRequest, ZQ_MS_DELETECHARACTERREQUEST)
    FZ_RECORD(MS_DeleteCharacterReply, ZQ_MS_DELETECHARACTERREPLY)
    FZ_RECORD(MS_LoadCharacterRequest, ZQ_MS_LOADCHARACTERREQUEST)
    FZ_RECORD(MS_LoadCharacterReply, ZQ_MS_LOADCHARACTERREPLY)
    FZ_RECORD(MS_EstablishUDPSessionReply, ZQ_MS_ESTABLISHUDPSESSIONREPLY)
    FZ_RECORD(MS_FailoverRequest, ZQ_MS_FAILOVERREQUEST)
    FZ_RECORD(MS_FailoverReply, ZQ_MS_FAILOVERREPLY)
    FZ_RECORD(CERT_ConnectRequest, ZQ_CERT_CONNECTREQUEST)
    FZ_RECORD(CERT_Challenge, ZQ_CERT_CHALLENGE)
    FZ_RECORD(CERT_ChallengeResponse, ZQ_CERT_CHALLENGERESPONSE)
    FZ_RECORD(CERT_ConnectReply, ZQ_CERT_CONNECTREPLY)
    FZ_RECORD(CERT_NewSessionKey, ZQ_CERT_NEWSESSIONKEY)
    FZ_RECORD(CERT_ChallengePlaintext, ZQ_CERT_CHALLENGEPLAINTEXT)

    rectest::PacketRef packet(rectest::PacketOf(payload, headered));
    // The name functions share one signature, so they fit in one list. Even an unknown or absent
    // id must give a text.
    for (auto* nameFn : {GetCertMessageName, GetAuthServerMessageName, GetMarginServerMessageName,
                         GetAuthConnectionMessageName, GetMarginConnectionMessageName})
        Require(nameFn(packet.get(), headered) != nullptr);
    return 0;
}
