#include "foundation/log/log_excerpt.h"

#include <fmt/format.h>

#include "foundation/log/log_escape.h"

namespace qxlogger {

namespace {

// The room for stepping back from a cut inside a UTF-8 sequence: three continuation bytes at most.
constexpr std::size_t kCutLookahead = 4;

// The number of bytes of `start` to show when the text is cut at `limit`: back to the start of a UTF-8
// sequence, so that the excerpt does not end in half a character. `start` holds more than `limit` bytes.
std::size_t CutBeforeWholeCharacter(std::string_view start, std::size_t limit) {
  std::size_t cut = limit;
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(start[cut]) & 0xC0U) == 0x80U;
       ++step) {
    --cut;
  }
  return cut;
}

// The start of the value's JSON text (enough of it to cut at `limit`) and the size of the whole text.
std::size_t JsonTextStart(const qxagent::Json& value, std::size_t limit, std::string& start) {
  return value.dump_prefix(start, limit + kCutLookahead);
}

// `text` with each control character written as an escape: a server's text that holds a line end must
// not start a line of its own in the log, where it could pass for the agent's own entry.
std::string WithoutControlCharacters(std::string_view text) {
  return LogEscaped(text);
}

std::string MessageExcerptOf(std::string_view type, std::string_view start, std::size_t size,
                             std::size_t limit) {
  const std::string shown_type = type.empty() ? std::string("untyped") : LogExcerpt(type, limit);
  if (size <= limit) {
    return fmt::format("[{}, {} bytes] {}", shown_type, size, WithoutControlCharacters(start));
  }
  return fmt::format("[{}, {} bytes] {}...", shown_type, size,
                     WithoutControlCharacters(start.substr(0, CutBeforeWholeCharacter(start, limit))));
}

}  // namespace

std::string LogExcerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return WithoutControlCharacters(text);
  }
  return fmt::format("{}... ({} bytes)",
                     WithoutControlCharacters(text.substr(0, CutBeforeWholeCharacter(text, limit))),
                     text.size());
}

std::string JsonLogExcerpt(const qxagent::Json& value, std::size_t limit) {
  std::string start;
  const std::size_t size = JsonTextStart(value, limit, start);
  if (size <= limit) {
    return start;
  }
  return fmt::format("{}... ({} bytes)",
                     std::string_view(start).substr(0, CutBeforeWholeCharacter(start, limit)), size);
}

std::string MessageLogExcerpt(const qxagent::Json& message, std::size_t limit) {
  std::string start;
  const std::size_t size = JsonTextStart(message, limit, start);
  return MessageExcerptOf(message["message_type"].string_value(), start, size, limit);
}

std::string MessageLogExcerpt(std::string_view type, std::string_view text, std::size_t limit) {
  return MessageExcerptOf(type, text, text.size(), limit);
}

}  // namespace qxlogger
