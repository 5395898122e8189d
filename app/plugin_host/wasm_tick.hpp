// The time budget's rewrite of a WebAssembly module: an imported function
// (`kTickModule`.`kTickName`, no parameters, no results) is called at the
// entry of every function and at the head of every loop, so that the engine
// can stop guest code that runs too long. The rewrite works on the binary
// format in one pass; it decodes no more than it must to find instruction
// boundaries and function indices, and leaves validation to the loader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::wasm::tick {

inline constexpr std::string_view kTickModule = "lorvix:engine";
inline constexpr std::string_view kTickName = "tick";

// Bytes that are not a module the rewrite can decode, and why.
struct Malformed {
  std::string why;
  // "malformed module: <why>"
  std::string text() const { return "malformed module: " + why; }
};

// The module with the tick import appended as its last function import, and
// every function index at or past it moved up by one.
Result<std::vector<std::uint8_t>, Malformed> instrument(std::span<const std::uint8_t> module);

}  // namespace lorvix::wasm::tick
