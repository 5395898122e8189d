/*
 * Keeps a process-wide map from render key to a shared mutex and hands out handles to its entries.
 * A caller builds the key, fetches the gate, acquires it and, when finished, unlocks, drops its
 * handle and then asks for the entry to be cleaned up. The map's own mutex is held just for
 * lookups, never while waiting for a gate, so a slow render does not hold up renders of other
 * records.
 */
#include "app/exam/render_gate.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::commands::exam_cmds {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPoll{10};

struct GateMap {
  std::mutex mutex;
  std::unordered_map<std::string, RenderGate> gates;  // guarded by mutex
};

GateMap& gate_map() {
  static GateMap map;
  return map;
}

std::atomic<std::int64_t> g_wait_ms{180'000};

AppError bg_render(std::string detail) {
  return AppError::command("E-BG-RENDER", "errors.legacy.e_bg_render", std::move(detail));
}

}  // namespace

std::string render_serial_key(std::string_view library_root, std::string_view record_id) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(library_root), ec);
  std::string key;
  // Canonical paths let "lib" and "lib/../lib" share one gate. A root that does not exist fails to
  // canonicalise and keeps its spelling.
  if (!ec && utf8::is_valid(canonical.native())) key = canonical.native();
  else key = std::string(library_root);
  key += '\x1f';
  key += record_id;
  return key;
}

std::size_t render_gate_count() {
  auto& map = gate_map();
  std::lock_guard lock(map.mutex);
  return map.gates.size();
}

std::chrono::milliseconds render_gate_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }
void set_render_gate_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

RenderGate render_serial_gate(const std::string& key) {
  auto& map = gate_map();
  std::lock_guard lock(map.mutex);
  auto& slot = map.gates[key];
  // operator[] leaves a null handle for a new key, and acquire_render_gate would dereference it.
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<RenderGateGuard, AppError> acquire_render_gate(const RenderGate& gate, std::string_view library_root) {
  const auto wait = render_gate_wait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    std::unique_lock lock(*gate, std::try_to_lock);
    if (lock.owns_lock()) return RenderGateGuard(std::move(lock));
    // Checked after the attempt, so even a wait of zero tries the gate once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(kPoll);
  }
  return fail(bg_render(fmt::format("同一试卷的前一次渲染未在 {}s 内完成，已放弃排队（library_root={}）",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count(), library_root)));
}

void cleanup_render_gate_entry(const std::string& key) {
  auto& map = gate_map();
  std::lock_guard lock(map.mutex);
  auto it = map.gates.find(key);
  // A count of 1 means that no render holds or awaits this gate. New handles come from the map
  // under the same mutex, so the count cannot grow between test and erase. A caller that still has
  // its handle makes it 2, and the entry stays.
  if (it != map.gates.end() && it->second.use_count() == 1) map.gates.erase(it);
}

AppError render_job_aborted(std::string_view what) { return bg_render(fmt::format("渲染任务异常终止：{}", what)); }

}  // namespace lorvix::commands::exam_cmds
