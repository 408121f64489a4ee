// ConfigMgr: the agent's configuration, the members of the top-level JSON object of "agent.cfg".
//
// The file is read once, when MakeConfigMgr builds the object; the agent never writes it, and a change
// takes effect at the next start. Lookups name a value by a key path whose parts are separated by a
// backslash: "proxy\use_proxy" is the member "use_proxy" of the object "proxy". Splitting follows
// std::getline with the delimiter '\': two backslashes in a row give an empty part (matched only by a
// member named ""), a trailing backslash adds no part, and the empty text has no parts.
//
// Keys the agent reads: "loglevel", "max_log_file_size_mb", "retention_count",
// "retention_total_size_max_mb", "retention_free_space_threshold_mb", "retention_low_space_count",
// "proxy\use_proxy", "proxy\url", "test_version", and the folder keys of AppFolders.
//
// Threads:   the Load operations run only while MakeConfigMgr builds the object; afterwards it is only
//            read, from any number of threads at once, without a lock.
// Ownership: made by MakeConfigMgr and shared; the values FindValue points to live as long as the object.
// Errors:    LoadFile and LoadText raise quorvex_error; lookups never raise.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/json/json.h"

namespace qxagent {

class ConfigMgr;

// Reads `config_file` when it is not empty. A file that cannot be opened or parsed is not used (its error
// text is kept for GetLoadError) and `default_text` is loaded instead. Raises kFailedToOpenConfigurationFile
// only when `default_text` is needed and is not JSON.
std::shared_ptr<ConfigMgr> MakeConfigMgr(const std::string& config_file, const std::string& default_text);

// Why the file `config_file` cannot serve as the running agent's configuration, as one sentence naming the
// cause: it does not exist, is a folder or another file that is not a regular one (a FIFO, a device), is
// larger than 1 MiB, cannot be read, is not JSON (with the parser's text), is not a
// JSON object, or a key the agent reads holds a value of another type ("\"loglevel\" must be a number, not
// a text"; a folder key must name a path: not empty, no NUL byte; JSON null counts as absent). Empty when the
// file can serve. The lenient reading of MakeConfigMgr stays for the commands that only need a few values; a
// service must not run on defaults it was never given.
std::string FindConfigFileFault(const std::string& config_file);

// "agent.cfg" in the built-in configuration folder: the configuration file when the command line names
// none. The configured "cfg_path" plays no part (the configuration is not read yet).
std::filesystem::path DefaultConfigPath();

class ConfigMgr {
 public:
  // Replaces the members with those of the file's top-level object. Raises kFailedToOpenConfigurationFile
  // when the file is not a regular file of at most 1 MiB or cannot be opened or read, and
  // kFailedToParseConfigurationFile with the parser's text when it is not JSON. Valid JSON that is not an
  // object gives no members and no error.
  void LoadFile(const std::string& config_file);

  // Replaces the members with those of the text's top-level object. Raises kFailedToOpenConfigurationFile
  // (without the parser's text) when it is not JSON; the members are then empty.
  void LoadText(const std::string& text);

  // The value at the key path; null when a part is missing, the path is empty, or a part other than the
  // last names a value that is not an object: with "proxy" a text, "proxy\url" gives null.
  const Json* FindValue(const std::string& key_path) const;

  // A copy of the value found (also when it is JSON null), else a copy of `default_value`.
  Json GetValue(const std::string& key_path, const Json& default_value) const;

  // `default_path` when the key is absent or JSON null; otherwise the value's text as a path, so a value
  // that is not a text, and the empty text, give the empty path.
  std::filesystem::path GetPath(const std::string& key, const std::filesystem::path& default_path) const;

  // Why the configuration file named to MakeConfigMgr was not used, so that the agent can log it once
  // its log is up; empty when the file was used or none was named.
  const std::string& GetLoadError() const { return load_error_; }

 private:
  friend std::shared_ptr<ConfigMgr> MakeConfigMgr(const std::string& config_file,
                                                  const std::string& default_text);

  Json::object members_;
  std::string load_error_;
};

}  // namespace qxagent
