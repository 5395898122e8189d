// The read-only world of one Typst compilation: the main file, the question
// files at their virtual paths, the pictures they name and the fonts of the
// template folder. The engine runs in a helper process that sees nothing of
// the disk, so the world hands it every file up front: only what a source
// names and the rules below allow, and of files only pictures (png, jpg,
// jpeg, gif, webp) with no hidden folder on the way; never a question
// source, an index or an earlier paper.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/render/typst_helper.hpp"
#include "core/base/result.hpp"
#include "render/world.hpp"

namespace lorvix::world {

// The canonical path of an existing directory, or "读取{label} {path} 失败: …" /
// "{label}不是目录: {canonical}".
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label);

// The fonts of one template directory. The helpers search the folder
// themselves (template fonts first, then the system's, then the engine's
// own); `key` names this search so they can drop it once it is evicted.
struct FontResources {
  std::string key;
  std::filesystem::path template_dir;
};

// The process-wide cache of at most 8 template directories, least recently
// used evicted. The directory should already be canonical: it is the key.
Result<std::shared_ptr<const FontResources>> font_resources_for_template(const std::filesystem::path& template_dir);

// The keys of the entries in the cache now.
std::vector<std::string> live_font_keys();

// The date the engine reports: 1 January 2026, whatever the offset.
struct Date {
  int year = 2026;
  int day_of_year = 1;
};

// The folder that serves "/assets/…"; none serves nothing there (a paper
// and its preview name pictures only from their questions' own folders).
using AssetsRoot = std::optional<std::filesystem::path>;

class LorvixWorld {
 public:
  static Result<LorvixWorld> create(std::string main_source, const AssetsRoot& assets_root,
                                    const std::filesystem::path& template_dir);
  static Result<LorvixWorld> create_with_question_sources(std::string main_source,
                                                          std::vector<QuestionSource> questions,
                                                          const AssetsRoot& assets_root,
                                                          const std::filesystem::path& template_dir);

  // The text of the main file or of a registered question file.
  std::optional<std::string_view> source(std::string_view virtual_path) const;
  // The bytes of an asset file by the tree's rules; none is "not found".
  std::optional<std::string> file(std::string_view virtual_path) const;
  Date today(std::optional<int> offset = std::nullopt) const;

  // The helper's request: every source, and every file a source names that
  // `file` serves (a question's `assets/…` from its own folder, `/assets/…`
  // from the assets root).
  typst_helper::Request request() const;

  const AssetsRoot& assets_root() const { return assets_root_; }
  const FontResources& fonts() const { return *fonts_; }

 private:
  friend LorvixWorld world_from_parts(std::string, std::map<std::string, std::string>,
                                      std::map<std::string, std::filesystem::path>, AssetsRoot,
                                      std::shared_ptr<const FontResources>);
  LorvixWorld() = default;

  std::string main_;
  std::map<std::string, std::string> sources_;                  // virtual path → question text
  std::map<std::string, std::filesystem::path> question_assets_;  // encoded id → assets folder
  AssetsRoot assets_root_;
  std::shared_ptr<const FontResources> fonts_;
};

LorvixWorld world_from_parts(std::string main_source, std::map<std::string, std::string> question_files,
                             std::map<std::string, std::filesystem::path> question_assets,
                             AssetsRoot assets_root, std::shared_ptr<const FontResources> fonts);

}  // namespace lorvix::world
