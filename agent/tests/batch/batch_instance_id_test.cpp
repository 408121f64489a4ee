/*
 * Checks the texts that name a batch run: the instance id built from a record, its parsing back
 * into automation id and suffix, and the short folder name derived from the same record. Accepted
 * parse results are fed back into GetBatchInstanceId, which holds both directions to one format.
 * Folder names are compared with literal values, so a change in how they are derived fails here;
 * such a change would also leave state stored under the old names unfound.
 */
#include "batch/batch_instance_id.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

TEST(BatchInstanceIdTest, IdIsTheAutomationIdAndTheSuffix) {
  struct Case {
    const char* name;
    Json record;
    std::string expected;
  };
  // A suffix that is not empty is taken as it stands; otherwise the start time is rewritten,
  // "2024/01/02 03:04:05" becoming "2024-01-02_03-04-05". An id that is the number 7 instead of a
  // text counts as empty, so the result begins with the underscore.
  const Case cases[] = {
      {"suffix", Json(Json::object{{"id", "a_b"}, {"instance_id_suffix", "2024-01-02_03-04-05"}}),
       "a_b_2024-01-02_03-04-05"},
      {"suffix with zone",
       Json(Json::object{{"id", "7"}, {"instance_id_suffix", "2024-05-06_09-00-00_LOCALTIME"}}),
       "7_2024-05-06_09-00-00_LOCALTIME"},
      {"suffix wins over the start time",
       Json(Json::object{{"id", "7"},
                         {"instance_id_suffix", "2024-05-06_09-00-00_UTC"},
                         {"instance_start_time", "2030/01/01 00:00:00"}}),
       "7_2024-05-06_09-00-00_UTC"},
      {"empty suffix: the start time in file-name form",
       Json(Json::object{
           {"id", "7"}, {"instance_id_suffix", ""}, {"instance_start_time", "2024/01/02 03:04:05"}}),
       "7_2024-01-02_03-04-05"},
      {"start time that does not parse", Json(Json::object{{"id", "7"}, {"instance_start_time", "soon"}}),
       "7_0000-00-00_00-00-00"},
      {"id not a text", Json(Json::object{{"id", 7}, {"instance_id_suffix", "2024-01-02_03-04-05"}}),
       "_2024-01-02_03-04-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetBatchInstanceId(c.record), c.expected);
  }
}

TEST(BatchInstanceIdTest, ParsingSplitsOffTheTimeAndItsOptionalPart) {
  struct Case {
    std::string text;
    bool parsed;
    std::string id;
    std::string suffix;
  };
  // Ids may hold underscores themselves, so "a__2024-01-02_03-04-05" gives "a_". One part may
  // follow the time, two may not. The all-zero time, which GetBatchInstanceId writes for a start
  // time it cannot parse, is refused on the way back.
  const Case cases[] = {
      {"a_b_2024-01-02_03-04-05", true, "a_b", "2024-01-02_03-04-05"},
      {"a_2024-01-02_03-04-05_x", true, "a", "2024-01-02_03-04-05_x"},
      {"7_2024-05-06_09-00-00_LOCALTIME", true, "7", "2024-05-06_09-00-00_LOCALTIME"},
      {"a_b_2024-05-06_09-00-00_UTC", true, "a_b", "2024-05-06_09-00-00_UTC"},
      {"a_2024-01-02_03-04-05_", true, "a", "2024-01-02_03-04-05"},
      {"a__2024-01-02_03-04-05", true, "a_", "2024-01-02_03-04-05"},
      {"a_2024-01-02_03-04-05_x_y", false, "", ""},
      {"abc", false, "", ""},
      {"", false, "", ""},
      {"_2024-01-02_03-04-05", false, "", ""},
      {"_2024-01-02_03-04-05_x", false, "", ""},
      {"a_2024-01-02_03-04-5", false, "", ""},
      {"a_1969-12-31_23-59-59", false, "", ""},
      {"a_0000-00-00_00-00-00", false, "", ""},
      {"a_2024-01-02 03:04:05", false, "", ""},
      {"a_b_c", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand to show that a refused text leaves the caller's pair as it was.
    std::pair<std::string, std::string> out{"before", "before"};
    ASSERT_EQ(ParseBatchInstanceId(c.text, out), c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(out, std::make_pair(std::string("before"), std::string("before")));
      continue;
    }
    EXPECT_EQ(out, std::make_pair(c.id, c.suffix));
    // Parsing drops a trailing underscore, so such a text cannot be rebuilt from its two parts.
    if (c.text.back() != '_') {
      EXPECT_EQ(GetBatchInstanceId(Json(Json::object{{"id", out.first}, {"instance_id_suffix", out.second}})),
                c.text);
    }
  }
}

TEST(BatchInstanceIdTest, FolderNameDependsOnlyOnIdAndSuffixOrStartTime) {
  const Json by_start_time(Json::object{{"id", "a_b"}, {"instance_start_time", "2024-01-02_03-04-05"}});
  const Json by_suffix(Json::object{{"id", "7"},
                                    {"instance_id_suffix", "2024-05-06_09-00-00_LOCALTIME"},
                                    {"instance_start_time", "2024/05/06 07:00:00"},
                                    {"name", "Nightly"}});
  // Computed apart from this code from the texts {"id": ..., "instance_start_time": ...}.
  EXPECT_EQ(MakeInstanceFolderName(by_start_time), "OPCU7TA0");
  EXPECT_EQ(MakeInstanceFolderName(by_suffix), "BBGLTC99");

  // With a suffix present, neither the name nor the start time may move the run to another folder.
  Json::object other_keys = by_suffix.object_items();
  other_keys.insert_or_assign("name", "Renamed");
  other_keys.insert_or_assign("instance_start_time", "2024/05/06 08:00:00");
  EXPECT_EQ(MakeInstanceFolderName(Json(other_keys)), "BBGLTC99");

  Json::object other_id = by_suffix.object_items();
  other_id.insert_or_assign("id", "8");
  EXPECT_NE(MakeInstanceFolderName(Json(other_id)), "BBGLTC99");
}

}  // namespace
}  // namespace qxagent
