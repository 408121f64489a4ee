// AdvancedSettings: the named, typed settings that the management server pushes, kept in memory and in
// "advanced_settings.json" in the states folder so that the agent has them from its start on, before it
// reaches the server.
//
// The document is the server's DOWNLOAD_ADVANCED_SETTINGS_OUTPUT message as received. Of it the agent
// reads "eTag" (text), "timestamp" (number) and "settings", an array of items
//   {"name": "Use Proxy in Agent", "value": "yes", "value_type": "string"}
// whose "value" is always a JSON text and whose "value_type" is one of "string", "number", "JSON" and
// "image(PNG)". Names and types are compared exactly. A lookup takes the first item of its name: when
// that item has another type, the default is used and later items of the same name are never looked at.
//
// A received document replaces the held one only when its eTag is empty or differs from the held one,
// its timestamp is not lower than the held one (a missing timestamp counts as 0), its "settings" is an
// array (an empty one is accepted), and it has been stored. Nothing ever returns the object to the empty
// state.
//
// Threads:   every operation may run on any thread; one mutex serialises them all, and Update holds it
//            across the file write, so a lookup waits for a running update.
// Ownership: made with std::make_shared by the settings manager, which hands it out; holds its storage.
// Errors:    the constructor raises the storage's error when a stored file exists but cannot be read.
//            Update and the lookups never raise: a rejected or unsaved document is logged and dropped,
//            a missing item, a wrong type or a value that is not a text gives the default.
// Blocking:  Update writes one small file; the lookups only read memory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/mutex.h"

namespace qxagent {

class AdvancedSettings {
 public:
  // Loads the stored document; a missing, empty or unparsable one gives the empty state. `storage` must
  // not be null.
  explicit AdvancedSettings(std::shared_ptr<IStorage> storage);

  // "advanced_settings.json" in the states folder.
  static std::filesystem::path GetFilePath(std::shared_ptr<AppFolders> folders);

  // A "string" setting.
  std::string GetString(std::string_view name, std::string_view default_text);
  // A "string" setting that reads true when it is "yes" in any mix of letter case; "true", "1" or "y" are
  // false. The default stands in as "yes" or "no".
  bool GetBool(std::string_view name, bool default_value);
  // A "number" setting: the leading decimal digits of its text as atoi reads them (0 when there are
  // none); `default_value` when the setting is absent, of another type, or its text is empty.
  int GetNumber(std::string_view name, int default_value);
  // A "JSON" setting (or `default_text`) parsed; null when it is not JSON.
  Json GetJson(std::string_view name, std::string_view default_text);
  // An "image(PNG)" setting: its Base64 text, and the bytes that text decodes to.
  std::string GetImage(std::string_view name, std::string_view default_text);
  std::vector<unsigned char> GetImageBytes(std::string_view name, std::string_view default_text);

  // The value text of the first item named `name` when its type is `value_type`, else `default_text`.
  std::string GetTypedValue(std::string_view name, std::string_view default_text,
                            std::string_view value_type);

  // Offers a received document; the caller is not told whether it was taken.
  void Update(const Json& document);

  // The eTag of the held document; empty while none is held.
  std::string GetETag();

 private:
  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;

  // Also held over every use of the storage.
  Mutex mutex_;
  std::string etag_ QX_GUARDED_BY(mutex_);
  Json document_ QX_GUARDED_BY(mutex_);
  double timestamp_ QX_GUARDED_BY(mutex_) = 0;
};

}  // namespace qxagent
