/*
 * Looks up constant text for numeric result codes and subscription statuses. Result codes go
 * through one linear search over a table of code, name and description, which both the name and
 * the description getter use; the log-name function builds on the name getter and falls back to
 * the number. Statuses run without gaps from 0, so they index a plain array instead. The tables
 * are constant, and the getters that return a pointer answer an unknown value with null.
 */
#include "libpelldockapi/messages/pelldockresults.h"

#include <iterator>

namespace {

// One row of the result table. The pointers refer to string literals, so nothing owns or frees
// them and the getters can hand them out for the life of the program.
struct SResultText
{
    uint32_t code;
    const char* name;
    const char* description; // null where the client carries none
};

// The texts are the service's own, spelling included: log readers search for
// them as they are.
const SResultText kResultTexts[] = {
    {RESULT_SUCCESS, "RESULT_SUCCESS", "The operation completed successfully."},
    {RESULT_CANCELLED, "RESULT_CANCELLED", "The operation was cancelled by the requestor."},
    {RESULT_TIMEOUT, "RESULT_TIMEOUT", "The operation could not be processed within a reasonable time. Please try again."},
    {RESULT_FUNCTION_DEPRICATED, "RESULT_FUNCTION_DEPRICATED", "This operation is no longer supported."},
    {RESULT_FUNCTION_NOT_SUPPORTED, "RESULT_FUNCTION_NOT_SUPPORTED", "This operation is not supported yet."},
    {RESULT_INVALID_NAME_OR_PASSWORD, "RESULT_INVALID_NAME_OR_PASSWORD", "The sepecifed user name or password is invalid."},
    {RESULT_INVALID_USER_ID, "RESULT_INVALID_USER_ID", "The sepecifed account identifier is invalid."},
    {RESULT_INVALID_SESSION, "RESULT_INVALID_SESSION", "The sepecifed session identifier is invalid."},
    {RESULT_INVALID_PARENT_SESSION, "RESULT_INVALID_PARENT_SESSION", "The sepecifed parent session identifier is invalid."},
    {RESULT_INVALID_SESSION_TYPE, "RESULT_INVALID_SESSION_TYPE", "The sepecifed session type is invalid."},
    {RESULT_INVALID_GAMECODE, "RESULT_INVALID_GAMECODE", "The specified gamecode is invalid."},
    {RESULT_REQUIRES_VALID_SUBSCRIPTION, "RESULT_REQUIRES_VALID_SUBSCRIPTION", "This operation requires a valid subscription to complete."},
    {RESULT_REQUIRES_ACTIVE_ACCOUNT, "RESULT_REQUIRES_ACTIVE_ACCOUNT", "RESULT_REQUIRES_ACTIVE_ACCOUNT"},
    {RESULT_REQUIRES_CLIENT_LOGOUT, "RESULT_REQUIRES_CLIENT_LOGOUT", "RESULT_REQUIRES_CLIENT_LOGOUT"},
    {RESULT_SESSION_ALREADY_CONSUMED, "RESULT_SESSION_ALREADY_CONSUMED", "RESULT_SESSION_ALREADY_CONSUMED"},
    {RESULT_REQUIRES_SECURE_ID_NEXT_CODE, "RESULT_REQUIRES_SECURE_ID_NEXT_CODE", "RESULT_REQUIRES_SECURE_ID_NEXT_CODE"},
    {RESULT_REQUIRES_SECURE_ID_NEW_PIN, "RESULT_REQUIRES_SECURE_ID_NEW_PIN", "RESULT_REQUIRES_SECURE_ID_NEW_PIN"},
    {RESULT_SECURE_ID_PIN_ACCEPTED, "RESULT_SECURE_ID_PIN_ACCEPTED", "RESULT_SECURE_ID_PIN_ACCEPTED"},
    {RESULT_SECURE_ID_PIN_REJECTED, "RESULT_SECURE_ID_PIN_REJECTED", "RESULT_SECURE_ID_PIN_REJECTED"},
    {RESULT_USAGE_LIMIT_DENIED_LOGIN, "RESULT_USAGE_LIMIT_DENIED_LOGIN", "RESULT_USAGE_LIMIT_DENIED_LOGIN"},
    {RESULT_INVALID_FEATURE, "RESULT_INVALID_FEATURE", "RESULT_INVALID_FEATURE"},
    {RESULT_INVALID_NAMESPACE, "RESULT_INVALID_NAMESPACE", "RESULT_INVALID_NAMESPACE"},
    {RESULT_INVALID_CLIENT_IP, "RESULT_INVALID_CLIENT_IP", nullptr},
    {RESULT_USER_LOCKOUT, "RESULT_USER_LOCKOUT", nullptr},
    {RESULT_INVALID_KICK_REASON, "RESULT_INVALID_KICK_REASON", nullptr},
    {RESULT_INVALID_AVATAR, "RESULT_INVALID_AVATAR", "The specified chat avatar name is invalid."},
    {RESULT_INVALID_CHATROOM, "RESULT_INVALID_CHATROOM", "The specified chat room name is invalid."},
    {RESULT_INVALID_MESSAGE, "RESULT_INVALID_MESSAGE", "The specified chat message is invalid."},
    {RESULT_INVALID_FANCLUB, "RESULT_INVALID_FANCLUB", "The specified fan club is invalid."},
    {RESULT_INVALID_ROOM_BANNER, "RESULT_INVALID_ROOM_BANNER", "RESULT_INVALID_ROOM_BANNER"},
    {RESULT_REQUIRES_FANCLUB_MEMBERSHIP, "RESULT_REQUIRES_FANCLUB_MEMBERSHIP", "This operation requires membership inb the specified fan club."},
    {RESULT_REQUIRES_ONLINE_AVATAR, "RESULT_REQUIRES_ONLINE_AVATAR", "RESULT_REQUIRES_ONLINE_AVATAR"},
    {RESULT_REQUIRES_MODERATOR_PRIVILEGES, "RESULT_REQUIRES_MODERATOR_PRIVILEGES", "RESULT_REQUIRES_MODERATOR_PRIVILEGES"},
    {RESULT_REQUIRES_VALID_MODERATION_STATE, "RESULT_REQUIRES_VALID_MODERATION_STATE", "RESULT_REQUIRES_VALID_MODERATION_STATE"},
    {RESULT_BANNED_FROM_ROOM, "RESULT_BANNED_FROM_ROOM", "RESULT_BANNED_FROM_ROOM"},
};
// Compares only the number of rows with the constant in the header. A new code needs three edits
// together: the enumerator, its row here and the count.
static_assert(std::size(kResultTexts) == PELLDOCK_RESULT_COUNT);

// The position is the status value, so the order must follow the enum: index 2 has to be
// SUBSCRIPTION_STATUS_ACTIVE. An entry inserted in the middle would shift the names of the later
// statuses.
const char* const kStatusNames[] = {
    "SUBSCRIPTION_STATUS_NULL",
    "SUBSCRIPTION_STATUS_NO_ACCOUNT",
    "SUBSCRIPTION_STATUS_ACTIVE",
    "SUBSCRIPTION_STATUS_PENDING",
    "SUBSCRIPTION_STATUS_CANCEL",
    "SUBSCRIPTION_STATUS_TRIAL_ACTIVE",
    "SUBSCRIPTION_STATUS_TRIAL_EXPIRED",
    "SUBSCRIPTION_STATUS_SUSPENDED",
    "SUBSCRIPTION_STATUS_BANNED",
    "SUBSCRIPTION_STATUS_RENTAL_ACTIVE",
    "SUBSCRIPTION_STATUS_RENTAL_CLOSED",
    "SUBSCRIPTION_STATUS_ACTIVE_COMBO",
};

// Goes row by row because the codes have gaps, such as 1015 followed by 1018, and cannot serve as
// an index. It takes a plain number so that a value outside the enum can be asked for; 1016
// matches no row and gives null.
const SResultText* FindResult(uint32_t result)
{
    for (const SResultText& entry : kResultTexts)
        if (entry.code == result)
            return &entry;
    return nullptr;
}

} // namespace

const char* GetPelldockResultName(uint32_t result)
{
    const SResultText* entry = FindResult(result);
    return entry ? entry->name : nullptr;
}

const char* GetPelldockResultDescription(uint32_t result)
{
    const SResultText* entry = FindResult(result);
    // Null has two meanings here: 1020 is found but has no description, while 1016 is not found.
    // GetPelldockResultName tells them apart, as it is null only for the second.
    return entry ? entry->description : nullptr;
}

std::string GetPelldockResultLogName(uint32_t result)
{
    const char* name = GetPelldockResultName(result);
    // The null test is needed because a std::string must not be built from a null pointer. 1002
    // gives "RESULT_INVALID_SESSION", 1016 gives "1016".
    return name ? std::string(name) : std::to_string(result);
}

const char* GetPelldockSubscriptionStatusName(uint32_t status)
{
    // 11 is the last index and 12 gives null. The value is unsigned, so a -1 converted by a caller
    // becomes 4294967295 and fails the same test.
    return status < std::size(kStatusNames) ? kStatusNames[status] : nullptr;
}
