/*
 * Ranks queries by the ids they carry and places new ones in a waiting list by that rank. Kind
 * order and id order are plain comparisons; MakeDataSourceQueryLess chains two comparisons into
 * one, a mutex-guarded holder keeps the one in force, and MakeCurrentOrderingLess presents that
 * holder as an ordinary comparator. A true answer may also mean a tie, so InsertInRankOrder asks
 * both ways round before it places a query.
 */
#include "datasources/query_ordering.h"

#include <array>
#include <string_view>
#include <utility>

#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

using KindOrder = std::array<QueryKind, 3>;

constexpr KindOrder kStartUpKindOrder = {QueryKind::Rule, QueryKind::DataSource, QueryKind::Command};
constexpr KindOrder kDefaultKindOrder = {QueryKind::DataSource, QueryKind::Command, QueryKind::Rule};
constexpr std::array<std::string_view, 3> kIdOrder = {"1008", "1000", "1004"};

bool HasMember(const Json& query, const std::string& name) {
  return !query[name].string_value().empty();
}

// The first kind in `order` that matches either side decides. With kDefaultKindOrder, a rule as
// `a` against a COMMAND as `b` meets Command first, so the answer is false. None stands in no
// order: it loses to every known kind, and two None queries fall through to true.
bool KindLess(const Json& a, const Json& b, const KindOrder& order) {
  const QueryKind x = GetQueryKind(a);
  const QueryKind y = GetQueryKind(b);
  if (x != QueryKind::None && x == y) {
    return false;
  }
  for (const QueryKind kind : order) {
    if (x == kind) {
      return true;
    }
    if (y == kind) {
      return false;
    }
  }
  return true;
}

class MutableDataSourceOrdering : public IMutableDataSourceOrdering {
 public:
  explicit MutableDataSourceOrdering(QueryLess initial) : ordering_(std::move(initial)) {}

  void SetOrdering(QueryLess ordering) override {
    MutexLock lock(mutex_);
    ordering_ = std::move(ordering);
  }

  QueryLess GetOrdering() override {
    MutexLock lock(mutex_);
    return ordering_;
  }

 private:
  Mutex mutex_;
  QueryLess ordering_ QX_GUARDED_BY(mutex_);
};

}  // namespace

bool HasDatasourceId(const Json& query) {
  return HasMember(query, "datasource_id");
}

bool HasCommandId(const Json& query) {
  return HasMember(query, "command_id");
}

bool HasQueryId(const Json& query) {
  return HasMember(query, "query_id");
}

QueryKind GetQueryKind(const Json& query) {
  if (HasDatasourceId(query)) {
    return QueryKind::DataSource;
  }
  if (HasCommandId(query)) {
    return QueryKind::Command;
  }
  if (HasQueryId(query)) {
    return QueryKind::Rule;
  }
  return QueryKind::None;
}

// The id can come from another member than the kind: a query with "datasource_id" "5" and
// "command_id" "1000" is of kind DataSource but ranks by id "1000".
std::string GetMessageId(const Json& query) {
  for (const char* name : {"command_id", "query_id", "datasource_id"}) {
    const std::string& id = query[name].string_value();
    if (!id.empty()) {
      return id;
    }
  }
  return std::string();
}

bool QueryKindLess(const Json& a, const Json& b) {
  return KindLess(a, b, kStartUpKindOrder);
}

bool DefaultQueryKindLess(const Json& a, const Json& b) {
  return KindLess(a, b, kDefaultKindOrder);
}

bool DefaultDataSourceQueryLess(const Json& a, const Json& b) {
  const std::string ia = GetMessageId(a);
  const std::string ib = GetMessageId(b);
  // Equal ids must leave before the scan, or two queries with "1000" would each be less than the
  // other.
  if (ia == ib) {
    return false;
  }
  for (const std::string_view id : kIdOrder) {
    if (ia == id) {
      return true;
    }
    if (ib == id) {
      return false;
    }
  }
  return true;
}

QueryLess MakeDataSourceQueryLess(QueryLess first, QueryLess second) {
  return [first = std::move(first), second = std::move(second)](const Json& a, const Json& b) {
    if (first(a, b)) {
      return true;
    }
    // Where `first` is true both ways round, the test above has already answered true and `second`
    // is never asked.
    if (first(b, a)) {
      return false;
    }
    return second(a, b);
  };
}

// With the default kinds, a COMMAND added to a data-source query, a COMMAND and a rule passes the
// first two and lands before the rule. An empty list, or one where nothing ranks after it, takes
// it at the end.
void InsertInRankOrder(std::vector<Json>& queries, Json query, const QueryLess& less) {
  auto position = queries.begin();
  // A query ranks after the new one only when it is less the one way and not the other.
  while (position != queries.end() && !(less(query, *position) && !less(*position, query))) {
    ++position;
  }
  queries.insert(position, std::move(query));
}

std::shared_ptr<IMutableDataSourceOrdering> MakeMutableDataSourceOrdering(QueryLess initial) {
  return std::make_shared<MutableDataSourceOrdering>(std::move(initial));
}

QueryLess MakeCurrentOrderingLess(std::shared_ptr<IMutableDataSourceOrdering> ordering) {
  return [ordering = std::move(ordering)](const Json& a, const Json& b) {
    return ordering->GetOrdering()(a, b);
  };
}

}  // namespace qxagent
