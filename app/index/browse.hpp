// Browsing and search over the index: one BrowseQuery becomes one SQL
// statement (plus one probe of the segmented table per Chinese term), and the
// ids of the matching questions come back in the requested order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sqlite.hpp"
#include "app/index/browse_query.hpp"
#include "app/index/index.hpp"
#include "app/index/query_fragments.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::browse {

// The shared fragment builders, under the name the read paths use.
using ::lorvix::browse::like_cond;
using ::lorvix::browse::LikeCond;
using ::lorvix::browse::push_exclude_tombstoned;
using ::lorvix::browse::push_like_and;
using ::lorvix::browse::push_subject_filter;

// Splits at Unicode white space; no empty terms.
std::vector<std::string> split_terms(std::string_view query);

// The probe that decides whether a Chinese term goes through the segmented table.
SqlBuilder segmented_probe_sql(std::string_view match_expr, const std::optional<std::string>& subject);

// Runs a probe statement; the answer or the error text.
using Probe = std::function<Result<bool, Error>(const SqlBuilder&)>;

// How a request is run: the statement as composed from the request, or an
// equivalent one over the lookup structures of the index (lookup.hpp) that
// gives the same ids in the same order without reading question texts it
// does not need. `lookup_indexes_only` leaves out the character-pair
// candidates and the row links, for an index whose queues are behind.
enum class Form { specified, lookup, lookup_indexes_only };

// The question rows of a segmented match expression, with or without a
// character-pair expression, as `lookup::segmented_rows` gives them.
using RowSets = std::function<Result<std::vector<std::uint8_t>, Error>(const std::string& match,
                                                                       const std::optional<std::string>& pairs)>;

// The row sets of the index as it stands.
RowSets row_sets(sqlite::Connection& conn);

// The statement of a browse request. `probe` runs for every term that takes
// the segmented path; its error ends the build. The lookup form takes the
// rows of such a term from `rows`. The lookup forms cannot rank (relevance
// over a trigram term): the statement is then the specified one.
Result<SqlBuilder, Error> browse_sql(const BrowseQuery& q, const Probe& probe, Form form = Form::specified,
                                     const RowSets& rows = {});

// Runs a request in the given form, in one read of the database. A lookup
// form that fails is run again as specified, whose answer or error counts.
Result<std::vector<std::string>, Error> run_browse(Index& idx, const BrowseQuery& q, Form form);

// The ids `Index::browse` gives for the request narrowed to each of the
// subjects in turn, one list per subject. Subjects whose terms take the same
// paths share one statement, so that the candidate sets of a term are built
// once for all of them rather than once per subject.
Result<std::vector<std::vector<std::string>>, Error> browse_per_subject(Index& idx, const BrowseQuery& q,
                                                                        const std::vector<std::string>& subjects);

}  // namespace lorvix::index::browse
