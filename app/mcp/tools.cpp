// The tool catalogue and the dispatcher, with the four tools that only read.
#include "app/mcp/tools.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/base/resource_dirs.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/index/browse.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/storage/library.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"

namespace lorvix::mcp {

namespace fs = std::filesystem;

namespace {

// Standard output carries the protocol in the stdio mode: warnings go to stderr.
void warn_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Does the lookup afresh on each call and warns each time it fails. The failure is not an error
// for the caller: it gets none and goes on without the folder.
std::optional<fs::path> compute_exam_zh_resources_dir_standalone() {
  auto found = commands::exam_cmds::exam_zh_resources_dir();
  if (!found) {
    const fs::path base = resource_dirs::resource_dir();
    const std::string why = fmt::format("E-MCP-IO: 定位打包资源目录失败（exe_dir={}）：{}", utf8::to_valid_lossy(base.native()),
                                        "resources/exam-zh 不是目录");
    warn_stderr(fmt::format("[mcp] exam_zh_resources_dir_standalone 解析失败，非默认内置排版模板将不可用：{}", why));
  }
  return found;
}

std::optional<fs::path> exam_zh_resources_dir_standalone() {
  static std::once_flag once;
  static std::optional<fs::path> dir;
  // A none result is kept like a found folder, so the warning appears once and a folder added
  // later is not noticed until the process restarts.
  std::call_once(once, [] { dir = compute_exam_zh_resources_dir_standalone(); });
  return dir;
}

}  // namespace lorvix::mcp

namespace lorvix::mcp::tools {

using nlohmann::json;

namespace {

json property(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

// Builds one catalogue entry. `required` is left out of the schema when empty, as for
// `list_libraries`, instead of being written as an empty array.
Tool tool(std::string_view name, std::string_view description, json properties, std::vector<std::string> required) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return Tool{std::string(name), std::string(description), schema_obj(std::move(schema))};
}

struct SearchArgs {
  std::string query;
  std::optional<std::string> subject;
  std::optional<std::string> type_filter;
  std::optional<std::uint64_t> limit;
};
// `read_args` picks this overload by the record type. The keys must match the properties
// advertised in `list`, such as `typeFilter` for `type_filter`; an absent optional key leaves its
// field empty.
json_strict::ReadResult<> read_value(const json_strict::Value& v, SearchArgs& out) {
  json_strict::ObjectReader r(v, "struct SearchArgs");
  r.required("query", out.query);
  r.optional("subject", out.subject);
  r.optional("typeFilter", out.type_filter);
  r.optional("limit", out.limit);
  return r.finish();
}

// The records of the tools that take one text.
struct IdArgs {
  std::string id;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, IdArgs& out) {
  json_strict::ObjectReader r(v, "struct GetQuestionArgs");
  r.required("id", out.id);
  return r.finish();
}
struct LintQuestionArgs {
  std::string source;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, LintQuestionArgs& out) {
  json_strict::ObjectReader r(v, "struct LintQuestionArgs");
  r.required("source", out.source);
  return r.finish();
}

// Lives as long as the process, so `dispatch` can bind a reference to it when a call has no
// arguments.
const json kEmptyObject = json::object();


Result<index::Index, CodedError> open_index(const fs::path& root) {
  auto idx = index::Index::open(root);
  if (!idx) return fail(index::coded(std::move(idx).error().context("打开题库索引失败："), "E-MCP-IO"));
  return std::move(*idx);
}

// Runs `read` on a held connection when the caller keeps some, else on one
// opened for this call alone.
template <class Read>
Outcome with_index(const fs::path& root, HeldIndex* held, Read&& read) {
  // In both branches the connection lives only until `read` returns, so `read` must hand back
  // values and keep no reference into the index.
  if (!held) {
    auto idx = TRY(open_index(root));
    return read(idx);
  }
  auto lease = held->take();
  if (!lease) return fail(CodedError::colon("E-MCP-IO", "打开题库索引失败：" + lease.error().message));
  return read(**lease);
}

// Subject and limit come separately from the arguments because `search` without a subject runs the
// same query for one subject after another, with a shrinking limit.
index::browse::BrowseQuery browse_query(const SearchArgs& a, std::string subject, std::uint64_t limit) {
  index::browse::BrowseQuery q;
  q.query = a.query;
  q.subject = std::move(subject);
  q.type_filter = a.type_filter;
  q.limit = limit;
  q.sel_kind = "all";
  return q;
}

Outcome rows_json(const std::vector<index::browse::QuestionRaw>& rows) { return to_json(rows); }

// Shared by the blocking and the non-blocking path, so both give the same answers: a failed read
// is E-MCP-IO, no row is E-MCP-NOTFOUND, otherwise the first row is the result.
Outcome question_of(const Result<std::vector<index::browse::QuestionRaw>, index::Error>& rows, const IdArgs& args) {
  if (!rows) return fail(CodedError::colon("E-MCP-IO", "查题失败：" + rows.error().message));
  if (rows->empty()) return fail(CodedError::colon("E-MCP-NOTFOUND", fmt::format("题目 {} 不存在", args.id)));
  return to_json(rows->front());
}

Outcome get_question(const fs::path& root, const json& arguments, HeldIndex* held) {
  const IdArgs args = TRY(read_args<IdArgs>(arguments, "get_question"));
  return with_index(root, held, [&](index::Index& idx) { return question_of(idx.get({args.id}), args); });
}

Outcome list_libraries(const fs::path& root) {
  // Exactly one of `meta` and `error` gets filled. A library that cannot be read is still listed,
  // with its error text, and the call itself succeeds.
  library::LibraryEntry entry{utf8::to_valid_lossy(root.native()), std::nullopt, std::nullopt};
  if (auto meta = library::read_library(root)) entry.meta = std::move(*meta);
  else entry.error = meta.error().text();
  try {
    // The marker's own writer keeps file order; the tool's results sort keys.
    return json::array({json(nlohmann::ordered_json(entry))});
  } catch (const std::exception& e) {
    return fail(CodedError::colon("E-MCP-IO", std::string("序列化结果失败：") + e.what()));
  }
}

// Findings are the result and not a failure, whatever their severity; a text without findings
// gives an empty array.
Outcome lint_question(const json& arguments) {
  const auto args = TRY(read_args<LintQuestionArgs>(arguments, "lint_question"));
  json out = json::array();
  for (const Finding& f : lint::lint_snippet(args.source)) {
    out.push_back(json{{"rule", f.code}, {"level", severity_name(f.severity)}, {"line", f.line}, {"msg", f.message}});
  }
  return out;
}

}  // namespace

json schema_obj(json value) { return value.is_object() ? std::move(value) : json::object(); }

// The names here must equal those compared in `dispatch`, and the property keys those read by each
// tool's `read_value`. Nothing checks this at compile time.
std::vector<Tool> list() {
  std::vector<Tool> tools;
  tools.push_back(tool("search", "FTS5 全文搜索题库，返回匹配题目的完整正文（qid + raw tex）",
                       json{{"query", property("string", "全文检索关键词")},
                            {"subject", property("string", "按学科过滤（可选）")},
                            {"typeFilter", property("string", "按题型过滤，如「单选题」（可选）")},
                            {"limit", property("integer", "结果条数上限，默认 20，硬顶 100（可选）")}},
                       {"query"}));
  tools.push_back(tool("get_question", "按 id 取单题的完整正文（raw tex）", json{{"id", property("string", "题目 id")}},
                       {"id"}));
  tools.push_back(tool("list_libraries", "列出当前 MCP 会话绑定的题库（LORVIX_LIBRARY 环境变量指定的那一个）",
                       json::object(), {}));
  tools.push_back(tool("lint_question", "校验一段题目 tex 正文（不落盘），返回校验发现列表",
                       json{{"source", property("string", "题目 tex 正文")}}, {"source"}));
  tools.push_back(tool("compose_draft", "组卷草稿：把试卷计划渲染成 tex 源码（不落盘，不产 PDF）",
                       json{{"plan", property("object", "试卷计划（examId/name/subject/totalScore/variant/groups 等字段）")}},
                       {"plan"}));
  tools.push_back(tool("create_question", "新建一道题（强制 lint 通过；只允许新建，不允许 update/delete；id 撞库硬拒绝）",
                       json{{"source", property("string", "新题目的 tex 正文")}}, {"source"}));
  return tools;
}

Outcome search(const fs::path& root, const json& arguments, HeldIndex* held) {
  const SearchArgs args = TRY(read_args<SearchArgs>(arguments, "search"));
  // A limit of 500 becomes 100, an absent one 20, and 0 stays 0.
  const std::uint64_t limit = args.limit ? std::min(*args.limit, kSearchCap) : kSearchDefault;
  return with_index(root, held, [&](index::Index& idx) -> Outcome {
    std::vector<std::string> ids;
    if (args.subject) {
      auto found = idx.browse(browse_query(args, *args.subject, limit));
      if (!found) return fail(CodedError::colon("E-MCP-IO", "搜索失败：" + found.error().message));
      ids = std::move(*found);
    } else {
      auto subjects = idx.subjects();
      if (!subjects) return fail(CodedError::colon("E-MCP-IO", "获取学科列表失败：" + subjects.error().message));
      // Largest subjects first, each filling what the earlier ones left of the limit.
      std::uint64_t remaining = limit;
      // With a limit of 20, a first subject that yields 12 ids leaves 8 for the second; if that
      // one yields 8, the loop stops. At most `kSearchSubjects` subjects are visited, even when
      // the limit is not filled.
      for (std::size_t i = 0; i < subjects->size() && i < kSearchSubjects; ++i) {
        if (remaining == 0) break;
        auto found = idx.browse(browse_query(args, (*subjects)[i].name, remaining));
        if (!found) return fail(CodedError::colon("E-MCP-IO", "搜索失败：" + found.error().message));
        // The inner min keeps the unsigned count from wrapping below zero if a browse returned
        // more than was asked for.
        remaining -= std::min<std::uint64_t>(remaining, found->size());
        ids.insert(ids.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
      }
    }
    // Both branches above collect only ids; the full texts are fetched here in one call.
    auto rows = idx.get(ids);
    if (!rows) return fail(CodedError::colon("E-MCP-IO", "取题正文失败：" + rows.error().message));
    return rows_json(*rows);
  });
}

namespace {
// A held connection may be lent again while it still reads the index's file
// and holds no transaction.
bool still_fits(index::Index& idx) { return !idx.conn().file_moved() && !idx.conn().in_transaction(); }
}  // namespace

// Gives the pool both a way to open a connection and the test `still_fits`, which keeps a
// connection to a replaced index file from being lent again.
Result<HeldPool<index::Index>::Lease, index::Error> HeldIndex::take() {
  return pool_.take([&] { return index::Index::open(root_); }, still_fits);
}

// Passes no opener, so a caller that must not block never pays for opening the index.
std::optional<HeldPool<index::Index>::Lease> HeldIndex::take_idle() {
  return pool_.take_idle(still_fits);
}

// The outer optional says whether the question was settled here. Bad arguments are settled, as a
// failure, before any connection is taken; none means the caller has to repeat the call through
// `dispatch`.
std::optional<Outcome> get_question_now(const json& arguments, HeldIndex& held) {
  auto args = read_args<IdArgs>(arguments, "get_question");
  if (!args) return Outcome(fail(std::move(args).error()));
  auto lease = held.take_idle();
  if (!lease) return std::nullopt;
  // The inner lambda ends the life of `quick` as soon as the read is done, while the lease is
  // still held, so the guard is gone before the connection returns to the pool.
  auto rows = [&] {
    const auto quick = (*lease)->conn().no_wait();
    return (*lease)->get({args->id});
  }();
  // Only a busy index gives none. Other errors would not be cured by waiting and go to
  // `question_of` as failures.
  if (!rows && rows.error().busy()) return std::nullopt;
  return question_of(rows, *args);
}

// None means an unknown name, which differs from a tool that ran and failed. `held` reaches only
// `search` and `get_question`; `compose_draft` opens its own connection even when the caller keeps
// some.
std::optional<Outcome> dispatch(const fs::path& root, std::string_view name, const json* arguments,
                                HeldIndex* held) {
  const json& args = arguments ? *arguments : kEmptyObject;
  if (name == "search") return search(root, args, held);
  if (name == "get_question") return get_question(root, args, held);
  if (name == "list_libraries") return list_libraries(root);
  if (name == "lint_question") return lint_question(args);
  if (name == "compose_draft") return compose_draft(root, args);
  if (name == "create_question") return create_question(root, args);
  return std::nullopt;
}

}  // namespace lorvix::mcp::tools
