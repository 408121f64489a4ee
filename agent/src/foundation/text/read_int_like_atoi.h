// Reading the decimal texts of stored and exchanged documents ("retry_minutes" and the like) the way C's
// atoi reads them, without atoi's undefined behaviour on overflow.
//
// Threads: any thread.
// Errors:  nothing raises.
#pragma once

#include <string>

namespace qxagent {

// The leading decimal number of `text`: blanks first, then an optional sign and the digits; whatever
// follows is ignored, and a text without leading digits (a letter first, an empty text) gives 0. A number
// beyond the range of int gives INT_MAX or INT_MIN. A NUL byte ends the text, as it would for atoi.
int ReadIntLikeAtoi(const std::string& text);

}  // namespace qxagent
