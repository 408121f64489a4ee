// Stub programs: small bash scripts that a test writes into its temporary folder in place of a
// platform program this machine lacks (systemd-run, loginctl, rpm, dnf...) or must never really run
// (apt-get, dpkg).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qxtest {

// Writes `dir`/`name` as an executable bash script whose body is `body` (after "#!/bin/bash").
std::filesystem::path WriteStubProgram(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& body);

// Writes a stub that records each call and then prints `output` and exits with `exit_code`.
// Every call appends its arguments, one per line, to `dir`/`name`.args (calls separated by a line
// "--"), and replaces `dir`/`name`.env with its environment.
std::filesystem::path WriteRecordingStub(const std::filesystem::path& dir, const std::string& name,
                                         int exit_code = 0, const std::string& output = "");

// The argument lists of every call a recording stub received, in order.
std::vector<std::vector<std::string>> StubCalls(const std::filesystem::path& dir, const std::string& name);

// The environment of the last call of a recording stub, as NAME=VALUE lines.
std::vector<std::string> StubEnvironment(const std::filesystem::path& dir, const std::string& name);

}  // namespace qxtest
