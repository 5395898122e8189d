// The WebAssembly interpreter behind wasm::Engine: one instantiated module
// with host imports, a memory limit and a guest-time limit. Its one source
// file is the only one that sees the interpreter library, whose headers need
// C++17; this header therefore keeps to C++17 and names nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lorvix::wasm::interp {

enum class Type : std::uint8_t { i32, i64 };

struct Signature {
  std::vector<Type> params;
  std::vector<Type> results;
  bool operator==(const Signature& o) const { return params == o.params && results == o.results; }
};

// What a host function sees of the call: its arguments (an i32 zero-extended),
// room for its results, and the exported memory "memory" (null and 0 when the
// module exports none; valid only until the host function returns).
struct HostCall {
  const std::uint64_t* args = nullptr;
  std::uint64_t* results = nullptr;
  std::uint8_t* memory = nullptr;
  std::uint64_t memory_size = 0;
  // Set by a failing host function; the guest call then traps with it.
  std::string failure;
};

// Returns false after setting `failure`.
using HostFn = std::function<bool(HostCall&)>;

struct Import {
  std::string module;
  std::string name;
  Signature signature;
  HostFn fn;
};

struct Options {
  std::uint32_t max_pages = 512;
  std::int64_t time_limit_ns = 0;
  // A monotonic reading in nanoseconds, read every `ticks_per_reading` ticks.
  std::function<std::int64_t()> clock;
  std::uint32_t ticks_per_reading = 64;
  // The import the module was instrumented with.
  std::string tick_module;
  std::string tick_name;
};

class Instance {
 public:
  // Loads and fully validates `module` (already instrumented), caps its
  // memory, links every import to one of `imports` (module, name and
  // signature must match) and instantiates it; a reactor's `_initialize`
  // runs once under the time limit. Null with `error` set on failure.
  static std::unique_ptr<Instance> create(const std::uint8_t* module, std::size_t size, std::vector<Import> imports,
                                          Options options, std::string* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The signature of the exported function `name`; false when there is none.
  bool export_signature(const std::string& name, Signature* out) const;

  // Calls the exported function `name` without arguments. Only guest time
  // counts against the limit: time spent inside host functions does not;
  // `timed_out` tells a failure at the limit. Not for use by two threads at once.
  bool call(const std::string& name, std::vector<std::uint64_t>* results, std::string* error, bool* timed_out);

  struct Impl;
  explicit Instance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvix::wasm::interp
