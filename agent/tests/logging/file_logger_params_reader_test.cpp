/*
 * Checks how FileLoggerParamsReader carries settings from the agent's JSON configuration into a
 * log sink. MakeSink builds the sink with the reader as its configure step, and the sink writes
 * the limits it works with into its own log. The tests read them back from that text, or write
 * enough lines to make the file roll over and count the archives.
 */
#include "logging/file_logger_params_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;

// The text after `prefix` up to the end of its line in `content`; "" when it is not there.
std::string RestOfLine(const std::string& content, const std::string& prefix) {
  const auto start = content.find(prefix);
  if (start == std::string::npos) {
    return "";
  }
  const auto from = start + prefix.size();
  // If no line break follows, find gives npos and the count stays far larger than the text; substr
  // then stops at the end of the text.
  return content.substr(from, content.find('\n', from) - from);
}

class FileLoggerParamsReaderTest : public qxtest::TempDirTest {
 protected:
  // Makes the sink as the agent does, in `folder` under the test's folder, with the reader as its
  // configure step.
  std::unique_ptr<qxlogger::Trace> MakeSink(const std::string& config, std::function<void()> callback = {},
                                            const std::string& folder = "logs") {
    // The configure step refers to this local reader, which is gone when the function returns, so
    // the step may run only while the sink is being constructed.
    const FileLoggerParamsReader reader(MakeConfigMgr("", config), std::move(callback));
    return std::make_unique<qxlogger::Trace>("quorvex_agent", qxlogger::TL::Info, dir_.path() / folder, 1,
                                             [&reader](qxlogger::Trace* sink) { reader.Apply(sink); });
  }
  std::string LogText() const { return qxtest::ReadFile(dir_.path() / "logs/quorvex_agent.log"); }
  int Archives(const std::string& folder) const {
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() / folder)) {
      archives += entry.path().extension() == ".archive" ? 1 : 0;
    }
    return archives;
  }
};

TEST_F(FileLoggerParamsReaderTest, AppliesEveryNumericKeyBeforeTheFirstFileOpens) {
  struct Case {
    std::string name;
    std::string config;
    std::string max_file_size;
    std::string thresholds;
  };
  const std::string defaults =
      "50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 500 MB (524288000), max_archive_count_low_space: 2";
  // Sizes are set in MB and logged in bytes: 2 becomes 2097152, and 5242880 is the 5 MB used when
  // nothing valid is set. 4096.7 is cut to 4096 MB, or 4294967296 bytes, one more than 32 bits can
  // hold. A 0 is taken as a value and does not bring back the default.
  const Case cases[] = {
      {"nothing configured", R"({"loglevel": 1})", "5242880", defaults},
      {"all five",
       R"({"max_log_file_size_mb": 2, "retention_count": 3, "retention_total_size_max_mb": 7,
           "retention_free_space_threshold_mb": 9, "retention_low_space_count": 4})",
       "2097152",
       "3. max_archive_total_size: 7 MB (7340032), max_free_space_threshold: 9 MB (9437184), max_archive_count_low_space: 4"},
      {"texts and other types are not numbers",
       R"({"max_log_file_size_mb": "2", "retention_count": "3", "retention_total_size_max_mb": [7],
           "retention_free_space_threshold_mb": null, "retention_low_space_count": false})",
       "5242880", defaults},
      {"fractions keep their integer part",
       R"({"max_log_file_size_mb": 1.9, "retention_count": 0.5, "retention_total_size_max_mb": 4096.7,
           "retention_free_space_threshold_mb": 0, "retention_low_space_count": 1.99})",
       "1048576",
       "0. max_archive_total_size: 4 GB (4294967296), max_free_space_threshold: 0 bytes (0), max_archive_count_low_space: 1"},
      {"keys under another object do not count", R"({"retention": {"retention_count": 3}})", "5242880",
       defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RestOfLine returns the first match, so the log of the case before has to go first. Removing
    // a file that does not exist is no error.
    fs::remove(dir_.path() / "logs/quorvex_agent.log");
    // The sink is a temporary and is destroyed at the end of this statement, before the log is
    // read.
    MakeSink(c.config);
    const std::string text = LogText();
    EXPECT_EQ(RestOfLine(text, "TraceMaxFileSize="), c.max_file_size);
    EXPECT_EQ(RestOfLine(text, "Thresholds: max_archive_count: "), c.thresholds);
  }
}

TEST_F(FileLoggerParamsReaderTest, InstallsTheRolloverCallbackWhenGivenOne) {
  std::atomic<int> rollovers{0};
  const auto sink = MakeSink(R"({"max_log_file_size_mb": 1})", [&rollovers] { ++rollovers; });
  const std::string line(1000, 'x');
  // 1100 lines of 1000 characters pass 1 MB (1048576 bytes) once and stay well below the default 5
  // MB, so a rollover also shows that the configured size is in force.
  for (int i = 0; i < 1100; ++i) {
    sink->Log(qxlogger::TL::Info, line);
  }
  EXPECT_EQ(rollovers.load(), 1);
  EXPECT_EQ(Archives("logs"), 1);

  // Without a callback the sink still rolls over.
  const auto plain = MakeSink(R"({"max_log_file_size_mb": 1})", {}, "plain");
  for (int i = 0; i < 1100; ++i) {
    plain->Log(qxlogger::TL::Info, line);
  }
  EXPECT_EQ(Archives("plain"), 1);
}

}  // namespace
}  // namespace qxagent
