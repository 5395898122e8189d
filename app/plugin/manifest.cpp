/*
 * Reads a plugin manifest from JSON text, checks it, and writes one back. parse_manifest() has the
 * strict reader fill the structs through the read_value overloads, then applies the rules that the
 * field types can't express: id characters, at least one capability, relative paths, known
 * permissions. write_manifest() goes the other way through the to_json overloads and checks
 * nothing.
 */
#include "app/plugin/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lorvix::plugin::manifest {

namespace {

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// all_of is true for an empty range, so the empty id needs its own test.
bool valid_id(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), id_char); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const BackendSpec& b) {
  j = nlohmann::ordered_json{{"wasm", b.wasm}, {"hooks", b.hooks}};
}

void to_json(nlohmann::ordered_json& j, const PanelSpec& p) {
  // An absent icon is written as null, as are an absent backend and panel below, so the set of
  // keys does not vary.
  j = nlohmann::ordered_json{{"entry", p.entry}, {"title", p.title}, {"icon", nullptr}};
  if (p.icon) j["icon"] = *p.icon;
}

void to_json(nlohmann::ordered_json& j, const Manifest& m) {
  j = nlohmann::ordered_json{{"id", m.id},
                             {"name", m.name},
                             {"version", m.version},
                             {"minAppVersion", m.min_app_version},
                             {"author", m.author},
                             {"description", m.description},
                             {"backend", nullptr},
                             {"panel", nullptr},
                             {"permissions", m.permissions}};
  if (m.backend) j["backend"] = *m.backend;
  if (m.panel) j["panel"] = *m.panel;
}

std::string write_manifest(const Manifest& m) { return nlohmann::ordered_json(m).dump(); }

Result<void> read_value(const json_strict::Value& v, BackendSpec& out) {
  json_strict::ObjectReader r(v, "struct BackendSpec");
  // The single reads are not checked here; finish() delivers the outcome, so it must come last.
  r.required("wasm", out.wasm);
  r.optional("hooks", out.hooks);
  return r.finish();
}

Result<void> read_value(const json_strict::Value& v, PanelSpec& out) {
  json_strict::ObjectReader r(v, "struct PanelSpec");
  r.required("entry", out.entry);
  r.required("title", out.title);
  r.optional("icon", out.icon);
  return r.finish();
}

Result<void> read_value(const json_strict::Value& v, Manifest& out) {
  json_strict::ObjectReader r(v, "struct Manifest");
  r.required("id", out.id);
  r.required("name", out.name);
  r.required("version", out.version);
  r.required("minAppVersion", out.min_app_version);
  r.required("author", out.author);
  r.required("description", out.description);
  r.optional("backend", out.backend);
  r.optional("panel", out.panel);
  r.optional("permissions", out.permissions);
  return r.finish();
}

Result<void, Error> check_plugin_id(std::string_view id) {
  if (valid_id(id)) return {};
  return fail(Error::plain(fmt::format("非法 id（仅允许小写字母/数字/连字符）：{}", id)));
}

Result<void, Error> validate_rel_path(std::string_view label, std::string_view path) {
  bool bad = path.empty() || path.find('\0') != std::string_view::npos || path.starts_with('/');
  // Compares whole parts between slashes: in "a/../b" the second pass has start 2 and end 4 and
  // finds "..", while "a..b" is one part and passes. Without the min(), the last part would leave
  // end at npos, end + 1 would wrap to 0 and the loop would start over.
  for (std::size_t start = 0; !bad && start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    bad = path.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (!bad) return {};
  return fail(Error::manifest(fmt::format("{} 必须是不含 .. 的相对路径：{}", label, path)));
}

Result<Manifest, Error> parse_manifest(std::string_view text) {
  auto parsed = json_strict::read<Manifest>(text);
  if (!parsed) return fail(Error::manifest("manifest.json 解析失败：" + parsed.error()));
  Manifest& m = *parsed;
  // Comes before the other rules because their messages may quote the id.
  if (!valid_id(m.id)) return fail(Error::manifest("插件 id 非法（仅允许小写字母/数字/连字符）：" + m.id));
  if (!m.backend && !m.panel)
    return fail(Error::manifest(fmt::format("插件 {} 必须至少声明 backend 或 panel 中的一种能力", m.id)));
  if (m.backend) TRY(validate_rel_path("backend.wasm", m.backend->wasm));
  if (m.panel) TRY(validate_rel_path("panel.entry", m.panel->entry));
  for (const auto& p : m.permissions) {
    if (std::find(std::begin(kPermissions), std::end(kPermissions), p) == std::end(kPermissions))
      return fail(Error::manifest(
          fmt::format("插件 {} 声明了未知权限 {}（合法值：{}）", m.id, p, fmt::join(kPermissions, "/"))));
  }
  // `m` refers into `parsed`, so nothing may read it after this move.
  return std::move(*parsed);
}

}  // namespace lorvix::plugin::manifest
