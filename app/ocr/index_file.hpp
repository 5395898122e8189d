// The OCR settings files of a library's ".index" folder: each read whole and
// replaced whole through the atomic write, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::index_file {

namespace fs = std::filesystem;

// The text of `<root>/.index/<name>`; none when the file does not exist; the
// read error's message (plain) otherwise.
Result<std::optional<std::string>, CodedError> read(const fs::path& root, std::string_view name);

// What each failed step of `write` begins with, before the error's message.
struct WriteTexts {
  std::string_view folder;     // creating the file's folder under ".index"
  std::string_view serialise;  // writing the document as text
  std::string_view write;      // the atomic write
};

// `doc` indented by two spaces, without a final line feed; `name` may hold a
// subfolder, and the folders are created when missing.
Result<void, CodedError> write(const fs::path& root, std::string_view name, const nlohmann::ordered_json& doc,
                               const WriteTexts& texts);

}  // namespace lorvix::ocr::index_file
