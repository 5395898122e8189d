// The pictures a source text refers to: found in it, read under fixed safety
// rules before structuring, and after it given to the candidates that cite
// them (staged under a content name, references rewritten, META media kept
// up to date). Nothing is dropped in silence: a reference that cannot be
// served and a picture no candidate claims end as a note and an asset error
// on a candidate. Source files are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/runtime.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import_ai/error.hpp"
#include "app/import_ai/tikz.hpp"
#include "app/import_ai/windowed_split.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"
#include "core/base/regex.hpp"
#include "core/base/result.hpp"
#include "core/meta.hpp"

namespace lorvix::import::assets {

namespace fs = std::filesystem;
using candidate::AvailableImage;

inline constexpr std::uint64_t kMaxImageBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalBytes = 100ull * 1024 * 1024;

// The four reference forms: \includegraphics, ![[wiki]], ![md](path) and the
// Word reader's [图片: name]; compiled once and shared.
const regex::Regex& image_re();
inline constexpr std::string_view kImagePattern =
    R"((?x) \\includegraphics\*? (?P<options>\[[^\]\r\n]*\])? \s* \{(?P<tex>[^}\r\n]+)\} | !\[\[(?P<wiki>[^\]\r\n]+)\]\] | !\[[^\]\r\n]*\]\((?P<md>[^)\r\n]+)\) | \[图片:\s*(?P<word>[^\]\r\n]+)\])";

// Only in such text are references inside "%" comments ignored.
bool is_tex_like(std::string_view text);
// On the match's line, a "%" before it whose run of backslashes is even.
bool capture_is_in_tex_comment(std::string_view text, const regex::Match& match);
// The referenced path: wiki display options, a Markdown title or <brackets>
// dropped, percent-decoded, backslashes as "/".
std::string reference_path(const regex::Match& match);

// "assets/<item>" for each valid item of the META media list.
std::vector<std::string> declared_media_references(const std::map<std::string, MetaValue>& meta);
// The META media list; empty unless the value is a list.
std::vector<std::string> media_names(std::string_view tex);
// Rewrites the media line; fails when the META block is not closed.
Result<void, std::string> set_media_names(CandidateQuestion& candidate, const std::vector<std::string>& names);
void replace_stale_media_name(std::vector<std::string>& names, std::string_view stale, std::string_view staged);
void push_unique(std::vector<std::string>& list, std::string_view text);
std::vector<std::string> dedup_messages(std::vector<std::string> messages);
// The message into the note and an E-CMD-IMPORT-ASSET inbox error (not retryable).
void mark_error(CandidateQuestion& candidate, std::string_view message);

// Where one picture reference stands in the cleaned text of a Word document.
struct WordImageWindowAnchor {
  std::optional<std::size_t> window;  // the first window whose range holds its start
  std::string reference;

  bool operator==(const WordImageWindowAnchor&) const = default;
};
std::vector<WordImageWindowAnchor> word_image_window_anchors(std::string_view text,
                                                             std::span<const ai_split::WindowRange> ranges);

struct LocalAssets {
  std::vector<AvailableImage> available;          // references read, in the order met
  std::map<std::string, std::string> image_bytes;  // content name → bytes, first read kept
  std::map<std::string, std::string> errors;       // reference → why it could not be read

  // Every reference of the text (and of its closed META media list) read
  // against `source_folder`. Never fails.
  static LocalAssets collect(std::string_view text, const fs::path& source_folder);
  // One reference into `available` or `errors`; nothing when already seen.
  void collect_reference(const fs::path& source_folder, const std::string& reference, std::set<std::string>& seen,
                         std::uint64_t& total_bytes);

  // Each candidate gets the pictures its text or META cites, written by
  // `write` (into its import's run, so that they are shown with it);
  // leftovers go to one target candidate. Fails only without any candidate
  // to carry them.
  Result<void, AssetError> bind_and_stage(const store::PictureWriter& write,
                                          std::span<CandidateQuestion> candidates) const;

  // The Word binding for the one custom model: firm evidence or a window
  // anchor with exactly one candidate; everything doubtful kept for review.
  Result<void, AssetError> bind_and_stage_word_mimo_anchored(
      const store::PictureWriter& write, std::span<CandidateQuestion> candidates,
      std::span<const ai_split::CandidateWindowSource> window_sources,
      std::span<const WordImageWindowAnchor> anchors) const;
  Result<void, std::string> attach_word_image(const store::PictureWriter& write, CandidateQuestion& candidate,
                                              const AvailableImage& image, bool insert_reference) const;
  void retain_word_asset_for_review(const store::PictureWriter& write, std::span<CandidateQuestion> candidates,
                                    const AvailableImage& image, std::span<const std::size_t> preferred,
                                    std::string_view message) const;
};

// Word placeholders and wiki embeds as Markdown image references, which the
// model keeps more reliably.
std::string normalize_image_markers(std::string_view text);

// The old candidate's assets, read from its staging folder without following
// links, in the form `bind_and_stage` takes (each under its own name).
LocalAssets assets_of_staged_candidate(const fs::path& library_root, const CandidateQuestion& old);

// The staged candidate's text structured again; nothing is written.
Result<std::vector<CandidateQuestion>, ResplitError> resplit_candidate(
    runtime::Runtime* pool, const fs::path& library_root, const CandidateQuestion& old,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    const std::optional<ai_split::TikzRenderDirs>& tikz);
// The old candidate's pictures carried over to its new pieces, written by
// `write` (the run that shows the pieces in its place); fails when any of
// them could not be. The old candidate is left alone.
Result<void, ResplitError> carry_pictures_over(const fs::path& library_root, const CandidateQuestion& old,
                                               std::span<CandidateQuestion> fresh, const store::PictureWriter& write);

}  // namespace lorvix::import::assets
