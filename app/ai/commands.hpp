// The AI area's commands of the interface: the key pages here, the settings,
// key, custom-provider and detection commands in their own files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/base/url_opener.hpp"
#include "app/commands/registry.hpp"
#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// The key page of an AI provider ident or OCR provider id (exact match);
// none for local servers, custom providers and anything else.
std::optional<std::string_view> key_page_url(std::string_view provider);

Result<void, AppError> open_provider_key_url(const std::string& provider, url_opener::State& opener);

}  // namespace lorvix::ai::commands

namespace lorvix::commands {

void register_ai_commands(Registry& registry);

}  // namespace lorvix::commands
