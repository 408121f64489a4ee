// dpkg as the oracle of the Debian order: the agent decides which package the root agent installs, so its
// order must agree with the distribution's own tool. One bash run asks dpkg any number of questions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell_command.h"
#include "support/text_lines.h"

namespace qxtest {

struct DpkgQuestion {
  std::string a;
  // An operator of "dpkg --compare-versions": "lt", "eq", "gt"...
  std::string op;
  std::string b;
};

inline bool HasDpkg() {
  return HasProgram("dpkg");
}

// dpkg's exit status for each question, in order: 0 when the relation holds, 1 when it does not, 2 when a
// text has bad syntax. The questions go through a file in `folder`; texts must hold no blank. An empty
// list when dpkg could not be asked (the failure is reported).
inline std::vector<int> AskDpkg(const std::filesystem::path& folder,
                                const std::vector<DpkgQuestion>& questions) {
  const std::filesystem::path file = folder / "dpkg-questions.txt";
  {
    std::ofstream out(file, std::ios::trunc);
    for (const DpkgQuestion& q : questions) {
      for (const std::string* text : {&q.a, &q.op, &q.b}) {
        if (text->empty() || text->find_first_of(" \t\r\n") != std::string::npos || text->front() == '-') {
          ADD_FAILURE() << "dpkg cannot be asked about '" << *text << "' this way";
          return {};
        }
      }
      out << q.a << ' ' << q.op << ' ' << q.b << '\n';
    }
  }
  const ShellResult result = RunShell(
      "bash -c 'while read -r a op b; do dpkg --compare-versions \"$a\" \"$op\" \"$b\" 2>/dev/null; echo $?; done' < " +
      ShellQuote(file.string()));
  std::vector<int> statuses;
  for (const std::string& line : SplitLines(result.output)) {
    statuses.push_back(std::stoi(line));
  }
  if (result.exit_code != 0 || statuses.size() != questions.size()) {
    ADD_FAILURE() << "dpkg answered " << statuses.size() << " of " << questions.size()
                  << " questions, bash exit code " << result.exit_code;
    return {};
  }
  return statuses;
}

}  // namespace qxtest
