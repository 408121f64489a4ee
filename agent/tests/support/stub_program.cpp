/*
 * Writes bash scripts that stand in for programs, and reads back what they recorded.
 * WriteRecordingStub builds a body that logs to files beside the script and passes it to
 * WriteStubProgram; StubCalls and StubEnvironment later parse those files. The files are the only
 * link between the two sides, so both must agree on their names and on the "--" line.
 */
#include "support/stub_program.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace qxtest {

std::filesystem::path WriteStubProgram(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& body) {
  const std::filesystem::path path = dir / name;
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the file before anyone runs it: Linux refuses to execute a file still
    // open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/bash\n" << body << "\n";
    if (!out.flush()) {
      throw std::runtime_error("cannot write stub " + path.string());
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

std::filesystem::path WriteRecordingStub(const std::filesystem::path& dir, const std::string& name,
                                         int exit_code, const std::string& output) {
  const std::string args_file = ShellQuote((dir / (name + ".args")).string());
  const std::string env_file = ShellQuote((dir / (name + ".env")).string());
  // A call with "-y foo" appends the lines "-y", "foo" and "--". Writing the stub again under the
  // same name keeps the calls already logged.
  const std::string body = fmt::format(
      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> {0}; done\n"
      "printf -- '--\\n' >> {0}\n"
      "env > {1}\n"
      "printf '%s' {2}\n"
      "exit {3}",
      args_file, env_file, ShellQuote(output), exit_code);
  return WriteStubProgram(dir, name, body);
}

std::vector<std::vector<std::string>> StubCalls(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> current;
  // A stub never called has no .args file: ReadFile gives "", no "--" is met and the result is
  // empty.
  for (const std::string& line : SplitLines(ReadFile(dir / (name + ".args")))) {
    if (line == "--") {
      calls.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

std::vector<std::string> StubEnvironment(const std::filesystem::path& dir, const std::string& name) {
  return SplitLines(ReadFile(dir / (name + ".env")));
}

}  // namespace qxtest
