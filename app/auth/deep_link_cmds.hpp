// Where deep links of the application's scheme go. Until the account
// services are built, every URL is only logged.
#pragma once

#include <vector>

#include "app/commands/registry.hpp"
#include "core/base/url.hpp"

namespace lorvix::commands::deep_link_cmds {

// Routes the URLs, in the order received; reports its own failures. Any thread.
void route_deep_link_urls(const AppHandle& app, std::vector<url::Url> urls);

}  // namespace lorvix::commands::deep_link_cmds
