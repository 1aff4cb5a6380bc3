// Result codes of the operator login service and the subscription statuses,
// with the names and descriptions the client writes into its log.
#pragma once

#include <cstdint>
#include <string>

enum EPelldockResult : uint32_t
{
    RESULT_SUCCESS = 0,
    RESULT_CANCELLED = 1,
    RESULT_TIMEOUT = 2,
    RESULT_FUNCTION_DEPRICATED = 3,
    RESULT_FUNCTION_NOT_SUPPORTED = 4,
    RESULT_INVALID_NAME_OR_PASSWORD = 1000,
    RESULT_INVALID_USER_ID = 1001,
    RESULT_INVALID_SESSION = 1002,
    RESULT_INVALID_PARENT_SESSION = 1003,
    RESULT_INVALID_SESSION_TYPE = 1004,
    RESULT_INVALID_GAMECODE = 1005,
    RESULT_REQUIRES_VALID_SUBSCRIPTION = 1006,
    RESULT_REQUIRES_ACTIVE_ACCOUNT = 1007,
    RESULT_REQUIRES_CLIENT_LOGOUT = 1008,
    RESULT_SESSION_ALREADY_CONSUMED = 1009,
    RESULT_REQUIRES_SECURE_ID_NEXT_CODE = 1010,
    RESULT_REQUIRES_SECURE_ID_NEW_PIN = 1011,
    RESULT_SECURE_ID_PIN_ACCEPTED = 1012,
    RESULT_SECURE_ID_PIN_REJECTED = 1013,
    RESULT_USAGE_LIMIT_DENIED_LOGIN = 1014,
    RESULT_INVALID_FEATURE = 1015,
    RESULT_INVALID_NAMESPACE = 1018,
    RESULT_INVALID_CLIENT_IP = 1019,
    RESULT_USER_LOCKOUT = 1020,
    RESULT_INVALID_KICK_REASON = 1021,
    RESULT_INVALID_AVATAR = 1032,
    RESULT_INVALID_CHATROOM = 1033,
    RESULT_INVALID_MESSAGE = 1034,
    RESULT_INVALID_FANCLUB = 1035,
    RESULT_INVALID_ROOM_BANNER = 1036,
    RESULT_REQUIRES_FANCLUB_MEMBERSHIP = 1037,
    RESULT_REQUIRES_ONLINE_AVATAR = 1038,
    RESULT_REQUIRES_MODERATOR_PRIVILEGES = 1039,
    RESULT_REQUIRES_VALID_MODERATION_STATE = 1040,
    RESULT_BANNED_FROM_ROOM = 1041,
};

// The "RESULT_..." name of a code, or null for a code the service does not
// define. Looking up an unknown code changes nothing.
const char* GetPelldockResultName(uint32_t result);
// The description the client carries for a code: its own text, the name
// again, or null where it carries none (and for unknown codes).
const char* GetPelldockResultDescription(uint32_t result);
// The name for a log line, or the code as a number when it has none.
std::string GetPelldockResultLogName(uint32_t result);

// Number of result codes the service defines.
constexpr int PELLDOCK_RESULT_COUNT = 35;

// Subscription statuses 0 to 11.
enum EPelldockSubscriptionStatus : uint32_t
{
    SUBSCRIPTION_STATUS_NULL = 0,
    SUBSCRIPTION_STATUS_NO_ACCOUNT = 1,
    SUBSCRIPTION_STATUS_ACTIVE = 2,
    SUBSCRIPTION_STATUS_PENDING = 3,
    SUBSCRIPTION_STATUS_CANCEL = 4,
    SUBSCRIPTION_STATUS_TRIAL_ACTIVE = 5,
    SUBSCRIPTION_STATUS_TRIAL_EXPIRED = 6,
    SUBSCRIPTION_STATUS_SUSPENDED = 7,
    SUBSCRIPTION_STATUS_BANNED = 8,
    SUBSCRIPTION_STATUS_RENTAL_ACTIVE = 9,
    SUBSCRIPTION_STATUS_RENTAL_CLOSED = 10,
    SUBSCRIPTION_STATUS_ACTIVE_COMBO = 11,
};

// "SUBSCRIPTION_STATUS_..." for 0 to 11, null above.
const char* GetPelldockSubscriptionStatusName(uint32_t status);
