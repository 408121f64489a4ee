#include "foundation/text/hash_to_base36.h"

#include <cstdint>

namespace qxagent {
namespace {

constexpr std::uint64_t kSeed = 0xc70f6907u;
constexpr std::uint64_t kMultiplier = 0xc6a4a7935bd1e995u;
constexpr int kShift = 47;
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::uint64_t kBase = sizeof(kDigits) - 1;

// Up to eight bytes read as one little-endian number, whatever the machine's byte order, so that a name
// made on one machine is the name made on any other.
std::uint64_t ReadLittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) {
    value = (value << 8) | bytes[i - 1];
  }
  return value;
}

// Unsigned arithmetic wraps modulo 2^64, as the hash needs.
std::uint64_t MurmurHash64A(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  std::uint64_t hash = kSeed ^ (static_cast<std::uint64_t>(length) * kMultiplier);
  const std::size_t whole = length / 8;
  for (std::size_t block = 0; block < whole; ++block) {
    std::uint64_t k = ReadLittleEndian(bytes + block * 8, 8);
    k *= kMultiplier;
    k ^= k >> kShift;
    k *= kMultiplier;
    hash ^= k;
    hash *= kMultiplier;
  }
  if (const std::size_t rest = length % 8; rest != 0) {
    hash ^= ReadLittleEndian(bytes + whole * 8, rest);
    hash *= kMultiplier;
  }
  hash ^= hash >> kShift;
  hash *= kMultiplier;
  hash ^= hash >> kShift;
  return hash;
}

}  // namespace

std::string HashToBase36(const std::string& text, std::size_t n) {
  std::uint64_t hash = MurmurHash64A(text);
  std::string name;
  name.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    name.push_back(kDigits[hash % kBase]);
    hash /= kBase;
  }
  return name;
}

}  // namespace qxagent
