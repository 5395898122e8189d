// The WebAssembly engine of the plugins: compiles a module with named host
// functions under a memory limit and a time limit, and calls an export with
// input text, answering its output text or an error. How texts cross
// into and out of the module is written down for plugin authors in
// PLUGINS.md beside this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::wasm {

inline constexpr const char* kHostModule = "lorvix";

// A failure of the engine: its kind, and the text that says why.
struct Error {
  enum class Kind : std::uint8_t {
    unreadable,  // the module's file
    refused,     // a module it cannot run: malformed, invalid, an unknown or mistyped
                 // import, a memory above the limit, a failing start
    timed_out,   // the call ran longer than its guest time
    failed,      // the call trapped, a host function failed it, a non-zero status,
                 // an output that is not UTF-8, no such export
  };
  Kind kind = Kind::failed;
  std::string text;

  bool operator==(const Error&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Error& e);

// A monotonic reading.
using Clock = std::function<std::chrono::nanoseconds()>;

struct Limits {
  std::uint32_t max_pages = 512;  // of 64 KiB
  // Guest time of one call (host functions excluded); past it the call fails timed_out.
  std::chrono::milliseconds time{5000};
  Clock clock;  // the steady clock when empty
};

// A host function the module imports from "lorvix": `text_params` texts in,
// each as a (pointer, length) pair; with `returns_text` it returns the
// result's length and the module copies the text in with `result_read`. A
// failure traps the call with its text.
struct HostFunction {
  std::string name;
  std::size_t text_params = 0;
  bool returns_text = false;
  std::function<Result<std::string>(std::span<const std::string>)> run;
};

class Engine {
 public:
  // Reads, validates, instruments for the time limit and instantiates the
  // module; the failure text says why (unreadable file, invalid module,
  // unknown or mistyped import, a memory above the limit, a failing start).
  static Result<Engine, Error> compile(const std::filesystem::path& file, std::vector<HostFunction> host,
                                       Limits limits = {});
  static Result<Engine, Error> compile_bytes(std::span<const std::uint8_t> module, std::vector<HostFunction> host,
                                             Limits limits = {});

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // Whether the module exports `name` as a function without parameters that
  // returns nothing or one i32.
  bool exports_hook(std::string_view name) const;

  // Calls the export `name` with `input`. The output is the text the module
  // set, or `input` when it set none; it must be UTF-8. A non-zero status
  // fails with the module's own error text. Not for two threads at once.
  Result<std::string, Error> call(std::string_view name, std::string_view input);

  struct State;

 private:
  explicit Engine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::wasm
