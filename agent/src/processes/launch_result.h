// LaunchResult: what every program run and script run returns. A plain copyable value.
//
// Callers tell the outcomes apart in this order: IsTimedOut() first, then their own stop predicate (the
// record has no flag for a stop on request), then GetExitCode() (0 is success).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json/json.h"

namespace process_tools {

// Asked by long operations; true when the caller wants the run stopped. An empty one never asks.
using StopPendingFunc = std::function<bool()>;

struct LaunchResult {
  // The child's exit code after the wait; -1 when the program was not started.
  int exit_code = -1;
  // True when the child was stopped because its time limit passed.
  bool timed_out = false;
  // The whole standard output; present only when not empty.
  std::optional<std::string> std_out;
  // std_out parsed as one JSON document (surrounding white space allowed); present only when it parses,
  // never for a cut output (a cut JSON text could only fail, after building most of its tree), and never
  // for one past kStdOutJsonMaxBytes.
  std::optional<qxagent::Json> std_out_json;
  // The whole standard error; present only when not empty.
  std::optional<std::string> std_err;
  // True when standard output or standard error passed the output cap: what is here is its first part.
  bool output_cut = false;

  int GetExitCode() const { return exit_code; }
  bool IsTimedOut() const { return timed_out; }
  // The texts themselves (an empty one when absent), not copies: an output of many MiB is held once.
  const std::string& GetStdOut() const { return std_out ? *std_out : EmptyText(); }
  const std::string& GetStdErr() const { return std_err ? *std_err : EmptyText(); }

 private:
  static const std::string& EmptyText() {
    static const std::string empty;
    return empty;
  }
};

// The largest standard output that is parsed for std_out_json. A tree of small values costs tens of times
// its text, so a script's output of many MiB must not become one; the programs whose JSON is read (lsblk)
// print a few KiB.
inline constexpr std::size_t kStdOutJsonMaxBytes = std::size_t{1} << 20;

// Sets std_out (when not empty) and std_out_json (when it parses as one JSON document, output_cut is not
// set and it is at most kStdOutJsonMaxBytes). Takes the text by value, so that a caller done with it hands
// it over without a copy.
void SetStdOut(LaunchResult& result, std::string text);

}  // namespace process_tools
