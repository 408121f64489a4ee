#include "processes/launch_result.h"

namespace process_tools {

void SetStdOut(LaunchResult& result, const std::string& text) {
  if (text.empty()) {
    return;
  }
  result.std_out = text;
  std::string error;
  qxagent::Json parsed = qxagent::Json::parse(text, error);
  if (error.empty()) {
    result.std_out_json = std::move(parsed);
  }
}

}  // namespace process_tools
