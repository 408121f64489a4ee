#include "foundation/log/log_excerpt.h"

#include <fmt/format.h>

namespace qxlogger {

std::string LogExcerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t cut = limit;
  // Back to the start of a UTF-8 sequence (three continuation bytes at most), so that the excerpt does
  // not end in half a character.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U;
       ++step) {
    --cut;
  }
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace qxlogger
