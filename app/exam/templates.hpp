// The layout template operations: listing the built-in and the library's
// templates, loading one, saving and deleting the library's own. Built-in
// templates live in the resource folder's `_layouts`; a usable library file
// with the same id takes a built-in's place, a broken one is only flagged.
// Nothing is cached: every call reads the folders anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/layout_template.hpp"
#include "core/base/result.hpp"

namespace lorvix::exam::templates {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxRawPreambleBytes = 65'536;
inline constexpr std::size_t kMaxWrittenBytes = 131'072;
inline constexpr std::string_view kDefaultId = "default";
inline constexpr std::string_view kDefaultName = "默认（A4·小四）";

// Why a template file could not be read into its object. `error` names the
// path (empty for NotFound).
struct FileFault {
  enum class Kind : std::uint8_t { NotFound, Metadata, TooLarge, Read, Parse } kind;
  bool vanished = false;  // a Read fault because the file went away meanwhile
  CodedError error;
};

// Metadata (size at most 262,144 bytes), UTF-8 text, leading U+FEFF skipped,
// strict parse. With `read_without_metadata` a file whose metadata cannot be
// read is read all the same.
Result<TemplateConfigWire, FileFault> read_template_file(const fs::path& path, bool read_without_metadata = false);

// Ids that save and delete treat as built-in whether or not a file exists.
bool is_reserved_builtin_id(std::string_view id);

// Appends a row for every usable template file of `dir` whose id is not in
// `listed` yet, and adds its id there; rows of ids in `flag` are marked
// badOverride. Unusable files are skipped.
void scan_layout_dir(const fs::path& dir, std::string_view source, const std::set<std::string>& flag,
                     std::vector<TemplateInfo>& rows, std::set<std::string>& listed);

// None when there is no such file; else the detail or the first fault.
Result<std::optional<TemplateDetail>, CodedError> load_detail_from_path(const fs::path& path, std::string_view source,
                                                                        std::string_view id);

// The save and load limits on name (128 bytes) and raw preamble (65,536).
Result<void, CodedError> check_wire_field_lengths(const TemplateConfigWire& wire, std::string_view id,
                                                  const std::optional<fs::path>& path);

// The bodies of the four commands. `resources` is the exam template resource
// folder, none when it cannot be found (then only "default" is built in).
std::vector<TemplateInfo> list_exam_templates(const fs::path& root, const std::optional<fs::path>& resources);
Result<TemplateDetail, CodedError> load_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                                      std::string_view id);
Result<TemplateInfo, CodedError> save_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                                    std::string_view id, const TemplateConfigWire& wire,
                                                    bool create_only);
Result<void, CodedError> delete_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                              std::string_view id);

}  // namespace lorvix::exam::templates
