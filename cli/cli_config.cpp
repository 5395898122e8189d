// The tool's configuration locations and its settings file.
#include "cli/cli_config.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cli_config {
namespace fs = std::filesystem;
namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The per-user configuration folder; a relative XDG_CONFIG_HOME is ignored.
std::optional<fs::path> user_config_home() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  if (auto home = env_text("HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

}  // namespace

fs::path app_config_dir() {
  if (auto dir = env_text("LORVIX_APP_CONFIG_DIR"); dir && !utf8::trim(*dir).empty()) {
    return fs::path(*dir);
  }
  if (auto base = user_config_home()) return *base / app_config::kIdentifier;
  return fs::path(".") / app_config::kIdentifier;
}

fs::path config_path() {
  if (auto base = user_config_home()) return *base / "lorvix" / "cli-config.json";
  return fs::path(".") / "cli-config.json";
}

Config load() {
  auto read = os::read_regular_file(config_path());
  if (!read) return {};
  const std::string text = std::move(*read);
  // The reader takes JSON text only; a byte-order mark is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  Config config;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return {};
    config.emplace(key, value.get<std::string>());
  }
  return config;
}

std::string serialise(const Config& config) {
  // nlohmann's pretty form is exactly ours: "{}" when empty, else one member a line.
  return nlohmann::json(config).dump(2);
}

cli::CliResult<> save(const Config& config) {
  using cli::Error;
  const fs::path path = config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::of(Error::Kind::config_dir, ec.message()));
  }
  std::string text;
  try {
    text = serialise(config);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::of(Error::Kind::config_text, e.what()));
  }
  // Readers and a crash see the old file or the new one, never half of it.
  if (auto written = os::atomic_write(path, text); !written) {
    return fail(Error::of(Error::Kind::config_write, written.error().code.message()));
  }
  return {};
}

}  // namespace lorvix::cli_config
