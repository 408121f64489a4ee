// FixedUserSession: an IUserSession that answers the session record it was made with (uid, name, display
// and the like), as the session lookup would for a logged-in user.
#pragma once

#include <utility>

#include "foundation/json/json.h"
#include "processes/launch_preparation.h"

namespace qxtest {

class FixedUserSession final : public process_tools::IUserSession {
 public:
  explicit FixedUserSession(qxagent::Json record) : record_(std::move(record)) {}
  qxagent::Json GetSessionInfo() override { return record_; }

 private:
  // Constant after construction.
  const qxagent::Json record_;
};

}  // namespace qxtest
