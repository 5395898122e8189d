// Test support: a library on disk with the pieces a question pack carries —
// questions, asset files, shared media objects with the stubs naming them,
// and a folder tree. Header-only, for tests and benchmarks.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/sha256.hpp"

namespace lorvix::testing {

namespace fs = std::filesystem;

inline void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A question source that passes the lint.
inline std::string pack_question(std::string_view id, std::string_view body = "求 1+1 的值。") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{{question}}\n{}\n"
      "\\end{{question}}\n",
      id, body);
}

inline fs::path question_dir(const fs::path& root, std::string_view id) {
  return root / "items" / (std::string(id) + ".q");
}

inline void put_question(const fs::path& root, std::string_view id, std::string_view body = "求 1+1 的值。") {
  put_file(question_dir(root, id) / "source.lrq", pack_question(id, body));
}

// The media store's hash of these bytes: the first 12 characters of their SHA-256.
inline std::string object_hash(std::string_view bytes) { return sha256::hex(bytes).substr(0, 12); }

// The stub text of a shared object with these bytes.
inline std::string stub_for(std::string_view original, std::string_view bytes, std::string_view mime = "video/mp4") {
  return fmt::format("%%LORVIX-MEDIAREF\nhash: {}\nsize: {}\nmime: {}\noriginal: {}\n", object_hash(bytes),
                     bytes.size(), mime, original);
}

// Where the shared store keeps an object of these bytes named `original`.
inline std::string shared_relpath_for(std::string_view original, std::string_view bytes) {
  const std::string hash = object_hash(bytes);
  const auto dot = original.rfind('.');
  return hash.substr(0, 2) + "/" + hash + (dot == std::string_view::npos ? "" : std::string(original.substr(dot)));
}

// Puts the object into the library's shared store and its stub beside the question.
inline void put_shared_media(const fs::path& root, std::string_view id, std::string_view original,
                             std::string_view bytes) {
  put_file(root / "shared" / "media" / shared_relpath_for(original, bytes), bytes);
  put_file(question_dir(root, id) / "assets" / (std::string(original) + ".mediaref"), stub_for(original, bytes));
}

}  // namespace lorvix::testing
