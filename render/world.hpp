// The virtual file tree the Typst engine sees: the main file, one body file
// per question under an encoded id, and the assets below them. Only names and
// rules live here; reading the files is the world's job (app/render).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::world {

inline constexpr std::string_view kMainPath = "/lorvix-spike/main.typ";
inline constexpr std::string_view kQuestionsPrefix = "/lorvix-spike/questions/";

// Nothing, or "非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：<quoted id>".
Result<void> ensure_question_id(std::string_view id);

// Lower-case hexadecimal of the id's bytes ("q-1" → "712d31"); no check.
std::string encoded_question_id(std::string_view id);

// "/lorvix-spike/questions/<encoded id>/body.typ", or the id's message.
Result<std::string> question_virtual_path(std::string_view id);

// One question file handed to a world: its already translated Typst text and
// the folder its `assets/…` references resolve into.
struct QuestionSource {
  std::string id;
  std::string text;
  std::optional<std::filesystem::path> assets_dir;

  static Result<QuestionSource> create(std::string id, std::string text);
  QuestionSource with_assets_dir(std::filesystem::path dir) &&;
};

// Where a file request of the engine is answered from: a question's assets
// folder (by encoded id) or the assets root, with the path below it.
struct AssetRequest {
  std::optional<std::string> question;  // encoded id; none for the assets root
  std::string relative;
};

// Splits a virtual path (leading "/") by the tree's rules; none when no
// folder serves it.
std::optional<AssetRequest> classify_file_request(std::string_view virtual_path);

// Folds "." and ".." the way the engine joins paths; none when ".." climbs
// above the root.
std::optional<std::string> normalize_virtual_path(std::string_view path);

}  // namespace lorvix::world
