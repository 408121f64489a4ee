// HashToBase36: a short, stable name made from a text, for folders that must be found again from the same
// text after a restart (the state folder of one automation run, the folder of one package download).
//
// The name is the text's 64-bit MurmurHash64A (seed 0xc70f6907) written in base 36 with the digits
// "0-9A-Z", least significant digit first. It is a hash, not a random value: the same text always gives
// the same name.
//
// Threads: any thread.
// Errors:  nothing raises (beyond std::bad_alloc).
#pragma once

#include <cstddef>
#include <string>

namespace qxagent {

// `n` characters: the base-36 digits of the hash, padded with '0' once the hash is used up (a 64-bit
// hash has at most 13 digits). n = 0 gives the empty text.
std::string HashToBase36(const std::string& text, std::size_t n);

}  // namespace qxagent
