// The JSON reader and printer: any text either parses or gives an error text; a parsed value prints
// to a text that parses back to an equal value, and from then on printing and parsing change nothing.
// (Only the first print may differ from the second: negative zero prints as "-0", which reads back as
// the integer 0, an equal value.) Reading every string literal apart, in pieces of a few bytes, gives the
// same value and the same error text as reading the text whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json/json.h"
#include "foundation/json/json_parse.h"
#include "fuzz_support.h"

namespace {

// NaN equals nothing, not even itself, so a value holding one cannot be compared with its reading.
bool HoldsNaN(const qxagent::Json& value) {
  switch (value.type()) {
    case qxagent::Json::Type::Number:
      return value.number_value() != value.number_value();
    case qxagent::Json::Type::Array:
      for (const qxagent::Json& item : value.array_items()) {
        if (HoldsNaN(item)) {
          return true;
        }
      }
      return false;
    case qxagent::Json::Type::Object:
      for (const auto& [key, item] : value.object_items()) {
        if (HoldsNaN(item)) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = qxfuzz::AsText(data, size);
  std::string error;
  const qxagent::Json value = qxagent::Json::parse(text, error);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}}) {
    std::string apart_error;
    const qxagent::Json apart = qxagent::internal::ParseJson(text, apart_error, 0, piece);
    if (apart_error != error || apart.type() != value.type() || (!HoldsNaN(value) && apart != value)) {
      std::abort();
    }
  }
  if (!error.empty()) {
    if (!value.is_null()) {
      std::abort();
    }
    return 0;
  }
  std::string again_error;
  const qxagent::Json again = qxagent::Json::parse(value.dump(), again_error);
  if (!again_error.empty() || (!HoldsNaN(value) && again != value)) {
    std::abort();
  }
  const std::string printed = again.dump();
  if (qxagent::Json::parse(printed).dump() != printed) {
    std::abort();
  }
  return 0;
}
