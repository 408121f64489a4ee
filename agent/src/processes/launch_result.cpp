/*
 * Stores captured text as standard output, with its JSON tree beside it when one can be built.
 */
#include "processes/launch_result.h"

#include <utility>

namespace process_tools {

void SetStdOut(LaunchResult& result, std::string text) {
  if (text.empty()) {
    return;
  }
  result.std_out = std::move(text);
  // Exactly 1048576 bytes still parse; one more stays text only.
  if (result.output_cut || result.std_out->size() > kStdOutJsonMaxBytes) {
    return;
  }
  std::string error;
  qxagent::Json parsed = qxagent::Json::parse(*result.std_out, error);
  if (error.empty()) {
    result.std_out_json = std::move(parsed);
  }
}

}  // namespace process_tools
