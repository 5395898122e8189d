// The answer key: one pass over the source lines that tracks question and
// answer areas, opens numbered blocks under their subsection labels, and then
// pairs every answer block with the question block it belongs to.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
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
using regex::Subject;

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

// \d is any decimal digit: none of the CJK ideographs, the CJK symbols and
// punctuation, or the full-width forms other than the digits is one, in any
// version of Unicode.
bool may_be_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return !((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) ||
           (c >= 0xFF1A && c <= 0xFFEF));
}

bool may_start_with_digit(std::string_view line) { return !line.empty() && may_be_digit(utf8::decode(line, 0).scalar); }

// The start of the last character (a stray continuation byte counts as one).
std::size_t last_start(std::string_view text) {
  std::size_t i = text.size() - 1;
  while (i > 0 && text.size() - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

char32_t last_scalar(std::string_view text) { return text.empty() ? 0 : utf8::decode(text, last_start(text)).scalar; }

// The tests on a line's first character take it decoded once.
// A page number is "-" and more, or at most four digits or six Roman numeral letters.
bool may_be_page_number(char32_t first, std::size_t chars) {
  if (first == '-') return true;
  return chars <= 6 &&
         (may_be_digit(first) || (first < 0x80 && std::string_view("IVXLivxl").find(static_cast<char>(first)) != std::string_view::npos));
}

bool may_be_answer_heading(std::string_view line) { return contains(line, "答案"); }

// The heading's closing characters, [0-9０-９A-Za-z一二三四五六七八九十].
bool closes_heading(char32_t c) {
  static constexpr std::u32string_view kNumerals = U"一二三四五六七八九十";
  return (c >= '0' && c <= '9') || (c >= U'０' && c <= U'９') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         kNumerals.find(c) != std::u32string_view::npos;
}

// A question heading ends in its keyword (习题, 练习, 思考题, 测试题, 复习题,
// 作业, each ends in 题, 练习 or 作业), white space and at most three
// closing characters; none of the keyword's last characters is white space
// or closes the heading. White space here is \s and more.
bool may_be_question_heading(std::string_view line) {
  for (int k = 0; k < 3 && !line.empty() && closes_heading(last_scalar(line)); ++k)
    line = line.substr(0, last_start(line));
  while (!line.empty() && (utf8::is_white_space(last_scalar(line)) || last_scalar(line) == 0x180E))
    line = line.substr(0, last_start(line));
  return line.ends_with("题") || line.ends_with("练习") || line.ends_with("作业");
}

bool is_chinese_numeral(char32_t c) { return std::u32string_view(U"一二三四五六七八九十").find(c) != std::u32string_view::npos; }

bool may_be_dun_subsection(char32_t first) { return is_chinese_numeral(first); }

// A bracketed subsection title: （ or (, white space (\s and more), then a numeral.
bool may_be_paren_subsection(std::string_view line, char32_t first) {
  if (first != U'（' && first != U'(') return false;
  for (std::size_t i = first == U'(' ? 1 : 3; i < line.size();) {
    const utf8::Decoded d = utf8::decode(line, i);
    if (!utf8::is_white_space(d.scalar) && d.scalar != 0x180E) return is_chinese_numeral(d.scalar);
    i += d.length;
  }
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
  char32_t first = 0;
  Subject kind = Subject::check;  // valid for a well-formed line
  bool toc = false;  // found only where it is read
  bool question_heading = false;
  bool repeated = false;
};

// A leader is an ellipsis, three dots or three middle dots, or a number last.
bool may_be_toc(std::string_view line) {
  return contains(line, "…") || contains(line, "...") || contains(line, "···") || may_be_digit(last_scalar(line));
}

// What the pre-pass needs of a line first: its first character, its
// characters counted up to the cap, and whether it is well-formed.
// Well-formed lines, nearly all, are counted by their lead bytes, which the
// compiler does many at a time.
LineFacts line_facts(std::string_view text) {
  LineFacts f;
  f.first = utf8::decode(text, 0).scalar;
  if (utf8::is_valid(text)) {
    f.kind = Subject::valid;
    std::size_t leads = 0;
    for (const char c : text) leads += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    f.chars = std::min(leads, kSubsectionLine + 1);
  } else {
    for (std::size_t i = 0; i < text.size() && f.chars <= kSubsectionLine; ++f.chars) i += utf8::decode(text, i).length;
  }
  return f;
}

// Below with the stem rules; `kind` says whether the text is valid UTF-8.
std::string stem_of(std::string_view text, Subject kind);
std::optional<std::vector<InlineItem>> inline_items_of(std::string_view line, Subject kind);

class Scan {
 public:
  // Running heads need three sources at least.
  Scan(const std::vector<Line>& lines, bool could_repeat, AnswerKey& key) : lines_(lines), key_(key) {
    const Patterns& p = patterns();
    RepeatedLines repeated;
    facts_.reserve(lines.size());
    for (const Line& l : lines) {
      LineFacts f = line_facts(l.text);
      if (f.kind != Subject::valid) all_valid_ = false;
      // The leader matters to lines short enough for a subsection title and to headings.
      const bool heading = may_be_question_heading(l.text);
      if (f.chars <= kSubsectionLine || heading)
        f.toc = may_be_toc(l.text) && p.toc_leader.is_match(l.text, 0, f.kind);
      f.question_heading = !f.toc && heading && p.question_heading.is_match(l.text, 0, f.kind);
      if (could_repeat && f.chars <= kRepeatedLine) repeated.add(l.text, l.source);
      has_question_headings_ = has_question_headings_ || f.question_heading;
      facts_.push_back(f);
    }
    for (std::size_t i = 0; could_repeat && i < lines.size(); ++i)
      facts_[i].repeated = facts_[i].chars <= kRepeatedLine && repeated.contains(lines[i].text);
  }

  // Whether every line is well-formed, and so every item text.
  bool all_valid() const { return all_valid_; }

  Scanner run() {
    for (std::size_t i = 0; i < lines_.size(); ++i) step(lines_[i], facts_[i]);
    return std::move(scanner_);
  }

 private:
  void step(const Line& line, const LineFacts& f) {
    const Patterns& p = patterns();
    const bool long_line = f.chars > kLongLine;
    if (scanner_.area == Area::Answer) answer_source(line.source);
    if (!long_line && !f.toc) {
      if (may_be_answer_heading(line.text) && p.answer_heading.is_match(line.text, 0, f.kind) &&
          !(may_be_digit(f.first) && p.item_start.is_match(line.text, 0, f.kind))) {
        switch_area(Area::Answer, line, f);
        return;
      }
      if (f.question_heading) {
        switch_area(Area::Question, line, f);
        return;
      }
      if (!f.repeated && f.first == U'第') {
        if (const auto m = p.chapter.find(line.text, 0, f.kind)) {
          const auto n = parse_chinese_number(m->str(1));
          if (n && n != scanner_.chapter) change_chapter(*n);
          return;
        }
      }
    }
    items(line, f);
  }

  void switch_area(Area kind, const Line& line, const LineFacts& f) {
    if (!(scanner_.area == kind && f.repeated)) open_area(kind);
    if (kind != Area::Answer) return;
    answer_source(line.source);
    if (f.first != U'第') return;
    if (const auto m = patterns().chapter.find(line.text, 0, f.kind))
      if (const auto n = parse_chinese_number(m->str(1))) scanner_.chapter = n;
  }

  // Lines of one source come together: the set takes each source once.
  void answer_source(std::uint32_t source) {
    if (last_answer_source_ == source) return;
    key_.answer_sources.insert(source);
    last_answer_source_ = source;
  }

  void open_area(Area kind) {
    scanner_.run += 1;
    scanner_.area = kind;
    scanner_.pending_label = std::string();
  }

  void change_chapter(std::uint32_t n) {
    // The highest chapter of a question block so far, over the blocks opened since the last call.
    for (; seen_blocks_ < scanner_.blocks.size(); ++seen_blocks_) {
      const Block& b = scanner_.blocks[seen_blocks_];
      if (!b.answer_area && b.chapter) max_q_ = std::max(max_q_.value_or(0), *b.chapter);
    }
    const std::optional<std::uint32_t> max_q = max_q_;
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
      if (may_be_paren_subsection(line.text, f.first)) m = p.subsection_paren.find(line.text, 0, f.kind);
      if (!m && may_be_dun_subsection(f.first)) m = p.subsection_dun.find(line.text, 0, f.kind);
      if (m) {
        std::string_view title = m->str(2);
        title = title.substr(0, std::min(title.find("（"), title.find('(')));
        scanner_.pending_label = label_for_title(utf8::trim(title));
        return;
      }
    }
    if (f.repeated || (may_be_page_number(f.first, f.chars) && p.pure_page_number.is_match(line.text, 0, f.kind))) return;
    // Lines are trimmed, so the first inline item and any item start begin with a digit.
    if (!may_be_digit(f.first)) {
      continuation(line.text);
      return;
    }
    if (scanner_.area == Area::Answer) {
      if (const auto inline_items = inline_items_of(line.text, f.kind)) {
        for (const InlineItem& item : *inline_items) scanner_.start_item(item.number, U'.', line.source, item.text);
        return;
      }
    }
    if (const auto m = p.item_start.find(line.text, 0, f.kind)) {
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
  bool all_valid_ = true;
  bool has_question_headings_ = false;
  Scanner scanner_;
  std::size_t seen_blocks_ = 0;
  std::optional<std::uint32_t> last_answer_source_;
  std::optional<std::uint32_t> max_q_;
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

// The question blocks one answer block may pair with, in block order:
// the first one left after a floor is found without walking the ones paired
// before it (each list skips its paired blocks like a disjoint-set forest).
class Candidates {
 public:
  void add(std::size_t block) {
    next_.back() = blocks_.size();  // the new block, not taken
    blocks_.push_back(block);
    next_.push_back(blocks_.size());  // the end
  }
  // The first block after `floor` (all without one) and before `limit` not yet taken.
  std::optional<std::size_t> first(std::optional<std::size_t> floor, std::size_t limit) {
    const auto from = floor ? std::upper_bound(blocks_.begin(), blocks_.end(), *floor) : blocks_.begin();
    const std::size_t p = root(static_cast<std::size_t>(from - blocks_.begin()));
    if (p < blocks_.size() && blocks_[p] < limit) return blocks_[p];
    return std::nullopt;
  }
  void take(std::size_t block) {
    const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), block);
    if (it == blocks_.end() || *it != block) return;
    const std::size_t p = static_cast<std::size_t>(it - blocks_.begin());
    next_[p] = p + 1;
  }

 private:
  std::size_t root(std::size_t p) {
    while (next_[p] != p) {
      next_[p] = next_[next_[p]];
      p = next_[p];
    }
    return p;
  }
  std::vector<std::size_t> blocks_;
  std::vector<std::size_t> next_{0};  // next_[p] == p while blocks_[p] is not taken, and for the end
};

// The first item of the block with the number, or none.
const BlockItem* item_numbered(const Block& b, std::uint32_t number) {
  const auto it = std::find_if(b.items.begin(), b.items.end(), [&](const BlockItem& i) { return i.number == number; });
  return it == b.items.end() ? nullptr : &*it;
}

void pair_blocks(const std::vector<Block>& blocks, const std::vector<std::size_t>& first_entry, AnswerKey& key) {
  // Question blocks with items by label, and by label and chapter; every
  // question block counted by label and chapter.
  std::map<std::string_view, Candidates> by_label;
  std::map<std::pair<std::string_view, std::uint32_t>, Candidates> by_chapter;
  std::map<std::pair<std::string_view, std::uint32_t>, std::size_t> chapter_blocks;
  for (std::size_t qi = 0; qi < blocks.size(); ++qi) {
    const Block& q = blocks[qi];
    if (q.answer_area) continue;
    if (q.chapter) ++chapter_blocks[{q.label, *q.chapter}];
    if (q.items.empty()) continue;
    by_label[q.label].add(qi);
    if (q.chapter) by_chapter[{q.label, *q.chapter}].add(qi);
  }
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
    std::optional<std::size_t> chosen;
    if (a.chapter)
      if (const auto it = by_chapter.find({a.label, *a.chapter}); it != by_chapter.end())
        chosen = it->second.first(floor, ai);
    const auto label = by_label.find(a.label);
    if (!chosen && label != by_label.end()) chosen = label->second.first(floor, ai);
    if (!chosen) continue;
    const Block& q = blocks[*chosen];
    label->second.take(*chosen);
    if (q.chapter) by_chapter.find({q.label, *q.chapter})->second.take(*chosen);
    highest_paired = std::max(highest_paired.value_or(0), *chosen);

    std::vector<std::string> notes;
    if (a.chapter && q.chapter && q.chapter != a.chapter) {
      // Another question block under the label has the answer's chapter (q has not).
      const auto other = chapter_blocks.find({a.label, *a.chapter});
      if (other != chapter_blocks.end() && other->second > 0)
        notes.push_back(fmt::format("答案区第 {} 章与题目第 {} 章不一致", *a.chapter, *q.chapter));
    }
    if (largest_number(a) > largest_number(q)) notes.emplace_back("答案题号超出该组题目数量");
    if (a.label.empty()) notes.emplace_back("答案区未标注题型小节");
    std::optional<std::string> note;
    if (!notes.empty()) note = fmt::format("{}", fmt::join(notes, "；"));

    for (const BlockItem& item : a.items) {
      const BlockItem* it = item_numbered(q, item.number);
      if (it == nullptr) continue;
      QuestionEntry& entry = key.entries[first_entry[*chosen] + static_cast<std::size_t>(it - q.items.data())];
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
  Scan scan(lines, sources.size() > 2, key);
  const Subject kind = scan.all_valid() ? Subject::valid : Subject::check;
  const Scanner scanner = scan.run();
  std::vector<std::size_t> first_entry(scanner.blocks.size(), 0);
  for (std::size_t b = 0; b < scanner.blocks.size(); ++b) {
    const Block& block = scanner.blocks[b];
    if (block.answer_area) {
      for (const BlockItem& item : block.items) key.answer_items.push_back({stem_of(item.text, kind), item.source});
    } else {
      first_entry[b] = key.entries.size();
      for (const BlockItem& item : block.items)
        key.entries.push_back({.stem = stem_of(item.text, kind), .answer = std::nullopt, .question_source = item.source});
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

// The letters and numbers of normalize_for_dedup of valid text, ASCII
// lower-cased, stopping after the piece that brings the 120th: a piece of
// simple characters is read as it stands, any other goes through the
// normalisation on its own.
std::string stem_by_pieces(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), 3 * kStemChars + 8));
  std::size_t kept = 0;
  std::size_t piece = 0, piece_out = 0, piece_kept = 0;
  bool simple_piece = true;
  const auto finish = [&](std::size_t end) {
    out.resize(piece_out);
    kept = piece_kept;
    const std::string normalized = dedup::normalize_for_dedup(text.substr(piece, end - piece));
    for (const regex::Match& m : patterns().alphanumeric.find_all(normalized, Subject::valid)) {
      out.append(m.str());
      kept += utf8::count_scalars(m.str());
    }
    simple_piece = true;
  };
  // A new piece at `i`: the one before is done.
  const auto next_piece = [&](std::size_t i) {
    if (!simple_piece) finish(i);
    piece = i;
    piece_out = out.size();
    piece_kept = kept;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {  // ASCII starts a piece and is simple
      next_piece(i);
      if (kept >= kStemChars) break;
      if (ascii::is_alnum(lead)) {
        out += ascii::to_lower(static_cast<char>(lead));
        ++kept;
      }
      ++i;
      continue;
    }
    // A CJK ideograph (U+4E00 to U+9FFF: E4 B8–BF or E5–E9, in valid text)
    // starts a piece and is kept.
    if ((lead >= 0xE5 && lead <= 0xE9) || (lead == 0xE4 && static_cast<unsigned char>(text[i + 1]) >= 0xB8)) {
      if (i > piece) {
        next_piece(i);
        if (kept >= kStemChars) break;
      }
      out.append(text.data() + i, 3);
      ++kept;
      i += 3;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (i > piece && dedup::starts_normal_piece(d.scalar)) {
      next_piece(i);
      if (kept >= kStemChars) break;
    }
    if (simple_piece) {
      switch (simple(d.scalar)) {
        case Simple::Keep:
          out.append(text.substr(i, d.length));
          ++kept;
          break;
        case Simple::Drop:
          break;
        case Simple::No:
          simple_piece = false;
          break;
      }
    }
    i += d.length;
  }
  if (!simple_piece) finish(text.size());
  if (kept > kStemChars) out.resize(utf8::cut_scalars(out, kStemChars).size());
  return out;
}

// `kind` says whether the text is valid UTF-8.
std::string normalize_stem_whole(std::string_view text, Subject kind) {
  const Patterns& p = patterns();
  // A command needs a backslash, a number a digit first.
  std::string without_commands;
  std::string_view plain = text;
  if (text.find('\\') != std::string_view::npos) {
    std::size_t last = 0;
    for (const regex::Match& m : p.latex_command.find_all(text, kind)) {
      without_commands.append(text.substr(last, m.begin() - last));
      last = m.end();
    }
    without_commands.append(text.substr(last));
    plain = without_commands;
  }
  std::string_view rest = utf8::trim_start(plain);
  if (may_start_with_digit(rest))
    if (const auto m = p.item_start.find(rest, 0, kind)) rest.remove_prefix(m->end());
  if (kind == Subject::valid) return stem_by_pieces(rest);
  // Ill-formed text: the normalisation repairs it first, and no pattern has matched it.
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
  if (text.size() <= min_chars) return text;  // no more characters than bytes
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (n >= min_chars && d.scalar >= 0x4E00 && d.scalar <= 0x9FFF) return text.substr(0, i);
    i += d.length;
    ++n;
  }
  return text;
}

std::string stem_of(std::string_view text, Subject kind) {
  // Only the first 120 letters and digits are kept: a long item text with
  // commands loses them from a prefix, and whole only when the prefix holds
  // too few. Without commands the pieces stop by themselves.
  if (kind == Subject::valid && text.find('\\') == std::string_view::npos) return normalize_stem_whole(text, kind);
  const std::string_view prefix = safe_prefix(text, 3 * kStemChars);
  if (prefix.size() < text.size()) {
    std::string out = normalize_stem_whole(prefix, kind);
    if (utf8::count_scalars(out) >= kStemChars) return out;
  }
  return normalize_stem_whole(text, kind);
}

std::optional<std::vector<InlineItem>> inline_items_of(std::string_view line, Subject kind) {
  struct Hit {
    std::uint32_t number;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Hit> hits;
  for (const regex::Match& m : patterns().inline_item.find_all(line, kind)) {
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

}  // namespace

std::string normalize_stem(std::string_view text) {
  return stem_of(text, utf8::is_valid(text) ? Subject::valid : Subject::check);
}

std::optional<std::vector<InlineItem>> split_inline_items(std::string_view line) {
  return inline_items_of(line, Subject::check);
}

}  // namespace lorvix::import::answer_pairing
