/*
 * Runs shell commands through a pipe and collects their output until it closes. ShellQuote makes
 * any text one word of such a command, as HasProgram does.
 */
#include "support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace qxtest {

ShellResult RunShell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.output.append(buffer, count);
  }
  const int status = ::pclose(pipe);
  if (status != -1) {
    // "exit 3" gives 3; a shell killed by SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool HasProgram(const std::string& program) {
  return RunShell("command -v " + ShellQuote(program) + " >/dev/null 2>&1").exit_code == 0;
}

}  // namespace qxtest
