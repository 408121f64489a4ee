/*
 * Maps package names to types and back with linear scans over one small table, sharing a
 * comparison helper that folds case on request.
 */
#include "processes/package_type.h"

#include <array>

namespace qxagent {

namespace {

struct PackageTypeName {
  PackageType type;
  std::string_view name;
};

// Lookups scan in this order; the first matching row wins.
constexpr std::array<PackageTypeName, 5> kPackageTypeNames = {{
    {PackageType::Unsupported, "Unsupported"},
    {PackageType::MSI, "MSI"},
    {PackageType::DEB, "DEB"},
    {PackageType::RPM, "RPM"},
    {PackageType::PKG, "PKG"},
}};

// ASCII folding on purpose: the result must not depend on the process locale.
char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool NamesEqual(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folding runs only for bytes that differ: 'D' and 'd' both fold to 'd' and match, while a
    // byte outside A-Z stays itself.
    if (a[i] != b[i] && !(ignore_case && FoldCase(a[i]) == FoldCase(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParsePackageType(std::string_view text, PackageType* out, bool ignore_case) {
  for (const PackageTypeName& row : kPackageTypeNames) {
    if (NamesEqual(text, row.name, ignore_case)) {
      if (out != nullptr) {
        *out = row.type;
      }
      return true;
    }
  }
  // The text "Unsupported" gives this same value but returns true, so only the result tells it
  // from an unknown name.
  if (out != nullptr) {
    *out = PackageType::Unsupported;
  }
  return false;
}

std::string PackageTypeToString(PackageType type) {
  for (const PackageTypeName& row : kPackageTypeNames) {
    if (row.type == type) {
      return std::string(row.name);
    }
  }
  // Row 0 must stay Unsupported: a value without a row, such as 9, takes its name.
  return std::string(kPackageTypeNames[0].name);
}

}  // namespace qxagent
