// The shared-media reports: every stub must point at an existing object and
// every object must be named by an intact stub; large audio and video that
// still live in question folders are listed as a dry run.
#include "cli/shared_report.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>
#include <variant>

#include "app/storage/shared_check.hpp"
#include "cli/console.hpp"
#include "cli/run_lint.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::shared_check {
namespace {
namespace fs = std::filesystem;
}

// Errors count as nothing to report. A missing or unreadable items folder gives an empty list, an
// unreadable assets folder skips that question, and an iteration that fails midway keeps what was
// found so far. The order of the result is that of the directory iterator, which the standard
// leaves unspecified.
std::vector<MigrationCandidate> scan_migration_candidates(const fs::path& root) {
  // Equal to 10485760 bytes. The test below uses >=, so an audio file of exactly this size is
  // listed and one byte less is not.
  constexpr std::uint64_t kAudioThreshold = 10 * 1024 * 1024;
  std::vector<MigrationCandidate> candidates;
  const fs::path items = root / "items";
  std::error_code ec;
  if (!fs::is_directory(items, ec)) return candidates;
  fs::directory_iterator it(items, ec), end;
  if (ec) return candidates;
  // Stepping through increment(ec) instead of ++ reports a failing step in ec, where ++ would
  // throw out of the whole report.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // A folder named just ".q" would give an empty question id, hence the length test. "abc.q"
    // passes and is listed below as "abc".
    if (!utf8::is_valid(name) || !name.ends_with(".q") || name.size() <= 2) continue;
    const fs::path assets = it->path() / "assets";
    std::error_code aec;
    if (!fs::is_directory(assets, aec)) continue;
    fs::directory_iterator ait(assets, aec);
    if (aec) continue;
    for (; ait != end; ait.increment(aec)) {
      if (aec) break;
      std::error_code sec;
      // symlink_status looks at the entry itself and not at its target, so a link to a large video
      // is passed over and only files stored in this folder are measured.
      const auto status = fs::symlink_status(ait->path(), sec);
      if (sec || !fs::is_regular_file(status)) continue;
      const std::string file = ait->path().filename().native();
      if (!utf8::is_valid(file) || file.ends_with(".mediaref")) continue;
      const auto dot = file.rfind('.');
      // "a.b.mp3" gives "mp3". A name without a dot, or with its only dot in front such as ".mp3",
      // has no extension and is classified by the empty string.
      const std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : file.substr(dot + 1);
      const auto size = fs::file_size(ait->path(), sec);
      if (sec) continue;
      const auto kind = media_classify::classify_by_ext(ext);
      // The size limit applies to audio alone; a video of a few bytes is listed too.
      if ((kind == media_classify::MediaKind::Audio && size >= kAudioThreshold) ||
          kind == media_classify::MediaKind::Video)
        candidates.push_back({name.substr(0, name.size() - 2), file, ait->path(), size});
    }
  }
  return candidates;
}

}  // namespace lorvix::shared_check

namespace lorvix::cli {
namespace {

namespace fs = std::filesystem;
using shared_check::IntegrityFinding;

void out(std::string_view s) { console::out(s); }

// Runs in two passes whose order matters: the first collects the hashes of stubs that lead to a
// real file, the second reports each object whose stem is not among them. Stub problems come
// before orphans in the result.
std::vector<IntegrityFinding> check_integrity(const fs::path& root) {
  std::vector<IntegrityFinding> stub_findings, orphan_findings;
  std::set<std::string, std::less<>> referenced;
  const fs::path media = root / "shared" / "media";
  for (const auto& stub : shared_check::walk_mediarefs(root / "items")) {
    auto parsed = shared_check::read_and_parse_mediaref(stub);
    if (!parsed) {
      // A stub that cannot be parsed adds no hash, so an object that no other stub names shows up
      // as an orphan as well: one damaged stub can produce two findings.
      stub_findings.push_back(shared_check::Invalid{display(stub), parsed.error().text()});
      continue;
    }
    const fs::path expected = media / parsed->shared_relpath();
    std::error_code ec;
    // A missing file and a failed lookup both come back as false here, so either one is reported
    // as broken. The hash is recorded only once the file is known to exist.
    if (fs::is_regular_file(expected, ec)) referenced.insert(parsed->hash);
    else stub_findings.push_back(shared_check::Broken{display(stub), display(expected)});
  }
  for (const auto& object : shared_check::walk_shared(media)) {
    const std::string name = object.filename().native();
    const auto dot = name.rfind('.');
    // Objects are matched by the name without its last extension: "ab12.mp4" is looked up as
    // "ab12". The extension takes no part in the comparison with the stub hashes.
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!utf8::is_valid(stem) || referenced.contains(stem)) continue;
    orphan_findings.push_back(shared_check::Orphan{display(object), stem});
  }
  stub_findings.insert(stub_findings.end(), orphan_findings.begin(), orphan_findings.end());
  return stub_findings;
}

// Returns one array and a newline per call, so several roots print one array per line and not a
// single document.
std::string integrity_json(std::string_view root, const std::vector<IntegrityFinding>& findings) {
  std::string s = "[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) s += ',';
    // Opens the object that the matching branch below closes with its final brace. A new kind of
    // finding needs a branch of its own, or its object would stay open and spoil the array.
    s += fmt::format("{{\"lib\":{},", json_str(root));
    if (const auto* b = std::get_if<shared_check::Broken>(&findings[i]))
      s += fmt::format("\"kind\":\"broken\",\"mediaref\":{},\"expected\":{}}}", json_str(b->mediaref), json_str(b->expected));
    else if (const auto* o = std::get_if<shared_check::Orphan>(&findings[i]))
      s += fmt::format("\"kind\":\"orphan_shared\",\"shared\":{},\"hash\":{}}}", json_str(o->shared), json_str(o->hash));
    else if (const auto* v = std::get_if<shared_check::Invalid>(&findings[i]))
      s += fmt::format("\"kind\":\"invalid_mediaref\",\"mediaref\":{},\"reason\":{}}}", json_str(v->mediaref),
                       json_str(v->reason));
  }
  return s + "]\n";
}

// The same findings for a reader at a terminal. The colour escapes are written without asking
// where the output goes.
std::string integrity_text(std::string_view root, const std::vector<IntegrityFinding>& findings) {
  std::string s = fmt::format("\x1b[1m{}\x1b[0m\n", root);
  for (const auto& f : findings) {
    if (const auto* b = std::get_if<shared_check::Broken>(&f))
      s += fmt::format("  \x1b[31mBROKEN\x1b[0m  {} → 缺 {}\n", b->mediaref, b->expected);
    else if (const auto* o = std::get_if<shared_check::Orphan>(&f))
      s += fmt::format("  \x1b[33mORPHAN\x1b[0m  {}（hash={} 无 .mediaref 引用）\n", o->shared, o->hash);
    else if (const auto* v = std::get_if<shared_check::Invalid>(&f))
      s += fmt::format("  \x1b[31mBAD\x1b[0m     {} —— {}\n", v->mediaref, v->reason);
  }
  if (findings.empty()) s += "  \x1b[32m✓ shared/media/ 完整性 OK\x1b[0m\n";
  return s;
}

std::string migration_json(std::string_view root, const std::vector<shared_check::MigrationCandidate>& candidates) {
  std::string s = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) s += ',';
    const auto& c = candidates[i];
    // The size is written as a bare number, while the other values go through json_str because
    // paths and names may hold quotes or backslashes.
    s += fmt::format("{{\"lib\":{},\"question_id\":{},\"logical_name\":{},\"current\":{},\"size\":{}}}",
                     json_str(root), json_str(c.question_id), json_str(c.logical_name), json_str(display(c.current)),
                     c.size);
  }
  return s + "]\n";
}

std::string migration_text(std::string_view root, const std::vector<shared_check::MigrationCandidate>& candidates) {
  if (candidates.empty()) return fmt::format("\x1b[1m{}\x1b[0m\n  \x1b[32m✓ 无需迁移\x1b[0m\n", root);
  std::string s =
      fmt::format("\x1b[1m{}\x1b[0m  \x1b[36m{} 项本应入 shared/（dry-run）\x1b[0m\n", root, candidates.size());
  for (const auto& c : candidates)
    s += fmt::format("  · {} @ {} ({} bytes) → 应移入 shared/media/\n", c.logical_name, c.question_id, c.size);
  return s + "\n以上为 dry-run 报告，本工具与桌面 App 目前都没有自动迁移入口。\n";
}

}  // namespace

// A bad root does not stop the run: it sets the code to 1 and the next root is handled. Migration
// candidates leave the code alone, since they are only advice. With both reports and json on, each
// root prints two separate arrays, integrity first.
int run_shared_reports(const std::vector<std::string>& roots, bool json, bool check_shared, bool migrate_media) {
  int code = 0;
  for (const auto& root : roots) {
    const fs::path path(root);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      console::err(fmt::format("路径不是目录：{}\n", root));
      code = 1;
      continue;
    }
    if (check_shared) {
      const auto findings = check_integrity(path);
      out(json ? integrity_json(root, findings) : integrity_text(root, findings));
      if (!findings.empty()) code = 1;
    }
    if (migrate_media) {
      const auto candidates = shared_check::scan_migration_candidates(path);
      out(json ? migration_json(root, candidates) : migration_text(root, candidates));
    }
  }
  return code;
}

}  // namespace lorvix::cli
