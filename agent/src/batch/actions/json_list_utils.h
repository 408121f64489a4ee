// JSON list utilities: filters, value collection and a difference report over lists of records held as
// JSON arrays, such as the installed-software data set (one object per product with text fields like
// "name" and "version"). A field reads as its string value; a missing field or one of another type is "".
//
// Keys compare case-insensitively by WideCaseInsensitiveLess: both texts decoded from UTF-8, each wide
// character lowered by towlower, then compared character by character.
//
// Threads: pure functions; any thread.
// Errors:  an invalid regular expression raises std::regex_error; text that is not valid UTF-8 raises
//          std::range_error wherever keys are compared.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// Copies of the records whose field fully matches `pattern` (ECMAScript, case ignored).
Json FilterJsonArrayByRegex(const Json& array, const std::string& field, const std::string& pattern);

// "*": the array itself. "<v": the records whose field is a valid dotted version below v, or null when v
// is not a valid dotted version. Anything else (a ">" pattern too): the records whose field equals the
// pattern exactly.
Json FilterJsonArrayByPattern(const Json& array, const std::string& field, const std::string& pattern);

// From each record whose field fully matches `pattern`: its first capture group, or the whole field when
// the pattern has none; each value once (case-insensitively), in the order first found.
std::vector<std::string> CollectDistinctCaptures(const Json& array, const std::string& field,
                                                 const std::string& pattern);

// One line per key that appeared ("<key> <texts> installed"), disappeared ("... uninstalled") or changed
// ("<key> <old texts> updated to <new texts>"), in key order. A record's text is its `text_field`, with
// " (<extra>)" when `extra_field` is named and the record's value is not empty; texts of one key are
// joined with ", ".
std::list<std::string> DiffJsonArrays(const Json& old_array, const Json& new_array,
                                      const std::string& key_field, const std::string& text_field,
                                      const std::string& extra_field);

// The whole text decoded from UTF-8; raises std::range_error on invalid UTF-8 (bad lead or continuation
// bytes, truncated sequences, overlong forms, surrogates, values above U+10FFFF).
std::wstring Utf8ToWide(const std::string& text);

bool WideCaseInsensitiveLess(const std::string& a, const std::string& b);

}  // namespace qxagent
