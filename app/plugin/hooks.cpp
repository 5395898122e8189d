// The hook runner used while no plugin runtime is installed.
#include "app/plugin/hooks.hpp"

#include <fmt/format.h>

namespace lorvix::plugin {

Result<std::string, Error> extract_field(const nlohmann::json& payload, std::string_view field) {
  // A payload that is no object, a missing member and a member of another type end in the same
  // trap: {"tex": 5} asked for "tex" fails like {}. An empty string counts as present.
  if (payload.is_object()) {
    auto it = payload.find(std::string(field));
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(Error::trap(fmt::format("插件返回值缺少 {} 字段", field)));
}

Result<std::string, Error> HookRunner::run_hooks_extract_field(std::string_view hook,
                                                               const std::filesystem::path& library,
                                                               const nlohmann::json& payload, std::string_view field) {
  // A failed run leaves here with its own error, before the field is looked at.
  const nlohmann::json out = TRY(run_hooks(hook, library, payload));
  return extract_field(out, field);
}

Result<nlohmann::json, Error> PassThroughHooks::run_hooks(std::string_view, const std::filesystem::path&,
                                                          const nlohmann::json& payload) {
  // The result is a copy, independent of the caller's payload.
  return payload;
}

}  // namespace lorvix::plugin
