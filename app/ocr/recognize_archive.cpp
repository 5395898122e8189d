// The MinerU result archive: read in memory under fixed limits (it comes from
// a remote service), its entries given roles by name, and its content list
// turned into one text per page.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/base/zipfile.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/json_fields.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/ascii.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::ocr::recognize {

namespace {

using json = nlohmann::json;
using PageTexts = std::vector<std::pair<std::uint32_t, std::string>>;
constexpr std::string_view kLogTarget = "ocr::recognize";

// Each refusal made directly in this code has kind Failed; only the detail text tells them apart.
error::OcrError failed(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Failed, std::move(detail)); }

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// The size test comes first because substr throws when its start lies past the end, which the
// subtraction would cause for a short name.
bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

using json_fields::member;
using json_fields::text_member;

bool has_control(std::string_view s) {
  // U+0000–U+001F and U+007F as bytes; U+0080–U+009F as C2 80 … C2 9F.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Skipping empty parts keeps stray newlines out: "a", "", "b" gives two lines, and only empty
// parts give an empty string.
std::string join_non_empty(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// Counts bytes, not characters, and serves only to break a tie between two content lists with
// equally many pages.
std::uint64_t page_text_bytes(const PageTexts& pages) {
  std::uint64_t n = 0;
  for (const auto& [_, text] : pages) n += text.size();
  return n;
}

// The last "/"-separated component.
std::string_view last_component(std::string_view name) {
  // A name ending in a slash gives an empty component, so a directory entry such as "a.png/" has
  // no extension and gets no image role.
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Stem and extension (without its dot) of a component; none when the only
// dot is the first character.
std::pair<std::string_view, std::optional<std::string_view>> split_ext(std::string_view component) {
  // The last dot decides: "scan.pdf.png" splits into "scan.pdf" and "png". A trailing dot gives an
  // extension that is present but empty.
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {component, std::nullopt};
  return {component.substr(0, dot), component.substr(dot + 1)};
}

// Blocks may come in any page order; the map gathers them by index and hands the pages out
// ascending. Indices without a block leave gaps, which mineru_pages_from_content_list later fills
// with empty pages.
PageTexts parse_flat(const json& blocks) {
  std::map<std::uint32_t, std::vector<std::string>> pages;
  for (const json& block : blocks) {
    const json* idx = member(block, "page_idx");
    if (!idx || !idx->is_number_integer()) continue;
    // The range is checked in the type the number is stored as, before it is narrowed. Without
    // this 4294967296 would wrap to page 0.
    if (idx->is_number_unsigned() ? idx->get<std::uint64_t>() > UINT32_MAX : idx->get<std::int64_t>() < 0) continue;
    // The page is created before its text is known, so a page whose blocks yield nothing still
    // appears with empty text and counts as a valid page_idx.
    auto& page = pages[idx->get<std::uint32_t>()];
    if (std::string text = content_list_block_text(block); !text.empty()) page.push_back(std::move(text));
  }
  PageTexts out;
  for (auto& [index, texts] : pages) out.emplace_back(index, join_non_empty(texts));
  return out;
}

// Expects an array whose elements are all arrays, which the caller has checked. A page's index is
// its position, as this layout is read without page_idx.
PageTexts parse_content_list_v2_pages(const json& pages) {
  static const std::set<std::string_view> kSkipped = {"page_header", "page_footer", "page_number", "page_aside_text"};
  PageTexts out;
  std::uint32_t index = 0;
  for (const json& page : pages) {
    std::vector<std::string> texts;
    for (const json& block : page) {
      // A skipped block drops its text only; the page itself still gets its entry.
      if (const std::string* type = text_member(block, "type"); type && kSkipped.contains(*type)) continue;
      texts.push_back(content_list_v2_block_text(block));
    }
    // Blank pages are added too, otherwise the indices of all later pages would shift down.
    out.emplace_back(index++, join_non_empty(texts));
  }
  return out;
}

}  // namespace

// Builds a markdown image link, or nothing when the block should not show one. Null pointers stand
// for absent members, so callers can pass the results of member lookups directly.
std::optional<std::string> content_list_image_reference(const json* type, const json* table_body, const json* path) {
  if (!type || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  // A table falls back to its picture only when its body is absent, not a string or blank; with a
  // usable body the picture would repeat the same content.
  const bool empty_table = t == "table" && (!table_body || !table_body->is_string() ||
                                            utf8::trim(table_body->get_ref<const std::string&>()).empty());
  if (t != "image" && t != "chart" && !empty_table) return std::nullopt;
  if (!path || !path->is_string()) return std::nullopt;
  const std::string p = trimmed(path->get_ref<const std::string&>());
  // A closing parenthesis would end the markdown link early and a control character such as a
  // newline would break it, so "a)b.jpg" gives no reference.
  if (p.empty() || has_control(p) || p.find(')') != std::string::npos) return std::nullopt;
  return fmt::format("![]({})", p);
}

// The order of the output is fixed here and does not follow the order of the keys in the JSON:
// image reference, then the body fields, then lists, captions and footnotes.
std::string content_list_block_text(const json& block) {
  std::vector<std::string> parts;
  if (auto ref = content_list_image_reference(member(block, "type"), member(block, "table_body"), member(block, "img_path")))
    parts.push_back(trimmed(*ref));
  for (const char* key : {"text", "content", "table_body", "code_body", "equation", "latex"}) {
    // A member that is not a string is passed over, so "code_body":1 adds nothing.
    if (const std::string* v = text_member(block, key)) parts.push_back(trimmed(*v));
  }
  for (const char* key : {"list_items", "table_caption", "table_footnote", "chart_caption", "chart_footnote",
                          "image_caption", "image_footnote"}) {
    const json* items = member(block, key);
    if (!items || !items->is_array()) continue;
    for (const json& item : *items) {
      // Items of other types are dropped one by one: ["图 1",3] keeps "图 1".
      if (item.is_string()) parts.push_back(trimmed(item.get_ref<const std::string&>()));
    }
  }
  return join_non_empty(parts);
}

// Accepts a plain string or an array of strings and span objects; anything else gives an empty
// text. Spans are joined without a separator and trimmed only at the end, so spaces between them
// survive.
std::string content_list_v2_spans_text(const json& spans) {
  if (spans.is_string()) return trimmed(spans.get_ref<const std::string&>());
  if (!spans.is_array()) return {};
  std::string out;
  for (const json& span : spans) {
    std::string piece;
    if (span.is_string()) {
      piece = span.get<std::string>();
    } else if (span.is_object()) {
      const std::string* content = text_member(span, "content");
      const std::string* type = text_member(span, "type");
      // A blank equation does not get dollar signs, which would make an empty formula; its content
      // is added as it stands by the next branch.
      if (type && *type == "equation_inline" && content && !utf8::trim(*content).empty()) {
        piece = fmt::format("${}$", trimmed(*content));
      } else if (content) {
        piece = *content;
      }
    }
    // This must come before the next test, because front() on an empty string is undefined.
    if (piece.empty()) continue;
    // Two formulas side by side would meet as "$x$$y$", where the double dollar reads as display
    // math. The space gives "$x$ $y$".
    if (!out.empty() && out.back() == '$' && piece.front() == '$') out += ' ';
    out += piece;
  }
  return trimmed(out);
}

std::string content_list_v2_block_text(const json& block) {
  const json* content = member(block, "content");
  if (!content) return {};
  if (content->is_string()) return trimmed(content->get_ref<const std::string&>());
  if (!content->is_object()) return {};
  std::vector<std::string> parts;
  const json* html = member(*content, "html");
  const json* source = member(*content, "image_source");
  const json* path = source ? member(*source, "path") : nullptr;
  // The html member takes the place of the flat layout's table_body, so a table with html "" shows
  // its picture and one with "<table/>" does not.
  if (auto ref = content_list_image_reference(member(block, "type"), html && html->is_string() ? html : nullptr, path))
    parts.push_back(*ref);

  // Puts captions before the body and footnotes after it. Only the exact names content and html
  // count as body; names such as paragraph_content rank 0 and come first.
  auto rank = [](std::string_view name) {
    if (ends_with(name, "_caption")) return 1;
    if (name == "content" || name == "html") return 2;
    if (ends_with(name, "_footnote")) return 3;
    return 0;
  };
  // Holds views of keys and pointers to values inside the block, which stay valid because the
  // block is not changed here.
  std::vector<std::pair<std::string_view, const json*>> members;
  for (auto it = content->begin(); it != content->end(); ++it) members.emplace_back(it.key(), &it.value());
  // The sort must be stable so that members of equal rank keep the order of the object. For html,
  // table_caption and table_footnote the output order is caption, html, footnote.
  std::stable_sort(members.begin(), members.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  for (const auto& [name, value] : members) {
    // math_content ends with "_content" too, but is a formula of its own.
    if (name == "math_content") {
      if (value->is_string() && !utf8::trim(value->get_ref<const std::string&>()).empty())
        parts.push_back(fmt::format("$${}$$", trimmed(value->get_ref<const std::string&>())));
    } else if (name == "html" || name == "content" || ends_with(name, "_content") || ends_with(name, "_caption") ||
               ends_with(name, "_footnote")) {
      parts.push_back(content_list_v2_spans_text(*value));
    } else if (name == "list_items") {
      if (!value->is_array()) continue;
      std::vector<std::string> items;
      for (const json& item : *value) {
        // An item without item_content, such as the bare string "x", adds nothing.
        if (const json* ic = member(item, "item_content")) items.push_back(content_list_v2_spans_text(*ic));
      }
      parts.push_back(join_non_empty(items));
    }
  }
  return join_non_empty(parts);
}

// Tells the two layouts apart by their shape, not by the entry's name, and hands each to its own
// reader.
Result<PageTexts, error::OcrError> parse_content_list_page_texts(std::string_view bytes) {
  auto doc = json_strict::Document::parse(bytes);
  if (!doc) return fail(failed(fmt::format("解析 MinerU content_list.json 失败：{}", doc.error())));
  // Must outlive flat, which points to it or into it; the page texts are copies, so the result
  // does not depend on it.
  const json root = std::move(*doc).take();
  const json* flat = nullptr;
  if (root.is_object()) {
    flat = member(root, "content_list");
    if (!flat || !flat->is_array()) return fail(failed("MinerU content_list.json 顶层不是数组"));
  } else if (root.is_array()) {
    // The emptiness test is needed because all_of is true for an empty array. One element that is
    // not an array is enough to have the list read as flat blocks.
    const bool pages = !root.empty() && std::all_of(root.begin(), root.end(), [](const json& e) { return e.is_array(); });
    if (pages) return parse_content_list_v2_pages(root);
    flat = &root;
  } else {
    return fail(failed("MinerU content_list.json 顶层不是数组"));
  }
  PageTexts out = parse_flat(*flat);
  // Empty means that no block had a usable page_idx. Pages with empty text do not trigger this.
  if (out.empty()) return fail(failed("MinerU content_list.json 未包含有效 page_idx"));
  return out;
}

// With a count of 0, an empty list gives an empty result and any listed page is an error.
Result<std::vector<OcrPage>, error::OcrError> mineru_pages_from_content_list(const PageTexts& pages,
                                                                            std::uint32_t source_page_count) {
  std::vector<OcrPage> out(source_page_count);
  for (std::uint32_t k = 0; k < source_page_count; ++k) out[k].page_num = k + 1;
  for (const auto& [index, text] : pages) {
    // All indices are checked before any text is written, which keeps the writes below inside the
    // vector. With 3 pages the valid indices are 0 to 2, so 3 is refused.
    if (index >= source_page_count)
      return fail(failed(fmt::format("MinerU content_list page_idx {} 超出原 PDF 页数 {}", index, source_page_count)));
  }
  // A repeated index: the later text wins, as a map built from the list would keep it.
  for (const auto& [index, text] : pages) out[index].text = text;
  return out;
}

EntryRole entry_role(std::string_view name, bool markdown_taken) {
  // This test uses the name as it stands, so "FULL.MD" is not markdown. The content-list test
  // below ignores case.
  if (!markdown_taken && ends_with(name, ".md")) return EntryRole::Markdown;
  std::string folded = ascii::to_lower(name);
  // Folding backslashes lets "x\content_list.json" match the slash forms below.
  std::replace(folded.begin(), folded.end(), '\\', '/');
  // The name must be whole or follow a slash or underscore, so "mycontent_list.json" does not
  // match.
  if (folded == "content_list.json" || folded == "content_list_v2.json" || ends_with(folded, "_content_list.json") ||
      ends_with(folded, "/content_list.json") || ends_with(folded, "_content_list_v2.json") ||
      ends_with(folded, "/content_list_v2.json"))
    return EntryRole::ContentList;
  const auto [stem, ext] = split_ext(last_component(name));
  // The extension is checked as UTF-8 before it reaches the classifier, and pdf is ruled out
  // whatever the classifier would say of it.
  if (ext && utf8::is_valid(*ext) && ascii::to_lower(*ext) != "pdf" &&
      media_classify::classify_by_ext(*ext) == media_classify::MediaKind::Image)
    return EntryRole::Image;
  return EntryRole::None;
}

void make_image_names_unique(std::vector<ExtractedImage>& images) {
  std::map<std::string, std::size_t> counts;
  // Counts the names as they arrive, before any renaming, so all images sharing a name are renamed
  // and not only the later ones.
  for (const auto& image : images) ++counts[image.name];
  std::set<std::string> used;
  for (auto& image : images) {
    std::string candidate = image.name;
    if (counts[image.name] > 1) {
      const auto [stem, ext] = split_ext(last_component(image.source_path));
      // The digest comes from the full path, so the new name depends on where the image lies in
      // the archive and not on its position: a/x.png and b/x.png get different suffixes.
      const std::string digest = sha256::hex(image.source_path).substr(0, 12);
      candidate = fmt::format("{}--{}{}", stem, digest, ext ? fmt::format(".{}", *ext) : "");
    }
    // A name that occurs once can still equal one made above. The image that comes later then gets
    // a number: "x--<digest>.png" becomes "x--<digest>--2.png".
    if (used.contains(candidate)) {
      const auto [stem, ext] = split_ext(candidate);
      const std::string dot_ext = ext ? fmt::format(".{}", *ext) : "";
      // Ends because used is finite and each n gives a new name.
      for (std::uint64_t n = 2;; ++n) {
        std::string next = fmt::format("{}--{}{}", stem, n, dot_ext);
        if (!used.contains(next)) {
          candidate = std::move(next);
          break;
        }
      }
    }
    used.insert(candidate);
    image.name = std::move(candidate);
  }
}

// Walks the entries in archive order, opening only those with a role. Declared sizes are checked
// before an entry is opened and real sizes while it is inflated, because the directory may not
// tell the truth.
Result<ExtractedZipContent, error::OcrError> extract_content_from_zip(std::string_view archive) {
  auto reader = zipfile::Reader::from_bytes(archive);
  if (!reader) return fail(failed(fmt::format("解压 zip 失败：{}", reader.error())));
  const std::uint64_t count = reader->entry_count();
  if (count > kZipMaxEntries)
    return fail(failed(fmt::format("zip 内 entry 数 {} 超上限 {}，出于安全考虑拒绝解析（zip bomb 防护）", count, kZipMaxEntries)));

  std::optional<std::string> markdown;
  std::optional<PageTexts> content;
  std::vector<ExtractedImage> images;
  // Inflated bytes over all entries read so far; entries without a role add nothing.
  std::uint64_t total = 0;
  std::string chunk(kZipChunk, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = reader->entry(i);
    if (!info) return fail(failed(fmt::format("读 zip 条目元数据失败：{}", info.error())));
    const std::string& name = info->name;
    // Depends on what was read before: once a markdown text is accepted, later .md entries get no
    // role.
    const EntryRole role = entry_role(name, markdown.has_value());
    // Must stay ahead of the size checks, so that an ignored entry with a huge declared size does
    // not fail the archive.
    if (role == EntryRole::None) continue;
    if (info->size > kZipMaxEntryBytes)
      return fail(failed(fmt::format("zip entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 {} MiB，出于安全考虑拒绝解析（zip bomb 防护）",
                                     name, info->size / (1 << 20), kZipMaxEntryBytes >> 20)));
    // The first test avoids dividing by zero. The division drops the remainder, so the first ratio
    // refused is 101:1.
    if (info->compressed_size > 0 && info->size / info->compressed_size > kZipMaxRatio)
      return fail(failed(fmt::format("zip entry `{}` 压缩比 {}:1 > 上限 {}:1（疑似 zip bomb），出于安全考虑拒绝解析", name,
                                     info->size / info->compressed_size, kZipMaxRatio)));
    auto stream = reader->open(i);
    if (!stream) return fail(failed(fmt::format("解压 zip entry `{}` 失败：{}", name, stream.error())));
    std::string bytes;
    // The declared size was checked above, so this reserves at most 50 MiB.
    bytes.reserve(static_cast<std::size_t>(info->size));
    for (;;) {
      auto got = stream->read(chunk.data(), chunk.size());
      if (!got) return fail(failed(fmt::format("读 zip entry `{}` 解压流失败：{}", name, got.error().message)));
      if (*got == 0) break;
      bytes.append(chunk.data(), *got);
      total += *got;
      // Checked after each chunk, so the buffer passes the limit by at most one chunk before the
      // archive is refused.
      if (bytes.size() > kZipMaxEntryBytes)
        return fail(failed(fmt::format("zip entry `{}` 实际解压超单 entry 上限 {} MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝解析",
                                       name, kZipMaxEntryBytes >> 20)));
      if (total > kZipMaxTotalBytes)
        return fail(failed(fmt::format(
            "zip 累计实际解压超全 archive 上限 {} MiB（疑似跨 entry CD 撒谎的 zip bomb），出于安全考虑拒绝解析", kZipMaxTotalBytes >> 20)));
    }
    switch (role) {
      case EntryRole::Markdown:
        // An empty or non-UTF-8 text leaves markdown unset, so the next .md entry gets its turn.
        if (!bytes.empty() && utf8::is_valid(bytes)) markdown = std::move(bytes);
        break;
      case EntryRole::ContentList: {
        auto parsed = parse_content_list_page_texts(bytes);
        if (!parsed) {
          log::warn(kLogTarget, fmt::format("跳过无法解析的 MinerU content list：{}", parsed.error().display_zh()),
                    {{"entry", name}});
          // Leaves the switch, not the loop: an unusable content list costs only itself.
          break;
        }
        // More pages win, then more text; on a full tie the earlier list stays. A one-page list of
        // 4 bytes replaces one of 3, but never one of two pages.
        const bool better = !content || parsed->size() > content->size() ||
                            (parsed->size() == content->size() && page_text_bytes(*parsed) > page_text_bytes(*content));
        if (better) content = std::move(*parsed);
        break;
      }
      case EntryRole::Image:
        images.push_back(ExtractedImage{name, std::string(last_component(name)), std::move(bytes)});
        break;
      case EntryRole::None:
        break;
    }
  }
  // Runs once all images are in, because the counts must cover the whole archive.
  make_image_names_unique(images);
  // Markdown is the one required part; content pages and images may be empty.
  if (!markdown) return fail(failed("zip 中未找到 full.md"));
  return ExtractedZipContent{std::move(*markdown), content ? std::move(*content) : PageTexts{}, std::move(images)};
}

}  // namespace lorvix::ocr::recognize
