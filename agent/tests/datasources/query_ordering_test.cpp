/*
 * Checks how a query's kind and id are read, how two queries compare under the start-up and
 * default orderings, and how a list is kept in rank order. The orderings share one comparison of
 * ids and differ only in that of kinds. Neither less than the other means equivalent, while each
 * less than the other means tied, so these comparators are no strict weak ordering and do not suit
 * std::sort or ordered containers. Ordered insertion is therefore tested on its own.
 */
#include "datasources/query_ordering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

// Malformed text is reported with its parse error, so a typing slip in a table below does not pass
// as a query without an id.
Json Parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, error);
  EXPECT_TRUE(error.empty()) << text << ": " << error;
  return value;
}

// Rules, then data-source queries, then commands.
QueryLess StartUpQueryOrdering() {
  return MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess);
}

// Data-source queries, then commands, then rules.
QueryLess DefaultQueryOrdering() {
  return MakeDataSourceQueryLess(DefaultQueryKindLess, DefaultDataSourceQueryLess);
}

// Kind and id may come from different members: with "command_id" "5" and "datasource_id" "1000"
// the query is of the data-source kind but has the id "5".
TEST(QueryOrderingTest, ReadsKindAndIdInTheirOwnOrders) {
  struct Case {
    const char* query;
    QueryKind kind;
    const char* id;
  };
  const Case cases[] = {
      {R"({})", QueryKind::None, ""},
      {R"({"datasource_id": "d"})", QueryKind::DataSource, "d"},
      {R"({"command_id": "c"})", QueryKind::Command, "c"},
      {R"({"query_id": "q"})", QueryKind::Rule, "q"},
      // The kind is tested datasource first, the id taken command first.
      {R"({"command_id": "5", "datasource_id": "1000"})", QueryKind::DataSource, "5"},
      {R"({"query_id": "7", "datasource_id": "1000"})", QueryKind::DataSource, "7"},
      {R"({"command_id": "c", "query_id": "q"})", QueryKind::Command, "c"},
      // Empty and non-string ids are absent.
      {R"({"command_id": "", "query_id": "q"})", QueryKind::Rule, "q"},
      {R"({"command_id": 5, "query_id": "7"})", QueryKind::Rule, "7"},
      {R"({"command_id": 5})", QueryKind::None, ""},
      {R"({"datasource_id": null, "command_id": ["x"]})", QueryKind::None, ""},
      {R"("not an object")", QueryKind::None, ""},
  };
  for (const Case& c : cases) {
    // Names the failing row, as all rows share the same two checks.
    SCOPED_TRACE(c.query);
    const Json query = Parse(c.query);
    EXPECT_EQ(GetQueryKind(query), c.kind);
    EXPECT_EQ(GetMessageId(query), c.id);
  }
}

TEST(QueryOrderingTest, RanksByKindThenIdBeforeAndAfterTheSwitch) {
  // Expected answers to "is a less than b" under each ordering. Only that direction is evaluated,
  // so the reverse needs a row of its own.
  struct Case {
    const char* a;
    const char* b;
    bool start_up_less;
    bool default_less;
  };
  // Commands "5" and "6" give true both ways, which is a tie. A query with "command_id" "5" and
  // "datasource_id" "1000" compares by id "5", so it is equivalent to data source "5" and ranks
  // behind data source "1000".
  const Case cases[] = {
      // Ids within a kind: "1008", "1000", "1004", then the rest, tied both ways.
      {R"({"query_id": "1008"})", R"({"query_id": "77"})", true, true},
      {R"({"query_id": "77"})", R"({"query_id": "1008"})", false, false},
      {R"({"query_id": "1000"})", R"({"query_id": "1004"})", true, true},
      {R"({"query_id": "1004"})", R"({"query_id": "1000"})", false, false},
      {R"({"command_id": "1008"})", R"({"command_id": "1000"})", true, true},
      {R"({"datasource_id": "1000"})", R"({"datasource_id": "1008"})", false, false},
      {R"({"command_id": "5"})", R"({"command_id": "6"})", true, true},
      {R"({"command_id": "6"})", R"({"command_id": "5"})", true, true},
      // Kinds: rules first at start-up, data-source queries first after the switch.
      {R"({"query_id": "5"})", R"({"command_id": "9"})", true, false},
      {R"({"command_id": "9"})", R"({"query_id": "5"})", false, true},
      {R"({"datasource_id": "3"})", R"({"command_id": "9"})", true, true},
      {R"({"command_id": "9"})", R"({"datasource_id": "3"})", false, false},
      {R"({"datasource_id": "3"})", R"({"query_id": "5"})", false, true},
      {R"({"query_id": "5"})", R"({"datasource_id": "3"})", true, false},
      // The kind decides before the id.
      {R"({"command_id": "77"})", R"({"query_id": "1008"})", false, true},
      // Same kind and id: equivalent, whatever else they hold.
      {R"({"datasource_id": "1000", "name": "x"})", R"({"datasource_id": "1000", "name": "y"})", false,
       false},
      {R"({"command_id": "5", "datasource_id": "1000"})", R"({"datasource_id": "5"})", false, false},
      {R"({"command_id": "5", "datasource_id": "1000"})", R"({"datasource_id": "1000"})", false, false},
      {R"({"datasource_id": "1000"})", R"({"command_id": "5", "datasource_id": "1000"})", true, true},
      // Queries without id come last and are each less than the other.
      {R"({})", R"({})", true, true},
      {R"({"command_id": 5})", R"({})", true, true},
      {R"({})", R"({"query_id": "5"})", false, false},
      {R"({"query_id": "5"})", R"({})", true, true},
      // A numeric "command_id" is absent: this is a rule "7".
      {R"({"command_id": 5, "query_id": "7"})", R"({"command_id": "7"})", true, false},
  };
  const QueryLess start_up = StartUpQueryOrdering();
  const QueryLess by_default = DefaultQueryOrdering();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    const Json a = Parse(c.a);
    const Json b = Parse(c.b);
    EXPECT_EQ(start_up(a, b), c.start_up_less);
    EXPECT_EQ(by_default(a, b), c.default_less);
  }
}

TEST(QueryOrderingTest, CurrentOrderingComparatorFollowsEveryReplacement) {
  const auto ordering = MakeMutableDataSourceOrdering(StartUpQueryOrdering());
  // Made once, before the replacement. It must look up the current ordering at each call, or the
  // checks after SetOrdering would still see rules first.
  const QueryLess less = MakeCurrentOrderingLess(ordering);
  const Json rule = Parse(R"({"query_id": "5"})");
  const Json command = Parse(R"({"command_id": "9"})");
  EXPECT_TRUE(less(rule, command));
  EXPECT_FALSE(less(command, rule));

  ordering->SetOrdering(DefaultQueryOrdering());
  EXPECT_FALSE(less(rule, command));
  EXPECT_TRUE(less(command, rule));
  EXPECT_TRUE(ordering->GetOrdering()(command, rule));
}

TEST(QueryOrderingTest, InsertInRankOrderKeepsArrivalOrderWithinARank) {
  std::vector<Json> queries;
  const QueryLess less = StartUpQueryOrdering();
  // "n" is the order of arrival, so entries with the same id can be told apart in the result.
  const char* arrivals[] = {
      R"({"query_id": "77", "n": 1})",   R"({"command_id": "1000", "n": 2})",
      R"({"query_id": "1004", "n": 3})", R"({"query_id": "5", "n": 4})",
      R"({"query_id": "1000", "n": 5})", R"({"query_id": "1008", "n": 6})",
      R"({"query_id": "77", "n": 7})",   R"({})",
      R"({"query_id": "1000", "n": 8})", R"({"datasource_id": "x", "n": 9})",
  };
  for (const char* text : arrivals) {
    // Each insertion relies on the list being in rank order already, which holds from the empty
    // list on.
    InsertInRankOrder(queries, Parse(text), less);
  }
  std::vector<std::string> order;
  for (const Json& query : queries) {
    order.push_back(query.dump());
  }
  // Rules "77", "5" and "77" stay in arrival order 1, 4, 7: the two equivalent ones are neither
  // merged nor drawn together. Command "1000" has a ranked id but follows data source "x", because
  // the kind decides first. The query without an id arrived eighth and stays last, as the two
  // later ones are placed before it.
  const std::vector<std::string> expected = {
      R"({"n": 6, "query_id": "1008"})",   R"({"n": 5, "query_id": "1000"})",
      R"({"n": 8, "query_id": "1000"})",   R"({"n": 3, "query_id": "1004"})",
      R"({"n": 1, "query_id": "77"})",     R"({"n": 4, "query_id": "5"})",
      R"({"n": 7, "query_id": "77"})",     R"({"datasource_id": "x", "n": 9})",
      R"({"command_id": "1000", "n": 2})", R"({})",
  };
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace qxagent
