/*
 * Checks the lookups that turn numeric result codes and subscription statuses into text. Known
 * result codes come from one table of code, name and description, which a single loop runs through
 * the name, log name and description functions. A second test feeds codes from the gaps between
 * and the ends of the defined ranges, where the lookups must return null and the log name must
 * fall back to the decimal number. The last test treats the status value as an index into a list
 * of names. No state is carried from one test to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpelldockapi/messages/pelldockresults.h"

namespace {

// One row per defined code; the rows need no particular order, since the test looks each code up
// by its value.
struct SExpected
{
    uint32_t code;
    const char* name;
    const char* description; // null: none
};

// The texts as the service documents them, misspellings included.
const SExpected kExpected[] = {
    {0, "RESULT_SUCCESS", "The operation completed successfully."},
    {1, "RESULT_CANCELLED", "The operation was cancelled by the requestor."},
    {2, "RESULT_TIMEOUT", "The operation could not be processed within a reasonable time. Please try again."},
    {3, "RESULT_FUNCTION_DEPRICATED", "This operation is no longer supported."},
    {4, "RESULT_FUNCTION_NOT_SUPPORTED", "This operation is not supported yet."},
    {1000, "RESULT_INVALID_NAME_OR_PASSWORD", "The sepecifed user name or password is invalid."},
    {1001, "RESULT_INVALID_USER_ID", "The sepecifed account identifier is invalid."},
    {1002, "RESULT_INVALID_SESSION", "The sepecifed session identifier is invalid."},
    {1003, "RESULT_INVALID_PARENT_SESSION", "The sepecifed parent session identifier is invalid."},
    {1004, "RESULT_INVALID_SESSION_TYPE", "The sepecifed session type is invalid."},
    {1005, "RESULT_INVALID_GAMECODE", "The specified gamecode is invalid."},
    {1006, "RESULT_REQUIRES_VALID_SUBSCRIPTION", "This operation requires a valid subscription to complete."},
    {1007, "RESULT_REQUIRES_ACTIVE_ACCOUNT", "RESULT_REQUIRES_ACTIVE_ACCOUNT"},
    {1008, "RESULT_REQUIRES_CLIENT_LOGOUT", "RESULT_REQUIRES_CLIENT_LOGOUT"},
    {1009, "RESULT_SESSION_ALREADY_CONSUMED", "RESULT_SESSION_ALREADY_CONSUMED"},
    {1010, "RESULT_REQUIRES_SECURE_ID_NEXT_CODE", "RESULT_REQUIRES_SECURE_ID_NEXT_CODE"},
    {1011, "RESULT_REQUIRES_SECURE_ID_NEW_PIN", "RESULT_REQUIRES_SECURE_ID_NEW_PIN"},
    {1012, "RESULT_SECURE_ID_PIN_ACCEPTED", "RESULT_SECURE_ID_PIN_ACCEPTED"},
    {1013, "RESULT_SECURE_ID_PIN_REJECTED", "RESULT_SECURE_ID_PIN_REJECTED"},
    {1014, "RESULT_USAGE_LIMIT_DENIED_LOGIN", "RESULT_USAGE_LIMIT_DENIED_LOGIN"},
    {1015, "RESULT_INVALID_FEATURE", "RESULT_INVALID_FEATURE"},
    {1018, "RESULT_INVALID_NAMESPACE", "RESULT_INVALID_NAMESPACE"},
    {1019, "RESULT_INVALID_CLIENT_IP", nullptr},
    {1020, "RESULT_USER_LOCKOUT", nullptr},
    {1021, "RESULT_INVALID_KICK_REASON", nullptr},
    {1032, "RESULT_INVALID_AVATAR", "The specified chat avatar name is invalid."},
    {1033, "RESULT_INVALID_CHATROOM", "The specified chat room name is invalid."},
    {1034, "RESULT_INVALID_MESSAGE", "The specified chat message is invalid."},
    {1035, "RESULT_INVALID_FANCLUB", "The specified fan club is invalid."},
    {1036, "RESULT_INVALID_ROOM_BANNER", "RESULT_INVALID_ROOM_BANNER"},
    {1037, "RESULT_REQUIRES_FANCLUB_MEMBERSHIP", "This operation requires membership inb the specified fan club."},
    {1038, "RESULT_REQUIRES_ONLINE_AVATAR", "RESULT_REQUIRES_ONLINE_AVATAR"},
    {1039, "RESULT_REQUIRES_MODERATOR_PRIVILEGES", "RESULT_REQUIRES_MODERATOR_PRIVILEGES"},
    {1040, "RESULT_REQUIRES_VALID_MODERATION_STATE", "RESULT_REQUIRES_VALID_MODERATION_STATE"},
    {1041, "RESULT_BANNED_FROM_ROOM", "RESULT_BANNED_FROM_ROOM"},
};

TEST(PelldockResults, EveryCodeHasItsNameAndDescription)
{
    // The table holds 35 rows. If PELLDOCK_RESULT_COUNT changes without a matching row here, the
    // build stops, so a new code cannot go untested.
    static_assert(sizeof(kExpected) / sizeof(kExpected[0]) == PELLDOCK_RESULT_COUNT);
    for (const SExpected& e : kExpected) {
        // Adds the code to failure messages from inside the loop, which would otherwise not tell
        // which row failed.
        SCOPED_TRACE(e.code);
        // Ends the test on a null name before the string comparison, so the failure points at a
        // missing entry and not at wrong text.
        ASSERT_NE(GetPelldockResultName(e.code), nullptr);
        EXPECT_STREQ(GetPelldockResultName(e.code), e.name);
        // For a known code the log name is the plain name, without the number that unknown codes
        // get.
        EXPECT_EQ(GetPelldockResultLogName(e.code), e.name);
        // A null description is an expected result in its own right: 1019, 1020 and 1021 have a
        // name but no description. Rows whose description repeats the name must return that text,
        // not null.
        if (e.description)
            EXPECT_STREQ(GetPelldockResultDescription(e.code), e.description);
        else
            EXPECT_EQ(GetPelldockResultDescription(e.code), nullptr);
    }
}

// Codes between and beyond the defined ones: no name, no description, the
// number in log lines, and asking twice still finds nothing.
TEST(PelldockResults, UnknownCodesHaveNoTextAndLogAsNumbers)
{
    // 5 and 999 border the first gap, 1016 and 1017 fill the hole between 1015 and 1018, 1022 and
    // 1031 are the edges of the next one, and 1042 follows the last code.
    for (uint32_t code : {5u, 999u, 1016u, 1017u, 1022u, 1031u, 1042u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(GetPelldockResultName(code), nullptr);
        // Repeats the call above on purpose: a lookup that inserted an entry for a missing key
        // would answer differently the second time.
        EXPECT_EQ(GetPelldockResultName(code), nullptr);
        EXPECT_EQ(GetPelldockResultDescription(code), nullptr);
        EXPECT_EQ(GetPelldockResultLogName(code), std::to_string(code));
    }
}

TEST(PelldockResults, SubscriptionStatusNamesByValue)
{
    // The position is the status value, so the order matters: index 2 must stay
    // SUBSCRIPTION_STATUS_ACTIVE. A name inserted in the middle shifts those after it.
    const char* const expected[] = {
        "SUBSCRIPTION_STATUS_NULL", "SUBSCRIPTION_STATUS_NO_ACCOUNT", "SUBSCRIPTION_STATUS_ACTIVE",
        "SUBSCRIPTION_STATUS_PENDING", "SUBSCRIPTION_STATUS_CANCEL", "SUBSCRIPTION_STATUS_TRIAL_ACTIVE",
        "SUBSCRIPTION_STATUS_TRIAL_EXPIRED", "SUBSCRIPTION_STATUS_SUSPENDED", "SUBSCRIPTION_STATUS_BANNED",
        "SUBSCRIPTION_STATUS_RENTAL_ACTIVE", "SUBSCRIPTION_STATUS_RENTAL_CLOSED", "SUBSCRIPTION_STATUS_ACTIVE_COMBO",
    };
    for (uint32_t status = 0; status < 12; ++status)
        EXPECT_STREQ(GetPelldockSubscriptionStatusName(status), expected[status]) << status;
    // 12 is the first value past the list, so it catches a bound that is off by one.
    EXPECT_EQ(GetPelldockSubscriptionStatusName(12), nullptr);
    EXPECT_EQ(GetPelldockSubscriptionStatusName(0xFFFFFFFFu), nullptr);
}

} // namespace
