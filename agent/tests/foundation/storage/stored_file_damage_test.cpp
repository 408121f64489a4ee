#include "foundation/storage/stored_file_damage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/settings/advanced_settings.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/file_storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

struct StoredKind {
  const char* name;
  // The file's name as the agent gives it, and its damaged bytes (a disk fault cut it short).
  const char* file;
  const char* damaged;
  // Reads the file the way the agent does.
  std::function<void(const std::filesystem::path&)> read;
};

const std::vector<StoredKind>& Kinds() {
  static const std::vector<StoredKind> kinds = {
      {"first-install time", "first_install.json", R"({"first_install_time)",
       [](const std::filesystem::path& file) { FirstInstallHolder holder(file); }},
      {"advanced settings", "advanced_settings.json", R"({"timestamp": 1, "settings": [{"name": "a", "val)",
       [](const std::filesystem::path& file) { AdvancedSettings settings(MakeFileStorage(file)); }},
      {"document", "automations.json", R"({"automations": [)",
       [](const std::filesystem::path& file) { MakeFileStorage(file)->Read(); }},
      {"key of a document", "rule_states.json", R"({"k": )",
       [](const std::filesystem::path& file) { MakeFileStorageMaker(file)->Make("k")->Read(); }},
  };
  return kinds;
}

// Found with the real agent: the first-install time and the advanced settings were kept as
// "<name>.unreadable" without a line naming them. Every kind of stored file that keeps such a copy names
// the file, the parser's reason and the copy at error level in the same words.
TEST(StoredFileDamageTest, EveryKindOfStoredFileNamesItsDamageAtErrorLevel) {
  for (const StoredKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    qxtest::TempDir dir;
    qxtest::LogCapture log;
    const std::filesystem::path file = dir.Write(kind.file, kind.damaged);
    kind.read(file);
    ASSERT_TRUE(std::filesystem::exists(file.string() + ".unreadable"));
    std::vector<std::string> named;
    for (const qxtest::LogRecord& record : log->Records()) {
      if (record.text.find("Stored file " + file.string() + " cannot be parsed (") != std::string::npos) {
        EXPECT_EQ(record.level, qxlogger::TL::Error);
        EXPECT_NE(
            record.text.find("); it reads as nothing stored and is kept as " + file.string() + ".unreadable"),
            std::string::npos)
            << record.text;
        named.push_back(record.text);
      }
    }
    EXPECT_EQ(named.size(), 1u);
  }
}

// The agent reads the first-install time and the advanced settings while it builds its settings, before
// its log is set up: the line is held and logged once a sink is there. Control: with a sink registered
// the line goes out at once and nothing is held.
TEST(StoredFileDamageTest, DamageFoundBeforeTheLogIsSetUpIsNamedOnceItIs) {
  qxtest::TempDir dir;
  const std::filesystem::path file = dir.Write("first_install.json", R"({"first_install_time)");
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        // What earlier tests of this program held goes nowhere: no sink is registered yet.
        LogStoredFileDamageFoundBeforeTheLog();
        FirstInstallHolder holder(file);
        AdvancedSettings settings(MakeFileStorage(dir.Write("advanced_settings.json", "{")));
        qxtest::RecordingLogSink sink(qxlogger::TL::Info);
        qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), &sink);
        const bool silent_before = sink.Records().empty();
        LogStoredFileDamageFoundBeforeTheLog();
        const std::vector<qxtest::LogRecord> records = sink.Records();
        const bool named = sink.Count("Stored file " + file.string() + " cannot be parsed") == 1 &&
                           sink.Count("advanced_settings.json cannot be parsed") == 1 &&
                           records.size() == 2 && records[0].level == qxlogger::TL::Error;
        LogStoredFileDamageFoundBeforeTheLog();
        std::_Exit(silent_before && named && sink.Records().size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  qxtest::LogCapture log;
  FirstInstallHolder holder(file);
  EXPECT_EQ(log->Count("Stored file " + file.string() + " cannot be parsed"), 1);
  LogStoredFileDamageFoundBeforeTheLog();
  EXPECT_EQ(log->Count("Stored file " + file.string() + " cannot be parsed"), 1);
}

}  // namespace
}  // namespace qxagent
