#include "app/auth/deep_link_cmds.hpp"

#include "app/logging/log.hpp"

namespace lorvix::commands::deep_link_cmds {

void route_deep_link_urls(const AppHandle&, std::vector<url::Url> urls) {
  for (const auto& u : urls)
    log::info("lorvix_local_lib::deep_link", "[deep_link] 收到深度链接", {{"url", u.href}});
}

}  // namespace lorvix::commands::deep_link_cmds
