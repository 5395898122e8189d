// Plugin engine benchmark, each figure beside its baseline in the same run
// (rounds alternate, medians reported):
//   1. a compute loop through the engine (rewritten for the time budget)
//      beside bare libwabt running the module as it is;
//   2. compiling a ~2 MiB module (read, validate, rewrite, instantiate)
//      beside bare libwabt reading and validating it;
//   3. save_question with one echo plugin beside do_save_question plus a
//      bare libwabt call of the plugin's export;
//   4. save_question with developer mode off beside the pass-through runner;
//   5. 1000 kv_set beside the same statements on bare SQLite.
//
// bench_plugin_engine [rounds=9]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/plugin_library.hpp"
#include "app/library/question_cmds.hpp"
#include "app/plugin_host/host.hpp"
#include "app/plugin_host/runtime.hpp"
#include "app/plugin_host/wasm_engine.hpp"
#include "app/storage/library.hpp"
#include "bench/plugin_engine/bare_wabt.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves through std::exit, which does not unwind main, so a failed run keeps its work folder on
// disk.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "failed: {}\n", what);
  std::exit(1);
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  auto text = os::read_regular_file(p);
  if (!text) die("read " + p.string());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

fs::path test_plugin(std::string_view name) {
  return fs::path(LORVIX_BINARY_DIR) / "test-plugins" / (std::string(name) + ".wasm");
}

// Unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more follow. 300
// leaves 0x2c in the low seven bits and 2 above, giving 0xac 0x02. The do-while makes 0 come out
// as one byte rather than none.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// The length goes before the payload, which is why callers build each payload in a vector of its
// own first.
void section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
  out.push_back(id);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// `count` functions (i32) -> i32, each a loop of arithmetic calling the one before.
std::vector<std::uint8_t> big_module(std::uint32_t count) {
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  // Sections have to appear in ascending id order, here 1, 3, 7 and 10. The function section and
  // the code section must also state the same count, or validation fails.
  section(out, 1, {0x01, 0x60, 0x01, 0x7f, 0x01, 0x7f});
  std::vector<std::uint8_t> funcs;
  put_u32(funcs, count);
  for (std::uint32_t i = 0; i < count; ++i) funcs.push_back(0x00);
  section(out, 3, funcs);
  std::vector<std::uint8_t> exports = {0x01, 0x04, 'm', 'a', 'i', 'n', 0x00};
  // The export is the last function. As each function calls the one before it, a call of the
  // export would reach all of them down to function 0.
  put_u32(exports, count - 1);
  section(out, 7, exports);
  std::vector<std::uint8_t> code;
  put_u32(code, count);
  std::vector<std::uint8_t> body;
  for (std::uint32_t f = 0; f < count; ++f) {
    body = {0x01, 0x02, 0x7f, 0x03, 0x40};
    for (std::uint32_t k = 0; k < 25; ++k) {
      body.insert(body.end(), {0x20, 0x02, 0x20, 0x01, 0x41});
      put_u32(body, k * 7 + 1);  // small: the same bytes as a signed LEB
      body.insert(body.end(), {0x6c, 0x6a, 0x21, 0x02});
    }
    body.insert(body.end(), {0x20, 0x01, 0x41, 0x01, 0x6a, 0x22, 0x01, 0x41, 0x0a, 0x49, 0x0d, 0x00, 0x0b});
    // Function 0 has nothing before it; without this test f - 1 would wrap to 4294967295, an index
    // no function has.
    if (f > 0) {
      body.insert(body.end(), {0x20, 0x02, 0x10});
      put_u32(body, f - 1);
      body.push_back(0x1a);
    }
    body.insert(body.end(), {0x20, 0x02, 0x0b});
    // Each body carries its own byte length, separate from the length of the whole section.
    put_u32(code, static_cast<std::uint32_t>(body.size()));
    code.insert(code.end(), body.begin(), body.end());
  }
  section(out, 10, code);
  return out;
}

double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. The list must not be empty. Nine values give index 4, the true
// middle; an even count gives the upper of the two middle values, such as index 2 of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One entry per round on each side, in seconds; report turns them into milliseconds.
struct Pair {
  std::vector<double> ours;
  std::vector<double> base;
};

// Medians, and the ratio of the best rounds too: on a shared machine the
// fastest round is the one least disturbed by other work.
void report(const std::string& what, const Pair& p, double bound) {
  const double ours = median(p.ours);
  const double base = median(p.base);
  // The two minima are taken separately and may come from different rounds. The bound is printed
  // beside the ratios and not enforced.
  const double best = *std::min_element(p.ours.begin(), p.ours.end()) / *std::min_element(p.base.begin(), p.base.end());
  fmt::print("{:<62} {:>9.2f} ms  baseline {:>9.2f} ms  ratio {:.3f}, best rounds {:.3f} (target <= {:.2f})\n", what,
             ours * 1e3, base * 1e3, ours / base, best, bound);
}

// A library of one question, scanned and loaded as the commands see it.
struct Library {
  fs::path root;
  SearchState search;

  explicit Library(fs::path dir) : root(std::move(dir)) {
    // Clears what an earlier library left at this path. The question file must then be written
    // before the scan, since the index is built from what is on disk.
    fs::remove_all(root);
    fs::create_directories(root);
    if (auto r = library::create_library(root, "基准库", "数学", "高中"); !r) die(r.error().text());
    fs::create_directories(item().parent_path());
    if (auto w = os::atomic_write(item(), source(0)); !w) die(w.error().message);
    auto built = scan_cmds::build_index(root);
    if (!built) die(built.error().message);
    **search.index.lock() = std::move(built->index);
  }
  fs::path item() const { return root / "items" / "q1.q" / "source.lrq"; }
  // The round number goes into the question's text, so two saves with different numbers never
  // write the same content.
  static std::string source(int round) {
    return fmt::format(
        "%%LORVIX-META v=0.1\n%% id: q1\n%% type: 解答题\n%% subject: 数学\n%% chapter: 代数\n%% difficulty: 50\n"
        "%%END-META\n\n\\begin{{question}}\n第 {} 版：已知函数 $f(x)=x^2$，求 $f(2)$。\n\\end{{question}}\n",
        round);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-plugin-{}", ::getpid());
  fs::create_directories(work);

  // 1. Guest code.
  {
    const auto module = bytes_of(test_plugin("compute"));
    // Both sides are loaded from the same bytes before any timing, so the rounds measure running
    // the export and not loading it.
    auto ours = wasm::Engine::compile_bytes(module, {});
    if (!ours) die(ours.error().text);
    auto bare = bare_wabt::Instance::load(module.data(), module.size());
    if (!bare) die("bare load of compute");
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      p.ours.push_back(seconds([&] {
        if (!ours->call("run", "")) die("engine run");
      }));
      p.base.push_back(seconds([&] { bare->call("run", ""); }));
    }
    report("compute loop: engine (rewritten) vs bare libwabt", p, 1.3);
  }

  // 2. Loading a large module.
  {
    // With its length prefix a function takes about 285 bytes, so 7000 of them make roughly 1.9
    // MiB.
    const auto module = big_module(7000);
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      p.ours.push_back(seconds([&] {
        // The compiled engine is a temporary that dies inside the timed closure, so tearing it
        // down counts too. The baseline likewise drops its module description before returning.
        if (!wasm::Engine::compile_bytes(module, {})) die("engine compile");
      }));
      p.base.push_back(seconds([&] {
        if (!bare_wabt::read_and_validate(module.data(), module.size())) die("bare read");
      }));
    }
    report(fmt::format("compile {:.1f} MiB: read+validate+rewrite+instantiate vs read+validate",
                       module.size() / 1048576.0),
           p, 1.5);
  }

  // 3 and 4. Saves.
  {
    Library lib(work / "lib");
    auto plugins = plugin::PluginState::empty(work / "plugins");
    plugins->dev_mode = true;
    {
      plugin::RegistryEntry e;
      e.manifest.id = "echo";
      e.manifest.min_app_version = "0.1.0";
      e.manifest.backend = plugin::manifest::BackendSpec{"plugin.wasm", {"question.beforeSave"}};
      e.install_dir = plugins->plugins_root / "echo";
      e.enabled = true;
      fs::create_directories(e.install_dir);
      // The wasm file has to be in the install folder under the name given in the manifest before
      // the first save runs the hook.
      fs::copy_file(test_plugin("echo"), e.install_dir / "plugin.wasm", fs::copy_options::overwrite_existing);
      plugins->registry.lock_or_recover()->upsert(e);
    }
    plugin::RuntimeHooks with_plugin([plugins] { return plugins; },
                                     plugin::host::Services{plugin_library::index_opener(), {}});
    // A second state over the same folder. It gets neither the dev_mode assignment nor the echo
    // entry made on the first one.
    auto off = plugin::PluginState::empty(work / "plugins");
    plugin::RuntimeHooks dev_off([off] { return off; }, plugin::host::Services{plugin_library::index_opener(), {}});
    plugin::PassThroughHooks pass;
    const auto echo_bytes = bytes_of(test_plugin("echo"));
    auto bare = bare_wabt::Instance::load(echo_bytes.data(), echo_bytes.size());
    if (!bare) die("bare load of echo");

    // Shared by all the save paths, so no text is saved twice. The warm-up save takes 1; round 0
    // then uses 2 to 51 with the plugin, 52 to 101 for the bare call, 102 to 151 with developer
    // mode off and 152 to 201 for the pass-through.
    int n = 0;
    auto save = [&](plugin::HookRunner& hooks) {
      auto r = question_cmds::save_question(lib.root.string(), "q1", Library::source(++n), lib.search, hooks);
      if (!r) die(r.error().to_string());
    };
    // Does by hand what the hooked save is measured for: wraps the text in JSON, calls the export,
    // takes the content out of the reply and saves that under the index lock. All of it is timed,
    // JSON work included.
    auto bare_save = [&] {
      const std::string text = Library::source(++n);
      const nlohmann::json payload = {{"content", text}, {"qid", "q1"}};
      const std::string out = bare->call("question_before_save", payload.dump());
      // A trap in the guest arrives here as an empty string, on which json::parse throws, so a
      // failed call cannot pass as a fast one.
      const std::string content = nlohmann::json::parse(out)["content"];
      auto guard = lib.search.index.lock();
      if (!question_cmds::do_save_question(lib.root, "q1", content, ***guard)) die("do_save_question");
    };
    // Must stay ahead of the rounds, or the first one would carry the compile time.
    save(with_plugin);  // compiles the plugin once
    // The report labels below spell out 50, so change them together with this.
    constexpr int kSaves = 50;
    Pair plugin_pair, off_pair;
    for (int r = 0; r < rounds; ++r) {
      plugin_pair.ours.push_back(seconds([&] {
        for (int i = 0; i < kSaves; ++i) save(with_plugin);
      }));
      plugin_pair.base.push_back(seconds([&] {
        for (int i = 0; i < kSaves; ++i) bare_save();
      }));
      // Both sides of this pair go through the same save closure and differ only in the hook
      // runner, so the ratio shows what the runner itself costs.
      off_pair.ours.push_back(seconds([&] {
        for (int i = 0; i < kSaves; ++i) save(dev_off);
      }));
      off_pair.base.push_back(seconds([&] {
        for (int i = 0; i < kSaves; ++i) save(pass);
      }));
    }
    report("50 save_question, one echo plugin vs save + bare call", plugin_pair, 1.2);
    report("50 save_question, developer mode off vs pass-through", off_pair, 1.05);
  }

  // 5. The key-value store.
  {
    const fs::path plugins = work / "kv-plugins";
    const auto ctx = plugin::host::HostContext::for_plugin(plugins, "p", work / "lib", {"kv.readwrite"}, {});
    const fs::path bare_db = work / "bare-kv.sqlite";
    // Opens, writes and closes a connection for every single key. With no explicit transaction
    // each insert commits on its own, so the figure includes one commit per call.
    auto bare_set = [&](const std::string& key, const std::string& value) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(bare_db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        die("sqlite open");
      // Waits up to five seconds for a lock held by another connection before giving up with
      // SQLITE_BUSY.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr, nullptr,
                   nullptr);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db,
                         "INSERT INTO kv (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = "
                         "excluded.value",
                         -1, &stmt, nullptr);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
      // caller's string.
      sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      // An upsert returns no rows, so success is SQLITE_DONE and not SQLITE_ROW.
      if (sqlite3_step(stmt) != SQLITE_DONE) die("sqlite step");
      // Finalize comes first: sqlite3_close refuses with SQLITE_BUSY while a statement is still
      // open.
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    };
    // Interleaved in runs of 100, so that the disk's varying load falls on both alike.
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      ctx.restart_budget();  // as the hook chain does before each plugin call
      double ours = 0;
      double base = 0;
      // Ten runs of 100 make the 1000 writes of a round. Keys repeat every 100, so i = 342 in run
      // 3 writes "value 342" to k42. Only the very first run inserts rows; later runs and rounds
      // update them.
      for (int run = 0; run < 10; ++run) {
        ours += seconds([&] {
          for (int i = run * 100; i < (run + 1) * 100; ++i)
            if (auto set = plugin::host::kv_set_checked(ctx, fmt::format("k{}", i % 100), fmt::format("value {}", i));
                !set)
              die(set.error().text());
        });
        base += seconds([&] {
          for (int i = run * 100; i < (run + 1) * 100; ++i) bare_set(fmt::format("k{}", i % 100), fmt::format("value {}", i));
        });
      }
      // The ten partial times are summed into one entry, so the medians are over whole rounds of
      // 1000 writes.
      p.ours.push_back(ours);
      p.base.push_back(base);
    }
    report("1000 kv_set vs the same statements on bare SQLite", p, 1.2);
  }
  // The braces around each section have already ended its objects, so none of them is still using
  // the folder.
  fs::remove_all(work);
  return 0;
}
