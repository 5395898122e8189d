// Walks of the shared media store and of the stubs in question folders, and
// the findings of the media integrity scan built from them.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/storage/library_error.hpp"
#include "core/base/result.hpp"
#include "core/mediaref.hpp"

namespace lorvix::shared_check {

struct Broken {
  std::string mediaref;  // the stub's path
  std::string expected;  // the object path it points to
  bool operator==(const Broken&) const = default;
};
struct Orphan {
  std::string shared;  // the object file's path
  std::string hash;    // its stem
  bool operator==(const Orphan&) const = default;
};
struct Invalid {
  std::string mediaref;
  std::string reason;  // text of read_and_parse_mediaref's failure
  bool operator==(const Invalid&) const = default;
};
using IntegrityFinding = std::variant<Broken, Orphan, Invalid>;

// Reads and parses one stub; failures become one text.
library::LibResult<mediaref::MediaRef> read_and_parse_mediaref(const std::filesystem::path& path);

// Regular files one level down in the shard folders of `shared/media`.
std::vector<std::filesystem::path> walk_shared(const std::filesystem::path& folder);

// "*.mediaref" regular files in `<folder>/<entry>/assets/`.
std::vector<std::filesystem::path> walk_mediarefs(const std::filesystem::path& folder);

}  // namespace lorvix::shared_check
