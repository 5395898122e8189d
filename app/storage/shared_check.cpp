// The walks never fail: folders or entries that cannot be read are left out,
// and symbolic links are followed only to decide whether a folder is one.
#include "app/storage/shared_check.hpp"

#include <system_error>

#include "app/base/os/file.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::shared_check {

namespace fs = std::filesystem;

namespace {

// Entries of a folder in listing order; empty when it cannot be listed.
std::vector<fs::directory_entry> list(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder gives the same empty list as one without entries, so callers need no separate
  // check.
  if (ec) return out;
  // The error_code form of increment keeps a failure in mid-listing from throwing; the entries
  // gathered so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  // Follows a link, so a link to a folder counts as a folder; a dangling link gives false.
  return e.is_directory(ec);
}

bool is_own_regular_file(const fs::directory_entry& e) {
  std::error_code ec;
  // Looks at the entry itself, so a link to a regular file is not counted.
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

bool has_mediaref_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // The last dot decides, and case matters: "a.png.mediaref" matches, "b.MEDIAREF" does not. A
  // name that is just ".mediaref" has its dot at 0 and is refused.
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "mediaref") == 0;
}

}  // namespace

library::LibResult<mediaref::MediaRef> read_and_parse_mediaref(const fs::path& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(library::Error::io("读文件失败：" + bytes.error().code.message()));
  // Checked before parsing, so bytes that are not text are reported as a read failure, not as a
  // format error.
  if (!utf8::is_valid(*bytes)) return fail(library::Error::io("读文件失败：stream did not contain valid UTF-8"));
  auto parsed = mediaref::parse(*bytes);
  if (!parsed) return fail(library::Error::io(parsed.error().message()));
  return std::move(*parsed);
}

std::vector<fs::path> walk_shared(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& shard : list(folder)) {
    if (!is_folder(shard)) continue;
    // Exactly one level is searched: files directly in the folder and files in deeper folders are
    // both left out.
    for (const fs::directory_entry& entry : list(shard.path())) {
      if (is_own_regular_file(entry)) out.push_back(entry.path());
    }
  }
  return out;
}

std::vector<fs::path> walk_mediarefs(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& item : list(folder)) {
    if (!is_folder(item)) continue;
    // An item without an assets folder lists as empty and adds nothing.
    for (const fs::directory_entry& entry : list(item.path() / "assets")) {
      if (is_own_regular_file(entry) && has_mediaref_extension(entry.path().filename().string())) {
        out.push_back(entry.path());
      }
    }
  }
  return out;
}

}  // namespace lorvix::shared_check
