// Media resolution: assets before the question folder, a stub before a bare
// name, and image extensions tried only for names without a media extension.
#include "app/storage/media.hpp"

#include <system_error>

#include "app/base/asset_scope.hpp"
#include "app/storage/shared_check.hpp"
#include "app/storage/sync.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::media {

namespace {

// Maps a question id and a file name to an existing path, or to a ResolveError. resolve_media
// checks both names before it probes the disk, and hands a stub to resolve_stub, which follows it
// to the shared object. Candidates are tested by their canonical path, but the path returned is
// the one built from the given root. The name functions split at the last dot by one rule, and the
// media kind is taken from the extension alone.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A stub that cannot be parsed, or whose object is missing or not a media file, gives
// BrokenMediaref; an object whose real path leaves shared/media gives NotFound. real_root must be
// canonical, because it is compared with a canonical path.
Result<fs::path, ResolveError> resolve_stub(const fs::path& root, const fs::path& real_root, const fs::path& stub) {
  auto ref = shared_check::read_and_parse_mediaref(stub);
  if (!ref) return fail(ResolveError::BrokenMediaref);
  fs::path object = root / "shared" / "media" / ref->shared_relpath();
  if (!is_media_file(object)) return fail(ResolveError::BrokenMediaref);
  if (!real_path_within(object, real_root / "shared" / "media")) return fail(ResolveError::NotFound);
  return object;
}

}  // namespace

std::string_view code(ResolveError e) {
  switch (e) {
    case ResolveError::InvalidName: return "E-MEDIA-INVALID-NAME";
    case ResolveError::NotFound: return "E-MEDIA-NOT-FOUND";
    case ResolveError::BrokenMediaref: return "E-MEDIA-BROKEN-MEDIAREF";
  }
  return "E-MEDIA-NOT-FOUND";
}

bool is_valid_question_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string final_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // a trailing "/"
  if (name == "." || name == "..") return {};
  return name.string();
}

std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar"; ".png" comes back whole, since its only dot is the first character.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string extension_of(const fs::path& path) {
  const std::string name = final_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  return utf8::is_valid(ext) ? ext : std::string();
}

media_classify::MediaKind kind_of(const fs::path& path) {
  const std::string ext = extension_of(path);
  if (ext.empty()) return media_classify::MediaKind::Other;
  return media_classify::classify_by_ext(ext);
}

bool is_media_file(const fs::path& path) {
  return kind_of(path) != media_classify::MediaKind::Other && is_regular(path);
}

std::string path_text(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

std::optional<fs::path> real_path_within(const fs::path& path, const fs::path& real_base) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // canonical fails for a missing path or a dangling link, so ec covers those cases as well.
  if (ec || !asset_scope::is_within(real, real_base)) return std::nullopt;
  return real;
}

Result<fs::path, ResolveError> resolve_media(const fs::path& root, std::string_view question_id,
                                             std::string_view file_name) {
  if (!is_valid_question_id(question_id)) return fail(ResolveError::InvalidName);
  if (!sync::validate_lib_rel(root, file_name)) return fail(ResolveError::InvalidName);

  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ResolveError::NotFound);
  auto inside = [&](const fs::path& p) { return real_path_within(p, real_root).has_value(); };

  const fs::path qdir = root / "items" / (std::string(question_id) + ".q");
  const fs::path in_question = qdir / file_name;
  const fs::path in_assets = qdir / "assets" / file_name;

  for (const fs::path& base : {in_assets, in_question}) {
    if (is_media_file(base) && inside(base)) return base;
    fs::path stub = base;
    stub += ".mediaref";
    // The first stub found decides the result: when it is broken, its error is returned and the
    // question folder is not tried.
    if (is_regular(stub) && inside(stub)) return resolve_stub(root, real_root, stub);
  }

  // A name that already has a media extension stops here, so "a.png" is not looked up as
  // "a.png.png".
  if (kind_of(fs::path(file_name)) != media_classify::MediaKind::Other) return fail(ResolveError::NotFound);
  // The folder outranks the extension: for "fig", assets/fig.webp is chosen over fig.png in the
  // question folder.
  for (const fs::path& base : {in_assets, in_question}) {
    for (std::string_view ext : {"png", "jpg", "jpeg", "gif", "svg", "webp"}) {
      fs::path candidate = base;
      candidate += ".";
      candidate += ext;
      if (is_regular(candidate) && inside(candidate)) return candidate;
    }
  }
  return fail(ResolveError::NotFound);
}

}  // namespace lorvix::media
