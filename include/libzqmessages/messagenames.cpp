// Message names for the connections' log lines.
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/certmessages.h"
#include "libzqmessages/marginservermessages.h"

namespace {

// Names indexed by id from the table's first id; null for ids without a name.
template <size_t N>
const char* Lookup(const char* const (&names)[N], uint16_t firstId, uint16_t id, const char* unknownP)
{
    // The range tests come before the null test, so names is read just inside the table. With the
    // margin table (25 entries from id 6), id 7 gives index 1, which is null, and id 31 gives
    // index 25, one past the end; both return unknownP.
    if (id < firstId || size_t(id - firstId) >= N || !names[id - firstId])
        return unknownP;
    return names[id - firstId];
}

// Position alone gives the id: these five entries stand for ids 1 to 5, and id 0 falls below the
// first id.
const char* const s_CertNames[] = {
    "CERT_ConnectRequest", "CERT_Challenge", "CERT_ChallengeResponse", "CERT_ConnectReply", "CERT_NewSessionKey",
};

// The 49 entries run from id 6 to 54 without a gap. The numbers at the line ends are only reading
// aids, so a name added or removed in the middle shifts the id of each name after it.
const char* const s_AuthNames[] = {
    "AS_GetPublicKeyRequest",          // 6
    "AS_GetPublicKeyReply",            // 7
    "AS_AuthRequest",                  // 8
    "AS_AuthChallenge",                // 9
    "AS_AuthChallengeResponse",        // 10
    "AS_AuthReply",                    // 11
    "AS_CreateCharacterRequest",       // 12
    "AS_CreateCharacterReply",
    "AS_DeleteCharacterRequest",
    "AS_DeleteCharacterReply",
    "AS_LockAccountRequest",           // 16
    "AS_LockAccountReply",
    "AS_UnlockAccountRequest",
    "AS_UnlockAccountReply",
    "AS_PSAuthenticateRequest",        // 20
    "AS_WorldIdAndStatus",
    "AS_PSAuthenticateReply",
    "AS_PSCreateCharacterRequest",
    "AS_PSCreateCharacterReply",       // 24
    "AS_PSGetWorldListRequest",
    "AS_PSGetWorldListReply",
    "AS_PSGetWorldPopulationsRequest",
    "AS_PSGetWorldPopulationsReply",   // 28
    "AS_GetAccountInfoRequest",
    "AS_GetAccountInfoReply",
    "AS_ProxyConnectRequest",
    "AS_ProxyConnectReply",            // 32
    "AS_WorldShuttingDown",
    "AS_PSResetAccountInUseRequest",
    "AS_SetTransSessionPenaltyRequest",
    "AS_PSSetTransSessionPenaltyRequest", // 36
    "AS_PSSetTransSessionPenaltyReply",
    "AS_SetWorldStatusRequest",
    "AS_SetWorldStatusReply",
    "AS_PSSetWorldStatusRequest",      // 40
    "AS_PSSetWorldStatusReply",
    "AS_UnlockAllAccountsRequest",
    "AS_LockRecoveringAccountRequest",
    "AS_LockRecoveringAccountReply",   // 44
    "AS_RefreshCertificateRequest",
    "AS_RefreshCertificateReply",
    "AS_PSCertRefreshRequest",
    "AS_PSCertRefreshReply",           // 48
    "AS_PSSetWorldVersionRequest",
    "AS_PSSetWorldVersionReply",
    "AS_IAmProxyLeader",
    "AS_RouteToAuthServer",            // 52
    "AS_GetWorldListRequest",
    "AS_GetWorldListReply",            // 54
};

// The two null entries hold the places of ids 7 and 8. Without them MS_ConnectReply would answer
// to id 7 instead of 9.
const char* const s_MarginNames[] = {
    "MS_ConnectRequest",           // 6
    nullptr,
    nullptr,
    "MS_ConnectReply",             // 9
    "MS_ClaimCharacterNameRequest",
    "MS_ClaimCharacterNameReply",
    "MS_CreateCharacterRequest",   // 12
    "MS_DeleteCharacterRequest",
    "MS_DeleteCharacterReply",
    "MS_LoadCharacterRequest",
    "MS_LoadCharacterReply",       // 16
    "MS_EstablishUDPSessionReply",
    "MS_RefreshSessionKeyRequest",
    "MS_RefreshSessionKeyReply",
    "MS_ServerShuttingDown",       // 20
    "MS_FailoverRequest",
    "MS_FailoverReply",
    "MS_AdjustFloodgateRequest",
    "MS_AdjustFloodgateReply",     // 24
    "MS_GetPlayerListRequest",
    "MS_GetPlayerListReply",
    "MS_FakePopulationRequest",
    "MS_UnloadCharacterRequest",   // 28
    "MS_GetClientIPRequest",
    "MS_GetClientIPReply",         // 30
};

} // namespace

// The second argument must be the id of the table's first entry, or each name is off by the
// difference.
const char* ZQCertMessageName(uint16_t id) { return Lookup(s_CertNames, 1, id, "UNKNOWN CERT_ MESSAGE"); }
const char* ZQAuthServerMessageName(uint16_t id) { return Lookup(s_AuthNames, 6, id, "UNKNOWN AS_ MESSAGE"); }
const char* ZQMarginServerMessageName(uint16_t id) { return Lookup(s_MarginNames, 6, id, "UNKNOWN MS_ MESSAGE"); }

// The headered flag must match how the packet was built, since it is passed on for finding the id.
// The result points to a string literal, so it outlives the packet and nobody frees it.
const char* GetCertMessageName(CZQPacket* packetP, bool headered)
{
    return ZQCertMessageName(ZQPacketMessageId(packetP, headered));
}

const char* GetAuthServerMessageName(CZQPacket* packetP, bool headered)
{
    return ZQAuthServerMessageName(ZQPacketMessageId(packetP, headered));
}

const char* GetMarginServerMessageName(CZQPacket* packetP, bool headered)
{
    return ZQMarginServerMessageName(ZQPacketMessageId(packetP, headered));
}

// Serves a connection that carries both certificate and AS_ messages, whose id ranges do not
// overlap.
const char* GetAuthConnectionMessageName(CZQPacket* packetP, bool headered)
{
    const uint16_t id = ZQPacketMessageId(packetP, headered);
    // Ids 0 to 5 go to the certificate table, so id 0 reads as an unknown CERT_ message and id 55
    // as an unknown AS_ message.
    return id > 5 ? ZQAuthServerMessageName(id) : ZQCertMessageName(id);
}

// The AS_ and MS_ ids overlap, so the caller must choose by connection: id 6 is MS_ConnectRequest
// here but AS_GetPublicKeyRequest in GetAuthConnectionMessageName.
const char* GetMarginConnectionMessageName(CZQPacket* packetP, bool headered)
{
    const uint16_t id = ZQPacketMessageId(packetP, headered);
    return id > 5 ? ZQMarginServerMessageName(id) : ZQCertMessageName(id);
}
