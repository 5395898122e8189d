// Recognition and archiving of conflict copies, and the dismiss list.
#include "app/storage/sync.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/storage/save.hpp"
#include "core/base/ascii.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::sync {

std::atomic<std::uint64_t> ARCHIVE_SEQ{0};

namespace {

// Lower case and without the dot, as is_asset_ext lowers an extension before it compares.
constexpr std::string_view kAssetExts[] = {"png", "jpg",  "jpeg", "gif", "webp", "bmp", "tif", "tiff", "svg",
                                           "pdf", "heic", "avif", "mp3", "wav",  "m4a", "aac", "ogg",  "flac",
                                           "opus", "mp4", "mov",  "webm", "mkv", "m4v", "avi"};

// The dot rule also covers .index, so copies that archive_copy has moved to .index/conflicts are
// not found again by the next walk.
bool is_skipped_dir(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

// The ".q" is cut off first because the conflict note must end the name: "q1 (conflicted copy).q"
// becomes "q1 (conflicted copy)" and then "q1".
std::optional<std::string> qdir_base(std::string_view name) {
  if (!utf8::is_valid(name) || !name.ends_with(".q")) return std::nullopt;
  return strip_conflict_suffix(name.substr(0, name.size() - 2));
}

// Lists one level and reports no errors: a folder that cannot be opened yields nothing, and an
// entry without a readable status is passed over. symlink_status does not follow links, so the
// walk below sees a link as neither file nor directory and cannot run in a circle through one.
template <class Visit>
void list_dir(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec) continue;
    visit(it->path(), status.type());
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Conflict& c) {
  // ordered_json writes keys in the order they were first assigned, so the order of these lines is
  // the order in the output. An absent optional becomes null; its key stays.
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["baseName"] = c.base_name;
  j["canonicalRel"] = c.canonical_rel ? nlohmann::ordered_json(*c.canonical_rel) : nullptr;
  j["copyRel"] = c.copy_rel;
}

void to_json(nlohmann::ordered_json& j, const AssetConflict& c) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["id"] = c.id;
  j["canonicalRel"] = c.canonical_rel ? J(*c.canonical_rel) : nullptr;
  j["copyRel"] = c.copy_rel;
  j["fileName"] = c.file_name;
  j["mineAbs"] = c.mine_abs ? J(*c.mine_abs) : nullptr;
  j["theirsAbs"] = c.theirs_abs;
  j["mineSize"] = c.mine_size ? J(*c.mine_size) : nullptr;
  j["theirsSize"] = c.theirs_size;
}

void to_json(nlohmann::ordered_json& j, const Deletion& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  j["rel"] = d.rel;
  j["preview"] = d.preview;
}

void to_json(nlohmann::ordered_json& j, const ConflictList& l) {
  j = nlohmann::ordered_json::object();
  j["pairs"] = l.pairs;
  j["orphans"] = l.orphans;
  j["assets"] = l.assets;
  j["dirs"] = l.dirs;
}

// Only the last pair of parentheses counts, with nothing but white space after it. "q  (Case
// Conflict)   " gives the note "case conflict" and the base "q"; "q (conflicted copy) (2)" gives
// the note "2" and so none. A name that is all note, such as "(conflict)", has no base and also
// gives none.
std::optional<std::string> strip_conflict_suffix(std::string_view name) {
  auto close = name.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  if (!utf8::trim_end(name.substr(close + 1)).empty()) return std::nullopt;
  auto open = name.rfind('(', close);
  if (open == std::string_view::npos) return std::nullopt;
  std::string note = ascii::to_lower(name.substr(open + 1, close - open - 1));
  if (note.find("conflict") == std::string::npos && note.find("冲突") == std::string::npos) return std::nullopt;
  auto base = utf8::trim_end(name.substr(0, open));
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

// Both parts are views into `name`, which must outlive them. "a.tar.gz" gives "a.tar" and "gz",
// ".lrq" is all stem, and "a." has an extension that is present but empty.
StemExt split_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Compares component by component, not as text, so the root "/lib" does not match
// "/library/a.lrq". Nothing is looked up on disk, and a path equal to the root gives an empty
// string.
std::string rel_of(const fs::path& root, const fs::path& path) {
  auto r = path.begin();
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator of the root
    if (r == path.end() || *r != *it) return utf8::to_valid_lossy(path.native());
    ++r;
  }
  std::string out;
  for (; r != path.end(); ++r) {
    if (r->empty()) continue;
    if (!out.empty()) out += '/';
    out += utf8::to_valid_lossy(r->native());
  }
  return out;
}

// The order of the checks decides which message a path with several faults gets: "/etc/../x" is
// reported as absolute. The absolute check also matters for the join at the end, since operator/
// drops the root when its right side is absolute.
library::LibResult<fs::path> validate_lib_rel(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return fail(library::Error::io("路径不能为空"));
  if (rel.find('\0') != std::string_view::npos) return fail(library::Error::io(fmt::format("路径含 NUL：{}", rel)));
  if (rel.starts_with('/')) return fail(library::Error::io(fmt::format("不允许绝对路径：{}", rel)));
  // Whole components are compared, so a name like "a..b" passes.
  for (const auto& part : fs::path(rel))
    if (part == "..") return fail(library::Error::io(fmt::format("不允许路径上跳（含 ..）：{}", rel)));
  return root / fs::path(rel);
}

bool walk_lrq(const fs::path& file) {
  // A named copy is needed: stem and ext are views into it.
  const std::string file_name = file.filename().native();
  auto [stem, ext] = split_name(file_name);
  // The extension is matched exactly, so "b (conflict).LRQ" is no source; is_asset_ext ignores
  // case instead.
  return ext == "lrq" && utf8::is_valid(stem) && strip_conflict_suffix(stem).has_value();
}

bool is_asset_ext(const fs::path& file) {
  const std::string file_name = file.filename().native();
  auto [stem, ext] = split_name(file_name);
  if (!ext) return false;
  std::string lower = ascii::to_lower(*ext);
  bool known = false;
  for (auto e : kAssetExts) known = known || e == lower;
  return known && utf8::is_valid(stem) && strip_conflict_suffix(stem).has_value();
}

namespace {

void walk_conflicts_below(const fs::path& folder, bool in_dir_copy, ConflictWalk& out) {
  list_dir(folder, [&](const fs::path& path, fs::file_type type) {
    if (type == fs::file_type::regular) {
      if (walk_lrq(path)) out.sources.push_back(path);
      else if (is_asset_ext(path)) out.assets.push_back(path);
    } else if (type == fs::file_type::directory) {
      const std::string name = path.filename().native();
      if (is_skipped_dir(name)) return;
      // A copied question folder is listed itself; what it holds is
      // looked at like any folder's, but copies of folders within it are
      // part of it.
      const bool dir_copy = !in_dir_copy && qdir_base(name).has_value();
      if (dir_copy) out.dirs.push_back(path);
      // Once set, the flag holds for the whole subtree: files in a copied folder are still
      // collected, but no folder below it is added to dirs.
      walk_conflicts_below(path, in_dir_copy || dir_copy, out);
    }
  });
}

}  // namespace

ConflictWalk walk_conflicts(const fs::path& root) {
  ConflictWalk out;
  walk_conflicts_below(root, false, out);
  return out;
}

std::string join_canonical(std::string_view copy_rel, std::string_view name) {
  auto slash = copy_rel.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  return fmt::format("{}/{}", copy_rel.substr(0, slash), name);
}

namespace {
std::string_view last_component(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}
}  // namespace

// The copy's own extension is dropped and ".lrq" put in its place: "b (conflict).txt" gives
// "b.lrq". Whether that file exists is not checked.
std::optional<std::string> canonical_rel_for(std::string_view copy_rel) {
  auto base = strip_conflict_suffix(split_name(last_component(copy_rel)).stem);
  if (!base) return std::nullopt;
  return join_canonical(copy_rel, *base + ".lrq");
}

std::optional<std::string> asset_canonical_rel(std::string_view copy_rel) {
  auto [stem, ext] = split_name(last_component(copy_rel));
  if (!ext) return std::nullopt;
  auto base = strip_conflict_suffix(stem);
  if (!base) return std::nullopt;
  // The extension keeps its case: "x/img (Case Conflict).PNG" gives "x/img.PNG".
  return join_canonical(copy_rel, fmt::format("{}.{}", *base, *ext));
}

library::LibResult<void> archive_copy(const fs::path& root, std::string_view rel) {
  // Comes first, so a refused path leaves the disk untouched, without even an archive folder.
  fs::path source = TRY(validate_lib_rel(root, rel));
  fs::path dir = root / ".index" / "conflicts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(library::Error::io("建归档目录失败：" + save::IoError::from_code(ec).message));
  const std::uint64_t ms = os::now_millis();
  std::string name = source.filename().native();
  if (!utf8::is_valid(name)) name = "conflict.lrq";
  // The name is milliseconds, counter, file name. The copy's folder is lost, so equal names from
  // two folders are told apart by the counter. As the counter starts at 0 in each process, the
  // time keeps separate runs apart.
  fs::path target = dir / fmt::format("{}-{}-{}", ms, ARCHIVE_SEQ.fetch_add(1), name);
  // rename replaces an existing file on POSIX, which is why the target name has to be new. A
  // missing source is first noticed here.
  fs::rename(source, target, ec);
  if (ec)
    return fail(library::Error::io(fmt::format("归档副本失败 \"{}\"：{}", source.string(), save::IoError::from_code(ec).message)));
  return {};
}

fs::path dismiss_list_path(const fs::path& root) { return root / ".index" / "deletions-dismissed"; }

library::LibResult<std::unordered_set<std::string>> read_dismiss_list(const fs::path& root) {
  auto bytes = os::read_regular_file(dismiss_list_path(root));
  if (!bytes) {
    // No file means nothing was dismissed yet. Other errors are passed on, so an unreadable list
    // is not taken for an empty one.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return std::unordered_set<std::string>();
    return fail(library::Error::io("读 dismiss 清单失败：" + bytes.error().message));
  }
  if (!utf8::is_valid(*bytes)) return fail(library::Error::io("读 dismiss 清单失败：stream did not contain valid UTF-8"));
  std::unordered_set<std::string> out;
  lines::Splitter lines(*bytes);
  while (auto line = lines.next())
    if (auto path = utf8::trim(*line); !path.empty()) out.emplace(path);
  return out;
}

}  // namespace lorvix::sync
