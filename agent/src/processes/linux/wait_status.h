// How a wait status from waitpid reads as the agent's exit code.
#pragma once

namespace process_tools::unix_like {

struct DecodedWaitStatus {
  bool ended = false;            // false for a stopped or continued child
  bool exited_normally = false;  // the child called exit
};

// exit(n): code n & 255, ended, exited normally. Killed by signal s: code 128 + s, ended. Stopped or
// continued: not ended, `code` unchanged.
DecodedWaitStatus DecodeWaitStatus(int status, int& code);

}  // namespace process_tools::unix_like
