// Records of the certificate handshake that secures a margin connection (ids 1 to 5, below the
// margin server's ids so that one name callback tells the two families apart).
#pragma once

#include "libzqmessages/zqrecord.h"

#define ZQ_CERT_CONNECTREQUEST(F, V, A) V(Certificate, BYTES, 1)
ZQ_RECORD(CERT_ConnectRequest, 1, 3, ZQ_CERT_CONNECTREQUEST)

#define ZQ_CERT_CHALLENGE(F, V, A) V(EncryptedBlob, BYTES, 1)
ZQ_RECORD(CERT_Challenge, 2, 3, ZQ_CERT_CHALLENGE)

#define ZQ_CERT_CHALLENGERESPONSE(F, V, A) F(Secret, BYTES16, 1)
ZQ_RECORD(CERT_ChallengeResponse, 3, 17, ZQ_CERT_CHALLENGERESPONSE)

#define ZQ_CERT_CONNECTREPLY(F, V, A) F(Status, I32, 1)
ZQ_RECORD(CERT_ConnectReply, 4, 5, ZQ_CERT_CONNECTREPLY)

#define ZQ_CERT_NEWSESSIONKEY(F, V, A) F(SessionKey, BYTES16, 1)
ZQ_RECORD(CERT_NewSessionKey, 5, 17, ZQ_CERT_NEWSESSIONKEY)

// The decrypted body of CERT_Challenge's blob; never sent alone.
#define ZQ_CERT_CHALLENGEPLAINTEXT(F, V, A) \
    F(SessionKey, BYTES16, 1)               \
    F(Secret, BYTES16, 17)
ZQ_RECORD(CERT_ChallengePlaintext, 0, 33, ZQ_CERT_CHALLENGEPLAINTEXT)

const char* GetCertMessageName(CZQPacket* packetP, bool headered);
// By id alone: "UNKNOWN CERT_ MESSAGE" outside 1 to 5.
const char* ZQCertMessageName(uint16_t id);
