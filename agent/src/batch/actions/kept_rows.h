// Rows kept from a longer list (the matches of a filter or a check), held as their printed text until the
// list is taken and parsed once: rows of one set of keys then come back packed, so that a long list of
// matches costs about its text instead of a value a row.
// Threads: one owner; not shared. Errors: Take throws std::logic_error when the agent's own printing does
// not parse again, which would be a fault of the printer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "foundation/json/json.h"

namespace qxagent {

class KeptRows {
 public:
  void Add(const Json& row) {
    text_ += count_ == 0 ? '[' : ',';
    row.dump(text_);
    ++count_;
  }

  std::size_t size() const { return count_; }

  // The rows added, in order, as one array; the text goes with it.
  Json Take() {
    if (count_ == 0) {
      return Json(Json::array{});
    }
    text_ += ']';
    std::string error;
    Json rows = Json::parse(text_, error);
    std::string().swap(text_);
    count_ = 0;
    if (!error.empty()) {
      throw std::logic_error("kept rows did not parse again: " + error);
    }
    return rows;
  }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

}  // namespace qxagent
