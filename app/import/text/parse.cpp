// The legacy conversion works on a copy: when the migration cannot convert
// it, every change of the conversion is dropped and the text goes on as given.
#include "app/import/text/parse.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/import_model/clock.hpp"
#include "app/import_model/detect.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "core/base/lines.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"
#include "core/migrate.hpp"
#include "core/parser.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::parse {

namespace {

using regex::Regex;

constexpr std::string_view kCode = "E-CMD-IMPORT-PARSE";
// The prefix ends in a space and is matched after trimming, so "% !LR subject: 数学" counts as a
// header line, while "%!LR subject: 数学" does not.
constexpr std::string_view kLegacyPrefix = "% !LR ";

// Removed in old-style sources when they open and close on one line with nothing between.
constexpr std::array<std::string_view, 8> kEmptyEnvs = {"analysis",   "hints",      "formula",     "reference",
                                                        "conclusion", "conditions", "ProblemType", "script"};

// Builds the patterns once, on first use. For "hints" the pattern takes a whole line such as "
// \begin{hints} \end{hints}" but not its line feed, so replacing the match with nothing leaves a
// blank line.
const std::vector<Regex>& empty_env_patterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> out;
    for (std::string_view name : kEmptyEnvs) {
      std::string p = R"((?m)^[ \t]*\\begin\{)";
      p.append(name).append(R"(\}[ \t]*\\end\{)").append(name).append(R"(\}[ \t]*$)");
      out.push_back(Regex::must(p, "空环境正则必须有效"));
    }
    return out;
  }();
  return patterns;
}

// The one group takes the letters without the outer spaces: "\paren[ A , C ]" gives "A , C".
// Lower-case letters, "\paren[]" and "\paren[AB]" do not match, so such slots are not moved.
const Regex& answer_slot() {
  static const auto re = Regex::must(R"(\\paren\[\s*([A-Z](?:\s*[,，]\s*[A-Z])*)\s*\])", "答案槽正则必须有效");
  return re;
}

const Regex& item_mark() {
  static const auto re = Regex::must(R"(\\item\b\*?)", "选项条目正则必须有效");
  return re;
}

struct LegacyPair {
  std::string key;
  std::string value;
};

// The "% !LR key: value" lines before the first line holding "\begin{question}".
std::vector<LegacyPair> legacy_pairs(std::string_view text, bool& any_line) {
  std::vector<LegacyPair> out;
  any_line = false;
  lines::Splitter splitter(text);
  while (auto raw = splitter.next()) {
    if (raw->find("\\begin{question}") != std::string_view::npos) break;
    const std::string_view line = utf8::trim(*raw);
    if (!line.starts_with(kLegacyPrefix)) continue;
    const std::string_view rest = line.substr(kLegacyPrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    // Set before key and value are looked at: a lone "% !LR difficulty:" writes no META field, yet
    // it still marks the source as old-style and starts the conversion.
    any_line = true;
    out.push_back({std::string(utf8::trim(rest.substr(0, colon))), std::string(utf8::trim(rest.substr(colon + 1)))});
  }
  return out;
}

// Both "\r\n" and a lone "\r" become one line feed, so "a\r\nb\rc" gives "a\nb\nc".
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string_view mapped_type(std::string_view legacy) {
  for (std::string_view solve : {"简答题", "计算题", "简答", "计算", "解答"})
    if (legacy == solve) return "解答题";
  if (legacy == "单选") return "单选题";
  if (legacy == "多选") return "多选题";
  if (legacy == "判断") return "判断题";
  if (legacy == "填空") return "填空题";
  return legacy;
}

// Pieces split at "," and "，", trimmed, empty ones dropped.
std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t ascii = text.find(',', start);
    std::size_t wide = text.find("，", start);
    // npos is the largest value, so the minimum is the nearer comma, or npos when neither is left.
    // The wide comma is three bytes in UTF-8, hence the separate width: "函数，导数, ,极值" yields 函数, 导数
    // and 极值, with the blank piece dropped.
    std::size_t cut = std::min(ascii, wide);
    const std::size_t width = cut == std::string_view::npos ? 0 : (cut == ascii ? 1 : std::string_view("，").size());
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view piece = utf8::trim(text.substr(start, cut - start));
    if (!piece.empty()) out.push_back(piece);
    if (cut == text.size()) break;
    start = cut + width;
  }
  return out;
}

// The META key and the value written for a legacy key; none for other keys.
std::optional<std::pair<std::string_view, std::string>> legacy_field(const LegacyPair& pair) {
  // An empty header value writes nothing, which leaves whatever the migration put in that field.
  if (pair.value.empty()) return std::nullopt;
  if (pair.key == "subject") return std::pair{std::string_view("subject"), detect::quote_list_item(pair.value)};
  if (pair.key == "chapter") return std::pair{std::string_view("chapter"), detect::quote_list_item(pair.value)};
  if (pair.key == "questionType")
    return std::pair{std::string_view("type"), detect::quote_list_item(mapped_type(pair.value))};
  if (pair.key == "knowledgePoints") {
    std::string list = "[";
    bool first = true;
    for (std::string_view piece : comma_pieces(pair.value)) {
      if (!first) list += ", ";
      first = false;
      list += detect::quote_list_item(piece);
    }
    list += ']';
    return std::pair{std::string_view("points"), std::move(list)};
  }
  return std::nullopt;
}

struct Edit {
  std::size_t at = 0;
  std::size_t length = 0;  // bytes replaced
  std::string_view text;
};

// An old answer slot such as "\paren[B, D]" in the stem becomes "\paren[]"
// and marks the items it names; the text stays as it is unless every
// condition for an unambiguous move holds.
void move_answer_slot(std::string& text) {
  // Searching happens on the blanked copy so that commented markup is not found, while the edits
  // go into text. This relies on blanking keeping every byte position.
  const std::string blanked = parser::blank_comments(text);
  const std::string_view b = blanked;
  const auto question = parser::find_env(b, "question");
  if (!question) return;
  const std::string_view q = b.substr(question->content_start, question->content_end - question->content_start);
  const auto choices = parser::find_env(q, "choices");
  if (!choices) return;
  const std::string_view c = q.substr(choices->content_start, choices->content_end - choices->content_start);
  const parser::ChoiceItems items = parser::choices_items(c);
  if (items.count == 0 || !items.starred.empty()) return;
  const auto slots = answer_slot().find_all(q);
  if (slots.size() != 1) return;
  std::vector<std::size_t> named;
  for (std::string_view piece : comma_pieces(slots[0].str(1))) {
    // The pattern admits only A to Z, so the difference is never negative: D gives 3, which is
    // valid for four items, while E gives 4 and abandons the move before anything is edited.
    const std::size_t index = static_cast<std::size_t>(piece[0] - 'A');
    if (index >= items.count) return;
    if (std::find(named.begin(), named.end(), index) == named.end()) named.push_back(index);
  }
  const auto marks = item_mark().find_all(c);
  // The letters index into marks, so the pattern has to agree with the parser on how many items
  // there are; otherwise a star could land on the wrong one.
  if (marks.size() != items.count) return;

  // Marks are counted from the start of the choices content, which is itself counted from the
  // question content; the sum turns them into positions in text.
  const std::size_t choices_base = question->content_start + choices->content_start;
  std::vector<Edit> edits;
  // Five is the length of "\item", so the star goes directly after the command and before its
  // space. Length 0 makes the edit an insertion.
  for (std::size_t index : named) edits.push_back({choices_base + marks[index].begin() + 5, 0, "*"});
  edits.push_back({question->content_start + slots[0].begin(), slots[0].end() - slots[0].begin(), "\\paren[]"});
  // From the back, so that every position still points where it did.
  std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.at > y.at; });
  for (const Edit& e : edits) text.replace(e.at, e.length, e.text);
}

Result<std::string, ParseError> convert_legacy(std::string_view text, std::string_view label,
                                               const std::vector<LegacyPair>& pairs, bool& converted) {
  converted = false;
  std::string work = normalize_line_ends(text);
  for (const Regex& env : empty_env_patterns()) work = env.replace_all(work, "");
  move_answer_slot(work);
  auto migration = migrate::migrate_file(label, work);
  // A failed migration is returned as a success with the untouched input and converted still
  // false; the caller then tries the migration again on that input.
  if (!migration) return std::string(text);
  std::string out = std::move(migration->text);
  // Runs after the migration, which supplies the META block these fields are set in.
  for (const LegacyPair& pair : pairs) {
    const auto field = legacy_field(pair);
    if (!field) continue;
    auto set = meta_edit::set_meta_field(out, field->first, field->second);
    if (!set) return fail(ParseError{.kind = ParseError::Kind::MetaEdit, .edit = std::move(set.error())});
    out = std::move(*set);
  }
  converted = true;
  return out;
}

// An unfinished last line counts and a final line feed adds none: "a\nb" and "a\nb\n" are both 2
// lines. Empty text counts as 1, so a range "L1-L0" cannot arise.
std::size_t line_count(std::string_view text) {
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return std::max<std::size_t>(n, 1);
}

std::optional<std::string> scalar(const MetaParse& meta, const std::string& key) {
  const auto it = meta.map.find(key);
  if (it == meta.map.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

}  // namespace

CodedError ParseError::coded() const {
  if (kind == Kind::MetaEdit) return edit.coded();
  return CodedError::colon(kCode, "未找到可识别的题目结构");
}

std::string ParseError::message() const { return coded().text(); }

AppError to_app_error(ParseError e) {
  if (e.kind == ParseError::Kind::MetaEdit) return AppError::from(std::move(e.edit));
  return AppError::coded(kCode, "未找到可识别的题目结构");
}

std::optional<std::string> answer_display(const MetaValue& value) {
  if (const auto* items = value.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ", ";
      out += (*items)[i];
    }
    out += ']';
    return out;
  }
  return value.as_scalar_string();
}

Result<std::vector<CandidateQuestion>, ParseError> parse_structured(std::string_view text,
                                                                    std::string_view source_label) {
  if (text.find("\\begin{question}") == std::string_view::npos &&
      text.find("%%LORVIX-META") == std::string_view::npos)
    return fail(ParseError{});
  // Counted before trimming, because the source reference covers the input as it was given,
  // including blank lines at its ends.
  const std::size_t lines = line_count(text);
  std::string tex(utf8::trim(text));

  MetaParse meta = meta::parse_meta(tex);
  if (!meta.opened) {
    bool any_legacy = false;
    const auto pairs = legacy_pairs(tex, any_legacy);
    if (any_legacy) {
      bool converted = false;
      tex = TRY(convert_legacy(tex, source_label, pairs, converted));
      if (converted) meta = meta::parse_meta(tex);
    }
  }
  // Reached by sources without header lines, by blocks left open and by old-style sources whose
  // conversion was dropped. A failure here is not an error: tex stays as it is and the note below
  // reports the state of the block.
  if (!meta.opened || !meta.closed) {
    if (auto migration = migrate::migrate_file(source_label, tex)) {
      tex = std::move(migration->text);
      meta = meta::parse_meta(tex);
    }
  }
  // A complete block without an id gets one, as every other import path
  // writes it: approval refuses a question without one.
  if (meta.opened && meta.closed && utf8::trim(scalar(meta, "id").value_or("")).empty()) {
    // Covers a missing id as well as a blank "%% id:" line, since both come out empty after the
    // default and the trim.
    auto with_id = meta_edit::set_meta_field(tex, "id", ulid::issue(false));
    if (!with_id) return fail(ParseError{.kind = ParseError::Kind::MetaEdit, .edit = std::move(with_id.error())});
    tex = std::move(*with_id);
    meta = meta::parse_meta(tex);
  }
  std::optional<std::string> note;
  if (!meta.opened) {
    note = std::string(kCode) + ": META 缺失且无法自动补齐";
  } else if (!meta.closed) {
    note = std::string(kCode) + ": META 块未闭合（缺 %%END-META）";
  }

  CandidateQuestion c;
  // The candidate's own identity, issued separately from the id in the META block.
  c.item_id = ulid::issue(false);
  c.type = scalar(meta, "type");
  c.subject = scalar(meta, "subject");
  if (const auto it = meta.map.find("answer"); it != meta.map.end()) c.answer = answer_display(it->second);
  // Depends on the note alone; lint findings do not lower it. It must be set before note is moved
  // out below.
  c.confidence = note ? 0.0 : 1.0;
  c.source_type = "text-direct";
  c.source_ref = std::string(source_label) + "#L1-L" + std::to_string(lines);
  c.status = "pending";
  c.created_at = now_rfc3339();
  c.note = std::move(note);
  // Has to come before tex is moved into the candidate.
  c.lint = lint_snapshot(tex);
  c.tex = std::move(tex);
  std::vector<CandidateQuestion> out;
  out.push_back(std::move(c));
  return out;
}

}  // namespace lorvix::import::parse
