// The pieces of a Debian or RPM version text and the byte classes both orders use. Internal to the
// version orders: callers outside this folder use debian_version.h, rpm_version.h or package_version.h.
//
// Bytes are classified by hand as ASCII, never through the locale's ctype functions, so that an order
// never depends on the process locale; digit runs are compared as texts and never turned into integers,
// so that any length compares.
//
// Threads: pure functions; any thread.
#pragma once

#include <string_view>

namespace qxagent::version_text {

// Epoch, upstream version and revision (RPM calls the last two version and release) of one text, as
// views into it. The epoch ends at the first ':'; the revision begins after the last '-', unless that
// '-' lies before the first ':'. A missing piece is empty:
//   "1:2.30-0ubuntu1" -> "1", "2.30", "0ubuntu1"    "2.30"   -> "", "2.30", ""
//   "1:2:3-4"         -> "1", "2:3", "4"            "1-2:3"  -> "1-2", "3", ""
struct VersionPieces {
  std::string_view epoch;
  std::string_view upstream;
  std::string_view revision;
};

VersionPieces SplitVersion(std::string_view text);

inline bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether every byte of `text` is an ASCII digit (true for the empty text).
bool IsAllDigits(std::string_view text);

// `digits` without its leading '0' characters: the significant digits of a run of digits.
std::string_view SignificantDigits(std::string_view digits);

// Compares two runs of digits by value without converting them: the run with fewer significant digits
// is smaller, equally many compare byte by byte. The empty run is worth zero. Negative, zero or positive.
int CompareDigitRuns(std::string_view x, std::string_view y);

}  // namespace qxagent::version_text
