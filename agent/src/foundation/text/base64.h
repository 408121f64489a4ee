// Base64 with the standard alphabet of RFC 4648 ("+" and "/", "=" padding), no line breaks.
//
// Threads: any thread; nothing is shared but the constant alphabet.
// Errors:  nothing raises; decoding is lenient and gives the bytes before the first character that does
//          not belong to the alphabet.
#pragma once

#include <string>
#include <vector>

namespace qxagent {

// `length` bytes at `data`, padded with "=" to whole groups of four characters; "" for no bytes.
std::string Base64Encode(const unsigned char* data, int length);

// Reads from the start up to the first "=", line break, blank or other character outside the alphabet
// and ignores the rest. A final group of two or three characters gives one or two bytes; a lone final
// character gives nothing.
std::vector<unsigned char> Base64Decode(const std::string& text);

// An ASCII letter or digit, "+" or "/".
bool IsBase64Char(char c);

}  // namespace qxagent
