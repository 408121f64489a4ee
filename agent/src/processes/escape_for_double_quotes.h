// EscapeForDoubleQuotes: makes a text safe to stand between double quotes in a bash script, as the
// package commands put package names there. A backslash goes before each '"', '`', '\' and '$', the only
// bytes that keep a meaning inside double quotes, so the text can neither end the quotes nor expand
// anything; every other byte stays as it is.
//
// Threads: a pure function; any thread.
#pragma once

#include <string>

namespace qxagent {

std::string EscapeForDoubleQuotes(const std::string& text);

}  // namespace qxagent
