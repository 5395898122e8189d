// The attempts, the retry prompts (each built on the base prompt) and the
// insertion, positions found in the comment-blanked copy of the text.
#include "app/import_ai/tikz.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "app/ai/tikz.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import_model/clock.hpp"
#include "app/ocr/ai_split.hpp"
#include "app/render/rich_block_cmds.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::import::ai_split {

namespace {

// Plain substring triggers: one hit anywhere in the text outside comments is enough to ask the
// model for a picture.
constexpr std::array<std::string_view, 9> kFigureWords = {"如图", "如图所示", "图中",     "下图",    "示意图",
                                                          "几何图", "作图",     "画出图象", "函数图象"};

// The three prompt pieces are joined by tikz_base_prompt in the order head, excerpt, middle, full
// text, tail. The head and middle end with a label and a line feed so that the inserted text
// starts on its own line.
constexpr std::string_view kPromptHead = "你是熟悉 exam-zh 模板的数学几何图形专家。请根据题干中的图形语义生成一个可编译的 TikZ 几何图形。\n\n图形描述：\n";
constexpr std::string_view kPromptMiddle = "\n\n当前题干：\n";
constexpr std::string_view kPromptTail = R"(

要求：
- 只输出 JSON：{"tikz":"\\begin{tikzpicture}...\\end{tikzpicture}","explanation":"简短说明"}
- tikz 字段必须是且只能是一个完整的 tikzpicture 环境
- 不要输出 documentclass、preamble、\\input、\\include、shell escape 或外部文件路径
- 图形应与当前题干语义一致，使用清晰的坐标、标签和必要标注
- 生成结果只进入人工审核收件箱，不要把题目自动批准入库。)";

constexpr std::string_view kSuccessNote = "TikZ 已生成并编译成功，请人工审核后再入库。";
constexpr std::string_view kFailureNote = "TikZ 自动生成未完成，原题已保留，请人工审核或重试。";

// Cuts by Unicode scalars rather than bytes, so a Chinese character is not split. The same limit
// serves the prompt excerpt, each diagnostic and the stored error message.
std::string first_chars(std::string_view text) { return std::string(utf8::cut_scalars(text, kTikzExcerptChars)); }

// Carries the last diagnostic and the attempt count from draw into the candidate's inbox error.
struct Failure {
  std::string text;
  std::uint32_t attempts = 0;
};

// The code that compiled and the attempt it took, or why none did.
Result<std::pair<std::string, std::uint32_t>, Failure> draw(const std::string& base, const TikzRenderDirs& dirs,
                                                             const fs::path& root, const ai::types::Provider& provider,
                                                             std::string_view model,
                                                             const std::optional<std::string>& api_key) {
  std::string prompt = base;
  std::vector<std::string> diagnostics;
  // Unusable replies and failed renders each use up one of the attempts and leave a new prompt for
  // the next round.
  for (std::uint32_t attempt = 1; attempt <= kTikzAttempts; ++attempt) {
    auto reply = ocr::ai_split::invoke_for_purpose(
        root, std::nullopt, prompt, provider, model, api_key,
        {.max_tokens = 2000, .purpose = ai::types::Purpose::Tikz, .response_format = ocr::ai_split::ReplyFormat::JsonObject});
    // A failed call ends the loop at once; the retries are for replies that arrived but could not
    // be used.
    if (!reply) return fail(Failure{"TikZ AI 调用失败", 1});
    auto parsed = ai::tikz::parse_tikz_response(reply->text);
    if (!parsed) {
      diagnostics.push_back(first_chars(parsed.error()));
      // The prompt restarts from base, so it holds the latest failure alone and does not grow with
      // each round. There is no code to quote here, since the reply did not parse.
      prompt = base + "\n\n上一次 AI 输出无效，诊断：\n" + diagnostics.back();
      continue;
    }
    auto rendered = render::render_rich_block_with_timeout(parsed->tikz, dirs.template_dir, dirs.cache_dir);
    // The picture is moved out only on success, so the failure branch below can still quote
    // parsed->tikz in the next prompt.
    if (rendered) return std::pair{std::move(parsed->tikz), attempt};
    diagnostics.push_back(first_chars(render::display(rendered.error())));
    prompt = base + "\n\n上一次候选图形代码：\n" + parsed->tikz + "\n\n编译诊断：\n" + diagnostics.back() +
             "\n请只返回修复后的 JSON。";
  }
  // Each round that gets this far has pushed a diagnostic, so the last one is reported; the fixed
  // text would apply only if no round had run.
  return fail(Failure{diagnostics.empty() ? std::string("TikZ 编译失败") : diagnostics.back(), kTikzAttempts});
}

}  // namespace

// Lines add up over repeated runs: a candidate that failed once and then succeeded carries the
// failure note followed by the success note.
std::string append_note(const std::optional<std::string>& note, std::string_view text) {
  if (note && !utf8::trim(*note).empty()) return *note + "\n" + std::string(text);
  return std::string(text);
}

std::string tikz_base_prompt(std::string_view excerpt, std::string_view tex) {
  std::string out(kPromptHead);
  out += excerpt;
  out += kPromptMiddle;
  out += tex;
  out += kPromptTail;
  return out;
}

Result<std::string, std::string> insert_tikz_into_question(std::string_view tex, std::string_view tikz) {
  constexpr std::string_view kBegin = "\\begin{question}", kEnd = "\\end{question}";
  // Offsets found in this copy are applied directly to tex below, which relies on blanking keeping
  // the text's length. Searching the copy means that a commented-out \begin{question} or
  // \begin{choices} does not attract the picture.
  const std::string blanked = parser::blank_comments(tex);
  const std::size_t begin = blanked.find(kBegin);
  if (begin == std::string::npos) return fail(std::string("候选题面缺少 question 起始环境"));
  const std::size_t body_start = begin + kBegin.size();
  const std::size_t end = blanked.find(kEnd, body_start);
  if (end == std::string::npos) return fail(std::string("候选题面缺少 question 结束环境"));
  // Only a body of zero length is refused; one line feed between the two tags already passes.
  if (end == body_start) return fail(std::string("候选题面 question 环境为空"));
  const std::string_view blank_body = std::string_view(blanked).substr(body_start, end - body_start);
  std::size_t at = blank_body.size();
  // find gives npos, the largest size_t, for an absent environment, so min ignores it. With
  // choices at 40 and no problem the picture goes to 40; with problem at 25 as well it goes to 25;
  // with neither, at stays the body's length.
  for (std::string_view env : {"\\begin{problem}", "\\begin{choices}"}) at = std::min(at, blank_body.find(env));
  // The pieces are cut from the original text, so its comments survive in the result.
  const std::string_view body = tex.substr(body_start, end - body_start);
  const std::string_view head = body.substr(0, at), rest = body.substr(at);
  std::string out(tex.substr(0, body_start));
  out += head;
  // A line feed is added only where the text lacks one. If the stem ends with a line feed just
  // before \begin{choices}, the picture starts right there and one line feed is added after it.
  if (!head.empty() && !head.ends_with('\n')) out += '\n';
  out += tikz;
  if (!rest.empty() && !rest.starts_with('\n')) out += '\n';
  out += rest;
  out += tex.substr(end);
  return out;
}

// Adds to the note and replaces any earlier error, but leaves tex and lint alone, so the candidate
// can still be reviewed or retried with its original text.
CandidateQuestion tikz_failure(CandidateQuestion candidate, std::string_view failure, std::uint32_t attempts) {
  candidate.note = append_note(candidate.note, kFailureNote);
  candidate.error = InboxError{.code = "E-CMD-IMPORT-TIKZ", .message = first_chars(failure), .retryable = true,
                               .attempts = attempts};
  candidate.updated_at = now_rfc3339();
  return candidate;
}

CandidateQuestion enrich_candidate_with_tikz(CandidateQuestion candidate, const TikzRenderDirs& dirs,
                                             const fs::path& library_root, const ai::types::Provider& provider,
                                             std::string_view model, const std::optional<std::string>& api_key) {
  const std::string blanked = parser::blank_comments(candidate.tex);
  const std::string_view trimmed = utf8::trim(blanked);
  const bool mentions_figure = std::ranges::any_of(
      kFigureWords, [&](std::string_view w) { return trimmed.find(w) != std::string_view::npos; });
  // The test for an existing picture uses the blanked copy too, so a tikzpicture inside a comment
  // does not stop a new one from being drawn. This early return leaves updated_at as it was.
  if (trimmed.empty() || !mentions_figure || blanked.find("\\begin{tikzpicture}") != std::string::npos ||
      dirs.template_dir.empty() || dirs.cache_dir.empty())
    return candidate;
  // The excerpt comes from the comment-blanked text, while the full text in the same prompt keeps
  // its comments. It is trimmed again below because the cut may end in white space.
  const std::string excerpt = first_chars(trimmed);
  const std::string base = tikz_base_prompt(utf8::trim(excerpt), utf8::trim(candidate.tex));
  auto drawn = draw(base, dirs, library_root, provider, model, api_key);
  if (!drawn) return tikz_failure(std::move(candidate), drawn.error().text, drawn.error().attempts);
  auto placed = insert_tikz_into_question(candidate.tex, drawn->first);
  // A picture can compile and still have no place, for instance when the question tags are
  // missing; the error then records the attempt that compiled.
  if (!placed) return tikz_failure(std::move(candidate), placed.error(), drawn->second);
  candidate.tex = std::move(*placed);
  // The lint items described the text without the picture, so they are computed again once tex has
  // changed.
  candidate.lint = lint_snapshot(candidate.tex);
  candidate.note = append_note(candidate.note, kSuccessNote);
  // Clears an error left by an earlier run, which would otherwise remain beside a finished
  // picture.
  candidate.error.reset();
  candidate.updated_at = now_rfc3339();
  return candidate;
}

}  // namespace lorvix::import::ai_split
