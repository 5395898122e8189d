// The process-wide choice of render engine: Typst (the default) or XeLaTeX,
// kept in memory behind a read-write lock and persisted as
// render-settings.json in the application configuration directory. The file
// is consulted once per process; a value set before that load finishes wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/os/io_error.hpp"

namespace lorvix::commands { class Registry; }

namespace lorvix::render_settings {

enum class RenderEngine : std::uint8_t { Typst, XeLaTeX };

inline constexpr std::string_view kFileName = "render-settings.json";

// "typst" / "xelatex".
std::string_view engine_text(RenderEngine engine);
// Exactly "typst" or "xelatex"; anything else is none.
std::optional<RenderEngine> parse_engine(std::string_view text);

// The cell: one engine behind a read-write lock, Typst until loaded or set.
struct EngineCell {
  std::shared_mutex mutex;
  RenderEngine engine = RenderEngine::Typst;  // guarded by mutex
};
EngineCell& cell();

// Loads `<dir>/render-settings.json` once per process; never fails (problems
// are logged as warnings and Typst stays).
void ensure_loaded(const std::filesystem::path& config_dir);

// The settings commands' reply: {"engine": "typst" | "xelatex"}.
struct EngineSetting {
  RenderEngine engine = RenderEngine::Typst;
};
void to_json(nlohmann::ordered_json& j, const EngineSetting& setting);

// The engine in force; does not load the file.
RenderEngine current();

// Creates the file's folder and writes `{"engine":"…"}` atomically.
os::IoResult<> persist(RenderEngine engine, const std::filesystem::path& file);

// Stores a value that was just written (the load will leave it alone).
void store_set_value(RenderEngine engine);

// Tests only: back to "not loaded, Typst".
void reset_for_tests();

}  // namespace lorvix::render_settings

namespace lorvix::commands {
// The render area's commands: render_settings_get, render_settings_set,
// check_toolchain, render_rich_block, render_concurrency_limit.
void register_render_commands(Registry& registry);
}  // namespace lorvix::commands
