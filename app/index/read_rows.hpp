// The one loop of the index read paths: prepare a composed statement, bind
// its values, hand every row on; database failures become their text.
#pragma once

#include "app/base/sqlite.hpp"
#include "app/index/index.hpp"
#include "app/index/query_fragments.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

enum class Cache { use, skip };

template <class F>
Result<void, Error> for_each_row(sqlite::Connection& conn, const SqlBuilder& sql, F row, Cache cache = Cache::use) {
  auto stmt = cache == Cache::use ? conn.prepare(sql.sql) : conn.prepare_uncached(sql.sql);
  if (!stmt) return fail(es(stmt.error()));
  if (auto b = sql.bind_to(*stmt); !b) return fail(es(b.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(es(step.error()));
    if (*step == sqlite::Step::done) return {};
    row(*stmt);
  }
}

}  // namespace lorvix::index
