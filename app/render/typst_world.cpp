/*
 * Gathers the texts, pictures and fonts that one Typst compilation may use and turns them into a
 * request for the helper process. Creating a world checks the question ids and the folders first,
 * and the finished world keeps resolved paths and the sources. `request` then scans those sources
 * for quoted asset paths, makes each one absolute and passes it through `file`, which decides by
 * folder, name and extension whether its bytes are handed over. The font cache is the one state
 * that worlds share. It is guarded by a mutex, and a world keeps its own reference to its entry.
 */
#include "app/render/typst_world.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::world {

namespace fs = std::filesystem;

Result<fs::path> canonical_directory(const fs::path& path, std::string_view label) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("读取{} {} 失败: {}", label, path.string(), ec.message()));
  // The overload with an error code does not throw. A path whose kind cannot be read is reported
  // as no directory, like a plain file.
  if (!fs::is_directory(canonical, ec)) return fail(fmt::format("{}不是目录: {}", label, canonical.string()));
  return canonical;
}

namespace {

struct CachedFontResources {
  std::shared_ptr<const FontResources> resources;
  std::uint64_t last_used = 0;
};

struct FontResourceCache {
  std::mutex mutex;
  std::map<fs::path, CachedFontResources> entries;  // guarded by mutex
  std::uint64_t tick = 0;                           // guarded by mutex
  // Kept apart from `tick` and raised only for a new entry, so a folder that was evicted and comes
  // back gets a key no earlier search had.
  std::uint64_t searches = 0;                       // guarded by mutex; names each search
};

constexpr std::size_t kMaxFontEntries = 8;

// A local static is built once, on first use, even when several threads arrive together.
FontResourceCache& font_cache() {
  static FontResourceCache cache;
  return cache;
}

}  // namespace

// Lookup, eviction and insertion happen under one lock, so two threads that ask for the same new
// folder get the same entry and key.
Result<std::shared_ptr<const FontResources>> font_resources_for_template(const fs::path& template_dir) {
  auto& cache = font_cache();
  std::lock_guard lock(cache.mutex);
  // Advances on hits and misses alike, so a larger `last_used` means a later use.
  cache.tick = cache.tick == UINT64_MAX ? 1 : cache.tick + 1;
  if (auto it = cache.entries.find(template_dir); it != cache.entries.end()) {
    it->second.last_used = cache.tick;
    return it->second.resources;
  }
  // The search itself happens in each helper the first time it meets this
  // key; it cannot come back empty, because the engine brings its own fonts.
  auto resources = std::make_shared<const FontResources>(
      FontResources{fmt::format("fonts-{}", ++cache.searches), template_dir});
  // Reached only on a miss, and makes room before the insertion, so the map never exceeds 8.
  // Example: folders 0 to 7 take ticks 1 to 8, then folder 0 is used again at tick 9. Folder 8
  // arrives at tick 10 and the smallest tick is 2, so folder 1 goes.
  if (cache.entries.size() >= kMaxFontEntries) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    // Drops only the cache's reference. A world that already holds these resources keeps them
    // alive.
    cache.entries.erase(oldest);
  }
  cache.entries.emplace(template_dir, CachedFontResources{resources, cache.tick});
  return std::shared_ptr<const FontResources>(resources);
}

std::vector<std::string> live_font_keys() {
  auto& cache = font_cache();
  std::lock_guard lock(cache.mutex);
  std::vector<std::string> keys;
  for (const auto& [dir, entry] : cache.entries) keys.push_back(entry.resources->key);
  return keys;
}

// Joins the parts without checking them. The caller sees to it that folders are canonical, that
// source keys are question paths, that asset keys are encoded ids and that `fonts` is not null,
// since `request` dereferences it.
LorvixWorld world_from_parts(std::string main_source, std::map<std::string, std::string> question_files,
                             std::map<std::string, fs::path> question_assets, AssetsRoot assets_root,
                             std::shared_ptr<const FontResources> fonts) {
  LorvixWorld w;
  w.main_ = std::move(main_source);
  w.sources_ = std::move(question_files);
  w.question_assets_ = std::move(question_assets);
  w.assets_root_ = std::move(assets_root);
  w.fonts_ = std::move(fonts);
  return w;
}

Result<LorvixWorld> LorvixWorld::create(std::string main_source, const AssetsRoot& assets_root,
                                        const fs::path& template_dir) {
  return create_with_question_sources(std::move(main_source), {}, assets_root, template_dir);
}

// The first failure ends the creation: ids in the order given, then the assets root, then the
// template folder.
Result<LorvixWorld> LorvixWorld::create_with_question_sources(std::string main_source,
                                                              std::vector<QuestionSource> questions,
                                                              const AssetsRoot& assets_root,
                                                              const fs::path& template_dir) {
  std::map<std::string, std::string> files;
  std::map<std::string, fs::path> assets;
  for (auto& q : questions) {
    std::string path = TRY(question_virtual_path(q.id));
    // Two questions with one id would share a virtual path, and `emplace` would silently keep the
    // first text.
    if (files.contains(path)) return fail(fmt::format("题目 ID 重复：{}", q.id));
    files.emplace(path, std::move(q.text));
    if (q.assets_dir) {
      std::error_code ec;
      fs::path canonical = fs::canonical(*q.assets_dir, ec);
      // An assets folder that cannot be resolved does not stop the paper. Its path is kept as
      // given, and `file` finds nothing there while it stays unresolvable.
      assets[encoded_question_id(q.id)] = ec ? *q.assets_dir : canonical;
    }
  }
  AssetsRoot root;
  if (assets_root) root = TRY(canonical_directory(*assets_root, "assets 根目录"));
  fs::path tpl = TRY(canonical_directory(template_dir, "exam-zh 模板目录"));
  // Takes the resolved path, so a folder reached through a link and directly shares one cache
  // entry.
  auto fonts = TRY(font_resources_for_template(tpl));
  return world_from_parts(std::move(main_source), std::move(files), std::move(assets), std::move(root),
                          std::move(fonts));
}

// The path must match exactly, as nothing is normalised here. The view points into the world and
// lives no longer than it.
std::optional<std::string_view> LorvixWorld::source(std::string_view virtual_path) const {
  if (virtual_path == kMainPath) return std::string_view(main_);
  if (auto it = sources_.find(std::string(virtual_path)); it != sources_.end()) return std::string_view(it->second);
  return std::nullopt;
}

namespace {

// The part of `path` below `base`, component by component; none when it
// lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  // Whole components are compared, not characters: "/a/bc/x.png" shares its first letters with
  // "/a/b" but does not lie below it.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// What a world hands the engine of a folder: a picture it decodes, reached
// through no hidden name. Anything else there (a source, a note, a PDF of
// an earlier paper) is no picture a paper prints.
bool is_served(const fs::path& rest) {
  if (rest.empty()) return false;
  // The file name is tested along with its folders, and ".." begins with a dot too, so a path that
  // climbs is refused.
  for (const auto& part : rest)
    if (part.native().starts_with('.')) return false;
  // Only the last extension counts: "fig.png.txt" gives ".txt" and is refused, while "photo.JPG"
  // passes because case is ignored.
  const std::string ext = rest.extension().string();
  for (std::string_view picture : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (ascii::iequals(ext, picture)) return true;
  return false;
}

}  // namespace

// The name is judged twice: as asked for, before the disk is touched, and again after links are
// resolved. Every refusal and every read error gives the same empty answer.
std::optional<std::string> LorvixWorld::file(std::string_view virtual_path) const {
  if (!utf8::is_valid(virtual_path)) return std::nullopt;
  auto request = classify_file_request(virtual_path);
  if (!request) return std::nullopt;
  const fs::path* base = assets_root_ ? &*assets_root_ : nullptr;
  if (request->question) {
    auto it = question_assets_.find(*request->question);
    // A question that is unknown or has no folder gets no base at all. It does not fall back to
    // the shared root.
    base = it == question_assets_.end() ? nullptr : &it->second;
  }
  if (base == nullptr || !is_served(fs::path(request->relative))) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*base / fs::path(request->relative), ec);
  if (ec) return std::nullopt;
  // A link may lead out of the folder or into a hidden one. If "shown" links to ".hidden",
  // "shown/fig.png" passes the first test, but the rest is now ".hidden/fig.png" and fails the
  // second.
  auto rest = below(canonical, *base);
  if (!rest || !is_served(*rest)) return std::nullopt;
  auto bytes = os::read_regular_file(canonical);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Date LorvixWorld::today(std::optional<int>) const { return Date{}; }

namespace {

// The string literals of a Typst text that begin with one of the prefixes,
// with their escapes resolved. Found by their opening quote and prefix, so a
// stray quote in markup cannot shift which ones are seen.
std::vector<std::string> named_paths(std::string_view text) {
  std::vector<std::string> out;
  // One pass per prefix, so the result is grouped by prefix and not in the order of the text.
  for (std::string_view prefix : {"\"assets/", "\"/assets/"}) {
    std::size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string_view::npos) {
      std::string value;
      // Starts behind the opening quote, so the prefix itself becomes part of the value.
      std::size_t i = at + 1;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // A literal still open at the end of its line is dropped, because `closed` stays false.
        if (c == '\n') break;
        // Both characters of an escape are consumed together, so an escaped quote lands in the
        // default case and does not end the literal.
        if (c == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          i += 2;
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
              auto close = text.find('}', i);
              if (i < text.size() && text[i] == '{' && close != std::string_view::npos) {
                std::uint32_t cp = 0;
                for (std::size_t k = i + 1; k < close; ++k) {
                  char h = text[k];
                  int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                  cp = d < 0 || cp > 0x10FFFF ? 0x110000 : cp * 16 + std::uint32_t(d);
                }
                if (cp <= 0x10FFFF) utf8::append(value, cp);
                i = close + 1;
              }
              break;
            }
            default: value += e;
          }
          continue;
        }
        value += c;
        ++i;
      }
      if (closed) out.push_back(std::move(value));
      // Goes on from where the literal ended, which lies behind `at`, so the loop always advances.
      at = i;
    }
  }
  return out;
}

}  // namespace

typst_helper::Request LorvixWorld::request() const {
  typst_helper::Request r;
  r.fonts = typst_helper::FontSet{fonts_->key, {fonts_->template_dir.string()}};
  r.live_font_keys = live_font_keys();
  r.main_path = std::string(kMainPath);
  r.sources.emplace_back(r.main_path, main_);
  for (const auto& [path, text] : sources_) r.sources.emplace_back(path, text);

  std::set<std::string> mapped;
  // `own_id` is null for the main file, which therefore reaches no question's folder. `file` would
  // serve the folder of any registered question, so the owner has to be checked here.
  auto map_named = [&](std::string_view text, std::string_view dir, const std::string* own_id) {
    for (const std::string& name : named_paths(text)) {
      // A relative name counts from the folder of its source: "assets/fig.png" in question 712d31
      // becomes "/lorvix-spike/questions/712d31/assets/fig.png".
      auto path = normalize_virtual_path(name.starts_with('/') ? name : fmt::format("{}/{}", dir, name));
      if (!path || mapped.contains(*path)) continue;
      auto req = classify_file_request(*path);
      // A question reaches only its own assets and the shared root.
      if (!req || (req->question && (!own_id || *req->question != *own_id))) continue;
      if (auto bytes = file(*path)) {
        // Marked only once the bytes are there. A path refused to one question can still be mapped
        // when its owner names it later.
        mapped.insert(*path);
        r.files.emplace_back(*path, std::move(*bytes));
      }
    }
  };
  map_named(main_, "/lorvix-spike", nullptr);
  for (const auto& [path, text] : sources_) {
    // "/lorvix-spike/questions/<encoded id>/body.typ"
    std::string dir = path.substr(0, path.rfind('/'));
    // What remains behind the prefix is the encoded id, such as "712d31", the form that a
    // classified request is compared with.
    std::string id = dir.substr(kQuestionsPrefix.size());
    map_named(text, dir, &id);
  }
  return r;
}

}  // namespace lorvix::world
