// The hook points through which plugins may rewrite a payload before the host
// acts on it. Commands call them through HookRunner, a managed state, so that
// they run the same whether or not a plugin runtime is installed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/plugin/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin {

// The hook points: the question save sends {"content", "qid"} and saves the
// answer's "content"; the approval of one import candidate sends {"tex"} and
// commits the answer's "tex"; the exam render sends {"examId", "groups"} and
// may take the answer's groups.
inline constexpr std::string_view kBeforeSave = "question.beforeSave";
inline constexpr std::string_view kImportAfterParse = "import.afterParse";
inline constexpr std::string_view kExportBeforeRender = "export.beforeRender";

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Runs the plugins of `hook` in order, each on the output of the one
  // before, and returns the final value (the payload itself when no plugin
  // declares the hook).
  virtual Result<nlohmann::json, Error> run_hooks(std::string_view hook, const std::filesystem::path& library,
                                           const nlohmann::json& payload) = 0;

  // run_hooks, then the string member `field` of the final object.
  Result<std::string, Error> run_hooks_extract_field(std::string_view hook, const std::filesystem::path& library,
                                              const nlohmann::json& payload, std::string_view field);
};

// The final payload's string member; a missing one is a trap.
Result<std::string, Error> extract_field(const nlohmann::json& payload, std::string_view field);

// No plugins: every hook hands the payload on unchanged.
class PassThroughHooks final : public HookRunner {
 public:
  Result<nlohmann::json, Error> run_hooks(std::string_view hook, const std::filesystem::path& library,
                                          const nlohmann::json& payload) override;
};

}  // namespace lorvix::plugin
