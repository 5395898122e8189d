// The one PDF the interface's viewer may read back: a finished render
// registers its PDF (checked to be a render output of the library, read
// whole, at most 64 MiB), and read_exam_pdf hands out a copy of those bytes
// only for the path exactly as it was registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::exam::pdf_preview {

inline constexpr std::size_t kMaxPdfBytes = 64u << 20;

struct RegisteredPdf {
  std::string path;  // as the render reported it
  std::vector<std::uint8_t> content;
};

// Managed state; starts empty, each registration replaces the last.
class ExamPdfPreviewState {
 public:
  // The file must be an "exam-", "advanced-" or "handout-" PDF below the
  // library's .index/build; failures are "[E_CMD_IO] …" or "[E_CMD_PARSE] …".
  Result<void, CodedError> remember(std::string_view library_root, std::string_view pdf_path);

  // A copy of the registered bytes when `pdf_path` is the registered text.
  Result<std::vector<std::uint8_t>, CodedError> read(std::string_view pdf_path);

 private:
  PoisonMutex<std::optional<RegisteredPdf>> entry_;
};

}  // namespace lorvix::exam::pdf_preview
