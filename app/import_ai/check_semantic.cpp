// One call with the fixed prompt, the reply read strictly, foreign codes dropped.
#include "app/import_ai/check_semantic.hpp"

#include <fmt/format.h>

#include "app/import_model/flags.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/ai_split.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::import::check_semantic {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";

// This is a fmt format string: the single {} takes the candidate's tex, and the doubled braces in
// the JSON sample print as single ones. Any literal brace added here must be doubled too.
constexpr std::string_view kPrompt = R"(你是一位题目质检专家。下面是一道已结构化的候选题目（含 META 头 + 正文）。
请检查是否存在以下 4 类语义问题之一，**只标记，不要改写或修正原文**：

- STEM_INCOMPLETE：题干语义残缺（缺条件 / 缺问句）
- ANSWER_INCOHERENT：答案与题干不连贯（答非所问）
- SUSPECTED_MISREAD：疑似 OCR / AI 误读（如 `x2` 应为 `x²`、`∫` 丢失等符号错位）
- TYPE_UNCERTAIN：题型判断存疑

候选题目：
{}

输出 JSON 数组，每个问题一条：
[{{"code": "<上述 4 个之一>", "reason": "<中文理由，一句话>", "severity": "warn|info"}}]

没有发现任何问题时输出空数组 `[]`。只输出 JSON 数组，不要输出其他内容。)";

// One element of the reply: an object, or the three texts in order.
struct FlagReply {
  Flag flag;
};

// The array form is read by position, so the order of the required calls is part of the format:
// code, reason, severity. A missing field fails the element, while an unknown extra key does not.
// The severity text is taken as it comes.
json_strict::ReadResult<> read_value(const json_strict::Value& v, FlagReply& out) {
  json_strict::ObjectReader r(v, "struct SemanticFlag");
  r.accept_array();
  r.required("code", out.flag.code);
  r.required("reason", out.flag.reason);
  r.required("severity", out.flag.severity);
  return r.finish();
}

}  // namespace

// fmt::runtime turns off the compile-time check, so a stray brace in the prompt would show up only
// as an exception when this runs. The tex is an argument and is not parsed, so its many TeX braces
// do no harm.
std::string semantic_prompt(std::string_view tex) { return fmt::format(fmt::runtime(kPrompt), tex); }

// One malformed element discards the whole reply, whereas a well-formed element with a foreign
// code is dropped alone. The code must match exactly, including its case.
std::vector<Flag> read_semantic_reply(std::string_view reply) {
  auto items = json_strict::read<std::vector<FlagReply>>(ocr::ai_split::extract_json(reply));
  if (!items) return {};
  std::vector<Flag> out;
  for (auto& item : *items)
    if (commands::is_layer2_code(item.flag.code)) out.push_back(std::move(item.flag));
  return out;
}

Result<std::vector<Flag>, ocr::error::OcrError> check_semantic(const fs::path& library_root,
                                                               const CandidateQuestion& candidate,
                                                               const ai::types::Provider& provider,
                                                               std::string_view model,
                                                               const std::optional<std::string>& api_key) {
  // The reply format is plain because the prompt asks for an array, while a JSON object mode would
  // push the model towards an object.
  auto reply = ocr::ai_split::invoke_for_purpose(
      library_root, std::nullopt, semantic_prompt(candidate.tex), provider, model, api_key,
      {.max_tokens = 2048, .purpose = ai::types::Purpose::Extract, .response_format = ocr::ai_split::ReplyFormat::Plain});
  if (!reply) {
    // The message is built before the error is moved out below.
    log::warn(kLogTarget, "[check_semantic] Layer2 语义检查失败，降级为无 flag：" + reply.error().display_zh(),
              {{"item_id", candidate.item_id}});
    return fail(std::move(reply).error());
  }
  // An unreadable reply thus counts as a success without flags, unlike a failed call.
  return read_semantic_reply(reply->text);
}

// Despite its name, the helper called first only removes the old Layer2 flags. It has to run
// before the insert, or it would take out the new flags as well.
void replace_semantic_flags(CandidateQuestion& candidate, std::vector<Flag> flags) {
  commands::replace_layer2_flags(candidate.flags);
  candidate.flags.insert(candidate.flags.end(), std::make_move_iterator(flags.begin()),
                         std::make_move_iterator(flags.end()));
}

}  // namespace lorvix::import::check_semantic
