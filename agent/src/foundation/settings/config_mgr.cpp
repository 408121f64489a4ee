#include "foundation/settings/config_mgr.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/linux/default_folders.h"

namespace qxagent {

namespace {

// Splits as std::getline with the delimiter '\' would: "a\\b" gives "a", "", "b"; "a\" gives "a".
std::vector<std::string> SplitKeyPath(const std::string& key_path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start < key_path.size()) {
    const std::string::size_type end = key_path.find('\\', start);
    if (end == std::string::npos) {
      parts.push_back(key_path.substr(start));
      break;
    }
    parts.push_back(key_path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The members of the text's top-level object (none when it is not an object or does not parse) and the
// parser's error text.
Json::object ParseMembers(const std::string& text, std::string& error) {
  error.clear();
  const Json parsed = Json::parse(text, error);
  return parsed.object_items();
}

// A configuration is a few hundred bytes; the cap keeps a mistaken path (a device, a log) from being read
// whole into memory.
constexpr std::uintmax_t kMaxConfigFileBytes = 1 << 20;

// Only a regular file of at most kMaxConfigFileBytes is read: a FIFO would block the start for ever and
// /dev/zero would never end. `reason` says why not.
bool IsReadableConfigFile(const std::string& config_file, std::string& reason) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(config_file, error);
  if (!std::filesystem::exists(status)) {
    reason = "it does not exist";
  } else if (std::filesystem::is_directory(status)) {
    reason = "it is a folder";
  } else if (!std::filesystem::is_regular_file(status)) {
    reason = "it is not a regular file";
  } else if (std::filesystem::file_size(config_file, error) > kMaxConfigFileBytes) {
    reason = fmt::format("it is larger than {} bytes", kMaxConfigFileBytes);
  } else {
    return true;
  }
  return false;
}

// kFolder: a text that names a folder, so neither empty (the agent would write into its working folder)
// nor holding a NUL byte (the path would end there).
enum class KeyType { kNumber, kText, kObject, kFolder };

struct KnownKey {
  const char* path;
  KeyType type;
};

// Every key the agent reads from its configuration, with the type its reader takes.
constexpr KnownKey kKnownKeys[] = {
    {"loglevel", KeyType::kNumber},
    {"max_log_file_size_mb", KeyType::kNumber},
    {"retention_count", KeyType::kNumber},
    {"retention_total_size_max_mb", KeyType::kNumber},
    {"retention_free_space_threshold_mb", KeyType::kNumber},
    {"retention_low_space_count", KeyType::kNumber},
    {"proxy", KeyType::kObject},
    {"proxy\\use_proxy", KeyType::kText},
    {"proxy\\url", KeyType::kText},
    {"test_version", KeyType::kText},
    {"cfg_path", KeyType::kFolder},
    {"data_path", KeyType::kFolder},
    {"logs_path", KeyType::kFolder},
    {"states_path", KeyType::kFolder},
    {"messages_path", KeyType::kFolder},
    {"temp_path", KeyType::kFolder},
    {"autoupdate_path", KeyType::kFolder},
    {"downloads_path", KeyType::kFolder},
    {"dumps_path", KeyType::kFolder},
};

const char* TypeName(KeyType type) {
  switch (type) {
    case KeyType::kNumber:
      return "a number";
    case KeyType::kText:
      return "a text";
    case KeyType::kObject:
      return "an object";
    case KeyType::kFolder:
      return "the path of a folder";
  }
  return "";
}

const char* TypeNameOf(const Json& value) {
  if (value.is_number()) {
    return "a number";
  }
  if (value.is_string()) {
    return "a text";
  }
  if (value.is_object()) {
    return "an object";
  }
  if (value.is_array()) {
    return "an array";
  }
  return value.is_bool() ? "a boolean" : "null";
}

bool HasType(const Json& value, KeyType type) {
  switch (type) {
    case KeyType::kNumber:
      return value.is_number();
    case KeyType::kText:
      return value.is_string();
    case KeyType::kObject:
      return value.is_object();
    case KeyType::kFolder:
      return value.is_string() && !value.string_value().empty() &&
             value.string_value().find('\0') == std::string::npos;
  }
  return false;
}

// The key path as the file spells it: "proxy\url" is the member "url" of "proxy".
std::string KeyName(const char* path) {
  std::string name = path;
  for (char& c : name) {
    if (c == '\\') {
      c = '.';
    }
  }
  return name;
}

}  // namespace

std::string FindConfigFileFault(const std::string& config_file) {
  std::string reason;
  if (!IsReadableConfigFile(config_file, reason)) {
    return reason;
  }
  std::ifstream stream(config_file);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    stream.setstate(std::ios::badbit);
  }
  if (!stream.is_open() || stream.bad()) {
    return "it cannot be read";
  }
  std::string parse_error;
  const Json parsed = Json::parse(text, parse_error);
  if (!parse_error.empty()) {
    return fmt::format("it is not JSON: {}", parse_error);
  }
  if (!parsed.is_object()) {
    return "it is not a JSON object";
  }
  auto config = std::make_shared<ConfigMgr>();
  config->LoadText(text);
  for (const KnownKey& key : kKnownKeys) {
    const Json* value = config->FindValue(key.path);
    if (value != nullptr && !value->is_null() && !HasType(*value, key.type)) {
      const bool is_text = key.type == KeyType::kFolder && value->is_string();
      return fmt::format("\"{}\" must be {}, not {}", KeyName(key.path), TypeName(key.type),
                         is_text && value->string_value().empty() ? "the empty text"
                         : is_text                                ? "a text holding a NUL byte"
                                                                  : TypeNameOf(*value));
    }
  }
  return "";
}

std::shared_ptr<ConfigMgr> MakeConfigMgr(const std::string& config_file, const std::string& default_text) {
  auto config = std::make_shared<ConfigMgr>();
  if (!config_file.empty()) {
    try {
      config->LoadFile(config_file);
      return config;
    } catch (const qxerrors::quorvex_error& error) {
      // The log is not up yet: keep the reason for the caller to log.
      config->load_error_ = error.what();
    }
  }
  config->LoadText(default_text);
  return config;
}

std::filesystem::path DefaultConfigPath() {
  return GetDefaultCfgPath() / "agent.cfg";
}

void ConfigMgr::LoadFile(const std::string& config_file) {
  members_.clear();
  std::string reason;
  if (!IsReadableConfigFile(config_file, reason)) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToOpenConfigurationFile);
  }
  std::ifstream stream(config_file);
  if (!stream.is_open()) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToOpenConfigurationFile);
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // A file that opens but cannot be read (a folder, an I/O error) is as unusable as a missing one;
    // the stream library reports it by an exception of its own that must not reach the caller.
    throw qxerrors::quorvex_error(qxerrors::kFailedToOpenConfigurationFile);
  }
  std::string error;
  members_ = ParseMembers(text, error);
  if (!error.empty()) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToParseConfigurationFile, error);
  }
}

void ConfigMgr::LoadText(const std::string& text) {
  members_.clear();
  std::string error;
  members_ = ParseMembers(text, error);
  if (!error.empty()) {
    members_.clear();
    throw qxerrors::quorvex_error(qxerrors::kFailedToOpenConfigurationFile);
  }
}

const Json* ConfigMgr::FindValue(const std::string& key_path) const {
  const std::vector<std::string> parts = SplitKeyPath(key_path);
  const Json::object* level = &members_;
  const Json* found = nullptr;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto member = level->find(parts[i]);
    if (member == level->end()) {
      return nullptr;
    }
    found = &member->second;
    if (i + 1 == parts.size()) {
      break;
    }
    // A path that goes on through a text or a number names nothing: with "proxy": "yes", the proxy's
    // "url" must not read "yes".
    if (!found->is_object()) {
      return nullptr;
    }
    level = &found->object_items();
  }
  return found;
}

Json ConfigMgr::GetValue(const std::string& key_path, const Json& default_value) const {
  const Json* found = FindValue(key_path);
  return found != nullptr ? *found : default_value;
}

std::filesystem::path ConfigMgr::GetPath(const std::string& key,
                                         const std::filesystem::path& default_path) const {
  const Json value = GetValue(key, Json());
  if (value.is_null()) {
    return default_path;
  }
  return std::filesystem::path(value.string_value());
}

}  // namespace qxagent
