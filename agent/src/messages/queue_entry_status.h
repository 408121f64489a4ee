// The members of a queue entry's status and of a stored record, and the reading of their numbers,
// shared by the resend policy and the queue storage.
#pragma once

#include <string>

#include "foundation/json/json.h"

namespace qxagent::queue_entry {

// Members of a stored record.
inline constexpr char kMessage[] = "message";
inline constexpr char kStatus[] = "status";

// Members of an entry status.
inline constexpr char kState[] = "status";
inline constexpr char kEnqueueTimestamp[] = "enqueue_timestamp";
inline constexpr char kMessageId[] = "message_id";
inline constexpr char kSendTimestamp[] = "send_timestamp";
inline constexpr char kSendAttempt[] = "send_attempt";

// Values of kState.
inline constexpr char kNew[] = "new";
inline constexpr char kSent[] = "sent";
inline constexpr char kRemove[] = "remove";

// The number in the text member `key` of `status`, read as atoll reads it (leading blanks, a sign,
// digits up to the first other character) but saturating at the 64-bit limits instead of overflowing;
// 0 when the member is missing, not a text, or holds no digits.
long long ReadNumber(const Json& status, const std::string& key);

// a + b, held at the 64-bit limits instead of wrapping.
long long SaturatingAdd(long long a, long long b);

}  // namespace qxagent::queue_entry
