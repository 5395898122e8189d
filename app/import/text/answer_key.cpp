// The answer key: one pass over the source lines that tracks question and
// answer areas, opens numbered blocks under their subsection labels, and then
// pairs every answer block with the question block it belongs to.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "app/import/text/answer_pairing.hpp"
#include "core/base/ascii.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::import::answer_pairing {

namespace {

using regex::Regex;

constexpr std::size_t kLongLine = 40;       // longer lines are never headings
constexpr std::size_t kSubsectionLine = 70;
constexpr std::size_t kRepeatedLine = 40;   // running heads are at most this long
constexpr std::size_t kInlineSegment = 24;
constexpr std::size_t kStemChars = 120;

struct Patterns {
  Regex item_start = Regex::must(ITEM_START, "题号正则必须有效");
  Regex inline_item = Regex::must(INLINE_ITEM, "行内题号正则必须有效");
  Regex toc_leader = Regex::must(TOC_LEADER, "目录引导符正则必须有效");
  Regex pure_page_number = Regex::must(PURE_PAGE_NUMBER, "页码正则必须有效");
  Regex subsection_dun = Regex::must(SUBSECTION_DUN, "小节标题正则必须有效");
  Regex subsection_paren = Regex::must(SUBSECTION_PAREN, "括号小节标题正则必须有效");
  Regex chapter = Regex::must(CHAPTER, "章标题正则必须有效");
  Regex answer_heading = Regex::must(ANSWER_HEADING, "答案标题正则必须有效");
  Regex question_heading = Regex::must(QUESTION_HEADING, "习题标题正则必须有效");
  Regex latex_command = Regex::must(LATEX_COMMAND, "LaTeX 命令正则必须有效");
  Regex alphanumeric = Regex::must(R"([\p{Alphabetic}\p{N}]+)", "字母数字正则必须有效");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

struct KindWord {
  std::string_view keyword;
  std::string_view label;
};

// The first keyword a subsection title contains chooses its label.
constexpr std::array<KindWord, 19> kKindWords = {{
    {"填空", "fill"},   {"判断", "judge"},    {"是非", "judge"},     {"单项选择", "single"}, {"单选", "single"},
    {"多项选择", "multi"}, {"多选", "multi"}, {"不定项", "multi"},   {"选择", "choice"},     {"问答", "short"},
    {"简答", "short"},  {"思考", "short"},    {"名词解释", "short"}, {"论述", "short"},      {"计算", "calc"},
    {"解答", "calc"},   {"应用", "calc"},     {"证明", "calc"},      {"设计", "calc"},
}};

std::string label_for_title(std::string_view title) {
  for (const KindWord& k : kKindWords)
    if (title.find(k.keyword) != std::string_view::npos) return std::string(k.label);
  return std::string(title);
}

bool longer_than(std::string_view text, std::size_t chars) { return utf8::cut_scalars(text, chars).size() != text.size(); }

// Exact pre-tests on the trimmed line that spare most lines a pattern call:
// each pattern cannot match a line the test refuses.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool may_start_with_digit(std::string_view line) {  // \d: an ASCII digit or a character beyond ASCII
  return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || static_cast<unsigned char>(line[0]) >= 0x80);
}

bool may_be_page_number(std::string_view line) {
  return may_start_with_digit(line) || (!line.empty() && std::string_view("IVXLivxl-").find(line[0]) != std::string_view::npos);
}

bool may_be_answer_heading(std::string_view line) { return contains(line, "答案"); }

bool may_be_question_heading(std::string_view line) {  // 习题, 练习, 思考题, 测试题, 复习题 or 作业
  return contains(line, "题") || contains(line, "练习") || contains(line, "作业");
}

bool may_be_dun_subsection(std::string_view line) {
  for (std::string_view numeral : {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"})
    if (line.starts_with(numeral)) return true;
  return false;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<Line> split_lines(std::span<const SourceText> sources) {
  std::vector<Line> out;
  for (const SourceText& s : sources) {
    std::size_t pos = 0;
    while (pos < s.text.size()) {
      const std::size_t nl = s.text.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? s.text.size() : nl;
      const std::string_view line = utf8::trim(s.text.substr(pos, end - pos));
      if (!line.empty()) out.push_back({line, s.source});
      pos = end + 1;
    }
  }
  return out;
}

// Running heads: short lines found on more than two sources.
class RepeatedLines {
 public:
  void add(std::string_view text, std::uint32_t source) {
    auto& sources = seen_[text];
    if (sources.size() < 3 && std::find(sources.begin(), sources.end(), source) == sources.end())
      sources.push_back(source);
  }
  bool contains(std::string_view text) const {
    const auto it = seen_.find(text);
    return it != seen_.end() && it->second.size() > 2;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> seen_;  // at most three sources each
};

// What every line needs more than once, found in one pre-pass.
struct LineFacts {
  std::size_t chars = 0;  // counted up to kSubsectionLine + 1
  bool toc = false;
  bool question_heading = false;
  bool repeated = false;
};

std::size_t chars_up_to(std::string_view text, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < cap; ++n) i += utf8::decode(text, i).length;
  return n;
}

class Scan {
 public:
  // Running heads need three sources at least.
  Scan(const std::vector<Line>& lines, bool could_repeat, AnswerKey& key) : lines_(lines), key_(key) {
    const Patterns& p = patterns();
    RepeatedLines repeated;
    facts_.reserve(lines.size());
    for (const Line& l : lines) {
      LineFacts f;
      f.chars = chars_up_to(l.text, kSubsectionLine + 1);
      f.toc = p.toc_leader.is_match(l.text);
      f.question_heading = !f.toc && may_be_question_heading(l.text) && p.question_heading.is_match(l.text);
      if (could_repeat && f.chars <= kRepeatedLine) repeated.add(l.text, l.source);
      has_question_headings_ = has_question_headings_ || f.question_heading;
      facts_.push_back(f);
    }
    for (std::size_t i = 0; could_repeat && i < lines.size(); ++i)
      facts_[i].repeated = facts_[i].chars <= kRepeatedLine && repeated.contains(lines[i].text);
  }

  Scanner run() {
    for (std::size_t i = 0; i < lines_.size(); ++i) step(lines_[i], facts_[i]);
    return std::move(scanner_);
  }

 private:
  void step(const Line& line, const LineFacts& f) {
    const Patterns& p = patterns();
    const bool long_line = f.chars > kLongLine;
    if (scanner_.area == Area::Answer) key_.answer_sources.insert(line.source);
    if (!long_line && !f.toc) {
      if (may_be_answer_heading(line.text) && p.answer_heading.is_match(line.text) &&
          !(may_start_with_digit(line.text) && p.item_start.is_match(line.text))) {
        switch_area(Area::Answer, line, f.repeated);
        return;
      }
      if (f.question_heading) {
        switch_area(Area::Question, line, f.repeated);
        return;
      }
      if (!f.repeated && line.text.starts_with("第")) {
        if (const auto m = p.chapter.find(line.text)) {
          const auto n = parse_chinese_number(m->str(1));
          if (n && n != scanner_.chapter) change_chapter(*n);
          return;
        }
      }
    }
    items(line, f);
  }

  void switch_area(Area kind, const Line& line, bool repeated) {
    if (!(scanner_.area == kind && repeated)) open_area(kind);
    if (kind != Area::Answer) return;
    key_.answer_sources.insert(line.source);
    if (!line.text.starts_with("第")) return;
    if (const auto m = patterns().chapter.find(line.text))
      if (const auto n = parse_chinese_number(m->str(1))) scanner_.chapter = n;
  }

  void open_area(Area kind) {
    scanner_.run += 1;
    scanner_.area = kind;
    scanner_.pending_label = std::string();
  }

  void change_chapter(std::uint32_t n) {
    std::optional<std::uint32_t> max_q;
    for (const Block& b : scanner_.blocks)
      if (!b.answer_area && b.chapter) max_q = std::max(max_q.value_or(0), *b.chapter);
    scanner_.chapter = n;
    if (scanner_.area == Area::None) {
      if (!has_question_headings_) open_area(Area::Question);
    } else if (scanner_.area == Area::Answer) {
      if (!has_question_headings_ && (!max_q || *max_q < n)) {
        open_area(Area::Question);
      } else {
        scanner_.run += 1;
      }
    }
  }

  void items(const Line& line, const LineFacts& f) {
    const Patterns& p = patterns();
    if (scanner_.area != Area::None && !f.toc && f.chars <= kSubsectionLine) {
      std::optional<regex::Match> m;
      if (line.text.starts_with("（") || line.text.starts_with("(")) m = p.subsection_paren.find(line.text);
      if (!m && may_be_dun_subsection(line.text)) m = p.subsection_dun.find(line.text);
      if (m) {
        std::string_view title = m->str(2);
        title = title.substr(0, std::min(title.find("（"), title.find('(')));
        scanner_.pending_label = label_for_title(utf8::trim(title));
        return;
      }
    }
    if (f.repeated || (may_be_page_number(line.text) && p.pure_page_number.is_match(line.text))) return;
    // Lines are trimmed, so the first inline item and any item start begin with a digit.
    if (!may_start_with_digit(line.text)) {
      continuation(line.text);
      return;
    }
    if (scanner_.area == Area::Answer) {
      if (const auto inline_items = split_inline_items(line.text)) {
        for (const InlineItem& item : *inline_items) scanner_.start_item(item.number, U'.', line.source, item.text);
        return;
      }
    }
    if (const auto m = p.item_start.find(line.text)) {
      const std::string_view rest = line.text.substr(m->end());
      const bool decimal = m->str().ends_with('.') && !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
      if (!decimal) {
        const auto number = parse_u32(m->str(1));
        const utf8::Decoded delimiter = utf8::decode(m->str(2), 0);
        if (number && scanner_.start_item(*number, delimiter.scalar, line.source, rest)) return;
      }
    }
    continuation(line.text);
  }

  void continuation(std::string_view text) {
    if (scanner_.pending_label || scanner_.area == Area::None || scanner_.blocks.empty()) return;
    Block& last = scanner_.blocks.back();
    if (last.answer_area != (scanner_.area == Area::Answer) || last.items.empty()) return;
    std::string& item = last.items.back().text;
    if (!item.empty()) item += '\n';
    item += text;
  }

  const std::vector<Line>& lines_;
  std::vector<LineFacts> facts_;  // one per line
  AnswerKey& key_;
  bool has_question_headings_ = false;
  Scanner scanner_;
};

std::uint32_t largest_number(const Block& b) {
  std::uint32_t n = 0;
  for (const BlockItem& item : b.items) n = std::max(n, item.number);
  return n;
}

std::string_view answer_text(std::string_view text) {
  text = utf8::trim(text);
  for (std::string_view lead : {"答：", "答:", "解：", "解:"}) {
    if (text.starts_with(lead)) {
      text.remove_prefix(lead.size());
      break;
    }
  }
  return utf8::trim(text);
}

void pair_blocks(const std::vector<Block>& blocks, const std::vector<std::size_t>& first_entry, AnswerKey& key) {
  std::vector<bool> paired(blocks.size(), false);
  std::optional<std::size_t> highest_paired;
  std::optional<std::size_t> floor;
  std::optional<std::uint64_t> last_run;
  for (std::size_t ai = 0; ai < blocks.size(); ++ai) {
    const Block& a = blocks[ai];
    if (!a.answer_area || a.items.empty()) continue;
    if (!last_run || *last_run != a.run) {
      floor = highest_paired;
      last_run = a.run;
    }
    const auto eligible = [&](std::size_t qi) {
      const Block& q = blocks[qi];
      return !q.answer_area && !paired[qi] && !q.items.empty() && q.label == a.label && (!floor || qi > *floor);
    };
    std::optional<std::size_t> chosen;
    if (a.chapter)
      for (std::size_t qi = 0; qi < ai && !chosen; ++qi)
        if (eligible(qi) && blocks[qi].chapter == a.chapter) chosen = qi;
    for (std::size_t qi = 0; qi < ai && !chosen; ++qi)
      if (eligible(qi)) chosen = qi;
    if (!chosen) continue;
    const Block& q = blocks[*chosen];
    paired[*chosen] = true;
    highest_paired = std::max(highest_paired.value_or(0), *chosen);

    std::vector<std::string> notes;
    if (a.chapter && q.chapter && q.chapter != a.chapter) {
      const bool other_has_chapter = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
        return &b != &q && !b.answer_area && b.label == a.label && b.chapter == a.chapter;
      });
      if (other_has_chapter) notes.push_back(fmt::format("答案区第 {} 章与题目第 {} 章不一致", *a.chapter, *q.chapter));
    }
    if (largest_number(a) > largest_number(q)) notes.emplace_back("答案题号超出该组题目数量");
    if (a.label.empty()) notes.emplace_back("答案区未标注题型小节");
    std::optional<std::string> note;
    if (!notes.empty()) note = fmt::format("{}", fmt::join(notes, "；"));

    for (const BlockItem& item : a.items) {
      const auto it = std::find_if(q.items.begin(), q.items.end(), [&](const BlockItem& qi) { return qi.number == item.number; });
      if (it == q.items.end()) continue;
      QuestionEntry& entry = key.entries[first_entry[*chosen] + static_cast<std::size_t>(it - q.items.begin())];
      if (entry.answer) continue;
      const std::string_view text = answer_text(item.text);
      if (text.empty()) continue;
      entry.answer = KeyedAnswer{.text = std::string(text), .label = a.label, .note = note,
                                 .answer_source = item.source, .answer_number = item.number};
      ++key.keyed;
    }
  }
}

}  // namespace

bool Scanner::start_item(std::uint32_t number, char32_t delimiter, std::uint32_t source, std::string_view text) {
  if (area == Area::None) return false;
  const char32_t delim = delimiter == U'、' ? U'、' : U'.';
  const bool answer = area == Area::Answer;
  Block* last = blocks.empty() ? nullptr : &blocks.back();
  if (!pending_label && last && last->answer_area == answer && last->delimiter && *last->delimiter != delim)
    return false;
  const bool open = !last || pending_label || last->answer_area != answer || (number == 1 && !last->items.empty());
  if (open) {
    std::string label;
    if (pending_label) {
      label = std::move(*pending_label);
    } else if (last && last->answer_area == answer && number == 1) {
      label = last->label;
    }
    blocks.push_back(Block{.label = std::move(label), .items = {}, .chapter = chapter, .run = run,
                           .delimiter = std::nullopt, .answer_area = answer});
    pending_label.reset();
    last = &blocks.back();
  }
  if (!last->delimiter) last->delimiter = delim;
  last->items.push_back(BlockItem{.text = std::string(utf8::trim(text)), .number = number, .source = source});
  return true;
}

AnswerKey AnswerKey::build(std::span<const SourceText> sources) {
  AnswerKey key;
  key.multi_source = sources.size() > 1;
  const std::vector<Line> lines = split_lines(sources);
  const Scanner scanner = Scan(lines, sources.size() > 2, key).run();
  std::vector<std::size_t> first_entry(scanner.blocks.size(), 0);
  for (std::size_t b = 0; b < scanner.blocks.size(); ++b) {
    const Block& block = scanner.blocks[b];
    if (block.answer_area) {
      for (const BlockItem& item : block.items) key.answer_items.push_back({normalize_stem(item.text), item.source});
    } else {
      first_entry[b] = key.entries.size();
      for (const BlockItem& item : block.items)
        key.entries.push_back({.stem = normalize_stem(item.text), .answer = std::nullopt, .question_source = item.source});
    }
  }
  pair_blocks(scanner.blocks, first_entry, key);
  return key;
}

std::optional<std::uint32_t> parse_chinese_number(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  std::string ascii;
  for (std::size_t i = 0; i < trimmed.size();) {
    const utf8::Decoded d = utf8::decode(trimmed, i);
    if (d.scalar >= U'０' && d.scalar <= U'９') {
      ascii += static_cast<char>('0' + (d.scalar - U'０'));
    } else {
      ascii.append(trimmed.substr(i, d.length));
    }
    i += d.length;
  }
  if (const auto n = parse_u32(std::string_view(ascii).substr(ascii.starts_with('+') ? 1 : 0))) return n;

  std::uint64_t total = 0, current = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const utf8::Decoded d = utf8::decode(trimmed, i);
    i += d.length;
    static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
    if (d.scalar == U'十' || d.scalar == U'百') {
      const std::uint64_t unit = d.scalar == U'十' ? 10 : 100;
      total += current == 0 ? unit : current * unit;
      current = 0;
    } else if (const std::size_t v = kDigits.find(d.scalar); v != std::u32string_view::npos) {
      current = v;
    } else {
      return std::nullopt;
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (total + current > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(total + current);
}

namespace {

// Characters that normalisation leaves as they are (ASCII letters aside,
// which are lower-cased) and that compose with nothing: no decomposition,
// combining class 0, in no composition pair. Letters and numbers among them
// are kept, punctuation, symbols other than So and spaces dropped; for any
// other character the stem goes the whole way.
enum class Simple { No, Keep, Drop };

Simple simple(char32_t c) {
  if (c < 0x80) return ascii::is_alnum(c) ? Simple::Keep : Simple::Drop;
  if (c >= 0x4E00 && c <= 0x9FFF) return Simple::Keep;
  // Full-width punctuation and the ideographic space: their compatibility
  // forms are ASCII punctuation and the blank.
  if ((c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF65) || c == 0x3000)
    return Simple::Drop;
  // Hangul composes by rule, not by the composition table.
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF)) return Simple::No;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  if (p->combining_class != 0 || p->decomp_seqindex != UINT16_MAX || p->comb_index != UINT16_MAX) return Simple::No;
  switch (p->category) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return Simple::Keep;
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_ZS:
      return Simple::Drop;
    default:
      return Simple::No;
  }
}

// The stem straight from the characters when every one of them, and the
// one after the last kept, is simple; none otherwise.
std::optional<std::string> simple_stem(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    const Simple kind = simple(d.scalar);
    if (kind == Simple::No) return std::nullopt;
    if (kept == kStemChars) return out;
    if (kind == Simple::Keep) {
      if (d.scalar < 0x80) {
        out += ascii::to_lower(static_cast<char>(d.scalar));
      } else {
        out.append(text.substr(i, d.length));
      }
      ++kept;
    }
    i += d.length;
  }
  return out;
}

std::string normalize_stem_whole(std::string_view text) {
  const Patterns& p = patterns();
  // A command needs a backslash, a number a digit first.
  const std::string plain = text.find('\\') == std::string_view::npos ? std::string(text)
                                                                       : p.latex_command.replace_all(text, "");
  std::string_view rest = utf8::trim_start(plain);
  if (may_start_with_digit(rest))
    if (const auto m = p.item_start.find(rest)) rest.remove_prefix(m->end());
  if (auto stem = simple_stem(rest)) return std::move(*stem);
  const std::string normalized = dedup::normalize_for_dedup(rest);
  std::string out;
  std::size_t chars = 0;
  for (const regex::Match& m : p.alphanumeric.find_all(normalized)) {
    const std::string_view kept = utf8::cut_scalars(m.str(), kStemChars - chars);
    out.append(kept);
    chars += utf8::count_scalars(kept);
    if (chars >= kStemChars) break;
  }
  return out;
}

// A prefix that ends just before a CJK ideograph past `min_chars`: no LaTeX
// command runs across such a cut, and NFKC composes nothing across it (the
// ideograph is a starter that combines with nothing before it), so every
// step gives on the prefix what it gives on the start of the whole text.
std::string_view safe_prefix(std::string_view text, std::size_t min_chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (n >= min_chars && d.scalar >= 0x4E00 && d.scalar <= 0x9FFF) return text.substr(0, i);
    i += d.length;
    ++n;
  }
  return text;
}

}  // namespace

std::string normalize_stem(std::string_view text) {
  // Only the first 120 letters and digits are kept: a long item text is
  // normalised from a prefix, and whole only when the prefix holds too few.
  const std::string_view prefix = safe_prefix(text, 3 * kStemChars);
  if (prefix.size() < text.size()) {
    std::string out = normalize_stem_whole(prefix);
    if (utf8::count_scalars(out) >= kStemChars) return out;
  }
  return normalize_stem_whole(text);
}

std::optional<std::vector<InlineItem>> split_inline_items(std::string_view line) {
  struct Hit {
    std::uint32_t number;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Hit> hits;
  for (const regex::Match& m : patterns().inline_item.find_all(line)) {
    const auto number = parse_u32(m.str(1));
    if (!number) continue;
    if (m.str().ends_with('.') && m.end() < line.size() && line[m.end()] >= '0' && line[m.end()] <= '9') continue;
    hits.push_back({*number, m.begin(), m.end()});
  }
  if (hits.size() < 2 || hits.front().begin != 0) return std::nullopt;
  std::vector<InlineItem> out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const std::size_t to = i + 1 < hits.size() ? hits[i + 1].begin : line.size();
    const std::string_view text = utf8::trim(line.substr(hits[i].end, to - hits[i].end));
    if (text.empty() || longer_than(text, kInlineSegment) || (i > 0 && hits[i].number <= hits[i - 1].number))
      return std::nullopt;
    out.push_back({hits[i].number, text});
  }
  return out;
}

}  // namespace lorvix::import::answer_pairing
