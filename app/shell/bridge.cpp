/*
 * Turns a page's message into a Call, decides whether the caller may make it, and turns the result
 * back into text for the page. A message passes parse_message, then route with the origin that
 * origin_of derived from the document's address, and the reply ends in encode_reply. Events go the
 * other way, through delivery_script. The functions keep no state, and values that come from
 * outside are quoted by dump before they are put into an envelope or script.
 */
#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::shell::bridge {

using nlohmann::json;

Result<Call, Error> parse_message(std::string_view text) {
  // Text that cannot be parsed within the bounds comes back as a discarded value, so no exception
  // has to be caught here.
  json j = json_strict::parse_bounded(text);
  if (j.is_discarded() || !j.is_object()) return fail(Error{"the message is not a JSON object"});
  auto key = j.find("key");
  auto cmd = j.find("cmd");
  if (key == j.end() || !key->is_string()) return fail(Error{"the message has no key"});
  if (cmd == j.end() || !cmd->is_string()) return fail(Error{"the message names no command"});
  // The payload starts as an empty object, so a call without arguments still carries JSON that a
  // command can read.
  Call call{key->get<std::string>(), cmd->get<std::string>(), json::object()};
  // When a message has both members, "bytes" wins and "args" is ignored.
  if (auto bytes = j.find("bytes"); bytes != j.end()) {
    if (!bytes->is_string()) return fail(Error{"the bytes are not base64 text"});
    auto raw = base64::decode(bytes->get_ref<const std::string&>());
    if (!raw) return fail(Error{"the bytes are not base64 text"});
    call.payload = commands::RawBytes{std::vector<std::uint8_t>(raw->begin(), raw->end())};
  } else if (auto args = j.find("args"); args != j.end()) {
    call.payload = std::move(*args);
  }
  return call;
}

Origin origin_of(std::string_view url) {
  if (url.starts_with("lorvix-app://localhost/")) return Origin::App;
  // The other schemes the application registers; their pages are local but
  // are not the interface.
  for (std::string_view scheme : {"lorvix-app:", "plugin-panel:", "import-web:"})
    if (url.starts_with(scheme)) return Origin::Local;
  return Origin::Remote;
}

Route route(const config::AccessAuthority& access, std::string_view command, const Caller& caller) {
  if (command.starts_with(kShellPrefix)) {
    // Grants know two kinds of origin only, so App and Local both count as Local.
    const config::CallOrigin origin{
        caller.origin == Origin::Remote ? config::OriginKind::Remote : config::OriginKind::Local, caller.url};
    if (const config::CommandGrant* grant = access.check(command, caller.window, caller.window, origin))
      return Route{Route::Kind::Shell, grant, {}};
    return Route{Route::Kind::Refused, nullptr,
                 fmt::format("{} not allowed on window {}: no grant allows it", command, caller.window)};
  }
  // Application commands have no grants: only the interface itself may call them.
  if (caller.window == "main" && caller.origin == Origin::App) return Route{Route::Kind::Application, nullptr, {}};
  return Route{Route::Kind::Refused, nullptr,
               fmt::format("{} not allowed on window {}: application commands come only from the main window's "
                           "own pages",
                           command, caller.window)};
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const commands::Reply& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_envelope(const json& value) { return "{\"err\":" + dump(value) + "}"; }

std::string fetch_envelope(std::string_view token) { return "{\"fetch\":" + dump(json(std::string(token))) + "}"; }

Encoded encode_reply(Result<commands::Reply, commands::Failure> reply) {
  if (!reply) return Encoded{error_envelope(reply.error().payload()), std::nullopt};
  if (reply->is_binary()) {
    auto& bytes = reply->get_binary();
    // The limit itself still travels as base64: 65536 bytes are encoded, 65537 are moved out for
    // the fetch route.
    if (bytes.size() > kLargeReply) return Encoded{{}, std::vector<std::uint8_t>(std::move(bytes))};
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Encoded{"{\"bytes\":\"" + base64::encode(raw) + "\"}", std::nullopt};
  }
  return Encoded{"{\"ok\":" + dump(*reply) + "}", std::nullopt};
}

std::string delivery_script(std::string_view key, const std::vector<PageEvent>& batch) {
  std::string s = "window.__LORVIX_DELIVER__(" + dump(json(std::string(key))) + ",[";
  bool first = true;
  for (const auto& e : batch) {
    if (!first) s += ',';
    first = false;
    // The payload is inserted as it stands, so it must be complete JSON text; an empty string
    // would break the script for the whole batch.
    s += "{\"event\":" + dump(json(e.event)) + ",\"payload\":" + e.payload_json + ",\"source\":" +
         (e.source ? dump(json(*e.source)) : std::string("null")) + "}";
  }
  s += "]);";
  return s;
}

}  // namespace lorvix::shell::bridge
