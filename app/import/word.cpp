#include "app/import/word.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "app/import/omml.hpp"
#include "app/import/ooxml_tree.hpp"
#include "app/import/word_xml.hpp"
#include "core/base/utf8.hpp"
#include "core/plain_text.hpp"

namespace lorvix::import::word {

namespace {

constexpr std::string_view kCellSeparator = " | ";

CodedError coded(std::string detail) { return CodedError::colon(kErrorCode, std::move(detail)); }

using ooxml::whole_mib;

using ooxml::none;
using xml::attribute_value;
using xml::first_attribute;
using xml::for_each_descendant;
using xml::is_element;
using xml::local_name;

std::string blip_placeholder(const pugi::xml_node& blip, const RelationshipMap& rels) {
  if (rels.empty()) return {};
  auto id = first_attribute(blip, "embed");
  if (!id) return {};
  const auto it = rels.find(*id);
  if (it == rels.end()) return {};
  return "[图片: " + it->second + "]";
}

// The picture of an older shape (VML), such as the one that shows an
// equation embedded as an object: named by the relationship in its "id"
// (the shape's own unprefixed id names none).
std::string imagedata_placeholder(const pugi::xml_node& imagedata, const RelationshipMap& rels) {
  for (auto a = imagedata.first_attribute(); !none(a); a = a.next_attribute()) {
    if (local_name(a) != "id") continue;
    if (auto id = attribute_value(a))
      if (const auto it = rels.find(*id); it != rels.end()) return "[图片: " + it->second + "]";
  }
  return {};
}

constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_eol;

// 1-based line and column of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::ptrdiff_t offset) {
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)), text.size());
  const std::string_view before = text.substr(0, end);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const auto last_nl = before.rfind('\n');
  const std::size_t column = last_nl == std::string_view::npos ? end + 1 : end - last_nl;
  return {line, column};
}

// Whether a paragraph holds more than white space. Only ASCII up to the
// space and the leads C2, E1, E2 and E3 can begin a white-space character,
// so most paragraphs are told by their first byte.
bool has_content(std::string_view s) {
  if (s.empty()) return false;
  const auto b = static_cast<unsigned char>(s.front());
  if (b > 0x20 && b != 0xC2 && (b < 0xE1 || b > 0xE3)) return true;
  return !utf8::trim_start(s).empty();
}

// The text of a paragraph or a cell while it is gathered. The document's own
// text is plain: it is made into question source a stretch at a time, when
// a formula, a picture or a note comes (source already) or the text is
// taken, so that a formula the teacher typed between runs is seen whole.
class Gathered {
 public:
  // Appends to the stretch of plain text.
  std::string& plain() { return text_; }
  // Appends what is source already.
  void add_source(std::string_view piece) {
    settle();
    text_ += piece;
    settled_ = text_.size();
  }
  // What was gathered; cleared by clear().
  std::string_view text() {
    settle();
    return text_;
  }
  std::string take() {
    settle();
    settled_ = 0;
    return std::exchange(text_, {});
  }
  void clear() {
    text_.clear();
    settled_ = 0;
  }

 private:
  void settle() {
    plain_text::to_tex_in_place(text_, settled_);
    settled_ = text_.size();
  }
  std::string text_;
  std::size_t settled_ = 0;  // text_ up to here is source
};

// The state of one open table; nested tables stack.
struct TableState {
  Gathered cell;
  std::vector<std::string> row;
  std::vector<std::string> rows;  // only for a nested table: its rows go into the enclosing cell
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string not_utf8(std::string_view part) {
  return fmt::format("{} 已损坏（含有不是 UTF-8 的字节），建议在 Word 中另存为后重试", part);
}

// Parses a part of the document, or fails with the place of its fault rather
// than passing the text before it off as the whole.
Result<void, CodedError> parse_part(pugi::xml_document& doc, std::string_view xml, std::string_view part) {
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  if (parsed) return {};
  const auto [line, column] = line_column(xml, parsed.offset);
  return fail(coded(fmt::format("{} 格式损坏（第 {} 行第 {} 列：{}），建议在 Word 中另存为后重试", part, line, column,
                                parsed.description())));
}

// A line break within a paragraph until the paragraph ends. Never a byte of
// the text (pieces that are not UTF-8 are skipped), so that text that holds
// a line feed stays whole.
constexpr char kLineBreak = '\xFE';

// The text of a note where the document refers to it, so that it stays with
// its sentence.
std::string note_text(const NoteTexts& notes, const pugi::xml_node& reference) {
  auto id = first_attribute(reference, "id");
  if (!id) return {};
  const auto it = notes.find(*id);
  if (it == notes.end() || it->second.empty()) return {};
  return "（注：" + it->second + "）";
}

// The lines below `root`: one per non-blank paragraph (a line break within
// one gives it several), one per table row.
std::string linearize(const pugi::xml_node& root, const RelationshipMap& rels, const DocumentNotes& notes, bool valid) {
  // The lines joined by "\n" as they come.
  std::string text;
  bool any_line = false;
  auto add_line = [&](std::string_view line) {
    if (any_line) text += '\n';
    text += line;
    any_line = true;
  };
  // A paragraph's lines, those with nothing but white space left out.
  auto add_lines = [&](std::string_view paragraph) {
    for (std::size_t from = 0; from <= paragraph.size();) {
      const std::size_t nl = std::min(paragraph.find(kLineBreak, from), paragraph.size());
      if (const auto line = paragraph.substr(from, nl - from); has_content(line)) add_line(line);
      from = nl + 1;
    }
  };
  Gathered paragraph;
  std::vector<TableState> tables;
  auto buffer = [&]() -> Gathered& { return tables.empty() ? paragraph : tables.back().cell; };
  // What an open element needs at its end; none when its content was
  // consumed at its start.
  enum class Open : std::uint8_t { Other, P, Tbl, Tr, Tc };
  auto on_start = [&](const pugi::xml_node& n) -> std::optional<Open> {
    const std::string_view name = local_name(n);
    if (name == "t") {
      xml::append_text_until(buffer().plain(), n, valid);
      return std::nullopt;
    }
    if (name == "oMath") {
      buffer().add_source("$" + omml::formula_tex(n, valid) + "$");
      return std::nullopt;
    }
    // Of the forms a writer offers for one piece (a shape and its picture
    // for older readers), the first is read: both would give it twice.
    if (name == "Fallback") return std::nullopt;
    if (name == "p") return Open::P;
    if (name == "tbl") {
      tables.emplace_back();
      return Open::Tbl;
    }
    if (name == "tr") {
      if (!tables.empty()) tables.back().row.clear();
      return Open::Tr;
    }
    if (name == "tc") {
      if (!tables.empty()) tables.back().cell.clear();
      return Open::Tc;
    }
    if (name == "blip") buffer().add_source(blip_placeholder(n, rels));
    else if (name == "imagedata") buffer().add_source(imagedata_placeholder(n, rels));
    return Open::Other;
  };
  auto on_empty = [&](const pugi::xml_node& n) {
    const std::string_view name = local_name(n);
    if (name == "blip") buffer().add_source(blip_placeholder(n, rels));
    else if (name == "imagedata") buffer().add_source(imagedata_placeholder(n, rels));
    else if (name == "tab") buffer().plain() += ' ';
    // A row keeps to one line: a break within a cell is a blank.
    else if (name == "br" || name == "cr") {
      if (tables.empty()) buffer().add_source(std::string_view(&kLineBreak, 1));
      else buffer().plain() += ' ';
    } else if (name == "footnoteReference") buffer().add_source(note_text(notes.footnotes, n));
    else if (name == "endnoteReference") buffer().add_source(note_text(notes.endnotes, n));
  };
  auto on_end = [&](Open kind) {
    if (kind == Open::P) {
      if (tables.empty()) add_lines(paragraph.text());
      paragraph.clear();
    } else if (tables.empty()) {
      return;
    } else if (kind == Open::Tc) {
      auto& t = tables.back();
      t.row.push_back(t.cell.take());
    } else if (kind == Open::Tr) {
      auto& t = tables.back();
      if (!t.row.empty()) {
        std::string joined = join(t.row, kCellSeparator);
        if (tables.size() == 1) add_line(joined);
        else t.rows.push_back(std::move(joined));
      }
      t.row.clear();
    } else if (kind == Open::Tbl) {
      std::string nested = join(tables.back().rows, " ");
      tables.pop_back();
      if (!tables.empty()) tables.back().cell.add_source(nested);
    }
  };

  // Document order without recursion: start, content, end. The open
  // elements are kept here rather than asked of the tree on the way up.
  std::vector<std::pair<pugi::xml_node, Open>> open;
  pugi::xml_node n = root.first_child();
  for (;;) {
    if (none(n)) {
      if (open.empty()) break;
      const auto [element, kind] = open.back();
      open.pop_back();
      on_end(kind);
      n = element.next_sibling();
      continue;
    }
    // Text nodes have no children and no name: they pass as empty elements
    // that nothing matches.
    const pugi::xml_node child = n.first_child();
    if (none(child)) {
      on_empty(n);
    } else if (const auto kind = on_start(n)) {
      open.emplace_back(n, *kind);
      n = child;
      continue;
    }
    n = n.next_sibling();
  }
  add_lines(paragraph.text());
  return text;
}

}  // namespace

Result<void, CodedError> check_zip_magic(std::string_view bytes) {
  if (ooxml::has_zip_magic(bytes)) return {};
  return fail(coded(ooxml::not_an_office_file(".docx", "Word 文档", "Word", ".doc")));
}

Result<std::string, CodedError> read_docx_file(const fs::path& path) {
  auto bytes = ooxml::read_capped(path);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case ooxml::FileError::Kind::Meta:
        return fail(coded(fmt::format("读 {} 元数据失败：{}", path.string(), e.message)));
      case ooxml::FileError::Kind::TooBig:
        return fail(coded(
            fmt::format("docx 文件体量超上限（{} MiB > 上限 50 MiB），出于安全考虑拒绝解析", whole_mib(e.size))));
      case ooxml::FileError::Kind::Read:
        return fail(coded(fmt::format("读 {} 失败：{}", path.string(), e.message)));
    }
  }
  TRY(check_zip_magic(*bytes));
  return std::move(*bytes);
}

Result<void, CodedError> check_docx_zip_bounds(std::string_view bytes, ooxml::KeptParts* keep) {
  auto checked = ooxml::check_bounds(bytes, keep);
  if (checked) return {};
  const auto& e = checked.error();
  switch (e.kind) {
    case ooxml::BoundsError::Kind::Open:
      return fail(coded(fmt::format("不是有效的 .docx（zip 打开失败）：{}，建议在 Word 中另存为后重试", e.reader)));
    case ooxml::BoundsError::Kind::InflatedTotal:
      return fail(coded(fmt::format(
          "docx 累计实际解压 {} MiB > 全 archive 上限 100 MiB（当前 entry `{}`），出于安全考虑拒绝解析（zip bomb 防护）",
          whole_mib(e.inflated_total), e.name)));
    default:
      return fail(coded(ooxml::describe(e, "docx")));
  }
}

std::optional<std::string> read_zip_bytes(const zipfile::Reader& zip, std::string_view name) {
  return ooxml::read_entry(zip, name);
}

RelationshipMap parse_image_rels(std::string_view rels_xml) {
  RelationshipMap map;
  pugi::xml_document doc;
  // A parse error keeps what was read before it.
  doc.load_buffer(rels_xml.data(), rels_xml.size(), kParseFlags, pugi::encoding_utf8);
  for_each_descendant(doc, [&](const pugi::xml_node& n) {
    if (!is_element(n) || local_name(n) != "Relationship") return;
    std::optional<std::string> type, id, target;
    for (auto a = n.first_attribute(); !ooxml::none(a); a = a.next_attribute()) {
      const std::string_view an = local_name(a);
      if (an == "Type") type = attribute_value(a);
      else if (an == "Id") id = attribute_value(a);
      else if (an == "Target") target = attribute_value(a);
    }
    if (!type || type->find("image") == std::string::npos || !id || !target) return;
    const auto slash = target->find_last_of("/\\");
    map.insert_or_assign(*id, slash == std::string::npos ? *target : target->substr(slash + 1));
  });
  return map;
}

Result<NoteTexts, CodedError> parse_notes(std::string_view notes_xml, std::string_view part, const RelationshipMap& rels) {
  pugi::xml_document doc;
  TRY(parse_part(doc, notes_xml, part));
  const bool valid = utf8::is_valid(notes_xml);
  NoteTexts out;
  for (auto note = doc.document_element().first_child(); !none(note); note = note.next_sibling()) {
    const std::string_view name = local_name(note);
    if (!is_element(note) || (name != "footnote" && name != "endnote")) continue;
    // The separators Word keeps among the notes are no one's text.
    if (auto type = first_attribute(note, "type"); type && *type != "normal") continue;
    auto id = first_attribute(note, "id");
    if (!id) continue;
    std::string text = linearize(note, rels, {}, valid);
    std::replace(text.begin(), text.end(), '\n', ' ');
    out.insert_or_assign(std::move(*id), std::string(utf8::trim(text)));
  }
  return out;
}

Result<WordExtract, CodedError> linearize_document(std::string_view document_xml, const RelationshipMap& rels,
                                                   const DocumentNotes& notes) {
  pugi::xml_document doc;
  TRY(parse_part(doc, document_xml, "word/document.xml"));
  return WordExtract{.text = linearize(doc, rels, notes, utf8::is_valid(document_xml))};
}

std::vector<std::string> list_media(const zipfile::Reader& zip) {
  constexpr std::string_view kPrefix = "word/media/";
  std::vector<std::string> out;
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip.entry(i);
    if (!info || !info->name.starts_with(kPrefix)) continue;
    std::string rest = info->name.substr(kPrefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos) continue;
    out.push_back(std::move(rest));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<DocxContent, CodedError> read_docx(std::string_view bytes) {
  ooxml::KeptParts kept;
  TRY(check_docx_zip_bounds(bytes, &kept));
  auto zip = zipfile::Reader::from_bytes(bytes);
  if (!zip) return fail(coded(fmt::format("不是有效的 .docx（zip 打开失败）：{}，建议在 Word 中另存为后重试", zip.error())));
  auto document = ooxml::take_entry(kept, *zip, "word/document.xml");
  if (!document) return fail(coded("缺 word/document.xml（可能是加密或损坏文件），建议在 Word 中另存为后重试"));
  if (!utf8::is_valid(*document)) return fail(coded(not_utf8("word/document.xml")));
  auto rels_of = [&](std::string_view part) {
    RelationshipMap rels;
    const std::string name = fmt::format("word/_rels/{}.rels", part.substr(part.rfind('/') + 1));
    if (auto bytes = ooxml::take_entry(kept, *zip, name); bytes && utf8::is_valid(*bytes)) rels = parse_image_rels(*bytes);
    return rels;
  };
  DocumentNotes notes;
  for (auto [part, into] : {std::pair{"word/footnotes.xml", &notes.footnotes}, std::pair{"word/endnotes.xml", &notes.endnotes}}) {
    auto bytes = ooxml::take_entry(kept, *zip, part);
    if (!bytes) continue;
    if (!utf8::is_valid(*bytes)) return fail(coded(not_utf8(part)));
    *into = TRY(parse_notes(*bytes, part, rels_of(part)));
  }
  DocxContent content;
  content.extract = TRY(linearize_document(*document, rels_of("word/document.xml"), notes));
  content.media = list_media(*zip);
  return content;
}

}  // namespace lorvix::import::word
