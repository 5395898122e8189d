// Pairing of split results with the answer key. Whenever the answer cannot
// be written with confidence the split result is left as it was and the case
// is reported only through a flag and a counter.
#include "app/import/text/answer_pairing.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/import/text/candidate.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::import::answer_pairing {

namespace {

using ocr::ai_split::SplitResult;

// Lowest similarity at which two stems count as the same question; the comparison is inclusive.
// apply_in uses the same bar to spot a split that resembles an answer item.
constexpr double kMatchThreshold = 0.55;
// A weaker match closer than this to the best score is a rival. With a best of 0.90, a match at
// 0.84 is one and a match at 0.80 is not.
constexpr double kCloseRival = 0.08;
// Up to this many scalars, stems are too short for pair counting, so similarity falls back to
// comparing their beginnings exactly.
constexpr std::size_t kShortStem = 5;
constexpr std::size_t kPreviewChars = 40;

// The pattern is compiled on the first call and kept for the life of the program, so later answers
// only pay for the match.
const regex::Regex& choice_letters_re() {
  static const auto re = regex::Regex::must(CHOICE_LETTERS, "选项字母正则必须有效");
  return re;
}

// Unpacks UTF-8 so that lengths and pairs count characters. A Chinese character takes three or
// more bytes, which would distort both if bytes were compared.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// Chosen once per split in apply_in. It decides how answers are normalised for comparison and
// where they go: Subjective text goes into the solution, the other three into the answer.
enum class Kind { Choice, Judge, Fill, Subjective };

// Sources count from zero and are shown as pages from one, so source 0 reads as page 1. Widening
// to 64 bits first keeps the increment from wrapping.
std::string where_text(const KeyedAnswer& a) {
  return fmt::format("答案区第 {} 页第 {} 题", std::uint64_t(a.answer_source) + 1, a.answer_number);
}

// The printed answer in the form it is compared in; none when it does not fit
// the question's kind or choices.
std::optional<std::string> key_value(Kind kind, std::string_view first_line, const SplitResult& split) {
  switch (kind) {
    case Kind::Choice: {
      std::string_view t = utf8::trim(first_line);
      // Repeats until neither mark is left, because one pass tries them in a fixed order. "A。."
      // loses only the dot in the first pass and needs a second one to become "A".
      for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view tail : {"。", "."}) {
          if (t.ends_with(tail)) {
            t.remove_suffix(tail.size());
            cut = true;
          }
        }
      }
      if (!choice_letters_re().is_match(t)) return std::nullopt;
      std::string out;
      // Letters arrive sorted and without repeats, so a printed "BA" becomes "AB" and can be
      // compared directly with own_value's result.
      for (const std::string& letter : choice_letters(t)) {
        const bool found = std::any_of(split.choices.begin(), split.choices.end(), [&](const auto& c) {
          return candidate::normalize_label(c.label) == letter;
        });
        // One letter without a matching choice rejects the whole answer. "AE" on a question with
        // choices A to D gives none, not "A".
        if (!found) return std::nullopt;
        out += letter;
      }
      return out;
    }
    case Kind::Judge: {
      const auto judged = candidate::normalize_judge_answer(first_line);
      if (!judged) return std::nullopt;
      return std::string(*judged ? "true" : "false");
    }
    case Kind::Fill:
      return joined(candidate::answer_tokens(candidate::strip_answer_prefix(utf8::trim(first_line))), " ");
    case Kind::Subjective: break;
  }
  return std::nullopt;
}

// The split result's own objective answer in the same form.
std::optional<std::string> own_value(Kind kind, std::string_view own, const SplitResult& split) {
  switch (kind) {
    case Kind::Choice: {
      std::vector<std::string> letters = choice_letters(joined(candidate::answer_tokens(candidate::strip_answer_prefix(own)), ""));
      // When the answer text holds no letters, the choices marked correct stand in for it, so a
      // split that only marks its choices can still agree or conflict with the key.
      if (letters.empty()) letters = choice_letters(joined(existing_objective(split), ""));
      if (letters.empty()) return std::nullopt;
      return joined(letters, "");
    }
    case Kind::Judge: {
      const auto judged = candidate::normalize_judge_answer(own);
      if (!judged) return std::nullopt;
      return std::string(*judged ? "true" : "false");
    }
    case Kind::Fill: {
      const auto tokens = candidate::answer_tokens(candidate::strip_answer_prefix(own));
      if (tokens.empty()) return std::nullopt;
      return joined(tokens, " ");
    }
    case Kind::Subjective: break;
  }
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AnswerPairingStats& s) {
  j = nlohmann::ordered_json::object();
  j["answerItems"] = s.answer_items;
  j["keyedAnswers"] = s.keyed_answers;
  j["filled"] = s.filled;
  j["filledObjective"] = s.filled_objective;
  j["agreed"] = s.agreed;
  j["conflicts"] = s.conflicts;
  j["uncertain"] = s.uncertain;
  j["answerFragments"] = s.answer_fragments;
  j["noAnswerInKey"] = s.no_answer_in_key;
  j["pairedObjectiveAnswered"] = s.paired_objective_answered;
  j["pairedSubjectiveAnswered"] = s.paired_subjective_answered;
}

// Both stems are cut to the shorter length, so a truncated stem can still match its full form. The
// score is the share of adjacent character pairs in common: "abcdef" and "abcdeg" share 4 of 5
// pairs, giving 8/10 = 0.8. An empty stem matches nothing.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  const std::vector<char32_t> x = scalars(a), y = scalars(b);
  const std::size_t m = std::min(x.size(), y.size());
  if (m <= kShortStem) return std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m), y.begin()) ? 1 : 0;
  const auto bigrams = [m](const std::vector<char32_t>& s) {
    std::vector<std::uint64_t> out;
    out.reserve(m - 1);
    // Packs two neighbouring scalars into one integer, the first in the high half, so "ab" and
    // "ba" stay different.
    for (std::size_t i = 0; i + 1 < m; ++i) out.push_back(std::uint64_t(s[i]) << 32 | s[i + 1]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The multiset intersection counts what removing matched pairs one by one counts.
  const std::size_t matches = dedup::common_count(bigrams(x), bigrams(y));
  return 2.0 * static_cast<double>(matches) / static_cast<double>(2 * m - 2);
}

// Reads bytes, which works on UTF-8 because multibyte characters contain no ASCII bytes; Chinese
// text and full-width letters are skipped. "b, a, B" gives A and B.
std::vector<std::string> choice_letters(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') out.emplace_back(1, c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> existing_objective(const SplitResult& split) {
  std::vector<std::string> out;
  for (const auto& c : split.choices)
    if (c.is_correct) out.push_back(candidate::normalize_label(c.label));
  return out;
}

std::string preview(std::string_view text) {
  // Cuts by scalars, so no character is split in half. The ellipsis appears only if something was
  // dropped: 45 characters become 40 plus the mark.
  const std::string_view head = utf8::cut_scalars(text, kPreviewChars);
  std::string out(head);
  if (head.size() < text.size()) out += "…";
  return out;
}

Flag flag(std::string_view code, std::string reason) {
  return Flag{.code = std::string(code), .reason = std::move(reason), .severity = "warn"};
}

QuestionMatch AnswerKey::find_question(std::string_view stem, std::uint32_t lo, std::uint32_t hi) const {
  struct Scored {
    std::size_t entry;
    double score;
  };
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Both bounds are inclusive and refer to where the question was printed, not its answer.
    if (entries[i].question_source < lo || entries[i].question_source > hi) continue;
    const double score = similarity(stem, entries[i].stem);
    if (score >= kMatchThreshold) kept.push_back({i, score});
  }
  if (kept.empty()) return {};
  // A stable sort lets the earlier entry win when scores are equal, so the result does not vary
  // between runs.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  const Scored best = kept.front();
  const auto& best_answer = entries[best.entry].answer;
  for (std::size_t r = 1; r < kept.size(); ++r) {
    if (best.score - kept[r].score >= kCloseRival) continue;
    const auto& rival = entries[kept[r].entry].answer;
    // A close rival only matters if choosing it would change the outcome: one side has no answer,
    // or the texts differ. Similar stems sharing the answer "A" still give a plain match.
    const bool conflict = best_answer.has_value() != rival.has_value() ||
                          (best_answer && rival && best_answer->text != rival->text);
    if (conflict) return {QuestionMatch::Kind::Ambiguous, best.entry};
  }
  return {QuestionMatch::Kind::Match, best.entry};
}

PairingOutcome AnswerKey::apply_in(UsedEntries& used, SplitResult& split, std::uint32_t source,
                                   std::uint32_t range_start, std::uint32_t range_end) const {
  PairingOutcome out;
  // Without answer items there is nothing to pair with, so the split passes through with no flags
  // and no counts.
  if (answer_items.empty()) return out;
  const std::uint32_t low = std::min(source, range_start);
  // Widens the range by two sources on each side, stopping at the limits of the type: source 5
  // with range 4 to 7 searches 2 to 9. Unsigned wraparound here would put the bounds in the wrong
  // order and exclude nearly all entries.
  const std::uint32_t lo = low > 2 ? low - 2 : 0;
  const std::uint32_t high = std::max(source, range_end);
  const std::uint32_t hi = high > std::numeric_limits<std::uint32_t>::max() - 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                               : high + 2;
  const std::string stem = normalize_stem(split.question);
  const QuestionMatch found = find_question(stem, lo, hi);

  if (found.kind == QuestionMatch::Kind::None) {
    // A split that matches no question may itself be a piece of the answer area. This is tested
    // only when its own source holds answers. Short items are left out because a one-character
    // item would score 1 against any stem starting with that character.
    if (multi_source && answer_sources.contains(source)) {
      double best = 0;
      for (const AnswerEntry& item : answer_items)
        if (item.source >= lo && item.source <= hi && utf8::count_scalars(item.stem) > kShortStem)
          best = std::max(best, similarity(stem, item.stem));
      if (best >= kMatchThreshold) {
        out.flags.push_back(flag("ANSWER_SECTION_FRAGMENT",
                                 "这段内容位于答案区，且与答案条目高度相似，疑似把答案误切成了题目；确认后可丢弃。"));
        ++out.stats.answer_fragments;
      }
    }
    return out;
  }
  const QuestionEntry& entry = entries[found.entry];
  // Must come before the ambiguity check, since both later messages read the answer. An ambiguous
  // match whose best entry has no answer is therefore counted here, without a flag.
  if (!entry.answer) {
    ++out.stats.no_answer_in_key;
    return out;
  }
  const KeyedAnswer& keyed = *entry.answer;
  if (found.kind == QuestionMatch::Kind::Ambiguous) {
    out.flags.push_back(flag("ANSWER_PAIRING_UNCERTAIN",
                             fmt::format("附近有多道相似题干，未自动写入答案区第 {} 页第 {} 题的答案「{}」，请人工核对。",
                                         std::uint64_t(keyed.answer_source) + 1, keyed.answer_number,
                                         preview(keyed.text))));
    ++out.stats.uncertain;
    return out;
  }
  // The set carries over between calls and gives each entry to one split. The entry is claimed
  // before the answer is checked or written, so it stays claimed even if that answer turns out not
  // to fit.
  if (!used.insert(found.entry).second) {
    out.flags.push_back(flag("ANSWER_PAIRING_UNCERTAIN",
                             fmt::format("原文第 {} 题已配给同批另一道候选，未重复写入答案「{}」；可能是重复切题，请人工核对。",
                                         keyed.answer_number, preview(keyed.text))));
    ++out.stats.uncertain;
    return out;
  }

  const std::string_view type = split.type ? std::string_view(*split.type) : std::string_view();
  // The order decides mixed cases: choices outrank the type and the label, and judge is tested
  // before fill. A split typed as fill under a "judge" label is handled as Judge.
  const Kind kind = !split.choices.empty()                                           ? Kind::Choice
                    : candidate::is_judge_type(type) || keyed.label == "judge" ? Kind::Judge
                    : candidate::is_fill_type(type) || keyed.label == "fill"   ? Kind::Fill
                                                                                    : Kind::Subjective;
  // Objective answers use only the first line, so an explanation below it does not disturb the
  // comparison: "A\n解析" yields "A". Subjective answers keep the full text.
  std::string_view first_line = std::string_view(keyed.text).substr(0, keyed.text.find('\n'));
  if (keyed.text.find('\n') != std::string::npos && first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::optional<std::string> key = key_value(kind, first_line, split);
  const std::string own(utf8::trim(split.answer));
  const std::string where = where_text(keyed);
  const bool any_marked = std::any_of(split.choices.begin(), split.choices.end(), [](const auto& c) { return c.is_correct; });

  // Writing happens only if the split has neither answer text nor a marked choice; otherwise the
  // key is used for comparison alone.
  if (own.empty() && !any_marked) {
    if (kind == Kind::Subjective && !utf8::trim(split.solution).empty()) return out;
    bool written = true;
    switch (kind) {
      case Kind::Choice:
        // The comparison form "AC" is stored as "A,C".
        if (key) split.answer = joined(choice_letters(*key), ",");
        written = key.has_value();
        break;
      case Kind::Judge:
        if (key) split.answer = *key;
        written = key.has_value();
        break;
      // Stores the printed line instead of the space-joined tokens, so the original separators
      // between blanks survive.
      case Kind::Fill: split.answer = std::string(utf8::trim(first_line)); break;
      case Kind::Subjective: split.solution = keyed.text; break;
    }
    if (!written) {
      out.flags.push_back(flag("ANSWER_PAIRING_UNCERTAIN",
                               fmt::format("{}的答案「{}」与本题题型/选项对不上，未自动写入，请人工核对。", where,
                                           preview(keyed.text))));
      ++out.stats.uncertain;
      return out;
    }
    ++out.stats.filled;
    if (kind != Kind::Subjective) ++out.stats.filled_objective;
    out.notes.push_back(fmt::format("答案由{}按章节与题号自动配对写入，请核对。", where));
    // The answer stays written although the pairing is doubtful, so one split can count as both
    // filled and uncertain.
    if (keyed.note) {
      out.flags.push_back(flag("ANSWER_PAIRING_UNCERTAIN",
                               fmt::format("{}的配对存疑（{}），已写入答案，请重点核对。", where, *keyed.note)));
      ++out.stats.uncertain;
    }
    return out;
  }

  if (kind == Kind::Subjective) return out;
  const std::optional<std::string> mine = own_value(kind, own, split);
  // If either side cannot be normalised, there is no basis for a verdict, and neither agreement
  // nor conflict is counted.
  if (!mine || !key) return out;
  if (*mine == *key) {
    ++out.stats.agreed;
    return out;
  }
  out.flags.push_back(flag("ANSWER_PAIRING_CONFLICT",
                           fmt::format("题目附近读到的答案「{}」与{}的「{}」不一致，未覆盖，请人工裁决。", *mine, where, *key)));
  ++out.stats.conflicts;
  return out;
}

// Consumes the outcome, since its flags are moved into the candidate. Filled answers are counted
// as paired only if the finished candidate really carries them: an answer for objective kinds, a
// solution environment in the TeX for subjective ones.
AnswerPairingStats PairingOutcome::attach_to(CandidateQuestion& candidate) && {
  for (const std::string& note : notes) candidate::append_candidate_note(candidate, note);
  for (Flag& f : flags) candidate.flags.push_back(std::move(f));
  AnswerPairingStats s = stats;
  if (s.filled_objective > 0 && candidate.answer) ++s.paired_objective_answered;
  // More filled than objective fills means that a subjective solution was written.
  if (s.filled > s.filled_objective && candidate.tex.find("\\begin{solution}") != std::string::npos)
    ++s.paired_subjective_answered;
  return s;
}

}  // namespace lorvix::import::answer_pairing
