// How the plugins' host functions reach a library: read, search and save
// its questions. The plugin host sits beside the areas that own the index
// and the save path; the joining layer implements this over them, so that
// a plugin's save takes the one save path of the application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::host {

struct QuestionRow {
  std::string qid;
  std::string raw;  // the question's full source text
};

// One open library; the failures are the index's or the save path's own,
// with their codes.
class Library {
 public:
  virtual ~Library() = default;
  // One row per indexed id, questions of deleted files left out.
  virtual Result<std::vector<QuestionRow>, CodedError> get(const std::vector<std::string>& ids) = 0;
  // The ids matching `query` in `subject`, at most `limit`, in the default order.
  virtual Result<std::vector<std::string>, CodedError> search(std::string_view query, std::string_view subject,
                                                              std::uint32_t limit) = 0;
  // The subjects by question count, most first, then by name.
  virtual Result<std::vector<std::string>, CodedError> subjects() = 0;
  // The shared save path (checks, backup, safe write, re-index); no hook runs.
  virtual Result<void, CodedError> save(std::string_view id, std::string_view text) = 0;
};

class LibraryOpener {
 public:
  virtual ~LibraryOpener() = default;
  virtual Result<std::unique_ptr<Library>, CodedError> open(const std::filesystem::path& root) = 0;
};

}  // namespace lorvix::plugin::host
