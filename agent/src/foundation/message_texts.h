// The texts the agent shows to users outside of errors: descriptions of command-line commands
// (codes 513 to 515) and the progress texts of automation steps (codes 769 to 799).
// This table is separate from the error-code table, although the numbers overlap.
//
// Threads: safe from any thread (the map is built once).
#pragma once

#include <string>

namespace qxerrors {

// Symbolic names of the message codes.
enum MessageCode : int {
  // MESSAGE_CODES_BEGIN (filled from the table)
  // MESSAGE_CODES_END
};

// The text of a message code with its placeholders unfilled; "Unknown error" for a code not in the table.
std::string GetMessageText(int code);

}  // namespace qxerrors
