/*
 * Renders exam plans to page images per session and keeps, for each session, the page hashes that
 * let a later render skip unchanged pages. A render checks the id, the root and the retired keys,
 * then resolves and reads the questions, and only then creates or evicts sessions and touches the
 * session folder. The hashes must describe what is on disk, so they are dropped whenever a page
 * file is missing or a write or cleanup fails. Clearing and eviction both retire the key, after
 * which renders for it are refused as long as the store remembers it. The functions take no lock,
 * so the caller must hold the store's.
 */
#include "app/exam/preview_sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/fs_guard.hpp"
#include "app/exam/plan_error.hpp"
#include "app/exam/preview_document.hpp"
#include "app/exam/render.hpp"
#include "app/index/index.hpp"
#include "app/logging/log.hpp"
#include "app/base/os/file.hpp"
#include "app/storage/save.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::exam::preview {

namespace {

namespace guard = os::fs_guard;

constexpr std::string_view kLogTarget = "lorvix_local_lib::exam::preview";

// The id becomes a folder name. Since neither '/' nor '.' is allowed, it is always one path
// component and cannot climb out of the preview folder. An empty id is refused too, as it would
// name the preview folder itself.
Result<void, CodedError> check_session_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxSessionIdBytes;
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return {};
  return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("preview session id {} 非法：允许 [a-z0-9-]，长度 1..={}",
                                                             debug_text::quoted(id), kMaxSessionIdBytes)));
}

// Session keys hold this form, so a linked path or a trailing slash leads to the same session as
// the plain path. The root must exist, otherwise the call fails.
Result<fs::path, CodedError> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return fail(CodedError::bracket(
        "E-CMD-IO", fmt::format("读取题库根 {} 失败: {}", root.string(), os::IoError::from_code(ec).message)));
  return canonical;
}

// The n of "page-<n>.png" (decimal digits only), or none.
std::optional<std::size_t> page_number(std::string_view name) {
  if (!name.starts_with("page-") || !name.ends_with(".png")) return std::nullopt;
  // Prefix and suffix take nine characters and cannot overlap, so the length never drops below
  // zero: "page-12.png" leaves "12" and "page-.png" leaves nothing.
  const std::string_view digits = name.substr(5, name.size() - 9);
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. Leading zeros are accepted: "page-007.png" reads as 7.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::size_t PreviewSessionKeyHash::operator()(const PreviewSessionKey& key) const {
  return fs::hash_value(key.root) * 31 + std::hash<std::string>{}(key.session_id);
}

std::uint64_t PreviewSessions::next_stamp() {
  clock_ = clock_ == std::numeric_limits<std::uint64_t>::max() ? 1 : clock_ + 1;
  return clock_;
}

void PreviewSessions::retire(const PreviewSessionKey& key) {
  const std::uint64_t stamp = next_stamp();
  // Room is made before the insert, so the map never holds more than 64 keys. Equal stamps do not
  // arise in normal counting, which makes the smallest one the oldest.
  if (retired.size() >= kMaxRetiredKeys) {
    auto oldest = std::min_element(retired.begin(), retired.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    retired.erase(oldest);
  }
  retired.insert_or_assign(key, stamp);
}

fs::path preview_output_dir(const fs::path& root, std::string_view session_id) {
  return root / ".index" / "preview" / std::string(session_id);
}

fs::path preview_page_path(const fs::path& folder, std::size_t page) {
  return folder / fmt::format("page-{}.png", page);
}

Result<void, CodedError> remove_preview_directory(const fs::path& root, const fs::path& folder) {
  struct stat st {};
  // lstat looks at the path itself, so a dangling link is not mistaken for an absent folder and
  // still goes to the guard.
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return fail(
        CodedError::plain(fmt::format("检查 {} 失败: {}", folder.string(), os::IoError::from_errno(err).message)));
  }
  return as_plain(guard::safe_remove_dir_all(root, folder));
}

// A session with no hashes gives true without looking at the disk. The link check comes first
// because is_regular_file follows links and would accept one that points to a file.
Result<bool, CodedError> cached_page_files_exist(const fs::path& root, const PreviewSession& session) {
  for (std::size_t i = 0; i < session.page_hashes.size(); ++i) {
    const fs::path page = preview_page_path(session.output_dir, i);
    TRY(as_plain(guard::ensure_no_symlink_ancestor(root, page)));
    std::error_code ec;
    if (!fs::is_regular_file(page, ec)) return false;
  }
  return true;
}

Result<void, CodedError> cleanup_stale_preview_pages(const fs::path& root, const fs::path& folder,
                                                     std::size_t page_count) {
  TRY(as_plain(guard::ensure_no_symlink_ancestor(root, folder)));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(CodedError::plain(os::IoError::from_code(ec).message));
  // Matches are gathered first and removed after the walk, so the folder does not change under the
  // iterator.
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(CodedError::plain(os::IoError::from_code(ec).message));
    const std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    if (auto n = page_number(name); n && *n >= page_count) stale.push_back(it->path());
  }
  for (const auto& page : stale) TRY(as_plain(guard::safe_remove_file(root, page)));
  return {};
}

nlohmann::ordered_json to_json(const LiveExamPreview& preview) {
  nlohmann::ordered_json j;
  j["pagePaths"] = preview.page_paths;
  j["pageCount"] = preview.page_count;
  j["refreshedPages"] = preview.refreshed_pages;
  j["cacheHits"] = preview.cache_hits;
  j["durationMs"] = preview.duration_ms;
  return j;
}

// The form nlohmann's library finds by argument lookup when a preview is assigned to a JSON value.
void to_json(nlohmann::ordered_json& j, const LiveExamPreview& preview) { j = to_json(preview); }

Result<LiveExamPreview, CodedError> render_exam_preview_impl(PreviewSessions& sessions, const fs::path& root,
                                                             std::string_view session_id, const ExamPlanWire& plan,
                                                             const std::optional<fs::path>& template_dir) {
  TRY(check_session_id(session_id));
  const auto started = std::chrono::steady_clock::now();
  const fs::path lib = TRY(canonical_root(root));
  const PreviewSessionKey key{lib, std::string(session_id)};
  // Checked before the plan is validated or any file is read, so a late render for an ended
  // session costs little and creates nothing.
  if (sessions.is_retired(key))
    return fail(CodedError::bracket("E-CMD-PREVIEW", fmt::format("预览 session 已清理，拒绝重建: {}", session_id)));
  const exam_plan::ExamPlan core = TRY(as_coded(exam_plan::ExamPlan::try_from(plan)));

  std::vector<ResolvedQuestion> resolved;
  {
    // Lookups need no writer: a read-only connection opens in a fraction of
    // the time. Without an index yet the writer's open makes an empty one.
    auto index = index::Index::open_reader(lib);
    if (!index) index = index::Index::open(lib);
    if (!index) return fail(index::coded(std::move(index).error().context("打开预览索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
    for (const auto& group : core.groups) {
      for (const auto& item : group.items) {
        // The plan's own allow_missing is not consulted: false is passed for every item, so a
        // missing question fails the render.
        auto source = TRY(render::resolve_qid_src(*index, lib, item.qid, false));
        resolved.push_back({item.qid, item.score, std::move(source)});
      }
    }
  }
  // The last step before the store changes: a failure up to here leaves no new session, evicts
  // none and creates no page folder.
  const auto material = TRY(exam_document_material(lib, core, resolved));

  auto found = sessions.live.find(key);
  if (found == sessions.live.end()) {
    if (sessions.live.size() >= kMaxLiveSessions) {
      auto lru = std::min_element(sessions.live.begin(), sessions.live.end(),
                                  [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      // The folder goes first. If it cannot be removed, this render fails and the old session
      // stays live, so its folder keeps an owner.
      TRY(remove_preview_directory(lru->first.root, lru->second.output_dir));
      // Copied because erase destroys the map entry that holds the key. Retiring it means the
      // evicted view cannot render again under the same id.
      const PreviewSessionKey evicted = lru->first;
      sessions.live.erase(lru);
      sessions.retire(evicted);
    }
    found = sessions.live.emplace(key, PreviewSession{preview_output_dir(lib, session_id), {}, 0}).first;
  }
  PreviewSession& session = found->second;
  // Stamped before rendering, so a render that fails later still counts as a use for eviction.
  session.last_used = sessions.next_stamp();

  if (auto made = guard::safe_create_dir_all(lib, session.output_dir); !made)
    return fail(CodedError::bracket("E-CMD-IO", "创建预览缓存目录失败: " + made.error()));
  // One missing file drops all hashes, so the engine is given none to match and every page is
  // drawn again. A refused path is an error and ends the render.
  if (!TRY(cached_page_files_exist(lib, session))) session.page_hashes.clear();

  // The session's own hash list is passed, and nothing else here fills it. That is why later
  // failures have to clear it.
  auto rendered = lorvix::preview::render_preview(material, lib, template_dir.value_or(lib), session.page_hashes);
  if (!rendered) {
    // TeX the translator refuses is no broken preview: only TeX sets it,
    // and the exported PDF is typeset by TeX.
    using Kind = lorvix::preview::PreviewError::Kind;
    const Kind kind = rendered.error().kind;
    const bool tex_only = kind == Kind::TranslationFailed || kind == Kind::PassthroughFailed;
    return fail(
        CodedError::bracket(tex_only ? "E-CMD-PREVIEW-UNSUPPORTED" : "E-CMD-PREVIEW", rendered.error().to_string()));
  }

  LiveExamPreview out;
  out.page_count = rendered->pages.size();
  for (const auto& page : rendered->pages) {
    // A page without image data is unchanged, and its file from an earlier render stays in place.
    if (!page.png) {
      ++out.cache_hits;
      continue;
    }
    const fs::path path = preview_page_path(session.output_dir, page.index);
    auto written = guard::guard_delegate(
        lib, path, [](std::string refusal) { return refusal; },
        [&]() -> Result<void> {
          if (auto ok = save::atomic_write(path, *page.png); !ok) return fail(ok.error().message);
          return {};
        });
    if (!written) {
      // The hashes may already describe pages that never reached the disk. Kept, they would make
      // the next render report those pages as unchanged and leave old images showing.
      session.page_hashes.clear();
      return fail(
          CodedError::bracket("E-CMD-IO", fmt::format("原子写预览页 {} 失败: {}", page.index + 1, written.error())));
    }
  }
  out.refreshed_pages = out.page_count - out.cache_hits;
  // Runs after the new pages are written. Going from five pages to three removes page-3.png and
  // page-4.png.
  if (auto cleaned = cleanup_stale_preview_pages(lib, session.output_dir, out.page_count); !cleaned) {
    session.page_hashes.clear();
    return fail(CodedError::bracket("E-CMD-IO", "清理过期预览页失败: " + cleaned.error().text()));
  }
  out.page_paths.reserve(out.page_count);
  // Lists every page, reused ones included. Invalid UTF-8 in the path is replaced because JSON
  // text cannot carry it.
  for (std::size_t i = 0; i < out.page_count; ++i)
    out.page_paths.push_back(utf8::to_valid_lossy(preview_page_path(session.output_dir, i).string()));
  out.duration_ms = millis_since(started);
  return out;
}

Result<void, CodedError> clear_exam_preview_session(PreviewSessions& sessions, const fs::path& root,
                                                    std::string_view session_id) {
  TRY(check_session_id(session_id));
  const fs::path lib = TRY(canonical_root(root));
  const PreviewSessionKey key{lib, std::string(session_id)};
  fs::path folder = preview_output_dir(lib, session_id);
  if (auto live = sessions.live.find(key); live != sessions.live.end()) {
    folder = live->second.output_dir;
    sessions.live.erase(live);
  }
  // Retired before the folder is removed, so the session stays ended even when the removal fails.
  // This also works for an id that was never rendered, which blocks a render arriving after the
  // clear.
  sessions.retire(key);
  if (auto removed = remove_preview_directory(lib, folder); !removed) {
    log::warn(kLogTarget, fmt::format("清理预览 session {} 目录 {} 失败（已记墓，目录将残留且不再重建）: {}",
                                      session_id, folder.string(), removed.error().text()));
    return fail(CodedError::bracket("E-CMD-IO", "清理预览 session 失败: " + removed.error().text()));
  }
  return {};
}

}  // namespace lorvix::exam::preview
