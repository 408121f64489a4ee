// RecordingBatchOutput: an IBatchOutput for tests that keeps every line it is given, in order.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxtest {

struct OutputLine {
  std::string level;
  std::string text;
  qxagent::Json data;

  friend bool operator==(const OutputLine&, const OutputLine&) = default;
  friend void PrintTo(const OutputLine& line, std::ostream* out) {
    *out << "(" << line.level << ", \"" << line.text << "\", " << line.data.dump() << ")";
  }
};

// Lines may come from any thread; Lines() gives a copy.
class RecordingBatchOutput final : public IBatchOutput {
 public:
  void Output(const std::string& level, const std::string& text, qxagent::Json data) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, text, std::move(data)});
  }

  std::vector<OutputLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  bool HasError() const {
    std::lock_guard lock(mutex_);
    for (const OutputLine& line : lines_) {
      if (line.level == "Error") {
        return true;
      }
    }
    return false;
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<OutputLine> lines_;
};

// A plain line without data.
inline OutputLine Line(std::string level, std::string text) {
  return {std::move(level), std::move(text), qxagent::Json()};
}

}  // namespace qxtest
