/*
 * Turns a rule's stored start, its period and the clock into a due decision. A start makes a round
 * trip as decimal text: MakeRuleState writes it and ReadPreviousStart reads it back, so member
 * name and format must change together. A state without a start reads as 0, which IsRuleDue treats
 * as a run at the epoch.
 */
#include "datasources/rule_schedule.h"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace qxagent {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Tests the limits before adding, since signed overflow is undefined.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > Limits::max() - b) {
    return Limits::max();
  }
  if (b < 0 && a < Limits::min() - b) {
    return Limits::min();
  }
  return a + b;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// With previous 1000 and period 60, 1059 is not due, 1060 is, and so is 999. A period of zero or
// less is due at every call.
bool IsRuleDue(std::int64_t previous, std::int64_t period, std::int64_t now, bool forced) {
  return forced || previous > now || now >= SaturatingAdd(previous, period);
}

std::optional<int> ReadRulePeriod(const std::string& text) {
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

std::int64_t ReadPreviousStart(const Json& state) {
  const std::string& text = state["previous_start"].string_value();
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, whose range holds the magnitude of every int64_t.
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Checked before the multiplication, which could itself overflow. The last digit decides at
    // the edge: after 922337203685477580, an 8 still fits and a 9 saturates.
    if (value < (Limits::min() + digit) / 10) {
      return negative ? Limits::min() : Limits::max();
    }
    value = value * 10 - digit;
  }
  if (negative) {
    return value;
  }
  // 9223372036854775808 without a minus passes the loop's check, but its negation does not fit.
  return value == Limits::min() ? Limits::max() : -value;
}

Json MakeRuleState(std::int64_t now) {
  return Json(Json::object{{"previous_start", std::to_string(now)}});
}

}  // namespace qxagent
