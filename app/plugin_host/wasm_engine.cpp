/*
 * Runs plugin modules on text. compile adds the time-limit ticks to the module's bytes, builds the
 * import list and gives both to interp::Instance; call then stages the input, runs one export and
 * judges what came back. Texts leave the module as (pointer, length) pairs into its memory, and
 * enter it in two steps: the module learns a length, then asks for the bytes. State holds the
 * texts between those steps. The import closures capture its address, so it lives on the heap and
 * stays put when an Engine is moved.
 */
#include "app/plugin_host/wasm_engine.hpp"

#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/plugin_host/wasi.hpp"
#include "app/plugin_host/wasm_interp.hpp"
#include "app/plugin_host/wasm_tick.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::wasm {

namespace {

using interp::HostCall;
using interp::Signature;
using interp::Type;

std::optional<std::string_view> text_at(const HostCall& c, std::uint64_t ptr, std::uint64_t len) {
  // The first comparison keeps memory_size - ptr from wrapping, and comparing len with that rest
  // avoids the sum ptr + len. With 65536 bytes of memory, ptr 65530 passes with len 6 and fails
  // with len 7; ptr 65536 passes with len 0.
  if (!c.memory || ptr > c.memory_size || len > c.memory_size - ptr) return std::nullopt;
  // A view into guest memory, so callers copy what must outlive the host call.
  return std::string_view(reinterpret_cast<const char*>(c.memory) + ptr, len);
}

bool trap(HostCall& c, std::string why) {
  // The false tells Instance::Impl::host to raise a trap with this text.
  c.failure = std::move(why);
  return false;
}

bool no_memory(HostCall& c, std::string_view function, std::uint64_t ptr, std::uint64_t len) {
  if (!c.memory) return trap(c, fmt::format("{}: the module exports no memory", function));
  return trap(c, fmt::format("{}: bytes {}..{} lie outside memory", function, ptr, ptr + len));
}

}  // namespace

// The texts of the call in progress; host functions run on the calling thread.
struct Engine::State {
  std::unique_ptr<interp::Instance> instance;
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::string result;  // of the last host function with a text result

  // The call's `count` texts, each passed as a (pointer, length) pair.
  bool texts(HostCall& c, std::string_view function, std::size_t count, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t ptr = c.args[2 * i];
      const std::uint64_t len = c.args[2 * i + 1];
      auto text = text_at(c, ptr, len);
      if (!text) return no_memory(c, function, ptr, len);
      if (!utf8::is_valid(*text)) return trap(c, fmt::format("{}: argument {} is not valid UTF-8", function, i + 1));
      out.emplace_back(*text);
    }
    return true;
  }

  bool copy_in(HostCall& c, std::string_view function, std::string_view text) {
    const std::uint64_t ptr = c.args[0];
    // Checks the bounds of memory alone: the module must have set aside the room itself, from the
    // length it was given. A text that would run past the end is refused before a byte is written.
    if (!text_at(c, ptr, text.size())) return no_memory(c, function, ptr, text.size());
    std::copy(text.begin(), text.end(), c.memory + ptr);
    return true;
  }

  std::vector<interp::Import> imports(std::vector<HostFunction> host) {
    const Signature ptr{{Type::i32}, {}};
    const Signature pair{{Type::i32, Type::i32}, {}};
    std::vector<interp::Import> out = {
        {kHostModule, "input_len", {{}, {Type::i32}},
         [this](HostCall& c) {
           c.results[0] = input.size();
           return true;
         }},
        {kHostModule, "input_read", ptr, [this](HostCall& c) { return copy_in(c, "input_read", input); }},
        {kHostModule, "result_read", ptr, [this](HostCall& c) { return copy_in(c, "result_read", result); }},
        {kHostModule, "output_set", pair,
         [this](HostCall& c) {
           auto text = text_at(c, c.args[0], c.args[1]);
           if (!text) return no_memory(c, "output_set", c.args[0], c.args[1]);
           // Not validated here, as call checks the final output; of several output_set calls the
           // last one counts.
           output = std::string(*text);
           return true;
         }},
        {kHostModule, "error_set", pair,
         [this](HostCall& c) {
           auto text = text_at(c, c.args[0], c.args[1]);
           if (!text) return no_memory(c, "error_set", c.args[0], c.args[1]);
           // Repaired where output would be refused, so that a plugin's message still gets out
           // when some of its bytes are broken.
           error = utf8::to_valid_lossy(*text);
           return true;
         }},
    };
    for (auto& f : host) {
      Signature sig;
      sig.params.assign(2 * f.text_params, Type::i32);
      if (f.returns_text) sig.results.push_back(Type::i32);
      // Braced initialisers are evaluated left to right, so f.name is copied before the closure
      // takes f over.
      out.push_back(interp::Import{
          kHostModule, f.name, std::move(sig), [this, f = std::move(f)](HostCall& c) {
            std::vector<std::string> args;
            if (!texts(c, f.name, f.text_params, args)) return false;
            auto answered = f.run(args);
            if (!answered) return trap(c, std::move(answered.error()));
            if (f.returns_text) {
              // Kept until the next text result or the next call, because the module gets just the
              // length from this return and fetches the bytes with result_read afterwards.
              result = std::move(*answered);
              c.results[0] = result.size();
            }
            return true;
          }});
    }
    for (auto& w : wasi::imports()) out.push_back(std::move(w));
    return out;
  }
};

Engine::Engine(std::unique_ptr<State> state) : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }

Result<Engine, Error> Engine::compile(const std::filesystem::path& file, std::vector<HostFunction> host,
                                      Limits limits) {
  auto bytes = os::read_regular_file(file);
  if (!bytes)
    return fail(Error{Error::Kind::unreadable, fmt::format("cannot read {}: {}", file.string(), bytes.error().message)});
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return compile_bytes(std::span(data, bytes->size()), std::move(host), std::move(limits));
}

Result<Engine, Error> Engine::compile_bytes(std::span<const std::uint8_t> module, std::vector<HostFunction> host,
                                            Limits limits) {
  auto instrumented = tick::instrument(module);
  if (!instrumented) return fail(Error{Error::Kind::refused, instrumented.error().text()});
  // Calling an empty std::function throws, hence the fallback.
  Clock clock = limits.clock ? std::move(limits.clock) : Clock([] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  });
  interp::Options options;
  options.max_pages = limits.max_pages;
  options.time_limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.time).count();
  options.clock = [clock = std::move(clock)] { return static_cast<std::int64_t>(clock().count()); };
  options.tick_module = std::string(tick::kTickModule);
  options.tick_name = std::string(tick::kTickName);

  auto state = std::make_unique<State>();
  std::string error;
  // create runs the module's start function and _initialize, which may already call the imports,
  // so state has to exist before it.
  state->instance = interp::Instance::create(instrumented->data(), instrumented->size(),
                                             state->imports(std::move(host)), std::move(options), &error);
  if (!state->instance) return fail(Error{Error::Kind::refused, std::move(error)});
  return Engine(std::move(state));
}

bool Engine::exports_hook(std::string_view name) const {
  Signature sig;
  if (!state_->instance->export_signature(std::string(name), &sig)) return false;
  return sig.params.empty() && (sig.results.empty() || sig.results == std::vector<Type>{Type::i32});
}

Result<std::string, Error> Engine::call(std::string_view name, std::string_view input) {
  State& s = *state_;
  // An earlier call may have failed midway; what it left behind must not pass for this call's
  // output or error.
  s.input = std::string(input);
  s.output.reset();
  s.error.reset();
  s.result.clear();
  std::vector<std::uint64_t> results;
  std::string error;
  bool timed_out = false;
  if (!s.instance->call(std::string(name), &results, &error, &timed_out))
    return fail(Error{timed_out ? Error::Kind::timed_out : Error::Kind::failed, std::move(error)});
  // The i32 arrives zero-extended and the cast restores its sign: 4294967295 reads as -1. An
  // export without a result counts as status 0.
  const auto status = results.empty() ? 0 : static_cast<std::int32_t>(results.front());
  if (status != 0)
    return fail(Error{Error::Kind::failed, s.error ? *s.error : fmt::format("{} returned status {}", name, status)});
  // Unset and empty output differ: a module that sets "" answers "", one that sets nothing hands
  // the input back. Moving input out is fine because the next call assigns it anew.
  std::string out = s.output ? std::move(*s.output) : std::move(s.input);
  if (auto bad = utf8::first_invalid(out))
    return fail(Error{Error::Kind::failed, fmt::format("output is not valid UTF-8 (byte {})", *bad)});
  return out;
}

}  // namespace lorvix::wasm
