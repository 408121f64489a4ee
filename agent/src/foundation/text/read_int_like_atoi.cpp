#include "foundation/text/read_int_like_atoi.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace qxagent {

int ReadIntLikeAtoi(const std::string& text) {
  // strtoll saturates at the long long range, which is wider than int, so one clamp covers every text.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace qxagent
