// Answer sections printed apart from their questions (参考答案 at the end of
// a chapter or a book), read into an answer key without any model, and the
// pairing of the model's split results with the printed answers: each split
// result is matched to a numbered question of the source by its stem, and
// the printed answer is written into it or compared with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/import_model/candidate.hpp"
#include "app/import/text/split_result.hpp"

namespace lorvix::import::answer_pairing {

// The patterns, as the engine receives them; each line is tested on its own.
inline constexpr std::string_view ITEM_START = R"(^(\d{1,3})\s*([.．、])\s*)";
inline constexpr std::string_view INLINE_ITEM = R"((?:^|\s)(\d{1,3})\s*[.．、]\s*)";
inline constexpr std::string_view TOC_LEADER = R"(…|\.{3,}|·{3,}|(?:\s\d{1,3})$)";
inline constexpr std::string_view PURE_PAGE_NUMBER = R"(^(?:\d{1,4}|[IVXLivxl]{1,6}|-\s*\d{1,4}\s*-)$)";
inline constexpr std::string_view SUBSECTION_DUN = R"(^([一二三四五六七八九十]{1,3})\s*[、.．]\s*(.{0,30}题.{0,40})$)";
inline constexpr std::string_view SUBSECTION_PAREN = R"(^[（(]\s*([一二三四五六七八九十]{1,3})\s*[)）]\s*(.{0,60})$)";
inline constexpr std::string_view CHAPTER =
    R"(^第\s*([0-9０-９]{1,3}|[一二三四五六七八九十百]{1,4})\s*章(?:\s|$|[^节]))";
inline constexpr std::string_view ANSWER_HEADING =
    R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*[0-9０-９一二三四五六七八九十百]{1,4}\s*[章节]\s*)?)"
    R"((?:(?:课后|本章|章末|综合|单元|附录)?\s*(?:习题|练习题?|思考题|测试题|试题|试卷|复习题|作业题?)\s*)"
    R"([0-9０-９A-Za-z一二三四五六七八九十]{0,3}\s*)?(?:参考答案|答案)(?:与解析|及解析|与提示|及提示|解析|详解)?\s*[:：]?$)";
inline constexpr std::string_view QUESTION_HEADING =
    R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*\S{1,4}\s*[章节]\s*)?(?:课后|本章|章末|综合|单元)?)"
    R"((?:习题|练习题?|思考题|测试题|复习题|作业题?)\s*[0-9０-９A-Za-z一二三四五六七八九十]{0,3}$)";
inline constexpr std::string_view LATEX_COMMAND = R"(\\[A-Za-z]+\*?)";
inline constexpr std::string_view CHOICE_LETTERS = R"(^[A-Ha-h](?:\s*[、,，;；\s]?\s*[A-Ha-h])*$)";

// One text of the source and its index (0 for plain text; the page on the OCR path).
struct SourceText {
  std::string_view text;
  std::uint32_t source = 0;
};

// One non-empty trimmed line; views into the source text.
struct Line {
  std::string_view text;
  std::uint32_t source = 0;
};

struct BlockItem {
  std::string text;  // after the number, trimmed, continuation lines appended
  std::uint32_t number = 0;
  std::uint32_t source = 0;
};

enum class Area : std::uint8_t { None, Question, Answer };

// A run of numbered items in one area under one label.
struct Block {
  std::string label;  // "single", "fill", …, a subsection title, or empty
  std::vector<BlockItem> items;
  std::optional<std::uint32_t> chapter;
  std::uint64_t run = 0;
  std::optional<char32_t> delimiter;  // '.' or U'、', from the first item
  bool answer_area = false;
};

struct Scanner {
  std::vector<Block> blocks;
  std::optional<std::string> pending_label;  // the label of the next block
  std::optional<std::uint32_t> chapter;
  std::uint64_t run = 0;  // counts area switches and chapter changes
  Area area = Area::None;

  // Adds the item to the last block or to a new one; false when outside any
  // area, or when its delimiter differs from the open block's (then the line
  // is text of the item before).
  bool start_item(std::uint32_t number, char32_t delimiter, std::uint32_t source, std::string_view text);
};

struct KeyedAnswer {
  std::string text;
  std::string label;  // of the answer block
  std::optional<std::string> note;  // pairing remarks joined by "；"
  std::uint32_t answer_source = 0;
  std::uint32_t answer_number = 0;
};

struct QuestionEntry {
  std::string stem;  // normalize_stem of the item text
  std::optional<KeyedAnswer> answer;
  std::uint32_t question_source = 0;
};

struct AnswerEntry {
  std::string stem;
  std::uint32_t source = 0;
};

// Eleven counters; the JSON keys in this order.
struct AnswerPairingStats {
  std::uint64_t answer_items = 0;           // "answerItems": set by the caller that reports totals
  std::uint64_t keyed_answers = 0;          // "keyedAnswers": likewise
  std::uint64_t filled = 0;                 // "filled"
  std::uint64_t filled_objective = 0;       // "filledObjective"
  std::uint64_t agreed = 0;                 // "agreed"
  std::uint64_t conflicts = 0;              // "conflicts"
  std::uint64_t uncertain = 0;              // "uncertain"
  std::uint64_t answer_fragments = 0;       // "answerFragments"
  std::uint64_t no_answer_in_key = 0;       // "noAnswerInKey"
  std::uint64_t paired_objective_answered = 0;   // "pairedObjectiveAnswered"
  std::uint64_t paired_subjective_answered = 0;  // "pairedSubjectiveAnswered"

  bool operator==(const AnswerPairingStats&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AnswerPairingStats& s);

// What one pairing decided: at most one note line and one flag.
struct PairingOutcome {
  std::vector<std::string> notes;
  std::vector<Flag> flags;
  AnswerPairingStats stats;

  // Notes and flags onto the candidate built from the split result; the
  // stats with the two "paired…Answered" counters added.
  AnswerPairingStats attach_to(CandidateQuestion& candidate) &&;
};

// Entry indices already given to a split result: one set per structured
// text (per page group on the OCR path), shared by its calls of apply_in.
using UsedEntries = std::set<std::size_t>;

struct QuestionMatch {
  enum class Kind : std::uint8_t { None, Match, Ambiguous };
  Kind kind = Kind::None;
  std::size_t entry = 0;  // the best entry (Match and Ambiguous)
};

struct AnswerKey {
  std::vector<QuestionEntry> entries;   // every question-area item, blocks in order
  std::vector<AnswerEntry> answer_items;  // every answer-area item
  std::set<std::uint32_t> answer_sources;
  std::uint64_t keyed = 0;  // entries holding an answer
  bool multi_source = false;

  // One scan of the lines with a fixed number of pattern tests each; never fails.
  static AnswerKey build(std::span<const SourceText> sources);

  // The numbered question a stem is among the entries whose source lies in [lo, hi].
  QuestionMatch find_question(std::string_view stem, std::uint32_t lo, std::uint32_t hi) const;

  // Pairs one split result, changing at most its answer or solution; the
  // plain-text path passes source 0 and range 0–0. Never fails.
  PairingOutcome apply_in(UsedEntries& used, ocr::ai_split::SplitResult& split, std::uint32_t source,
                          std::uint32_t range_start, std::uint32_t range_end) const;
};

// Decimal (full-width digits too, optional "+") or Chinese numerals with 十
// and 百: 十二 12, 一百零五 105, １２ 12; 两 and 千 are no numbers.
std::optional<std::uint32_t> parse_chinese_number(std::string_view text);

// Without LaTeX commands and the leading question number, normalised for
// near-duplicate comparison, letters and numbers only, at most 120 of them.
std::string normalize_stem(std::string_view text);

struct InlineItem {
  std::uint32_t number = 0;
  std::string_view text;
};

// "1.A 2.C 3.B" as its items: at least two, the first at the line start,
// each text non-empty and at most 24 characters, numbers rising; none otherwise.
std::optional<std::vector<InlineItem>> split_inline_items(std::string_view line);

// The Dice coefficient of the character bigrams of both stems cut to the
// shorter one's length; for five characters or fewer, 1 for a prefix, else 0.
double similarity(std::string_view a, std::string_view b);
// Every ASCII letter upper-cased, sorted, each once.
std::vector<std::string> choice_letters(std::string_view text);
// The normalised labels of the choices marked correct.
std::vector<std::string> existing_objective(const ocr::ai_split::SplitResult& split);
// The first 40 characters, and "…" when there were more.
std::string preview(std::string_view text);
// A flag of severity "warn".
Flag flag(std::string_view code, std::string reason);

}  // namespace lorvix::import::answer_pairing
