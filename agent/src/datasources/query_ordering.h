// Query ordering: which of two data-source queries runs first, and when two queries count as one.
//
// A query is a Json object: a server COMMAND message, an alert rule, or a batch action's data-source query.
// Its kind and id come from three members read as strings (a missing, empty or non-string member is
// absent): the kind is tested in the order "datasource_id", "command_id", "query_id", the id is taken in
// the order "command_id", "query_id", "datasource_id".
//
// An ordering answers whether its first query runs before its second. The orderings built here rank a
// query by its kind's place in a kind order, then by its id's place in "1008", "1000", "1004", every other
// id. The resulting relation is NOT a strict weak ordering: two queries of the same known kind and id are
// equivalent (neither is less), but two queries of kind None, or two of one kind with different ids that
// share a rank, are each less than the other. It must never reach std::sort, std::set, std::map,
// std::priority_queue or any algorithm that needs a strict weak ordering; the query pool's insert walk and
// InsertInRankOrder are what use it.
//
// Threads:   the free functions keep no state. The mutable ordering may be read and replaced from any
//            thread; a comparison works on a copy, so a replacement never disturbs one under way.
// Ownership: the agent core makes the one mutable ordering and shares it with the engine maker (which
//            replaces it once) and, through MakeCurrentOrderingLess, with the pool and the manager.
// Errors:    nothing raises.
// Blocking:  GetOrdering and SetOrdering hold the ordering's mutex for one copy; it is the last lock of
//            the data sources (rule manager, data-source manager, pool, ordering) and calls nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// What a query is, by its ids. The values are those the agent's logs and documents use.
enum class QueryKind : int {
  // None of the three ids: refused by the engine maker, never merged.
  None = -1,
  // A batch action's data-source query ("datasource_id").
  DataSource = 0,
  // A server COMMAND ("command_id").
  Command = 1,
  // An alert rule ("query_id").
  Rule = 2,
};

// Whether the first query runs before the second.
using QueryLess = std::function<bool(const Json&, const Json&)>;

bool HasDatasourceId(const Json& query);
bool HasCommandId(const Json& query);
bool HasQueryId(const Json& query);
QueryKind GetQueryKind(const Json& query);
// The first non-empty of "command_id", "query_id", "datasource_id"; empty when there is none.
std::string GetMessageId(const Json& query);

// The start-up kind order: alert rules, then data-source queries, then COMMANDs, then queries without id.
bool QueryKindLess(const Json& a, const Json& b);
// The default kind order: data-source queries, then COMMANDs, then alert rules, then queries without id.
bool DefaultQueryKindLess(const Json& a, const Json& b);
// The id order: "1008", then "1000", then "1004", then every other id (all of them tied both ways).
bool DefaultDataSourceQueryLess(const Json& a, const Json& b);
// `first` decides; where it ties both ways round, `second` decides.
QueryLess MakeDataSourceQueryLess(QueryLess first, QueryLess second);

// Inserts `query` after every query of `queries` that does not rank after it, so that a list built by
// these inserts is in rank order with arrival order kept within a rank (also among equivalent queries).
// `queries` must already be in rank order.
void InsertInRankOrder(std::vector<Json>& queries, Json query, const QueryLess& less);

class IMutableDataSourceOrdering {
 public:
  virtual ~IMutableDataSourceOrdering() = default;

  virtual void SetOrdering(QueryLess ordering) = 0;
  virtual QueryLess GetOrdering() = 0;
};

std::shared_ptr<IMutableDataSourceOrdering> MakeMutableDataSourceOrdering(QueryLess initial);

// The comparator that the pool and the manager hold: every call fetches the ordering's current value and
// applies it, so a replacement takes effect at the next comparison everywhere.
QueryLess MakeCurrentOrderingLess(std::shared_ptr<IMutableDataSourceOrdering> ordering);

}  // namespace qxagent
