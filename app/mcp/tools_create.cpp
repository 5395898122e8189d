// create_question: a new question committed into the library through the
// import commit, which never replaces a file.
#include "app/import/commands.hpp"
#include "app/index/index.hpp"
#include "app/mcp/tools.hpp"

namespace lorvix::mcp::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct CreateQuestionArgs {
  std::string source;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, CreateQuestionArgs& out) {
  json_strict::ObjectReader r(v, "struct CreateQuestionArgs");
  r.required("source", out.source);
  return r.finish();
}

struct Created {
  std::string file;
  std::string qid;
};
void to_json(json& j, const Created& c) { j = json{{"file", c.file}, {"qid", c.qid}}; }

}  // namespace

Outcome create_question(const fs::path& root, const json& arguments) {
  const auto args = TRY(read_args<CreateQuestionArgs>(arguments, "create_question"));
  auto idx = index::Index::open(root);
  if (!idx) return fail(index::coded(std::move(idx).error().context("打开题库索引失败："), "E-MCP-IO"));
  // Never replaces: an id already in the library is refused, not reassigned.
  auto committed = TRY(import::commands::commit_new_question_impl(root, args.source, *idx, false));
  return to_json(Created{committed.file, committed.qid});
}

}  // namespace lorvix::mcp::tools
