#include "messages/queue_entry_status.h"

#include <cstdlib>
#include <limits>

namespace qxagent::queue_entry {

long long ReadNumber(const Json& status, const std::string& key) {
  const Json& member = status[key];
  if (!member.is_string()) {
    return 0;
  }
  // strtoll reads what atoll reads, and reports an overflow by returning the limit it passed.
  return std::strtoll(member.string_value().c_str(), nullptr, 10);
}

long long SaturatingAdd(long long a, long long b) {
  long long sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  }
  return sum;
}

}  // namespace qxagent::queue_entry
