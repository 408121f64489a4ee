#include "package_versions/package_name_check.h"

#include <algorithm>

namespace qxagent {

bool IsAcceptedPackageName(const std::string& name) {
  if (name.empty() || name.front() == '-') {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace qxagent
