/*
 * Checks the parts that make up a progress message: the number for a status name, the choice of
 * its timestamp, and the assembled JSON. The timestamp is chosen first and then passed in with the
 * run's record, the action and the level, from which the message is built. The shared constants
 * describe one run and one action, so that expected values can be written out in full.
 */
#include "batch/batch_progress.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "foundation/json/json.h"
#include "foundation/time/date_time.h"

namespace qxagent {
namespace {

// Names match in full, including case and spaces; anything else gives -1, as "Error " with its
// trailing blank does.
TEST(BatchProgressTest, StatusNumbersByExactName) {
  struct Case {
    const char* name;
    int number;
  };
  const Case cases[] = {
      {"Pending", 0}, {"Success", 1},  {"Warning", 2}, {"Error", 3},   {"Stopped", 4},
      {"None", -1},   {"success", -1}, {"", -1},       {"Error ", -1}, {"Completed", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatchStatusFromText(c.name), c.number);
  }
}

// The result is the current time, or one past the last stamp if that is later, and moves on by one
// more if it would equal the start. With now 100, last 120 and start 90 it is 121; with now 100,
// last 50 and start 100 it is 101.
TEST(BatchProgressTest, TimestampsRiseStrictlyAndAvoidTheStart) {
  struct Case {
    std::int64_t now;
    std::int64_t last;
    std::int64_t start;
    std::int64_t expected;
  };
  const Case cases[] = {
      {100, 50, 100, 101}, {100, 50, 90, 100}, {100, 100, 90, 101},  {100, 120, 90, 121},
      {100, 0, 100, 101},  {100, 0, 50, 100},  {100, 100, 100, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now << ", last " << c.last << ", start " << c.start);
    EXPECT_EQ(NextProgressTimestamp(Timestamp(c.now), Timestamp(c.last), Timestamp(c.start)),
              Timestamp(c.expected));
  }
}

// The instance id in a message is the record's id and suffix joined by an underscore.
const Json kRecord(Json::object{{"id", "a_b"},
                                {"name", "Nightly"},
                                {"instance_id_suffix", "2024-01-02_03-04-05"},
                                {"instance_start_time", "2024/01/02 03:04:05"}});
const Json kAction(Json::object{{"id", "3"}, {"name", "Run it"}, {"template_id", "run_script"}});
// One second after the record's start time, so the stamp differs from the start.
const Timestamp kTime = ParseDateTime("2024/01/02 03:04:06");

// The message without its random "progress_id".
Json WithoutProgressId(const Json& message) {
  Json::object members = message.object_items();
  members.erase("progress_id");
  return Json(std::move(members));
}

// Twelve keys are compared by value, and the count of 13 covers the random id as well. The local
// time is computed with the same conversion, so the test doesn't depend on the machine's time
// zone.
TEST(BatchProgressTest, MessageHasItsThirteenKeys) {
  const Json message = MakeBatchInstanceProgress(kRecord, kTime, kAction, "Warning", "Check the disk", 40, 15,
                                                 "agent-1", Json());
  EXPECT_EQ(message.object_items().size(), 13u);
  EXPECT_EQ(WithoutProgressId(message), Json(Json::object{
                                            {"message_type", "BATCH_INSTANCE_PROGRESS"},
                                            {"agent_id", "agent-1"},
                                            {"batch_instance_id", "a_b_2024-01-02_03-04-05"},
                                            {"batch_schedule_id", "a_b"},
                                            {"time_GMT", "2024/01/02 03:04:06"},
                                            {"time_local", FormatDateTime(UtcToLocal(kTime))},
                                            {"action_id", "3"},
                                            {"action_name", "Run it"},
                                            {"status", 2},
                                            {"description", "Check the disk"},
                                            {"percent_completed", 40},
                                            {"percent_completed_incremental", 15},
                                        }));
  EXPECT_TRUE(message["status"].is_integer());
  EXPECT_TRUE(message["percent_completed"].is_integer());
}

// A null action yields empty texts instead of missing keys, and an empty description is allowed.
TEST(BatchProgressTest, MessageAboutTheWholeRunHasEmptyActionKeys) {
  const Json message =
      MakeBatchInstanceProgress(kRecord, kTime, Json(), "Pending", "", 0, 0, "agent-1", Json());
  EXPECT_EQ(message["action_id"], Json(""));
  EXPECT_EQ(message["action_name"], Json(""));
  EXPECT_EQ(message["status"], Json(0));
}

// Three of the five extra keys clash with the message's own and lose; the other two are added,
// which makes 13 + 2 = 15.
TEST(BatchProgressTest, ExtraKeysComeAlongUnlessTheMessageHasThemToo) {
  const Json extra(Json::object{{"status", "Success"},
                                {"agent_id", "someone else"},
                                {"progress_id", "fixed"},
                                {"security_severity", "High"},
                                {"ring_item_result", Json::object{{"completed_status", "failed"}}}});
  const Json message =
      MakeBatchInstanceProgress(kRecord, kTime, kAction, "Error", "failed", 100, 0, "agent-1", extra);
  EXPECT_EQ(message.object_items().size(), 15u);
  EXPECT_EQ(message["status"], Json(3));
  EXPECT_EQ(message["agent_id"], Json("agent-1"));
  // The message's own fresh id wins over the one supplied, so a caller can't fix it.
  EXPECT_NE(message["progress_id"], Json("fixed"));
  EXPECT_EQ(message["security_severity"], Json("High"));
  EXPECT_EQ(message["ring_item_result"], extra["ring_item_result"]);

  // Extras that aren't an object have no keys to add, so the message keeps its 13.
  for (const Json& not_an_object : {Json("text"), Json(Json::array{Json("x")}), Json(5)}) {
    EXPECT_EQ(MakeBatchInstanceProgress(kRecord, kTime, kAction, "Error", "", 0, 0, "a", not_an_object)
                  .object_items()
                  .size(),
              13u);
  }
}

// The pattern admits only lower-case hexadecimal digits in groups of 8-4-4-4-12.
TEST(BatchProgressTest, EveryMessageHasAFreshLowerCaseProgressId) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id =
        MakeBatchInstanceProgress(kRecord, kTime, kAction, "Success", "", 0, 0, "a", Json())["progress_id"]
            .string_value();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  // A set drops duplicates, so 20 entries after 20 messages mean that no id was repeated.
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace qxagent
