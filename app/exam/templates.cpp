/*
 * Lists, loads, saves and deletes exam layout templates stored as "<id>.json" in the library's
 * folder and in the resource folder. Reading goes from file to wire object to checked config, and
 * a failure on the way becomes a FileFault whose kind tells callers whether to look further or
 * stop. The library's folder is consulted before the resources, so a usable library file wins; a
 * broken one stops a load, while the list shows the built-in with a flag. Saving and deleting
 * touch only the library's folder. No state is kept between calls, so the files themselves settle
 * races.
 */
#include "app/exam/templates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::exam::templates {

namespace {

using exam_template::Paper;
using exam_template::TemplateConfig;

// Needed beside the look into the resource folder because that folder may be unknown, and these
// ids must be refused even then. A newly shipped layout needs its id here too, or the test over
// the shipped files fails.
constexpr std::string_view kReservedBuiltinIds[] = {
    "default",        "standard-exam",  "classroom", "custom-blank",       "gaokao-standard",
    "school-standard", "daily-practice", "workbook",  "mistake-collection", "mock"};

// A path may hold bytes that are not UTF-8; they are replaced so that messages stay valid text.
std::string shown(const fs::path& p) { return utf8::to_valid_lossy(p.string()); }
std::string quoted(std::string_view id) { return debug_text::quoted(id); }

// Removes repeated marks, not just one, so a file that begins with two of them still parses.
std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// The id of a template file name: "<id>.json" with a valid id.
std::optional<std::string> id_of_entry(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // The comparison is case-sensitive: "x.JSON" is not a template file.
  if (!name.ends_with(".json")) return std::nullopt;
  // Five is the length of ".json"; the bare name ".json" leaves an empty id, which is turned down
  // next.
  std::string id = name.substr(0, name.size() - 5);
  if (id.empty() || !utf8::is_valid(id) || !validate_template_id(id)) return std::nullopt;
  return id;
}

// The entries of a folder in the order the system lists them; none when it
// cannot be listed.
std::vector<fs::path> entries_of(const fs::path& dir) {
  // A folder that cannot be listed looks like an empty one, so a library without a layouts folder
  // simply has no templates of its own.
  std::vector<fs::path> out;
  if (auto entries = os::list_dir(dir)) {
    for (auto& entry : *entries) out.push_back(std::move(entry.path));
  }
  return out;
}

bool builtin_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // a metadata failure counts as no file
}

// Stricter than read_template_file: the values must also convert to a config, and a failure there
// is reported as a Parse fault. The length limits are not applied, so a file with an overlong name
// is still usable.
Result<TemplateConfig, FileFault> read_usable(const fs::path& path, bool read_without_metadata = false) {
  auto wire = TRY(read_template_file(path, read_without_metadata));
  auto config = wire.to_config();
  if (!config) return fail(FileFault{FileFault::Kind::Parse, false, std::move(config).error()});
  return *config;
}

// Built from constants alone; a "default.json" in either folder has no influence on it.
TemplateDetail default_detail() {
  return TemplateDetail{.id = std::string(kDefaultId),
                        .source = "builtin",
                        .name = std::string(kDefaultName),
                        .paper = Paper::A4,
                        .zihao = std::string(default_zihao_str())};
}

TemplateInfo default_row() {
  TemplateInfo row;
  row.id = kDefaultId;
  row.name = kDefaultName;
  row.source = "builtin";
  return row;
}

}  // namespace

// The size is checked before the content is read, so an oversized file is refused without loading
// it.
Result<TemplateConfigWire, FileFault> read_template_file(const fs::path& path, bool read_without_metadata) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once, because later calls may overwrite errno.
    const int err = errno;
    // Absence gets a kind of its own, since callers go on to the next place for it but treat other
    // faults as a broken file. It holds even with `read_without_metadata`.
    if (err == ENOENT) return fail(FileFault{FileFault::Kind::NotFound, false, {}});
    // With the flag set, control drops through to the read, and the size limit is then not
    // applied.
    if (!read_without_metadata)
      return fail(FileFault{FileFault::Kind::Metadata, false,
                            CodedError::bracket("E-CMD-IO", fmt::format("读取模板 {} 失败: {}", shown(path),
                                                                        os::IoError::from_errno(err).message))});
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxTemplateFileBytes) {
    // The limit itself is allowed: 262,144 bytes pass, 262,145 do not.
    return fail(
        FileFault{FileFault::Kind::TooLarge, false,
                  CodedError::bracket("E-CMD-PARSE", fmt::format("模板文件过大（{} bytes > {}）: {}", st.st_size,
                                                                 kMaxTemplateFileBytes, shown(path)))});
  }
  auto text = os::read_text(path);
  // The file can disappear between stat and read. That case is marked `vanished`, so the list can
  // treat it as absent and not as broken.
  if (!text)
    return fail(FileFault{
        FileFault::Kind::Read, text.error().code == std::errc::no_such_file_or_directory,
        CodedError::bracket("E-CMD-IO", fmt::format("读取模板 {} 失败: {}", shown(path), text.error().message))});
  auto wire = template_from_text(skip_byte_order_marks(*text));
  if (!wire)
    return fail(
        FileFault{FileFault::Kind::Parse, false,
                  CodedError::bracket("E-CMD-PARSE", fmt::format("模板 {} 解析失败: {}", shown(path), wire.error()))});
  return std::move(*wire);
}

bool is_reserved_builtin_id(std::string_view id) {
  return std::find(std::begin(kReservedBuiltinIds), std::end(kReservedBuiltinIds), id) != std::end(kReservedBuiltinIds);
}

void scan_layout_dir(const fs::path& dir, std::string_view source, const std::set<std::string>& flag,
                     std::vector<TemplateInfo>& rows, std::set<std::string>& listed) {
  for (const auto& entry : entries_of(dir)) {
    auto id = id_of_entry(entry);
    // Ids already listed are skipped before their file is read. Precedence therefore comes from
    // the order of the calls: the folder scanned first wins.
    if (!id || listed.contains(*id)) continue;
    auto wire = read_template_file(entry, true);
    if (!wire) continue;
    auto config = wire->to_config();
    if (!config) continue;
    // The id is claimed only after the file has proved usable; a broken library file thus leaves
    // its id open for the built-in.
    listed.insert(*id);
    // Looked up before the next line moves `*id` away; inside that call the order of evaluation
    // would not be fixed.
    const bool flagged = flag.contains(*id);
    rows.push_back(TemplateInfo::of(std::move(*id), std::string(source), *wire, *config, flagged));
  }
}

Result<std::optional<TemplateDetail>, CodedError> load_detail_from_path(const fs::path& path, std::string_view source,
                                                                        std::string_view id) {
  auto wire = read_template_file(path);
  if (!wire) {
    // Only a missing file gives the empty result that lets the caller try elsewhere. Other faults,
    // a vanished file included, are returned as errors.
    if (wire.error().kind == FileFault::Kind::NotFound) return std::optional<TemplateDetail>{};
    return fail(std::move(wire).error().error);
  }
  // Lengths come before values, so a file that breaks both rules reports its length.
  TRY(check_wire_field_lengths(*wire, id, path));
  // The config supplies just the paper; the other fields are passed on as stored. A file with
  // paper " A3Paper " and zihao " -4 " shows a3 but keeps the blanks around -4.
  const TemplateConfig config = TRY(wire->to_config());
  return TemplateDetail{.id = std::string(id),
                        .source = std::string(source),
                        .name = wire->name,
                        .paper = config.paper,
                        .zihao = wire->zihao,
                        .sealline = wire->sealline,
                        .raw_preamble = wire->raw_preamble,
                        .scenario = wire->scenario,
                        .default_variant = wire->default_variant,
                        .title_preset = wire->title_preset};
}

Result<void, CodedError> check_wire_field_lengths(const TemplateConfigWire& wire, std::string_view id,
                                                  const std::optional<fs::path>& path) {
  // Only a load has a file to point at; a save passes no path and its message ends without one.
  const std::string where = path ? ": " + shown(*path) : std::string();
  // Bytes are counted, not characters: at three bytes each, 42 Chinese characters (126 bytes) fit
  // and 43 do not.
  if (wire.name && wire.name->size() > kMaxNameBytes)
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("模板 {} name 长度超限（{} > {} bytes）{}", quoted(id),
                                                               wire.name->size(), kMaxNameBytes, where)));
  if (wire.raw_preamble && wire.raw_preamble->size() > kMaxRawPreambleBytes)
    return fail(
        CodedError::bracket("E-CMD-PARSE", fmt::format("模板 {} raw_preamble 长度超限（{} > {} bytes）{}", quoted(id),
                                                       wire.raw_preamble->size(), kMaxRawPreambleBytes, where)));
  return {};
}

std::vector<TemplateInfo> list_exam_templates(const fs::path& root, const std::optional<fs::path>& resources) {
  std::vector<TemplateInfo> rows{default_row()};
  // Claimed beforehand, so no "default.json" can add a second row for this id.
  std::set<std::string> listed{std::string(kDefaultId)};
  const fs::path user_dir = user_layouts_dir(root);

  // The library's folder is gone through twice: first to collect ids with broken files, then for
  // the rows. The flags must be complete before the built-ins are scanned.
  std::set<std::string> broken;
  for (const auto& entry : entries_of(user_dir)) {
    auto id = id_of_entry(entry);
    if (!id) continue;
    // Reads without the metadata exception that the scan makes. If the scan can use such a file
    // after all, its row takes the id and the flag has no built-in row to mark.
    auto usable = read_usable(entry);
    if (usable) continue;
    const auto& fault = usable.error();
    if (fault.kind == FileFault::Kind::NotFound || fault.vanished) continue;
    // An id without a built-in of the same name gets no row at all, so its broken file does not
    // show in the list.
    broken.insert(std::move(*id));
  }

  // The library must be scanned before the resources for its files to take precedence.
  scan_layout_dir(user_dir, "user", {}, rows, listed);
  if (resources) scan_layout_dir(*resources / "_layouts", "builtin", broken, rows, listed);
  // The sort starts at the second row to keep "default" on top. Ids compare by bytes, which gives
  // a-1, a1, a_1.
  std::stable_sort(rows.begin() + 1, rows.end(), [](const TemplateInfo& a, const TemplateInfo& b) { return a.id < b.id; });
  return rows;
}

Result<TemplateDetail, CodedError> load_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                                      std::string_view id) {
  // The id becomes part of a file name, so it is checked before a path is built from it.
  TRY(validate_template_id(id));
  if (id == kDefaultId) return default_detail();
  // TRY leaves with the error when the library's file is broken; the built-in is reached only when
  // that file does not exist.
  if (auto user = TRY(load_detail_from_path(user_layout_file(root, id), "user", id))) return std::move(*user);
  if (resources) {
    if (auto builtin = TRY(load_detail_from_path(resources_layout_file(*resources, id), "builtin", id)))
      return std::move(*builtin);
  }
  return fail(CodedError::bracket("E-CMD-NO-TEMPLATE", fmt::format("排版模板 {} 不存在", quoted(id))));
}

Result<TemplateInfo, CodedError> save_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                                    std::string_view id, const TemplateConfigWire& wire,
                                                    bool create_only) {
  TRY(validate_template_id(id));
  TRY(check_wire_field_lengths(wire, id, std::nullopt));
  if (is_reserved_builtin_id(id))
    return fail(CodedError::bracket("E-CMD-TEMPLATE-BUILTIN",
                                    fmt::format("内置模板 {} 禁改（打包的内置排版模板不可覆盖）", quoted(id))));
  // Catches built-ins that have a file but are not in the reserved list; without a resource folder
  // this check cannot be made.
  if (resources && builtin_file_exists(resources_layout_file(*resources, id)))
    return fail(CodedError::bracket("E-CMD-TEMPLATE-BUILTIN",
                                    fmt::format("内置模板 {} 禁改（同名存在于打包 resources）", quoted(id))));
  // Must come before the disk is touched: a bad value would otherwise leave a file that loading
  // refuses.
  const TemplateConfig config = TRY(wire.to_config());

  const fs::path dir = user_layouts_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(CodedError::bracket("E-CMD-IO",
                                    fmt::format("建目录 {} 失败: {}", shown(dir), os::IoError::from_code(ec).message)));
  // Writes the values as received, not their normalized form, so a paper of " A3 " keeps its
  // blanks in the file.
  auto bytes = write_template(wire);
  if (!bytes)
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("序列化模板 {} 失败: {}", quoted(id), bytes.error())));
  // Escaping can enlarge fields that passed their own limits: 65,536 quotation marks take 131,072
  // bytes as JSON, and the rest of the object goes beyond the limit. What passes here stays below
  // the size limit for reading.
  if (bytes->size() > kMaxWrittenBytes)
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("序列化后模板 {} 过大（{} > {} bytes），请缩短字段",
                                                               quoted(id), bytes->size(), kMaxWrittenBytes)));

  const fs::path path = user_layout_file(root, id);
  // With `create_only` the write itself finds out whether the file exists. A separate check
  // beforehand would let two processes both see a free id.
  auto written = create_only ? os::write_new_file(path, *bytes, true) : os::atomic_write(path, *bytes);
  if (!written) {
    if (create_only && written.error().code == std::errc::file_exists)
      return fail(CodedError::bracket("E-CMD-TEMPLATE-EXISTS",
                                      fmt::format("模板 {} 已存在，请编辑原模板或使用其他 ID", quoted(id))));
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写入模板 {} 失败: {}", shown(path), written.error().message)));
  }
  return TemplateInfo::of(std::string(id), "user", wire, config, false);
}

Result<void, CodedError> delete_exam_template(const fs::path& root, const std::optional<fs::path>& resources,
                                              std::string_view id) {
  TRY(validate_template_id(id));
  const fs::path path = user_layout_file(root, id);
  // Tried before any built-in check, so a library file under a reserved id can be deleted even
  // though it could not be saved.
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (err != ENOENT)
    return fail(CodedError::bracket(
        "E-CMD-IO", fmt::format("删除模板 {} 失败: {}", shown(path), os::IoError::from_errno(err).message)));
  // Reached only when the library has no such file; from here on the code just picks the error
  // that explains why.
  if (is_reserved_builtin_id(id))
    return fail(CodedError::bracket("E-CMD-TEMPLATE-BUILTIN",
                                    fmt::format("内置模板 {} 无用户 override 可删（打包资源本身不可删）", quoted(id))));
  if (resources && builtin_file_exists(resources_layout_file(*resources, id)))
    return fail(
        CodedError::bracket("E-CMD-TEMPLATE-BUILTIN",
                            fmt::format("内置模板 {} 无用户 override 可删（打包 resources 本身不可删）", quoted(id))));
  return fail(CodedError::bracket("E-CMD-NO-TEMPLATE", fmt::format("用户模板 {} 不存在", quoted(id))));
}

}  // namespace lorvix::exam::templates
