// The login session's small rules: tokencodes, configuration copies, the world-list time, and
// the loaded character's initial form and reset.

#include <gtest/gtest.h>

#include <cstring>

#include "libzqclientlogin/zqloginsession.h"
#include "libzqmessages/authservermessages.h"
#include "platform/clock/clock.h"

namespace {

// These tests drive a login session object and a loaded character directly, with no server, engine
// or network. Each test builds its own object, so no state passes between tests. Replies are
// filled by hand and handed to the session, and elapsed time comes from a manual clock that stands
// in for the real one while the test runs.
TEST(LoginSession, TokencodeIsTheLastSlashAndExactlySixDigits)
{
    struct Case
    {
        const char* typed;
        const char* stored;
        bool tokencode;
    };
    const Case cases[] = {
        {"secret/123456", "secret", true},
        {"a/b/123456", "a/b", true},
        {"/123456", "", true},
        {"secret/12345", "secret/12345", false},
        {"secret/1234567", "secret/1234567", false},
        {"secret/12345a", "secret/12345a", false},
        {"secret/123456/", "secret/123456/", false},
        {"secret", "secret", false},
        {"", "", false},
    };
    // One session takes every typed value in turn, so a tokencode found earlier must not linger:
    // "/123456" sets the flag, and the next value, "secret/12345", has to clear it.
    CZQLoginSession session;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        session.SetPassword(c.typed);
        EXPECT_STREQ(c.stored, session.GetPassword());
        EXPECT_EQ(c.tokencode, session.HasTokencode());
    }
}

TEST(LoginSession, ConfigurationsAreCopiedOnlyWhenGiven)
{
    CZQLoginSession session;
    AS_AuthReply first;
    ASSERT_EQ(3, first.AllocKeyConfig(3));
    std::memcpy(first.GetKeyConfig(), "abc", 3);
    session.StoreConfigs(first);
    ASSERT_NE(nullptr, session.GetKeyConfig());
    EXPECT_EQ(nullptr, session.GetUIConfig());

    AS_AuthReply second;  // no key configuration: the earlier copy stays
    ASSERT_EQ(2, second.AllocUIConfig(2));
    std::memcpy(second.GetUIConfig(), "xy", 2);
    session.StoreConfigs(second);
    // The second reply brought only a UI configuration, so "abc" must still be readable beside the
    // new "xy".
    EXPECT_EQ(0, std::memcmp(session.GetKeyConfig(), "abc", 3));
    EXPECT_EQ(0, std::memcmp(session.GetUIConfig(), "xy", 2));
    session.FreeConfigs();
    EXPECT_EQ(nullptr, session.GetKeyConfig());
}

TEST(LoginSession, WorldListTimeAndCertificateBeforeAnyLogin)
{
    // The clock must outlive the scope that installs it, hence this order of declaration.
    zqplatform::CZQManualClock clock;
    zqplatform::CZQScopedClock scoped(&clock);
    CZQLoginSession session;
    session.SetWorldStatusSeq(9);
    EXPECT_EQ(0, session.GetSecondsSinceWorldList());
    // The clock counts milliseconds and the session reports seconds: 5000 becomes 5.
    clock.Advance(5000);
    EXPECT_EQ(5, session.GetSecondsSinceWorldList());
    EXPECT_EQ(9u, session.GetWorldStatusSeq());
    EXPECT_TRUE(session.IsCertificateExpired());
    EXPECT_EQ(0u, session.GetAdminLevel());
    EXPECT_FALSE(session.GiveCertificateTo(nullptr));
}

TEST(LoadedCharacter, StartsWithItsConstantsAndResetsToThem)
{
    ZQLoadedCharacter c;
    EXPECT_EQ(4096u, c.m_Constant);
    uint32_t first = 0;
    // Copying four bytes reads the number without assuming that the byte array is aligned for it.
    std::memcpy(&first, c.m_RecordPart, 4);
    EXPECT_EQ(4096u, first);
    EXPECT_EQ(1, c.m_RecordPart[1100]);
    for (int type = 2; type <= 12; ++type)
        ASSERT_NE(nullptr, c.Slot(type)) << type;
    EXPECT_EQ(nullptr, c.Slot(13));
    EXPECT_EQ(nullptr, c.Slot(1));

    c.m_CharacterID = 77;
    c.m_Constant = 1;
    // The test keeps no other pointer to this buffer, so once Reset has cleared the slot it cannot
    // free the buffer itself.
    c.Slot(8)->m_DataP = static_cast<uint8_t*>(std::malloc(10));
    c.Slot(8)->m_Length = 10;
    c.Slot(8)->m_Received = 1;
    c.Reset();
    EXPECT_EQ(0u, c.m_CharacterID);
    EXPECT_EQ(4096u, c.m_Constant);
    EXPECT_EQ(nullptr, c.Slot(8)->m_DataP);
    EXPECT_EQ(0, c.Slot(8)->m_Length);
    EXPECT_EQ(0, c.Slot(8)->m_Received);
}

} // namespace
