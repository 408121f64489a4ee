// BlockingState: an IGenericBusyState whose answer waits until the test lets it go. IsBusy releases
// asked, then waits for let_go and answers busy.
//
// Threads: IsBusy from any thread; the test acquires asked and releases let_go from its own.
#pragma once

#include <semaphore>

#include "transport/busy_mode.h"

namespace qxtest {

class BlockingState : public busy_mode::IGenericBusyState {
 public:
  bool IsBusy(long long /*now*/) override {
    asked.release();
    let_go.acquire();
    return true;
  }
  std::binary_semaphore asked{0};
  std::binary_semaphore let_go{0};
};

}  // namespace qxtest
