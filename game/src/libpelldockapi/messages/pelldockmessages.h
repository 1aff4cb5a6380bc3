// The messages of the operator login service. A message is an ordered list
// of fields; its wire form is a uint16 field count and then every field in
// order. One packet holds one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libpelldockapi/messages/pelldockfield.h"
#include "libpelldockapi/messages/pelldockresults.h"
#include "libpelldockapi/messages/pelldockstream.h"
#include "libzqcrypto/zqsecret.h"

enum EPelldockMessageId : uint16_t
{
    PELLDOCK_MSG_CONNECT = 0x0FF2,
    PELLDOCK_MSG_CONNECT_REPLY = 0x7FF0,
    PELLDOCK_MSG_LOGIN = 0x1007,
    PELLDOCK_MSG_LOGIN_REPLY = 0x8007,
    PELLDOCK_MSG_PLAY = 0x1005,
    PELLDOCK_MSG_PLAY_REPLY = 0x8005,
    PELLDOCK_MSG_TOUCH = 0x1004,
    PELLDOCK_MSG_END_SESSION = 0x1003,
};

// Shorter packets are dropped before anyone looks at them, so a header seen
// by the client always has the count, the id and four more bytes.
constexpr size_t PELLDOCK_MIN_PACKET_SIZE = 8;

extern const char* const PELLDOCK_API_VERSION;      // "2002.10.31b"
extern const char* const PELLDOCK_CLIENT_NAME;      // "client"
extern const char* const PELLDOCK_DEFAULT_NAMESPACE; // "QUENDAL"

// The MessageId of a packet (bytes 2-3); false when the packet is too short.
bool PeekPelldockMessageId(const uint8_t* data, size_t len, uint16_t& messageId);
// The RequestId of a request or reply packet (bytes 4-7); false when the
// packet is too short.
bool PeekPelldockRequestId(const uint8_t* data, size_t len, uint32_t& requestId);

class CPelldockMessage
{
public:
    explicit CPelldockMessage(uint16_t messageId);
    virtual ~CPelldockMessage() = default;
    // Fields point into the object: messages are not copied.
    CPelldockMessage(const CPelldockMessage&) = delete;
    CPelldockMessage& operator=(const CPelldockMessage&) = delete;

    uint16_t GetMessageId() const { return m_MessageId.Get(); }
    // The count written on the wire.
    uint16_t GetFieldCount() const { return uint16_t(m_Fields.size() + m_UncountedFields); }

    void Serialize(CPelldockWriteStream& stream) const;
    // Reads every field this message knows from the start of the packet,
    // whatever its field count says. False when the packet is malformed: a
    // field runs past its end, a string lacks its NUL inside it, an encrypted
    // field to be decrypted is short, or the packet's MessageId is not this
    // message's. Fields read before the fault keep their values.
    bool Parse(const uint8_t* data, size_t len);

protected:
    void AddField(CPelldockField* field) { m_Fields.push_back(field); }
    // A field the service counts in the header but never sends.
    void CountUnsentField() { ++m_UncountedFields; }
    // Runs after every field was read (decrypting what the message carries).
    virtual bool OnParsed() { return true; }
    // Forgets what the last parse derived, so a failed parse leaves none.
    virtual void ClearParsed() {}

private:
    CPelldockUInt16Field m_MessageId;
    std::vector<CPelldockField*> m_Fields;
    uint16_t m_UncountedFields = 0;
};

class CPelldockRequest : public CPelldockMessage
{
public:
    explicit CPelldockRequest(uint16_t messageId);
    uint32_t GetRequestId() const { return m_RequestId.Get(); }
    void SetRequestId(uint32_t requestId) { m_RequestId.Set(requestId); }

private:
    CPelldockUInt32Field m_RequestId;
};

// Result starts as RESULT_TIMEOUT, so a reply the service never sent reads as
// a time-out.
class CPelldockReply : public CPelldockRequest
{
public:
    explicit CPelldockReply(uint16_t messageId);
    uint32_t GetResult() const { return m_Result.Get(); }
    void SetResult(uint32_t result) { m_Result.Set(result); }

private:
    CPelldockUInt32Field m_Result;
};

// First message on every new connection.
class CPelldockConnectMessage : public CPelldockMessage
{
public:
    CPelldockConnectMessage(std::string apiVersion = PELLDOCK_API_VERSION, std::string clientName = PELLDOCK_CLIENT_NAME);
    const std::string& GetApiVersion() const { return m_ApiVersion.Get(); }
    const std::string& GetClientName() const { return m_ClientName.Get(); }

private:
    CPelldockStringField m_ApiVersion;
    CPelldockStringField m_ClientName;
};

class CPelldockConnectReply : public CPelldockMessage
{
public:
    CPelldockConnectReply();
    uint32_t GetResult() const { return m_Result.Get(); }
    void SetResult(uint32_t result) { m_Result.Set(result); }
    const std::string& GetText() const { return m_Text.Get(); }
    void SetText(std::string text) { m_Text.Set(std::move(text)); }

private:
    CPelldockUInt32Field m_Result;
    CPelldockStringField m_Text;
};

class CPelldockLoginRequest : public CPelldockRequest
{
public:
    CPelldockLoginRequest();
    const std::string& GetUserName() const { return m_UserName.Get(); }
    void SetUserName(std::string userName) { m_UserName.Set(std::move(userName)); }
    // Stores the encrypted password; false (field unchanged) when it does not
    // fit an encrypted field.
    bool SetPassword(std::string_view password);
    const std::vector<uint8_t>& GetEncryptedPassword() const { return m_EncryptedPassword.Get(); }
    const std::string& GetNamespace() const { return m_Namespace.Get(); }
    void SetNamespace(std::string nameSpace) { m_Namespace.Set(std::move(nameSpace)); }

private:
    CPelldockStringField m_UserName;
    CPelldockBytesField m_EncryptedPassword;
    CPelldockStringField m_Namespace;
};

class CPelldockLoginReply : public CPelldockReply
{
public:
    CPelldockLoginReply();
    CPelldockAccountInfo& GetAccount() { return m_Account.Get(); }
    CPelldockSessionInfo& GetSession() { return m_Session.Get(); }
    std::vector<CPelldockSubscription>& GetSubscriptions() { return m_Subscriptions.Get(); }
    // The decrypted operator session id; empty unless Result is 0.
    const ZQSecretText& GetSessionIdText() const { return m_SessionIdText; }
    // Encrypts a session id into the session record (building replies).
    bool SetSessionIdText(std::string_view sessionId);

protected:
    bool OnParsed() override;
    void ClearParsed() override { ZQWipeString(m_SessionIdText); }

private:
    CPelldockRecordField<CPelldockAccountInfo> m_Account;
    CPelldockRecordField<CPelldockSessionInfo> m_Session;
    CPelldockRecordListField<CPelldockSubscription> m_Subscriptions;
    ZQSecretText m_SessionIdText;
};

class CPelldockPlayRequest : public CPelldockRequest
{
public:
    CPelldockPlayRequest();
    uint32_t GetSessionType() const { return m_SessionType.Get(); }
    void SetSessionType(uint32_t sessionType) { m_SessionType.Set(sessionType); }
    bool SetSessionId(std::string_view sessionId);
    const std::vector<uint8_t>& GetEncryptedSessionId() const { return m_SessionId.Get(); }

private:
    CPelldockUInt32Field m_SessionType;
    CPelldockBytesField m_SessionId;
};

class CPelldockPlayReply : public CPelldockReply
{
public:
    CPelldockPlayReply();
    CPelldockPlayInfo& GetInfo() { return m_Info.Get(); }
    CPelldockPlayExtra& GetExtra() { return m_Extra.Get(); }
    const std::vector<uint8_t>& GetEncryptedPlaySession() const { return m_PlaySession.Get(); }
    // The decrypted play session; empty unless Result is 0.
    const std::string& GetPlaySessionText() const { return m_PlaySessionText; }
    bool SetPlaySessionText(std::string_view playSession);

protected:
    bool OnParsed() override;
    void ClearParsed() override { m_PlaySessionText.clear(); }

private:
    CPelldockBytesField m_PlaySession;
    CPelldockRecordField<CPelldockPlayInfo> m_Info;
    CPelldockRecordField<CPelldockPlayExtra> m_Extra;
    std::string m_PlaySessionText;
};

// Touch and end-session: the id and the encrypted session id, no RequestId.
class CPelldockSessionMessage : public CPelldockMessage
{
public:
    explicit CPelldockSessionMessage(uint16_t messageId);
    bool SetSessionId(std::string_view sessionId);
    const std::vector<uint8_t>& GetEncryptedSessionId() const { return m_SessionId.Get(); }

private:
    CPelldockBytesField m_SessionId;
};

class CPelldockTouchMessage : public CPelldockSessionMessage
{
public:
    CPelldockTouchMessage() : CPelldockSessionMessage(PELLDOCK_MSG_TOUCH) {}
};

class CPelldockEndSessionMessage : public CPelldockSessionMessage
{
public:
    CPelldockEndSessionMessage() : CPelldockSessionMessage(PELLDOCK_MSG_END_SESSION) {}
};
