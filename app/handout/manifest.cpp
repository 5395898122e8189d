/*
 * Turns handout records into JSON text and back, and loads a stored plan by its id. Loading checks
 * in a fixed order: the id, the file size, the text, the strict JSON, the conversion to a plan,
 * the id match, then the plan's own rules. The first failing step ends it, with E-CMD-IO for file
 * access and E-CMD-PARSE for a bad id or bad content. Nothing here writes a file; write_manifest
 * only returns text.
 */
#include "app/handout/manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/base/os/file.hpp"
#include "app/base/os/io_error.hpp"
#include "app/exam/plan_error.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::handout {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. `from`
  // must not be empty, since that matches at every position.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutManifest& out) {
  json_strict::ObjectReader r(v, "struct HandoutManifest");
  r.required("plan", out.plan);
  r.required("createdAt", out.created_at);
  r.required("updatedAt", out.updated_at);
  return r.finish();
}

Result<HandoutManifest> manifest_from_text(std::string_view text) {
  return as_text(json_strict::read<HandoutManifest>(text));
}

Result<std::string> write_manifest(const HandoutManifest& manifest) {
  // ordered_json keeps insertion order, which fixes the key order of the record.
  nlohmann::ordered_json j;
  j["plan"] = to_json(manifest.plan);
  j["createdAt"] = manifest.created_at;
  j["updatedAt"] = manifest.updated_at;
  // dump throws on a string that is not valid UTF-8; here that becomes an ordinary failure.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

fs::path manifest_path(const fs::path& root, std::string_view document_id) {
  return root / "handouts" / (std::string(document_id) + ".json");
}

HandoutPlanWire to_wire(handout_plan::HandoutPlan plan) {
  return HandoutPlanWire{.document_kind = "handout",
                         .document_id = std::move(plan.document_id),
                         .title = std::move(plan.title),
                         .subject = std::move(plan.subject),
                         .answer_display = plan.answer_display,
                         .show_source = plan.show_source,
                         .show_difficulty = plan.show_difficulty,
                         .blocks = std::move(plan.blocks)};
}

Result<void, exam::PlanError> validate_document_id(std::string_view document_id) {
  if (auto ok = exam_plan::validate_id(document_id); !ok) {
    ok.error().detail = replace_all(std::move(ok.error().detail), "exam_id", "document_id");
    return fail(std::move(ok).error());
  }
  return {};
}

Result<HandoutPlanWire, CodedError> load_handout_impl(const fs::path& root, std::string_view document_id) {
  // Runs before the path is built, since manifest_path takes the id as it is.
  TRY(as_coded(validate_document_id(document_id)));
  const fs::path path = manifest_path(root, document_id);
  const auto read_failed = [&](std::string_view error) {
    return CodedError::bracket("E-CMD-IO", fmt::format("读取讲义记录 {} 失败: {}", path.string(), error));
  };
  const auto parse_failed = [](std::string detail) { return CodedError::bracket("E-CMD-PARSE", std::move(detail)); };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(read_failed(os::IoError::from_code(std::error_code(errno, std::system_category())).message));
  // Checked before reading, so an oversized file is not loaded. Exactly 2097152 bytes still
  // passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return fail(parse_failed(fmt::format("讲义记录过大: {}", path.string())));
  auto text = os::read_text(path);
  if (!text) return fail(read_failed(text.error().message));
  auto manifest = manifest_from_text(*text);
  if (!manifest) return fail(parse_failed(fmt::format("解析讲义记录 {} 失败: {}", path.string(), manifest.error())));
  auto plan = TRY(as_coded(handout_plan::HandoutPlan::try_from(std::move(manifest->plan))));
  // A record without an id fails just like one stored under another id's name.
  if (!plan.document_id || *plan.document_id != document_id)
    return fail(parse_failed(fmt::format("讲义记录 id 与文件名不一致: {}", path.string())));
  // try_from lets some breaches through, such as heading level 3. validate finds these, and all
  // the problems it returns are joined into one message.
  if (const auto problems = plan.validate(); !problems.empty())
    return fail(parse_failed(fmt::format("{}", fmt::join(problems, "; "))));
  return to_wire(std::move(plan));
}

}  // namespace lorvix::handout
