/*
 * Keeps the chosen render engine in one process-wide cell and reads or writes its JSON file.
 * ensure_loaded() fills the cell from the file at most once, while store_set_value() puts in a
 * value chosen at run time; the flag g_loaded decides between them. persist() only writes the
 * file, so a caller that changes the setting calls it first and store_set_value() after it
 * succeeds.
 */
#include "app/render/render_settings.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/storage/settings_file.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::render_settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "lorvix::render_settings";

// Set once the file was consulted or a value set; never reset (except by tests).
std::atomic<bool> g_loaded{false};

struct SettingsFile {
  std::string engine;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, SettingsFile& out) {
  json_strict::ObjectReader r(v, "struct SettingsFile");
  // Accepts any string here; the spelling is checked later by parse_engine, so an unknown engine
  // gets its own warning.
  r.required("engine", out.engine);
  return r.finish();
}

RenderEngine value_from_file(const fs::path& file) {
  auto parsed = settings_file::read_tolerant<SettingsFile>("render_settings", file);
  if (!parsed) return RenderEngine::Typst;
  if (auto engine = parse_engine(parsed->engine)) return *engine;
  log::warn(kLogTarget, fmt::format("[render_settings] {} 含未知引擎 {}，用默认 typst", file.string(),
                                    debug_text::quoted(parsed->engine)));
  return RenderEngine::Typst;
}

}  // namespace

std::string_view engine_text(RenderEngine engine) {
  return engine == RenderEngine::XeLaTeX ? "xelatex" : "typst";
}

std::optional<RenderEngine> parse_engine(std::string_view text) {
  if (text == "typst") return RenderEngine::Typst;
  if (text == "xelatex") return RenderEngine::XeLaTeX;
  return std::nullopt;
}

EngineCell& cell() {
  static EngineCell c;
  return c;
}

void ensure_loaded(const fs::path& config_dir) {
  if (g_loaded.load(std::memory_order_acquire)) return;
  // Read before the lock is taken, so readers are not held up by disk access. Two threads may both
  // read the file; the exchange below lets one of them store.
  RenderEngine value = value_from_file(config_dir / kFileName);
  auto& c = cell();
  std::unique_lock lock(c.mutex);
  // Only the first to get here stores; a set that came first has already
  // raised the flag, so its value stays.
  if (!g_loaded.exchange(true)) c.engine = value;
}

RenderEngine current() {
  auto& c = cell();
  std::shared_lock lock(c.mutex);
  return c.engine;
}

os::IoResult<> persist(RenderEngine engine, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(os::IoError::from_code(ec));
  // Doubled braces are fmt's escape: Typst gives {"engine":"typst"} with no newline. The engine
  // texts hold no character that JSON would need escaped.
  return os::atomic_write(file, fmt::format("{{\"engine\":\"{}\"}}", engine_text(engine)));
}

void store_set_value(RenderEngine engine) {
  // Raised before the cell is written: a load still reading the file then finds the flag up and
  // drops its value. Raised after the unlock, it would leave a gap in which that load could
  // overwrite the new engine.
  g_loaded.store(true);
  auto& c = cell();
  std::unique_lock lock(c.mutex);
  c.engine = engine;
}

void reset_for_tests() {
  auto& c = cell();
  std::unique_lock lock(c.mutex);
  c.engine = RenderEngine::Typst;
  g_loaded.store(false);
}

void to_json(nlohmann::ordered_json& j, const EngineSetting& setting) {
  j = nlohmann::ordered_json{{"engine", engine_text(setting.engine)}};
}

}  // namespace lorvix::render_settings
