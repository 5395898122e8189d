// Reader of the browse request record.
#include "app/index/browse_query.hpp"

namespace lorvix::index::browse {

// Fills a BrowseQuery from a JSON object by key or from an array by position, with one list of
// bindings serving both forms. A key that is absent leaves its field at the default, so an empty
// object is a valid request. read_browse_query is the entry for JSON that is already parsed.
json_strict::ReadResult<> read_value(const json_strict::Value& v, BrowseQuery& out) {
  // Binding order is the positional order of the array form.
  json_strict::ObjectReader r(v, "struct BrowseQuery");
  r.accept_array();
  r.optional("subject", out.subject);
  // Plain string and list fields such as selKind, tags and sort refuse a JSON null, while for a
  // std::optional field such as subject null means absent.
  r.optional("selKind", out.sel_kind);
  r.optional("selValue", out.sel_value);
  r.optional("typeFilter", out.type_filter);
  r.optional("query", out.query);
  r.optional("chapter", out.chapter);
  r.optional("year", out.year);
  r.optional("score", out.score);
  r.optional("difficultyMin", out.difficulty_min);
  r.optional("difficultyMax", out.difficulty_max);
  r.optional("source", out.source);
  r.optional("knowledgePoint", out.knowledge_point);
  r.optional("knowledgePoints", out.knowledge_points);
  r.optional("knowledgePointMode", out.knowledge_point_mode);
  r.optional("yearMin", out.year_min);
  r.optional("yearMax", out.year_max);
  r.optional("scoreMin", out.score_min);
  r.optional("scoreMax", out.score_max);
  r.optional("accuracyMin", out.accuracy_min);
  r.optional("accuracyMax", out.accuracy_max);
  r.optional("types", out.types);
  r.optional("hasAnswer", out.has_answer);
  r.optional("hasAnalysis", out.has_analysis);
  r.optional("hasImage", out.has_image);
  r.optional("hasTable", out.has_table);
  r.optional("hasMedia", out.has_media);
  r.optional("tags", out.tags);
  r.optional("tagMode", out.tag_mode);
  r.optional("excludeTags", out.exclude_tags);
  r.optional("excludeIds", out.exclude_ids);
  r.optional("seed", out.seed);
  r.optional("limit", out.limit);
  r.optional("folderId", out.folder_id);
  // Last position: a field bound earlier would shift the meaning of the array elements after it.
  r.optional("sort", out.sort);
  return r.finish();
}

Result<BrowseQuery> read_browse_query(const nlohmann::json& j) { return lorvix::as_text(json_strict::from_value<BrowseQuery>(j)); }

}  // namespace lorvix::index::browse
