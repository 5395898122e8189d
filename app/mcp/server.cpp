// The MCP handler's method table, the tool-call path with its logging, the
// consent gate, and the stdio transport with the mode's start-up sequence.
#include "app/mcp/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/version.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/logging/log.hpp"
#include "app/mcp/tools.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::mcp::server {

namespace {

// Turns JSON-RPC messages into answers handed to a callback, and drives that handler from a stdio
// byte stream. Input bytes are cut into lines, parsed, and given to the handler message by
// message. Simple methods answer on the reading thread, while a tool call is queued on the
// runtime, answers from there and then queues its log rows. The initialized flag is shared state:
// until initialize has set it, requests outside a small set are refused. Answers from different
// threads meet in one channel, which writes whole lines and counts open requests so that shutdown
// can wait for them.
constexpr std::string_view kLogTarget = "mcp::server";
constexpr std::string_view kNotEnabled = "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。";
constexpr std::string_view kNoLibrary = "未设置 LORVIX_LIBRARY 环境变量。请在 MCP 配置中指定库路径。";

// Methods answered with an empty result of their own.
const char* const kEmptyLists[][2] = {
    {"prompts/list", "prompts"},
    {"resources/list", "resources"},
    {"resources/templates/list", "resourceTemplates"},
};

// Json is the ordered variant, so keys are written in the order they are listed here and in the
// other builders; reordering them changes the text on the wire.
Json server_info() { return Json{{"name", kServerName}, {"version", app::version()}}; }
Json capabilities() { return Json{{"tools", Json::object()}}; }

// Used for failures as well: a tool that fails still yields a JSON-RPC result, with isError true
// and the message as its text.
Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

Json tools_list() {
  Json tools = Json::array();
  for (auto& t : tools::list()) {
    tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"inputSchema", Json(t.input_schema)}});
  }
  return Json{{"tools", std::move(tools)}};
}

// Describes the server without touching session state, so it neither requires nor replaces
// initialize. The name and version sit under _meta here, whereas initialize puts them in
// serverInfo.
Json discover() {
  Json versions = Json::array();
  for (auto v : kSupportedVersions) versions.push_back(v);
  return Json{{"supportedVersions", std::move(versions)},
              {"capabilities", capabilities()},
              {"instructions", kInstructions},
              {"_meta", Json{{"io.modelcontextprotocol/serverInfo", server_info()}}}};
}

void line_to_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct ToolAnswer {
  Json result;
  std::string status;
};

// Maps the three shapes of an outcome: no value means the tool name is unknown, an error becomes a
// result with isError true, and a value becomes its JSON text. The status string goes to the logs,
// and "method_not_found" also tells call_tool to send a protocol error, which is why its result
// can stay null.
ToolAnswer answer_of(const std::optional<tools::Outcome>& outcome) {
  if (!outcome) return {Json(), "method_not_found"};
  if (!*outcome) return {tool_result(outcome->error().text(), true), "error"};
  try {
    // Two-space indent with non-ASCII text left as it is. This dump uses the strict error handler,
    // so invalid UTF-8 in a tool's output throws and ends up in the catch below.
    return {tool_result((*outcome)->dump(2, ' ', false), false), "ok"};
  } catch (const std::exception& e) {
    return {tool_result(std::string("[E-MCP-IO] 序列化结果失败：") + e.what(), true), "error"};
  }
}

}  // namespace

bool is_supported_version(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

Json error_response(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The source is kept as a view, and log callbacks carry it further, so its text must outlive them;
// the kSource constants do.
LorvixMcpServer::LorvixMcpServer(fs::path root, std::string_view source, runtime::Runtime& runtime)
    : root_(std::move(root)), source_(source), runtime_(runtime), call_log_(log::new_shared_call_log()) {}

std::string LorvixMcpServer::protocol_version() const {
  std::lock_guard lock(peer_mutex_);
  return protocol_version_;
}

// Does not fail: a missing, non-string or unsupported version is answered with the default.
// "2025-06-18" is echoed back, while the number 20251125 gives "2025-11-25" and a warning.
Json LorvixMcpServer::initialize(const nlohmann::json& params) {
  std::string version(kDefaultProtocolVersion);
  const auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
  if (requested != params.end() && requested->is_string() && is_supported_version(requested->get_ref<const std::string&>())) {
    version = requested->get<std::string>();
  } else {
    lorvix::log::warn(kLogTarget, "client requested unsupported protocol version; falling back to server default");
  }
  {
    std::lock_guard lock(peer_mutex_);
    // The version is stored before the flag is set, so a thread that sees initialized() true also
    // finds a version here.
    protocol_version_ = version;
  }
  initialized_ = true;
  return Json{{"protocolVersion", version},
              {"capabilities", capabilities()},
              {"serverInfo", server_info()},
              {"instructions", kInstructions}};
}

// The checks run in a fixed order: shape of the message, then method, then presence of an id, then
// type of the id, then the initialize gate. Each path hands on or calls the answer once, which the
// stdio channel's count of open requests depends on. References into the message are used only
// during this call; work that outlives it takes copies.
void LorvixMcpServer::handle(const nlohmann::json& message, Answer answer) {
  if (!message.is_object()) return answer(error_response(nullptr, kInvalidRequest, "Invalid Request"));
  const auto method_it = message.find("method");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (method_it == message.end()) {
    // A response to a request of ours; the server sends none, so it is dropped.
    if (has_id && (message.contains("result") || message.contains("error"))) return answer(std::nullopt);
    return answer(error_response(has_id ? Json(*id_it) : Json(nullptr), kInvalidRequest, "Invalid Request"));
  }
  if (!method_it->is_string()) {
    return answer(error_response(has_id ? Json(*id_it) : Json(nullptr), kInvalidRequest, "Invalid Request"));
  }
  const std::string& method = method_it->get_ref<const std::string&>();
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const auto params_it = message.find("params");
  // Absent params become an empty object, but present ones may still be null or an array, so
  // initialize and call_tool test the type themselves.
  const nlohmann::json& params = params_it != message.end() ? *params_it : kNoParams;

  // Without an id nothing is executed, whatever the method: a "tools/call" sent as a notification
  // is dropped.
  if (!has_id) {
    if (method == "notifications/initialized") lorvix::log::info(kLogTarget, "client initialized");
    return answer(std::nullopt);
  }
  // An id of null, 1.5 or an object is refused, and the reply carries a null id because the one
  // received cannot be used.
  if (!id_it->is_string() && !id_it->is_number_integer()) {
    return answer(error_response(nullptr, kInvalidRequest, "Invalid Request"));
  }
  const Json id(*id_it);

  if (method == "initialize") return answer(result_response(id, initialize(params)));
  if (method == "ping") return answer(result_response(id, Json::object()));
  if (method == "server/discover") return answer(result_response(id, discover()));
  // The three methods above work on a fresh connection; everything below needs initialize first,
  // including unknown methods, which get this error until then.
  if (!initialized()) return answer(error_response(id, kInvalidRequest, "expected initialize request"));
  if (method == "tools/list") return answer(result_response(id, tools_list()));
  if (method == "tools/call") return call_tool(id, params, std::move(answer));
  for (const auto& [name, key] : kEmptyLists) {
    if (method == name) return answer(result_response(id, Json{{key, Json::array()}}));
  }
  if (method == "completion/complete") {
    return answer(result_response(id, Json{{"completion", Json{{"values", Json::array()}}}}));
  }
  // Prompts, resources, subscriptions, logging, tasks and anything unknown.
  answer(error_response(id, kMethodNotFound, method));
}

// Malformed params are refused on the calling thread, before a job exists, and so leave no log
// row. Everything past those checks runs as a job on the runtime.
void LorvixMcpServer::call_tool(const Json& id, const nlohmann::json& params, Answer answer) {
  if (!params.is_object()) return answer(error_response(id, kInvalidParams, "invalid params: expected an object"));
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return answer(error_response(id, kInvalidParams, "invalid params: missing field `name`"));
  }
  std::optional<nlohmann::json> arguments;
  // A null "arguments" is treated like an absent one, and the tool then receives a null pointer.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return answer(error_response(id, kInvalidParams, "invalid params: `arguments` must be an object"));
    arguments = *a;
  }

  // The job outlives the message, so name, arguments and id are copied out of it. The answer is
  // copied too, because it is still needed below when the job is refused.
  auto job = [root = root_, name = name_it->get<std::string>(), arguments = std::move(arguments), id, answer,
              handle = call_log_, source = source_, rt = &runtime_]() {
    ToolAnswer out;
    try {
      out = answer_of(tools::dispatch(root, name, arguments ? &*arguments : nullptr));
    } catch (const std::exception& e) {
      // The exception is turned into an ordinary tool error, so the request still gets its answer
      // and its log row.
      out = {tool_result(std::string("[E-MCP-IO] tool 执行线程异常终止：") + e.what(), true), "error"};
    }
    // The answer goes first: the rows are queued right after it, on this
    // thread, so none is lost and the caller does not wait for them.
    std::string status = out.status;
    // Whether a tool exists is known only after dispatch. An unknown name becomes error -32601
    // with "tools/call" as its message; known tools answer with a result even when they fail.
    if (status == "method_not_found") answer(error_response(id, kMethodNotFound, "tools/call"));
    else answer(result_response(id, std::move(out.result)));
    spawn_call_log(*rt, root, name, handle, source, std::move(status));
  };
  // Once the runtime takes no more jobs, the request is answered here, and no log row is queued
  // for it.
  if (!runtime_.submit(std::move(job))) {
    answer(result_response(id, tool_result("[E-MCP-IO] tool 执行线程异常终止：runtime is shutting down", true)));
  }
}

void spawn_call_log(runtime::Runtime& runtime, const fs::path& root, std::string tool_name,
                    const log::SharedCallLog&, std::string_view source, std::string status) {
  // The audit writer is had here, on the caller's runtime; the call log's
  // thread hands the row on to it.
  std::string audit_status = status;
  // The status is moved into the call log's row, so the callback works from the copy made above.
  log::McpCallLog::write_later(
      runtime, root, tool_name, std::move(status),
      [audit = interface_log::InterfaceLog::writer(runtime, root), tool_name, source,
       status = std::move(audit_status)] {
        // The tool's arguments are deliberately replaced by a fixed text, so the audit row holds
        // the name and the status but nothing the client passed in.
        audit->push(interface_log::InterfaceLog::row(
            interface_log::InterfaceLogEntry{static_cast<std::int64_t>(os::now_secs()), std::string(source), "local",
                                             tool_name, "arguments=<redacted>", "status=" + status, 0, status}));
        telemetry::record_interface_event_json("mcp.tool_called",
                                               nlohmann::json{{"tool", tool_name}, {"result_status", status}});
      });
}

// Settings are loaded on each call. A load error is returned unchanged, and a disabled setting
// becomes the message that tells the user where to switch MCP on.
Result<consent::McpSettings, CodedError> check_consent() {
  auto settings = TRY(consent::McpSettings::load());
  if (!settings.enabled) return fail(CodedError::plain(std::string(kNotEnabled)));
  return settings;
}

namespace {

// The stdio side of one server: answers are written whole, one per line,
// from whichever thread produced them; requests still running are counted
// so that the end of input can wait for them.
class StdioChannel {
 public:
  // The descriptor is borrowed: the channel writes to it but does not close it.
  explicit StdioChannel(int out_fd) : out_fd_(out_fd) {}

  void send(const Json& message) {
    // Serialising happens before the lock is taken, so a large answer does not hold up other
    // writers. Invalid UTF-8 is replaced with U+FFFD, so it cannot throw on a pool thread.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(write_mutex_);
    // Once a write has failed, later answers are discarded. The lock is held over all partial
    // writes of a line, since another thread's line could otherwise land in the middle of it.
    if (broken_) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool broken() {
    std::lock_guard lock(write_mutex_);
    return broken_;
  }

  void begin() {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  // Must match one begin() exactly: the count is unsigned, so an extra call would wrap it round
  // and wait_idle() would not return.
  void end() {
    std::lock_guard lock(pending_mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(pending_mutex_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  const int out_fd_;
  std::mutex write_mutex_;
  bool broken_ = false;  // guarded by write_mutex_: the reader went away
  std::mutex pending_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;  // guarded by pending_mutex_
};

// One line of input: a message, a batch (each element answered on its own)
// or something that is not JSON.
void handle_line(LorvixMcpServer& server, const std::shared_ptr<StdioChannel>& channel, std::string_view line) {
  // The parser reports failure as a discarded value, for broken JSON and for nesting past its
  // bound alike. No id can be read from such a line, so the error carries null.
  auto parsed = json_strict::parse_bounded(line);
  if (parsed.is_discarded()) return channel->send(error_response(nullptr, kParseError, "Parse error"));
  auto one = [&](const nlohmann::json& message) {
    // Counted before the handler runs, because the answer may come during the call or from another
    // thread before it returns.
    channel->begin();
    // The callback shares ownership of the channel, so a job still running can write to it.
    // Sending precedes end(), so an idle channel has nothing left to write; notifications reach
    // end() as well.
    server.handle(message, [channel](std::optional<Json> answer) {
      if (answer) channel->send(*answer);
      channel->end();
    });
  };
  if (!parsed.is_array()) return one(parsed);
  if (parsed.empty()) return channel->send(error_response(nullptr, kInvalidRequest, "Invalid Request"));
  // Batch answers are separate lines, not one array, and those of tool calls come in the order the
  // tools finish.
  for (const auto& message : parsed) one(message);
}

// True for an empty line as well. Accepting a carriage return means blank lines with CRLF endings
// are skipped too.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Cuts the input into lines, looking at each byte once however long a line
// grows. A line longer than the limit is dropped piece by piece as it comes,
// never held whole, and counted as one bad line when its end arrives.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  // `line(text)` for each complete line, `too_long()` for each one past the limit.
  template <class Line, class TooLong>
  void feed(std::string_view bytes, Line&& line, TooLong&& too_long) {
    // With a limit of 5, "abc" followed by "de\nfg" gives the line "abcde" and keeps "fg"; "abc"
    // followed by "def\n" makes 6 and reports too_long. The line feed itself is not counted.
    for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
      const std::string_view piece = bytes.substr(0, nl);
      if (dropping_ || partial_.size() + piece.size() > limit_) {
        end_dropping();
        too_long();
      } else if (partial_.empty()) {
        // A line that lies wholly inside one chunk is passed on without copying, so the view is
        // valid only during the callback.
        line(piece);
      } else {
        partial_.append(piece);
        line(std::string_view(partial_));
        partial_.clear();
      }
    }
    // What follows the last line feed is the start of a line that a later chunk continues.
    keep(bytes);
  }

  // At the end of the input: the last line, if it had no line feed.
  template <class Line, class TooLong>
  void finish(Line&& line, TooLong&& too_long) {
    // An oversized last line without a line feed is still reported, and state is reset so that a
    // second call reports nothing.
    if (dropping_) too_long();
    else if (!partial_.empty()) line(std::string_view(partial_));
    end_dropping();
  }

 private:
  void keep(std::string_view rest) {
    if (dropping_) return;
    // A partial line may reach exactly the limit; one byte more switches to dropping, and later
    // bytes are skipped until a line feed or the end of input.
    if (partial_.size() + rest.size() <= limit_) return (void)partial_.append(rest);
    dropping_ = true;
    std::string().swap(partial_);  // gives the memory back
  }
  void end_dropping() {
    dropping_ = false;
    partial_.clear();
  }

  const std::size_t limit_;
  std::string partial_;    // the line so far, while within the limit
  bool dropping_ = false;  // the current line went past the limit
};

}  // namespace

Result<void, CodedError> run_stdio_server(runtime::Runtime& runtime, const fs::path& root, int in_fd, int out_fd) {
  // The server and the channel live outside the try block, so both are still there when the
  // handler below waits for running calls.
  LorvixMcpServer server(root, kSourceStdio, runtime);
  auto channel = std::make_shared<StdioChannel>(out_fd);
  try {
    LineSplitter lines(kMaxMessageBytes);
    auto line = [&](std::string_view text) {
      // Blank lines are skipped without an answer, where the parser would have reported an error.
      if (!blank(text)) handle_line(server, channel, text);
    };
    auto too_long = [&] { channel->send(error_response(nullptr, kParseError, "Parse error")); };
    std::vector<char> chunk(64 * 1024);
    // A broken output is noticed between reads, after the current chunk has been handled.
    while (!channel->broken()) {
      const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // the transport failed: the service ends
      }
      if (n == 0) {
        lines.finish(line, too_long);
        break;
      }
      lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), line, too_long);
    }
    // Running tool calls get to write their answers before the function returns and the caller may
    // tear down the runtime or close the pipes.
    channel->wait_idle();
  } catch (const std::exception& e) {
    channel->wait_idle();
    return fail(CodedError::plain(std::string("MCP server 运行错误：") + e.what()));
  }
  // Tested only after the input has ended: a client that connected and left without initialize is
  // reported as a failed start.
  if (!server.initialized()) return fail(CodedError::plain("启动 MCP server 失败：connection closed before initialize"));
  return {};
}

int run_stdio_mode(const std::function<void()>& install_config_dir) {
  const char* library = std::getenv("LORVIX_LIBRARY");
  // An empty value or one that is not valid UTF-8 is treated like an unset variable.
  if (library == nullptr || *library == '\0' || !utf8::is_valid(library)) {
    line_to_stderr(kNoLibrary);
    return 1;
  }
  const fs::path root(library);
  // Runs before the consent check because that check loads the settings. An empty function is
  // skipped.
  if (install_config_dir) install_config_dir();
  if (auto consent = check_consent(); !consent) {
    line_to_stderr(consent.error().text());
    return 1;
  }
  // A client that closes its reading end must end the writes, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  Result<void, CodedError> served;
  try {
    // The runtime lives only inside this block, so it is destroyed before the outcome is turned
    // into an exit code.
    runtime::Runtime runtime;
    served = run_stdio_server(runtime, root);
  } catch (const std::system_error& e) {
    line_to_stderr(std::string("创建异步运行时失败：") + e.what());
    return 1;
  }
  if (!served) {
    line_to_stderr(served.error().text());
    return 1;
  }
  return 0;
}

}  // namespace lorvix::mcp::server
