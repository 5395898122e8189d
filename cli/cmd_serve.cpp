// The serve subcommand: mode selection, the HTTP options with their rule
// for binds that leave the machine, and the three ways of serving.
#include "cli/cmd_serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/mcp/consent.hpp"
#include "app/mcp/http_server.hpp"
#include "app/mcp/server.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"

namespace lorvix::cmd_serve {

namespace {

bool is_mode(const std::string& a) { return a == "--mcp" || a == "--http" || a == "--all"; }

// A decimal port with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The value after an option whose value may be left out.
std::optional<std::string> optional_value(std::span<const std::string> args, std::size_t& i) {
  if (i + 1 < args.size() && !args[i + 1].starts_with("--")) return args[++i];
  return std::nullopt;
}

struct Http {
  std::string library;
  std::string token;
  std::optional<mcp::http_server::HttpServerHandle> handle;
};

// Steps shared by --http and --all: options, library, token, the start.
Result<void> prepare(std::span<const std::string> args, Http& out, HttpFlags& flags) {
  flags = TRY(as_text(parse_http_flags(args)));
  out.library = TRY(as_text(lib_arg::resolve(flags.lib)));
  if (flags.token) {
    out.token = *flags.token;
  } else {
    auto token = mcp::consent::McpSettings::generate_http_token();
    if (!token) return fail("生成 token 失败：" + token.error().text());
    out.token = std::move(*token);
  }
  return {};
}

// --http, or with the stdio server beside it --all.
int serve_http(std::span<const std::string> args, bool with_stdio) {
  Http http;
  HttpFlags flags;
  if (auto ready = prepare(args, http, flags); !ready) {
    console::err_line(ready.error());
    return 1;
  }
  // Set before any server thread starts.
  if (with_stdio) ::setenv("LORVIX_LIBRARY", http.library.c_str(), 1);
  runtime::Runtime runtime;
  auto started = mcp::http_server::start(http.library, http.token, flags.bind, flags.port, runtime);
  if (!started) {
    console::err_line((with_stdio ? "HTTP server 启动失败：" : "启动失败：") + started.error().text());
    return 1;
  }
  http.handle = std::move(*started);
  console::out_line(fmt::format("MCP HTTP server 已启动：http://{}", http.handle->addr()));
  console::out_line(fmt::format("Token：{}", http.token));
  if (!with_stdio) {
    console::out_line("Ctrl-C 退出。");
    console::finish(0);
    // The server runs on its own thread until the process is ended from outside.
    for (;;) ::pause();
  }
  console::out_line("MCP stdio server 启动中（Ctrl-C 退出，同时关闭 HTTP）...");
  // What was printed must reach the client before the protocol does.
  console::finish(0);
  const int status = run_mcp();
  http.handle->stop_and_join();
  return status;
}

}  // namespace

cli::CliResult<HttpFlags> parse_http_flags(std::span<const std::string> args) {
  using cli::Error;
  HttpFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_mode(a)) continue;
    if (a == "--lib") {
      flags.lib = TRY(lib_arg::require_value(args, i, "--lib"));
    } else if (a == "--bind") {
      if (auto v = optional_value(args, i)) flags.bind = std::move(*v);
    } else if (a == "--port") {
      const std::string text = TRY(lib_arg::require_value(args, i, "--port"));
      auto port = parse_port(text);
      if (!port) return fail(Error::of(Error::Kind::invalid_port, text));
      flags.port = *port;
    } else if (a == "--token") {
      flags.token = optional_value(args, i);
    } else if (a == "--confirm") {
      flags.confirm = optional_value(args, i);
    } else {
      return fail(Error::of(Error::Kind::unknown_option, a));
    }
  }
  if (flags.bind != "127.0.0.1" && flags.confirm != kConfirmPhrase) {
    return fail(Error::of(Error::Kind::unconfirmed_bind, flags.bind));
  }
  return flags;
}

int run_mcp() {
  // The entry already recorded the configuration directory.
  return mcp::server::run_stdio_mode(nullptr);
}

int run(std::span<const std::string> args) {
  const bool mcp = std::ranges::find(args, "--mcp") != args.end();
  const bool http = std::ranges::find(args, "--http") != args.end();
  const bool all = std::ranges::find(args, "--all") != args.end();
  if (int(mcp) + int(http) + int(all) != 1) {
    console::err_line(kUsage);
    return 1;
  }
  if (mcp) return run_mcp();
  return serve_http(args, /*with_stdio=*/all);
}

}  // namespace lorvix::cmd_serve
