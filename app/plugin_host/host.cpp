/*
 * Carries out what a plugin's WebAssembly code asks of the host and answers with JSON text, or
 * with an empty string where there is nothing to say. A call enters through a wrapper that locks
 * the shared context, runs one guarded operation on it and turns a failure into text. The
 * operations share the start instant of the budget, and those on the plugin's own files also hold
 * its store gate for as long as they work. Question operations open the library anew for each
 * call, while web requests go through one agent kept for the whole process.
 */
#include "app/plugin_host/host.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/net/net_guard.hpp"
#include "app/base/net/url_split.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/logging/entry.hpp"
#include "app/plugin_host/kv.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::plugin::host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Permissions match as whole strings, so an empty list grants nothing and no name implies another.
bool granted(const HostContext& ctx, std::string_view permission) {
  return std::find(ctx.permissions.begin(), ctx.permissions.end(), permission) != ctx.permissions.end();
}

// The function name serves the message alone; the decision rests on the permission.
Result<void, Error> require(const HostContext& ctx, std::string_view permission, std::string_view function) {
  if (granted(ctx, permission)) return {};
  return fail(Error::perm_denied(fmt::format("{} 需要 {} 权限", function, permission)));
}

// A duration in seconds as "31.2s": no more fraction digits than needed.
std::string seconds_text(std::chrono::nanoseconds d) {
  // Expects a duration of zero or more, which check_budget ensures by clamping.
  const auto ns = d.count();
  // Padding to nine digits keeps the zeros after the point: 1.05 s leaves 50000000 ns, which
  // becomes "050000000" and then "05"; unpadded it would read as 1.5s. For 31.2 s the digits
  // shrink to "2", and for 30 s to nothing, so the point goes too.
  std::string fraction = fmt::format("{:09}", ns % 1'000'000'000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? fmt::format("{}s", ns / 1'000'000'000)
                          : fmt::format("{}.{}s", ns / 1'000'000'000, fraction);
}

// A process without library access gets an ordinary failure here, so callers can use the returned
// pointer without a null check of their own.
Result<std::unique_ptr<Library>, Error> open_library(const HostContext& ctx) {
  if (!ctx.services.library) return fail(Error::io("打开题库索引失败：本进程没有题库访问"));
  auto lib = ctx.services.library->open(ctx.library_root);
  if (!lib) return fail(Error::io("打开题库索引失败：" + lib.error().text()));
  return std::move(*lib);
}

// Starting from an explicit array makes no rows come out as [] and not as null.
json rows_json(const std::vector<QuestionRow>& rows) {
  json out = json::array();
  for (const auto& r : rows) out.push_back(json{{"qid", r.qid}, {"raw", r.raw}});
  return out;
}

// The optionals keep "not given" apart from a given value: a missing subject means all subjects,
// while a limit of 0 is a real limit. The limit is read as 64 bits and clamped later, so a large
// number is cut down and not refused.
struct QuestionSearchArgs {
  std::string query;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> limit;
};

// The order of the fields matters, since the arguments may also come as an array: ["函数", "物理"] is
// a query and then a subject.
json_strict::ReadResult<> read_value(const json_strict::Value& v, QuestionSearchArgs& out) {
  json_strict::ObjectReader r(v, "struct QuestionSearchArgs");
  r.accept_array();
  r.required("query", out.query);
  r.optional("subject", out.subject);
  r.optional("limit", out.limit);
  return r.finish();
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped; the early return above guarantees that it exists. While
  // it is a continuation byte the cut lies inside a character and moves back. With 4095 ASCII
  // bytes, then a 3-byte character and a maximum of 4096, the end steps back once to 4095.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// The agent of every net_fetch of the process: made on first use, kept for
// its connection pool.
const http_agent::Agent& fetch_agent() {
  // Initialisation of a local static is thread-safe, so first calls from several plugins at once
  // still make one agent.
  static const http_agent::Agent agent = net_guard::public_agent(30, false, false);
  return agent;
}

// Keeps the plugin's files open for one access; `kind` is the refusal's
// once it is uninstalled.
Result<std::shared_lock<std::shared_mutex>, Error> open_store(const HostContext& ctx, Error::Kind kind) {
  // Without a gate the lock returned owns no mutex, and the caller handles it like any other.
  if (!ctx.store_gate) return std::shared_lock<std::shared_mutex>();
  // The flag is read under the lock, and the same lock goes to the caller. Gate closing therefore
  // cannot slip in between the check and the file access, while other readers of the gate may
  // proceed alongside.
  std::shared_lock lock(ctx.store_gate->mutex);
  if (ctx.store_gate->closed) return fail(Error{{}, kind, "插件已卸载，不能再读写它的数据", {}});
  return lock;
}

}  // namespace

// Instants from here are only good for differences. Start and end of a budget must come from the
// same clock, which is why both go through this method.
std::chrono::nanoseconds Services::now() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Nothing is created on disk here. The store gate stays null, which means always open, so a caller
// that needs one sets it afterwards.
HostContext HostContext::for_plugin(const fs::path& plugins_root, std::string_view id, fs::path library_root,
                                    std::vector<std::string> permissions, Services services) {
  HostContext ctx{.library_root = std::move(library_root),
                  .kv_path = plugins_root / id / kv::kFileName,
                  .permissions = std::move(permissions),
                  .budget = std::make_shared<Budget>(),
                  .services = std::move(services)};
  // Has to follow the construction, because it reads the clock from the services just moved into
  // the context.
  ctx.restart_budget();
  return ctx;
}

// Can be const because it changes the Budget behind the pointer, which is also how a restart on
// one copy reaches the others.
void HostContext::restart_budget() const {
  std::lock_guard lock(budget->mutex);
  budget->start = services.now();
}

// Runs before the work and does not interrupt it: an operation begun at 29 s may finish after 30
// s, and the next one is then refused.
Result<void, Error> HostContext::check_budget() const {
  std::chrono::nanoseconds start;
  {
    std::lock_guard lock(budget->mutex);
    start = budget->start;
  }
  // A clock reading earlier than the start counts as no time spent.
  const auto elapsed = std::max(services.now() - start, std::chrono::nanoseconds(0));
  if (elapsed <= kHostBudget) return {};
  return fail(Error::timeout(
      fmt::format("本次插件调用累计 host function 耗时 {} 超出预算 {}，拒绝继续发起新的 host function 调用",
                  seconds_text(elapsed), seconds_text(kHostBudget))));
}

Result<std::string, Error> kv_get_checked(const HostContext& ctx, std::string_view key) {
  TRY(ctx.check_budget());
  TRY(require(ctx, "kv.readwrite", "kv_get"));
  // Named only to keep the lock until the return. Being declared before the connection, it is
  // destroyed after it, so the database is closed by the time the gate is released.
  const auto open = TRY(open_store(ctx, Error::Kind::kv));
  sqlite::Connection db = TRY(kv::open(ctx.kv_path));
  // The lambda gathers failures of preparing, binding and stepping into one result, which then
  // gets a single prefix below.
  auto query = [&]() -> sqlite::SqlResult<json> {
    auto stmt = TRY(db.prepare("SELECT value FROM kv WHERE key = ?1"));
    TRY(stmt.bind(1, key));
    // No row gives null, so a plugin can tell a missing key from a stored empty text.
    if (TRY(stmt.step()) == sqlite::Step::done) return json(nullptr);
    return json(stmt.column_text(0));
  };
  auto value = query();
  if (!value) return fail(Error::kv("查询失败：" + value.error().message));
  return json{{"value", std::move(*value)}}.dump();
}

Result<void, Error> kv_set_checked(const HostContext& ctx, std::string_view key, std::string_view value) {
  TRY(ctx.check_budget());
  TRY(require(ctx, "kv.readwrite", "kv_set"));
  // Both size limits come before the store is opened, so an oversized pair does not even create
  // the file.
  if (key.size() > kMaxKvKey)
    return fail(Error::kv(fmt::format("kv_set 的 key 体积 {} 字节超出单键上限 {} 字节", key.size(), kMaxKvKey)));
  if (value.size() > kMaxKvValue)
    return fail(
        Error::kv(fmt::format("kv_set 的 value 体积 {} 字节超出单值上限 {} 字节", value.size(), kMaxKvValue)));
  const auto open = TRY(open_store(ctx, Error::Kind::kv));
  std::error_code ec;
  // On a first write there is no file, file_size sets ec and the quota is skipped. The limits
  // above already hold that write to 65536 + 1048576 bytes, far below the quota.
  if (const auto size = fs::file_size(ctx.kv_path, ec); !ec) {
    if (size > kMaxKvFile)
      return fail(Error::kv(fmt::format("kv.sqlite 体积已达上限 {} 字节，拒绝继续写入新数据", kMaxKvFile)));
    // The write is counted before it happens, so no single one carries the store past its quota.
    if (const std::uintmax_t adds = key.size() + value.size(); size + adds > kMaxKvFile)
      return fail(Error::kv(fmt::format("写入 {} 字节后 kv.sqlite 将超出上限 {} 字节，拒绝写入", adds, kMaxKvFile)));
  }
  sqlite::Connection db = TRY(kv::open(ctx.kv_path));
  auto write = [&]() -> sqlite::SqlResult<void> {
    // A second write of a key replaces its value. The quota check above still counts such a write
    // in full, without deducting the old value.
    auto stmt = TRY(db.prepare(
        "INSERT INTO kv (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TRY(stmt.bind_all(key, value));
    return stmt.run();
  };
  if (auto written = write(); !written) return fail(Error::kv("写入失败：" + written.error().message));
  return {};
}

Result<std::string, Error> question_get_checked(const HostContext& ctx, std::string_view id) {
  TRY(ctx.check_budget());
  TRY(require(ctx, "question.read", "question_get"));
  auto lib = TRY(open_library(ctx));
  auto rows = lib->get({std::string(id)});
  if (!rows) return fail(Error::io("查询题目失败：" + rows.error().text()));
  // An unknown id is an answer of null, not a failure.
  json question = rows->empty() ? json(nullptr) : json{{"qid", rows->front().qid}, {"raw", rows->front().raw}};
  return json{{"question", std::move(question)}}.dump();
}

Result<std::string, Error> question_search_checked(const HostContext& ctx, std::string_view args_text) {
  TRY(ctx.check_budget());
  TRY(require(ctx, "question.read", "question_search"));
  // Parsed before the library is opened, so malformed arguments cost no index access.
  auto args = json_strict::read<QuestionSearchArgs>(args_text);
  if (!args) return fail(Error::io("question_search 参数解析失败：" + args.error().text()));
  auto lib = TRY(open_library(ctx));
  // The clamp happens in 64 bits, before the narrowing: 4294967297 becomes 100, where a plain cast
  // would make it 1.
  const auto limit = static_cast<std::uint32_t>(args->limit ? std::min<std::uint64_t>(*args->limit, 100) : 20);

  std::vector<std::string> ids;
  auto search = [&](std::string_view subject, std::uint32_t n) -> Result<void, Error> {
    auto found = lib->search(args->query, subject, n);
    if (!found) return fail(Error::io("搜索失败：" + found.error().text()));
    ids.insert(ids.end(), found->begin(), found->end());
    return {};
  };
  if (args->subject) {
    TRY(search(*args->subject, limit));
  } else {
    auto subjects = lib->subjects();
    if (!subjects) return fail(Error::io("获取学科列表失败：" + subjects.error().text()));
    // Each subject is asked only for what is still lacking: with a limit of 4 and 3 matches in the
    // first, the second is asked for 1. The break keeps the subtraction from wrapping below zero,
    // and ends a limit of 0 before any search.
    for (const auto& subject : *subjects) {
      if (ids.size() >= limit) break;
      TRY(search(subject, limit - static_cast<std::uint32_t>(ids.size())));
    }
  }
  auto rows = lib->get(ids);
  if (!rows) return fail(Error::io("取题正文失败：" + rows.error().text()));
  return json{{"questions", rows_json(*rows)}}.dump();
}

Result<void, Error> question_save_checked(const HostContext& ctx, std::string_view id, std::string_view text) {
  TRY(ctx.check_budget());
  TRY(require(ctx, "question.write", "question_save"));
  auto lib = TRY(open_library(ctx));
  // The save's own error is passed on as it is, without the prefix that other operations add.
  if (auto saved = lib->save(id, text); !saved) return fail(Error::passed(std::move(saved).error()));
  return {};
}

Result<std::string, Error> net_fetch_checked(const HostContext& ctx, std::string_view url) {
  // Fetched ahead of the budget check, so the time to build the agent on first use counts towards
  // the budget.
  const http_agent::Agent& agent = fetch_agent();
  TRY(ctx.check_budget());
  TRY(require(ctx, "net.fetch", "net_fetch"));
  // A control character would cut the address short on its way out (curl
  // stops at a NUL), and has no place in one.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return fail(Error::net("net_fetch 的地址含控制字符，已拒绝"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail(Error::net(fmt::format("net_fetch 只允许 http(s) 协议：{}", url)));
  auto parts = url_split::scheme_host(url);
  if (!parts) return fail(Error::net(fmt::format("net_fetch 的地址无法解析：{}", url)));
  if (net_guard::host_resolves_to_internal(parts->host))
    return fail(Error::net(fmt::format("net_fetch 不允许访问本机/内网/保留地址：{}", url)));
  auto response = agent.call(http_agent::Request::get(std::string(url)));
  if (!response) return fail(Error::net(fmt::format("请求 {} 失败：{}", url, response.error().message)));
  // Must be read before the response is moved from on the next line. A status such as 404 is part
  // of the answer, not a failure.
  const std::uint16_t status = response->status();
  auto body = std::move(*response).into_string();
  if (!body) return fail(Error::net("读取响应体失败：" + body.error().message));
  return json{{"body", std::move(*body)}, {"status", status}}.dump();
}

Result<void, Error> host_log(const HostContext& ctx, std::string_view level, std::string_view message) {
  TRY(ctx.check_budget());
  const fs::path dir = ctx.kv_path.parent_path();
  // A bare file name has no parent, and the log would land in the working directory.
  if (dir.empty()) return fail(Error::io(fmt::format("kv_path 没有父目录：\"{}\"", ctx.kv_path.string())));
  const auto open = TRY(open_store(ctx, Error::Kind::io));
  std::error_code ec;
  // A plugin may log before it has stored anything, so its folder may not exist yet.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io("创建插件目录失败：" + ec.message()));

  const fs::path log = dir / "plugin.log";
  // The size is checked before the write, so a file just under the limit still takes one more line
  // and may end above it. A missing log sets ec and skips the rotation.
  if (const auto size = fs::file_size(log, ec); !ec && size >= kLogRotateAt) {
    // The older file moves first; the other way round, the current log would replace plugin.log.1
    // before it was kept.
    fs::rename(dir / "plugin.log.1", dir / "plugin.log.2", ec);  // failures leave the older files as they are
    fs::rename(log, dir / "plugin.log.1", ec);
  }
  // O_CREAT makes the new file after a rotation, and O_APPEND puts each write at the current end
  // of the file.
  os::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::io(std::string("打开插件日志文件失败：") + std::strerror(errno)));

  std::string text(cut_utf8(message, kMaxLogMessage));
  // The mark comes on top of the limit, so a cut message is a little longer than kMaxLogMessage.
  // It gives the size before the cut.
  if (text.size() < message.size()) text += fmt::format("...[截断，原长度 {} 字节]", message.size());
  const std::string line =
      fmt::format("[{}] [{}] {}\n", logging::entry::format_ts(std::chrono::system_clock::now()), level, text);
  if (auto written = os::write_all(fd.get(), line); !written)
    return fail(Error::io("写入插件日志失败：" + written.error().message));
  return {};
}

// The returned functions each hold the shared pointer, so the context lives as long as any of
// them.
std::vector<wasm::HostFunction> build_host_functions(std::shared_ptr<PoisonMutex<HostContext>> ctx) {
  using Args = std::span<const std::string>;
  // Runs `op` on the locked context; a poisoned lock fails the call. The
  // failure traps the plugin's call with its text.
  auto bound = [ctx](auto op) {
    return [ctx, op](Args a) -> Result<std::string> {
      // The lock stays held until the operation returns, web requests included, so calls on one
      // context run one after another.
      auto locked = ctx->lock();
      if (!locked) return fail(locked.error().message());
      auto answered = op(**locked, a);
      if (!answered) return fail(answered.error().text());
      return std::move(*answered);
    };
  };
  // Gives operations without an answer the same result type as the rest, so that one wrapper fits
  // them all.
  auto nothing = [](Result<void, Error> r) -> Result<std::string, Error> {
    if (!r) return fail(std::move(r.error()));
    return std::string();
  };
  // The number must cover the arguments an operation indexes, since a[0] and a[1] are read without
  // a check. The flag is true for the operations that answer with JSON.
  return {
      {"kv_get", 1, true, bound([](const HostContext& c, Args a) { return kv_get_checked(c, a[0]); })},
      {"kv_set", 2, false,
       bound([nothing](const HostContext& c, Args a) { return nothing(kv_set_checked(c, a[0], a[1])); })},
      {"log", 2, false, bound([nothing](const HostContext& c, Args a) { return nothing(host_log(c, a[0], a[1])); })},
      {"question_get", 1, true, bound([](const HostContext& c, Args a) { return question_get_checked(c, a[0]); })},
      {"question_search", 1, true,
       bound([](const HostContext& c, Args a) { return question_search_checked(c, a[0]); })},
      {"question_save", 2, false,
       bound([nothing](const HostContext& c, Args a) { return nothing(question_save_checked(c, a[0], a[1])); })},
      {"net_fetch", 1, true, bound([](const HostContext& c, Args a) { return net_fetch_checked(c, a[0]); })},
  };
}

}  // namespace lorvix::plugin::host
