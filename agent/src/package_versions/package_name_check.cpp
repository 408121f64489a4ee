#include "package_versions/package_name_check.h"

#include <algorithm>

namespace qxagent {
namespace {

// Explicit ranges rather than isalnum, whose answer for bytes above 0x7f depends on the locale.
bool IsLowerLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsLetterOrDigit(char c) {
  return IsLowerLetterOrDigit(c) || (c >= 'A' && c <= 'Z');
}

// Debian names: lower-case letters, digits, '+', '-' and '.', beginning with a letter or digit. apt-get
// gives meaning to every other character ('/' a release or a file, '=' a version, '?' and '~' a pattern,
// '*' and '[' a glob), so none of them may reach it; the one exception is ':' before an architecture
// ("libc6:i386"), which names a package of a multiarch system.
bool IsDebianNameCharacter(char c) {
  return IsLowerLetterOrDigit(c) || c == '+' || c == '-' || c == '.';
}

// Architectures: "amd64", "i386", "arm64", "musl-linux-amd64".
bool IsArchitectureCharacter(char c) {
  return IsLowerLetterOrDigit(c) || c == '-';
}

// RPM names: letters of both cases, digits, '+', '-', '.' and '_', beginning with a letter or digit.
// dnf, yum and zypper read '*', '?' and '[' as globs, '/' as a file that a package provides, '(' and
// '<', '=', '>' as a capability, '@' as a group and ':' as a kind such as "patch:".
bool IsRpmNameCharacter(char c) {
  return IsLetterOrDigit(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

bool Follows(const std::string& name, bool (*is_first)(char), bool (*is_character)(char)) {
  // A trailing '-' asks apt-get to remove the package; no name of either format ends in one. A trailing
  // '+' stays: g++, libstdc++ and gcc-c++ are real names, and to apt-get it only asks for the install
  // that the command does anyway.
  return !name.empty() && is_first(name.front()) && name.back() != '-' &&
         std::all_of(name.begin(), name.end(), is_character);
}

}  // namespace

bool IsAcceptedPackageName(const std::string& name, PackageType type) {
  switch (type) {
    case PackageType::DEB: {
      const std::size_t colon = name.find(':');
      if (colon == std::string::npos) {
        return Follows(name, IsLowerLetterOrDigit, IsDebianNameCharacter);
      }
      const std::string architecture = name.substr(colon + 1);
      return Follows(name.substr(0, colon), IsLowerLetterOrDigit, IsDebianNameCharacter) &&
             Follows(architecture, IsLowerLetterOrDigit, IsArchitectureCharacter);
    }
    case PackageType::RPM:
      return Follows(name, IsLetterOrDigit, IsRpmNameCharacter);
    default:
      return false;
  }
}

}  // namespace qxagent
