// The constant tables behind GetErrorMessage and GetMessageText, and the lookup both share.
//
// Internal to the foundation layer: the rest of the agent reads texts through the two lookups and never
// walks a table. The tables are exposed here so that their shape (order, unique codes, size) can be
// checked directly.
#pragma once

#include <map>
#include <span>
#include <string>

namespace qxerrors::detail {

struct CodedText {
  int code;
  const char* text;
};

// The error-code table: 151 entries in ascending order of code, each code once.
std::span<const CodedText> ErrorTable();

// The message-code table: 34 entries in ascending order of code, each code once.
std::span<const CodedText> MessageTable();

// Code to text for every entry, in table order; should a code repeat, its first text is kept.
std::map<int, std::string> BuildTextMap(std::span<const CodedText> table);

// A copy of the text of `code`, or "Unknown error" when `texts` has no such code.
std::string FindText(const std::map<int, std::string>& texts, int code);

}  // namespace qxerrors::detail
