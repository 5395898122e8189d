// The answer key: one pass over the source lines that tracks question and
// answer areas, opens numbered blocks under their subsection labels, and then
// pairs every answer block with the question block it belongs to.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "app/import/text/answer_pairing.hpp"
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
  explicit RepeatedLines(const std::vector<Line>& lines) {
    for (const Line& l : lines) {
      if (longer_than(l.text, kRepeatedLine)) continue;
      auto& sources = seen_[l.text];
      if (sources.size() < 3 && std::find(sources.begin(), sources.end(), l.source) == sources.end())
        sources.push_back(l.source);
    }
  }
  bool contains(std::string_view text) const {
    const auto it = seen_.find(text);
    return it != seen_.end() && it->second.size() > 2;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> seen_;  // at most three sources each
};

class Scan {
 public:
  Scan(const std::vector<Line>& lines, AnswerKey& key) : lines_(lines), repeated_(lines), key_(key) {
    const Patterns& p = patterns();
    has_question_headings_ = std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
      return !p.toc_leader.is_match(l.text) && p.question_heading.is_match(l.text);
    });
  }

  Scanner run() {
    for (const Line& line : lines_) step(line);
    return std::move(scanner_);
  }

 private:
  void step(const Line& line) {
    const Patterns& p = patterns();
    const bool long_line = longer_than(line.text, kLongLine);
    const bool toc = p.toc_leader.is_match(line.text);
    const bool repeated = repeated_.contains(line.text);
    if (scanner_.area == Area::Answer) key_.answer_sources.insert(line.source);
    if (!long_line && !toc) {
      if (!p.item_start.is_match(line.text) && p.answer_heading.is_match(line.text)) {
        switch_area(Area::Answer, line, repeated);
        return;
      }
      if (p.question_heading.is_match(line.text)) {
        switch_area(Area::Question, line, repeated);
        return;
      }
      if (!repeated) {
        if (const auto m = p.chapter.find(line.text)) {
          const auto n = parse_chinese_number(m->str(1));
          if (n && n != scanner_.chapter) change_chapter(*n);
          return;
        }
      }
    }
    items(line, toc, repeated);
  }

  void switch_area(Area kind, const Line& line, bool repeated) {
    if (!(scanner_.area == kind && repeated)) open_area(kind);
    if (kind != Area::Answer) return;
    key_.answer_sources.insert(line.source);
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

  void items(const Line& line, bool toc, bool repeated) {
    const Patterns& p = patterns();
    if (scanner_.area != Area::None && !toc && !longer_than(line.text, kSubsectionLine)) {
      auto m = p.subsection_paren.find(line.text);
      if (!m) m = p.subsection_dun.find(line.text);
      if (m) {
        std::string_view title = m->str(2);
        title = title.substr(0, std::min(title.find("（"), title.find('(')));
        scanner_.pending_label = label_for_title(utf8::trim(title));
        return;
      }
    }
    if (repeated || p.pure_page_number.is_match(line.text)) return;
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
  RepeatedLines repeated_;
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
  const Scanner scanner = Scan(lines, key).run();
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

std::string normalize_stem(std::string_view text) {
  const Patterns& p = patterns();
  const std::string plain = p.latex_command.replace_all(text, "");
  std::string_view rest = utf8::trim_start(plain);
  if (const auto m = p.item_start.find(rest)) rest.remove_prefix(m->end());
  const std::string normalized = dedup::normalize_for_dedup(rest);
  std::string out;
  std::size_t chars = 0;
  for (const regex::Match& m : p.alphanumeric.find_all(normalized)) {
    const std::string_view run = m.str();
    const std::string_view kept = utf8::cut_scalars(run, kStemChars - chars);
    out.append(kept);
    chars += utf8::count_scalars(kept);
    if (chars >= kStemChars) break;
  }
  return out;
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
