// Records of the auth server's messages (ids 6 to 54) and the inner records the auth handshake
// encrypts into them.
#pragma once

#include "libzqmessages/zqrecord.h"

// A character of the account: element of AS_AuthReply's CharacterList.
#define ZQ_AS_CHARACTERINFO(F, V, A) \
    V(Name, STRING, 1)               \
    F(GlobalCharacterId, U64, 3)     \
    F(Status, U8, 11)                \
    F(WorldId, U16, 12)
ZQ_RECORD(AS_CharacterInfo, 0, 14, ZQ_AS_CHARACTERINFO)

// A world: element of the world lists.
#define ZQ_AS_WORLDINFO(F, V, A) \
    F(WorldId, U16, 1)           \
    F(Name, CHARS20, 3)          \
    F(Status, U8, 23)            \
    F(Type, U8, 24)              \
    F(ServerVersion, U32, 25)    \
    F(ServerLanguage, U8, 29)    \
    F(Private, BOOL, 30)         \
    F(PopulationLevels, U8, 31)
ZQ_RECORD(AS_WorldInfo, 0, 32, ZQ_AS_WORLDINFO)

#define ZQ_AS_GETPUBLICKEYREQUEST(F, V, A) \
    F(LauncherVersion, U32, 1)             \
    F(CurPublicKeyId, U32, 5)
ZQ_RECORD(AS_GetPublicKeyRequest, 6, 9, ZQ_AS_GETPUBLICKEYREQUEST)

#define ZQ_AS_GETPUBLICKEYREPLY(F, V, A) \
    F(Status, I32, 1)                    \
    F(CurrentTime, U32, 5)               \
    F(PublicKeyId, U32, 9)               \
    V(N, BYTES, 13)                      \
    F(E, U8, 15)                         \
    V(Signature, BYTES, 16)
ZQ_RECORD(AS_GetPublicKeyReply, 7, 18, ZQ_AS_GETPUBLICKEYREPLY)

#define ZQ_AS_AUTHREQUEST(F, V, A) \
    F(PublicKeyId, U32, 1)         \
    F(LoginType, U8, 5)            \
    V(EncryptedBlob, BYTES, 6)     \
    F(KeyConfigMD5, BYTES16, 8)    \
    F(UIConfigMD5, BYTES16, 24)
ZQ_RECORD(AS_AuthRequest, 8, 40, ZQ_AS_AUTHREQUEST)

#define ZQ_AS_AUTHREQUESTBLOB(F, V, A) \
    F(PublicKeyId, U32, 1)             \
    V(Username, STRING, 5)             \
    F(SessionKey, BYTES16, 7)          \
    F(Timestamp, U32, 23)
ZQ_RECORD(AS_AuthRequestBlob, 0, 27, ZQ_AS_AUTHREQUESTBLOB)

#define ZQ_AS_AUTHCHALLENGE(F, V, A) F(EncryptedSecret, BYTES16, 1)
ZQ_RECORD(AS_AuthChallenge, 9, 17, ZQ_AS_AUTHCHALLENGE)

#define ZQ_AS_AUTHCHALLENGERESPONSE(F, V, A) V(EncryptedBlob, BYTES, 1)
ZQ_RECORD(AS_AuthChallengeResponse, 10, 3, ZQ_AS_AUTHCHALLENGERESPONSE)

#define ZQ_AS_AUTHCHALLENGERESPONSEBLOB(F, V, A) \
    F(SecretHash, BYTES16, 1)                    \
    V(Password, STRING, 17)                      \
    V(PelldockSessionID, STRING, 19)             \
    V(Padding, SHRINKBYTES, 21)
ZQ_RECORD(AS_AuthChallengeResponseBlob, 0, 23, ZQ_AS_AUTHCHALLENGERESPONSEBLOB)

#define ZQ_AS_AUTHREPLY(F, V, A)                   \
    F(Status, I32, 1)                              \
    V(ErrorString, STRING, 5)                      \
    F(BanExpiration, U32, 7)                       \
    V(Certificate, BYTES, 11)                      \
    V(PrivateKey, BYTES, 13)                       \
    V(KeyConfig, BYTES, 15)                        \
    V(UIConfig, BYTES, 17)                         \
    A(CharacterList, AS_CharacterInfo, 19)         \
    F(WorldStatusSeq, U32, 21)                     \
    A(WorldList, AS_WorldInfo, 25)                 \
    V(CrashDumpUploadKey, BYTES, 27)
ZQ_RECORD(AS_AuthReply, 11, 29, ZQ_AS_AUTHREPLY)

#define ZQ_AS_GETWORLDLISTREQUEST(F, V, A) \
    F(WorldStatusSeq, U32, 1)              \
    F(ManualRefresh, BOOL, 5)
ZQ_RECORD(AS_GetWorldListRequest, 53, 6, ZQ_AS_GETWORLDLISTREQUEST)

#define ZQ_AS_GETWORLDLISTREPLY(F, V, A) \
    F(Status, I32, 1)                    \
    F(WorldStatusSeq, U32, 5)            \
    A(WorldList, AS_WorldInfo, 9)
ZQ_RECORD(AS_GetWorldListReply, 54, 11, ZQ_AS_GETWORLDLISTREPLY)

// World and character status values.
enum
{
    WORLDSTATUS_INVALID = 0,
    WORLDTYPE_INVALID = 0,
    AUTHDBCHARSTATUS_INVALID = 7,
};

// Names for log lines; each takes the packet and whether it starts with the routed header.
const char* GetAuthServerMessageName(CZQPacket* packetP, bool headered);
// Ids above 5 are the auth server's, the rest the certificate handshake's.
const char* GetAuthConnectionMessageName(CZQPacket* packetP, bool headered);
// By id alone: "UNKNOWN AS_ MESSAGE" outside 6 to 54.
const char* ZQAuthServerMessageName(uint16_t id);
