// The interpreter of the WebAssembly Binary Toolkit, behind the small
// interface of wasm_interp.hpp. Built as C++17 (the toolkit's headers need
// it), so it uses nothing of the project but that header.
#include "app/plugin_host/wasm_interp.hpp"

#include <exception>
#include <new>
#include <utility>

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace lorvix::wasm::interp {

namespace wi = wabt::interp;

namespace {

// Tables hold 8-byte references; a plugin may not make the host allocate
// more than this many (a growth past it answers -1, as for memory).
constexpr std::uint64_t kMaxTableEntries = 1u << 20;

wabt::Type to_wabt(Type t) { return t == Type::i32 ? wabt::Type::I32 : wabt::Type::I64; }

// Answers false for floats, vectors and references and leaves *out as it was.
bool from_wabt(wabt::Type t, Type* out) {
  if (t == wabt::Type::I32) {
    *out = Type::i32;
    return true;
  }
  if (t == wabt::Type::I64) {
    *out = Type::i64;
    return true;
  }
  return false;
}

wi::ValueTypes to_wabt(const std::vector<Type>& types) {
  wi::ValueTypes out;
  for (Type t : types) out.push_back(to_wabt(t));
  return out;
}

// Only i32 and i64 cross between host and guest; any other type makes the
// signature unmatchable.
bool signature_of(const wi::FuncType& type, Signature* out) {
  Signature s;
  for (auto t : type.params) {
    Type v;
    // One foreign type fails the whole signature: link then reports a wrong type, and
    // export_signature answers false, so such an export does not count as a hook.
    if (!from_wabt(t, &v)) return false;
    s.params.push_back(v);
  }
  for (auto t : type.results) {
    Type v;
    if (!from_wabt(t, &v)) return false;
    s.results.push_back(v);
  }
  *out = std::move(s);
  return true;
}

std::string first_error(const wabt::Errors& errors, const char* fallback) {
  // Reading can fail without leaving a message; the fallback keeps the text from ending in
  // nothing.
  if (errors.empty()) return fallback;
  const wabt::Error& e = errors.front();
  return e.message + " (at byte " + std::to_string(e.loc.offset) + ")";
}

}  // namespace

// Set up once in a fixed order: load parses the bytes and caps the limits, link resolves the
// imports, instantiate runs the start code and finds the memory; after that run serves one call
// after another. The store is declared first so that it is destroyed last, as the Ptr members are
// roots registered in it and deregister themselves when they go.
struct Instance::Impl {
  wi::Store store;
  Options options;
  std::vector<Import> imports;
  // The RefVec handed to Instantiate holds bare references, which keep nothing alive; these
  // pointers root the functions in the store.
  std::vector<wi::HostFunc::Ptr> host_funcs;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;  // the export "memory", or null
  // A third-party exception left the interpreter in an unknown state.
  bool broken = false;

  // The current call; the instance runs one call at a time.
  std::int64_t started = 0;
  // Clock time spent inside host functions during this call, taken off in guest_ns.
  std::int64_t host_ns = 0;
  std::uint32_t until_reading = 1;  // ticks left before the clock is read
  bool timed_out = false;
  std::string host_failure;

  Impl() : store(wabt::Features{}) {}

  void begin_call() {
    // options must be set before this runs, since the clock comes from there. The start function,
    // _initialize and each later call begin here, so each gets the full time limit.
    started = options.clock();
    host_ns = 0;
    until_reading = options.ticks_per_reading;
    timed_out = false;
    host_failure.clear();
  }

  // With a call started at 1 s, 10 s spent in host functions and the clock at 12 s, the guest has
  // used 1 s.
  std::int64_t guest_ns() const { return options.clock() - started - host_ns; }

  std::string timeout_text() const {
    return "timeout: guest code ran longer than " + std::to_string(options.time_limit_ns / 1000000) + " ms";
  }

  // Called at every function entry and loop head: keep it cheap.
  wabt::Result tick(wi::Trap::Ptr* trap) {
    // Most ticks end at this decrement, as reading the clock costs far more. With
    // ticks_per_reading at n the clock is read on every n-th tick, so a time-out can be noticed up
    // to n - 1 ticks late.
    if (--until_reading != 0) return wabt::Result::Ok;
    until_reading = options.ticks_per_reading;
    // Guest time equal to the limit still passes.
    if (guest_ns() <= options.time_limit_ns) return wabt::Result::Ok;
    timed_out = true;
    *trap = wi::Trap::New(store, timeout_text());
    return wabt::Result::Error;
  }

  wabt::Result host(const Import& import, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* trap) {
    std::vector<std::uint64_t> args(params.size());
    // An i32 is widened without its sign, so a guest's -1 arrives as 4294967295 and pointers and
    // lengths can be compared as unsigned numbers.
    for (std::size_t i = 0; i < params.size(); ++i)
      args[i] = import.signature.params[i] == Type::i32 ? params[i].Get<wi::u32>() : params[i].Get<wi::u64>();
    std::vector<std::uint64_t> out(import.signature.results.size());
    HostCall call;
    call.args = args.data();
    call.results = out.data();
    // Fetched anew for each host call, because a memory that grows may move its bytes. While the
    // start function runs, memory is still null: it is looked up after Instantiate.
    if (memory) {
      call.memory = memory->UnsafeData();
      call.memory_size = memory->ByteSize();
    }
    const std::int64_t before = options.clock();
    const bool ok = import.fn(call);
    // Added before the result is looked at, so a failing host function is accounted for as well.
    host_ns += options.clock() - before;
    if (!ok) {
      // Kept apart from the trap so that failure_text can return the host's own words without the
      // "wasm trap: " prefix.
      host_failure = call.failure;
      *trap = wi::Trap::New(store, call.failure);
      return wabt::Result::Error;
    }
    // The HostCall carries 64 bits for every result; an i32 keeps the low 32.
    for (std::size_t i = 0; i < out.size(); ++i)
      results[i] = import.signature.results[i] == Type::i32 ? wi::Value::Make(static_cast<wi::u32>(out[i]))
                                                            : wi::Value::Make(static_cast<wi::u64>(out[i]));
    return wabt::Result::Ok;
  }

  // The text of a failed call: a host function's own text, the time-out, or
  // the interpreter's trap.
  std::string failure_text(const wi::Trap::Ptr& trap) const {
    // The host's text goes first. run decides stopped_at_limit the same way, so text and kind of
    // an error agree.
    if (!host_failure.empty()) return host_failure;
    if (timed_out) return timeout_text();
    return "wasm trap: " + (trap ? trap->message() : std::string("unknown failure"));
  }

  wi::Func::Ptr export_func(const std::string& name) {
    const auto& types = module->export_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
      // export_types() and exports() list the exports in the same order, so one index serves both.
      // The kind is compared too, as a memory or table may carry the wanted name.
      if (types[i].name == name && types[i].type->kind == wabt::ExternalKind::Func)
        return store.UnsafeGet<wi::Func>(instance->exports()[i]);
    }
    return {};
  }

  bool run(const wi::Func::Ptr& func, std::vector<std::uint64_t>* results, std::string* error,
           bool* stopped_at_limit = nullptr) {
    if (broken) {
      *error = "the module failed earlier and cannot run again";
      return false;
    }
    begin_call();
    // params stays empty, so func must be a function without parameters; exports_hook answers that
    // for hooks, and instantiate checks _initialize itself.
    wi::Values params;
    wi::Values values;
    wi::Trap::Ptr trap;
    bool ok = false;
    try {
      // A fresh thread for each call brings fresh stacks, so nothing of a call that trapped deep
      // down is left for the next one.
      wi::Thread thread(store);
      ok = wabt::Succeeded(func->Call(thread, params, values, &trap));
    } catch (const std::bad_alloc&) {
      // Unlike a trap, an exception may have cut the interpreter off in the middle of a change, so
      // each later run is refused at the top.
      broken = true;
      *error = "wasm trap: out of host memory";
      return false;
    } catch (const std::exception& e) {
      broken = true;
      *error = std::string("wasm trap: ") + e.what();
      return false;
    }
    if (!ok) {
      *error = failure_text(trap);
      // Reached by traps, after which the instance can be called again.
      if (stopped_at_limit) *stopped_at_limit = host_failure.empty() && timed_out;
      // The pointer is a root, so it has to let go before Collect can free the trap; otherwise
      // repeated failures would pile up in the store.
      trap.reset();
      store.Collect();
      return false;
    }
    if (results) {
      results->clear();
      const auto& types = func->type().results;
      for (std::size_t i = 0; i < values.size(); ++i)
        results->push_back(types[i] == wabt::Type::I32 ? values[i].Get<wi::u32>() : values[i].Get<wi::u64>());
    }
    return true;
  }

  bool load(const std::uint8_t* bytes, std::size_t size, std::string* error) {
    wabt::Errors errors;
    wi::ModuleDesc desc;
    // No log stream and no debug names; reading stops at the first error, which is the one
    // first_error reports.
    const wabt::ReadBinaryOptions read_options(store.features(), nullptr, false, true, true);
    if (wabt::Failed(wi::ReadBinaryInterp("plugin.wasm", bytes, size, read_options, &errors, &desc))) {
      *error = "invalid module: " + first_error(errors, "unreadable");
      return false;
    }
    // The caps are written into the description before the module is built from it, so the
    // interpreter itself refuses growth beyond them. With the limit at 512 pages, a missing
    // maximum or one of 1000 becomes 512 and one of 100 stays; an initial size of 513 is refused,
    // not cut down.
    for (auto& m : desc.memories) {
      wabt::Limits& limits = m.type.limits;
      if (limits.initial > options.max_pages) {
        *error = "memory of " + std::to_string(limits.initial) + " pages exceeds the limit of " +
                 std::to_string(options.max_pages) + " pages";
        return false;
      }
      if (!limits.has_max || limits.max > options.max_pages) {
        limits.has_max = true;
        limits.max = options.max_pages;
      }
    }
    // Same treatment for tables: 1048576 entries of 8 bytes come to 8 MiB for each table.
    for (auto& t : desc.tables) {
      wabt::Limits& limits = t.type.limits;
      if (limits.initial > kMaxTableEntries) {
        *error = "table of " + std::to_string(limits.initial) + " entries exceeds the limit of " +
                 std::to_string(kMaxTableEntries) + " entries";
        return false;
      }
      if (!limits.has_max || limits.max > kMaxTableEntries) {
        limits.has_max = true;
        limits.max = kMaxTableEntries;
      }
    }
    module = wi::Module::New(store, std::move(desc));
    return true;
  }

  bool link(wi::RefVec* refs, std::string* error) {
    // Instantiate matches references to imports by position, so exactly one is pushed for each
    // import, in the module's order.
    for (const auto& wanted : module->import_types()) {
      const std::string where = wanted.module + "." + wanted.name;
      // The tick is bound straight to tick(), around host(): it skips the argument copies and the
      // two clock readings that each host function costs.
      if (wanted.module == options.tick_module && wanted.name == options.tick_name) {
        auto fn = wi::HostFunc::New(store, wi::FuncType({}, {}),
                                    [this](wi::Thread&, const wi::Values&, wi::Values&, wi::Trap::Ptr* trap) {
                                      return tick(trap);
                                    });
        refs->push_back(fn->self());
        host_funcs.push_back(fn);
        continue;
      }
      const Import* found = nullptr;
      // The loop runs to the end, so of two entries with the same names the later one is taken.
      // The closure below keeps the pointer, so imports must not change once linked.
      for (const auto& i : imports)
        if (i.module == wanted.module && i.name == wanted.name) found = &i;
      // Host entries are functions; a memory, table or global the module wants to import ends here
      // even if its name is known.
      if (!found || wanted.type->kind != wabt::ExternalKind::Func) {
        *error = "unknown import " + where;
        return false;
      }
      Signature sig;
      if (!signature_of(*wabt::cast<wi::FuncType>(wanted.type.get()), &sig) || !(sig == found->signature)) {
        *error = "import " + where + " has the wrong type";
        return false;
      }
      auto fn = wi::HostFunc::New(
          store, wi::FuncType(to_wabt(found->signature.params), to_wabt(found->signature.results)),
          [this, found](wi::Thread&, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* trap) {
            return host(*found, params, results, trap);
          });
      refs->push_back(fn->self());
      host_funcs.push_back(fn);
    }
    return true;
  }

  bool instantiate(std::string* error) {
    wi::RefVec refs;
    if (!link(&refs, error)) return false;
    begin_call();  // a start function runs under the limit too
    wi::Trap::Ptr trap;
    try {
      instance = wi::Instance::Instantiate(store, module->self(), refs, &trap);
    } catch (const std::exception& e) {
      *error = std::string("wasm trap: ") + e.what();
      return false;
    }
    // The start function trapped or ran out of time. create passes on a text and no time-out flag,
    // so Engine reports either as refused.
    if (!instance) {
      *error = failure_text(trap);
      return false;
    }
    const auto& types = module->export_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
      // A module that exports its memory under another name leaves memory null, and text functions
      // then fail with "the module exports no memory".
      if (types[i].name == "memory" && types[i].type->kind == wabt::ExternalKind::Memory)
        memory = store.UnsafeGet<wi::Memory>(instance->exports()[i]);
    }
    // A reactor gets its one initialisation; a command's `_start` is never run.
    Signature sig;
    auto init = export_func("_initialize");
    // An _initialize with parameters or results is passed over without an error.
    if (init && signature_of(init->type(), &sig) && sig.params.empty() && sig.results.empty()) {
      std::string why;
      if (!run(init, nullptr, &why)) {
        *error = "_initialize failed: " + why;
        return false;
      }
    }
    return true;
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::create(const std::uint8_t* module, std::size_t size, std::vector<Import> imports,
                                           Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->imports = std::move(imports);
  // load must succeed first, as instantiate works on the module it makes. On failure impl is
  // dropped with all it built, and error holds the reason.
  if (!impl->load(module, size, error) || !impl->instantiate(error)) return nullptr;
  return std::make_unique<Instance>(std::move(impl));
}

bool Instance::export_signature(const std::string& name, Signature* out) const {
  auto func = impl_->export_func(name);
  // False for a missing export and for one whose types do not all fit i32 or i64.
  return func && signature_of(func->type(), out);
}

bool Instance::call(const std::string& name, std::vector<std::uint64_t>* results, std::string* error,
                    bool* timed_out) {
  *timed_out = false;
  auto func = impl_->export_func(name);
  if (!func) {
    *error = "no exported function " + name;
    return false;
  }
  return impl_->run(func, results, error, timed_out);
}

}  // namespace lorvix::wasm::interp
