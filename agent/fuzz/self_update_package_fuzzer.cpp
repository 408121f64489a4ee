// The self-updater's checks of a package file, through the real installer helper with a stand-in dpkg and
// rpm that print what the target put in the package file:
//   - the version read from "dpkg --info" output (the rest of the input is the package's control file, as
//     dpkg prints it: each line after one blank) must be "" or the Version field's value(s) as awk's
//     second word, never another text of the output, such as a grep notice or a description line;
//   - the organisation read from the package's "./var/opt/quorvex/org_id.txt" (the input, in a tar archive
//     as "dpkg --fsys-tarfile" writes it) must match the agent's id exactly when the two agree without
//     their surrounding line feeds, or the package's is "org id";
//   - the signature verdict on "rpm -Kv" output (the input) must be the output parser's own verdict on it.
// Beside them, the pure readers: an organisation id never keeps a surrounding line feed and reads the same
// twice; "rpm -Kv" output reads the same with CR LF line ends, stays valid with one more good verdict line
// and becomes invalid with one bad one.
//
// The first byte chooses the operation (its value modulo 3) and, for the organisation, whether the agent's
// id is the package's own (bit 2) or a text of the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "processes/package_type.h"
#include "toolkits/autoupdate/linux/installer_helper_linux.h"

namespace {

using qxfuzz::Require;
namespace fs = std::filesystem;

constexpr char kOrgIdMember[] = "./var/opt/quorvex/org_id.txt";
constexpr std::size_t kBlock = 512;

std::unique_ptr<auto_update::IPlatformInstallerHelper> Helper(qxagent::PackageType type) {
  auto_update::LinuxPackagePlatform platform;
  platform.package_type = type;
  platform.dpkg = qxfuzz::StandInProgram("dpkg");
  platform.rpm = qxfuzz::StandInProgram("rpm");
  platform.temporary_base = qxfuzz::ScratchFolder();
  return auto_update::MakeInstallerHelperLinux(std::move(platform));
}

fs::path WritePackage(const std::string& contents) {
  const fs::path path = qxfuzz::ScratchFolder() / "package";
  qxfuzz::WriteFile(path, contents);
  return path;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string TrimLineFeeds(const std::string& text) {
  const std::size_t first = text.find_first_not_of('\n');
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of('\n') - first + 1);
}

// awk's second field with its default separators: runs of blanks, and for mawk also of vertical tabs,
// form feeds and carriage returns (a line holds no line feed).
std::string SecondWord(const std::string& line) {
  const char* separators = " \t\v\f\r";
  const std::size_t first = line.find_first_not_of(separators);
  const std::size_t gap = line.find_first_of(separators, first);
  const std::size_t second = line.find_first_not_of(separators, gap);
  if (first == std::string::npos || gap == std::string::npos || second == std::string::npos) {
    return "";
  }
  return line.substr(second, line.find_first_of(separators, second) - second);
}

void CheckDebVersion(const std::string& control) {
  std::string info = " new Debian package, version 2.0.\n size 2048 bytes: control archive=512 bytes.\n";
  std::vector<std::string> values;
  // Whether a Version line holds a byte that one awk takes as a separator and another does not.
  bool awk_dependent = false;
  for (const std::string& line : SplitLines(control)) {
    info += " " + line + "\n";
    if (line.rfind("Version:", 0) == 0) {
      values.push_back(SecondWord(" " + line));
      awk_dependent = awk_dependent || line.find_first_of("\v\f\r") != std::string::npos;
    }
  }
  const std::string version = Helper(qxagent::PackageType::DEB)->GetVersion(WritePackage(info), {});
  if (awk_dependent) {
    // Whatever the awk, what it prints comes from the Version lines.
    for (const std::string& word : SplitLines(version)) {
      Require(word.empty() || control.find(word) != std::string::npos);
    }
    return;
  }
  // grep stops printing at the first line it takes for binary data (a zero byte, an encoding error), so
  // the values printed are a leading part of the field's values.
  std::string printed;
  bool seen = TrimLineFeeds(printed) == version;
  for (const std::string& value : values) {
    printed += value + "\n";
    seen = seen || TrimLineFeeds(printed) == version;
  }
  Require(seen);
}

// One member, as GNU tar and dpkg write a ustar archive.
std::string TarWithOrgId(const std::string& contents) {
  std::string header(kBlock, '\0');
  const auto put = [&header](std::size_t at, const std::string& text) {
    header.replace(at, text.size(), text);
  };
  char number[16];
  put(0, kOrgIdMember);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(contents.size()));
  put(124, number);
  put(136, "00000000000");
  put(148, "        ");
  header[156] = '0';
  put(257, std::string("ustar") + '\0' + "00");
  unsigned sum = 0;
  for (const char c : header) {
    sum += static_cast<unsigned char>(c);
  }
  std::snprintf(number, sizeof number, "%06o", sum);
  put(148, std::string(number, 6) + std::string("\0 ", 2));
  const std::size_t padding = (kBlock - contents.size() % kBlock) % kBlock;
  return header + contents + std::string(padding + 2 * kBlock, '\0');
}

void CheckOrgId(const std::string& package_id, const std::string& agent_id) {
  const bool matches =
      Helper(qxagent::PackageType::DEB)->CheckOrgId(WritePackage(TarWithOrgId(package_id)), agent_id, {});
  const std::string trimmed = auto_update::TrimOrgId(package_id);
  Require(matches == (trimmed == auto_update::TrimOrgId(agent_id) || trimmed == "org id"));
}

void CheckRpmSignature(const std::string& output) {
  const bool valid = Helper(qxagent::PackageType::RPM)->CheckSign(WritePackage(output), {});
  Require(valid == auto_update::IsRpmVerifyOutputValid(output));
}

std::string WithCrLf(const std::string& text) {
  std::string converted;
  for (const char c : text) {
    if (c == '\n') {
      converted += '\r';
    }
    converted += c;
  }
  return converted;
}

void CheckPureReaders(const std::string& text) {
  const std::string id = auto_update::TrimOrgId(text);
  Require(id.empty() || (id.front() != '\n' && id.back() != '\n'));
  Require(auto_update::TrimOrgId(id) == id);

  const bool valid = auto_update::IsRpmVerifyOutputValid(text);
  Require(auto_update::IsRpmVerifyOutputValid(WithCrLf(text)) == valid);
  Require(auto_update::IsRpmVerifyOutputValid(text + "\n    MD5 digest: OK\n") == valid || text.empty());
  Require(!auto_update::IsRpmVerifyOutputValid(text + "\n    MD5 digest: BAD\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const std::string text = qxfuzz::AsText(data + 1, size - 1);
  CheckPureReaders(text);
  switch (data[0] % 3) {
    case 0:
      CheckDebVersion(text);
      break;
    case 1:
      if ((data[0] & 4) != 0) {
        CheckOrgId(text, text);
      } else {
        FuzzedDataProvider provider(data + 1, size - 1);
        const std::string agent_id = provider.ConsumeRandomLengthString(64);
        CheckOrgId(provider.ConsumeRemainingBytesAsString(), agent_id);
      }
      break;
    default:
      CheckRpmSignature(text);
      break;
  }
  return 0;
}
