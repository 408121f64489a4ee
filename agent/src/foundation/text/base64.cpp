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

std::string Base64Encode(const unsigned char* data, int length) {
  std::string text;
  if (data == nullptr || length <= 0) {
    return text;
  }
  const auto size = static_cast<std::size_t>(length);
  text.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t present = size - i < 3 ? size - i : 3;
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (present > 1) {
      group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    }
    if (present > 2) {
      group |= data[i + 2];
    }
    // One byte fills two characters, two bytes three, three bytes four.
    for (std::size_t c = 0; c < 4; ++c) {
      text += c <= present ? kAlphabet[(group >> (18 - 6 * c)) & 0x3f] : '=';
    }
  }
  return text;
}

std::vector<unsigned char> Base64Decode(const std::string& text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int characters = 0;
  for (const char c : text) {
    if (c == '=' || !IsBase64Char(c)) {
      break;
    }
    group = (group << 6) | static_cast<std::uint32_t>(kSextets[static_cast<unsigned char>(c)]);
    if (++characters == 4) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
      characters = 0;
    }
  }
  // A final group of n characters carries n - 1 whole bytes.
  if (characters > 1) {
    group <<= 6 * (4 - characters);
    for (int i = 0; i < characters - 1; ++i) {
      bytes.push_back(static_cast<unsigned char>(group >> (16 - 8 * i)));
    }
  }
  return bytes;
}

bool IsBase64Char(char c) {
  // By byte value rather than isalnum: the answer must not depend on the locale or on char's sign.
  const auto byte = static_cast<unsigned char>(c);
  return kSextets[byte] >= 0;
}

}  // namespace qxagent
