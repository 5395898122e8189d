/*
 * Turns a request path into a file's bytes or a bare status. The handler splits the path into
 * plugin id and file, asks the registry whether that plugin has a panel to show, resolves the file
 * on disk and checks where it really lies before reading it. The first check that fails picks the
 * status. The other functions keep no state and build parts of the answer.
 */
#include "app/plugin_host/panel_protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/plugin_host/commands.hpp"
#include "app/storage/sync.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::plugin::panel_protocol {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last "." of a file name; none when there is no ".", the
// only "." leads the name, or the name is "..".
std::string extension_of(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::string media_type(std::string_view name) {
  const std::string ext = extension_of(name);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "ico") return "image/x-icon";
  return std::string(media_classify::guess_mime(ext));
}

}  // namespace

Response empty_response(int status) { return Response{.status = status, .headers = {}, .body = {}}; }

std::string content_security_policy(std::string_view id) {
  // The closing slash matters: a policy source whose path ends in one covers everything below it,
  // while without it just that exact path would match.
  const std::string o1 = fmt::format("{}://{}/{}/", commands::kPanelScheme, commands::kPanelHost, id);
  const std::string o2 = fmt::format("http://{}.{}/{}/", commands::kPanelScheme, commands::kPanelHost, id);
  return fmt::format(
      "default-src 'none'; script-src {0} {1}; style-src {0} {1} 'unsafe-inline'; img-src {0} {1} data:; "
      "font-src {0} {1} data:; connect-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'",
      o1, o2);
}

Response handler(PluginState& state, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes alone were dropped, so "/p//etc/hosts" gives id "p" and rel "/etc/hosts", left
  // for the path check to refuse.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return empty_response(400);
  const std::string_view id = path.substr(0, slash);
  const std::string_view rel = path.substr(slash + 1);
  if (id.empty() || rel.empty()) return empty_response(400);

  // The path's form is judged before this, so "/p" gives 400 in either mode. A plugin that is
  // unknown, disabled or without a panel gets the same 404 as the mode being off.
  if (!state.dev_mode.load(std::memory_order_relaxed)) return empty_response(404);
  auto entry = state.entry(id);
  if (!entry || !entry->enabled || !entry->manifest.panel) return empty_response(404);

  auto joined = sync::validate_lib_rel(entry->install_dir, rel);
  if (!joined) return empty_response(403);
  std::error_code ec;
  // Both sides have their links resolved before they are compared; on unresolved paths a link
  // inside the folder could lead out of it unnoticed.
  const fs::path dir = fs::canonical(entry->install_dir, ec);
  if (ec) return empty_response(404);
  const fs::path file = fs::canonical(*joined, ec);
  if (ec) return empty_response(404);
  if (!asset_scope::is_within(file, dir)) return empty_response(403);

  // Taken from the resolved file, so a link "notes.txt" onto "kv.sqlite" is refused under its
  // target's name, and the media type follows the target too.
  const std::string name = file.filename().string();
  if (utf8::is_valid(name) && std::find(std::begin(commands::kDataFiles), std::end(commands::kDataFiles), name) !=
                               std::end(commands::kDataFiles))
    return empty_response(403);

  auto bytes = os::read_regular_file(file);
  if (!bytes) return empty_response(404);
  return Response{.status = 200,
                  .headers = {{"Content-Type", media_type(name)},
                              {"Content-Security-Policy", content_security_policy(id)}},
                  .body = std::move(*bytes)};
}

}  // namespace lorvix::plugin::panel_protocol
