// The command bridge between a page and the backend, apart from how its
// messages travel: the call a page sends, who may call what (application
// commands from the main window's own document only; the shell's own
// commands by the grants of the access authority), the reply envelope and
// the script that hands events to a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/registry.hpp"
#include "app/config/access_authority.hpp"
#include "app/shell/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell::bridge {

// The script message handler of the pages, and the same-origin path of the
// fetch route (large bodies, byte replies).
inline constexpr std::string_view kHandlerName = "lorvix";
inline constexpr std::string_view kIpcPath = "/__lorvix_ipc__/";
inline constexpr std::string_view kKeyHeader = "Lorvix-Key";
inline constexpr std::string_view kCommandHeader = "Lorvix-Command";
// Byte replies above this go by fetch; below it as base64 in the envelope.
inline constexpr std::size_t kLargeReply = 65536;
inline constexpr std::string_view kShellPrefix = "plugin:";

struct Call {
  std::string key;
  std::string command;
  commands::Payload payload;
};

// {"key", "cmd", "args"} or {"key", "cmd", "bytes": base64}. The error
// (bad_message) says what is wrong; such a message is dropped.
Result<Call, Error> parse_message(std::string_view text);

// Where the document that calls comes from.
enum class Origin : std::uint8_t {
  App,     // our own origin, lorvix-app://localhost
  Local,   // another scheme the application registers (plugin panels, web import)
  Remote,  // anything else
};
Origin origin_of(std::string_view document_url);

struct Caller {
  std::string window;  // the label the shell knows, never one the page sends
  Origin origin = Origin::Remote;
  std::string url;     // the document's address
};

struct Route {
  enum class Kind : std::uint8_t { Application, Shell, Refused };
  Kind kind = Kind::Refused;
  const config::CommandGrant* grant = nullptr;  // Shell: the grant that allows it
  std::string refusal;                          // Refused: the rejection text
};

// Application commands only from the main window's own document; the
// shell's commands by their grants; everything else refused.
Route route(const config::AccessAuthority& access, std::string_view command, const Caller& caller);

// A reply as the transport returns it: {"ok": value}, {"err": value} or
// {"bytes": base64}. A byte reply larger than kLargeReply is left in `bytes`
// for the fetch route, and the text is empty.
struct Encoded {
  std::string text;
  std::optional<std::vector<std::uint8_t>> bytes;
};
Encoded encode_reply(Result<commands::Reply, commands::Failure> reply);
std::string error_envelope(const nlohmann::json& value);
std::string fetch_envelope(std::string_view token);

// One event for a page: its payload already as JSON text.
struct PageEvent {
  std::string event;
  std::string payload_json;
  std::optional<std::string> source;  // the emitting window; none for the backend
};
// The one script that hands a batch of events to a page.
std::string delivery_script(std::string_view key, const std::vector<PageEvent>& batch);

// JSON text that never fails: invalid UTF-8 is replaced.
std::string dump(const nlohmann::json& value);
std::string dump(const commands::Reply& value);

}  // namespace lorvix::shell::bridge
