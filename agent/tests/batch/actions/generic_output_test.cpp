/*
 * Checks that an output and an output maker built from plain functions pass their arguments on and
 * give back what the function gives. The lambdas store what they get in local lists, which are
 * then compared with what was sent.
 */
#include "batch/actions/generic_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/batch/recording_batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {
namespace {

TEST(GenericOutputTest, PassesEachLineToTheFunctionUnchanged) {
  std::vector<qxtest::OutputLine> lines;
  const auto output =
      MakeGenericOutput([&lines](const std::string& level, const std::string& text, Json data) {
        lines.push_back({level, text, std::move(data)});
      });
  const Json data(Json::object{{"completed_status", "failed"}, {"package", Json()}});

  output->Output("Success", "", data);
  // Text with inner and trailing line breaks must arrive as one entry, neither split nor trimmed.
  output->Output("Error", "line 1\nline 2\n", Json());

  EXPECT_EQ(lines, (std::vector<qxtest::OutputLine>{{"Success", "", data},
                                                    qxtest::Line("Error", "line 1\nline 2\n")}));
}

TEST(GenericOutputTest, MakerGivesTheFunctionsOutputForACopyOfTheItem) {
  const auto made = std::make_shared<qxtest::RecordingBatchOutput>();
  std::vector<Json> items;
  const auto maker = MakeGenericOutputMaker([&](Json item) -> std::shared_ptr<IBatchOutput> {
    items.push_back(item);
    return made;
  });
  const Json item(Json::object{{"id", "a"}, {"template_id", "run_script"}});

  // The pointers are compared: the maker must return the function's own output object, not a
  // wrapper.
  EXPECT_EQ(maker->MakeBatchOutput(item), made);
  EXPECT_EQ(items, std::vector<Json>{item});
}

}  // namespace
}  // namespace qxagent
