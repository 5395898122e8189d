// The import-ocr subcommand: one scanned document through the paged OCR
// import into a library's staging area, with the run's JSON report and, when
// asked, the approval of what this run staged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvix::cmd_import_ocr {

// Printed for -h and --help, and after a refused argument.
inline constexpr std::string_view kUsage =
    "用法：lorvix import-ocr <文件> --lib <题库路径> --consent-ai [--ocr mineru_saas] [--ai deep_seek] "
    "[--model deepseek-flash] [--max-windows 400] [--report <out.json>] [--approve]\n"
    "环境变量：LORVIX_OCR_KEY、LORVIX_AI_KEY\n"
    "注意：--consent-ai 会把 AI 同意持久写入应用配置目录（与 GUI 共享，不随题库走）；--approve 只入库本次导入产生的候选。\n";

// The exit code: 0 when the run succeeded and its report was delivered.
int run(std::span<const std::string> args);

// The variable's value when it is set, valid UTF-8 and not blank; untrimmed.
std::optional<std::string> env_key(const char* name);

// The success report of a result (as JSON) and its stage records, without
// `approve`. Reads nothing but its arguments.
nlohmann::json build_report(const nlohmann::json& result, nlohmann::json stages, double elapsed_seconds);

// The approval summary of the staged candidates `item_ids`.
nlohmann::json approve_candidates(const std::string& lib, const std::vector<std::string>& item_ids);

}  // namespace lorvix::cmd_import_ocr
