/*
 * Checks how downloaded settings documents are accepted, stored and looked up, by driving
 * AdvancedSettings over a real file in a temporary folder. A document enters through Update, which
 * compares its eTag and time stamp with those held, saves it, and only then lets lookups see it;
 * the tests follow it through memory, file and log lines. Reopening the same path with a new
 * object stands for a restart and shows what really reached the disk. The captured log is shared
 * by the steps of a test, so it is cleared before a step whose lines are counted. Later tests
 * cover typed lookups, long lists and readers running during updates.
 */
#include "foundation/settings/advanced_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json_internal.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/storage/file_storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// The expectation does not stop the test: a typo in a test's own document shows up as a failure
// that quotes the text, and the test goes on with whatever the parser returned.
Json Parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, error);
  EXPECT_EQ(error, "") << text;
  return value;
}

class AdvancedSettingsTest : public qxtest::TempDirTest {
 protected:
  // The fixture does not make the "states" folder, so the first save has to create it together
  // with the file.
  std::filesystem::path file() const { return dir_.path() / "states" / "advanced_settings.json"; }
  // Each call builds a new object on the same path, so what it reports comes from the disk and not
  // from the memory of an earlier one.
  std::shared_ptr<AdvancedSettings> Open() {
    return std::make_shared<AdvancedSettings>(MakeFileStorage(file()));
  }
  // What a fresh start would see.
  std::string StoredETag() { return Open()->GetETag(); }

  qxtest::LogCapture log_;
};

TEST_F(AdvancedSettingsTest, StartsEmptyWithoutAUsableFileAndAcceptsTheFirstDocument) {
  // The cast gives the braced list one element type; a bare nullptr beside the literals would
  // leave the type of the list undeducible.
  for (const char* content : {static_cast<const char*>(nullptr), "", "{broken", "[1, 2]"}) {
    SCOPED_TRACE(content == nullptr ? "no file" : content);
    // Without this, the document E1 saved in the round before would be loaded by the next one.
    std::filesystem::remove_all(dir_.path() / "states");
    if (content != nullptr) {
      dir_.Write("states/advanced_settings.json", content);
    }
    log_->Clear();
    auto settings = Open();
    EXPECT_EQ(settings->GetETag(), "");
    // The comparison gives 0 or 1 as the expected count. No file, an empty file and "{broken" each
    // log the line once; "[1, 2]" parses, so it logs none although it is just as unusable. The
    // null test has to come first, as it guards the read of content[0].
    EXPECT_EQ(log_->Count("Empty advanced settings JSON file, assuming blank"),
              content == nullptr || content[0] != '[');
    EXPECT_EQ(settings->GetString("Cloud Web Seed Host", "fallback.example"), "fallback.example");

    // The document carries no time stamp and is still accepted, since nothing stored has a later
    // one.
    settings->Update(Parse(R"({"eTag": "E1", "settings": []})"));
    EXPECT_EQ(settings->GetETag(), "E1");
    EXPECT_EQ(StoredETag(), "E1");
  }
}

// The checks run in a fixed order: eTag first, then time stamp, then the shape of the settings.
// Each refused case is built to pass the checks ahead of the one it is meant to meet, and its log
// line proves which check stopped it.
TEST_F(AdvancedSettingsTest, ReceivedDocumentIsTakenOnlyWhenNewerAndWellFormed) {
  // Holds one setting, so that keeping or dropping the old document can be told from a lookup as
  // well as from the eTag and the file.
  const std::string stored =
      R"({"eTag": "E", "message_type": "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT", "settings": [{"name": "Host", "value": "old", "value_type": "string"}], "timestamp": 100})";
  struct Case {
    const char* name;
    std::string received;
    bool taken;
    std::string log_line;
  };
  // A repeated eTag is refused even at time 200 against 100, so it outranks the time stamp, but an
  // empty or absent eTag never matches. Equal times pass: 100 is not lower than 100, while 99.5
  // is. A time stamp that is missing or is a text reads as 0 and loses to 100, which is also how
  // the array ends. The two cases with unusable settings carry 200 to get past the time check.
  const std::vector<Case> cases = {
      {"same eTag, later time", R"({"eTag": "E", "timestamp": 200, "settings": []})", false,
       "The same eTag E"},
      {"empty eTag never counts as the same", R"({"eTag": "", "timestamp": 100, "settings": []})", true,
       "config is new"},
      {"no eTag at all", R"({"timestamp": 150, "settings": []})", true, "config is new"},
      {"equal time stamp", R"({"eTag": "F", "timestamp": 100, "settings": []})", true, "config is new"},
      {"lower time stamp", R"({"eTag": "F", "timestamp": 99, "settings": []})", false,
       "Lower time stamp: 99 < 100"},
      {"fraction below", R"({"eTag": "F", "timestamp": 99.5, "settings": []})", false,
       "Lower time stamp: 99.5 < 100"},
      {"missing time stamp counts as 0", R"({"eTag": "F", "settings": []})", false,
       "Lower time stamp: 0 < 100"},
      {"time stamp as a text counts as 0", R"({"eTag": "F", "timestamp": "200", "settings": []})", false,
       "Lower time stamp: 0 < 100"},
      {"settings an object", R"({"eTag": "F", "timestamp": 200, "settings": {"a": 1}})", false,
       "Settings are empty"},
      {"settings missing", R"({"eTag": "F", "timestamp": 200})", false, "Settings are empty"},
      {"document not an object", R"([1, 2])", false, "Lower time stamp: 0 < 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "states");
    // One object stores the document and another loads it, so the comparison below is made against
    // values read back from the file.
    Open()->Update(Parse(stored));
    auto settings = Open();
    const Json received = Parse(c.received);

    // Storing the first document logged "config is new" as well, which would spoil the checks
    // below.
    log_->Clear();
    settings->Update(received);
    // Receipt is logged before any decision, so refused documents appear here too.
    EXPECT_TRUE(log_->Contains("Received advanced settings JSON: " + qxlogger::MessageLogExcerpt(received)));
    EXPECT_EQ(log_->Count(c.log_line), 1) << ::testing::PrintToString(log_->Texts());
    EXPECT_EQ(log_->Contains("config is new"), c.taken);

    // A document without an eTag reads as the empty text, and that is what is held after it is
    // taken.
    const std::string expected_etag = c.taken ? received["eTag"].string_value() : "E";
    EXPECT_EQ(settings->GetETag(), expected_etag);
    EXPECT_EQ(StoredETag(), expected_etag);
    // The file is the received document dumped whole, not a selection of its members; after a
    // refusal it still equals the dump of the old one.
    EXPECT_EQ(qxtest::ReadFile(file()), c.taken ? received.dump() : Parse(stored).dump());
    // An accepted empty list drops every setting; a rejected document keeps the old ones.
    EXPECT_EQ(settings->GetString("Host", "default"), c.taken ? "default" : "old");
  }
}

// Cut to whole numbers, 100.25 and 100.5 would both be 100 and the second document would pass as
// equal. Refusing it proves that the fractions take part.
TEST_F(AdvancedSettingsTest, AcceptedDocumentIsLoggedWholeAndComparesTimeStampsAsNumbers) {
  auto settings = Open();
  const Json first = Parse(R"({"eTag": "A", "timestamp": 100.5, "settings": []})");
  settings->Update(first);
  EXPECT_TRUE(log_->Contains("Advanced settings JSON: " + qxlogger::MessageLogExcerpt(first)));

  log_->Clear();
  settings->Update(Parse(R"({"eTag": "B", "timestamp": 100.25, "settings": []})"));
  EXPECT_TRUE(log_->Contains("Lower time stamp: 100.25 < 100.5"));
  EXPECT_EQ(settings->GetETag(), "A");

  // The time stamp survives a restart: an older document is still refused after it.
  auto restarted = Open();
  restarted->Update(Parse(R"({"eTag": "C", "timestamp": 100, "settings": []})"));
  EXPECT_EQ(restarted->GetETag(), "A");
}

// Saving comes before taking. If memory changed first, a failed save would leave the running agent
// with settings that a restart would lose.
TEST_F(AdvancedSettingsTest, DocumentThatCannotBeSavedIsDroppedAndMemoryStaysAsItWas) {
  // The states "folder" is a regular file, so neither the folder nor the file can be made.
  dir_.Write("states", "not a folder");
  auto settings = std::make_shared<AdvancedSettings>(MakeFileStorage(file()));
  // Nothing but the failed save can refuse this document: it has an eTag, a time stamp and a
  // proper list.
  settings->Update(Parse(R"({"eTag": "E", "timestamp": 1, "settings": [{"name": "Host", "value": "new",
                             "value_type": "string"}]})"));
  EXPECT_EQ(log_->Count("Failed to save advanced settings JSON: "), 1)
      << ::testing::PrintToString(log_->Texts());
  // This line marks a document as taken, so it must not appear once the save has failed.
  EXPECT_FALSE(log_->Contains("config is new"));
  EXPECT_EQ(settings->GetETag(), "");
  EXPECT_EQ(settings->GetString("Host", "default"), "default");
}

// The first item with the exact name decides, even if its type is wrong and a later item of that
// name would fit. A lookup of another type gives the caller's default.
TEST_F(AdvancedSettingsTest, TypedLookupsTakeTheFirstItemOfANameAndCheckItsType) {
  auto settings = Open();
  // The raw text needs its own delimiter, because "image(PNG)" contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  settings->Update(Parse(R"js({"eTag": "E", "timestamp": 1, "settings": [
    {"name": "Use Proxy in Agent", "value": "1", "value_type": "number"},
    {"name": "Use Proxy in Agent", "value": "no", "value_type": "string"},
    {"name": "Upper", "value": "YES", "value_type": "string"},
    {"name": "Mixed", "value": "yEs", "value_type": "string"},
    {"name": "No", "value": "no", "value_type": "string"},
    {"name": "True", "value": "true", "value_type": "string"},
    {"name": "One", "value": "1", "value_type": "string"},
    {"name": "Y", "value": "y", "value_type": "string"},
    {"name": "Yes with blank", "value": "yes ", "value_type": "string"},
    {"name": "Flag as JSON true", "value": true, "value_type": "string"},
    {"name": "Host", "value": "cdn.example", "value_type": "string"},
    {"name": "Count", "value": "12abc", "value_type": "number"},
    {"name": "Negative", "value": "-7", "value_type": "number"},
    {"name": "Letters", "value": "abc", "value_type": "number"},
    {"name": "Huge", "value": "99999999999999999999", "value_type": "number"},
    {"name": "Number as JSON", "value": 12, "value_type": "number"},
    {"name": "Empty number", "value": "", "value_type": "number"},
    {"name": "Doc", "value": "{\"a\": [1]}", "value_type": "JSON"},
    {"name": "Broken doc", "value": "{", "value_type": "JSON"},
    {"name": "Logo", "value": "aGVsbG8=", "value_type": "image(PNG)"
}
  ]
  })js"));

  struct BoolCase {
    const char* name;
    bool default_value;
    bool expected;
  };
  // Just "yes" in any letter case is true; "true", "1", "y" and "yes " with a blank are false, not
  // the default. Where an item of the right type exists, the default is the opposite of the
  // expected result, so a lookup that fell back would fail. "upper" shows that names, unlike
  // values, are matched by case.
  for (const BoolCase& c : std::vector<BoolCase>{{"Use Proxy in Agent", true, true},
                                                 {"Use Proxy in Agent", false, false},
                                                 {"Upper", false, true},
                                                 {"Mixed", false, true},
                                                 {"No", true, false},
                                                 {"True", true, false},
                                                 {"One", true, false},
                                                 {"Y", true, false},
                                                 {"Yes with blank", true, false},
                                                 {"Flag as JSON true", true, false},
                                                 {"Absent", true, true},
                                                 {"Absent", false, false},
                                                 {"upper", false, false}}) {
    SCOPED_TRACE(std::string(c.name) + (c.default_value ? " default true" : " default false"));
    EXPECT_EQ(settings->GetBool(c.name, c.default_value), c.expected);
  }

  struct NumberCase {
    const char* name;
    int expected;
  };
  // A result of 42 means that the default was used. Leading digits count, so "12abc" gives 12, and
  // "abc" gives 0 rather than the default. The value too large for an int stops at 2147483647. An
  // empty text, a JSON number in place of a text, a string item and an absent name all give 42.
  for (const NumberCase& c : std::vector<NumberCase>{{"Count", 12},
                                                     {"Negative", -7},
                                                     {"Letters", 0},
                                                     {"Huge", 2147483647},
                                                     {"Number as JSON", 42},
                                                     {"Empty number", 42},
                                                     {"Host", 42},
                                                     {"Absent", 42}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings->GetNumber(c.name, 42), c.expected);
  }

  EXPECT_EQ(settings->GetString("Host", "default"), "cdn.example");
  EXPECT_EQ(settings->GetString("Count", "default"), "default");
  // The item has the right type but its value is no text, so it reads as empty; GetNumber gives
  // the default in the like case.
  EXPECT_EQ(settings->GetString("Flag as JSON true", "default"), "");
  EXPECT_EQ(settings->GetJson("Doc", "null"), Parse(R"({"a": [1]})"));
  // The default stands in for an absent item, not for one that fails to parse: the result is null,
  // not [1].
  EXPECT_TRUE(settings->GetJson("Broken doc", "[1]").is_null());
  // The default is passed as JSON text and parsed just like a stored value.
  EXPECT_EQ(settings->GetJson("Absent", R"({"d": 1})"), Parse(R"({"d": 1})"));
  EXPECT_EQ(settings->GetImage("Logo", ""), "aGVsbG8=");
  // GetImage returns the Base64 text as stored, while this call decodes it; the default below is
  // decoded in the same way.
  EXPECT_EQ(settings->GetImageBytes("Logo", ""), (std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(settings->GetImageBytes("Absent", "aGk="), (std::vector<unsigned char>{'h', 'i'}));
}

// A long list of plain settings is held packed; lookups read it in place and keep none of its items made
// beside it, which cost many times the list for as long as the settings were held.
TEST_F(AdvancedSettingsTest, LookupsReadALongListInPlace) {
  std::string text = R"({"eTag": "E", "timestamp": 1, "settings": [)";
  for (int i = 0; i < 5000; ++i) {
    // Even numbers become strings and odd ones numbers, so s4998 and s4999 near the end have
    // different types. Doubled braces are how fmt prints a single one. The comma after each item
    // is valid because one more item follows the loop.
    text += fmt::format(R"({{"name": "s{}", "value": "{}", "value_type": "{}"}}, )", i, i,
                        i % 2 == 0 ? "string" : "number");
  }
  // Repeats the first name at the far end: the lookup of s0 must still give "0", not "later".
  text += R"({"name": "s0", "value": "later", "value_type": "string"}]})";
  const Json document = Parse(text);
  // Stops the test if the list is not packed, as the last check would then prove nothing.
  ASSERT_TRUE(HoldsItemsPacked(document["settings"]));
  auto settings = Open();
  settings->Update(document);

  EXPECT_EQ(settings->GetString("s0", "d"), "0");
  EXPECT_EQ(settings->GetString("s4998", "d"), "4998");
  EXPECT_EQ(settings->GetNumber("s4999", 1), 4999);
  EXPECT_EQ(settings->GetNumber("s4998", 1), 1);
  EXPECT_EQ(settings->GetString("absent", "d"), "d");
  // Has to follow the lookups, since they are what could have left the items made.
  EXPECT_FALSE(KeepsPackedItemsMade(document["settings"]));
}

TEST_F(AdvancedSettingsTest, LookupsLogTheValueAndEveryWrongType) {
  auto settings = Open();
  settings->Update(Parse(R"({"eTag": "E", "timestamp": 1, "settings": [
    {"name": "Use Proxy in Agent", "value": "1", "value_type": "number"},
    {"name": "Use Proxy in Agent", "value": "yes", "value_type": "string"},
    {"name": "Count", "value": "12", "value_type": "number"}]})"));
  // Drops the lines of the update, leaving those of the lookups.
  log_->Clear();
  // Callers hold the name as a literal or as a std::string.
  const std::string name = "Use Proxy in Agent";
  EXPECT_FALSE(settings->GetBool(name, false));
  EXPECT_EQ(log_->Count("Wrong value type number for Use Proxy in Agent."), 1);
  // The default false is logged in the form a setting would have, "no". The later "yes" item of
  // the same name is not reached, so one wrong type is logged.
  EXPECT_TRUE(log_->Contains("Advanced setting Use Proxy in Agent=no (string, default)"));

  EXPECT_EQ(settings->GetNumber("Count", 0), 12);
  // A number lookup leaves two lines, one for the text it read and one for the number made from
  // it.
  EXPECT_TRUE(log_->Contains("Advanced setting Count=12 (string)"));
  EXPECT_TRUE(log_->Contains("Advanced setting Count=12 (number)"));
  EXPECT_EQ(settings->GetNumber("Absent", 5), 5);
  EXPECT_TRUE(log_->Contains("Advanced setting Absent=5 (number, default)"));
}

TEST_F(AdvancedSettingsTest, LookupsFromManyThreadsRunSafelyWhileUpdatesArrive) {
  auto settings = Open();
  // Both settings exist from the start, so the readers never hand an empty text to std::stoi,
  // which would throw and end the process.
  settings->Update(Parse(R"({"eTag": "0", "timestamp": 0, "settings": [{"name": "N", "value": "0",
                             "value_type": "number"}, {"name": "S", "value": "0", "value_type": "string"}]})"));
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Versions only grow, so what is read later is never older than what was read before.
        const int number = settings->GetNumber("N", -1);
        // The order of the three reads matters. An update may land between them, so number can be
        // 7 and text 8, which is fine; reading text first could give 7 and then 8 without any
        // error in the settings.
        const std::string text = settings->GetString("S", "");
        if (std::stoi(text) < number || std::stoi(settings->GetETag()) < number) {
          ++went_back;
        }
      }
    });
  }
  for (int version = 1; version <= 50; ++version) {
    const std::string v = std::to_string(version);
    // The eTag and the time stamp both rise with the version. Otherwise the update would be
    // refused as the same or as older, and the readers would see no change.
    settings->Update(Parse(
        R"({"eTag": ")" + v + R"(", "timestamp": )" + v + R"(, "settings": [{"name": "N", "value": ")" + v +
        R"(", "value_type": "number"}, {"name": "S", "value": ")" + v + R"(", "value_type": "string"}]})"));
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(settings->GetETag(), "50");
}

TEST(AdvancedSettingsPathTest, FileLiesInTheStatesFolder) {
  // The empty first argument names no configuration file, so "states_path" comes from the text
  // given beside it.
  auto folders = std::make_shared<AppFolders>(MakeConfigMgr("", R"({"states_path": "/srv/st"})"));
  EXPECT_EQ(AdvancedSettings::GetFilePath(folders), std::filesystem::path("/srv/st/advanced_settings.json"));
}

}  // namespace
}  // namespace qxagent
