// Browsing and search over the index: one BrowseQuery becomes one SQL
// statement (plus one probe of the segmented table per Chinese term), and the
// ids of the matching questions come back in the requested order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sqlite.hpp"
#include "app/index/browse_query.hpp"
#include "app/index/fragments.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::browse {

// Splits at Unicode white space; no empty terms.
std::vector<std::string> split_terms(std::string_view query);

// The probe that decides whether a Chinese term goes through the segmented table.
Sql segmented_probe_sql(std::string_view match_expr, const std::optional<std::string>& subject);

// Runs a probe statement; the answer or the error text.
using Probe = std::function<Result<bool>(const Sql&)>;

// The statement of a browse request. `probe` runs for every term that takes
// the segmented path; its error ends the build.
Result<Sql> browse_sql(const BrowseQuery& q, const Probe& probe);

// Index::browse on a connection: the matching ids in result order.
Result<std::vector<std::string>> browse(sqlite::Connection& conn, const BrowseQuery& q);

}  // namespace lorvix::index::browse
