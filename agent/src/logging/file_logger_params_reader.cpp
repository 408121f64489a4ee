/*
 * Copies five numeric settings from the configuration into a log sink through one shared helper,
 * then hands over the rollover callback. Nothing is cached between calls, so each Apply reads the
 * configuration afresh.
 */
#include "logging/file_logger_params_reader.h"

#include <utility>

namespace qxagent {

FileLoggerParamsReader::FileLoggerParamsReader(std::shared_ptr<ConfigMgr> config,
                                               std::function<void()> rollover_callback)
    : config_(std::move(config)), rollover_callback_(std::move(rollover_callback)) {}

void FileLoggerParamsReader::Apply(qxlogger::Trace* sink) const {
  // The default Json() is not a number, so a missing key fails the same test as a string does and
  // its setter is not called. Zero and negative numbers pass the test and are left to the setter.
  const auto apply = [this](const char* key, const auto& set) {
    const Json value = config_->GetValue(key, Json());
    if (value.is_number()) {
      set(value.int_value());
    }
  };
  apply("max_log_file_size_mb", [sink](int megabytes) { sink->SetMaxFileSize(megabytes); });
  apply("retention_count", [sink](int count) { sink->SetMaxArchiveCount(count); });
  apply("retention_total_size_max_mb", [sink](int megabytes) { sink->SetMaxArchiveTotalSize(megabytes); });
  apply("retention_free_space_threshold_mb",
        [sink](int megabytes) { sink->SetFreeSpaceThreshold(megabytes); });
  apply("retention_low_space_count", [sink](int count) { sink->SetLowSpaceArchiveCount(count); });
  if (rollover_callback_) {
    sink->SetRolloverCallback(rollover_callback_);
  }
}

}  // namespace qxagent
