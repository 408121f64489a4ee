/*
 * Answers typed lookups from one held JSON document and swaps that document when the server sends
 * a newer one. The constructor fills the document, its timestamp and its eTag from storage; Update
 * checks an offer against the last two, stores it, then replaces all three. The typed getters go
 * through GetTypedValue, which takes the mutex itself, so they convert its returned copy without a
 * lock of their own.
 */
#include "foundation/settings/advanced_settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <locale>
#include <optional>
#include <string>
#include <utility>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/text/base64.h"

namespace qxagent {

namespace {

using qxlogger::TL;

// `text` equals "yes" when upper-cased letter by letter under the global locale.
bool IsYes(const std::string& text) {
  static constexpr std::string_view kYes = "yes";
  // The size must match first: std::equal takes its length from `text` alone, so a longer text
  // would read past the end of kYes.
  if (text.size() != kYes.size()) {
    return false;
  }
  const std::locale locale;
  return std::equal(text.begin(), text.end(), kYes.begin(), [&locale](char left, char right) {
    return left == right || std::toupper(left, locale) == std::toupper(right, locale);
  });
}

// atoi without its undefined behaviour on overflow: leading blanks, a sign and the leading digits, held
// to the range of int.
int LeadingInt(const std::string& text) {
  // strtol saturates on overflow, and the clamp narrows what a wider long still holds:
  // "3000000000" gives 2147483647, "12abc" gives 12, "abc" gives 0.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

AdvancedSettings::AdvancedSettings(std::shared_ptr<IStorage> storage) : storage_(std::move(storage)) {
  MutexLock lock(mutex_);
  Json document = storage_->Read();
  // A null document is kept like any other: its timestamp reads as 0 and its eTag as empty, so a
  // first offer with a timestamp of 0 or more is not refused as older.
  if (document.is_null()) {
    QXLOG(TL::Info, "Empty advanced settings JSON file, assuming blank");
  }
  // Both fields are read before the move below, which leaves `document` without its contents.
  timestamp_ = document["timestamp"].number_value();
  etag_ = document["eTag"].string_value();
  document_ = std::move(document);
}

std::filesystem::path AdvancedSettings::GetFilePath(std::shared_ptr<AppFolders> folders) {
  // Static because the path is needed to build the storage, before an AdvancedSettings exists.
  return folders->GetStatesPath() / "advanced_settings.json";
}

std::string AdvancedSettings::GetTypedValue(std::string_view name, std::string_view default_text,
                                            std::string_view value_type) {
  MutexLock lock(mutex_);
  // Walked in place: the kept document's list may be packed, and array_items() would make and keep every
  // setting as a value beside it. The first item of the name decides.
  std::optional<std::string> found;
  document_["settings"].any_item([&](const Json& item) {
    if (item["name"].string_value() != name) {
      return false;
    }
    const std::string& type = item["value_type"].string_value();
    if (type == value_type) {
      found = item["value"].string_value();
    } else {
      QXLOG(TL::Info, "Wrong value type {} for {}.", type, std::string(name));
    }
    // True ends the walk even after a type mismatch: with "a" as a number followed by "a" as a
    // string, GetString("a", "d") returns "d".
    return true;
  });
  // Tests for a hit, not for content: a stored empty text is returned as it is, not replaced by
  // the default.
  if (found) {
    QXLOG(TL::Debug, "Advanced setting {}={} (string)", std::string(name), qxlogger::LogExcerpt(*found));
    return *found;
  }
  QXLOG(TL::Debug, "Advanced setting {}={} (string, default)", std::string(name),
        qxlogger::LogExcerpt(default_text));
  return std::string(default_text);
}

std::string AdvancedSettings::GetString(std::string_view name, std::string_view default_text) {
  return GetTypedValue(name, default_text, "string");
}

bool AdvancedSettings::GetBool(std::string_view name, bool default_value) {
  // The default counts only when no "string" item is found; a stored "on" gives false even if
  // `default_value` is true.
  return IsYes(GetString(name, default_value ? "yes" : "no"));
}

int AdvancedSettings::GetNumber(std::string_view name, int default_value) {
  // The empty default merges an absent item with an empty text, while a stored "0" stays distinct
  // and gives 0 instead of `default_value`.
  const std::string text = GetTypedValue(name, "", "number");
  if (text.empty()) {
    QXLOG(TL::Debug, "Advanced setting {}={} (number, default)", std::string(name), default_value);
    return default_value;
  }
  const int value = LeadingInt(text);
  QXLOG(TL::Debug, "Advanced setting {}={} (number)", std::string(name), value);
  return value;
}

Json AdvancedSettings::GetJson(std::string_view name, std::string_view default_text) {
  return Json::parse(GetTypedValue(name, default_text, "JSON"));
}

std::string AdvancedSettings::GetImage(std::string_view name, std::string_view default_text) {
  return GetTypedValue(name, default_text, "image(PNG)");
}

std::vector<unsigned char> AdvancedSettings::GetImageBytes(std::string_view name,
                                                           std::string_view default_text) {
  // The default goes through the decoder too, so it has to be Base64 text, not raw image bytes.
  return Base64Decode(GetImage(name, default_text));
}

void AdvancedSettings::Update(const Json& document) {
  // Taken before the comparisons, so that two concurrent updates cannot both pass against the same
  // held state and leave the older one in place.
  MutexLock lock(mutex_);
  const double timestamp = document["timestamp"].number_value();
  const std::string etag = document["eTag"].string_value();
  QXLOG(TL::Info, "Received advanced settings JSON: {}", qxlogger::MessageLogExcerpt(document));
  if (!etag.empty() && etag == etag_) {
    QXLOG(TL::Info, "The same eTag {}", etag);
    return;
  }
  // Equal timestamps pass: with 200 held, an offer of 200 under a new eTag is taken and 199 is
  // dropped.
  if (timestamp_ > timestamp) {
    QXLOG(TL::Info, "Lower time stamp: {} < {}", timestamp, timestamp_);
    return;
  }
  if (!document["settings"].is_array()) {
    QXLOG(TL::Info, "Settings are empty");
    return;
  }
  try {
    // Stored before the fields change: if the write throws, lookups and GetETag keep answering
    // from the previous document.
    storage_->Write(document);
  } catch (const std::exception& error) {
    QXLOG(TL::Info, "Failed to save advanced settings JSON: {}", std::string(error.what()));
    return;
  }
  QXLOG(TL::Info, "config is new");
  // The three fields change under one lock, so GetETag never names a document other than the one
  // lookups read.
  document_ = document;
  timestamp_ = timestamp;
  etag_ = etag;
  QXLOG(TL::Info, "Advanced settings JSON: {}", qxlogger::MessageLogExcerpt(document_));
}

std::string AdvancedSettings::GetETag() {
  MutexLock lock(mutex_);
  return etag_;
}

}  // namespace qxagent
