#include "toolkits/autoupdate/update_state_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "toolkits/autoupdate/update_state.h"

namespace {

using auto_update::EndsDecision;
using auto_update::LoggedNumber;
using auto_update::UpdateCondition;
using auto_update::UpdateState;
using auto_update::UpdateStateRow;
using auto_update::UpdateStateTable;
using auto_update::UpdateStep;

std::size_t Placeholders(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) {
    ++count;
  }
  return count;
}

// A state whose rows can all be passed by falls through to "invalid current state" and is reset to NONE
// unsaved; a row after its state's unconditional last one is never reached. The decision tests take one
// path per row and would miss both for a state they do not name.
TEST(UpdateStateTableTest, EveryStateEndsItsDecisionWithItsLastRowAndNoRowIsUnreachable) {
  for (int value = static_cast<int>(UpdateState::NONE);
       value <= static_cast<int>(UpdateState::DOWNLOAD_FAILED_INITIAL); ++value) {
    const auto state = static_cast<UpdateState>(value);
    SCOPED_TRACE(auto_update::GetUpdateStateName(state));
    const UpdateStateRow* last = nullptr;
    bool ended = false;
    for (const UpdateStateRow& row : UpdateStateTable()) {
      if (row.state != state) {
        continue;
      }
      EXPECT_FALSE(ended) << "a row after the state's unconditional end: "
                          << (row.text ? row.text : "(silent)");
      ended = ended || (row.condition == UpdateCondition::kAlways && EndsDecision(row.step));
      last = &row;
    }
    ASSERT_NE(last, nullptr) << "the state has no rows";
    EXPECT_EQ(last->condition, UpdateCondition::kAlways);
    EXPECT_TRUE(EndsDecision(last->step));
  }
}

// A row's line is formatted at run time: a "{}" without a number, or a number without a "{}", shows only
// when that row is taken.
TEST(UpdateStateTableTest, EveryRowLogsItsNumberAndChangesStateRegularly) {
  for (const UpdateStateRow& row : UpdateStateTable()) {
    const std::string name =
        auto_update::GetUpdateStateName(row.state) + ": " + (row.text != nullptr ? row.text : "(silent)");
    SCOPED_TRACE(name);
    if (row.text == nullptr) {
      EXPECT_EQ(row.number, LoggedNumber::kNone);
    } else {
      EXPECT_EQ(std::string_view(row.text).substr(0, 14), "[AutoUpdate]: ");
      EXPECT_EQ(Placeholders(row.text), row.number == LoggedNumber::kNone ? 0u : 1u);
    }
    if (row.next) {
      EXPECT_TRUE(auto_update::IsValidTransition(row.state, *row.next))
          << "to " << auto_update::GetUpdateStateName(*row.next);
    }
    // An install changes the state itself (UPDATE_PENDING, then its result).
    if (row.step == UpdateStep::kInstall) {
      EXPECT_FALSE(row.next.has_value());
    }
  }
}

}  // namespace
