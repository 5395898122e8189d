/*
 * Turns a handout plan into a JSON record in the library's handouts folder, and copies a rendered
 * handout PDF out of the build cache. Composing runs in a fixed order: the plan is checked, its id
 * settled, and each referenced question looked up in the index before the handouts folder is
 * created. A plan with a bad id or an unknown question therefore stops before that folder or a
 * record is written. Both operations report expected failures as coded errors.
 */
#include "app/handout/compose.hpp"

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/io_error.hpp"
#include "app/exam/plan_error.hpp"
#include "app/handout/manifest.hpp"
#include "app/index/index.hpp"
#include "core/base/utf8.hpp"
#include "core/handout_plan.hpp"
#include "core/slug.hpp"

namespace lorvix::handout {

namespace {

constexpr std::string_view kIo = "E-CMD-IO";
constexpr std::string_view kParse = "E-CMD-PARSE";
constexpr std::size_t kSuffixDigits = 6;
// Shared by slug and suffix: "handout-" (8) + 55 + the second hyphen (1) = 64.
constexpr std::size_t kSlugBudget = 55;

std::string io_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

// Every referenced id in block order: each example's question, then its
// variations; each practice question.
std::vector<std::string_view> referenced_qids(const handout_plan::HandoutPlan& plan) {
  // The views point into the plan's own strings, so the plan must stay alive and unmoved while
  // they are used. Repeated ids are kept.
  std::vector<std::string_view> out;
  for (const auto& block : plan.blocks) {
    if (const auto* example = std::get_if<ExampleBlock>(&block)) {
      out.push_back(example->qid);
      for (const auto& qid : example->variation_qids) out.push_back(qid);
    } else if (const auto* practice = std::get_if<PracticeBlock>(&block)) {
      for (const auto& qid : practice->qids) out.push_back(qid);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const ComposedHandout& composed) {
  nlohmann::ordered_json j;
  j["documentId"] = composed.document_id;
  j["documentPath"] = composed.document_path;
  j["documentKind"] = "handout";
  j["updatedAt"] = composed.updated_at;
  return j;
}

// The JSON library finds this form by argument-dependent lookup when a ComposedHandout is
// converted.
void to_json(nlohmann::ordered_json& j, const ComposedHandout& composed) { j = to_json(composed); }

std::string generated_document_id(std::string_view title, std::uint64_t now) {
  std::string slug = slug::slug_ascii(title);
  if (slug.empty()) slug = "document";
  std::string suffix = slug::base36(now);
  // Keeps the low digits, the ones that change fastest: 36^6 is "1000000" and becomes "000000".
  if (suffix.size() > kSuffixDigits) suffix.erase(0, suffix.size() - kSuffixDigits);
  // Cannot underflow, as the suffix is at most 6 long by now; a full suffix leaves 49 for the
  // slug.
  const std::size_t keep = kSlugBudget - suffix.size();
  if (slug.size() > keep) slug.resize(keep);  // the slug is ASCII
  return fmt::format("handout-{}-{}", slug, suffix);
}

Result<ComposedHandout, CodedError> compose_handout_impl(const fs::path& root, HandoutPlanWire wire, std::int64_t now) {
  auto plan = TRY(as_coded(handout_plan::HandoutPlan::try_from(std::move(wire))));
  // A separate copy, since the plan is moved away before the id is last used.
  const std::string id = plan.document_id ? *plan.document_id
                                          : generated_document_id(plan.title, static_cast<std::uint64_t>(now));
  TRY(as_coded(validate_document_id(id)));
  plan.document_id = id;

  {
    auto index = index::Index::open(root);
    if (!index) return fail(index::coded(std::move(index).error().context("打开题库索引失败: "), kIo, CodedError::Form::bracket));
    for (const std::string_view qid : referenced_qids(plan)) {
      // Two layers: the outer result fails when the lookup itself fails, the inner one is empty
      // when the id is unknown.
      auto src = index->src_file_for_qid(qid);
      if (!src) return fail(CodedError::bracket(kIo, fmt::format("查 qid {} 失败: {}", qid, src.error())));
      if (!*src) return fail(CodedError::bracket("E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在", qid)));
    }
  }

  const fs::path dir = root / "handouts";
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return fail(CodedError::bracket(kIo, fmt::format("创建 handouts 目录 {} 失败: {}", dir.string(), io_text(ec))));

  const fs::path path = manifest_path(root, id);
  std::int64_t created_at = now;
  // An earlier record lends only its creation time: created at 100 and composed again at 250, it
  // keeps 100 and gets 250 as its update time. If it cannot be read or parsed, `now` serves for
  // both.
  if (auto previous = os::read_text(path)) {
    if (auto record = manifest_from_text(*previous)) created_at = record->created_at;
  }
  const HandoutManifest manifest{.plan = to_wire(std::move(plan)), .created_at = created_at, .updated_at = now};
  auto bytes = write_manifest(manifest);
  if (!bytes) return fail(CodedError::bracket(kParse, "序列化讲义记录失败: " + bytes.error()));
  // Measured on the serialized bytes before writing, so an oversized plan leaves an earlier record
  // untouched.
  if (bytes->size() > kMaxRecordBytes)
    return fail(CodedError::bracket(kParse, fmt::format("讲义记录超过 {} MiB 上限", kMaxRecordBytes >> 20)));
  if (auto written = os::atomic_write(path, *bytes); !written)
    return fail(CodedError::bracket(kIo, fmt::format("写讲义记录 {} 失败: {}", path.string(), written.error().message)));
  return ComposedHandout{.document_id = id, .document_path = "handouts/" + id + ".json", .updated_at = now};
}

Result<void, CodedError> copy_handout_pdf_impl(const fs::path& root, const fs::path& source, const fs::path& destination) {
  // fs::path gives ".pdf" and ".." no extension, as the rule wants.
  if (source.extension() != ".pdf" || destination.extension() != ".pdf")
    return fail(CodedError::bracket(kParse, "讲义 PDF 源和目标扩展名必须为 .pdf"));
  std::error_code ec;
  // Resolves links and "..", so the folder check below judges the real file; a source that does
  // not exist fails here.
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return fail(CodedError::bracket(kIo, "读取讲义 PDF 源失败: " + io_text(ec)));
  // Resolved as well, or a library reached through a link would not match the resolved source.
  const fs::path cache = fs::canonical(root / ".index" / "build", ec);
  if (ec) return fail(CodedError::bracket(kIo, "读取题库渲染缓存目录失败: " + io_text(ec)));
  // The name is taken after resolving: a link "a.pdf" to "notes.txt" passes the extension test
  // above but is refused here.
  const std::string name = canonical.filename().native();
  if (!asset_scope::is_within(canonical, cache) || !utf8::is_valid(name) || !name.starts_with("handout-") ||
      !name.ends_with(".pdf"))
    return fail(CodedError::bracket(kParse, "讲义 PDF 源必须是当前题库渲染缓存中的 handout-*.pdf"));
  if (auto copied = os::atomic_copy(canonical, destination); !copied)
    return fail(CodedError::bracket(kIo, "导出讲义 PDF 失败: " + copied.error().message));
  return {};
}

}  // namespace lorvix::handout
