#include "foundation/text/base64.h"

#include <array>
#include <cstdint>

namespace qxagent {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet value of every byte; -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> MakeSextets() {
  std::array<std::int8_t, 256> sextets{};
  for (auto& value : sextets) {
    value = -1;
  }
  for (int i = 0; i < 64; ++i) {
    sextets[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return sextets;
}

constexpr std::array<std::int8_t, 256> kSextets = MakeSextets();

}  // namespace

// Both directions write into storage sized once, through a pointer: a dump piece is tens of MiB, and
// appending a character at a time cost several times the coding itself.
std::string Base64Encode(const unsigned char* data, int length) {
  if (data == nullptr || length <= 0) {
    return std::string();
  }
  const auto size = static_cast<std::size_t>(length);
  std::string text((size + 2) / 3 * 4, '=');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16 |
                                static_cast<std::uint32_t>(data[i + 1]) << 8 | data[i + 2];
    for (int c = 0; c < 4; ++c) {
      *out++ = kAlphabet[(group >> (18 - 6 * c)) & 0x3f];
    }
  }
  // One byte left fills two characters, two bytes three; the rest of the group stays "=".
  if (const std::size_t left = size - i; left != 0) {
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (left > 1) {
      group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    }
    for (std::size_t c = 0; c <= left; ++c) {
      *out++ = kAlphabet[(group >> (18 - 6 * c)) & 0x3f];
    }
  }
  return text;
}

std::vector<unsigned char> Base64Decode(const std::string& text) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 2);
  unsigned char* out = bytes.data();
  std::uint32_t group = 0;
  int characters = 0;
  for (const char c : text) {
    const std::int8_t sextet = kSextets[static_cast<unsigned char>(c)];
    // "=" is outside the alphabet too.
    if (sextet < 0) {
      break;
    }
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    if (++characters == 4) {
      *out++ = static_cast<unsigned char>(group >> 16);
      *out++ = static_cast<unsigned char>(group >> 8);
      *out++ = static_cast<unsigned char>(group);
      group = 0;
      characters = 0;
    }
  }
  // A final group of n characters carries n - 1 whole bytes.
  if (characters > 1) {
    group <<= 6 * (4 - characters);
    for (int i = 0; i < characters - 1; ++i) {
      *out++ = static_cast<unsigned char>(group >> (16 - 8 * i));
    }
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

bool IsBase64Char(char c) {
  // By byte value rather than isalnum: the answer must not depend on the locale or on char's sign.
  const auto byte = static_cast<unsigned char>(c);
  return kSextets[byte] >= 0;
}

}  // namespace qxagent
