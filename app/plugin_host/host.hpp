// The seven host functions of a plugin: read, search and save questions of
// one library, fetch a web resource, read and write the plugin's own
// key-value store, append to its own log. Each is a thin wrapper round a
// guarded operation (the `_checked` ones, which the panel calls too): the
// call's time budget first, then the permission, then the work. A failure
// reaches the plugin's call as its text.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin/error.hpp"
#include "app/plugin/library_access.hpp"
#include "app/plugin_host/wasm_engine.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::host {

// Host functions may run this long after the budget's start instant.
inline constexpr std::chrono::seconds kHostBudget{30};
inline constexpr std::size_t kMaxKvValue = 1048576;
// Keys are names, not data: far below a value's limit.
inline constexpr std::size_t kMaxKvKey = 65536;
inline constexpr std::uintmax_t kMaxKvFile = 20971520;
inline constexpr std::uintmax_t kLogRotateAt = 5242880;
inline constexpr std::size_t kMaxLogMessage = 4096;

// What the host functions use beyond their context, shared by every plugin
// of one runtime: the library access of the joining layer and a monotonic
// clock (the steady clock when empty; tests pass their own).
struct Services {
  std::shared_ptr<LibraryOpener> library;
  wasm::Clock clock;

  std::chrono::nanoseconds now() const;
};

// Whether a plugin's own files, its key-value store and its log, may still
// be opened. Uninstalling closes it, after the access in progress, before
// the plugin's folder goes: an access after that would make the folder again.
struct StoreGate {
  std::shared_mutex mutex;
  bool closed = false;  // guarded by mutex
};

// The start instant of the current plugin call, shared by every copy of a context.
struct Budget {
  std::mutex mutex;
  std::chrono::nanoseconds start{0};  // guarded by mutex
};

struct HostContext {
  std::filesystem::path library_root;
  std::filesystem::path kv_path;  // plugins root / id / "kv.sqlite"
  std::vector<std::string> permissions;
  std::shared_ptr<Budget> budget;
  Services services;
  std::shared_ptr<StoreGate> store_gate;  // none: always open

  // The budget starts now.
  static HostContext for_plugin(const std::filesystem::path& plugins_root, std::string_view id,
                                std::filesystem::path library_root, std::vector<std::string> permissions,
                                Services services);

  void restart_budget() const;
  // A timeout once more than 30 s have passed since the start.
  Result<void, Error> check_budget() const;
};

// {"value": text or null}. Creates the store when it is missing.
Result<std::string, Error> kv_get_checked(const HostContext& ctx, std::string_view key);
Result<void, Error> kv_set_checked(const HostContext& ctx, std::string_view key, std::string_view value);
// {"question": {"qid", "raw"} or null}.
Result<std::string, Error> question_get_checked(const HostContext& ctx, std::string_view id);
// `args`: {"query", "subject"?, "limit"?} or the same as an array; answers
// {"questions": [{"qid", "raw"}, …]}: 20 at most without a limit, never more
// than 100, across the subjects by size when no subject is given.
Result<std::string, Error> question_search_checked(const HostContext& ctx, std::string_view args);
// The shared save path; the plugin's own saves run no hook.
Result<void, Error> question_save_checked(const HostContext& ctx, std::string_view id, std::string_view text);
// GET of an absolute http(s) URL through the guarded agent: {"body", "status"}.
Result<std::string, Error> net_fetch_checked(const HostContext& ctx, std::string_view url);
// Appends "[<UTC time>] [<level>] <message>" to the plugin's "plugin.log".
Result<void, Error> host_log(const HostContext& ctx, std::string_view level, std::string_view message);

// The seven host functions, all bound to one shared context.
std::vector<wasm::HostFunction> build_host_functions(std::shared_ptr<PoisonMutex<HostContext>> ctx);

}  // namespace lorvix::plugin::host
