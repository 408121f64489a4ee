#include "datasources/command_output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "datasources/script_output_parser.h"
#include "foundation/json/json.h"

namespace qxagent {
namespace {

// A script's row keys and column names that differ only in bytes that are not UTF-8 are distinct rows
// and columns in memory; the printed COMMAND_OUTPUT must keep them apart for the server's JSON reader,
// which would otherwise keep one row and one column of each such group.
TEST(CommandOutputKeysTest, RowsAndColumnsDifferingInBytesThatAreNotUtf8ReachAReaderApart) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string output;
  output += "QX_KEY: a\xFF\nc\xFE: 1\nc\xFF: 2\nc" + fffd + ": 3\n\n";
  output += "QX_KEY: a\xFE\nc\xFE: 4\nc\xFF: 5\nc" + fffd + ": 6\n\n";
  output += "QX_KEY: a" + fffd + "\nc\xFE: 7\nc\xFF: 8\nc" + fffd + ": 9\n\n";
  const Json table = ParseScriptOutputTable(output);
  ASSERT_EQ(table["command_output"].size(), 3U);
  ASSERT_EQ(table["column_names"].size(), 3U);

  const Json message =
      MakeCommandOutputMessage(Json(Json::object{{"command_id", "q1"}}), table, "agent", "1.0");
  const nlohmann::json read = nlohmann::json::parse(message.dump());
  const nlohmann::json& rows = read.at("command_output");
  const nlohmann::json& columns = read.at("column_names");
  EXPECT_EQ(rows.size(), 3U);
  EXPECT_EQ(columns.size(), 3U);
  std::set<std::string> row_keys;
  for (const auto& [key, row] : rows.items()) {
    row_keys.insert(key);
    EXPECT_EQ(row.size(), 3U) << key;
  }
  // The valid key keeps its name; the replaced ones are numbered in key order (\xFE before \xFF).
  EXPECT_EQ(row_keys, (std::set<std::string>{"a" + fffd, "a" + fffd + " (2)", "a" + fffd + " (3)"}));
  std::set<std::string> positions;
  for (const auto& [name, position] : columns.items()) {
    positions.insert(position.get<std::string>());
  }
  EXPECT_EQ(positions, (std::set<std::string>{"0", "1", "2"}));
  // Each row carries its own record's cells under its printed name.
  const nlohmann::json& second = rows.at("a" + fffd + " (2)");
  const std::string position_of_c_fe = columns.at("c" + fffd + " (2)").get<std::string>();
  EXPECT_EQ(second.at(position_of_c_fe).get<std::string>(), "4");
}

}  // namespace
}  // namespace qxagent
