/*
 * Gives WebAssembly guests a small WASI: clocks, random bytes, discarded output and empty input,
 * with no files, arguments or environment. `imports` turns the table of functions into typed
 * imports for the interpreter. A handler takes its arguments from the HostCall, reaches guest
 * memory through the bounds check in `at`, and leaves an errno as its result. Returning true lets
 * the guest go on, even after an error; `proc_exit` alone returns false, which ends the run with a
 * failure text. The handlers keep no state between calls.
 */
#include "app/plugin_host/wasi.hpp"

#include <chrono>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/random.hpp"

namespace lorvix::wasm::wasi {

namespace {

using interp::HostCall;
using interp::Type;

// WASI's own numbers, not the platform's: an invalid argument is 28 here but EINVAL is 22 on
// Linux, so values from <cerrno> cannot be passed through.
enum Errno : std::uint32_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNosys = 52,
};

// The bytes [ptr, ptr + len) of the call's memory, or none when they lie outside it.
std::uint8_t* at(HostCall& c, std::uint64_t ptr, std::uint64_t len) {
  // Comparing `len` with what is left after `ptr` avoids a sum that could wrap. With 65536 bytes
  // of memory and ptr 65532, a len of 4 fits and 5 does not. The first test on `ptr` keeps the
  // subtraction from going below zero.
  if (!c.memory || ptr > c.memory_size || len > c.memory_size - ptr) return nullptr;
  return c.memory + ptr;
}

// Copies bytes instead of writing through a typed pointer, as a guest address need not be aligned.
// When the value does not fit, nothing is written.
template <class T>
bool put(HostCall& c, std::uint64_t ptr, T value) {
  std::uint8_t* p = at(c, ptr, sizeof(T));
  if (!p) return false;
  std::memcpy(p, &value, sizeof(T));  // little-endian, as WebAssembly memory
  return true;
}

// On false `*value` is left as it was, so callers must check before using it.
template <class T>
bool get(HostCall& c, std::uint64_t ptr, T* value) {
  const std::uint8_t* p = at(c, ptr, sizeof(T));
  if (!p) return false;
  std::memcpy(value, p, sizeof(T));
  return true;
}

// True means the call completed; whether it succeeded is for the guest to read from the errno.
bool answer(HostCall& c, std::uint32_t errno_value) {
  c.results[0] = errno_value;
  return true;
}

// Sizes of an empty list of texts (arguments, environment): 0 items, 0 bytes.
bool empty_sizes(HostCall& c) {
  return answer(c, put<std::uint32_t>(c, c.args[0], 0) && put<std::uint32_t>(c, c.args[1], 0) ? kSuccess : kFault);
}

// Id 0 is the wall clock. Callers let through 0 to 3, and 1, 2 and 3 all read the monotonic clock,
// so the CPU-time clocks report elapsed time.
std::uint64_t clock_ns(std::uint32_t id) {
  using namespace std::chrono;
  if (id == 0) return duration_cast<nanoseconds>(os::wall_now().time_since_epoch()).count();
  return duration_cast<nanoseconds>(os::monotonic_now().time_since_epoch()).count();
}

bool clock_res_get(HostCall& c) {
  if (c.args[0] > 3) return answer(c, kInval);
  // Claims a resolution of 1 ns for each clock, whatever the system's real one.
  return answer(c, put<std::uint64_t>(c, c.args[1], 1) ? kSuccess : kFault);
}

bool clock_time_get(HostCall& c) {
  if (c.args[0] > 3) return answer(c, kInval);
  // The second argument, the precision asked for, is ignored; the time goes to the address in the
  // third.
  return answer(c, put<std::uint64_t>(c, c.args[2], clock_ns(static_cast<std::uint32_t>(c.args[0]))) ? kSuccess : kFault);
}

// Standard output and error take everything and keep nothing.
bool fd_write(HostCall& c) {
  const std::uint64_t fd = c.args[0];
  if (fd != 1 && fd != 2) return answer(c, kBadf);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < c.args[2]; ++i) {
    std::uint32_t len = 0;
    // Each list entry is 8 bytes, an address and then a length, so the length sits at offset 4:
    // for a list at 1000 they are at 1004 and 1012. Lengths 5 and 7 report 12 bytes written. The
    // addresses of the data are not looked at. A count that is too large ends at the first entry
    // outside memory.
    if (!get(c, c.args[1] + i * 8 + 4, &len)) return answer(c, kFault);
    total += len;
  }
  return answer(c, put<std::uint32_t>(c, c.args[3], static_cast<std::uint32_t>(total)) ? kSuccess : kFault);
}

// Standard input is at its end.
bool fd_read(HostCall& c) {
  if (c.args[0] != 0) return answer(c, kBadf);
  // Success with 0 bytes read is how a guest recognises the end of input.
  return answer(c, put<std::uint32_t>(c, c.args[3], 0) ? kSuccess : kFault);
}

bool random_get(HostCall& c) {
  // The random bytes go straight into guest memory, so the whole range is checked before filling
  // starts.
  std::uint8_t* p = at(c, c.args[0], c.args[1]);
  if (!p) return answer(c, kFault);
  auto filled = os::random_bytes(std::span<unsigned char>(p, c.args[1]));
  return answer(c, filled ? kSuccess : kIo);
}

bool proc_exit(HostCall& c) {
  // The code is shown as signed, so 4294967295 reads as -1. Exit code 0 ends the run as a failure
  // too.
  c.failure = fmt::format("proc_exit({})", static_cast<std::int32_t>(c.args[0]));
  return false;
}

bool nosys(HostCall& c) { return answer(c, kNosys); }

// Parameter letters: i for i32, I for i64; every function but proc_exit
// returns an errno as i32.
struct Entry {
  const char* name;
  std::string_view params;
  bool (*fn)(HostCall&);
};

// Functions that only answer "not supported" are listed as well: a module importing an unknown
// function does not compile, whereas one listed here fails only if it is called. The letters must
// match the signature the guest imports.
constexpr Entry kFunctions[] = {
    {"args_get", "ii", [](HostCall& c) { return answer(c, kSuccess); }},
    {"args_sizes_get", "ii", empty_sizes},
    {"environ_get", "ii", [](HostCall& c) { return answer(c, kSuccess); }},
    {"environ_sizes_get", "ii", empty_sizes},
    {"clock_res_get", "ii", clock_res_get},
    {"clock_time_get", "iIi", clock_time_get},
    {"fd_advise", "iIIi", nosys},
    {"fd_allocate", "iII", nosys},
    {"fd_close", "i", nosys},
    {"fd_datasync", "i", nosys},
    {"fd_fdstat_get", "ii", nosys},
    {"fd_fdstat_set_flags", "ii", nosys},
    {"fd_fdstat_set_rights", "iII", nosys},
    {"fd_filestat_get", "ii", nosys},
    {"fd_filestat_set_size", "iI", nosys},
    {"fd_filestat_set_times", "iIIi", nosys},
    {"fd_pread", "iiiIi", nosys},
    {"fd_prestat_get", "ii", [](HostCall& c) { return answer(c, kBadf); }},  // no preopened folders
    {"fd_prestat_dir_name", "iii", nosys},
    {"fd_pwrite", "iiiIi", nosys},
    {"fd_read", "iiii", fd_read},
    {"fd_readdir", "iiiIi", nosys},
    {"fd_renumber", "ii", nosys},
    {"fd_seek", "iIii", nosys},
    {"fd_sync", "i", nosys},
    {"fd_tell", "ii", nosys},
    {"fd_write", "iiii", fd_write},
    {"path_create_directory", "iii", nosys},
    {"path_filestat_get", "iiiii", nosys},
    {"path_filestat_set_times", "iiiiIIi", nosys},
    {"path_link", "iiiiiii", nosys},
    {"path_open", "iiiiiIIii", nosys},
    {"path_readlink", "iiiiii", nosys},
    {"path_remove_directory", "iii", nosys},
    {"path_rename", "iiiiii", nosys},
    {"path_symlink", "iiiii", nosys},
    {"path_unlink_file", "iii", nosys},
    {"poll_oneoff", "iiii", nosys},
    {"proc_exit", "i", proc_exit},
    {"proc_raise", "i", nosys},
    {"sched_yield", "", nosys},
    {"random_get", "ii", random_get},
    {"sock_accept", "iii", nosys},
    {"sock_recv", "iiiiii", nosys},
    {"sock_send", "iiiii", nosys},
    {"sock_shutdown", "ii", nosys},
};

}  // namespace

std::vector<interp::Import> imports() {
  std::vector<interp::Import> out;
  for (const auto& f : kFunctions) {
    interp::Signature sig;
    for (char p : f.params) sig.params.push_back(p == 'I' ? Type::i64 : Type::i32);
    // `proc_exit` has no result slot, which is why its handler must not use `answer`.
    if (std::string_view(f.name) != "proc_exit") sig.results.push_back(Type::i32);
    out.push_back(interp::Import{kModule, f.name, std::move(sig), f.fn});
  }
  return out;
}

}  // namespace lorvix::wasm::wasi
