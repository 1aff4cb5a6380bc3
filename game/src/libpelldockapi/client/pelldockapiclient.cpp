/*
 * Turns login and play requests into service packets and makes sure their callers hear back
 * through the owner's callbacks. A request is checked, given an id and recorded as pending, then
 * sent over the connection set; if it is refused or cannot be sent, a ready-made reply joins the
 * queue that incoming packets use. Pump is the centre: it services the connections, times out old
 * requests, then matches queued packets to pending entries by id. The front end at the bottom only
 * forwards calls to the core, and its callbacks are empty until a subclass overrides them.
 */
#include "libpelldockapi/client/pelldockapiclient.h"

#include <algorithm>

#include "libpelldockapi/client/pelldockconnectionset.h"
#include "libpelldockapi/messages/pelldockmessages.h"
#include "platform/clock/clock.h"

#include <cstring>

namespace {

// Counts a null text as empty, so the length checks in the request methods cover null as well.
size_t TextLength(const char* text)
{
    return text ? std::strlen(text) : 0;
}

std::vector<uint8_t> Serialized(const CPelldockMessage& message)
{
    CPelldockWriteStream stream;
    message.Serialize(stream);
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetSize());
}

} // namespace

// --- core ----------------------------------------------------------------------------------------

CPelldockClientCore::CPelldockClientCore(CPelldockApiClient* ownerP, const char* hosts, int keepAliveSeconds,
                                         int portAliveDelay)
    : m_OwnerP(ownerP), m_ApiVersion(PELLDOCK_API_VERSION), m_ClientName(PELLDOCK_CLIENT_NAME),
      m_Servers(SplitPelldockHosts(hosts)), m_KeepAliveSeconds(keepAliveSeconds), m_PortAliveDelay(portAliveDelay)
{
    // Cut rather than refused, so an over-long name still lets the client connect under its first
    // 64 characters.
    if (m_ClientName.size() > PELLDOCK_MAX_CLIENT_NAME)
        m_ClientName.resize(PELLDOCK_MAX_CLIENT_NAME);
    // Only packets with these ids are looked up among the pending requests. An id missing here
    // reaches DispatchReply without a context, and its request would end only by time-out.
    m_ReplyIds = {PELLDOCK_MSG_LOGIN_REPLY, PELLDOCK_MSG_PLAY_REPLY};
}

// The pending requests go without callbacks.
CPelldockClientCore::~CPelldockClientCore() = default;

void CPelldockClientCore::OnConnectionsOpened(const char*, int) {}
void CPelldockClientCore::OnConnectionsClosed(const char*, int) {}
void CPelldockClientCore::OnConnectionFailed(const char*, int) {}

// The set has already counted the connection and put it in the send rotation, so a request made
// from either callback can go out at once.
void CPelldockClientCore::NotifyOpened(const char* server, int count)
{
    OnConnectionsOpened(server, count);
    m_OwnerP->OnConnectionsOpened(server, count);
}

// Pending requests are left alone: one whose answer was due on the closed connection waits for its
// deadline.
void CPelldockClientCore::NotifyClosed(const char* server, int count)
{
    OnConnectionsClosed(server, count);
    m_OwnerP->OnConnectionsClosed(server, count);
}

void CPelldockClientCore::NotifyFailed(const char* server, int count)
{
    OnConnectionFailed(server, count);
    m_OwnerP->OnConnectionFailed(server, count);
}

// The bytes are copied because they are read only later, when Pump empties the queue.
void CPelldockClientCore::QueuePacket(const uint8_t* data, size_t len)
{
    m_ReceivedPackets.emplace_back(data, data + len);
}

// Registers the request before trying to send it, so a real reply and a local refusal take the
// same path through Pump and each finds its entry. The callback therefore never runs inside the
// request call, and the caller has the id first.
uint32_t CPelldockClientCore::Submit(CPelldockRequest& request, CPelldockReply& reply, void* context)
{
    const uint32_t requestId = m_NextRequestId++;
    request.SetRequestId(requestId);
    reply.SetRequestId(requestId);
    m_Pending[requestId] = {reply.GetMessageId(), context,
                            zqplatform::GetTickCount64() + PELLDOCK_REQUEST_TIMEOUT_MS};
    // A result still at RESULT_TIMEOUT means the caller's checks refused nothing. Before the first
    // connection opens this test fails, so an early request is answered with a time-out on the
    // next pump instead of waiting for a server.
    if (reply.GetResult() == RESULT_TIMEOUT && m_SetP && m_SetP->GetOpenCount() > 0) {
        const std::vector<uint8_t> packet = Serialized(request);
        if (m_SetP->Send(packet.data(), packet.size()))
            return requestId;
    }
    // Refused before sending, or nowhere to send: the reply object itself,
    // with its preset result, is answered on the next pump.
    m_ReceivedPackets.push_back(Serialized(reply));
    return requestId;
}

uint32_t CPelldockClientCore::RequestLogin(const char* userName, const char* password, const char* nameSpace,
                                           void* context)
{
    CPelldockLoginRequest request;
    CPelldockLoginReply reply;
    // Checked in this order; the last failure decides the result.
    const size_t nameLength = TextLength(userName);
    // A name of 15 characters passes and one of 16 is refused. If the namespace is also too long,
    // its result replaces this one.
    if (nameLength < 1 || nameLength > PELLDOCK_MAX_NAME)
        reply.SetResult(RESULT_INVALID_NAME_OR_PASSWORD);
    else
        request.SetUserName(userName);
    const size_t passwordLength = TextLength(password);
    if (passwordLength < 1 || passwordLength > PELLDOCK_MAX_PASSWORD || !request.SetPassword(password))
        reply.SetResult(RESULT_INVALID_NAME_OR_PASSWORD);
    const size_t nameSpaceLength = TextLength(nameSpace);
    // An empty or null namespace is no error; the field is just left unset.
    if (nameSpaceLength > PELLDOCK_MAX_NAMESPACE)
        reply.SetResult(RESULT_INVALID_NAMESPACE);
    else if (nameSpaceLength > 0)
        request.SetNamespace(nameSpace);
    return Submit(request, reply, context);
}

uint32_t CPelldockClientCore::RequestPlay(const char* sessionId, uint32_t sessionType, void* context)
{
    CPelldockPlayRequest request;
    CPelldockPlayReply reply;
    const size_t idLength = TextLength(sessionId);
    if (idLength < 1 || idLength > PELLDOCK_MAX_SESSION_ID || !request.SetSessionId(sessionId))
        reply.SetResult(RESULT_INVALID_SESSION);
    // Checked after the id, so type 0 or 27 gives RESULT_INVALID_SESSION_TYPE even when the id was
    // bad too.
    if (sessionType < 1 || sessionType > PELLDOCK_MAX_SESSION_TYPE)
        reply.SetResult(RESULT_INVALID_SESSION_TYPE);
    // Setting a refused type does no harm: Submit then serializes the reply and not the request.
    request.SetSessionType(sessionType);
    return Submit(request, reply, context);
}

// Fire and forget: there is no request id or pending entry, and the result of Send is dropped, so
// the caller never learns whether the message left.
void CPelldockClientCore::SendSessionMessage(CPelldockSessionMessage& message, const char* sessionId)
{
    const size_t idLength = TextLength(sessionId);
    if (idLength < 1 || idLength > PELLDOCK_MAX_SESSION_ID || !m_SetP || m_SetP->GetOpenCount() == 0)
        return;
    if (!message.SetSessionId(sessionId))
        return;
    const std::vector<uint8_t> packet = Serialized(message);
    m_SetP->Send(packet.data(), packet.size());
}

void CPelldockClientCore::Touch(const char* sessionId)
{
    CPelldockTouchMessage message;
    SendSessionMessage(message, sessionId);
}

void CPelldockClientCore::EndSession(const char* sessionId)
{
    CPelldockEndSessionMessage message;
    SendSessionMessage(message, sessionId);
}

void CPelldockClientCore::Pump()
{
    // Callbacks run inside this method and may call Update again; a nested call returns at once,
    // so the connections and queues are not worked on twice at the same time.
    if (m_Pumping)
        return;
    m_Pumping = true;

    // The first pump only builds the set; connection attempts start with Service on the second. A
    // wake notify given before that is handed over here.
    if (!m_SetP) {
        m_SetP = std::make_unique<CPelldockConnectionSet>(*this);
        if (m_WakeNotify)
            m_SetP->SetReceiveNotify(m_WakeNotify);
    } else {
        m_SetP->Service();
    }

    const uint64_t now = zqplatform::GetTickCount64();
    // The test is strict and runs at most every 3 seconds. With a deadline of 21000 and checks at
    // 21000 and 24000, the request is answered at 24000.
    if (now >= m_NextExpiryCheck) {
        for (const auto& [requestId, entry] : m_Pending)
            if (entry.deadline < now)
                m_Expired.push_back(requestId);
        m_NextExpiryCheck = now + PELLDOCK_EXPIRY_CHECK_MS;
    }
    // Ids are gathered first and answered afterwards, because a callback may submit a new request
    // and so change m_Pending. A reply already queued for an expired request loses to the
    // time-out: its entry is gone when the packet is looked up.
    std::vector<uint32_t> expired;
    expired.swap(m_Expired);
    for (uint32_t requestId : expired) {
        auto it = m_Pending.find(requestId);
        if (it == m_Pending.end())
            continue;
        const SPending entry = it->second;
        // Removed before the callback runs, so no later packet can answer the same request a
        // second time.
        m_Pending.erase(it);
        AnswerLocally(entry.replyMessageId, requestId, entry.context);
    }

    // Packets queued by the callbacks below wait for the next pump.
    std::deque<std::vector<uint8_t>> packets;
    packets.swap(m_ReceivedPackets);
    for (const std::vector<uint8_t>& packet : packets) {
        uint16_t messageId = 0;
        if (!PeekPelldockMessageId(packet.data(), packet.size(), messageId))
            continue;
        // The accepted connect reply, which the connection handler queues too, ends up here. The
        // DispatchReply below ignores it, but an override could use it.
        if (m_ReplyIds.count(messageId) == 0) {
            DispatchReply(packet, nullptr);
            continue;
        }
        uint32_t requestId = 0;
        if (!PeekPelldockRequestId(packet.data(), packet.size(), requestId))
            continue;
        auto it = m_Pending.find(requestId);
        if (it == m_Pending.end())
            continue; // late, duplicate or unknown
        const SPending entry = it->second;
        m_Pending.erase(it);
        // A reply of the wrong kind or one that does not parse still ends the
        // request, as a time-out, so its caller is not left waiting for ever.
        if (entry.replyMessageId != messageId || !DispatchReply(packet, entry.context))
            AnswerLocally(entry.replyMessageId, requestId, entry.context);
    }
    m_Pumping = false;
}

int CPelldockClientCore::GetNextWaitMs(int maxWaitMs)
{
    // The first pump makes the connections; queued work is done at once.
    if (!m_SetP || !m_ReceivedPackets.empty() || !m_Expired.empty())
        return 0;
    int64_t wait = m_SetP->GetNextWaitMs(maxWaitMs);
    if (!m_Pending.empty()) {
        // A request expires at the first expiry check after its deadline.
        uint64_t soonest = UINT64_MAX;
        // One is added because expiry needs the clock to be past the deadline, not at it.
        for (const auto& [requestId, entry] : m_Pending)
            soonest = std::min(soonest, entry.deadline + 1);
        // Nothing expires between checks. With the soonest at 21001, the next check at 23000 and
        // the clock at 20500, the wait is 2500 ms.
        const uint64_t due = std::max(soonest, m_NextExpiryCheck);
        const uint64_t now = zqplatform::GetTickCount64();
        wait = std::min<int64_t>(wait, due > now ? int64_t(std::min<uint64_t>(due - now, INT32_MAX)) : 0);
    }
    return int(std::max<int64_t>(wait, 0));
}

// Stored even when a set exists, since the set is made only by the first pump and takes the
// function from here.
void CPelldockClientCore::SetWakeNotify(std::function<void()> notify)
{
    m_WakeNotify = std::move(notify);
    if (m_SetP)
        m_SetP->SetReceiveNotify(m_WakeNotify);
}

bool CPelldockClientCore::DispatchReply(const std::vector<uint8_t>& packet, void* context)
{
    uint16_t messageId = 0;
    if (!PeekPelldockMessageId(packet.data(), packet.size(), messageId))
        return false;
    if (messageId == PELLDOCK_MSG_PLAY_REPLY) {
        CPelldockPlayReply reply;
        if (!reply.Parse(packet.data(), packet.size()))
            return false;
        // The pointers lead into the local reply and are good only during the callback; an
        // override must copy what it wants to keep.
        m_OwnerP->OnPlayReply(reply.GetRequestId(), reply.GetResult(), reply.GetPlaySessionText().c_str(),
                              &reply.GetInfo(), &reply.GetExtra(), context);
        return true;
    }
    if (messageId == PELLDOCK_MSG_LOGIN_REPLY) {
        CPelldockLoginReply reply;
        if (!reply.Parse(packet.data(), packet.size()))
            return false;
        const std::vector<CPelldockSubscription>& subscriptions = reply.GetSubscriptions();
        m_OwnerP->OnLoginReply(reply.GetRequestId(), reply.GetResult(), &reply.GetAccount(),
                               reply.GetAccount().Value1, subscriptions.empty() ? nullptr : subscriptions.data(),
                               uint32_t(subscriptions.size()), reply.GetSessionIdText().c_str(), context);
        return true;
    }
    return false;
}

// Handles the same two kinds that m_ReplyIds lists. A new request type needs a branch here, or its
// time-out would pass without a callback.
void CPelldockClientCore::AnswerLocally(uint16_t replyMessageId, uint32_t requestId, void* context)
{
    if (replyMessageId == PELLDOCK_MSG_PLAY_REPLY) {
        const CPelldockPlayInfo info;
        const CPelldockPlayExtra extra;
        m_OwnerP->OnPlayReply(requestId, RESULT_TIMEOUT, "", &info, &extra, context);
    } else if (replyMessageId == PELLDOCK_MSG_LOGIN_REPLY) {
        const CPelldockAccountInfo account;
        m_OwnerP->OnLoginReply(requestId, RESULT_TIMEOUT, &account, 0, nullptr, 0, "", context);
    }
}

// --- front end -----------------------------------------------------------------------------------

CPelldockApiClient::CPelldockApiClient(const char* hosts, int keepAliveSeconds, int portAliveDelay)
    : m_CoreP(std::make_unique<CPelldockClientCore>(this, hosts, keepAliveSeconds, portAliveDelay))
{
}

// The core takes its connection set with it, and the handlers detach from the transport before
// letting go, so no callback comes out of this.
CPelldockApiClient::~CPelldockApiClient() = default;

void CPelldockApiClient::Update()
{
    if (m_CoreP)
        m_CoreP->Pump();
}

void CPelldockApiClient::OnConnectionsOpened(const char*, int) {}
void CPelldockApiClient::OnConnectionsClosed(const char*, int) {}
void CPelldockApiClient::OnConnectionFailed(const char*, int) {}
void CPelldockApiClient::OnLoginReply(uint32_t, uint32_t, const CPelldockAccountInfo*, uint32_t,
                                      const CPelldockSubscription*, uint32_t, const char*, void*)
{
}
void CPelldockApiClient::OnPlayReply(uint32_t, uint32_t, const char*, const CPelldockPlayInfo*,
                                     const CPelldockPlayExtra*, void*)
{
}

uint32_t CPelldockApiClient::RequestLogin(const char* userName, const char* password, const char* nameSpace,
                                          void* context)
{
    // Ids start at 1, so the 0 returned without a core stands apart from them.
    return m_CoreP ? m_CoreP->RequestLogin(userName, password, nameSpace, context) : 0;
}

uint32_t CPelldockApiClient::RequestPlay(const char* sessionId, uint32_t sessionType, void* context)
{
    return m_CoreP ? m_CoreP->RequestPlay(sessionId, sessionType, context) : 0;
}

void CPelldockApiClient::Touch(const char* sessionId)
{
    if (m_CoreP)
        m_CoreP->Touch(sessionId);
}

void CPelldockApiClient::EndSession(const char* sessionId)
{
    if (m_CoreP)
        m_CoreP->EndSession(sessionId);
}
