// The library tree migration: collect sources, convert or preserve each one,
// carry the flat asset folders and shared media over.
#include "app/storage/migrate_library.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "core/base/utf8.hpp"
#include "core/meta.hpp"
#include "core/migrate.hpp"
#include "core/ulid.hpp"

namespace lorvix::migrate_library {

namespace fs = std::filesystem;

namespace {

// Converts an old library in one pass over a list of sources. collect_lrq finishes that list
// before the target is created, so nothing this run writes can be picked up as a source.
// migrate_library then either copies a question folder that already fits the current layout, or
// issues a new id, fills in the subject and brings the flat pictures along; the shared folder
// follows at the end. Links and skipped steps add a warning and the run goes on, while the first
// I/O error ends it and leaves what was already copied.
std::string show(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

// Relative to the old root, or the full path when it is not under it.
std::string show_rel(const fs::path& p, const fs::path& old_root) {
  // The comparison is on the path text only. With old root /a/old, /a/other/x becomes ../other/x,
  // which starts with ".." and is therefore shown in full.
  fs::path rel = p.lexically_relative(old_root);
  if (rel.empty() || *rel.begin() == "..") return show(p);
  return show(rel);
}

std::string link_warning(const fs::path& p, const fs::path& old_root) {
  return fmt::format("跳过符号链接：{}（不跟随符号链接，避免遍历到任意位置；如果这是你的题目，需要手动搬迁）",
                     show_rel(p, old_root));
}

// One listing with the entry's own type (links not followed).
struct Entry {
  fs::path path;
  fs::file_type type;
};

// Reads the whole listing before returning, so a recursive caller holds no directory open while it
// descends.
library::LibResult<std::vector<Entry>> list_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(library::Error::io(fmt::format("读取目录失败 {}：{}", show(folder), ec.message())));
  std::vector<Entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(library::Error::io(fmt::format("读取目录项失败：{}", ec.message())));
    // symlink_status reports the link itself; status would report a linked folder as a directory
    // and the walks would enter it.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(library::Error::io(fmt::format("stat 失败 {}：{}", show(it->path()), ec.message())));
    out.push_back({it->path(), st.type()});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop with ec
  // set. Without this check a broken listing would pass for a complete one.
  if (ec) return fail(library::Error::io(fmt::format("读取目录项失败：{}", ec.message())));
  return out;
}

// The digits and lower-case letters without i, l, o and u.
bool is_crockford_lower(char c) {
  return std::string_view("0123456789abcdefghjkmnpqrstvwxyz").find(c) != std::string_view::npos;
}

// items/<13 id chars>.q/source.lrq: the id, else none.
std::optional<std::string> preserved_id(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  // Exactly three components are required, so a source deeper inside a question folder does not
  // match. A path that fails any test here is converted like other sources and gets a new id.
  if (parts.size() != 3 || parts[0] != "items" || parts[2] != "source.lrq") return std::nullopt;
  const std::string& dir = parts[1];
  // 13 id characters plus ".q" make 15. The length check also keeps the indexing and the substr
  // below in range.
  if (dir.size() != 15 || !dir.ends_with(".q")) return std::nullopt;
  for (std::size_t i = 0; i < 13; ++i)
    if (!is_crockford_lower(dir[i])) return std::nullopt;
  return dir.substr(0, 13);
}

// The id becomes a folder name below assets/, so slashes and dots must not pass. "good-1" is
// accepted; "Q_1" fails on the capital and on the underscore.
bool valid_flat_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The offset of the first line whose text after leading white space begins
// with "%%END-META".
std::optional<std::size_t> end_meta_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    std::size_t first = line.find_first_not_of(" \t\r\f\v");
    // Returns the start of the line, not of the marker, so text inserted there goes above the line
    // and leaves its indentation intact.
    if (first != std::string_view::npos && line.substr(first).starts_with("%%END-META")) return pos;
    // Needed before the step below: npos + 1 wraps to 0 and the scan would start over without end.
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

library::LibResult<std::string> read_text(const fs::path& p) {
  auto text = os::read_text(p);
  if (text) return std::move(*text);
  const os::IoError& e = text.error();
  // An illegal byte sequence is explained by the error's own message, other failures by the
  // system's text for the code.
  const std::string why = e.code == std::errc::illegal_byte_sequence ? e.message : e.code.message();
  return fail(library::Error::io(fmt::format("读取失败 {}：{}", show(p), why)));
}

library::LibResult<void> write_text(const fs::path& p, std::string_view text) {
  if (auto written = os::atomic_write(p, text); !written)
    return fail(library::Error::io(fmt::format("写 source.lrq 失败：{}", written.error().code.message())));
  return {};
}

// A real directory, links not followed. The source walk has already warned
// about a link here (it lists the old root and assets/ too), so none is added.
bool real_dir(const fs::path& p) {
  // The error code is dropped on purpose of the result: a missing or unreadable path simply counts
  // as no directory.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

}  // namespace

bool is_source_name(const std::string& name) {
  if (name.starts_with('_')) return false;
  // More than 4 characters rules out the bare ".lrq". The comparison is case-sensitive, so "a.LRQ"
  // is no source.
  return name.size() > 4 && name.ends_with(".lrq");
}

bool is_skipped_dir_name(const std::string& name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

library::LibResult<void> collect_lrq(const fs::path& old_root, const fs::path& folder, int depth, std::vector<fs::path>& out,
                         std::vector<std::string>& warnings) {
  // The old root is depth 0, so folders at depth 20 are still listed and those at 21 are passed
  // over without a warning.
  if (depth > kMaxDepth) return {};
  for (const Entry& e : TRY(list_dir(folder))) {
    const std::string name = e.path.filename().string();
    if (e.type == fs::file_type::directory) {
      if (!is_skipped_dir_name(name)) TRY(collect_lrq(old_root, e.path, depth + 1, out, warnings));
    } else if (e.type == fs::file_type::symlink) {
      // Links are reported whatever their name, even one that would be skipped as a folder or
      // ignored as a file.
      warnings.push_back(link_warning(e.path, old_root));
    } else if (is_source_name(name)) {
      fs::path rel = e.path.lexically_relative(old_root);
      // Later steps join these paths to the old root and read the id and subject from their
      // components, so a path outside the root must not enter the list.
      if (rel.empty() || *rel.begin() == "..") return fail(library::Error::io(fmt::format("路径不在库根下：{}", show(e.path))));
      out.push_back(std::move(rel));
    }
  }
  return {};
}

// Has no depth limit and skips no names, unlike the source walk: hidden folders inside a copied
// folder come along. The target folder is created even when the source is empty.
library::LibResult<void> copy_dir_recursive(const fs::path& source, const fs::path& target, const fs::path& old_root,
                                std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(library::Error::io(fmt::format("创建目录失败 {}：{}", show(target), ec.message())));
  for (const Entry& e : TRY(list_dir(source))) {
    fs::path dest = target / e.path.filename();
    if (e.type == fs::file_type::directory) {
      TRY(copy_dir_recursive(e.path, dest, old_root, warnings));
    } else if (e.type == fs::file_type::symlink) {
      warnings.push_back(link_warning(e.path, old_root));
    } else {
      // Without overwrite_existing, a file already at the destination would be an error and end
      // the run.
      fs::copy_file(e.path, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(library::Error::io(fmt::format("复制文件失败 {}：{}", show(e.path), ec.message())));
    }
  }
  return {};
}

library::LibResult<MigrationReport> migrate_library(const fs::path& old_root, const fs::path& target) {
  MigrationReport report;
  std::vector<fs::path> sources;
  TRY(collect_lrq(old_root, old_root, 0, sources, report.warnings));

  std::error_code ec;
  fs::create_directories(target / "items", ec);
  if (ec) return fail(library::Error::io(fmt::format("创建 items/ 失败：{}", ec.message())));

  // real_dir looks at the last component only, so for assets/<id> it would pass through a link at
  // assets itself. That folder is therefore checked separately.
  const bool assets_usable = real_dir(old_root / "assets");
  for (const fs::path& rel : sources) {
    if (auto id = preserved_id(rel)) {
      fs::path dir = fs::path("items") / (*id + ".q");
      // Copies the whole question folder, assets included, so this source skips the parsing, the
      // new id and the subject step below.
      TRY(copy_dir_recursive(old_root / dir, target / dir, old_root, report.warnings));
      report.preserved.push_back(*id);
      continue;
    }
    const fs::path full = old_root / rel;
    std::string text = TRY(read_text(full));
    MetaParse meta = meta::parse_meta(text);

    std::optional<std::string> subject;
    auto sub = meta.map.find("subject");
    // An existing scalar subject wins over the path; one of another shape is treated as missing.
    if (sub != meta.map.end() && sub->second.as_scalar_string()) {
      subject = sub->second.as_scalar_string();
    } else if (auto inferred = migrate::infer_subject(rel.string())) {
      // With a source at 数学/函数/q1.lrq, the line "%% subject: 数学" goes in directly above the end
      // marker.
      if (auto at = end_meta_line(text)) {
        text.insert(*at, fmt::format("%% subject: {}\n", *inferred));
        // Set only once the line is in the text, so the report names no subject that the written
        // file lacks.
        subject = std::move(inferred);
      } else {
        report.warnings.push_back(fmt::format("无法为 {} 回填 subject（缺 %%END-META 锚点），内容保持原样",
                                              show_rel(full, old_root)));
      }
    }

    // The new id names the folder only; an id in the META block stays in the text as it was.
    std::string id = ulid::issue(false);
    fs::path qdir = target / "items" / (id + ".q");
    fs::create_directories(qdir, ec);
    if (ec) return fail(library::Error::io(fmt::format("创建题目目录失败：{}", ec.message())));
    TRY(write_text(qdir / "source.lrq", text));

    // The META id serves only to find the old picture folder. Two sources with the same id each
    // get their own copy.
    auto meta_id = meta.map.find("id");
    if (meta_id != meta.map.end()) {
      if (auto value = meta_id->second.as_scalar_string()) {
        if (!valid_flat_id(*value)) {
          report.warnings.push_back(fmt::format(
              "META id `{}` 含非法字符，已跳过旧版扁平 assets 迁移（源库 assets/{}/ 未搬运）；若该题图片缺失请手动搬迁",
              *value, *value));
        } else {
          fs::path flat = old_root / "assets" / *value;
          // A source without a picture folder is normal and gives no warning.
          if (assets_usable && real_dir(flat)) {
            TRY(copy_dir_recursive(flat, qdir / "assets", old_root, report.warnings));
            // Counts folders, not files: a folder with two pictures adds 1.
            ++report.flat_assets_copied;
          }
        }
      }
    }
    // Reached only after the text and pictures are written, so an entry in the report stands for a
    // finished question.
    report.migrated.push_back({std::move(id), std::move(subject)});
  }

  if (real_dir(old_root / "shared"))
    TRY(copy_dir_recursive(old_root / "shared", target / "shared", old_root, report.warnings));
  return report;
}

}  // namespace lorvix::migrate_library
