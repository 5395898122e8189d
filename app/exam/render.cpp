/*
 * Finds a question's source file through the index, and a template's layout by trying candidate
 * files in order. Both lookups keep "not there" apart from "there but failed", since only the
 * first may be passed over silently.
 */
#include "app/exam/render.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/exam/templates.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::exam::render {

Result<std::optional<fs::path>, CodedError> resolve_qid_src(index::Index& index, const fs::path& root,
                                                            std::string_view qid, bool allow_missing) {
  auto src = index.src_file_for_qid(qid);
  // A failed query is an error even when missing questions are allowed, because it does not show
  // that the question is missing.
  if (!src) return fail(CodedError::bracket("E-CMD-IO", fmt::format("查 qid {} 失败: {}", qid, src.error())));
  if (*src) return std::optional<fs::path>(root / **src);
  if (allow_missing) return std::optional<fs::path>{};
  return fail(
      CodedError::bracket("E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在(开启 allowMissing 可跳过)", qid)));
}

Result<LayoutWithScenario, CodedError> load_layout_config_with_scenario(const fs::path& root,
                                                                        const std::optional<fs::path>& resources,
                                                                        const std::optional<std::string>& name) {
  if (!name || *name == templates::kDefaultId) return LayoutWithScenario{};
  // The name becomes part of the candidate paths below, so it is checked first.
  TRY(validate_template_id(*name));
  std::vector<fs::path> candidates{user_layout_file(root, *name)};
  if (resources) candidates.push_back(resources_layout_file(*resources, *name));

  std::optional<CodedError> first_fault;
  for (const auto& path : candidates) {
    auto wire = templates::read_template_file(path);
    if (!wire) {
      // An absent file is normal and is not remembered. With a broken library file and no built-in
      // one, the library file's fault is reported, not "no template".
      if (wire.error().kind != templates::FileFault::Kind::NotFound && !first_fault)
        first_fault = std::move(wire).error().error;
      continue;
    }
    auto config = wire->to_config();
    if (!config) {
      if (!first_fault) first_fault = std::move(config).error();
      continue;
    }
    return LayoutWithScenario{std::move(*config), wire->scenario};
  }
  if (first_fault) return fail(std::move(*first_fault));
  std::string tried;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) tried += "\n  - ";
    // Paths may hold bytes that are not UTF-8, while the message needs valid text.
    tried += utf8::to_valid_lossy(candidates[i].string());
  }
  return fail(
      CodedError::bracket("E-CMD-NO-TEMPLATE", fmt::format("排版模板 '{}' 不存在,已查找:\n  - {}", *name, tried)));
}

}  // namespace lorvix::exam::render
