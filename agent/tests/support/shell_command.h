// Running real programs from a test through /bin/sh, for oracles such as python3, base64 and stat.
#pragma once

#include <string>

namespace qxtest {

// The python3 that scripts/setup.sh installs, by its path: a python3 found first on PATH may be a version
// manager's wrapper script, which costs more CPU to start than most oracle scripts take to run.
inline constexpr const char* kPython3 = "/usr/bin/python3";

struct ShellResult {
  // The exit status, 128 plus the signal number after a death by signal, -1 when nothing could run.
  int exit_code = -1;
  std::string output;
};

// Runs `command` with /bin/sh -c and returns its standard output; standard error passes through to the
// test's own, where ctest shows it on failure.
ShellResult RunShell(const std::string& command);

// `text` quoted for the shell as one word.
std::string ShellQuote(const std::string& text);

// Whether `program` is found on PATH.
bool HasProgram(const std::string& program);

}  // namespace qxtest
