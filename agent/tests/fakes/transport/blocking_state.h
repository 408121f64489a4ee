// BlockingState: an IGenericBusyState whose answer waits until the test lets it go. IsBusy releases
// asked_, then waits for release_ and answers busy.
//
// Threads: IsBusy from any thread; the test acquires asked_ and releases release_ from its own.
#pragma once

#include <semaphore>

#include "transport/busy_mode.h"

namespace qxtest {

class BlockingState : public busy_mode::IGenericBusyState {
 public:
  bool IsBusy(long long /*now*/) override {
    asked_.release();
    release_.acquire();
    return true;
  }
  std::binary_semaphore asked_{0};
  std::binary_semaphore release_{0};
};

}  // namespace qxtest
