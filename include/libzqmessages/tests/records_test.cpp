// The record engine against hand-written wire bytes, and every record through build, send-side
// bytes and locate.
#include <gtest/gtest.h>

#include <string>

#include "libzqbase/logcapture.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/certmessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqmessages/tests/recordtesthelpers.h"

using namespace rectest;

namespace {

// A located copy of a built record, as a receiver would see the bytes.
template <class R> struct Located
{
    // PayloadOf copies the bytes into a second packet, so the record under test shares no memory
    // with the built one. The true argument marks the record as received, which makes it locate
    // its fields instead of building them.
    explicit Located(const CZQMessageObj& built) : m_Packet(PacketOf(PayloadOf(built.GetPacket()))), m_Record(m_Packet.get(), true) {}
    // Must stay declared before m_Record: members are initialised in this order, and the record is
    // made from this packet.
    PacketRef m_Packet;
    R m_Record;
};

// ---- Wire bytes written by hand from the record tables ----

TEST(RecordWireBytes, AuthRequestBlobHoldsItsStringBlockAfterTheFixedPart)
{
    // A fixed part holds the offset of a string, and the string's block is a two-byte count
    // followed by the characters.
    AS_AuthRequestBlob blob;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i);
    // The four bytes all differ, so a wrong byte order shows: 0x01020304 goes out as 04 03 02 01.
    blob.SetPublicKeyId(0x01020304);
    blob.SetUsername("abc");
    blob.SetSessionKey(key);
    blob.SetTimestamp(0x0A0B0C0D);
    // The fixed part is 1 + 4 + 2 + 16 + 4 = 27 bytes, hence the offset 1b00. The count 0400
    // covers "abc" and its NUL.
    EXPECT_EQ(PayloadOf(blob.GetPacket()), Hex("00 04030201 1b00 000102030405060708090a0b0c0d0e0f 0d0c0b0a"
                                               " 0400 61626300"));
    EXPECT_EQ(blob.GetUsernameLen(), 4);
    EXPECT_STREQ(blob.GetUsernameText(), "abc");
}

// Every kind of block: a string, a byte array, sub-record arrays and a sub-record's own string,
// whose offset counts from the element's first byte.
const char* const kAuthReplyBytes = "0b 00000000 1d00 05000000 2200 0000 0000 0000 2700 09000000 3c00 0000"
                                    " 0300 6e6f00"                                     // ErrorString at 29
                                    " 0300 aabbcc"                                     // Certificate at 34
                                    " 0100 00 0e00 8877665544332211 02 0201"          // CharacterList at 39
                                    " 0300 416c00"                                     // the element's Name
                                    " 0100 00 0700 5175656e000000000000000000000000"   // WorldList at 60
                                    "      00000000 01 02 00010000 03 01 02";

// The order of calls fixes the expected bytes, as each block goes to the end of the packet when
// its field is set or reserved. The function returns void because the ASSERT_ macros leave it with
// a plain return.
void FillAuthReply(AS_AuthReply& reply)
{
    // The block takes 2 count bytes and 3 characters from 29, which puts the certificate at 34.
    reply.SetErrorString("no");
    reply.SetBanExpiration(5);
    // Reserving comes before writing: the block does not exist, and the getter has nothing to
    // point to, until Alloc has run. The certificate's 2 + 3 bytes move the next block to 39.
    ASSERT_EQ(reply.AllocCertificate(3), 3);
    reply.GetCertificate()[0] = 0xAA;
    reply.GetCertificate()[1] = 0xBB;
    reply.GetCertificate()[2] = 0xCC;
    ASSERT_EQ(reply.AllocCharacterList(1), 1);
    AS_CharacterInfo* characterP = reply.GetCharacterListElement(0);
    ASSERT_NE(characterP, nullptr);
    // The name must be set before the world list is reserved. The element starts at 41 and is 14
    // bytes long, so its name lands at 55, stored as offset 14 (0e00), and the name's 5 bytes put
    // the world list at 60 (3c00).
    characterP->SetName("Al");
    characterP->SetGlobalCharacterId(0x1122334455667788ull);
    characterP->SetStatus(2);
    characterP->SetWorldId(0x0102);
    reply.SetWorldStatusSeq(9);
    ASSERT_EQ(reply.AllocWorldList(1), 1);
    AS_WorldInfo* worldP = reply.GetWorldListElement(0);
    worldP->SetWorldId(7);
    // Unlike the character's name, this one lies inside the element: 20 bytes filled up with
    // zeros, with no offset or count.
    worldP->SetName("Quen");
    worldP->SetStatus(1);
    worldP->SetType(2);
    worldP->SetServerVersion(0x100);
    worldP->SetServerLanguage(3);
    worldP->SetPrivate(true);
    worldP->SetPopulationLevels(2);
}

TEST(RecordWireBytes, AuthReplyWithEveryKindOfBlock)
{
    AS_AuthReply reply;
    FillAuthReply(reply);
    // Build and locate are each held against the handwritten bytes, so the same mistake on both
    // sides cannot cancel out.
    EXPECT_EQ(PayloadOf(reply.GetPacket()), Hex(kAuthReplyBytes));

    PacketRef packet(PacketOf(Hex(kAuthReplyBytes)));
    AS_AuthReply got(packet.get(), true);
    ASSERT_TRUE(got.IsWellFormed());
    EXPECT_EQ(got.GetMessageID(), AS_AuthReply::MSGID);
    EXPECT_STREQ(got.GetErrorStringText(), "no");
    EXPECT_EQ(got.GetCertificateLen(), 3);
    EXPECT_EQ(got.GetCertificate()[2], 0xCC);
    // A field that was never set keeps offset 0 and reads as a null pointer with length 0.
    EXPECT_EQ(got.GetPrivateKey(), nullptr);
    EXPECT_EQ(got.GetPrivateKeyLen(), 0);
    ASSERT_EQ(got.GetCharacterListCount(), 1);
    AS_CharacterInfo* characterP = got.GetCharacterListElement(0);
    EXPECT_STREQ(characterP->GetNameText(), "Al");
    EXPECT_EQ(characterP->GetGlobalCharacterId(), 0x1122334455667788ull);
    EXPECT_EQ(characterP->GetWorldId(), 0x0102);
    // The index equals the count here, and the getter answers null instead of pointing past the
    // list.
    EXPECT_EQ(got.GetCharacterListElement(1), nullptr);
    EXPECT_EQ(got.GetWorldStatusSeq(), 9u);
    AS_WorldInfo* worldP = got.GetWorldListElement(0);
    EXPECT_STREQ(worldP->GetName(), "Quen");
    EXPECT_EQ(worldP->GetServerVersion(), 0x100u);
    EXPECT_TRUE(worldP->GetPrivate());
    EXPECT_EQ(got.GetCrashDumpUploadKeyLen(), 0);

    // Verbosity 3 writes out array contents, with a comma after the last value too. Numbers are
    // decimal: world id 0x0102 shows as 258.
    EXPECT_EQ(Printed(got, 3),
              "Status:0 ErrorString:\"no\" BanExpiration:5 Certificate:[170,187,204,] PrivateKey:[] KeyConfig:[] "
              "UIConfig:[] CharacterList:[{Name:\"Al\" GlobalCharacterId:1234605616436508552 Status:2 WorldId:258 },] "
              "WorldStatusSeq:9 WorldList:[{WorldId:7 Name:\"Quen\" Status:1 Type:2 ServerVersion:256 "
              "ServerLanguage:3 Private:1 PopulationLevels:2 },] CrashDumpUploadKey:[] ");
    // Verbosity 2 gives just the size of byte arrays and lists, while strings stay in full.
    EXPECT_EQ(Printed(got, 2),
              "Status:0 ErrorString:\"no\" BanExpiration:5 Certificate:(Array of size 3) PrivateKey:(Array of size 0) "
              "KeyConfig:(Array of size 0) UIConfig:(Array of size 0) CharacterList:(Array of size 1) "
              "WorldStatusSeq:9 WorldList:(Array of size 1) CrashDumpUploadKey:(Array of size 0) ");
}

TEST(RecordWireBytes, ConnectReplyCountsItsIdsAsElements)
{
    MS_ConnectReply reply;
    reply.SetStatus(0x0B000012);
    // Little-endian storage turns 0x0100007F into the bytes 7f 00 00 01.
    reply.SetGoHereAddr(0x0100007F);
    reply.SetUDPSessionSecret(0xDEADBEEF);
    // The argument and the result count ids, not bytes.
    ASSERT_EQ(reply.AllocMetrIds(2), 2);
    reply.SetMetrIdsAt(0, 7);
    reply.SetMetrIdsAt(1, 0x0102);
    // The fixed part is 1 + 4 + 4 + 4 + 2 = 15 bytes, so the offset is 0f00. The count is 0200
    // although the two ids fill 4 bytes.
    const Bytes wire = Hex("09 1200000b 7f000001 efbeadde 0f00 0200 0700 0201");
    EXPECT_EQ(PayloadOf(reply.GetPacket()), wire);

    PacketRef packet(PacketOf(wire));
    MS_ConnectReply got(packet.get(), true);
    ASSERT_TRUE(got.IsWellFormed());
    EXPECT_EQ(got.GetMetrIdsLen(), 2);
    EXPECT_EQ(got.GetMetrIdsAt(1), 0x0102);
    EXPECT_EQ(Printed(got, 2), "Status:184549394 GoHereAddr:16777343 UDPSessionSecret:3735928559 MetrIds:(Array of size 2) ");
    EXPECT_EQ(Printed(got, 3), "Status:184549394 GoHereAddr:16777343 UDPSessionSecret:3735928559 MetrIds:[7,258,] ");
}

TEST(RecordWireBytes, ConnectRequestCarriesTheFixedLanguageAndChecksumsAndItsGuid)
{
    // The language and both checksums are not set below, yet they appear in the bytes, since a
    // fresh record already holds them.
    MS_ConnectRequest request;
    request.SetLauncherVersion(1);
    request.SetClientVersion(2);
    request.SetGobFileGuid(ZQGUID{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}});
    request.SetClientIsPatched(true);
    // The GUID's first three parts are stored little-endian (33221100 5544 7766), and its last
    // eight bytes keep their order.
    EXPECT_EQ(PayloadOf(request.GetPacket()),
              Hex("06 01000000 02000000 01 40b1a8f8 46af70f4 33221100 5544 7766 8899aabbccddeeff 01"));
    // The printed GUID shows its parts as numbers, so its first half reads in the opposite byte
    // order from the wire.
    EXPECT_EQ(Printed(request, 2), "LauncherVersion:1 ClientVersion:2 ClientLanguage:1 "
                                   "MarginServerProtocolChecksum:4171804992 ClientServerProtocolChecksum:4101025606 "
                                   "GobFileGuid:00112233-4455-6677-8899-aabbccddeeff ClientIsPatched:1 ");
}

TEST(RecordWireBytes, CertificateRecords)
{
    CERT_ChallengePlaintext plain;
    uint8_t key[16], secret[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = uint8_t(0x10 + i);
        // The two ranges, 0x10 to 0x1F and 0xE0 to 0xEF, do not meet, so swapped fields would
        // show.
        secret[i] = uint8_t(0xE0 + i);
    }
    plain.SetSessionKey(key);
    plain.SetSecret(secret);
    // Fixed 16-byte fields have neither offset nor count: 1 + 16 + 16 makes the whole record 33
    // bytes.
    EXPECT_EQ(PayloadOf(plain.GetPacket()),
              Hex("00 101112131415161718191a1b1c1d1e1f e0e1e2e3e4e5e6e7e8e9eaebecedeeef"));

    // Without a certificate the offset stays 0 and the certificate reads as empty.
    CERT_ConnectRequest request;
    EXPECT_EQ(PayloadOf(request.GetPacket()), Hex("01 0000"));
    Located<CERT_ConnectRequest> got(request);
    EXPECT_EQ(got.m_Record.GetCertificateLen(), 0);
    EXPECT_EQ(got.m_Record.GetCertificate(), nullptr);

    CERT_NewSessionKey newKey;
    newKey.SetSessionKey(key);
    // A fixed byte field prints like a variable one: its size at verbosity 2, its values at 3.
    EXPECT_EQ(Printed(newKey, 2), "SessionKey:(Array of size 16) ");
    EXPECT_EQ(Printed(newKey, 3), "SessionKey:[16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,] ");
}

TEST(RecordWireBytes, PaddingShrinksToAWholeNumberOfBlocks)
{
    AS_AuthChallengeResponseBlob blob;
    blob.SetPassword("pw");
    blob.SetPelldockSessionID("");
    // The padding is reserved after both strings, so it lies at the end of the packet and can be
    // cut by shortening the packet.
    ASSERT_EQ(blob.AllocPadding(32), 32);
    for (int i = 0; i < 32; ++i)
        blob.GetPadding()[i] = 0x5A;
    const uint32_t length = blob.GetPacket()->GetLength();
    // Fixed part 23, then the count and text of "pw" (5), of the empty string (3) and of the
    // padding (34): 65 bytes.
    ASSERT_EQ(length, 23u + 5 + 3 + 34);
    // Keeping 15 of 32 bytes drops 17, and 65 - 17 = 48 is three blocks of 16.
    blob.ShrinkVariableField(15);
    EXPECT_EQ(blob.GetPacket()->GetLength(), 48u);
    EXPECT_EQ(blob.GetPaddingLen(), 15);
    // The padding's count is rewritten as well (0f00), while its offset 1f00 stays where it was.
    EXPECT_EQ(PayloadOf(blob.GetPacket()),
              Hex("00 00000000000000000000000000000000 1700 1c00 1f00 0300 707700 0100 00 0f00 "
                  "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"));
    // More than was reserved changes nothing.
    blob.ShrinkVariableField(16);
    // The limit is the present count of 15, not the 32 first reserved, so 16 is ignored.
    EXPECT_EQ(blob.GetPacket()->GetLength(), 48u);
    EXPECT_EQ(blob.GetPaddingLen(), 15);
}

// ---- Every record: build through its own accessors, then locate the bytes ----

template <EZQFieldKind K> struct Sample;
// Sample makes a value from a seed, so the checking pass can make the same value again without
// storing it. The general template has no body, so a fixed field of a kind without a
// specialisation does not compile.
template <> struct Sample<ZQK_U8>
{
    static uint8_t Make(int s) { return uint8_t(0x40 + s); }
};
template <> struct Sample<ZQK_BOOL>
{
    // Ignores the seed: true is the one value that differs from the zero of a fresh record.
    static bool Make(int) { return true; }
};
template <> struct Sample<ZQK_U16>
{
    // Both bytes are non-zero for small seeds, so a lost or swapped byte shows.
    static uint16_t Make(int s) { return uint16_t(0x1100 + s); }
};
template <> struct Sample<ZQK_U32>
{
    // The top bit is set, so a value passed through a signed or narrower type would not come back
    // equal in a wider comparison.
    static uint32_t Make(int s) { return 0xF1020300u + uint32_t(s); }
};
template <> struct Sample<ZQK_I32>
{
    // Negative, so the sign has to survive the trip.
    static int32_t Make(int s) { return -1000 - s; }
};
template <> struct Sample<ZQK_U64>
{
    static uint64_t Make(int s) { return 0xF102030405060700ull + uint64_t(s); }
};
template <> struct Sample<ZQK_BYTES16>
{
    static const uint8_t* Make(int s)
    {
        // The buffer is shared by all calls, so a result holds until the next Make and the setter
        // must copy it at once. Seed 2 gives the bytes 0x20 to 0x2F.
        static uint8_t bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = uint8_t(s * 16 + i);
        return bytes;
    }
};
template <> struct Sample<ZQK_GUID>
{
    // The parts differ from one another, and the seed reaches both the first part and the byte
    // tail.
    static ZQGUID Make(int s) { return ZQGUID{0xA0000000u + uint32_t(s), 0x1234, 0x5678, {uint8_t(s), 1, 2, 3, 4, 5, 6, 7}}; }
};
template <> struct Sample<ZQK_CHARS20>
{
    static const char* Make(int s)
    {
        // Static so that the returned pointer stays valid after the return; the next call replaces
        // the text. Small seeds such as 12 ("World12") stay well below the field's 20 bytes.
        static std::string text;
        text = "World" + std::to_string(s);
        return text.c_str();
    }
};

// Two kinds come back as pointers, for which == would compare addresses, so their contents are
// compared instead. The choice is made at compile time, because memcmp would not accept a plain
// number.
template <EZQFieldKind K, class V> void ExpectSample(const V& value, int s)
{
    if constexpr (K == ZQK_BYTES16)
        EXPECT_EQ(0, std::memcmp(value, Sample<K>::Make(s), 16)) << "seed " << s;
    else if constexpr (K == ZQK_CHARS20)
        EXPECT_STREQ(value, Sample<K>::Make(s));
    else
        EXPECT_TRUE(value == Sample<K>::Make(s)) << "seed " << s;
}

// Returned by value. The callers use c_str() within the same full expression, while the temporary
// string still lives.
std::string TextSample(int s) { return "text-" + std::to_string(s); }

// The FillElement and CheckElement overloads for a type must use the same formulas, as the seed is
// all they share.
void FillElement(AS_CharacterInfo* eP, int s)
{
    eP->SetName(TextSample(s).c_str());
    eP->SetGlobalCharacterId(1000 + s);
    eP->SetStatus(uint8_t(s % 7));
    eP->SetWorldId(uint16_t(s));
}
void CheckElement(AS_CharacterInfo* eP, int s)
{
    // Stops before the getters below would run through a null element.
    ASSERT_NE(eP, nullptr);
    EXPECT_STREQ(eP->GetNameText(), TextSample(s).c_str());
    EXPECT_EQ(eP->GetGlobalCharacterId(), uint64_t(1000 + s));
    EXPECT_EQ(eP->GetStatus(), s % 7);
    EXPECT_EQ(eP->GetWorldId(), s);
}
// A list's two elements get seeds that differ by one, so the private flag is false in one and true
// in the other.
void FillElement(AS_WorldInfo* eP, int s)
{
    eP->SetWorldId(uint16_t(s));
    eP->SetName(Sample<ZQK_CHARS20>::Make(s));
    eP->SetStatus(uint8_t(s % 6));
    eP->SetType(uint8_t(s % 4));
    eP->SetServerVersion(uint32_t(s) * 3);
    eP->SetServerLanguage(uint8_t(s));
    eP->SetPrivate(s % 2 == 1);
    eP->SetPopulationLevels(uint8_t(s % 3));
}
void CheckElement(AS_WorldInfo* eP, int s)
{
    ASSERT_NE(eP, nullptr);
    EXPECT_EQ(eP->GetWorldId(), s);
    // The sample is made again here; its static text from the filling pass has been overwritten
    // since.
    EXPECT_STREQ(eP->GetName(), Sample<ZQK_CHARS20>::Make(s));
    EXPECT_EQ(eP->GetStatus(), s % 6);
    EXPECT_EQ(eP->GetType(), s % 4);
    EXPECT_EQ(eP->GetServerVersion(), uint32_t(s) * 3);
    EXPECT_EQ(eP->GetPrivate(), s % 2 == 1);
}

// Each RT_ field macro raises seed exactly once, and both passes walk the same field list from 0.
// Field number n thus has seed n when set and when checked; a macro that counted differently would
// upset the fields after it.
#define RT_SET_F(Name, Kind, Off, ...) r.Set##Name(Sample<ZQK_##Kind>::Make(++seed));
// Reads from l, the located record, while the setting macros write to r; both names come from
// ROUND_TRIP.
#define RT_CHECK_F(Name, Kind, Off, ...) ExpectSample<ZQK_##Kind>(l.Get##Name(), ++seed);
// Picks the macro by the field's kind, as the variable kinds differ in how they are reserved and
// written.
#define RT_SET_V(Name, Kind, Off) RT_SET_##Kind(Name)
#define RT_CHECK_V(Name, Kind, Off) RT_CHECK_##Kind(Name)
#define RT_SET_STRING(Name) r.Set##Name(TextSample(++seed).c_str());
// The length includes the NUL: seed 3 gives "text-3", six letters and a count of 7.
#define RT_CHECK_STRING(Name)                                        \
    ++seed;                                                          \
    EXPECT_STREQ(l.Get##Name##Text(), TextSample(seed).c_str());     \
    EXPECT_EQ(l.Get##Name##Len(), TextSample(seed).size() + 1);
// The ASSERT on the granted size comes first, so the loop does not write through a null or shorter
// block.
#define RT_SET_BYTES(Name)                                  \
    ++seed;                                                 \
    ASSERT_EQ(r.Alloc##Name(5), 5);                         \
    for (int i = 0; i < 5; ++i)                             \
        r.Get##Name()[i] = uint8_t(seed + i);
// The length is checked before the loop reads five bytes.
#define RT_CHECK_BYTES(Name)                                \
    ++seed;                                                 \
    ASSERT_EQ(l.Get##Name##Len(), 5);                       \
    for (int i = 0; i < 5; ++i)                             \
        EXPECT_EQ(l.Get##Name()[i], uint8_t(seed + i));
#define RT_SET_SHRINKBYTES(Name) RT_SET_BYTES(Name)
#define RT_CHECK_SHRINKBYTES(Name) RT_CHECK_BYTES(Name)
// Seed 3 gives 300, 301 and 302, values above 255, so elements read as single bytes would not
// match.
#define RT_SET_U16ARRAY(Name)                               \
    ++seed;                                                 \
    ASSERT_EQ(r.Alloc##Name(3), 3);                         \
    for (uint16_t i = 0; i < 3; ++i)                        \
        r.Set##Name##At(i, uint16_t(seed * 100 + i));
#define RT_CHECK_U16ARRAY(Name)                             \
    ++seed;                                                 \
    ASSERT_EQ(l.Get##Name##Len(), 3);                       \
    for (uint16_t i = 0; i < 3; ++i)                        \
        EXPECT_EQ(l.Get##Name##At(i), uint16_t(seed * 100 + i));
// Seed 4 gives element seeds 40 and 41. Sub is not needed, since the element pointer's type picks
// the FillElement overload.
#define RT_SET_A(Name, Sub, Off)                            \
    ++seed;                                                 \
    ASSERT_EQ(r.Alloc##Name(2), 2);                         \
    FillElement(r.Get##Name##Element(0), seed * 10);        \
    FillElement(r.Get##Name##Element(1), seed * 10 + 1);
// Index 2 is one past the list and must give null. With seed 4 the elements are compared against
// 40 and 41 again.
#define RT_CHECK_A(Name, Sub, Off)                          \
    ++seed;                                                 \
    ASSERT_EQ(l.Get##Name##Count(), 2);                     \
    CheckElement(l.Get##Name##Element(0), seed * 10);       \
    CheckElement(l.Get##Name##Element(1), seed * 10 + 1);   \
    EXPECT_EQ(l.Get##Name##Element(2), nullptr);

// Builds a record with seeded values, locates a copy of its bytes and checks the fields with the
// seeds restarted from 0. Comparing the two printed texts also covers the print code on both the
// building and the receiving side. Init comes last because it wipes r, whose packet must then
// equal that of an untouched record.
#define ROUND_TRIP(R, FIELDS)                                                 \
    TEST(RecordRoundTrip, R)                                                  \
    {                                                                         \
        R r;                                                                  \
        ASSERT_EQ(r.GetMessageID(), R::MSGID);                                \
        ASSERT_EQ(r.GetBody(), r.GetPacket()->GetPayload());                  \
        int seed = 0;                                                         \
        FIELDS(RT_SET_F, RT_SET_V, RT_SET_A)                                  \
        Located<R> located(r);                                                \
        R& l = located.m_Record;                                              \
        ASSERT_TRUE(l.IsWellFormed());                                        \
        EXPECT_TRUE(l.IsReceived());                                          \
        EXPECT_EQ(l.GetMessageID(), R::MSGID);                                \
        seed = 0;                                                             \
        FIELDS(RT_CHECK_F, RT_CHECK_V, RT_CHECK_A)                            \
        EXPECT_EQ(Printed(l, 3), Printed(r, 3));                              \
        /* Init makes it a fresh record of the class again. */               \
        R fresh;                                                              \
        r.Init();                                                             \
        EXPECT_EQ(PayloadOf(r.GetPacket()), PayloadOf(fresh.GetPacket()));    \
    }

// Each line defines one test named after the record, and the field list must belong to the same
// record. Types that otherwise occur as list elements, such as AS_CharacterInfo, are also run on
// their own.
ROUND_TRIP(AS_CharacterInfo, ZQ_AS_CHARACTERINFO)
ROUND_TRIP(AS_WorldInfo, ZQ_AS_WORLDINFO)
ROUND_TRIP(AS_GetPublicKeyRequest, ZQ_AS_GETPUBLICKEYREQUEST)
ROUND_TRIP(AS_GetPublicKeyReply, ZQ_AS_GETPUBLICKEYREPLY)
ROUND_TRIP(AS_AuthRequest, ZQ_AS_AUTHREQUEST)
ROUND_TRIP(AS_AuthRequestBlob, ZQ_AS_AUTHREQUESTBLOB)
ROUND_TRIP(AS_AuthChallenge, ZQ_AS_AUTHCHALLENGE)
ROUND_TRIP(AS_AuthChallengeResponse, ZQ_AS_AUTHCHALLENGERESPONSE)
ROUND_TRIP(AS_AuthChallengeResponseBlob, ZQ_AS_AUTHCHALLENGERESPONSEBLOB)
ROUND_TRIP(AS_AuthReply, ZQ_AS_AUTHREPLY)
ROUND_TRIP(AS_GetWorldListRequest, ZQ_AS_GETWORLDLISTREQUEST)
ROUND_TRIP(AS_GetWorldListReply, ZQ_AS_GETWORLDLISTREPLY)
ROUND_TRIP(MS_ConnectRequest, ZQ_MS_CONNECTREQUEST)
ROUND_TRIP(MS_ConnectReply, ZQ_MS_CONNECTREPLY)
ROUND_TRIP(MS_ClaimCharacterNameRequest, ZQ_MS_CLAIMCHARACTERNAMEREQUEST)
ROUND_TRIP(MS_ClaimCharacterNameReply, ZQ_MS_CLAIMCHARACTERNAMEREPLY)
ROUND_TRIP(MS_CreateCharacterRequest, ZQ_MS_CREATECHARACTERREQUEST)
ROUND_TRIP(MS_DeleteCharacterRequest, ZQ_MS_DELETECHARACTERREQUEST)
ROUND_TRIP(MS_DeleteCharacterReply, ZQ_MS_DELETECHARACTERREPLY)
ROUND_TRIP(MS_LoadCharacterRequest, ZQ_MS_LOADCHARACTERREQUEST)
ROUND_TRIP(MS_LoadCharacterReply, ZQ_MS_LOADCHARACTERREPLY)
ROUND_TRIP(MS_EstablishUDPSessionReply, ZQ_MS_ESTABLISHUDPSESSIONREPLY)
ROUND_TRIP(MS_FailoverRequest, ZQ_MS_FAILOVERREQUEST)
ROUND_TRIP(MS_FailoverReply, ZQ_MS_FAILOVERREPLY)
ROUND_TRIP(CERT_ConnectRequest, ZQ_CERT_CONNECTREQUEST)
ROUND_TRIP(CERT_Challenge, ZQ_CERT_CHALLENGE)
ROUND_TRIP(CERT_ChallengeResponse, ZQ_CERT_CHALLENGERESPONSE)
ROUND_TRIP(CERT_ConnectReply, ZQ_CERT_CONNECTREPLY)
ROUND_TRIP(CERT_NewSessionKey, ZQ_CERT_NEWSESSIONKEY)
ROUND_TRIP(CERT_ChallengePlaintext, ZQ_CERT_CHALLENGEPLAINTEXT)

TEST(RecordBuild, FreshRecordsHoldTheirIdZerosAndBuiltValues)
{
    MS_LoadCharacterReply part;
    // This field starts at 1, where the others checked in this record start at zero.
    EXPECT_EQ(part.GetMessageNumber(), 1);
    EXPECT_FALSE(part.GetFinalMessage());
    EXPECT_EQ(part.GetStatus(), 0);
    EXPECT_EQ(part.GetCharacterID(), 0u);
    EXPECT_EQ(part.GetUDPPort(), 0);
    EXPECT_EQ(part.GetDataType(), 0);
    EXPECT_EQ(part.GetDataLen(), 0);
    // A fresh record has no blocks, so the packet ends right after the fixed part.
    EXPECT_EQ(part.GetPacket()->GetLength(), MS_LoadCharacterReply::FIXED_SIZE);

    MS_ConnectRequest request;
    EXPECT_EQ(request.GetClientLanguage(), 1);
    // The same checksums appear on the wire in reverse byte order, as 40b1a8f8 and 46af70f4 in the
    // ConnectRequest test.
    EXPECT_EQ(request.GetMarginServerProtocolChecksum(), 0xF8A8B140u);
    EXPECT_EQ(request.GetClientServerProtocolChecksum(), 0xF470AF46u);
    // A default-built record makes its own packet and holds the sole reference to it.
    EXPECT_EQ(request.GetPacket()->GetRefCount(), 1);
    EXPECT_FALSE(request.IsReceived());
}

// ---- Variable fields on the sending side ----

TEST(RecordVariableFields, AStringTakesItsNulAndASecondSetIsIgnored)
{
    MS_ClaimCharacterNameRequest request;
    request.SetCharacterName("abc");
    // A second set would need a new block behind the first, so the field keeps its first value and
    // the packet does not grow.
    request.SetCharacterName("longer name");
    request.SetCharacterName(nullptr);
    // Offset 3 follows the one-byte id and the two-byte offset itself. The count of 4 shows that
    // neither later call left a trace.
    EXPECT_EQ(PayloadOf(request.GetPacket()), Hex("0a 0300 0400 61626300"));
    EXPECT_STREQ(request.GetCharacterNameText(), "abc");
}

TEST(RecordVariableFields, ReservationsClampToTheFreeSpace)
{
    // Free space is 4092 - payload length - reserve; with the usual reserve of 43 that is 4049 - L.
    AS_AuthChallengeResponse response;
    const uint32_t fixed = AS_AuthChallengeResponse::FIXED_SIZE;
    EXPECT_EQ(ZQRecordFreeSpace(response.GetPacket()), 4049u - fixed);
    // The request far exceeds the space, so the call grants what is left and returns that size.
    // Callers have to go by the result, not by what they asked for.
    EXPECT_EQ(response.AllocEncryptedBlob(60000), 4049 - fixed);
    // The two count bytes come on top of the granted space: fixed + 2 + (4049 - fixed) = 4051.
    EXPECT_EQ(response.GetPacket()->GetLength(), 4049u + 2);
    // 4049 - 4051 would be negative. The result is held at 0 and does not wrap to a huge unsigned
    // number.
    EXPECT_EQ(ZQRecordFreeSpace(response.GetPacket()), 0u);

    // A full packet gives 0 bytes, and the string setter then writes nothing.
    AS_AuthChallengeResponseBlob blob;
    // Takes up the free space first, so that the password below meets a full packet.
    ASSERT_EQ(blob.AllocPadding(60000), 4049 - AS_AuthChallengeResponseBlob::FIXED_SIZE);
    const uint32_t full = blob.GetPacket()->GetLength();
    blob.SetPassword("secret");
    EXPECT_EQ(blob.GetPasswordLen(), 0);
    // The empty block still adds its two count bytes, although it holds no text.
    EXPECT_EQ(blob.GetPacket()->GetLength(), full + 2);

    // Arrays clamp to whole elements and count them.
    MS_ConnectReply reply;
    // The reserve is raised until 7 bytes are free. Three ids need 6 and a fourth would need 8, so
    // 3 are granted.
    reply.GetPacket()->GetData()->SetReserve(uint16_t(4092 - MS_ConnectReply::FIXED_SIZE - 7));
    EXPECT_EQ(reply.AllocMetrIds(10), 3);
    // The stored count lies in the two bytes just before the data and must match the number
    // granted, not the 10 requested.
    EXPECT_EQ(ZQReadU16(reply.GetMetrIds() - 2), 3);

    AS_GetWorldListReply worlds;
    // Leaves 70 bytes. A world element takes 32, so two fit in 64 bytes and the last 6 stay
    // unused.
    worlds.GetPacket()->GetData()->SetReserve(uint16_t(4092 - AS_GetWorldListReply::FIXED_SIZE - 70));
    EXPECT_EQ(worlds.AllocWorldList(5), 2);
    EXPECT_EQ(worlds.GetPacket()->GetLength(), AS_GetWorldListReply::FIXED_SIZE + 2u + 64u);
}

TEST(RecordVariableFields, ACutStringStaysTerminated)
{
    MS_ClaimCharacterNameRequest request;
    // Leaves 4 bytes for a text that needs 7 with its NUL.
    request.GetPacket()->GetData()->SetReserve(uint16_t(4092 - MS_ClaimCharacterNameRequest::FIXED_SIZE - 4));
    request.SetCharacterName("abcdef");
    // Three letters and the NUL fill the space: the cut gives up a letter rather than the
    // terminator.
    EXPECT_EQ(request.GetCharacterNameLen(), 4);
    EXPECT_STREQ(request.GetCharacterNameText(), "abc");
}

TEST(RecordVariableFields, BlocksStartZeroed)
{
    // A pool packet's old bytes never go out under a new block.
    CZQPacket* packetP = CZQPacket::Create();
    // Stands in for the leftovers of an earlier use; 64 bytes reach past the fixed part and the
    // block reserved below.
    std::memset(packetP->GetPayload(), 0xEE, 64);
    {
        // False builds the record in the given packet. The inner scope ends the record, and with
        // it its own reference, before the packet is released.
        AS_GetPublicKeyReply reply(packetP, false);
        ASSERT_EQ(reply.AllocN(8), 8);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(reply.GetN()[i], 0);
    }
    packetP->Release();
}

TEST(RecordInit, AHeaderedPacketKeepsItsHeaderAndLocatorIds)
{
    // Target type 1 (4 id bytes), sender type 2 (16 id bytes): 18 + 4 + 16 header bytes.
    Bytes bytes = Hex("80 21 00 00 0000 00000000 0000 00000000 0000");
    // The line above gives 18 header bytes, and this adds 20 id bytes of 0x77. The packet's length
    // is then 38, where the record has to start.
    bytes.resize(38, 0x77);
    PacketRef packet(PacketOf(bytes, true));
    // Building into a headered packet must put the fixed part after the header, not at the start
    // of the payload.
    CERT_ConnectReply reply(packet.get(), false);
    reply.SetStatus(5);
    EXPECT_EQ(reply.GetBody(), packet.get()->GetPayload() + 38);
    // The record adds its one-byte id and a four-byte status to the 38 bytes.
    EXPECT_EQ(packet.get()->GetLength(), 38u + 5);
    EXPECT_EQ(reply.GetMessageID(), CERT_ConnectReply::MSGID);

    // Reads the same packet again as received, so the header's length has to be worked out from
    // its type bits once more.
    CERT_ConnectReply got(packet.get(), true);
    ASSERT_TRUE(got.IsWellFormed());
    EXPECT_EQ(got.GetStatus(), 5);
    EXPECT_EQ(got.GetBody(), packet.get()->GetPayload() + 38);
    // The std::string makes this a comparison of characters; two const char pointers would be
    // compared by address.
    EXPECT_EQ(GetCertMessageName(packet.get(), true), std::string("CERT_ConnectReply"));
}

// ---- Received packets ----

TEST(RecordReceive, StringsAreTerminatedWithinTheirCount)
{
    // "abcd" without its NUL reads as "abc".
    PacketRef packet(PacketOf(Hex("0a 0300 0400 61626364")));
    MS_ClaimCharacterNameRequest got(packet.get(), true);
    // A missing NUL does not make a record malformed. It is repaired by overwriting the last
    // counted byte, here the "d".
    ASSERT_TRUE(got.IsWellFormed());
    EXPECT_EQ(got.GetCharacterNameLen(), 4);
    EXPECT_STREQ(got.GetCharacterNameText(), "abc");

    // A count of 0 writes nothing: the byte before the block stays.
    PacketRef empty(PacketOf(Hex("0a 0300 0000")));
    MS_ClaimCharacterNameRequest none(empty.get(), true);
    EXPECT_TRUE(none.IsWellFormed());
    EXPECT_EQ(none.GetCharacterNameLen(), 0);
    // The text getter gives an empty string even when there is no character to point to, so
    // callers need no null test.
    EXPECT_STREQ(none.GetCharacterNameText(), "");
    EXPECT_EQ(PayloadOf(empty.get()), Hex("0a 0300 0000"));

    // A world name of 20 letters reads as its first 19.
    Bytes world = Hex("36 00000000 05000000 0b00 0100 00 0100");
    for (int i = 0; i < 20; ++i)
        world.push_back('a' + i);
    // After the 20 name bytes come 1 + 1 + 4 + 1 + 1 + 1 = 9 more, which completes the 32-byte
    // element. Without them the list would be refused.
    world.resize(world.size() + 9, 0);
    PacketRef worlds(PacketOf(world));
    AS_GetWorldListReply list(worlds.get(), true);
    ASSERT_TRUE(list.IsWellFormed());
    // The twentieth letter, "t", gives way to the NUL.
    EXPECT_EQ(std::string(list.GetWorldListElement(0)->GetName()), "abcdefghijklmnopqrs");
}

TEST(RecordReceive, AnOffsetOfZeroIsAnAbsentFieldWhateverFollows)
{
    PacketRef packet(PacketOf(Hex("09 00000000 00000000 00000000 0000 0200 0700 0800")));
    // The six bytes after the fixed part look like a valid block of two ids. The offset of 0 must
    // keep them from being read.
    MS_ConnectReply got(packet.get(), true);
    EXPECT_TRUE(got.IsWellFormed());
    EXPECT_EQ(got.GetMetrIds(), nullptr);
    EXPECT_EQ(got.GetMetrIdsLen(), 0);
    // Reading an element of an absent array gives 0 instead of touching memory.
    EXPECT_EQ(got.GetMetrIdsAt(0), 0);
}

// One refused input: m_What labels a failure, and the first byte of m_Hex decides which record
// class reads it.
struct BadPacket
{
    const char* m_What;
    const char* m_Hex;
};

// Records that do not fit their packet are refused, and none of their fields reach past it.
TEST(RecordReceive, RecordsThatDoNotFitAreRefused)
{
    // Each row breaks one rule. The fixed part of MS_ClaimCharacterNameRequest is 3 bytes, so
    // offset 2 is too small; offset 9 lies beyond a 7-byte packet; a count of 5 has 3 bytes behind
    // it. Three uint16 ids need 6 bytes and find 4, two world elements need 64 and find 3. In the
    // last row the list fits, but its element puts the name 255 bytes on.
    const BadPacket cases[] = {
        {"shorter than the fixed part", "0b 00000000 1d00"},
        {"offset inside the fixed part", "0a 0200 0000"},
        {"offset past the end", "0a 0900 0200 6100"},
        {"count past the end", "0a 0300 0500 616200"},
        {"uint16 count past the end", "09 00000000 00000000 00000000 0f00 0300 0100 0200"},
        {"elements past the end", "36 00000000 00000000 0b00 0200 00 0100"},
        {"element name outside the packet", "0b 00000000 0000 00000000 0000 0000 0000 0000 1d00 00000000 0000 0000"
                                            " 0100 00 ff00 0000000000000000 00 0000"},
    };
    for (const BadPacket& c : cases) {
        SCOPED_TRACE(c.m_What);
        const Bytes bytes = Hex(c.m_Hex);
        PacketRef packet(PacketOf(bytes));
        // One byte is enough for the id, as the ids used here are below 128 and take no second
        // byte.
        const uint16_t id = bytes[0];
        if (id == MS_ClaimCharacterNameRequest::MSGID) {
            MS_ClaimCharacterNameRequest got(packet.get(), true);
            EXPECT_FALSE(got.IsWellFormed());
            // The bad field is emptied, so a caller that skips the check still gets no pointer
            // outside the packet.
            EXPECT_EQ(got.GetCharacterName(), nullptr);
            EXPECT_EQ(got.GetCharacterNameLen(), 0);
        } else if (id == MS_ConnectReply::MSGID) {
            MS_ConnectReply got(packet.get(), true);
            EXPECT_FALSE(got.IsWellFormed());
            EXPECT_EQ(got.GetMetrIdsLen(), 0);
        } else if (id == AS_GetWorldListReply::MSGID) {
            AS_GetWorldListReply got(packet.get(), true);
            EXPECT_FALSE(got.IsWellFormed());
            EXPECT_EQ(got.GetWorldListCount(), 0);
        } else {
            AS_AuthReply got(packet.get(), true);
            EXPECT_FALSE(got.IsWellFormed());
            // Two rows use this record: one has 7 of the 29 fixed bytes, the other a full fixed
            // part with a bad element.
            if (bytes.size() < AS_AuthReply::FIXED_SIZE) {
                // The missing tail of the fixed part reads as zeros, not as the pool's old bytes.
                EXPECT_EQ(got.GetBanExpiration(), 0u);
                EXPECT_EQ(got.GetWorldStatusSeq(), 0u);
                EXPECT_EQ(got.GetErrorStringLen(), 0);
            } else {
                // The list itself lies inside the packet and keeps its element. The name alone is
                // emptied, yet that is enough to refuse the whole record.
                ASSERT_EQ(got.GetCharacterListCount(), 1);
                EXPECT_EQ(got.GetCharacterListElement(0)->GetNameLen(), 0);
            }
            // Printing a refused record stays inside the packet too.
            EXPECT_FALSE(Printed(got, 3).empty());
        }
    }
}

TEST(RecordReceive, ARefusedRecordIsLogged)
{
    // Collects the log lines written while it lives, so the test can search them.
    CZQLogCapture capture;
    // Level-1 lines pass with Verbose at 7.
    g_VerboseVar.SetValue(7);
    PacketRef bad(PacketOf(Hex("0a 0900 0200 6100")));
    MS_ClaimCharacterNameRequest got(bad.get(), true);
    // CheckReceived gives the same verdict as IsWellFormed and also writes the log line when it
    // refuses.
    EXPECT_FALSE(got.CheckReceived());
    EXPECT_TRUE(capture.Contains("Dropping received message MS_ClaimCharacterNameRequest (7 bytes)"))
        << ::testing::PrintToString(capture.Texts());

    // The line about the bad packet must go first, or the check for an empty log below would see
    // it.
    capture.Clear();
    PacketRef good(PacketOf(Hex("0a 0300 0200 6100")));
    MS_ClaimCharacterNameRequest fine(good.get(), true);
    EXPECT_TRUE(fine.CheckReceived());
    EXPECT_TRUE(capture.Lines().empty());
    // The verbosity is global, so it is put back to 0 for the tests that run afterwards.
    g_VerboseVar.SetValue(0);
}

TEST(RecordReceive, AShortPacketLeavesNoStaleBytesInTheFixedPart)
{
    CZQPacket* packetP = CZQPacket::Create();
    std::memset(packetP->GetPayload(), 0xEE, 64);
    packetP->GetPayload()[0] = MS_DeleteCharacterReply::MSGID;
    // The packet ends after the id and two bytes of the character id; what lies behind still holds
    // 0xEE.
    packetP->SetLength(3);
    MS_DeleteCharacterReply got(packetP, true);
    EXPECT_FALSE(got.IsWellFormed());
    // The two bytes that did arrive stay as the low half-word, and the six missing ones read as
    // zeros. With stale bytes the value would be 0xEE throughout.
    EXPECT_EQ(got.GetGlobalCharacterId(), 0xEEEEull);
    EXPECT_EQ(got.GetStatus(), 0);
    packetP->Release();
}

// ---- Printing and names ----

TEST(RecordPrint, OnlyVerbositiesTwoAndThreePrint)
{
    AS_GetWorldListRequest request;
    request.SetWorldStatusSeq(5);
    request.SetManualRefresh(true);
    // The values on both sides of 2 and 3 are tried, so the match must be exact and not a
    // threshold.
    for (int verbosity : {0, 1, 4, 7})
        EXPECT_EQ(Printed(request, verbosity), "") << verbosity;
    // Both verbosities give the same text here because the record has no arrays.
    EXPECT_EQ(Printed(request, 2), "WorldStatusSeq:5 ManualRefresh:1 ");
    EXPECT_EQ(Printed(request, 3), "WorldStatusSeq:5 ManualRefresh:1 ");

    MS_ClaimCharacterNameReply reply;
    reply.SetStatus(-3);
    // The largest 64-bit value: printed through a signed type it would come out as -1.
    reply.SetGlobalCharacterId(18446744073709551615ull);
    // A string that was never set prints as an empty pair of quotes, and the status keeps its
    // sign.
    EXPECT_EQ(Printed(reply, 2), "CharacterName:\"\" Status:-3 GlobalCharacterId:18446744073709551615 ");
}

TEST(RecordNames, KnownAndUnknownIds)
{
    struct Case
    {
        // The five name functions share this signature, so one table can drive them all.
        const char* (*m_Fn)(CZQPacket*, bool);
        uint16_t m_Id;
        const char* m_Name;
    };
    // The rows sit mostly at the edges: just below and above each table, the null entries 7 and 8,
    // and the step from 5 to 6 where a connection changes tables.
    const Case cases[] = {
        {GetCertMessageName, 1, "CERT_ConnectRequest"},
        {GetCertMessageName, 5, "CERT_NewSessionKey"},
        {GetCertMessageName, 0, "UNKNOWN CERT_ MESSAGE"},
        {GetCertMessageName, 6, "UNKNOWN CERT_ MESSAGE"},
        {GetAuthServerMessageName, 5, "UNKNOWN AS_ MESSAGE"},
        {GetAuthServerMessageName, 6, "AS_GetPublicKeyRequest"},
        {GetAuthServerMessageName, 11, "AS_AuthReply"},
        {GetAuthServerMessageName, 12, "AS_CreateCharacterRequest"},
        {GetAuthServerMessageName, 36, "AS_PSSetTransSessionPenaltyRequest"},
        {GetAuthServerMessageName, 52, "AS_RouteToAuthServer"},
        {GetAuthServerMessageName, 54, "AS_GetWorldListReply"},
        {GetAuthServerMessageName, 55, "UNKNOWN AS_ MESSAGE"},
        {GetAuthServerMessageName, 300, "UNKNOWN AS_ MESSAGE"},
        {GetMarginServerMessageName, 5, "UNKNOWN MS_ MESSAGE"},
        {GetMarginServerMessageName, 6, "MS_ConnectRequest"},
        {GetMarginServerMessageName, 7, "UNKNOWN MS_ MESSAGE"},
        {GetMarginServerMessageName, 8, "UNKNOWN MS_ MESSAGE"},
        {GetMarginServerMessageName, 9, "MS_ConnectReply"},
        {GetMarginServerMessageName, 17, "MS_EstablishUDPSessionReply"},
        {GetMarginServerMessageName, 22, "MS_FailoverReply"},
        {GetMarginServerMessageName, 30, "MS_GetClientIPReply"},
        {GetMarginServerMessageName, 31, "UNKNOWN MS_ MESSAGE"},
        {GetAuthConnectionMessageName, 2, "CERT_Challenge"},
        {GetAuthConnectionMessageName, 5, "CERT_NewSessionKey"},
        {GetAuthConnectionMessageName, 6, "AS_GetPublicKeyRequest"},
        {GetAuthConnectionMessageName, 0, "UNKNOWN CERT_ MESSAGE"},
        {GetAuthConnectionMessageName, 55, "UNKNOWN AS_ MESSAGE"},
        {GetMarginConnectionMessageName, 4, "CERT_ConnectReply"},
        {GetMarginConnectionMessageName, 6, "MS_ConnectRequest"},
        {GetMarginConnectionMessageName, 7, "UNKNOWN MS_ MESSAGE"},
    };
    // Id 300 is 0x012C and goes out as 81 2c, which also proves that an id above 255 is not cut to
    // one byte.
    for (const Case& c : cases) {
        // Ids from 128 take two bytes, the first with its top bit set.
        const Bytes bytes = c.m_Id < 128 ? Bytes{uint8_t(c.m_Id)} : Bytes{uint8_t(0x80 | (c.m_Id >> 8)), uint8_t(c.m_Id)};
        PacketRef packet(PacketOf(bytes));
        EXPECT_STREQ(c.m_Fn(packet.get(), false), c.m_Name) << c.m_Id;
    }
    // An empty packet has no id to name.
    PacketRef empty(PacketOf({}));
    EXPECT_STREQ(GetAuthServerMessageName(empty.get(), false), "UNKNOWN AS_ MESSAGE");
    // The CERT_ text follows from the id of an empty packet reading as 0, which lies below both
    // tables' first ids and so takes the certificate branch.
    EXPECT_STREQ(GetMarginConnectionMessageName(empty.get(), false), "UNKNOWN CERT_ MESSAGE");
}

} // namespace
