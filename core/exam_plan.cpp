// Exam plan rules and the exam LaTeX source writer. Validation never stops at
// the first failure: the interface shows the teacher every problem at once.
#include "core/exam_plan.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"
#include "core/plain_text.hpp"
#include "core/meta_scalar.hpp"
#include "core/slug.hpp"

namespace lorvix::exam_plan {
namespace {

// Turns a wire plan into a checked ExamPlan and writes such a plan as LaTeX source. try_from
// returns at the first layout or variant error, then moves the fields over and packs the full list
// from validate into one error. The renderer checks nothing again: it counts on validate for a
// subject without line breaks and for ids and template names of harmless characters. Titles and
// other free text pass through escape_breaking_tex on their way into the body. No function keeps
// state between calls.
constexpr std::string_view kParse = "[E_CMD_PARSE] ";
constexpr std::size_t kMaxSlug = 64 - 7;  // room for "-" and six base-36 digits

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483647 + 5 stays
// 2147483647. Absurd scores thus reach the sum check in validate without signed overflow.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Each CR and each LF becomes one space, so a CR LF pair leaves two and the length stays the same.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Compares plain ASCII ranges, so the result does not hang on the locale, and bytes of multi-byte
// characters match none of them.
bool template_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_id(std::string_view id) {
  // The size is in bytes, which equals characters here because only ASCII can pass the test below.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<void, exam::PlanError> validate_id(std::string_view id) {
  if (is_valid_id(id)) return {};
  return fail(exam::PlanError{{}, exam::PlanError::Kind::invalid_id,
                              fmt::format("exam_id {} 非法，允许 [a-z0-9-] 长度 1..=64", debug_text::quoted(id))});
}

ExamGroup ExamGroup::from(exam::ExamGroupWire wire) {
  return ExamGroup{
      .title = std::move(wire.title), .items = std::move(wire.items), .instruction = std::move(wire.instruction)};
}

Result<ExamPlan, exam::PlanError> ExamPlan::try_from(exam::ExamPlanWire wire) {
  using exam::PlanError;
  // A plan without a layout skips both checks. The layout is not stored in ExamPlan, which is why
  // the renderer takes the title preset as its own argument.
  if (wire.layout) {
    if (wire.layout->paper != "a4") {
      return fail(PlanError{{}, PlanError::Kind::invalid_layout,
                            fmt::format("layout.paper {} 无效，仅支持 a4", debug_text::quoted(wire.layout->paper))});
    }
    const std::string& preset = wire.layout->title_preset;
    if (preset != "compact" && preset != "minimal" && preset != "standard") {
      return fail(PlanError{{}, PlanError::Kind::invalid_layout,
                            fmt::format("layout.titlePreset {} 无效", debug_text::quoted(preset))});
    }
  }
  const ExamVariant variant = TRY(exam::parse_variant(wire.variant));
  // From here on wire is being emptied by moves; its groups follow in the loop below, so validate
  // has to work on plan.
  ExamPlan plan{
      .name = std::move(wire.name),
      .subject = std::move(wire.subject),
      .groups = {},
      .exam_id = std::move(wire.exam_id),
      .exam_date = std::move(wire.exam_date),
      .notice = std::move(wire.notice),
      .template_id = std::move(wire.template_id),
      .duration_min = wire.duration_min,
      .total_score = wire.total_score,
      .allow_missing = wire.allow_missing,
      .variant = variant,
  };
  plan.groups.reserve(wire.groups.size());
  for (auto& group : wire.groups) plan.groups.push_back(ExamGroup::from(std::move(group)));

  const std::vector<std::string> failures = plan.validate();
  if (!failures.empty()) return fail(PlanError{{}, PlanError::Kind::broken_rules, fmt::format("{}", fmt::join(failures, "; "))});
  return plan;
}

std::vector<std::string> ExamPlan::validate() const {
  std::vector<std::string> out;
  auto add = [&out](std::string text) { out.push_back(fmt::format("{}{}", kParse, text)); };

  if (exam_id) {
    if (auto ok = validate_id(*exam_id); !ok) out.push_back(ok.error().text());
  }
  // The limit counts Unicode scalars, not bytes: 200 Chinese characters pass although they take
  // 600 bytes.
  if (name.empty() || utf8::count_scalars(name) > 200) add("name 必须非空且 ≤ 200 字符");
  if (has_line_break(name)) add("name 不能含换行");
  if (notice && has_line_break(*notice)) add("notice 不能含换行（多行用 LaTeX `\\\\` 表达）");
  // The header writes the subject unquoted on a comment line, so a line break would put the rest
  // of it outside the comment.
  if (subject.empty()) {
    add("subject 必须非空");
  } else if (has_line_break(subject)) {
    add("subject 不能含换行");
  }
  if (total_score < 1) add("total_score 必须 ≥ 1");
  if (groups.empty()) add("groups 至少 1 个");
  if (template_id) {
    if (template_id->empty() || template_id->size() > 64) {
      add("template 长度必须 1..=64");
    } else if (!std::all_of(template_id->begin(), template_id->end(), template_char)) {
      add(fmt::format("template {} 非法字符集,允许 [a-zA-Z0-9_-]", debug_text::quoted(*template_id)));
    }
  }

  // The views point into the items of this plan, which stay unchanged while validate runs, so no
  // id is copied.
  std::unordered_set<std::string_view> seen;
  std::int32_t sum = 0;
  for (const ExamGroup& group : groups) {
    // An empty group gets this one message and adds nothing to the sum.
    if (group.items.empty()) {
      add(fmt::format("group {} items 至少 1 项", debug_text::quoted(group.title)));
      continue;
    }
    for (const ExamItem& item : group.items) {
      if (!is_valid_id(item.qid)) add(fmt::format("qid {} 非法字符集", debug_text::quoted(item.qid)));
      // insert reports false for an id already present, so an id used three times gives two
      // messages.
      if (!seen.insert(item.qid).second) add(fmt::format("qid {} 在 plan 内重复出现", debug_text::quoted(item.qid)));
      if (item.score < 0) add(fmt::format("item({}).score 必须 ≥ 0", item.qid));
      if (item.spacing_after_mm < 0 || item.spacing_after_mm > 100) {
        add(fmt::format("item({}).spacing_after_mm 必须在 0..=100 之间", item.qid));
      }
      sum = saturating_add(sum, item.score);
    }
  }
  // Without groups the sum of 0 would merely repeat the failure reported above. Items of 5 and 7
  // against a total of 10 report 12 ≠ 10.
  if (!groups.empty() && sum != total_score) {
    add(fmt::format("分值不一致：items sum={} ≠ total_score={}", sum, total_score));
  }
  return out;
}

std::string latex_escape(std::string_view text) { return plain_text::literal(text); }

// Works in two passes, because whether a brace or "$" has a partner is known only once the whole
// text is read. The first pass marks the lone ones by byte index, the second writes the output and
// tracks whether it is inside a formula.
std::string escape_breaking_tex(std::string_view text) {
  // First the characters left without a partner: braces by a stack, "$" by
  // its count (the last of an odd number stands alone).
  std::vector<bool> lone(text.size(), false);
  std::vector<std::size_t> open;
  std::optional<std::size_t> last_dollar;
  std::size_t dollars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;  // the escaped character is literal
    } else if (c == '{') {
      open.push_back(i);
    } else if (c == '}') {
      // A closing brace with nothing open is lone at once; "a}b{c" ends up as "a\}b\{c".
      if (open.empty()) lone[i] = true;
      else open.pop_back();
    } else if (c == '$') {
      ++dollars;
      last_dollar = i;
    }
  }
  // What is left on the stack was not closed: in "{{a}" the "}" pairs with the inner brace and
  // index 0 stays lone.
  for (std::size_t at : open) lone[at] = true;
  // An odd count means at least one "$" was seen, so last_dollar holds a value. In "$a$ 5$" the
  // third is marked.
  if (dollars % 2 == 1) lone[*last_dollar] = true;

  std::string out;
  out.reserve(text.size() + 16);
  bool math = false;  // inside $…$, \(…\) or \[…\]
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += c;
      if (i + 1 < text.size()) {
        // Taking the pair as a unit leaves "\%" as it is and keeps the line break "\\[2mm]" from
        // opening a formula, since its "[" is then read as an ordinary character.
        const char next = text[++i];
        if (next == '(' || next == '[') math = true;
        if (next == ')' || next == ']') math = false;
        out += next;
      }
      continue;
    }
    // Tested before the switch, so that a lone "$" is escaped without flipping math, which would
    // turn the "_" and "^" rules around for the rest of the text.
    if (lone[i]) {
      out += '\\';
      out += c;
      continue;
    }
    switch (c) {
      case '%': case '#': case '&': out += '\\'; out += c; break;
      case '$':
        math = !math;
        out += c;
        // Both signs of "$$" count as one switch; flipping twice would leave math off and escape
        // the "_" in "$$x_1$$". The lone test leaves the last sign of "$a$$" to be escaped on the
        // next turn.
        if (i + 1 < text.size() && text[i + 1] == '$' && !lone[i + 1]) out += text[++i];  // display math
        break;
      case '_': out += math ? "_" : "\\_"; break;
      // The empty group ends the command name, so "a^b" does not run the "b" into it.
      case '^': out += math ? "^" : "\\textasciicircum{}"; break;
      default: out += c;
    }
  }
  return out;
}

std::string generate_exam_id(std::string_view name, std::string_view fallback, std::uint64_t number) {
  std::string slug = slug::slug_ascii(name);
  if (slug.empty()) slug = slug::slug_ascii(fallback);
  if (slug.empty()) slug = "exam";
  // A long name must still give an id that passes validate_id (64 bytes).
  if (slug.size() > kMaxSlug) {
    // After the cut to 57 bytes, trailing hyphens go too, so that the one before the suffix does
    // not stand next to another.
    slug.resize(kMaxSlug);
    while (slug.back() == '-') slug.pop_back();
  }
  std::string suffix = slug::base36(number);
  // Short numbers are padded in front: 35 is a single base-36 digit and gets five zeros.
  if (suffix.size() < 6) suffix.insert(0, 6 - suffix.size(), '0');
  // Keeps the lowest six digits, so numbers that differ by a multiple of 36^6 = 2176782336 share a
  // suffix.
  if (suffix.size() > 6) suffix.erase(0, suffix.size() - 6);
  return fmt::format("{}-{}", slug, suffix);
}

std::string_view variant_name(ExamVariant variant) {
  switch (variant) {
    case ExamVariant::student: return "student";
    case ExamVariant::teacher: return "teacher";
    case ExamVariant::answersOnly: return "answers_only";
    case ExamVariant::mixed: return "mixed";
  }
  // Reached when the value matches no enumerator, as after a cast from an integer.
  return "student";
}

std::string render_exam_source_with_title_preset(const ExamPlan& plan, std::string_view preamble,
                                                 std::string_view created_at, std::string_view title_preset) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  const std::string_view variant = variant_name(plan.variant);

  line("%%LORVIX-EXAM-META v=0.1");
  // fmt gives "%" no special meaning, so both signs reach the output and the line is a LaTeX
  // comment.
  line(fmt::format("%% name: {}", meta_scalar::quote(plan.name)));
  line(fmt::format("%% subject: {}", plan.subject));
  line(fmt::format("%% total_score: {}", plan.total_score));
  // The date has no rule of its own; a line break would end the comment line
  // and corrupt the header, so it stays on one line there.
  if (plan.exam_date) line(fmt::format("%% exam_date: {}", one_line(*plan.exam_date)));
  if (plan.duration_min) line(fmt::format("%% duration_min: {}", *plan.duration_min));
  if (plan.notice) line(fmt::format("%% notice: {}", meta_scalar::quote(*plan.notice)));
  line(fmt::format("%% variant: {}", variant));
  line(fmt::format("%% created_at: {}", created_at));
  // The explicit view gives both branches one type and avoids a copy of the id.
  line(fmt::format("%% template: {}", plan.template_id ? std::string_view(*plan.template_id) : "default"));
  line("%%END-EXAM-META");
  line("");

  // Appended without a line feed: if the preamble's last line is a comment, it must end with its
  // own, or the next command would become part of that comment.
  out += preamble;
  // \providecommand leaves an existing definition alone, so a \true or \false from the preamble
  // wins.
  line("\\providecommand{\\true}{\\ensuremath{\\checkmark}}");
  line("\\providecommand{\\false}{\\ensuremath{\\times}}");
  // "answers_only" contains an underscore, which LaTeX rejects in running text, so the name is
  // escaped.
  line(fmt::format("\\lorvixvariant{{{}}}", latex_escape(variant)));
  line("\\examsetup{question/show-answer=false, solution/show-solution=hide}");
  // These values are LaTeX source already: written as they are but for what
  // would break the paper.
  line(fmt::format("\\lorvixname{{{}}}", escape_breaking_tex(plan.name)));
  line(fmt::format("\\lorvixsubject{{{}}}", escape_breaking_tex(plan.subject)));
  if (plan.exam_date) line(fmt::format("\\lorvixexamdate{{{}}}", escape_breaking_tex(*plan.exam_date)));
  if (plan.duration_min) line(fmt::format("\\lorvixduration{{{}}}", *plan.duration_min));
  if (plan.notice) line(fmt::format("\\lorvixnotice{{{}}}", escape_breaking_tex(*plan.notice)));
  line(fmt::format("\\lorvixtotalscore{{{}}}", plan.total_score));
  line("\\begin{document}");
  line("");

  if (title_preset == "compact" || title_preset == "minimal") {
    // The TeX group confines the smaller size to the header; without it the questions would shrink
    // too. Other presets, "standard" among them, get the header at normal size.
    line("\\begingroup");
    line(title_preset == "compact" ? "\\small" : "\\footnotesize");
    line("\\lorvixexamheader");
    line("\\endgroup");
  } else {
    line("\\lorvixexamheader");
  }

  for (std::size_t i = 0; i < plan.groups.size(); ++i) {
    const ExamGroup& group = plan.groups[i];
    line("");
    // The index passed on counts from 0, so the first group is \lorvixgroup{0}.
    std::string head = fmt::format("\\lorvixgroup{{{}}}{{{}}}", i, escape_breaking_tex(group.title));
    if (group.instruction) head += fmt::format("[{}]", escape_breaking_tex(*group.instruction));
    line(head);
    for (const ExamItem& item : group.items) {
      // The id goes in unescaped, which works because validate admits only a-z, 0-9 and "-".
      line(fmt::format("\\lorvixq{{{}}}{{{}}}", item.qid, item.score));
      // A spacing of 0 writes no \vspace line.
      if (item.spacing_after_mm > 0) line(fmt::format("\\vspace{{{}mm}}", item.spacing_after_mm));
    }
  }
  line("");
  line("\\end{document}");
  return out;
}

}  // namespace lorvix::exam_plan
