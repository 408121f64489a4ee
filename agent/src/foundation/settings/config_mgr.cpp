#include "foundation/settings/config_mgr.h"

#include <exception>
#include <fstream>
#include <iterator>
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

}  // namespace

std::shared_ptr<ConfigMgr> MakeConfigMgr(const std::string& configFile, const std::string& defaultText) {
  auto config = std::make_shared<ConfigMgr>();
  if (!configFile.empty()) {
    try {
      config->LoadFile(configFile);
      return config;
    } catch (const qxerrors::quorvex_error& error) {
      // The log is not up yet: keep the reason for the caller to log.
      config->load_error_ = error.what();
    }
  }
  config->LoadText(defaultText);
  return config;
}

std::filesystem::path DefaultConfigPath() {
  return GetDefaultCfgPath() / "agent.cfg";
}

void ConfigMgr::LoadFile(const std::string& configFile) {
  members_.clear();
  std::ifstream stream(configFile);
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

const Json* ConfigMgr::FindValue(const std::string& keyPath) const {
  const std::vector<std::string> parts = SplitKeyPath(keyPath);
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

Json ConfigMgr::GetValue(const std::string& keyPath, const Json& defaultValue) const {
  const Json* found = FindValue(keyPath);
  return found != nullptr ? *found : defaultValue;
}

std::filesystem::path ConfigMgr::GetPath(const std::string& key,
                                         const std::filesystem::path& defaultPath) const {
  const Json value = GetValue(key, Json());
  if (value.is_null()) {
    return defaultPath;
  }
  return std::filesystem::path(value.string_value());
}

}  // namespace qxagent
