/*
 * Turns each path into a text by its extension, through the Word reader for docx and a plain read
 * for the text kinds, then cleans it and counts windows with the import's own splitter. Tokens are
 * that count times a fixed rate for the model. A file that fails at some step is dropped without
 * an error, so the result can be shorter than the list of paths and must be matched by name, not
 * by position.
 */
#include "app/import_stage/estimate.hpp"

#include <filesystem>

#include "app/base/os/file.hpp"
#include "app/import_stage/stage.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/quality.hpp"
#include "app/import/word.hpp"
#include "app/import_ai/assets.hpp"
#include "app/import_ai/pipeline.hpp"

namespace lorvix::import::commands {

namespace {

namespace fs = std::filesystem;

// A flat rate for each window, whatever its length: three windows give 12,000 tokens, or 12,288 at
// the other rate.
constexpr std::uint64_t kTokensPerWindow = 4000;
constexpr std::uint64_t kTokensPerWindowMimo = 4096;

// Expects the extension already in lower case, as file_extension returns it.
bool is_plain_text_kind(std::string_view ext) { return ext == "txt" || ext == "tex" || ext == "lrq" || ext == "md"; }

// The text the Word import would prepare, or nothing when any step fails.
std::optional<std::string> docx_text(const std::string& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return std::nullopt;
  auto doc = word::read_docx(*bytes);
  if (!doc) return std::nullopt;
  return assets::normalize_image_markers(doc->extract.text);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FileWindowEstimate& e) {
  j = nlohmann::ordered_json::object();
  // ordered_json writes keys in the order they are added here.
  j["file"] = e.file;
  j["window_count"] = e.window_count;
  j["estimated_tokens"] = e.estimated_tokens;
  j["window_limit"] = e.window_limit;
}

std::optional<std::string> file_extension(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and "a." an empty extension, while ".tex" gives none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // Only ASCII letters change, so the bytes of a UTF-8 name stay intact.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::vector<FileWindowEstimate> estimate_windows(std::span<const std::string> paths,
                                                 const std::optional<ai::types::Provider>& provider,
                                                 const std::optional<std::string>& model) {
  std::vector<FileWindowEstimate> out;
  // Provider and model count only together; one without the other is treated as no model.
  const bool mimo = provider && model && ai_split::is_command_code_mimo_v2_5(*provider, *model);
  const std::uint64_t per_window = mimo ? kTokensPerWindowMimo : kTokensPerWindow;
  // As the staging of a text applies it: without a model, the default limit.
  const std::uint64_t limit = provider && model ? ai_split::window_limit_for(*provider, *model) : ai_split::kDefaultWindowLimit;
  for (const std::string& path : paths) {
    const auto ext = file_extension(path);
    if (!ext) continue;
    std::optional<std::string> text;
    if (*ext == "docx") {
      text = docx_text(path);
    } else if (is_plain_text_kind(*ext)) {
      if (auto read = os::read_text(path)) text = std::move(*read);
    }
    // Tested on the text as read, before cleaning.
    if (!text || is_structured_text(*text)) continue;
    const std::string cleaned = quality::clean_import_text(*text);
    const std::size_t windows = ai_split::window_count_for_import(
        cleaned, provider, model ? std::optional<std::string_view>(*model) : std::nullopt);
    // `windows` is not capped at `limit`, so the caller can see that a file is over it.
    out.push_back({fs::path(path).filename().string(), windows, windows * per_window, limit});
  }
  return out;
}

}  // namespace lorvix::import::commands
