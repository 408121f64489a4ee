#include "foundation/log/log_escape.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

namespace qxlogger {

namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when its first byte does not
// start one (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, or a
// sequence cut short). `text` is not empty and its first byte is 0x80 or above.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) {
      low = 0xA0;
    } else if (first == 0xED) {
      high = 0x9F;
    }
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) {
      low = 0x90;
    } else if (first == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) {
      return 0;
    }
  }
  return length;
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR, "\xe2\x80\xa8" and "\xe2\x80\xa9": some readers
// break lines at them, so they are escapes too.
bool IsUnicodeLineBreak(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xE2 &&
         static_cast<unsigned char>(text[1]) == 0x80 &&
         (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9);
}

bool IsKeptBreak(char c, LineBreaks breaks) {
  return breaks == LineBreaks::kKeep && (c == '\n' || c == '\t');
}

// The length of the run of bytes at the start of `text` that are written unchanged.
std::size_t PlainPrefix(std::string_view text, LineBreaks breaks) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 || byte == 0x7F) && !IsKeptBreak(text[i], breaks)) {
        return i;
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    // U+0080 to U+009F, the C1 controls, are read by some terminals as the start of a sequence; U+2028
    // and U+2029 are line breaks to some readers.
    if (length == 0 || (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) ||
        IsUnicodeLineBreak(text.substr(i))) {
      return i;
    }
    i += length;
  }
  return i;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
  }
}

}  // namespace

bool IsPlainLogText(std::string_view text, LineBreaks breaks) {
  return PlainPrefix(text, breaks) == text.size();
}

void AppendLogEscaped(std::string& out, std::string_view text, LineBreaks breaks) {
  while (!text.empty()) {
    const std::size_t plain = PlainPrefix(text, breaks);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) {
      break;
    }
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte == 0xC2 && Utf8SequenceLength(text) == 2) {
      // A C1 control: both of its bytes.
      AppendByteEscape(out, byte);
      AppendByteEscape(out, static_cast<unsigned char>(text[1]));
      text.remove_prefix(2);
    } else if (IsUnicodeLineBreak(text)) {
      for (int i = 0; i < 3; ++i) {
        AppendByteEscape(out, static_cast<unsigned char>(text[i]));
      }
      text.remove_prefix(3);
    } else {
      AppendByteEscape(out, byte);
      text.remove_prefix(1);
    }
  }
}

std::string LogEscaped(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  AppendLogEscaped(out, text, breaks);
  return out;
}

}  // namespace qxlogger
