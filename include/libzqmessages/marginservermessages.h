// Records of the margin server's messages (ids 6 and 9 to 30).
#pragma once

#include "libzqmessages/zqrecord.h"

// What every client's MS_ConnectRequest carries.
constexpr uint8_t ZQMS_CLIENT_LANGUAGE = 1;
// The unsigned 32-bit type matters: 0xF8A8B140 is above 0x7FFFFFFF, so a signed 32-bit integer
// could not hold it. The value fills the four bytes at offsets 10 to 13 of the record below. As a
// compile-time constant in a header it is built into each file that uses it, so a change takes
// effect only in code that is rebuilt.
constexpr uint32_t ZQMS_MARGIN_PROTOCOL_CHECKSUM = 0xF8A8B140;
// Same type and width as the constant above, so swapping the two in the field list would still
// compile and the mistake would show only in the bytes at offsets 10 and 14.
constexpr uint32_t ZQMS_CLIENT_PROTOCOL_CHECKSUM = 0xF470AF46;

// Offsets are written by hand, each being the previous offset plus the previous field's width: 1 +
// 4 = 5, 5 + 4 = 9, 9 + 1 = 10, 10 + 4 = 14, 14 + 4 = 18, and the 16-byte GUID ends at 34. Adding,
// removing or resizing a field therefore means renumbering all those after it. The three constants
// go in as a fourth argument to F, which the other fields leave out. V and A stay unused because
// nothing here varies in length, but the parameters remain so that the list has the same shape as
// the others.
#define ZQ_MS_CONNECTREQUEST(F, V, A)                                          \
    F(LauncherVersion, U32, 1)                                                 \
    F(ClientVersion, U32, 5)                                                   \
    F(ClientLanguage, U8, 9, ZQMS_CLIENT_LANGUAGE)                             \
    F(MarginServerProtocolChecksum, U32, 10, ZQMS_MARGIN_PROTOCOL_CHECKSUM)    \
    F(ClientServerProtocolChecksum, U32, 14, ZQMS_CLIENT_PROTOCOL_CHECKSUM)    \
    F(GobFileGuid, GUID, 18)                                                   \
    F(ClientIsPatched, BOOL, 34)
// 35 is the end of the last field, the one-byte BOOL at offset 34, and must change together with
// the list. Id 6 is also AS_GetPublicKeyRequest's id, so the number names a message only once the
// connection's family is known. On a margin connection it has to stay above 5, because ids 1 to 5
// are taken by the certificate handshake.
ZQ_RECORD(MS_ConnectRequest, 6, 35, ZQ_MS_CONNECTREQUEST)

#define ZQ_MS_CONNECTREPLY(F, V, A) \
    F(Status, I32, 1)               \
    F(GoHereAddr, U32, 5)           \
    F(UDPSessionSecret, U32, 9)     \
    V(MetrIds, U16ARRAY, 13)
ZQ_RECORD(MS_ConnectReply, 9, 15, ZQ_MS_CONNECTREPLY)

#define ZQ_MS_CLAIMCHARACTERNAMEREQUEST(F, V, A) V(CharacterName, STRING, 1)
ZQ_RECORD(MS_ClaimCharacterNameRequest, 10, 3, ZQ_MS_CLAIMCHARACTERNAMEREQUEST)

#define ZQ_MS_CLAIMCHARACTERNAMEREPLY(F, V, A) \
    V(CharacterName, STRING, 1)                \
    F(Status, I32, 3)                          \
    F(GlobalCharacterId, U64, 7)
ZQ_RECORD(MS_ClaimCharacterNameReply, 11, 15, ZQ_MS_CLAIMCHARACTERNAMEREPLY)

#define ZQ_MS_CREATECHARACTERREQUEST(F, V, A) \
    F(SkinToneID, U32, 1)                     \
    F(BodyID, U32, 5)                         \
    F(HeadID, U32, 9)                         \
    F(HairID, U32, 13)                        \
    F(HairColorID, U32, 17)                   \
    F(TattooID, U32, 21)                      \
    F(FacialHairID, U32, 25)                  \
    F(FacialHairColorID, U32, 29)             \
    F(StartingHat, U32, 33)                   \
    F(StartingGlasses, U32, 37)               \
    F(StartingShirt, U32, 41)                 \
    F(StartingGloves, U32, 45)                \
    F(StartingCoat, U32, 49)                  \
    F(StartingPants, U32, 53)                 \
    F(StartingTights, U32, 57)                \
    F(StartingShoes, U32, 61)                 \
    F(TraitID, U32, 65)                       \
    V(RealFirstName, STRING, 69)              \
    V(RealLastName, STRING, 71)               \
    V(Background, STRING, 73)                 \
    V(GameSessionID, STRING, 75)
ZQ_RECORD(MS_CreateCharacterRequest, 12, 77, ZQ_MS_CREATECHARACTERREQUEST)

#define ZQ_MS_DELETECHARACTERREQUEST(F, V, A) \
    V(BraxaPelldockSessionID, STRING, 1)      \
    F(GlobalCharacterId, U64, 3)
ZQ_RECORD(MS_DeleteCharacterRequest, 13, 11, ZQ_MS_DELETECHARACTERREQUEST)

#define ZQ_MS_DELETECHARACTERREPLY(F, V, A) \
    F(GlobalCharacterId, U64, 1)            \
    F(Status, I32, 9)
ZQ_RECORD(MS_DeleteCharacterReply, 14, 13, ZQ_MS_DELETECHARACTERREPLY)

#define ZQ_MS_LOADCHARACTERREQUEST(F, V, A) \
    F(GlobalCharacterId, U64, 1)            \
    F(CharDataMD5, BYTES16, 9)              \
    F(BuddyListMD5, BYTES16, 25)            \
    F(IgnoreListMD5, BYTES16, 41)           \
    F(HardlinesMD5, BYTES16, 57)            \
    F(AccessNodesMD5, BYTES16, 73)          \
    F(RecipeListMD5, BYTES16, 89)           \
    F(ContactListMD5, BYTES16, 105)         \
    F(PersonalInventoryMD5, BYTES16, 121)   \
    F(AbilityInventoryMD5, BYTES16, 137)    \
    F(CentralStorageMD5, BYTES16, 153)      \
    F(CharacterUIMD5, BYTES16, 169)         \
    V(GameSessionID, STRING, 185)
ZQ_RECORD(MS_LoadCharacterRequest, 15, 187, ZQ_MS_LOADCHARACTERREQUEST)

#define ZQ_MS_LOADCHARACTERREPLY(F, V, A) \
    F(Status, I32, 1)                     \
    F(CharacterID, U32, 5)                \
    F(UDPPort, U16, 9)                    \
    F(MessageNumber, U8, 11, 1)           \
    F(FinalMessage, BOOL, 12)             \
    F(DataType, U8, 13)                   \
    V(Data, BYTES, 14)
ZQ_RECORD(MS_LoadCharacterReply, 16, 16, ZQ_MS_LOADCHARACTERREPLY)

#define ZQ_MS_ESTABLISHUDPSESSIONREPLY(F, V, A) F(Status, I32, 1)
ZQ_RECORD(MS_EstablishUDPSessionReply, 17, 5, ZQ_MS_ESTABLISHUDPSESSIONREPLY)

#define ZQ_MS_FAILOVERREQUEST(F, V, A) F(GlobalCharacterId, U64, 1)
ZQ_RECORD(MS_FailoverRequest, 21, 9, ZQ_MS_FAILOVERREQUEST)

#define ZQ_MS_FAILOVERREPLY(F, V, A) \
    F(Status, I32, 1)                \
    F(UDPPort, U16, 5)
ZQ_RECORD(MS_FailoverReply, 22, 7, ZQ_MS_FAILOVERREPLY)

const char* GetMarginServerMessageName(CZQPacket* packetP, bool headered);
// Ids above 5 are the margin server's, the rest the certificate handshake's.
const char* GetMarginConnectionMessageName(CZQPacket* packetP, bool headered);
// By id alone: "UNKNOWN MS_ MESSAGE" for ids without a name.
const char* ZQMarginServerMessageName(uint16_t id);
