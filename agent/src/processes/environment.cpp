/*
 * Wraps getenv and setenv for callers that use std::string.
 */
#include "processes/environment.h"

#include <cstdlib>

namespace process_tools {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  // The copy stays valid when a later setenv replaces the variable.
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace process_tools
