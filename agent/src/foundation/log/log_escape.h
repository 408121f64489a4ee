// How outside text appears in a log line: control characters (C0, DEL and the C1 range), and bytes that
// are not UTF-8, are written as escapes ("\n", "\r", "\t", else "\x1b" for each byte), so that no text
// that came from outside (a server, a proxy, a program's output, a file name) starts a line of the log
// that passes for the agent's own, or reaches a terminal as an escape sequence. A backslash is written as
// itself, so escaping an escaped text again changes nothing.
//
// Every argument of a log call is written this way (see logger.h); the format text, the agent's own, keeps
// its line breaks. LogLines marks the one kind of argument that keeps its line breaks and tabs too.
//
// Threads: any. Errors: never throws but for running out of memory. Blocking: none.
#pragma once

#include <string>
#include <string_view>

namespace qxlogger {

enum class LineBreaks { kEscape, kKeep };

// Whether `text` is written unchanged.
bool IsPlainLogText(std::string_view text, LineBreaks breaks = LineBreaks::kEscape);
// Appends `text` to `out` with its control characters and bytes that are not UTF-8 as escapes; with
// LineBreaks::kKeep, "\n" and "\t" are kept as they are.
void AppendLogEscaped(std::string& out, std::string_view text, LineBreaks breaks = LineBreaks::kEscape);
std::string LogEscaped(std::string_view text, LineBreaks breaks = LineBreaks::kEscape);

// A log argument that keeps its own line breaks and tabs (every other control character is still
// escaped): only for a text the agent itself runs and shows under a heading of its own, such as the
// script of a task. Holds a view: use it inside the log call.
struct LogLines {
  std::string_view text;
};

}  // namespace qxlogger
