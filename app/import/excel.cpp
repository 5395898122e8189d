/*
 * Turns an .xlsx workbook into candidate questions for a library, and previews its sheets so that
 * columns can be given roles. Opening checks size, zip signature and inflated bounds before any
 * XML is parsed, then loads sheet list, number formats and shared strings into Workbook::State,
 * which read_sheet uses to turn one sheet into a sparse UsedRange. check_range_size has to pass
 * before split_header_rows lays that range out as a full grid. A commit builds its candidates
 * first, stages them in batches and publishes them at the end; the commands add locking, progress
 * events and stopping.
 */
#include "app/import/excel.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "app/base/zipfile.hpp"
#include "app/commands/registry.hpp"
#include "app/import/ooxml.hpp"
#include "app/import/number_format.hpp"
#include "app/import/ooxml_tree.hpp"
#include "app/import/stoppable.hpp"
#include "app/import/text/detect.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/import_model/store.hpp"
#include "app/index/search_state.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/number_text.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"
#include "core/plain_text.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::excel {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";
// The grid of an .xlsx sheet, whose last cell is XFD1048576. parse_ref and read_sheet hold
// positions to it, which keeps rows and columns well inside 32 bits.
constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;

// Errors made here carry kErrorCode. Only `cancelled` uses kCancelledCode, which is how the commit
// command tells a stop from a failure.
CodedError coded(std::string detail) { return CodedError::colon(kErrorCode, std::move(detail)); }

// Stopped at the teacher's word between batches: what was staged went with it.
CodedError cancelled(std::size_t prepared, std::size_t total) {
  return CodedError::bracket(kCancelledCode,
                           fmt::format("已取消导入，收件箱未加入任何题目（已准备的 {} / {} 行已撤回）", prepared, total));
}

using ooxml::whole_mib;

using ooxml::local_name;
std::string_view local_name(const pugi::xml_node& n) { return local_name(n.name()); }

// The first match by local name wins. When there is none the handle is null, and pugixml reads the
// value of a null attribute as an empty string, so callers may go straight to value().
pugi::xml_attribute attribute(const pugi::xml_node& n, std::string_view local) {
  for (auto a = n.first_attribute(); !ooxml::none(a); a = a.next_attribute())
    if (ooxml::local_is(a.name(), local)) return a;
  return ooxml::no_attribute();
}

// The null node returned for a missing child has no children itself, so a loop over child(x,
// "...").first_child() simply runs zero times.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c = n.first_child(); !ooxml::none(c); c = c.next_sibling())
    if (ooxml::local_is(c.name(), local)) return c;
  return ooxml::no_node();
}

// References are left as written and resolved here (ooxml.hpp): the
// parser's own resolution makes text of a reference that names no character
// (a surrogate, NUL cutting the cell, a number wrapped round to a letter).
constexpr unsigned kParseFlags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;

// What a teacher is told of a part that no writer of workbooks makes.
std::string damaged(std::string_view part, std::string_view why) {
  return fmt::format("{} 已损坏：{}，请在 Excel 中另存为 .xlsx 后重试", part, why);
}
// Turns a reference fault into a message that quotes the reference as written. An unclosed one
// leaves the switch for the fixed text at the end.
std::string damaged(std::string_view part, const ooxml::BadReference& bad) {
  switch (bad.fault) {
    case ooxml::ReferenceFault::NoCharacter:
      return damaged(part, fmt::format("字符引用 `{}` 不代表任何字符", bad.written));
    case ooxml::ReferenceFault::UnknownEntity:
      return damaged(part, fmt::format("实体引用 `{}` 没有定义", bad.written));
    case ooxml::ReferenceFault::Unclosed:
      break;
  }
  return damaged(part, "`&` 之后缺少结束引用的 `;`");
}

Result<void, std::string> parse_result(const pugi::xml_parse_result& r, std::string_view part) {
  if (!r) return fail(fmt::format("{} 解析失败：{}（偏移 {}）", part, r.description(), r.offset));
  return {};
}

// Every text of a part is a piece of it: a part that is UTF-8 gives texts that are.
Result<void, std::string> check_utf8(std::string_view bytes, std::string_view part) {
  // pugixml does not validate UTF-8 itself, so bad bytes have to be caught here, before they reach
  // names, cells and JSON.
  if (!utf8::is_valid(bytes)) return fail(damaged(part, "含有不是 UTF-8 的字节"));
  return {};
}

// For parts whose bytes must stay as they are: load_buffer copies them. The encoding is fixed
// rather than detected, so a part that opens with a UTF-16 byte order mark fails the check instead
// of being converted.
Result<void, std::string> parse_part(pugi::xml_document& doc, std::string_view bytes, std::string_view part) {
  TRY(check_utf8(bytes, part));
  return parse_result(doc.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_utf8), part);
}

// Parses in the entry's own buffer, which the document then points into:
// a large sheet is not held twice.
Result<void, std::string> parse_part_in_place(pugi::xml_document& doc, std::string& bytes, std::string_view part) {
  // The check has to come first, since parsing writes into `bytes`. Afterwards the string must
  // neither change nor be destroyed while `doc` or any text taken from it is in use.
  TRY(check_utf8(bytes, part));
  return parse_result(doc.load_buffer_inplace(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_utf8), part);
}

// The character data of an element appended, references resolved (CDATA
// holds none).
Result<void, ooxml::BadReference> append_text(std::string& out, const pugi::xml_node& element) {
  for (auto c = element.first_child(); !ooxml::none(c); c = c.next_sibling()) {
    const auto type = c.type();
    // Comments and other node types between the pieces add nothing, so text split by a comment is
    // joined again.
    if (type == pugi::node_pcdata) TRY(ooxml::append_resolved(out, c.value()));
    else if (type == pugi::node_cdata) out += c.value();
  }
  return {};
}

// The same as a view: the parser's own text when it is one piece without
// references (the usual cell), else the text resolved into `scratch`.
Result<std::string_view, ooxml::BadReference> text_of(const pugi::xml_node& element, std::string& scratch) {
  // The returned view points either into the document or into `scratch`. It is therefore good only
  // until the document goes or the next call with the same `scratch`.
  const pugi::xml_node first = element.first_child();
  if (!ooxml::none(first) && ooxml::none(first.next_sibling())) {
    const char* value = first.value();
    // strcspn stops at the first `&` or at the end, so a NUL at `plain` means there is no
    // reference to resolve and `plain` is also the length. For example `12.5` gives 4 and is
    // returned as it stands, while `a&lt;b` gives 1 and goes the long way. In CDATA an `&` is an
    // ordinary character, so that case skips the test.
    const std::size_t plain = std::strcspn(value, "&");
    if (first.type() == pugi::node_cdata || (first.type() == pugi::node_pcdata && value[plain] == '\0'))
      return std::string_view(value, first.type() == pugi::node_cdata ? std::strlen(value) : plain);
  }
  // An element with no children ends here too and gives an empty view.
  scratch.clear();
  TRY(append_text(scratch, element));
  return std::string_view(scratch);
}

// An attribute's value with its references resolved.
Result<std::string, ooxml::BadReference> value_of(const pugi::xml_attribute& a) {
  std::string out;
  TRY(ooxml::append_resolved(out, a.value()));
  return out;
}

// The text of a string item into `out`: its "t" elements, phonetic runs left out.
Result<void, ooxml::BadReference> item_text(const pugi::xml_node& si, std::string& out) {
  // Rich text is split into runs, each an "r" with its own "t": runs `Hello` and ` world` give
  // `Hello world`. The text is appended, so `out` should be empty at the start, as both callers
  // pass it.
  for (auto c = si.first_child(); !ooxml::none(c); c = c.next_sibling()) {
    const char* name = c.name();
    if (ooxml::local_is(name, "t")) TRY(append_text(out, c));
    else if (ooxml::local_is(name, "r"))
      if (auto t = child(c, "t"); !ooxml::none(t)) TRY(append_text(out, t));
  }
  return {};
}

// "C5" → column 2, row 4 (0-based); nothing for a malformed reference.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref(std::string_view ref) {
  // Letters are digits of a base 26 number without a zero: A is 1 and Z is 26. `AA10` gives 1 * 26
  // + 1 = 27, so column 26, and row 9.
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Setting bit 0x20 makes an ASCII capital small, so `c5` and `C5` read alike.
    col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Checked at each letter, so that a long run of letters cannot overflow. XFD comes to 24 * 676
    // + 6 * 26 + 4 = 16384 and is the last column let through.
    if (col > kMaxCols) return std::nullopt;
    ++i;
  }
  // Both halves are needed: `5` has no letters and `C` has no row. `$C$5` fails here as well, as
  // `$` is not a letter.
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint32_t row = 0;
  const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  // The number must reach the end of the text, which turns away `C5x` and the range `C5:D6`. Row 0
  // is refused before the subtraction below could wrap it round.
  if (ec != std::errc() || end != ref.data() + ref.size() || row == 0 || row > kMaxRows) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(col - 1), row - 1};
}

// The part a relationship target names, relative to the folder of `base_part`.
std::string resolve_target(std::string_view base_part, std::string_view target) {
  // A leading slash counts from the root of the archive, whose entry names have no slash in front.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string base(base_part.substr(0, base_part.rfind('/') == std::string_view::npos ? 0 : base_part.rfind('/') + 1));
  // Each `../` drops one folder from `base`, which ends in a slash or is empty. From
  // `xl/worksheets/sheet1.xml`, the target `../media/a.png` takes `xl/worksheets/` down to `xl/`
  // and gives `xl/media/a.png`. At the root a further `../` changes nothing.
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    if (!base.empty()) base.pop_back();
    base.erase(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  }
  while (target.starts_with("./")) target.remove_prefix(2);
  return base + std::string(target);
}

struct Relationship {
  std::string type, target;
};
// Relationships by id, with targets already resolved to entry names. A part that is missing or
// does not parse gives an empty map rather than an error; load_workbook then fails at the first
// sheet whose id it cannot find.
std::unordered_map<std::string, Relationship> read_rels(ooxml::KeptParts& kept, const zipfile::Reader& zip,
                                                        std::string_view part) {
  std::unordered_map<std::string, Relationship> out;
  const auto slash = part.rfind('/');
  // The relationships of a part lie in a `_rels` folder beside it: `xl/workbook.xml` has
  // `xl/_rels/workbook.xml.rels`.
  const std::string rels_part = std::string(part.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + "_rels/" +
                                std::string(part.substr(slash == std::string_view::npos ? 0 : slash + 1)) + ".rels";
  auto bytes = ooxml::take_entry(kept, zip, rels_part);
  if (!bytes) return out;
  pugi::xml_document doc;
  if (!parse_part(doc, *bytes, rels_part)) return out;
  for (auto r : doc.document_element().children()) {
    if (local_name(r) != "Relationship") continue;
    // One whose attributes do not resolve is left out, as a missing one.
    auto id = value_of(attribute(r, "Id"));
    auto type = value_of(attribute(r, "Type"));
    auto target = value_of(attribute(r, "Target"));
    // A repeated id keeps the last entry. `target` is resolved against `part`, the part that owns
    // the relationships, not against the .rels entry.
    if (id && type && target) out[*id] = {std::move(*type), resolve_target(part, *target)};
  }
  return out;
}

}  // namespace

// Counts the bounding rectangle, not the stored cells: values in A1 and C3 alone make 9. The
// arithmetic is in 64 bits because a full sheet has 2^34 cells.
std::uint64_t UsedRange::cell_count() const {
  if (cells.empty()) return 0;
  return (std::uint64_t{last_row} - first_row + 1) * (std::uint64_t{last_col} - first_col + 1);
}

// Held through a pointer so that moving a Workbook leaves `bytes` at its address and the reader's
// view of it intact. `zip` is declared after `bytes` and so is destroyed before it. `names` and
// `parts` run in parallel, one entry per sheet.
struct Workbook::State {
  std::string bytes;  // the reader reads these in place: never changed after it opens
  std::optional<zipfile::Reader> zip;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> parts;  // per sheet: its worksheet part, none for other sheet kinds
  std::vector<std::string> shared;
  // The number formats the cells name by their style (none: General), and
  // whether dates count from 1904.
  std::vector<number_format::Format> formats;
  std::vector<std::optional<std::size_t>> style_formats;  // per cell style: into `formats`
  bool from_1904 = false;
  ooxml::KeptParts kept;  // XML parts inflated by the container check, each taken once

  // The text a number shows under the cell style `style` (the cell's "s"),
  // nothing when it shows as General does.
  std::optional<std::string> shown(double number, std::string_view style) const {
    std::size_t index = 0;
    // A style that is not a plain number, or lies beyond the loaded styles, is no error: the cell
    // then stays a number. Style `3` looks up style_formats[3], which in turn gives the place in
    // `formats`.
    const auto [end, ec] = std::from_chars(style.data(), style.data() + style.size(), index);
    if (style.empty() || ec != std::errc() || end != style.data() + style.size() || index >= style_formats.size() ||
        !style_formats[index])
      return std::nullopt;
    return formats[*style_formats[index]].show(number, from_1904);
  }

  // Not const, because taking an entry may change `kept`. read_sheet is const and can still call
  // it, since const on a Workbook does not reach through the pointer to its state.
  std::optional<std::string> entry(std::string_view name) { return ooxml::take_entry(kept, *zip, name); }
};

// These members are defined here, where State is complete, because unique_ptr needs the full type
// to destroy it.
Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return state_->names; }
std::string_view Workbook::bytes() const { return state_->bytes; }

// Gives the cells in document order with 0-based positions, and the smallest rectangle around
// those that hold a value. One malformed position, number or reference fails the whole sheet, so a
// caller does not get part of one.
Result<UsedRange, CodedError> Workbook::read_sheet(std::string_view name) const {
  const auto it = std::find(state_->names.begin(), state_->names.end(), name);
  if (it == state_->names.end()) return fail(coded(fmt::format("工作簿中没有名为 `{}` 的 sheet", name)));
  // The index found in `names` is good for `parts` as well. With repeated names the first sheet is
  // taken.
  const auto& part = state_->parts[static_cast<std::size_t>(it - state_->names.begin())];
  UsedRange range;
  // An empty range instead of an error lets a preview go on with the other sheets of the workbook.
  if (!part) {
    log::warn(kLogTarget, "[import excel] 不是工作表（图表等），按空表处理", {{"sheet", name}});
    return range;
  }
  // Declared before `doc`, which points into this buffer, so that it is destroyed after it.
  auto bytes = state_->entry(*part);
  if (!bytes) return fail(coded(fmt::format("读 {} 失败", *part)));
  pugi::xml_document doc;
  if (auto parsed = parse_part_in_place(doc, *bytes, *part); !parsed) return fail(coded(std::move(parsed).error()));
  const auto data = child(doc.document_element(), "sheetData");
  // A valued cell takes some 20 to 60 bytes of its part: room for the usual
  // number up front spares the big sheets their regrowths (pages untouched
  // stay unused).
  range.cells.reserve(bytes->size() / 40);
  // Where a row without an "r" of its own goes: after `<row r="5">` (0-based 4) a bare `<row>`
  // becomes 0-based 5, the sheet's row 6.
  std::uint32_t next_row = 0;
  std::string scratch;  // a value that had to be resolved
  using ooxml::local_is;
  using ooxml::none;
  for (pugi::xml_node row = data.first_child(); !none(row); row = row.next_sibling()) {
    if (!local_is(row.name(), "row")) continue;
    std::uint32_t r = next_row;
    if (auto ra = attribute(row, "r"); !none(ra)) {
      const std::string_view text = ra.value();
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
      // `r` counts from 1 in the file, so 0 has to be refused before the decrement.
      if (ec != std::errc() || end != text.data() + text.size() || r == 0 || r > kMaxRows)
        return fail(coded(fmt::format("{} 的行号 `{}` 非法", *part, text)));
      --r;
    }
    next_row = r + 1;
    // Cells without a reference fill columns from the left, each one right of the cell before it.
    std::uint32_t next_col = 0;
    for (pugi::xml_node c = row.first_child(); !none(c); c = c.next_sibling()) {
      if (!local_is(c.name(), "c")) continue;
      std::uint32_t col = next_col, at_row = r;
      // The first "r", "t" and "s" and the first "v" and "is", each in one pass.
      pugi::xml_attribute ref = ooxml::no_attribute(), type_attr = ooxml::no_attribute(), style = ooxml::no_attribute();
      // Stops as soon as all three are found. This loop runs for each cell of the sheet, so three
      // separate searches would add up.
      for (auto a = c.first_attribute(); !none(a) && (none(ref) || none(type_attr) || none(style)); a = a.next_attribute()) {
        const char* an = a.name();
        if (none(ref) && local_is(an, "r")) ref = a;
        else if (none(type_attr) && local_is(an, "t")) type_attr = a;
        else if (none(style) && local_is(an, "s")) style = a;
      }
      pugi::xml_node v = ooxml::no_node(), is = ooxml::no_node();
      for (auto k = c.first_child(); !none(k) && (none(v) || none(is)); k = k.next_sibling()) {
        const char* kn = k.name();
        if (none(v) && local_is(kn, "v")) v = k;
        else if (none(is) && local_is(kn, "is")) is = k;
      }
      if (!none(ref)) {
        auto pos = parse_ref(ref.value());
        if (!pos) return fail(coded(fmt::format("{} 的单元格引用 `{}` 非法", *part, ref.value())));
        // A cell's own reference overrides both the running column and the row element's number.
        std::tie(col, at_row) = *pos;
      }
      if (col >= kMaxCols) return fail(coded(fmt::format("{} 的列超出 XFD", *part)));
      // Set before the cell's value is looked at, so that cells dropped below still take up their
      // column: after an empty C the next cell without a reference is D.
      next_col = col + 1;
      // Without a "t" this is the empty string, which matches no named type and ends in the number
      // branch.
      const std::string_view type = type_attr.value();
      // Filled in place, and dropped again when the cell holds no value.
      Cell& cell = range.cells.emplace_back(UsedRange::Entry{.row = at_row, .col = col}).cell;
      std::string_view value;  // of "v", references resolved
      if (type != "inlineStr" && !none(v)) {
        // `value` may point into `scratch`, which the next cell overwrites, so the branches below
        // copy it into the cell or parse it at once.
        auto text = text_of(v, scratch);
        if (!text) return fail(coded(damaged(*part, text.error())));
        value = *text;
      }
      if (type == "inlineStr") {
        if (none(is)) {
          // `cell` refers to the entry removed here, so the loop has to go on to the next cell
          // without touching it again.
          range.cells.pop_back();
          continue;
        }
        cell.kind = Cell::Kind::Text;
        if (auto text = item_text(is, cell.text); !text) return fail(coded(damaged(*part, text.error())));
      } else if (none(v)) {
        range.cells.pop_back();
        continue;  // styled but without a value: not part of the used range
      } else if (type == "s") {
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
        // The index must be all digits and inside the loaded table. `12` with 12 shared strings is
        // already refused, since the last index is 11.
        if (ec != std::errc() || end != value.data() + value.size() || index >= state_->shared.size())
          return fail(coded(fmt::format("{} 的共享字符串序号 `{}` 非法", *part, value)));
        cell.kind = Cell::Kind::Text;
        // A copy, not a move: any number of cells may name the same shared string.
        cell.text = state_->shared[index];
      } else if (type == "str" || type == "d") {
        cell.kind = Cell::Kind::Text;
        // Taken as written: a formula's text result for "str", and the date's own text for "d",
        // which goes through no number format.
        cell.text = value;
      } else if (type == "b") {
        cell.kind = Cell::Kind::Bool;
        cell.boolean = value == "1";
      } else if (type == "e") {
        cell.kind = Cell::Kind::Error;
        cell.text = value;
      } else {
        // Blanks around a number are allowed, and a value of nothing but blanks drops the cell
        // like a missing one.
        const std::string_view text = utf8::trim(value);
        if (text.empty()) {
          range.cells.pop_back();
          continue;
        }
        double number = 0;
        // from_chars ignores the locale, so the decimal sign is a point on every system; `1,5`
        // stops at the comma and is refused.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size())
          return fail(coded(fmt::format("{} 的数值 `{}` 非法", *part, text)));
        // A number is what its format shows of it: a date, a percent.
        if (auto shown = none(style) ? std::nullopt : state_->shown(number, style.value())) {
          // From here on the cell is text, so a formatted date reaches the questions the way the
          // sheet shows it rather than as a day count.
          cell.kind = Cell::Kind::Text;
          cell.text = std::move(*shown);
        } else {
          cell.kind = Cell::Kind::Number;
          cell.number = number;
        }
      }
      // Dropped cells have left the loop body by now, so a size of 1 means the first cell kept. It
      // sets all four bounds; starting from the default bounds instead could stretch the rectangle
      // towards A1.
      if (range.cells.size() == 1) {
        range.first_row = range.last_row = at_row;
        range.first_col = range.last_col = col;
      } else {
        range.first_row = std::min(range.first_row, at_row);
        range.last_row = std::max(range.last_row, at_row);
        range.first_col = std::min(range.first_col, col);
        range.last_col = std::max(range.last_col, col);
      }
    }
  }
  return range;
}

// Runs the shared container check and puts its findings into this importer's words. The inflated
// total has a message of its own that names the entry reached and sets the real total beside the
// declared one; other kinds use the common description.
Result<void, CodedError> check_zip_uncompressed_bytes(std::string_view bytes, ooxml::KeptParts* keep) {
  auto checked = ooxml::check_bounds(bytes, keep);
  if (checked) return {};
  const auto& e = checked.error();
  switch (e.kind) {
    case ooxml::BoundsError::Kind::Open:
      return fail(coded("zip 结构损坏或非 xlsx：" + e.reader));
    case ooxml::BoundsError::Kind::InflatedTotal:
      return fail(coded(fmt::format(
          "Excel 累计实际解压 {} MiB > 全 archive 上限 100 MiB（当前 entry `{}`，CD 声明累计 {} MiB，疑似跨 entry CD "
          "撒谎的 zip bomb），出于安全考虑拒绝解析",
          whole_mib(e.inflated_total), e.name, whole_mib(e.declared_total))));
    default:
      return fail(coded(ooxml::describe(e, "Excel")));
  }
}

namespace {

CodedError too_big(std::uint64_t size) {
  // The limit is written out in the text, so it has to be changed together with
  // ooxml::kMaxFileBytes.
  return coded(fmt::format("Excel 文件体量超上限（{} MiB > 上限 50 MiB），出于安全考虑拒绝解析", whole_mib(size)));
}

// The number format of each cell style: the workbook's own codes and the
// built-in ones, each read once.
Result<void, std::string> load_styles(Workbook::State& s, const std::string& part) {
  auto bytes = s.entry(part);
  if (!bytes) return fail(fmt::format("读 {} 失败", part));
  pugi::xml_document doc;
  TRY(parse_part(doc, *bytes, part));
  const auto sheet = doc.document_element();
  auto format_id = [](const pugi::xml_node& n) -> std::optional<std::uint32_t> {
    const std::string_view v = attribute(n, "numFmtId").value();
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return id;
  };
  // The workbook's own codes are collected first, because the styles below refer to them by id.
  std::unordered_map<std::uint32_t, std::string> codes;
  for (auto f = child(sheet, "numFmts").first_child(); !ooxml::none(f); f = f.next_sibling()) {
    if (!ooxml::local_is(f.name(), "numFmt")) continue;
    const auto id = format_id(f);
    auto code = value_of(attribute(f, "formatCode"));
    if (!code) return fail(damaged(part, code.error()));
    // An entry without a readable id is passed over, as no style could name it. A repeated id
    // keeps the last code.
    if (id) codes.insert_or_assign(*id, std::move(*code));
  }
  std::unordered_map<std::uint32_t, std::optional<std::size_t>> read;  // by format id, into s.formats
  for (auto xf = child(sheet, "cellXfs").first_child(); !ooxml::none(xf); xf = xf.next_sibling()) {
    if (!ooxml::local_is(xf.name(), "xf")) continue;
    std::optional<std::size_t> format;
    if (const auto id = format_id(xf)) {
      // try_emplace adds the id with no format. If its code is unknown or cannot be read, that
      // stays so and later styles with the same id do not try again; if it is read, they share the
      // one Format.
      auto [at, fresh] = read.try_emplace(*id);
      if (fresh) {
        const auto custom = codes.find(*id);
        // A code from the workbook goes before the built-in one with the same id.
        const std::optional<std::string_view> code =
            custom != codes.end() ? std::optional<std::string_view>(custom->second) : number_format::builtin_code(*id);
        if (code)
          if (auto f = number_format::Format::read(*code)) {
            // The index is taken before the push, when the size is the place the new format will
            // get.
            at->second = s.formats.size();
            s.formats.push_back(std::move(*f));
          }
      }
      format = at->second;
    }
    // Pushed even when there is no format. A cell's "s" is the position of its style in this list,
    // so leaving one out would shift the formats of all later styles.
    s.style_formats.push_back(format);
  }
  return {};
}

// The workbook's own parts: sheet list, sheet kinds, dates' reckoning,
// number formats, shared strings.
Result<void, std::string> load_workbook(Workbook::State& s) {
  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : read_rels(s.kept, *s.zip, "_rels/.rels"))
    if (rel.type.ends_with("/officeDocument")) workbook_part = rel.target;
  auto workbook = s.entry(workbook_part);
  if (!workbook) return fail(fmt::format("缺 {}", workbook_part));
  pugi::xml_document doc;
  TRY(parse_part(doc, *workbook, workbook_part));
  const auto rels = read_rels(s.kept, *s.zip, workbook_part);
  for (auto sheet : child(doc.document_element(), "sheets").children()) {
    if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet") continue;
    auto name = value_of(attribute(sheet, "name"));
    // This is the relationship id, found by its local name; it is the key into `rels` and not the
    // sheet's number.
    auto id = value_of(attribute(sheet, "id"));
    if (!name) return fail(damaged(workbook_part, name.error()));
    if (!id) return fail(damaged(workbook_part, id.error()));
    // Each sheet adds one entry to `names` and one to `parts`, in workbook order, so the two keep
    // the same indexes.
    s.names.push_back(std::move(*name));
    const auto rel = rels.find(*id);
    if (rel == rels.end()) return fail(fmt::format("sheet `{}` 缺少关系", s.names.back()));
    if (rel->second.type.ends_with("/worksheet")) s.parts.emplace_back(rel->second.target);
    else s.parts.emplace_back(std::nullopt);
    if (rel->second.type.ends_with("/sharedStrings")) return fail("sheet 指向共享字符串表");
  }
  if (auto pr = child(doc.document_element(), "workbookPr"); !ooxml::none(pr)) {
    const std::string_view v = attribute(pr, "date1904").value();
    // A missing attribute reads as an empty string and leaves the 1900 reckoning in place.
    s.from_1904 = v == "1" || v == "true";
  }
  for (const auto& [id, rel] : rels)
    if (rel.type.ends_with("/styles")) TRY(load_styles(s, rel.target));
  for (const auto& [id, rel] : rels) {
    if (!rel.type.ends_with("/sharedStrings")) continue;
    auto strings = s.entry(rel.target);
    if (!strings) return fail(fmt::format("读 {} 失败", rel.target));
    pugi::xml_document sst;
    TRY(parse_part(sst, *strings, rel.target));
    for (auto si = sst.document_element().first_child(); !ooxml::none(si); si = si.next_sibling()) {
      if (!ooxml::local_is(si.name(), "si")) continue;
      // The slot is added before the text is read, so that an item without text still takes its
      // place as an empty string. Cells name shared strings by position, and a skipped one would
      // shift the rest.
      if (auto text = item_text(si, s.shared.emplace_back()); !text) return fail(damaged(rel.target, text.error()));
    }
  }
  return {};
}

}  // namespace

// The order matters: the cheap size and signature checks come first, then the bounds of what the
// archive inflates to, and only then does anything read XML. The bounds check also fills
// state->kept, from which load_workbook and read_sheet take their parts.
Result<Workbook, CodedError> open_xlsx_from_bytes(std::string bytes) {
  if (bytes.size() > ooxml::kMaxFileBytes) return fail(too_big(bytes.size()));
  if (!ooxml::has_zip_magic(bytes))
    return fail(coded(ooxml::not_an_office_file(".xlsx", "Excel 工作簿", "Excel", ".xls")));
  auto state = std::make_unique<Workbook::State>();
  TRY(check_zip_uncompressed_bytes(bytes, &state->kept));
  // Moved into its final place before the reader opens, because the reader keeps pointing at these
  // bytes.
  state->bytes = std::move(bytes);
  auto zip = zipfile::Reader::from_bytes(state->bytes);
  if (!zip) return fail(coded("打开 Excel 失败（文件损坏或格式不支持）：" + zip.error()));
  state->zip.emplace(std::move(*zip));
  if (auto loaded = load_workbook(*state); !loaded)
    return fail(coded("打开 Excel 失败（文件损坏或格式不支持）：" + loaded.error()));
  return Workbook(std::move(state));
}

namespace {

// Reads the file under the size cap and turns the failure kinds into this importer's messages. The
// return after the switch is there for a kind outside the three cases.
Result<std::string, CodedError> read_workbook_file(const fs::path& path) {
  auto bytes = ooxml::read_capped(path);
  if (bytes) return std::move(*bytes);
  const auto& e = bytes.error();
  switch (e.kind) {
    case ooxml::FileError::Kind::Meta:
      return fail(coded(fmt::format("读 {} 元数据失败：{}", path.string(), e.message)));
    case ooxml::FileError::Kind::TooBig:
      return fail(too_big(e.size));
    case ooxml::FileError::Kind::Read:
      return fail(coded(fmt::format("读 {} 失败：{}", path.string(), e.message)));
  }
  return fail(coded("读文件失败"));
}

}  // namespace

Result<Workbook, CodedError> open_xlsx(const fs::path& path) { return open_xlsx_from_bytes(TRY(read_workbook_file(path))); }

// To be called before split_header_rows, which allocates the full rectangle. Two cells are enough
// to make that huge: A1 and XFD1048576 span 17,179,869,184 cells. The message writes the limit
// out, so it has to change together with kMaxSheetCells.
Result<void, CodedError> check_range_size(const UsedRange& range, std::string_view sheet) {
  const std::uint64_t cells = range.cell_count();
  if (cells > kMaxSheetCells)
    return fail(coded(fmt::format("sheet `{}` 单元格数超上限（{} > 上限 2000000），出于安全考虑拒绝解析", sheet, cells)));
  return {};
}

// Text is trimmed here, so headers and row cells made from it carry no outer blanks.
std::string cell_text(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Empty: return {};
    case Cell::Kind::Number: return number_text::format_plain(cell.number);
    case Cell::Kind::Text:
    case Cell::Kind::Error: return std::string(utf8::trim(cell.text));
    case Cell::Kind::Bool: return cell.boolean ? "true" : "false";
  }
  return {};
}

// Lays the sparse cells out as a grid of strings, with empty strings in the gaps. Columns count
// from the first used one: if the range starts at C5, C5 is headers[0]. Preview and commit both go
// through here, so a role at index j means the same column in both.
HeaderRows split_header_rows(const UsedRange& range, std::size_t max_rows) {
  HeaderRows out;
  if (range.cells.empty()) return out;
  const std::size_t width = range.last_col - range.first_col + 1;
  // The limit is for data rows and the 1 adds the header: used rows 3 to 10 with max_rows 3 give
  // min(7, 3) + 1 = 4. Taking the minimum before adding keeps the largest max_rows from wrapping
  // round.
  const std::size_t height = std::min<std::size_t>(range.last_row - range.first_row, max_rows) + 1;
  std::vector<std::vector<std::string>> grid(height, std::vector<std::string>(width));
  for (const auto& e : range.cells)
    if (e.row - range.first_row < height) grid[e.row - range.first_row][e.col - range.first_col] = cell_text(e.cell);
  // The height is at least 1, so there is a first row to take even when the header is all there
  // is.
  out.headers = std::move(grid.front());
  out.rows.assign(std::make_move_iterator(grid.begin() + 1), std::make_move_iterator(grid.end()));
  return out;
}

// `t` is the trimmed header and `l` the same with small ASCII letters. `B` gives choice-b and
// `选项C` gives choice-c. A bare `选项` ends in a byte of a multi-byte character, which falls outside
// a to d and gives nothing, as does `E`.
std::optional<std::string> guess_choice_role(std::string_view t, std::string_view l) {
  auto role = [](char c) -> std::optional<std::string> {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (c < 'a' || c > 'd') return std::nullopt;
    return std::string("choice-") + c;
  };
  if (t.size() == 1) return role(t[0]);
  if (!l.empty() && t.find("选项") != std::string_view::npos) return role(l.back());
  return std::nullopt;
}

std::string guess_column_role(std::string_view header) {
  const std::string_view t = utf8::trim(header);
  std::string l(t);
  // Only ASCII capitals are changed, so the bytes of Chinese characters stay whole.
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
  auto lhas = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  // The order of the tests decides headers that match several: `题目解析` is a stem because of `题目`,
  // and `答案解析` is an answer, not a solution. Each role returned must also stand in kRoles, or the
  // commit would refuse the guess.
  if (has("题干") || has("题目") || lhas("stem")) return "stem";
  if (has("答案") || lhas("answer")) return "answer";
  if (has("解析") || has("解答") || lhas("analysis") || lhas("solution")) return "solution";
  if (has("学科") || has("科目")) return "subject";
  if (has("难度")) return "difficulty";
  if (has("整题") || has("原文")) return "raw-question";
  // Tried last, so that a header with one of the words above is not taken for a choice.
  if (auto choice = guess_choice_role(t, l)) return *choice;
  return "ignore";
}

// Found by nlohmann::json through argument-dependent lookup. The ordered variant writes the keys
// in the order they are set here.
void to_json(nlohmann::ordered_json& j, const SheetPreview& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["headers"] = p.headers;
  j["sample_rows"] = p.sample_rows;
  j["guessed"] = p.guessed;
  j["row_count"] = p.row_count;
}

void to_json(nlohmann::ordered_json& j, const WorkbookPreview& p) {
  j = nlohmann::ordered_json::object();
  j["sheets"] = p.sheets;
}

Result<std::vector<SheetPreview>, CodedError> preview_impl(const fs::path& path) {
  return preview_workbook(TRY(open_xlsx(path)));
}

// Reads every sheet, and one that fails or is too large fails the whole preview. Besides the limit
// for a single sheet there is one for the running total, so many middling sheets are stopped as
// well.
Result<std::vector<SheetPreview>, CodedError> preview_workbook(const Workbook& book) {
  std::vector<SheetPreview> out;
  std::uint64_t total = 0;
  for (const auto& name : book.sheet_names()) {
    auto range = book.read_sheet(name);
    if (!range) return fail(std::move(range).error().context(fmt::format("读 sheet `{}` 失败：", name)));
    TRY(check_range_size(*range, name));
    const std::uint64_t cells = range->cell_count();
    // Saturates instead of wrapping, since a wrapped total could fall back below the limit.
    total = total > std::numeric_limits<std::uint64_t>::max() - cells ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + cells;
    if (total > kMaxTotalCells)
      return fail(coded(fmt::format("Excel 累计单元格数超上限（{} > 上限 5000000），出于安全考虑拒绝解析", total)));
    // Only the header and the sample rows are laid out.
    HeaderRows split = split_header_rows(*range, 3);
    // The header row is not counted, while blank rows inside the range are: used rows 1 to 11 give
    // 10.
    const std::size_t row_count = range->cells.empty() ? 0 : range->last_row - range->first_row;
    SheetPreview p{.name = name, .headers = std::move(split.headers), .row_count = row_count};
    // One guess per header, so `guessed` has the same indexes as `headers`.
    for (const auto& h : p.headers) p.guessed.push_back(guess_column_role(h));
    for (auto& row : split.rows) p.sample_rows.push_back(std::move(row));
    out.push_back(std::move(p));
  }
  return out;
}

// Takes either an object with both fields or the pair [sheet, roles] in that order. Unknown keys
// are passed over. On failure `out` may already hold the sheet, so it is to be used only after
// success.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExcelMapping& out) {
  const auto& j = v.get();
  if (j.is_array()) {
    const auto items = v.items();
    if (items.size() != 2) return fail(v.invalid_value("an array of 2 elements"));
    TRY(json_strict::read_value(items[0], out.sheet));
    return json_strict::read_value(items[1], out.roles);
  }
  if (!j.is_object()) return fail(v.invalid_type("struct ExcelMapping"));
  bool sheet = false, roles = false;
  for (const auto& m : v.members()) {
    if (m.key == "sheet") {
      TRY(json_strict::read_value(m.value, out.sheet));
      sheet = true;
    } else if (m.key == "roles") {
      TRY(json_strict::read_value(m.value, out.roles));
      roles = true;
    }
  }
  if (!sheet) return fail(v.error("missing field `sheet`"));
  if (!roles) return fail(v.error("missing field `roles`"));
  return {};
}

// A doubtful name is replaced whole rather than repaired: `a/b.xlsx` and `a..b.xlsx` both become
// import.xlsx. An ordinary name comes back unchanged.
std::string safe_snapshot_name(std::string_view file_name) {
  if (file_name.empty() || file_name.find_first_of("/\\") != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos)
    return "import.xlsx";
  return std::string(file_name);
}

// Any ASCII letter counts, in either case, once, and the result is sorted: `c, A,c` gives A and C.
// Separators and Chinese text are skipped.
std::vector<char> parse_answer_letters(std::string_view answer) {
  std::vector<char> letters;
  for (char c : answer) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c >= 'A' && c <= 'Z' && std::find(letters.begin(), letters.end(), c) == letters.end()) letters.push_back(c);
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

// Expects text already written as TeX, since it goes in as it is. A missing or blank solution
// leaves out the whole environment.
void append_solution(std::string& text, const std::optional<std::string>& solution) {
  if (!solution) return;
  const std::string_view trimmed = utf8::trim(*solution);
  if (trimmed.empty()) return;
  text += "\\begin{solution}\n  ";
  text += trimmed;
  text += "\n\\end{solution}\n";
}

namespace {

// The roles a commit accepts. assemble_row tests for the same names one by one, so a new role has
// to be added in both places; with an entry here alone its column would be dropped silently.
constexpr std::string_view kRoles[] = {"stem",     "answer",   "solution", "subject",  "difficulty", "raw-question",
                                       "choice-a", "choice-b", "choice-c", "choice-d", "ignore"};
constexpr std::string_view kRawNote = "已保留原文，请在审核面板点击「重新整理结构」使用 AI 拆分";

// What one row gives, by role. stem, solution, raw and the choices hold TeX; answer, subject and
// difficulty hold the trimmed cell text. A choice's number is 0 for A up to 3 for D.
struct RowRoles {
  std::optional<std::string> stem, answer, solution, subject, difficulty, raw;
  std::vector<std::pair<int, std::string>> choices;
};

struct QuestionParts {
  std::string text, type, subject;
  std::optional<std::string> answer;
};

// Accepts a whole number from 0 to 100, also with a plus sign. `75` and `+75` give 75; `101`,
// `0.8` and `80%` give nothing, and neither does `300`, which does not fit the byte. The row is
// then imported without a difficulty.
std::optional<std::uint8_t> read_difficulty(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint8_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 100) return std::nullopt;
  return value;
}

CandidateQuestion make_excel_candidate(QuestionParts parts, std::string source_ref) {
  CandidateQuestion c;
  c.item_id = ulid::issue(false);
  // The lint reads the text, so it has to run before the next line moves it away.
  c.lint = lint_snapshot(parts.text);
  c.tex = std::move(parts.text);
  c.type = std::move(parts.type);
  c.subject = std::move(parts.subject);
  c.answer = std::move(parts.answer);
  c.confidence = 1.0;
  c.source_type = "excel";
  c.source_ref = std::move(source_ref);
  c.status = "pending";
  c.created_at = now_rfc3339();
  return c;
}

// For a row given as one whole text. It has no type, subject, answer or lint yet, and confidence 0
// with the note marks it as still to be split up.
CandidateQuestion make_raw_candidate(std::string raw, std::string source_ref) {
  CandidateQuestion c;
  c.item_id = ulid::issue(false);
  c.tex = std::move(raw);
  c.confidence = 0.0;
  c.source_type = "text-ai";
  c.source_ref = std::move(source_ref);
  c.status = "pending";
  c.created_at = now_rfc3339();
  c.note = std::string(kRawNote);
  return c;
}

void append_indented(std::string& text, std::string_view indent, std::string_view body) {
  text += indent;
  text += body;
  text += '\n';
}

// Leaves the question environment open, so that choices can follow the stem. Each caller has to
// add the \end{question} itself.
std::string question_text(const detect::MetaFields& meta, std::string_view stem) {
  std::string text = detect::build_meta_block(meta);
  text += "\\begin{question}\n";
  append_indented(text, "  ", stem);
  return text;
}

// Needs row.stem to be set, which assemble_row checks. An answer `AC` makes a multiple choice
// question with the answer `[A, C]`. One letter makes a single choice question, and so does none,
// which leaves the answer unset.
QuestionParts assemble_choice_question(const RowRoles& row, std::string subject, std::optional<std::uint8_t> difficulty) {
  const std::vector<char> letters = parse_answer_letters(row.answer.value_or(""));
  QuestionParts parts{.type = letters.size() > 1 ? "多选题" : "单选题", .subject = std::move(subject)};
  if (!letters.empty()) parts.answer = fmt::format("[{}]", fmt::join(letters, ", "));
  // The type, subject and answer go into the text's meta block as well as into the returned parts,
  // so both say the same.
  parts.text = question_text({.id = ulid::issue(false),
                              .type = parts.type,
                              .subject = parts.subject,
                              .answer = parts.answer,
                              .difficulty = difficulty},
                             *row.stem);
  parts.text += "  \\begin{choices}\n";
  for (const auto& [index, option] : row.choices) {
    // Back from the column's number to its letter: with the answer AC, numbers 0 and 2 give A and
    // C and get the starred item.
    const char letter = static_cast<char>('A' + index);
    const bool correct = std::find(letters.begin(), letters.end(), letter) != letters.end();
    append_indented(parts.text, correct ? "    \\item* " : "    \\item ", option);
  }
  parts.text += "  \\end{choices}\n\\end{question}\n";
  append_solution(parts.text, row.solution);
  return parts;
}

QuestionParts assemble_open_question(const RowRoles& row, std::string subject, std::optional<std::uint8_t> difficulty) {
  QuestionParts parts{.type = "解答题", .subject = std::move(subject)};
  parts.text = question_text({.id = ulid::issue(false), .type = parts.type, .subject = parts.subject, .difficulty = difficulty},
                             *row.stem);
  parts.text += "\\end{question}\n";
  // A solution column goes first and the answer stands in only without one. row.answer is still
  // plain text and is converted here, whereas row.solution was converted when the row was read.
  append_solution(parts.text, row.solution ? row.solution
                              : row.answer ? std::optional(plain_text::to_tex(*row.answer))
                                           : std::nullopt);
  return parts;
}

// `subject` is for rows without a subject column of their own.
std::optional<CandidateQuestion> assemble_row(const std::vector<std::string>& cells,
                                              const std::vector<std::string>& roles, std::string source_ref,
                                              std::string_view subject_of_library) {
  // A cell is plain text: what goes into the question's source is written to
  // print as typed. The answer's letters are read from the cell as it is;
  // the answer is written so only where it stands as the solution.
  RowRoles row;
  // Goes to the shorter of the two lists, so columns beyond the given roles are left out.
  for (std::size_t j = 0; j < roles.size() && j < cells.size(); ++j) {
    const std::string_view text = utf8::trim(cells[j]);
    // A blank cell does not count as a value: when two columns share a role, a blank second one
    // leaves the first in place, while a filled one replaces it. Choices are collected instead of
    // replaced.
    if (text.empty()) continue;
    const std::string_view role = roles[j];
    if (role == "stem") row.stem = plain_text::to_tex(text);
    else if (role == "answer") row.answer = std::string(text);
    else if (role == "solution") row.solution = plain_text::to_tex(text);
    else if (role == "subject") row.subject = std::string(text);
    else if (role == "difficulty") row.difficulty = std::string(text);
    else if (role == "raw-question") row.raw = plain_text::to_tex(text);
    else if (role.starts_with("choice-")) row.choices.emplace_back(role.back() - 'a', plain_text::to_tex(text));
  }
  // A whole question text goes before a stem: if the row has both, the other columns are not used.
  if (row.raw && !utf8::trim(*row.raw).empty()) return make_raw_candidate(std::move(*row.raw), std::move(source_ref));
  // No error: a row without a stem is left out, and the commit fails only when no row gives a
  // candidate.
  if (!row.stem || utf8::trim(*row.stem).empty()) return std::nullopt;
  std::string subject(row.subject ? utf8::trim(*row.subject) : subject_of_library);
  const auto difficulty = row.difficulty ? read_difficulty(*row.difficulty) : std::nullopt;
  // Choice columns may stand in any order in the sheet; D before B comes out as B, D. A stable
  // sort keeps column order between two columns with the same letter.
  std::stable_sort(row.choices.begin(), row.choices.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  QuestionParts parts = row.choices.empty() ? assemble_open_question(row, std::move(subject), difficulty)
                                            : assemble_choice_question(row, std::move(subject), difficulty);
  return make_excel_candidate(std::move(parts), std::move(source_ref));
}

}  // namespace

Result<std::vector<CandidateQuestion>, CodedError> commit_impl(const fs::path& root, const fs::path& path,
                                                               std::string_view sheet,
                                                               const std::vector<std::string>& roles,
                                                               const CommitContext& context) {
  // The roles are checked before the file is opened, so a bad mapping costs no reading.
  const bool usable = std::any_of(roles.begin(), roles.end(), [](const auto& r) { return r == "stem" || r == "raw-question"; });
  if (!usable) return fail(coded("列映射不完整——至少需要一个「题干」列或一个「整题文本」列"));
  for (const auto& role : roles)
    if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles))
      return fail(coded(fmt::format("非法列角色 `{}`", role)));

  // One read: the checks, the reader and the snapshot all see these bytes.
  const Workbook book = TRY(open_xlsx_from_bytes(TRY(read_workbook_file(path))));
  auto range = book.read_sheet(sheet);
  if (!range) return fail(std::move(range).error().context(fmt::format("sheet `{}` 不存在或读取失败：", sheet)));
  TRY(check_range_size(*range, sheet));
  HeaderRows split = split_header_rows(*range);

  const std::string raw_name = path.filename().string();
  // The name goes into the source reference of each candidate, so one that is not UTF-8 is
  // replaced.
  const std::string file_name = raw_name.empty() || !utf8::is_valid(raw_name) ? "import.xlsx" : raw_name;
  // The snapshot is an extra: when it cannot be written, the commit logs a warning and goes on.
  if (auto saved = store::save_snapshot(root, ulid::issue(false), safe_snapshot_name(file_name), book.bytes()); !saved)
    log::warn(kLogTarget, fmt::format("[import excel] 快照 {} 失败：{}", file_name, saved.error().message()));

  // A question filed under no subject would sit apart from the library's own.
  auto marker = library::read_library(root);
  const std::string subject = marker && !utf8::trim(marker->subject).empty() ? marker->subject : "未分类";
  std::vector<CandidateQuestion> candidates;
  // The number after R counts data rows below the header, so the first one is R1 wherever the
  // range starts in the sheet. Skipped rows keep their numbers, and the references of later rows
  // do not move.
  for (std::size_t i = 0; i < split.rows.size(); ++i)
    if (auto c = assemble_row(split.rows[i], roles, fmt::format("{}!{}!R{}", file_name, sheet, i + 1), subject))
      candidates.push_back(std::move(*c));
  // Stops before any staging is opened.
  if (candidates.empty()) return fail(coded("未从所选 sheet 提取到任何题目（检查题干列是否有内容）"));

  // Staged batch by batch out of the inbox's sight and shown whole at the
  // end: a commit cut short (killed, failed or stopped) leaves nothing in
  // the inbox, so that its retry stages every row once. The index is held
  // only for a batch's hints, and the caller hears how far the commit has come.
  store::sweep_cut_stagings(root);
  auto hidden = store::HiddenStaging::open(
      root, store::ids_of(candidates),
      {.source_hash = sha256::hex(book.bytes()), .replaces = {}, .pool = context.pool});
  if (!hidden) return fail(CodedError::plain(hidden.error().message()));
  const std::size_t total = candidates.size();
  // Each callback in the context may be left empty and is tested before it is called.
  auto stop_asked = [&] { return context.cancelled && context.cancelled(); };
  index::NearDuplicateCache bank;  // the library's rows the batches compare with
  for (std::size_t start = 0; start < total; start += kCommitBatch) {
    if (stop_asked()) return fail(cancelled(hidden->staged(), total));
    // A view into `candidates`, so the hints written through it are also in the list returned at
    // the end. The last batch may be shorter: 250 rows in batches of 100 go as 100, 100 and 50.
    const std::span<CandidateQuestion> batch(candidates.data() + start, std::min(kCommitBatch, total - start));
    // The hints have to be filled in before the batch is staged, so that the staged rows carry
    // them.
    if (context.with_index)
      TRY(context.with_index([&](index::Index* index) { fill_local_duplicate_hints(index, batch, &bank); }));
    if (auto staged = hidden->stage(batch, context.pool); !staged)
      return fail(CodedError::plain(staged.error().message()));
    if (context.saved) context.saved(start + batch.size(), total);
  }
  // The last point at which a stop is heeded, for one asked during the final batch; once publish
  // begins the commit runs to its end.
  if (stop_asked()) return fail(cancelled(hidden->staged(), total));
  if (auto shown = hidden->publish(); !shown) return fail(CodedError::plain(shown.error().message()));
  return candidates;
}

}  // namespace lorvix::import::excel

namespace lorvix::commands {

namespace {

namespace fs = std::filesystem;

Result<import::excel::WorkbookPreview, AppError> import_excel_preview(const std::string& path) {
  auto sheets = import::excel::preview_impl(path);
  if (!sheets) return fail(AppError::from(std::move(sheets).error()));
  return import::excel::WorkbookPreview{std::move(*sheets)};
}

// What stops a workbook's commit among the stoppable runs.
constexpr std::string_view kCommitRun = "excel-commit";

// Off the window's thread, with "import://progress" as each batch is staged:
// a sheet of tens of thousands of rows takes a while, and can be stopped.
Result<std::vector<import::CandidateQuestion>, AppError> import_excel_commit(const std::string& lib_path,
                                                                              const std::string& path,
                                                                              const import::excel::ExcelMapping& mapping,
                                                                              SearchState& search, AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  // The guard is given up at once. The lock is taken anew for each batch in with_index, so that
  // other users of the index are not kept waiting through the whole import.
  TRY(sync_util::lock_or_report(search.index));  // a poisoned index fails before anything is read
  // Lives until the command returns. The context below refers to it and to `progress`, so both
  // have to outlive commit_impl.
  const import::StoppableRun running(app.states, kCommitRun, root);
  auto progress = [&app](std::string_view status, std::uint64_t count) {
    import::emit_import_progress_with_intent(app, "excel", "staging", status, count, import::ImportIntent::ImportReview);
  };
  progress("started", 0);
  const import::excel::CommitContext context{
      .pool = &ensure_runtime(app.states),
      .with_index = [&search](const std::function<void(index::Index*)>& work) -> Result<void, CodedError> {
        auto guard = TRY(sync_util::lock_or_report_coded(search.index));
        // The lock may hold no index, and then the work gets a null pointer instead of being
        // skipped.
        work(guard->has_value() ? &**guard : nullptr);
        return {};
      },
      .saved = [&progress](std::uint64_t saved, std::uint64_t) { progress("progress", saved); },
      .cancelled = [&running] { return running.stop_asked(); },
  };
  auto candidates = import::excel::commit_impl(root, path, mapping.sheet, mapping.roles, context);
  // The workbook, its cells and the reply are hundreds of megabytes of small
  // pieces: the process would keep them after the reply is sent.
  runtime::Runtime::give_back_memory_after_job();
  // The error is read for the event and the status before it is moved into the reply. Its code
  // decides whether the window hears `cancelled` or `failed`.
  if (!candidates) {
    import::emit_import_event(root, "import.failed", "excel", 0, candidates.error().text());
    progress(candidates.error().code == import::excel::kCancelledCode ? "cancelled" : "failed", 0);
    return fail(AppError::from(std::move(candidates).error()));
  }
  import::emit_staged_events_grouped(root, *candidates);
  progress("completed", candidates->size());
  return std::move(*candidates);
}

// Asks the commits running into the library to stop at their next batch;
// whether one was running. A commit past its last batch finishes.
Result<bool, AppError> import_excel_cancel(const std::string& lib_path, AppHandle& app) {
  return import::StoppableRun::ask_to_stop(app.states, kCommitRun, lib_path);
}

}  // namespace

// The names stand for the handlers' parameters in order, and the AppHandle at the end has none. A
// parameter added or moved in a handler needs the same change in its list. The commit is the
// asynchronous one, as it can run long.
void register_excel_commands(Registry& registry) {
  registry.add("import_excel_preview", Mode::Sync, {"path"}, import_excel_preview);
  registry.add("import_excel_commit", Mode::Async, {"lib_path", "path", "mapping", "search"}, import_excel_commit);
  registry.add("import_excel_cancel", Mode::Sync, {"lib_path"}, import_excel_cancel);
}

}  // namespace lorvix::commands
