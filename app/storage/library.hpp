// The library marker .lorvixlib: its record, the reader through which the
// system recognises a library (with the uuid back-fill), the creation of a
// library folder and the update of its display fields.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/storage/library_error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::library {

struct LibraryMeta {
  std::string schema;  // "0.2" current layout, "0.1" the older one
  std::string id;
  std::string name;
  std::string subject;
  std::string stage;
  std::string created_at;  // e.g. 2023-11-14T22:13:20Z
  std::optional<std::string> uuid;
  std::optional<std::string> legacy_id;

  bool operator==(const LibraryMeta&) const = default;
};

struct LibraryEntry {
  std::string path;  // exactly as the caller gave it
  std::optional<LibraryMeta> meta;
  std::optional<std::string> error;
};

struct CreateLibraryResult {
  LibraryMeta meta;
  std::string path;
};

void to_json(nlohmann::ordered_json& j, const LibraryMeta& meta);
void to_json(nlohmann::ordered_json& j, const LibraryEntry& entry);
void to_json(nlohmann::ordered_json& j, const CreateLibraryResult& result);
json_strict::ReadResult<> read_value(const json_strict::Value& v, LibraryMeta& out);

inline constexpr std::string_view kMarkerName = ".lorvixlib";

// The marker bytes: pretty JSON, all eight keys in order, one final line feed.
LibResult<std::string> render_marker(const LibraryMeta& meta);
json_strict::ReadResult<LibraryMeta> parse_marker(std::string_view text);

// A marker without uuid (or of an unknown schema) is back-filled and
// written back. Readers at once, in this process or others, all end with the
// uuid that is stored: the back-fill holds a lock on the marker and reads it
// again under it.
LibResult<LibraryMeta> read_library(const std::filesystem::path& root);
// The same checks and texts, but never writes: a marker without uuid (or of
// an unknown schema) is returned as it stands.
LibResult<LibraryMeta> read_library_unchanged(const std::filesystem::path& root);
// The refusal of every command that works only inside a library, before it
// reads or writes anything else: E-CMD-NOT-LIBRARY-ROOT unless `root`
// holds a readable marker (read as read_library reads it).
Result<void, AppError> require_library_root(const std::filesystem::path& root);
// The same check before an import, whose refusal names the folder as no
// library (nothing was about to be scanned).
Result<void, AppError> require_library_to_import(const std::filesystem::path& root);

// Why a library's folder cannot be written, when the disk or the
// permissions say so: the first of `dirs` (folders that are not there are
// passed over) on a read-only disk or share, or not this user's to write.
struct Unwritable {
  enum class Kind { read_only_disk, no_permission } kind;
  std::filesystem::path dir;
  // The cause in the teacher's words, that `refused` cannot be done in the
  // library `root`: the disk names the library, a permission the folder.
  std::string text(const std::filesystem::path& root, std::string_view refused) const;
};
std::optional<Unwritable> unwritable_folder(std::initializer_list<std::filesystem::path> dirs);

// Whether the library can be written, asked before work that costs the
// teacher time or money (a model call, a page fetched, an OCR run): a
// read-only disk (E-CMD-LIBRARY-READ-ONLY) or a folder this user may not
// write (E-CMD-LIBRARY-NO-PERMISSION) is refused with that cause in plain
// words. The root and the import folders beneath it are asked; any other
// trouble is left to the write itself.
Result<void, AppError> require_writable_library(const std::filesystem::path& root);
LibResult<LibraryMeta> create_library(const std::filesystem::path& dir, std::string_view name,
                                      std::string_view subject, std::string_view stage);
Result<CreateLibraryResult, AppError> create_library_in(const std::filesystem::path& location,
                                                        std::string_view name, std::string_view subject,
                                                        std::string_view stage, bool force);
Result<LibraryMeta, AppError> update_library_meta(const std::filesystem::path& root,
                                                  std::optional<std::string_view> name,
                                                  std::optional<std::string_view> subject,
                                                  std::optional<std::string_view> stage);

LibResult<> validate_required_fields(std::string_view name, std::string_view subject, std::string_view stage);
LibResult<> reject_if_symlink(const std::filesystem::path& path);
std::string generate_id(std::string_view trimmed_name);
// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();
// The folder a new library of this (trimmed) name gets, "<name>.library".
std::string folder_name_for(std::string_view trimmed_name);

}  // namespace lorvix::library
