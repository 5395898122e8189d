// Live exam preview sessions: every editor view that shows the paper as page
// images owns a session; a render writes only the pages that changed since
// the session's last render into its folder under .index/preview, and an
// ended session is retired so that a late render cannot bring its folder
// back. One store of sessions per process, behind one lock held for a whole
// render or clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/base/error.hpp"
#include "app/render/preview.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::preview {

namespace fs = std::filesystem;

using PageHash = lorvix::preview::PageHash;

inline constexpr std::size_t kMaxLiveSessions = 8;
inline constexpr std::size_t kMaxRetiredKeys = 64;
inline constexpr std::size_t kMaxSessionIdBytes = 96;

// The canonical library root and the interface's session id.
struct PreviewSessionKey {
  fs::path root;
  std::string session_id;
  bool operator==(const PreviewSessionKey&) const = default;
};
struct PreviewSessionKeyHash {
  std::size_t operator()(const PreviewSessionKey& key) const;
};

struct PreviewSession {
  fs::path output_dir;
  std::vector<PageHash> page_hashes;  // one per page of the last successful render
  std::uint64_t last_used = 0;
};

class PreviewSessions {
 public:
  bool is_retired(const PreviewSessionKey& key) const { return retired.contains(key); }
  // Records the key with a fresh stamp, first forgetting the oldest retired
  // key when 64 are kept.
  void retire(const PreviewSessionKey& key);
  // The counter plus one; after the largest value it goes on at 1. Use and
  // retirement stamps come from this one counter.
  std::uint64_t next_stamp();

  std::unordered_map<PreviewSessionKey, PreviewSession, PreviewSessionKeyHash> live;  // at most 8
  std::unordered_map<PreviewSessionKey, std::uint64_t, PreviewSessionKeyHash> retired;  // at most 64

 private:
  std::uint64_t clock_ = 0;
};

// Managed state: the one store of the process.
struct PreviewRenderState {
  PoisonMutex<PreviewSessions> sessions;
};

// <root>/.index/preview/<session id>
fs::path preview_output_dir(const fs::path& root, std::string_view session_id);
// <folder>/page-<n>.png, n from 0.
fs::path preview_page_path(const fs::path& folder, std::size_t page);

// Removes the folder through the guard; no folder (the path itself, links
// not followed) is success.
Result<void, CodedError> remove_preview_directory(const fs::path& root, const fs::path& folder);
// Whether every page file of the session's last render is still a regular
// file; an error when the guard refuses a page path.
Result<bool, CodedError> cached_page_files_exist(const fs::path& root, const PreviewSession& session);
// Removes the files page-<n>.png with n at or above `page_count`; other
// entries stay.
Result<void, CodedError> cleanup_stale_preview_pages(const fs::path& root, const fs::path& folder,
                                                     std::size_t page_count);

struct LiveExamPreview {
  std::vector<std::string> page_paths;
  std::size_t page_count = 0;
  std::size_t refreshed_pages = 0;
  std::size_t cache_hits = 0;
  std::uint64_t duration_ms = 0;
};
nlohmann::ordered_json to_json(const LiveExamPreview& preview);
void to_json(nlohmann::ordered_json& j, const LiveExamPreview& preview);

// Renders the plan into the session's folder, the store locked by the
// caller. `template_dir` is the exam template resource folder (the library
// root stands in when there is none). A question or plan text in TeX that
// Typst cannot take fails with E-CMD-PREVIEW-UNSUPPORTED, any other render
// failure with E-CMD-PREVIEW.
Result<LiveExamPreview, CodedError> render_exam_preview_impl(PreviewSessions& sessions, const fs::path& root,
                                                             std::string_view session_id, const ExamPlanWire& plan,
                                                             const std::optional<fs::path>& template_dir);

// Ends the session: it is forgotten, its key retired and its folder removed.
Result<void, CodedError> clear_exam_preview_session(PreviewSessions& sessions, const fs::path& root,
                                                    std::string_view session_id);

}  // namespace lorvix::exam::preview
