/*
 * Checks the operator service's messages against packets assembled by hand. Requests are filled
 * in, serialised and compared with the expected bytes; replies are parsed from bytes a small
 * builder produced, and their getters are compared with the values put in. The reply builders take
 * the Result, the encrypted field and, for a login, the subscription bytes, so one layout serves
 * good, refused, oversized and truncated cases. Encrypted fields come from the library's own
 * encryption, so these tests cover where a field lies and when it is decrypted, not the cipher
 * itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libpelldockapi/messages/pelldockcrypt.h"
#include "libpelldockapi/messages/pelldockmessages.h"
#include "libzqcrypto/tests/dumpflags.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packets are built here byte by byte, apart from the message classes.
struct CPacket
{
    Bytes bytes;
    // The appenders return the packet itself so that calls chain. On a temporary, as in
    // CPacket().U32(0).bytes, the result has to be used or copied within the same statement.
    CPacket& U8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    CPacket& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    // Low half first, and U16 puts the low byte first: 0x04030201 becomes 01 02 03 04.
    CPacket& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
    CPacket& Str(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return U8(0);
    }
    CPacket& Raw(const Bytes& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    CPacket& Fill(size_t n, uint8_t v)
    {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
};

// The 32 cipher bytes of a text. Comparing whole packets works because the same text encrypts to
// the same bytes each time. EXPECT is used because gtest's ASSERT macros cannot stand in a
// function that returns a value.
Bytes Encrypted(const std::string& text)
{
    uint8_t cipher[32];
    EXPECT_TRUE(PelldockEncryptText(text, cipher));
    return Bytes(cipher, cipher + 32);
}

Bytes Serialized(const CPelldockMessage& message)
{
    CPelldockWriteStream stream;
    message.Serialize(stream);
    // Copied out before the stream is destroyed, because its buffer then goes back to the pool for
    // other writers.
    return Bytes(stream.GetData(), stream.GetData() + stream.GetSize());
}

// A login reply: Result, account, session (its id encrypted), then the given
// subscription bytes.
CPacket LoginReplyPacket(uint32_t result, const Bytes& sessionField, const Bytes& subscriptions)
{
    CPacket p;
    // Field count, message id, RequestId and Result take 12 bytes, so Result starts at offset 8
    // and the account at 12.
    p.U16(7).U16(0x8007).U32(42).U32(result);
    p.Str("account-name").Fill(32 - 13, 0).U32(0x11111111).U32(0x22222222); // account, 40 bytes
    // sessionField has to be 32 bytes long for the session to come to 50: 4 + 32 + 3 * 4 + 2 * 1.
    p.U32(0x30).Raw(sessionField).U32(0x31).U32(0x32).U32(0x33).U8(0x34).U8(0x35); // session, 50 bytes
    return p.Raw(subscriptions);
}

Bytes TwoSubscriptions()
{
    CPacket p;
    // Two entries follow, the first with two properties and the second with none. The numbers
    // within an entry differ from each other so that swapped fields would show.
    p.U32(2);
    // Wire order: Kind, Status, Value2..Value5, Value1, properties.
    p.U32(10).U32(2).U32(102).U32(103).U32(104).U32(105).U32(101);
    p.U32(2).U32(7).Str("seven").U32(8).Str("");
    p.U32(3).U32(8).U32(202).U32(203).U32(204).U32(205).U32(201).U32(0);
    return p.bytes;
}

CPacket PlayReplyPacket(uint32_t result, const Bytes& playSession)
{
    CPacket p;
    // The length written is that of the bytes given, so an empty or a 16-byte field still makes a
    // packet with a consistent layout. The rest is 49 bytes: 12 up to and including Result, 4 of
    // length, 24 of info and 9 of extra.
    p.U16(6).U16(0x8005).U32(9).U32(result).U32(uint32_t(playSession.size())).Raw(playSession);
    for (uint32_t i = 1; i <= 6; ++i)
        p.U32(0x40 + i);
    return p.U8(0x50).U32(0x51).U32(0x52);
}

TEST(PelldockMessages, LoginRequestWireForm)
{
    CPelldockLoginRequest request;
    request.SetRequestId(0x04030201);
    request.SetUserName("alice");
    ASSERT_TRUE(request.SetPassword("secret"));

    CPacket expected;
    // The first four bytes are the field count 5 and the id 0x1007, low byte first.
    expected.U8(0x05).U8(0x00).U8(0x07).U8(0x10).U32(0x04030201).Str("alice");
    // The password goes out as its length, 32, and the cipher bytes. The closing string is one the
    // test never sets.
    expected.U8(0x20).U8(0).U8(0).U8(0).Raw(Encrypted("secret")).Str("QUENDAL");
    EXPECT_EQ(Serialized(request), expected.bytes);
}

TEST(PelldockMessages, EveryMessageWritesItsFieldCountAndId)
{
    struct
    {
        std::function<std::unique_ptr<CPelldockMessage>()> make;
        uint16_t id;
        uint16_t fields;
    } cases[] = {
        {[] { return std::make_unique<CPelldockConnectMessage>(); }, 0x0FF2, 3},
        {[] { return std::make_unique<CPelldockConnectReply>(); }, 0x7FF0, 3},
        {[] { return std::make_unique<CPelldockLoginRequest>(); }, 0x1007, 5},
        {[] { return std::make_unique<CPelldockLoginReply>(); }, 0x8007, 7},
        {[] { return std::make_unique<CPelldockPlayRequest>(); }, 0x1005, 4},
        {[] { return std::make_unique<CPelldockPlayReply>(); }, 0x8005, 6},
        {[] { return std::make_unique<CPelldockTouchMessage>(); }, 0x1004, 2},
        {[] { return std::make_unique<CPelldockEndSessionMessage>(); }, 0x1003, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto message = c.make();
        EXPECT_EQ(message->GetMessageId(), c.id);
        const Bytes bytes = Serialized(*message);
        // Guards the four reads below, as indexing a vector past its end is undefined.
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[0] | bytes[1] << 8, c.fields);
        // The shift binds tighter than the |, so the bytes 07 80 give 0x07 | 0x8000 = 0x8007.
        EXPECT_EQ(bytes[2] | bytes[3] << 8, c.id);
    }
}

TEST(PelldockMessages, ConnectAndSessionRequestsWireForm)
{
    CPacket connect;
    connect.U16(3).U16(0x0FF2).Str("2002.10.31b").Str("client");
    EXPECT_EQ(Serialized(CPelldockConnectMessage()), connect.bytes);

    CPelldockPlayRequest play;
    play.SetRequestId(5);
    play.SetSessionType(16);
    ASSERT_TRUE(play.SetSessionId("0123456789abcdef"));
    CPacket playBytes;
    playBytes.U16(4).U16(0x1005).U32(5).U32(16).U32(32).Raw(Encrypted("0123456789abcdef"));
    EXPECT_EQ(Serialized(play), playBytes.bytes);

    // No RequestId in touch and end-session.
    CPelldockTouchMessage touch;
    ASSERT_TRUE(touch.SetSessionId("sess"));
    CPacket touchBytes;
    touchBytes.U16(2).U16(0x1004).U32(32).Raw(Encrypted("sess"));
    EXPECT_EQ(Serialized(touch), touchBytes.bytes);
    CPelldockEndSessionMessage end;
    ASSERT_TRUE(end.SetSessionId("sess"));
    CPacket endBytes;
    endBytes.U16(2).U16(0x1003).U32(32).Raw(Encrypted("sess"));
    EXPECT_EQ(Serialized(end), endBytes.bytes);
}

TEST(PelldockMessages, LoginReplyDecodesRecordsSubscriptionsAndSessionId)
{
    const CPacket packet = LoginReplyPacket(0, Encrypted("operator-sess-01"), TwoSubscriptions());
    CPelldockLoginReply reply;
    ASSERT_TRUE(reply.Parse(packet.bytes.data(), packet.bytes.size()));
    EXPECT_EQ(reply.GetRequestId(), 42u);
    EXPECT_EQ(reply.GetResult(), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.GetAccount().Name), "account-name");
    EXPECT_EQ(reply.GetAccount().Value1, 0x11111111u);
    EXPECT_EQ(reply.GetAccount().Value2, 0x22222222u);
    EXPECT_EQ(reply.GetSession().Value0, 0x30u);
    EXPECT_EQ(reply.GetSession().Value3, 0x33u);
    EXPECT_EQ(reply.GetSession().Flag2, 0x35u);
    EXPECT_EQ(reply.GetSessionIdText(), "operator-sess-01");
    // Too long to lie inside the string object, the id lies on a page left out of dumps.
    EXPECT_TRUE(zqtest::IsLeftOutOfDumps(reply.GetSessionIdText().data()));

    const auto& subs = reply.GetSubscriptions();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].Kind, 10u);
    EXPECT_EQ(subs[0].Status, 2u);
    EXPECT_EQ(subs[0].Value1, 101u); // last on the wire
    EXPECT_EQ(subs[0].Value2, 102u);
    EXPECT_EQ(subs[0].Value5, 105u);
    ASSERT_EQ(subs[0].Properties.size(), 2u);
    EXPECT_EQ(subs[0].Properties[0].Key, 7u);
    EXPECT_EQ(subs[0].Properties[0].Text, "seven");
    EXPECT_EQ(subs[0].Properties[1].Text, "");
    EXPECT_EQ(subs[1].Kind, 3u);
    EXPECT_EQ(subs[1].Value1, 201u);
    EXPECT_TRUE(subs[1].Properties.empty());

    // Our own serialisation gives back the same bytes.
    EXPECT_EQ(Serialized(reply), packet.bytes);

    // A refused reply parsed into the same object leaves nothing of the id behind.
    const char* idP = reply.GetSessionIdText().data();
    const CPacket refused = LoginReplyPacket(1000, Encrypted("other"), CPacket().U32(0).bytes);
    ASSERT_TRUE(reply.Parse(refused.bytes.data(), refused.bytes.size()));
    EXPECT_EQ(reply.GetSessionIdText(), "");
    // The pointer is compared first because the next line reads through the old one: had the
    // string moved to another buffer, idP would no longer be valid. The string is empty by now,
    // but the place of its 16 former characters is still in the buffer and has to be zero.
    ASSERT_EQ(reply.GetSessionIdText().data(), idP);
    EXPECT_EQ(std::string(idP, 16), std::string(16, '\0'));
}

TEST(PelldockMessages, RefusedRepliesAreNotDecrypted)
{
    // The field holds a proper encryption, so an empty text can come only from the Result of 1000,
    // not from bytes that fail to decrypt.
    const CPacket login = LoginReplyPacket(1000, Encrypted("operator-sess-01"), CPacket().U32(0).bytes);
    CPelldockLoginReply loginReply;
    ASSERT_TRUE(loginReply.Parse(login.bytes.data(), login.bytes.size()));
    EXPECT_EQ(loginReply.GetResult(), 1000u);
    EXPECT_EQ(loginReply.GetSessionIdText(), "");

    const CPacket play = PlayReplyPacket(1006, Encrypted("play-session"));
    CPelldockPlayReply playReply;
    ASSERT_TRUE(playReply.Parse(play.bytes.data(), play.bytes.size()));
    EXPECT_EQ(playReply.GetResult(), 1006u);
    EXPECT_EQ(playReply.GetEncryptedPlaySession().size(), 32u);
    EXPECT_EQ(playReply.GetPlaySessionText(), "");

    // A refusal with no play-session bytes at all is still a well-formed reply.
    const CPacket bare = PlayReplyPacket(1006, {});
    CPelldockPlayReply bareReply;
    EXPECT_TRUE(bareReply.Parse(bare.bytes.data(), bare.bytes.size()));
}

TEST(PelldockMessages, PlayReplyDecryptsOnlyAWholeField)
{
    const CPacket good = PlayReplyPacket(0, Encrypted("play-session"));
    CPelldockPlayReply reply;
    ASSERT_TRUE(reply.Parse(good.bytes.data(), good.bytes.size()));
    EXPECT_EQ(reply.GetPlaySessionText(), "play-session");
    EXPECT_EQ(reply.GetInfo().Value[0], 0x41u);
    EXPECT_EQ(reply.GetInfo().Value[5], 0x46u);
    EXPECT_EQ(reply.GetExtra().Flag, 0x50u);
    EXPECT_EQ(reply.GetExtra().Value2, 0x52u);

    Bytes shortField = Encrypted("play-session");
    // Half of the field, sent with a matching length of 16: the layout is in order, and only the
    // decryption can refuse it.
    shortField.resize(16);
    const CPacket bad = PlayReplyPacket(0, shortField);
    CPelldockPlayReply badReply;
    EXPECT_FALSE(badReply.Parse(bad.bytes.data(), bad.bytes.size()));
    EXPECT_EQ(badReply.GetPlaySessionText(), "");

    // A failed parse keeps nothing of an earlier good one.
    EXPECT_FALSE(reply.Parse(bad.bytes.data(), bad.bytes.size() - 1));
    EXPECT_EQ(reply.GetPlaySessionText(), "");
}

// Counts above 1024 read as empty lists; reading goes on right after the
// count.
TEST(PelldockMessages, OversizedCountsReadAsEmpty)
{
    // 1025 is the first count over the limit, and the packet ends right after it, so the parse
    // succeeds only if no entry is read.
    const CPacket manySubs = LoginReplyPacket(0, Encrypted("s"), CPacket().U32(1025).bytes);
    CPelldockLoginReply login;
    ASSERT_TRUE(login.Parse(manySubs.bytes.data(), manySubs.bytes.size()));
    EXPECT_TRUE(login.GetSubscriptions().empty());
    EXPECT_EQ(login.GetSessionIdText(), "s");

    CPacket oneSub;
    // One subscription in wire order: Kind 10, Status 2, Value2 to Value5 zero, Value1 1, then a
    // property count of 0xFFFFFFFF with nothing behind it.
    oneSub.U32(1).U32(10).U32(2).U32(0).U32(0).U32(0).U32(0).U32(1).U32(0xFFFFFFFF);
    const CPacket manyProps = LoginReplyPacket(0, Encrypted("s"), oneSub.bytes);
    ASSERT_TRUE(login.Parse(manyProps.bytes.data(), manyProps.bytes.size()));
    ASSERT_EQ(login.GetSubscriptions().size(), 1u);
    EXPECT_TRUE(login.GetSubscriptions()[0].Properties.empty());

    // The play-session count is followed directly by the info record.
    CPacket play;
    // Result 1006 keeps the emptied field from being decrypted, so this parse can succeed.
    play.U16(6).U16(0x8005).U32(9).U32(1006).U32(1025);
    for (uint32_t i = 1; i <= 6; ++i)
        play.U32(i);
    play.U8(7).U32(8).U32(9);
    CPelldockPlayReply reply;
    ASSERT_TRUE(reply.Parse(play.bytes.data(), play.bytes.size()));
    EXPECT_TRUE(reply.GetEncryptedPlaySession().empty());
    EXPECT_EQ(reply.GetInfo().Value[0], 1u);
    EXPECT_EQ(reply.GetExtra().Value2, 9u);

    // With Result 0 the emptied field cannot be decrypted.
    play.bytes[8] = 0;
    // Result lies at offset 8, low byte first: 1006 is EE 03 00 00, so clearing two bytes makes it
    // 0.
    play.bytes[9] = 0;
    EXPECT_FALSE(reply.Parse(play.bytes.data(), play.bytes.size()));
}

// Cutting a reply anywhere leaves a field running past the end.
TEST(PelldockMessages, EveryTruncatedReplyIsMalformed)
{
    const CPacket login = LoginReplyPacket(0, Encrypted("operator-sess-01"), TwoSubscriptions());
    const CPacket play = PlayReplyPacket(0, Encrypted("play-session"));
    const CPacket connect = CPacket().U16(3).U16(0x7FF0).U32(0).Str("welcome");
    struct
    {
        const char* name;
        const Bytes& bytes;
        std::function<std::unique_ptr<CPelldockMessage>()> make;
    } cases[] = {
        {"login", login.bytes, [] { return std::make_unique<CPelldockLoginReply>(); }},
        {"play", play.bytes, [] { return std::make_unique<CPelldockPlayReply>(); }},
        {"connect", connect.bytes, [] { return std::make_unique<CPelldockConnectReply>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole packet has to parse first; otherwise the refusals in the loop could have some
        // other cause. make() gives a fresh object each time, so no state carries over from one
        // length to the next.
        ASSERT_TRUE(c.make()->Parse(c.bytes.data(), c.bytes.size()));
        for (size_t len = 0; len < c.bytes.size(); ++len) {
            // A copy of exactly len bytes, so the sanitizers see any overrun.
            const Bytes cut(c.bytes.begin(), c.bytes.begin() + len);
            EXPECT_FALSE(c.make()->Parse(cut.data(), cut.size())) << "length " << len;
        }
    }
}

// A packet of one reply handed to another's parser is refused, even where
// its bytes would fit the other layout.
TEST(PelldockMessages, RepliesRefuseAnotherMessagesId)
{
    CPacket play = PlayReplyPacket(1006, {});
    CPelldockLoginReply login;
    EXPECT_FALSE(login.Parse(play.bytes.data(), play.bytes.size()));
    // A refused packet does not change the id the object stands for.
    EXPECT_EQ(login.GetMessageId(), 0x8007);

    CPacket loginPacket = LoginReplyPacket(1000, Bytes(32, 0), CPacket().U32(0).bytes);
    CPelldockPlayReply playReply;
    EXPECT_FALSE(playReply.Parse(loginPacket.bytes.data(), loginPacket.bytes.size()));
    loginPacket.bytes[2] = 0x05; // now names a play reply, and the play layout fits its bytes
    // Read as a play reply, the account name's first bytes "acco" are the play-session count
    // 0x6F636361, which is over 1024 and so counts as empty. Info and extra then end at byte 49 of
    // the 106. Neither the 57 bytes left over nor the field count of 7 makes the parser refuse.
    EXPECT_TRUE(playReply.Parse(loginPacket.bytes.data(), loginPacket.bytes.size()));
}

TEST(PelldockMessages, ConnectReplyDefaultsAndText)
{
    CPelldockConnectReply reply;
    EXPECT_EQ(reply.GetText(), "unknown");
    // There is no RequestId here: Result follows the message id directly, unlike in the login and
    // play replies.
    const CPacket packet = CPacket().U16(3).U16(0x7FF0).U32(0).Str("welcome");
    ASSERT_TRUE(reply.Parse(packet.bytes.data(), packet.bytes.size()));
    EXPECT_EQ(reply.GetResult(), 0u);
    EXPECT_EQ(reply.GetText(), "welcome");
}

// A reply answered locally is the reply object itself serialised with its
// preset Result; it reads back as a time-out with empty data.
TEST(PelldockMessages, UnansweredRepliesReadBackAsTimeouts)
{
    CPelldockLoginReply login;
    // Only the RequestId is set; the Result read back below is the one the object started with.
    login.SetRequestId(3);
    const Bytes loginBytes = Serialized(login);
    CPelldockLoginReply loginBack;
    ASSERT_TRUE(loginBack.Parse(loginBytes.data(), loginBytes.size()));
    EXPECT_EQ(loginBack.GetRequestId(), 3u);
    EXPECT_EQ(loginBack.GetResult(), uint32_t(RESULT_TIMEOUT));
    EXPECT_EQ(loginBack.GetSessionIdText(), "");
    EXPECT_TRUE(loginBack.GetSubscriptions().empty());

    CPelldockPlayReply play;
    play.SetRequestId(4);
    play.SetResult(RESULT_INVALID_SESSION_TYPE);
    const Bytes playBytes = Serialized(play);
    CPelldockPlayReply playBack;
    // The empty play session is accepted because a Result other than 0 leaves the field
    // undecrypted.
    ASSERT_TRUE(playBack.Parse(playBytes.data(), playBytes.size()));
    EXPECT_EQ(playBack.GetRequestId(), 4u);
    EXPECT_EQ(playBack.GetResult(), uint32_t(RESULT_INVALID_SESSION_TYPE));
    EXPECT_EQ(playBack.GetPlaySessionText(), "");
}

TEST(PelldockMessages, PeekReadsIdsOnlyInsideThePacket)
{
    // Eight bytes, just enough for both ids: the message id ends after byte 4 and the RequestId
    // after byte 8. The lengths 7 and 3 below cut each of them short by a single byte.
    const Bytes packet = CPacket().U16(6).U16(0x8005).U32(0x0A0B0C0D).bytes;
    uint16_t id = 0;
    uint32_t requestId = 0;
    ASSERT_TRUE(PeekPelldockMessageId(packet.data(), packet.size(), id));
    EXPECT_EQ(id, 0x8005);
    ASSERT_TRUE(PeekPelldockRequestId(packet.data(), packet.size(), requestId));
    EXPECT_EQ(requestId, 0x0A0B0C0Du);

    const Bytes shortPacket(packet.begin(), packet.begin() + 7);
    EXPECT_FALSE(PeekPelldockRequestId(shortPacket.data(), shortPacket.size(), requestId));
    EXPECT_FALSE(PeekPelldockMessageId(shortPacket.data(), 3, id));
}

TEST(PelldockMessages, SessionFieldsRefuseTextsThatDoNotFit)
{
    CPelldockTouchMessage touch;
    // The 32-byte field also has to hold a NUL, so 31 characters are the longest text that fits. A
    // refused text leaves the field empty instead of being cut to size.
    EXPECT_FALSE(touch.SetSessionId(std::string(32, 's')));
    EXPECT_TRUE(touch.GetEncryptedSessionId().empty());
    CPelldockLoginRequest login;
    EXPECT_FALSE(login.SetPassword(std::string(40, 'p')));
    EXPECT_TRUE(login.GetEncryptedPassword().empty());
}

} // namespace
