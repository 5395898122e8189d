// The system interface a plugin module may import ("wasi_snapshot_preview1"):
// every function is declared, so that a module built for it links, but a
// plugin gets no arguments or environment, no files (no preopened folder,
// standard input at its end, standard output and error discarded), only the
// clocks and random bytes; `proc_exit` ends the call as a trap and every
// other function answers ENOSYS.
#pragma once

#include <vector>

#include "app/plugin_host/wasm_interp.hpp"

namespace lorvix::wasm::wasi {

inline constexpr const char* kModule = "wasi_snapshot_preview1";

std::vector<interp::Import> imports();

}  // namespace lorvix::wasm::wasi
