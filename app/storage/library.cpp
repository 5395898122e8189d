// Library marker reading, creation and update. Markers are only ever replaced
// or created whole, so a reader sees the old or the new marker.
#include "app/storage/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/logging/log.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library_file.hpp"
#include "app/storage/save.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/slug.hpp"

namespace lorvix::library {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Reads, creates and changes the marker that makes a directory a library, and checks whether a
// directory may be used or written. `read_library_unchanged` only reads; `read_library` builds on
// it and stores a uuid or schema that an older marker lacks, under a lock. Creation runs from the
// name to a folder, then to a new marker, and gives the folder up again if the marker fails.
// Changes to a marker go through `render_marker` and an atomic write. The checks for commands turn
// failures into `AppError`.
constexpr std::string_view kLogTarget = "lorvix::library";

// Paths may hold any bytes, so they are made valid UTF-8 for messages. The result is for display
// and may not lead back to the same path.
std::string show(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

std::string os_text(std::error_code ec) { return save::IoError::from_code(ec).message; }

// Status of a path: none when it cannot be read.
std::optional<fs::file_status> status_of(const fs::path& p) {
  // The error code form does not throw. A missing path also sets the code, so callers use none to
  // mean "not there". Links are followed, so a link to nothing reads as none too.
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return std::nullopt;
  return st;
}

struct Trimmed {
  std::string name, subject, stage;
};

// Trimming comes before the check, so a name of spaces alone is refused as empty, and callers go
// on with the trimmed texts only.
LibResult<Trimmed> trim_and_check(std::string_view name, std::string_view subject, std::string_view stage) {
  Trimmed t{std::string(utf8::trim(name)), std::string(utf8::trim(subject)), std::string(utf8::trim(stage))};
  TRY(validate_required_fields(t.name, t.subject, t.stage));
  return t;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  return uuid::v4_text(b);
}


// The ordered JSON type keeps insertion order, so the order of these lines is the order of the
// keys in the marker. An absent uuid or legacy id is written as null, not left out.
void to_json(ordered_json& j, const LibraryMeta& m) {
  j = ordered_json::object();
  j["schema"] = m.schema;
  j["id"] = m.id;
  j["name"] = m.name;
  j["subject"] = m.subject;
  j["stage"] = m.stage;
  j["createdAt"] = m.created_at;
  j["uuid"] = m.uuid ? ordered_json(*m.uuid) : ordered_json(nullptr);
  j["legacyId"] = m.legacy_id ? ordered_json(*m.legacy_id) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const LibraryEntry& e) {
  j = ordered_json::object();
  j["path"] = e.path;
  j["meta"] = e.meta ? ordered_json(*e.meta) : ordered_json(nullptr);
  j["error"] = e.error ? ordered_json(*e.error) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const CreateLibraryResult& r) {
  j = ordered_json::object();
  j["meta"] = r.meta;
  j["path"] = r.path;
}

LibResult<std::string> render_marker(const LibraryMeta& meta) { return library_file::render(ordered_json(meta)); }

json_strict::ReadResult<> read_value(const json_strict::Value& v, LibraryMeta& out) {
  json_strict::ObjectReader r(v, "struct LibraryMeta");
  // Only the last two keys may be missing. That lets a marker without a uuid be read at all, so
  // that `read_library` can fill it in.
  r.required("schema", out.schema)
      .required("id", out.id)
      .required("name", out.name)
      .required("subject", out.subject)
      .required("stage", out.stage)
      .required("createdAt", out.created_at)
      .optional("uuid", out.uuid)
      .optional("legacyId", out.legacy_id);
  return r.finish();
}

json_strict::ReadResult<LibraryMeta> parse_marker(std::string_view text) { return library_file::parse<LibraryMeta>(text); }

LibResult<LibraryMeta> read_library_unchanged(const fs::path& root) {
  // The checks go from the directory to the marker to its text, so each failure gets its own
  // message: no directory, not a directory, no marker, unreadable, unparsable.
  const auto st = status_of(root);
  if (!st) return fail(Error::io("目录不存在：" + show(root)));
  if (!fs::is_directory(*st)) return fail(Error::io("不是目录：" + show(root)));
  const fs::path marker = root / kMarkerName;
  if (!status_of(marker)) return fail(Error::io("不是题库目录（缺 .lorvixlib）：" + show(root)));
  auto text = os::read_text(marker);
  if (!text) return fail(Error::io("读 .lorvixlib 失败：" + text.error().message));
  auto meta = parse_marker(*text);
  if (!meta) return fail(Error::io(".lorvixlib 解析失败：" + meta.error().text()));
  return std::move(*meta);
}

namespace {

bool known_schema(std::string_view schema) { return schema == "0.1" || schema == "0.2"; }

// A marker with a uuid and schema "0.1" or "0.2" needs nothing, which keeps the usual read free of
// locks and writes.
bool needs_back_fill(const LibraryMeta& meta) { return !meta.uuid || !known_schema(meta.schema); }

// The back-fill's turn. Two readers that both found no uuid would each store
// one of their own, and the one whose write was replaced would go on with a
// uuid that is nowhere on disk: so the back-fill locks the marker itself
// (other processes and this one's other threads alike) and reads it again
// inside. A marker replaced meanwhile is a new file, so a waiter that gets
// the old one's lock still reads what was stored. Where the marker cannot be
// locked (a read-only file or disk, no file locks) this process's threads
// still take turns.
class MarkerTurn {
 public:
  explicit MarkerTurn(const fs::path& root) {
    // Opening must not create the file: an empty marker would make the directory look like a
    // library with a broken one.
    auto lock = os::FileLock::open(root / kMarkerName, {.create = false});
    if (lock && lock->lock()) {
      across_ = std::move(*lock);
      return;
    }
    // Reached when either the opening or the locking failed. This one mutex serves all libraries,
    // so their back-fills then wait for each other.
    alone_ = std::unique_lock(within_process());
  }

 private:
  static std::mutex& within_process() {
    static std::mutex m;
    return m;
  }

  std::optional<os::FileLock> across_;
  std::unique_lock<std::mutex> alone_;
};

}  // namespace

LibResult<LibraryMeta> read_library(const fs::path& root) {
  auto meta = read_library_unchanged(root);
  // This first look takes no lock. A failed read is returned as it is, so a back-fill starts only
  // from a marker that parsed.
  if (!meta || !needs_back_fill(*meta)) return meta;

  // The turn needs a name: it is held until the function returns and so covers both the second
  // read and the write.
  const MarkerTurn turn(root);
  meta = read_library_unchanged(root);
  // Another reader may have stored a uuid while this one waited; then its marker is returned and
  // nothing is written.
  if (!meta || !needs_back_fill(*meta)) return meta;
  // The changes go into a copy, so that `meta` still matches the disk and can be returned if
  // rendering or writing fails. Such a failure is logged and the read still succeeds; a uuid that
  // was not stored is not handed out.
  LibraryMeta updated = *meta;
  if (!updated.uuid) {
    // The id itself stays. A marker with the id "lib_x" and no uuid ends with "lib_x" as both id
    // and legacy id, beside a new uuid.
    updated.legacy_id = updated.id;
    updated.uuid = new_uuid_v4();
  }
  if (!known_schema(updated.schema)) updated.schema = "0.1";
  auto bytes = render_marker(updated);
  if (!bytes) {
    log::warn(kLogTarget, "[read_library] 迁移序列化失败（不阻塞读，返回未迁移 meta）：" + bytes.error().text());
    return meta;
  }
  if (auto w = save::atomic_write(root / kMarkerName, *bytes); !w) {
    log::warn(kLogTarget, "[read_library] 迁移写回失败（不阻塞读，返回未迁移 meta，下次 read 重试）：" +
                              w.error().message);
    return meta;
  }
  return updated;
}

namespace {

Result<void, AppError> require_marker(const fs::path& root, std::string_view refusal) {
  // This uses the reader that back-fills, so the check may itself update an older marker. A marker
  // that cannot be read or parsed is refused just like a missing one.
  if (read_library(root)) return {};
  return fail(AppError::command("E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot", std::string(refusal) + show(root)));
}

}  // namespace

Result<void, AppError> require_library_root(const fs::path& root) {
  return require_marker(root, "路径不是已登记的题库根目录（缺 .lorvixlib 标记），拒绝扫描：");
}

Result<void, AppError> require_library_to_import(const fs::path& root) {
  return require_marker(root, "这个文件夹不是题库（缺 .lorvixlib 标记）：");
}

// Returns the first directory in the order given that cannot be written, with the cause. Missing
// paths and those that are not directories are skipped, so callers can name folders that may not
// exist yet.
std::optional<Unwritable> unwritable_folder(std::initializer_list<fs::path> dirs) {
  for (const fs::path& dir : dirs) {
    const auto st = status_of(dir);
    if (!st || !fs::is_directory(*st)) continue;
    // Asks the system with the effective user and group, the ones a real write would use, and
    // writes nothing. An error other than the three tested below does not count as unwritable.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0) continue;
    const int err = errno;
    if (err == EROFS) return Unwritable{Unwritable::Kind::read_only_disk, dir};
    if (err == EACCES || err == EPERM) return Unwritable{Unwritable::Kind::no_permission, dir};
  }
  return std::nullopt;
}

// A read-only disk concerns the whole library, so its text names the root; a missing permission
// names the very folder that refused.
std::string Unwritable::text(const fs::path& root, std::string_view refused) const {
  if (kind == Kind::read_only_disk) return fmt::format("题库所在的磁盘或共享是只读的，不能在这里{}：{}", refused, show(root));
  return fmt::format("没有写入题库文件夹的权限，不能在这里{}：{}", refused, show(dir));
}

Result<void, AppError> require_writable_library(const fs::path& root) {
  const auto unwritable = unwritable_folder({root, root / ".pending-import", root / ".index"});
  if (!unwritable) return {};
  const std::string text = unwritable->text(root, "导入、整理或保存");
  if (unwritable->kind == Unwritable::Kind::read_only_disk)
    return fail(AppError::command("E-CMD-LIBRARY-READ-ONLY", "errors.cmd.libraryReadOnly", text));
  return fail(AppError::command("E-CMD-LIBRARY-NO-PERMISSION", "errors.cmd.libraryNoPermission", text));
}

// Expects trimmed texts. The fields are tested in order, so with several empty ones the message is
// about the first.
LibResult<> validate_required_fields(std::string_view name, std::string_view subject, std::string_view stage) {
  if (name.empty()) return fail(Error::io("题库名称不能为空"));
  if (subject.empty()) return fail(Error::io("主学科不能为空"));
  if (stage.empty()) return fail(Error::io("学段不能为空"));
  return {};
}

LibResult<> reject_if_symlink(const fs::path& path) {
  std::error_code ec;
  // This looks at the path itself; a status that follows links would describe the target and miss
  // the link. A path that does not exist passes.
  const auto st = fs::symlink_status(path, ec);
  if (!ec && fs::is_symlink(st))
    return fail(Error::io(show(path) +
                          " 是一个符号链接（symlink），出于安全考虑拒绝写入（它可能指向意料之外的位置）："
                          "请先移除或重命名该链接，或换一个题库名称"));
  return {};
}

// The suffix is the current time in seconds in base 36. A name that leaves no ASCII slug gives
// "lib_" and the suffix alone, without a doubled underscore.
std::string generate_id(std::string_view trimmed_name) {
  const std::string slug = slug::slug_ascii(trimmed_name);
  const std::string suffix = slug::base36(os::now_secs());
  return slug.empty() ? "lib_" + suffix : "lib_" + slug + "_" + suffix;
}

// Makes a directory name that other systems accept as well. "a/b: c" becomes "a_b_ c.library", and
// "..math." becomes "math.library".
std::string folder_name_for(std::string_view trimmed_name) {
  std::string out;
  for (std::size_t i = 0; i < trimmed_name.size();) {
    // Stepping by decoded characters keeps a multi-byte character whole and lets the control
    // characters from 0x7F to 0x9F be recognised.
    const auto d = utf8::decode(trimmed_name, i);
    const char32_t c = d.scalar;
    const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' ||
                     c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
    if (bad) out += '_';
    else out.append(trimmed_name.substr(i, d.length));
    i += d.length;
  }
  const auto first = out.find_first_not_of(". ");
  // A name of dots and spaces only has no first character to keep and takes the fallback name
  // below; the test avoids a substring from an invalid position.
  out = first == std::string::npos ? "" : out.substr(first, out.find_last_not_of(". ") - first + 1);
  if (out.empty()) out = "题库";
  // Only the part before the first dot decides, because a device name stays reserved with an
  // extension. A name without a dot is tested whole.
  if (ascii::is_reserved_device_name(std::string_view(out).substr(0, out.find('.')))) out += '_';
  // A name that already ends in ".library" does not get the ending twice.
  if (!out.ends_with(".library")) out += ".library";
  return out;
}

LibResult<LibraryMeta> create_library(const fs::path& dir, std::string_view name, std::string_view subject,
                                      std::string_view stage) {
  const Trimmed t = TRY(trim_and_check(name, subject, stage));
  // The link test comes before the status below, which follows links and would accept a link to a
  // directory.
  TRY(reject_if_symlink(dir));
  const auto st = status_of(dir);
  if (!st) return fail(Error::io("目录不存在：" + show(dir)));
  if (!fs::is_directory(*st)) return fail(Error::io("不是目录：" + show(dir)));
  const fs::path marker = dir / kMarkerName;
  // This gives an existing library a clear message. A marker that appears after this point is
  // still not replaced, because the write below only creates.
  if (status_of(marker)) return fail(Error::io("该目录已经是一个题库（含 .lorvixlib）：" + show(dir)));

  LibraryMeta meta{
      .schema = "0.2",
      .id = generate_id(t.name),
      .name = t.name,
      .subject = t.subject,
      .stage = t.stage,
      .created_at = folders::now_rfc3339(),
      .uuid = new_uuid_v4(),
      .legacy_id = std::nullopt,
  };
  auto bytes = render_marker(meta);
  if (!bytes) return fail(std::move(bytes).error().context("序列化失败："));
  // Created whole and never over an existing marker: a crash leaves no half marker.
  if (auto w = save::atomic_create(marker, *bytes); !w) return fail(Error::io("写 .lorvixlib 失败：" + w.error().message));
  return meta;
}

Result<CreateLibraryResult, AppError> create_library_in(const fs::path& location, std::string_view name,
                                                        std::string_view subject, std::string_view stage,
                                                        bool force) {
  auto refused = [](Error e) { return fail(to_app_error(std::move(e))); };
  auto trimmed = trim_and_check(name, subject, stage);
  if (!trimmed) return refused(std::move(trimmed).error());
  const auto st = status_of(location);
  if (!st) return refused(Error::io("位置不存在：" + show(location)));
  if (!fs::is_directory(*st)) return refused(Error::io("不是目录：" + show(location)));

  const fs::path target = location / folder_name_for(trimmed->name);
  if (auto r = reject_if_symlink(target); !r) return refused(std::move(r).error());

  // Remembers whether this call made the directory, since only then may a later failure remove it.
  bool created = false;
  std::error_code ec;
  const auto target_st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(target_st)) {
    if (::mkdir(target.c_str(), 0777) != 0)
      return refused(Error::io("创建目录 " + show(target) + " 失败：" + save::IoError::from_errno(errno).message));
    created = true;
  } else if (!force && fs::is_directory(target_st) && !status_of(target / kMarkerName)) {
    fs::directory_iterator it(target, ec);
    if (ec) return refused(Error::io("读取目录 " + show(target) + " 失败：" + os_text(ec)));
    bool other = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // The file that macOS puts into folders does not count as content, so a folder opened once
      // in Finder still passes as empty.
      if (ec || it->path().filename() != ".DS_Store") {
        other = true;
        break;
      }
    }
    // A listing that broke off proves nothing about the rest, so the folder is treated as not
    // empty.
    if (ec) other = true;
    if (other)
      return refused(Error{{}, Error::Code::dir_not_empty, "位置下已存在同名非空文件夹（" + show(target) +
                                                           "），继续会把其中内容并入新题库"});
  }

  auto meta = create_library(target, trimmed->name, trimmed->subject, trimmed->stage);
  if (!meta) {
    if (created) (void)::rmdir(target.c_str());  // only an empty directory goes
    return refused(std::move(meta).error());
  }
  return CreateLibraryResult{.meta = std::move(*meta), .path = show(target)};
}

Result<LibraryMeta, AppError> update_library_meta(const fs::path& root, std::optional<std::string_view> name,
                                                  std::optional<std::string_view> subject,
                                                  std::optional<std::string_view> stage) {
  auto meta = read_library(root);
  if (!meta) return fail(to_app_error(std::move(meta).error()));
  // An absent or blank value leaves the field as it was, so the three required fields cannot
  // become empty here. The id, the uuid and the directory's name stay the same after a rename.
  const auto apply = [](std::string& field, std::optional<std::string_view> value) {
    if (!value) return;
    const auto trimmed = utf8::trim(*value);
    if (!trimmed.empty()) field = std::string(trimmed);
  };
  apply(meta->name, name);
  apply(meta->subject, subject);
  apply(meta->stage, stage);
  auto bytes = render_marker(*meta);
  if (!bytes) return fail(to_app_error(std::move(bytes).error().context("序列化失败：")));
  if (auto w = save::atomic_write(root / kMarkerName, *bytes); !w)
    return fail(AppError::io("写 .lorvixlib 失败：" + w.error().message));
  return std::move(*meta);
}

}  // namespace lorvix::library
