// Rule schedule: when an alert rule is due, and the readers of its period and its stored start.
//
// A rule runs every "eval_frequency" seconds, counted from the "previous_start" stored in its state
// ("rule_state.json", one member per rule key: {"previous_start": "<seconds since the epoch>"}).
//
// Threads:  no state; any thread.
// Errors:   nothing raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json/json.h"

namespace qxagent {

// Whether a rule last started at `previous` with a period of `period` seconds is due at `now`: when
// forced, when `previous` lies after `now` (the clock was set back, which the agent does itself), or when
// `now` is at or past previous + period (saturating, so no value overflows).
bool IsRuleDue(std::int64_t previous, std::int64_t period, std::int64_t now, bool forced);

// The period of an "eval_frequency" text as std::stoi reads it (leading blanks, a sign, digits up to the
// first other byte); none when it has no digits or lies outside the range of int.
std::optional<int> ReadRulePeriod(const std::string& text);

// The "previous_start" of a rule state, read as atoll would (leading blanks, a sign, digits up to the
// first other byte), saturating at the limits of int64_t; 0 when absent, not a string or without digits.
std::int64_t ReadPreviousStart(const Json& state);

// The state that records a start at `now`.
Json MakeRuleState(std::int64_t now);

}  // namespace qxagent
