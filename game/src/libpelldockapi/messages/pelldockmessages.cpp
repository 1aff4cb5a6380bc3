/*
 * Builds and parses the login service's messages. Each constructor registers its fields after
 * those of its base class, and that order is the wire order: MessageId, then RequestId and Result
 * where the class has them, then its own fields. Serialize and Parse both walk this list. After a
 * full read Parse calls OnParsed, where the login and play replies decrypt their session text.
 * Setters for encrypted values work on the wire field and leave the decrypted text alone.
 */
#include "libpelldockapi/messages/pelldockmessages.h"

#include "libpelldockapi/messages/pelldockcrypt.h"

const char* const PELLDOCK_API_VERSION = "2002.10.31b";
const char* const PELLDOCK_CLIENT_NAME = "client";
const char* const PELLDOCK_DEFAULT_NAMESPACE = "QUENDAL";

namespace {

// Encrypts into a local buffer first, so a refused text, such as one of 32 characters, leaves the
// field as it was. Success stores 32 bytes, which take 36 on the wire with their count.
bool EncryptInto(CPelldockBytesField& field, std::string_view text)
{
    uint8_t cipher[PELLDOCK_CRYPT_FIELD_SIZE];
    if (!PelldockEncryptText(text, cipher))
        return false;
    field.Set(cipher, sizeof(cipher));
    return true;
}

} // namespace

bool PeekPelldockMessageId(const uint8_t* data, size_t len, uint16_t& messageId)
{
    CPelldockReadStream stream(data, len);
    stream.Skip(2);
    return stream.GetUInt16(messageId);
}

bool PeekPelldockRequestId(const uint8_t* data, size_t len, uint32_t& requestId)
{
    CPelldockReadStream stream(data, len);
    // Steps over the field count and the MessageId, 2 + 2 bytes. The result is a RequestId only
    // for messages that have one; in a connect reply these bytes are its Result.
    stream.Skip(4);
    return stream.GetUInt32(requestId);
}

CPelldockMessage::CPelldockMessage(uint16_t messageId) : m_MessageId(messageId)
{
    // Has to be the first field added, since the peek functions and Parse expect the id right
    // after the count.
    AddField(&m_MessageId);
}

void CPelldockMessage::Serialize(CPelldockWriteStream& stream) const
{
    stream.PutUInt16(GetFieldCount());
    for (const CPelldockField* field : m_Fields)
        field->Write(stream);
}

bool CPelldockMessage::Parse(const uint8_t* data, size_t len)
{
    // Done before any read, so text decrypted from an earlier packet does not outlive a failed
    // parse.
    ClearParsed();
    CPelldockReadStream stream(data, len);
    if (!stream.Skip(2))
        return false;
    // A packet of another message would be read with the wrong layout.
    const uint16_t expectedId = GetMessageId();
    bool ok = true;
    for (size_t i = 0; ok && i < m_Fields.size(); ++i)
        ok = m_Fields[i]->Read(stream);
    // Reading the first field overwrote m_MessageId with the packet's id. The expected id is put
    // back even if a later field failed, so the object keeps its type and can parse again.
    if (GetMessageId() != expectedId) {
        m_MessageId.Set(expectedId);
        return false;
    }
    // Decryption runs only when all fields were read and the id matched.
    return ok && OnParsed();
}

CPelldockRequest::CPelldockRequest(uint16_t messageId) : CPelldockMessage(messageId)
{
    AddField(&m_RequestId);
}

CPelldockReply::CPelldockReply(uint16_t messageId) : CPelldockRequest(messageId), m_Result(RESULT_TIMEOUT)
{
    // Lands at bytes 8-11 of the packet, behind the count, the MessageId and the RequestId.
    AddField(&m_Result);
}

CPelldockConnectMessage::CPelldockConnectMessage(std::string apiVersion, std::string clientName)
    : CPelldockMessage(PELLDOCK_MSG_CONNECT), m_ApiVersion(std::move(apiVersion)), m_ClientName(std::move(clientName))
{
    AddField(&m_ApiVersion);
    AddField(&m_ClientName);
}

CPelldockConnectReply::CPelldockConnectReply()
    : CPelldockMessage(PELLDOCK_MSG_CONNECT_REPLY), m_Result(RESULT_TIMEOUT), m_Text("unknown")
{
    AddField(&m_Result);
    AddField(&m_Text);
}

CPelldockLoginRequest::CPelldockLoginRequest()
    : CPelldockRequest(PELLDOCK_MSG_LOGIN), m_Namespace(PELLDOCK_DEFAULT_NAMESPACE)
{
    AddField(&m_UserName);
    AddField(&m_EncryptedPassword);
    AddField(&m_Namespace);
}

bool CPelldockLoginRequest::SetPassword(std::string_view password)
{
    return EncryptInto(m_EncryptedPassword, password);
}

CPelldockLoginReply::CPelldockLoginReply() : CPelldockReply(PELLDOCK_MSG_LOGIN_REPLY)
{
    AddField(&m_Account);
    AddField(&m_Session);
    AddField(&m_Subscriptions);
    // The service announces seven fields for the six it sends; readers go by
    // the fields they know, so the count is kept as the service writes it.
    CountUnsentField();
}

bool CPelldockLoginReply::OnParsed()
{
    // A refused login still parses successfully, with the session text left empty by ClearParsed;
    // callers must look at Result too.
    if (GetResult() != RESULT_SUCCESS)
        return true;
    const CPelldockSessionInfo& session = m_Session.Get();
    return PelldockDecryptText(session.SessionId, sizeof(session.SessionId), m_SessionIdText);
}

bool CPelldockLoginReply::SetSessionIdText(std::string_view sessionId)
{
    // Fills only the wire record; GetSessionIdText changes when a packet is parsed, not here.
    return PelldockEncryptText(sessionId, m_Session.Get().SessionId);
}

CPelldockPlayRequest::CPelldockPlayRequest() : CPelldockRequest(PELLDOCK_MSG_PLAY)
{
    AddField(&m_SessionType);
    AddField(&m_SessionId);
}

bool CPelldockPlayRequest::SetSessionId(std::string_view sessionId)
{
    return EncryptInto(m_SessionId, sessionId);
}

CPelldockPlayReply::CPelldockPlayReply() : CPelldockReply(PELLDOCK_MSG_PLAY_REPLY)
{
    AddField(&m_PlaySession);
    AddField(&m_Info);
    AddField(&m_Extra);
}

bool CPelldockPlayReply::OnParsed()
{
    // A refusal is not decrypted, whatever its field holds.
    if (GetResult() != RESULT_SUCCESS)
        return true;
    const std::vector<uint8_t>& field = m_PlaySession.Get();
    // This field's length comes from the packet: under 32 bytes, or emptied by the count cap,
    // fails the parse, and bytes past 32 are ignored.
    return PelldockDecryptText(field.data(), field.size(), m_PlaySessionText);
}

bool CPelldockPlayReply::SetPlaySessionText(std::string_view playSession)
{
    return EncryptInto(m_PlaySession, playSession);
}

CPelldockSessionMessage::CPelldockSessionMessage(uint16_t messageId) : CPelldockMessage(messageId)
{
    // Follows the MessageId directly, so with a session id set the message takes 2 + 2 + 4 + 32 =
    // 40 bytes.
    AddField(&m_SessionId);
}

bool CPelldockSessionMessage::SetSessionId(std::string_view sessionId)
{
    return EncryptInto(m_SessionId, sessionId);
}
