// The baselines of the plugin engine benchmark on libwabt alone, without the
// engine's rewrite, limits or host functions. Its source file is C++17 (the
// library's headers need it); this header keeps to C++17 too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bare_wabt {

// Reads and validates the module (the interpreter's loader); false on failure.
bool read_and_validate(const std::uint8_t* bytes, std::size_t size);

// An instance of a module whose imports are only lorvix.input_len,
// input_read and output_set (answered the plain way).
class Instance {
 public:
  static std::unique_ptr<Instance> load(const std::uint8_t* bytes, std::size_t size);
  ~Instance();
  // Calls the export with `input`; the output text, or empty on a trap.
  std::string call(const std::string& name, const std::string& input);

  struct Impl;
  explicit Instance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bare_wabt
