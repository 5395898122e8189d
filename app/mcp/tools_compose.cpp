// compose_draft: an exam plan rendered to the paper's LaTeX source; nothing
// is written and no PDF is made.
#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/exam/render.hpp"
#include "app/index/index.hpp"
#include "app/mcp/tools.hpp"
#include "core/exam_plan.hpp"
#include "core/exam_template.hpp"
#include "core/exam_wire.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"

namespace lorvix::mcp::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns the wire form of an exam plan into LaTeX source and returns it with the exam id. The plan
// is converted, its question ids are looked up in the index, and only then are the layout loaded
// and the text rendered, so a bad plan or a missing question ends the call early. The first
// failure is the one reported.
struct ComposeDraftArgs {
  exam::ExamPlanWire plan;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, ComposeDraftArgs& out) {
  json_strict::ObjectReader r(v, "struct ComposeDraftArgs");
  r.required("plan", out.plan);
  return r.finish();
}

struct Draft {
  std::string exam_id;
  std::string tex;
};
// nlohmann finds this overload by the argument's type when the one-argument `to_json` template
// converts a `Draft`.
void to_json(json& j, const Draft& d) { j = json{{"examId", d.exam_id}, {"tex", d.tex}}; }

}  // namespace

Outcome compose_draft(const fs::path& root, const json& arguments) {
  const auto resources = exam_zh_resources_dir_standalone();
  auto args = TRY(read_args<ComposeDraftArgs>(arguments, "compose_draft"));
  auto plan = exam_plan::ExamPlan::try_from(std::move(args.plan));
  if (!plan) return fail(CodedError::colon("E-MCP-ARGS", "plan 转换失败：" + plan.error().text()));
  // An id given in the plan is kept. Without one a new id is issued on each call, so the same plan
  // sent twice gives drafts with different ids.
  const std::string exam_id = plan->exam_id ? *plan->exam_id : ulid::issue(false);
  const std::uint64_t now = os::now_secs();

  auto idx = index::Index::open(root);
  if (!idx) return fail(index::coded(std::move(idx).error().context("打开题库索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
  for (const auto& group : plan->groups) {
    for (const auto& item : group.items) {
      auto src = idx->src_file_for_qid(item.qid);
      if (!src) return fail(CodedError::bracket("E-CMD-IO", fmt::format("查 qid {} 失败: {}", item.qid, src.error())));
      // `allow_missing` excuses only a question the index does not know; a lookup that fails ends
      // the call either way.
      if (!*src && !plan->allow_missing) {
        return fail(CodedError::bracket("E-CMD-MISSING-QID",
                                        fmt::format("qid {} 在题库中不存在(开启 allowMissing 可跳过)", item.qid)));
      }
    }
  }
  const std::string created_at = time::format_rfc3339_utc(now);
  // `resources` may be none here, since a failed folder lookup does not end the call by itself.
  auto layout = TRY(exam::render::load_layout_config_with_scenario(root, resources, plan->template_id));
  const std::string preamble = exam_template::render_preamble(layout.config);
  return to_json(Draft{exam_id, exam_plan::render_exam_source_with_title_preset(*plan, preamble, created_at, "standard")});
}

}  // namespace lorvix::mcp::tools
