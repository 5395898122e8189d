/*
 * Defines the naming rules of the virtual tree and reads nothing from disk. An id has to pass one
 * check before a body path or a question source is built from it, and its hex form then serves as
 * the folder name. Going the other way, a requested path is split into that folder name, left
 * encoded, and the part below its assets folder. Folding dots is a separate step that the
 * splitting does not perform itself.
 */
#include "render/world.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace lorvix::world {

Result<void> ensure_question_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  // Tested per byte, so every byte of a multi-byte UTF-8 character falls outside the ranges and
  // fails the id.
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return {};
  return fail(fmt::format("非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：{}", debug_text::quoted(id)));
}

std::string encoded_question_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  // Unsigned, because a negative char would shift to a negative index into kHex; 'q' is 0x71 and
  // gives "71".
  for (unsigned char c : id) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> question_virtual_path(std::string_view id) {
  TRY(ensure_question_id(id));
  return fmt::format("{}{}/body.typ", kQuestionsPrefix, encoded_question_id(id));
}

Result<QuestionSource> QuestionSource::create(std::string id, std::string text) {
  TRY(ensure_question_id(id));
  return QuestionSource{std::move(id), std::move(text), std::nullopt};
}

QuestionSource QuestionSource::with_assets_dir(std::filesystem::path dir) && {
  assets_dir = std::move(dir);
  return std::move(*this);
}

std::optional<AssetRequest> classify_file_request(std::string_view virtual_path) {
  if (!virtual_path.starts_with('/')) return std::nullopt;
  std::string_view path = virtual_path.substr(1);
  constexpr std::string_view kQuestions = "lorvix-spike/questions";
  constexpr std::string_view kAssets = "assets/";
  // The size test must precede the index, and the slash test keeps a sibling such as "questionsx"
  // out.
  if (path.starts_with(kQuestions) && path.size() > kQuestions.size() && path[kQuestions.size()] == '/') {
    std::string_view rest = path.substr(kQuestions.size() + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view id = rest.substr(0, slash);
    std::string_view tail = rest.substr(slash + 1);
    if (!tail.starts_with(kAssets) || tail.size() == kAssets.size()) return std::nullopt;
    return AssetRequest{std::string(id), std::string(tail.substr(kAssets.size()))};
  }
  if (path.starts_with(kAssets) && path.size() > kAssets.size())
    return AssetRequest{std::nullopt, std::string(path.substr(kAssets.size()))};
  return std::nullopt;
}

std::optional<std::string> normalize_virtual_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Without a further slash, next equals the size, so pos passes it and the loop ends.
    pos = next + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // No parts left, as after "/a/..", means the root itself.
  return out.empty() ? std::string("/") : out;
}

}  // namespace lorvix::world
