// The candidate's text is assembled in a fixed order (META block, question,
// solution, analysis) and then read back through the META parser, so that
// the candidate's type, subject and answer are those its text carries.
#include "app/import/text/candidate.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/import_model/clock.hpp"
#include "app/import_model/detect.hpp"
#include "app/import/text/detect.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import/text/parse.hpp"
#include "core/base/ascii.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"
#include "core/meta.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::candidate {

namespace {

using ocr::ai_split::SplitChoice;
using ocr::ai_split::SplitResult;

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The answer slot a scanned or typed stem already writes out: the last pair
// of brackets that holds nothing but blanks, "（　　）" or "(  )". It becomes
// the \paren[] of the choices in place, so the slot is not drawn twice.
bool only_blanks(std::string_view text) {
  // A line break is not in the list, so brackets that span lines are no slot. The wide blanks take
  // several bytes, which is why whole prefixes are compared and removed. Empty text counts as
  // blank, so "（）" is a slot.
  constexpr std::array<std::string_view, 4> kBlanks{" ", "\t", "　", "\u00a0"};
  while (!text.empty()) {
    const auto blank = std::ranges::find_if(kBlanks, [&](std::string_view b) { return text.starts_with(b); });
    if (blank == kBlanks.end()) return false;
    text.remove_prefix(blank->size());
  }
  return true;
}

// The start and end of the last empty slot, if any.
std::optional<std::pair<std::size_t, std::size_t>> last_slot(std::string_view body) {
  std::optional<std::pair<std::size_t, std::size_t>> best;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPairs{{{"（", "）"}, {"(", ")"}}};
  for (const auto& [open, close] : kPairs) {
    // Closers are tried from right to left, each with the nearest opener before it. In "值为(
    // )，其中f(x)" the pair around x comes first, is not blank, and the search moves on to the slot.
    // The test for end > 0 keeps end - 1 from wrapping around.
    for (std::size_t end = body.rfind(close); end != std::string_view::npos && end > 0; end = body.rfind(close, end - 1)) {
      const std::size_t start = body.rfind(open, end - 1);
      // With no opener left of this closer, there is none left of an earlier closer either.
      if (start == std::string_view::npos) break;
      const std::string_view inside = body.substr(start + open.size(), end - start - open.size());
      // "()" is as likely a function's call as a slot: ASCII ones need a blank.
      if (!only_blanks(inside) || (open == "(" && inside.empty())) continue;
      // The two bracket styles are searched separately, so the one starting further right wins.
      // Both offsets count bytes, and the end lies just past the closer, ready for a replace.
      if (!best || start > best->first) best = std::pair{start, end + close.size()};
      break;
    }
  }
  return best;
}

// A whole run is one blank: "____" and "\_\_\_" each count once, while "__" is too short. The
// expression is compiled on the first call and then shared.
const regex::Regex& blank_re() {
  static const auto re = regex::Regex::must(R"((?:\\_){2,}|_{3,})", "填空空位正则必须有效");
  return re;
}

// Group 1 is the reference between the parentheses. The alt text may be empty, the reference may
// not.
const regex::Regex& img_ref_re() {
  static const auto re = regex::Regex::must(R"(!\[[^\]]*\]\(([^)]+)\))", "图片引用正则必须有效");
  return re;
}

// Keeps the first occurrence of each item. The search is linear for every item, which suits the
// short image lists it is given.
std::vector<std::string> dedup_preserve_order(std::span<const std::string> items) {
  std::vector<std::string> out;
  for (const std::string& s : items)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

bool matches_some_choice(std::string_view token, std::span<const SplitChoice> choices) {
  return std::any_of(choices.begin(), choices.end(), [&](const SplitChoice& c) { return same_label(token, c.label); });
}

// ACD against choices A–D becomes A, C, D; a token that is itself a label,
// or whose characters are not all labels, stays as it is.
std::vector<std::string> expand_choice_answer_tokens(const std::string& token, std::span<const SplitChoice> choices) {
  // The whole token is tried as a label first, so a label of several characters, such as "10", is
  // not taken apart.
  if (matches_some_choice(token, choices)) return {token};
  std::vector<std::string> chars;
  // Steps by decoded character, so a label such as "②" stays in one piece.
  for (std::size_t i = 0; i < token.size();) {
    const utf8::Decoded d = utf8::decode(token, i);
    if (!utf8::is_white_space(d.scalar)) chars.push_back(token.substr(i, d.length));
    i += d.length;
  }
  // Splitting is all or nothing: against A–D, "ACD" gives three tokens, but "AX" stays whole and
  // later shows up as unmatched.
  if (chars.size() >= 2 &&
      std::all_of(chars.begin(), chars.end(), [&](const std::string& c) { return matches_some_choice(c, choices); }))
    return chars;
  return {token};
}

// The letters come from a choice's position, not from its printed label; the unmatched tokens are
// kept for the reviewer's note.
struct ChoiceLayout {
  std::vector<std::string> correct_letters;
  std::vector<std::string> unmatched_tokens;
};

ChoiceLayout choice_layout(const SplitResult& split) {
  std::vector<std::string> expanded;
  for (const std::string& token : answer_tokens(split.answer))
    for (std::string& t : expand_choice_answer_tokens(token, split.choices)) expanded.push_back(std::move(t));
  ChoiceLayout out;
  std::vector<std::size_t> positions;
  for (const std::string& token : expanded) {
    // When two choices share a label, the first one takes the token.
    const auto it = std::find_if(split.choices.begin(), split.choices.end(),
                                 [&](const SplitChoice& c) { return same_label(token, c.label); });
    if (it == split.choices.end()) {
      out.unmatched_tokens.push_back(token);
    } else {
      positions.push_back(static_cast<std::size_t>(it - split.choices.begin()));
    }
  }
  // Puts the letters in choice order and drops repeats, so the answer "C、A、C" becomes A, C.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // The marks on the choices are a fallback, used when no token of the answer matched. A partly
  // matching answer still outweighs them.
  if (positions.empty())
    for (std::size_t i = 0; i < split.choices.size(); ++i)
      if (split.choices[i].is_correct) positions.push_back(i);
  // For choices labelled ①, ②, ③ the answer ② has position 1 and is written as B.
  for (std::size_t p : positions) out.correct_letters.push_back(choice_letter(p));
  return out;
}

std::string meta_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += detect::quote_list_item(items[i]);
  }
  out += ']';
  return out;
}

// The token ends up inside \fillin*[…]. A bracket could end that argument early, an odd number of
// dollar signs would leave math mode open, and unequal brace counts would unbalance the text. So
// "$x$" passes and "$x" does not.
bool fill_token_is_safe(std::string_view token) {
  if (contains(token, "[") || contains(token, "]")) return false;
  const auto count = [&](char c) { return std::count(token.begin(), token.end(), c); };
  return count('$') % 2 == 0 && count('{') == count('}');
}

// The answers go into the blanks only when there is one token per blank and
// none of them could break the markup.
std::optional<std::string> place_fill_answers(std::string& body, std::string_view answer) {
  const std::vector<std::string> tokens = answer_tokens(answer);
  const std::size_t blanks = blank_re().find_all(body).size();
  // The body is left as it is unless every condition holds. Two tokens for one blank, as in "3 4",
  // give no result, and a body that already has \fillin is not mixed with new ones.
  if (blanks == 0 || tokens.size() != blanks || contains(body, "\\fillin") ||
      !std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) { return fill_token_is_safe(t); }))
    return std::nullopt;
  std::size_t next = 0;
  // Blanks are replaced from left to right, each taking the next token; the equal counts checked
  // above keep next within the list. With "3；4", two blanks become \fillin*[3] and \fillin*[4].
  body = blank_re().replace_all(body, [&](const regex::Match&) { return "\\fillin*[" + tokens[next++] + "]"; });
  return meta_list(tokens);
}

// Markdown image references to bound images become \includegraphics of
// their staged names; returns the staged names so referenced.
std::vector<std::string> rewrite_markdown_image_refs(std::string& text, std::span<const AvailableImage> bound) {
  std::vector<std::string> referenced;
  text = img_ref_re().replace_all(text, [&](const regex::Match& m) {
    // Resolves against the bound images, not all available ones. A bare "1.png" that would be
    // ambiguous between a/1.png and b/1.png is unique when just one of them is bound.
    const ImageResolution r = resolve_image_reference(utf8::trim(m.str(1)), bound);
    // An unresolved reference keeps its Markdown form, so the text loses nothing.
    if (r.kind != ImageResolution::Kind::Unique) return std::string(m.str());
    referenced.push_back(r.image->staged_name);
    return "\\includegraphics{assets/" + r.image->staged_name + "}";
  });
  return referenced;
}

// Splits at both slash styles. A path without either is its own last component.
std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> meta_scalar(const MetaParse& meta, const std::string& key) {
  const auto it = meta.map.find(key);
  if (it == meta.map.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

}  // namespace

void append_candidate_note(CandidateQuestion& candidate, std::string_view text) {
  // A note of blanks alone is replaced, so the result does not start with an empty line.
  if (candidate.note && !utf8::trim(*candidate.note).empty()) {
    *candidate.note += '\n';
    candidate.note->append(text);
  } else {
    candidate.note = std::string(text);
  }
}

// The English test is a substring in any letter case, so "True/False" and "true_false" both count.
bool is_judge_type(std::string_view type) { return contains(type, "判断") || contains(ascii::to_lower(type), "true"); }

bool is_fill_type(std::string_view type) { return contains(type, "填空") || contains(ascii::to_lower(type), "fill"); }

// The whole trimmed text must be one of the listed words: "对" is true, but "对的" gives nullopt.
// Callers must keep nullopt, meaning unreadable, apart from false.
std::optional<bool> normalize_judge_answer(std::string_view text) {
  const std::string t = ascii::to_lower(utf8::trim(text));
  if (t.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 8> kTrue = {"t", "true", "对", "是", "√", "✓", "✔", "正确"};
  static constexpr std::array<std::string_view, 8> kFalse = {"f", "false", "错", "否", "×", "✗", "✘", "错误"};
  if (std::find(kTrue.begin(), kTrue.end(), t) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), t) != kFalse.end()) return false;
  return std::nullopt;
}

std::string normalize_label(std::string_view text) {
  std::string_view t = utf8::trim(text);
  // Repeats until a pass removes nothing, because the tails are tried in a fixed order. "A.）"
  // loses the bracket in the first pass and the full stop in the second.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view tail : {")", ".", "、", "。", "）"}) {
      if (t.ends_with(tail)) {
        t.remove_suffix(tail.size());
        cut = true;
      }
    }
  }
  std::string out(t);
  // Raises ASCII letters only; the bytes of other characters lie outside the range and pass
  // unchanged.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool same_label(std::string_view a, std::string_view b) { return normalize_label(a) == normalize_label(b); }

// The prefix must stand at the very start, so callers trim first. Repeats go as well: "答案：：3"
// gives "3". The result is a view into the argument and must not outlive it.
std::string_view strip_answer_prefix(std::string_view text) {
  while (text.starts_with("答案")) text.remove_prefix(std::string_view("答案").size());
  while (text.starts_with(":") || text.starts_with("：")) text.remove_prefix(text.starts_with(":") ? 1 : std::string_view("：").size());
  return text;
}

std::vector<std::string> answer_tokens(std::string_view answer) {
  const std::string_view t = strip_answer_prefix(utf8::trim(answer));
  std::vector<std::string> out;
  // Drops empty pieces, so neighbouring separators as in "3， 4" do not produce an empty token that
  // would upset the count against the blanks.
  const auto push = [&](std::string_view piece) {
    piece = utf8::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size();) {
    const utf8::Decoded d = utf8::decode(t, i);
    // Full stop and slash do not separate, so "3.5" and "1/2" stay whole. White space does, so "x
    // = 1" becomes three tokens.
    const bool cut = utf8::is_white_space(d.scalar) || d.scalar == U',' || d.scalar == U';' || d.scalar == U'，' ||
                     d.scalar == U'；' || d.scalar == U'、' || d.scalar == U'和';
    if (cut) {
      push(t.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  // The last piece has no separator after it and needs its own push.
  push(t.substr(start));
  return out;
}

std::string choice_letter(std::size_t position) {
  std::string out;
  // Counts as A to Z, then AA, with no zero digit, hence the n - 1. Position 25 gives Z; position
  // 26 starts with n = 27, gives A, leaves n = 1, gives A again and ends as "AA". The last letter
  // is found first, so each goes to the front.
  for (std::size_t n = position + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

ImageResolution resolve_image_reference(std::string_view reference, std::span<const AvailableImage> images) {
  const auto pick = [](const std::vector<const AvailableImage*>& found) {
    if (found.size() == 1) return ImageResolution{ImageResolution::Kind::Unique, *found.front()};
    return ImageResolution{found.empty() ? ImageResolution::Kind::Missing : ImageResolution::Kind::Ambiguous, {}};
  };
  std::vector<const AvailableImage*> exact;
  for (const AvailableImage& image : images)
    if (image.reference == reference) exact.push_back(&image);
  // An exact match settles the matter, even when two images share the reference and the result is
  // Ambiguous.
  if (!exact.empty()) return pick(exact);
  // A reference with a directory is not retried by its bare name, since that could bind a file of
  // the same name from another folder.
  if (reference.find_first_of("/\\") != std::string_view::npos) return {};
  std::vector<const AvailableImage*> by_name;
  for (const AvailableImage& image : images)
    if (last_component(image.reference) == reference) by_name.push_back(&image);
  return pick(by_name);
}

namespace {

// The model's type, or 解答题; a question with choices is 单选题 or 多选题 by
// how many letters its answer gives.
std::string question_type(const SplitResult& split, const std::optional<ChoiceLayout>& layout) {
  std::string type(utf8::trim(split.type.value_or("")));
  if (type.empty()) type = "解答题";
  // With choices, the number of matched letters outweighs the model's type. With none matched, a
  // type containing 选, such as 多选题, is kept, and anything else becomes 单选题.
  if (layout) {
    const std::size_t n = layout->correct_letters.size();
    if (n == 1) type = "单选题";
    else if (n >= 2) type = "多选题";
    else if (!contains(type, "选")) type = "单选题";
  }
  return type;
}

// The choices and their \paren slot into the body; the answer is the
// letters, none when they match no choice.
std::optional<std::string> write_choices(std::string& body, const SplitResult& split, const ChoiceLayout& layout,
                                         const std::string& ai_answer, std::vector<std::string>& notes) {
  if (!contains(body, "\\paren")) {
    if (const auto slot = last_slot(body)) body.replace(slot->first, slot->second - slot->first, "\\paren[]");
    else body += "\n  \\paren[]";
  }
  body += "\n  \\begin{choices}";
  for (std::size_t i = 0; i < split.choices.size(); ++i) {
    const bool correct = std::find(layout.correct_letters.begin(), layout.correct_letters.end(), choice_letter(i)) !=
                         layout.correct_letters.end();
    body += correct ? "\n    \\item* " : "\n    \\item ";
    // The content alone is written, without the printed label, which is why the answer must use
    // letters by position.
    body += utf8::trim(split.choices[i].content);
  }
  body += "\n  \\end{choices}";
  // The choices stay in the body, but returning nullopt leaves the META answer out, and the note
  // tells a missing answer from one that fits no choice.
  if (layout.correct_letters.empty()) {
    notes.push_back(ai_answer.empty() ? std::string("选择题答案无法与选项对应，请人工补全后再入库")
                                      : fmt::format("选择题原始答案：{}；无法与选项对应，请人工补全后再入库", ai_answer));
    return std::nullopt;
  }
  // A partial match keeps the letters that were found and names the tokens that were not.
  if (!layout.unmatched_tokens.empty())
    notes.push_back(
        fmt::format("选择题原始答案中「{}」无法完全对应选项，请人工确认", fmt::join(layout.unmatched_tokens, "、")));
  return meta_list(layout.correct_letters);
}

// A \paren with the judged answer, unless the body has one already.
std::optional<std::string> write_judgement(std::string& body, const SplitResult& split, const std::string& ai_answer,
                                           std::vector<std::string>& notes) {
  // A second \paren could contradict the first, so the body stays unchanged and the META answer is
  // left out.
  if (contains(body, "\\paren")) {
    notes.push_back(ai_answer.empty()
                        ? std::string("判断题已有 \\paren，但 AI 未给出可写入的答案，请人工确认")
                        : fmt::format("判断题已有 \\paren，未改写以避免与 AI 原始答案「{}」冲突，请人工确认", ai_answer));
    return std::nullopt;
  }
  const auto judged = normalize_judge_answer(split.answer);
  if (!judged) {
    notes.emplace_back("判断题答案无法识别为 true/false，请人工补全");
    return std::nullopt;
  }
  body += *judged ? "\n  \\paren[\\true]" : "\n  \\paren[\\false]";
  return *judged ? "true" : "false";
}

// The body's answer slots filled by its type; the answer for META, if any.
std::optional<std::string> write_answer_slots(std::string& body, const SplitResult& split, const std::string& type,
                                              const std::optional<ChoiceLayout>& layout, const std::string& ai_answer,
                                              std::vector<std::string>& notes) {
  // Choices come first whatever the type says, then judgement, then fill. Other types have no
  // slot; their answer reaches the text through append_solution_and_analysis.
  if (layout) return write_choices(body, split, *layout, ai_answer, notes);
  if (is_judge_type(type)) return write_judgement(body, split, ai_answer, notes);
  if (!is_fill_type(type)) return std::nullopt;
  std::optional<std::string> answer = place_fill_answers(body, split.answer);
  // The note is for an answer that was given but could not be placed. An empty answer gets none,
  // since there is nothing to find in the solution.
  if (!answer && !ai_answer.empty())
    notes.emplace_back("填空答案已保留在参考解答；请在审核中定位每个 \\fillin* 后再确认入库");
  return answer;
}

// The images the split cites that resolve to exactly one file, each once;
// the others are notes.
std::vector<AvailableImage> bind_split_images(const SplitResult& split, std::span<const AvailableImage> images,
                                              std::vector<std::string>& notes) {
  std::vector<AvailableImage> bound;
  // Removing repeats first means that a missing image cited twice yields one note.
  for (const std::string& reference : dedup_preserve_order(split.images)) {
    const ImageResolution r = resolve_image_reference(reference, images);
    if (r.kind == ImageResolution::Kind::Unique) {
      // Two different references, such as a full path and a bare name, can lead to the same file,
      // so the staged name is compared as well.
      const bool known = std::any_of(bound.begin(), bound.end(),
                                     [&](const AvailableImage& b) { return b.staged_name == r.image->staged_name; });
      if (!known) bound.push_back(*r.image);
    } else if (r.kind == ImageResolution::Kind::Missing) {
      notes.push_back(fmt::format(
          "图片 {} 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 assets），请人工核查原始文档", reference));
    } else {
      notes.push_back(fmt::format("图片 {} 在 OCR 识别结果中对应多个同名文件，已跳过以避免绑定错误图片，"
                                  "请使用 ZIP 完整路径后重试或人工核查",
                                  reference));
    }
  }
  return bound;
}

// The solution, led by the model's answer where the body does not carry it
// (fill-in questions and questions without choices), and the analysis.
void append_solution_and_analysis(std::string& tex, const SplitResult& split, const std::string& type,
                                  const std::string& ai_answer) {
  const std::string solution(utf8::trim(split.solution));
  std::string solution_text = solution;
  // For a choice question the letters already carry the answer. A fill answer is repeated here
  // even when it was placed in the blanks. With the answer 3 and an empty solution the text is
  // "参考答案：3".
  if ((is_fill_type(type) || split.choices.empty()) && !ai_answer.empty()) {
    solution_text = "参考答案：" + ai_answer;
    if (!solution.empty()) solution_text += "\n\n" + solution;
  }
  if (!solution_text.empty()) tex += "\n\\begin{solution}\n  " + solution_text + "\n\\end{solution}\n";
  const std::string_view analysis = utf8::trim(split.analysis);
  if (!analysis.empty()) {
    // TeX skips everything from \iffalse to \fi, so the analysis travels with the source but is
    // not typeset.
    tex += "\n\\iffalse %%ANALYSIS:text\n";
    tex += analysis;
    tex += "\n\\fi\n";
  }
}

// The bound images' Markdown references as \includegraphics; a note for
// each bound image the text never refers to.
void reference_bound_images(std::string& tex, std::span<const AvailableImage> bound, std::vector<std::string>& notes) {
  if (bound.empty()) return;
  // Works on the whole text, so a reference in the solution or the analysis counts as well as one
  // in the question.
  const std::vector<std::string> referenced = rewrite_markdown_image_refs(tex, bound);
  for (const AvailableImage& b : bound)
    if (std::find(referenced.begin(), referenced.end(), b.staged_name) == referenced.end())
      notes.push_back(fmt::format("图片 {0} 已登记，但正文中未找到匹配的图片引用，请人工确认是否需要补充 "
                                  "\\includegraphics{{assets/{0}}}",
                                  b.staged_name));
}

}  // namespace

BuiltCandidate candidate_from_split(const SplitResult& split, std::string_view source_type,
                                    std::string_view source_ref, std::string_view subject, bool subject_placeholder,
                                    std::optional<CountMismatchWarning> count_warning,
                                    std::span<const AvailableImage> images) {
  std::vector<std::string> notes;
  if (split.low_confidence) notes.emplace_back("置信度 < 0.7，请仔细校对");
  if (subject_placeholder) notes.emplace_back("未能读取库默认学科，subject 暂填「待定」，请确认后修改");

  const std::string ai_answer(utf8::trim(split.answer));
  // Stays empty without choices, and the later steps use that to tell choice questions from the
  // rest.
  std::optional<ChoiceLayout> layout;
  if (!split.choices.empty()) layout = choice_layout(split);
  const std::string type = question_type(split, layout);
  std::string body(utf8::trim(split.question));
  // Changes the body as well as returning the answer, so it must run before the body is copied
  // into the text below.
  const std::optional<std::string> answer = write_answer_slots(body, split, type, layout, ai_answer, notes);

  const std::vector<AvailableImage> bound = bind_split_images(split, images, notes);
  std::vector<std::string> media;
  for (const AvailableImage& b : bound) media.push_back(b.staged_name);

  // The id in the text and the item_id set below are issued separately and differ. The media list
  // is copied here because it is returned as staged_names at the end.
  std::string tex = detect::build_meta_block(detect::MetaFields{
      .id = ulid::issue(false), .type = type, .subject = std::string(subject), .answer = answer, .media = media});
  tex += "\n\\begin{question}\n  ";
  tex += body;
  tex += "\n\\end{question}\n";
  append_solution_and_analysis(tex, split, type, ai_answer);
  // Runs after the solution and the analysis are in place, because references added later would
  // stay Markdown, and before parsing and lint, so that both see the final text.
  reference_bound_images(tex, bound, notes);

  const MetaParse meta = meta::parse_meta(tex);
  CandidateQuestion c;
  c.item_id = ulid::issue(false);
  c.type = meta_scalar(meta, "type");
  c.subject = meta_scalar(meta, "subject");
  // When no answer was written to META the field stays empty; the model's raw answer is not used
  // in its place.
  if (const auto it = meta.map.find("answer"); it != meta.map.end()) c.answer = parse::answer_display(it->second);
  c.confidence = split.confidence;
  c.source_type = std::string(source_type);
  c.source_ref = std::string(source_ref);
  c.status = "pending";
  c.created_at = now_rfc3339();
  if (!notes.empty()) c.note = fmt::format("{}", fmt::join(notes, "\n"));
  // Lint has to read the text before it is moved into the candidate two lines further down.
  c.lint = lint_snapshot(tex);
  c.count_mismatch_warning = std::move(count_warning);
  c.tex = std::move(tex);
  return BuiltCandidate{.candidate = std::move(c), .staged_names = std::move(media)};
}

}  // namespace lorvix::import::candidate
