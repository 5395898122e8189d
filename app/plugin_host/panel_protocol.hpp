// The "plugin-panel" scheme: a plugin's panel files, served from its install
// folder to the web view while developer mode is on, under a security policy
// that confines the page to its own plugin's files. Refusals are bare status
// codes, never texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/plugin/state.hpp"

namespace lorvix::plugin::panel_protocol {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

Response empty_response(int status);

// The "Content-Security-Policy" of a panel page of plugin `id`.
std::string content_security_policy(std::string_view id);

// `path`: the request URI's path as sent (percent-encoded, no query).
Response handler(PluginState& state, std::string_view path);

}  // namespace lorvix::plugin::panel_protocol
