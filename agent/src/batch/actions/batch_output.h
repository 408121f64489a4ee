// IBatchOutput: where the steps of an automation report their lines, and IBatchOutputMaker, which makes
// the output of one item of a run.
//
// A line has a level, a text and a Json value. The level is one of "Success", "Warning" and "Error"; a
// line of level "Error" marks its step as failed. The text may be empty. The data is null for a plain
// line and a package item result (see action_result.h) for the package lines of the decorators.
//
// Threads:   a run uses its outputs from its one thread; an output that forwards lines to a queue
//            leaves the locking to that queue.
// Ownership: shared; an output lives as long as the last action that reports on it.
// Errors:    an output throws only what the function or queue it forwards to throws.
//
// The interfaces stand outside any namespace, as the action interfaces do.
#pragma once

#include <memory>
#include <string>

#include "foundation/json/json.h"

class IBatchOutput {
 public:
  virtual void Output(const std::string& level, const std::string& text, qxagent::Json data) = 0;
  virtual ~IBatchOutput() = default;
};

class IBatchOutputMaker {
 public:
  // The output for one Json item of a run; for a step's skip check that item is the step's action item.
  virtual std::shared_ptr<IBatchOutput> MakeBatchOutput(qxagent::Json item) = 0;
  virtual ~IBatchOutputMaker() = default;
};

namespace qxagent::output_levels {

inline constexpr char kSuccess[] = "Success";
inline constexpr char kWarning[] = "Warning";
inline constexpr char kError[] = "Error";

}  // namespace qxagent::output_levels
