/*
 * Imports one file into a library through paid OCR and AI services and answers with a JSON report.
 * The run goes through fixed gates first: options, library, keys from the environment, then a
 * consent record on disk. After that the paged pipeline does the work, and its stage callback
 * feeds both the progress on standard error and the report. The counts are taken from the result's
 * JSON form, so an absent or oddly typed field is counted as missing instead of throwing. With
 * --approve the new candidates are approved through the library's index and the outcome joins the
 * same report.
 */
#include "cli/cmd_import_ocr.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/import/approve.hpp"
#include "app/index/index.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"
#include "core/time.hpp"

namespace lorvix::cmd_import_ocr {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// file and lib are optional so that parse can tell that they were not given. After a successful
// parse both are set and consent is true, which is why run dereferences them without a check.
struct Args {
  std::optional<std::string> file;
  std::optional<std::string> lib;
  std::string ocr = "mineru_saas";
  std::string ai = "deep_seek";
  std::string model = "deepseek-flash";
  std::uint32_t max_windows = 400;
  std::optional<std::string> report;
  bool approve = false;
  bool consent = false;
};

// Decimal, an optional leading "+", within 32 bits, not zero.
std::optional<std::uint32_t> positive_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches a lone "+" as well as an empty argument.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most 4294967295 before the next step and the 64-bit
    // product cannot overflow. 4294967296 is refused, "+007" gives 7.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Options may come in any order and a repeated one replaces its earlier value. Errors are texts
// for the user, and run prints the usage after them.
Result<Args> parse(std::span<const std::string> args) {
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The three options whose fields already hold a default share one branch through this pointer.
    std::string* text = arg == "--ai" ? &a.ai : arg == "--ocr" ? &a.ocr : arg == "--model" ? &a.model : nullptr;
    if (text) {
      *text = TRY(as_text(lib_arg::require_value(args, i, arg)));
    } else if (arg == "--lib") {
      a.lib = TRY(as_text(lib_arg::require_value(args, i, arg)));
    } else if (arg == "--report") {
      a.report = TRY(as_text(lib_arg::require_value(args, i, arg)));
    } else if (arg == "--approve") {
      a.approve = true;
    } else if (arg == "--consent-ai") {
      a.consent = true;
    } else if (arg == "--max-windows") {
      std::optional<std::uint32_t> n;
      // A following token that starts with "--" is not consumed, so "--max-windows --lib" fails
      // here. A value is stepped over with ++i, or the loop would take it for the file path.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) n = positive_u32(args[++i]);
      if (!n) return fail(std::string("--max-windows 需要正整数"));
      a.max_windows = *n;
    } else if ((arg.size() > 1 && arg.starts_with("--")) || a.file) {
      // A second free-standing argument is refused like an unknown option. A token with a single
      // dash is not treated as an option: as the first free argument it becomes the file path.
      return fail(fmt::format("未知参数：{}", arg));
    } else {
      a.file = arg;
    }
  }
  // Tested after the loop because the order of arguments is free. If several things are missing,
  // the file is named first, then the library, then the consent.
  if (!a.file) return fail(std::string("缺少文件路径"));
  if (!a.lib) return fail(std::string("缺少 --lib（本命令不使用 default_lib）"));
  if (!a.consent) return fail(std::string("会调用 OCR/AI 服务商并产生费用，请显式传 --consent-ai"));
  return a;
}

// The record in the shared consent file: consented, keeping its first time.
Result<void> record_consent(const fs::path& lib) {
  // The library's own setting is read first, so one that cannot be read stops the command before
  // the shared file is changed.
  TRY(coded_text(ai::consent::read_library(lib)));
  auto record = TRY(coded_text(ai::consent::read_consent()));
  record.consented = true;
  // Set once: a later import keeps the time of the first consent.
  if (!record.consented_at) record.consented_at = time::format_rfc3339_utc(os::now_secs());
  const fs::path dir = TRY(coded_text(ai::consent::dir()));
  // The atomic write below needs its folder to be there, which on a first run it may not be.
  if (auto made = os::create_dirs_durable(dir); !made) return fail("创建 app config 目录失败：" + made.error().message);
  std::string text;
  try {
    // Building JSON text can throw, and the exception is turned into an error result here because
    // run does not catch any.
    text = ai::consent::file_text(nlohmann::ordered_json(record));
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化同意记录失败：{}", e.what()));
  }
  if (auto written = os::atomic_write(dir / ai::consent::kConsentFile, text); !written)
    return fail("原子写同意记录失败：" + written.error().message);
  // Reads the consent back for this library. An error here fails the command although the record
  // has already been written.
  TRY(coded_text(ai::consent::load(lib)));
  return {};
}

// JSON has no notation for NaN or infinity, so such a number becomes null in the report.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0;
  return std::chrono::duration<double>(now - start).count();
}

// A non-negative integer of the object, else 0.
std::uint64_t count_of(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  // The JSON parser stores non-negative integers as unsigned, so they return here at full range.
  // The signed path is left for values such as -3, which count as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// A missing key and a value that is not an object both give null, so the report has the key either
// way.
json copy_of(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Folds the letters A to Z of the text but not of the needle, so the needle must be given in lower
// case. Other bytes, such as those of Chinese characters, are compared as they are.
bool contains_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return true;
  }
  return false;
}

// Choice, true/false and fill-in questions; everything else is subjective.
bool is_objective(const json& type) {
  // Matching is by substring, so both 多选题 and multiple_choice count as objective. A type that is
  // not text counts as subjective.
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t.find("选") != std::string::npos || contains_ascii_ci(t, "choice") || t.find("判断") != std::string::npos ||
         contains_ascii_ci(t, "true") || t.find("填空") != std::string::npos || contains_ascii_ci(t, "fill");
}

// A pointer into the object, valid as long as the object is neither changed nor destroyed. A key
// that is present with null gives a pointer to that null, not nullptr.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts nullptr, so the result of member can be passed straight in.
bool is_text(const json* v) { return v && v->is_string(); }

void print_usage() { console::err(kUsage); }

}  // namespace

// A variable that is unset, not valid UTF-8 or blank counts as missing. The value itself is
// returned untrimmed.
std::optional<std::string> env_key(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text) || utf8::trim(text).empty()) return std::nullopt;
  return text;
}

// Reads the result through member and the other lookups above, which tolerate any shape. Even a
// null result gives a full report, with zero counts and null in the copied fields.
json build_report(const json& result, json stages, double elapsed_seconds) {
  // Static so that candidates can be a reference in both cases: both operands below are lvalues,
  // and the array is not copied.
  static const json kNoCandidates = json::array();
  const json* found = member(result, "candidates");
  const json& candidates = found && found->is_array() ? *found : kNoCandidates;

  std::uint64_t objective = 0, objective_answered = 0, subjective = 0, subjective_answered = 0;
  std::uint64_t lint_items = 0, low_confidence = 0, mismatches = 0;
  double confidence_sum = 0.0;
  std::map<std::string, std::uint64_t> by_type, flags, verification;
  for (const auto& c : candidates) {
    // A candidate without a type goes to the subjective side here and is listed under 未识别 in
    // byType.
    const json* type = member(c, "type");
    if (type && is_objective(*type)) {
      ++objective;
      const json* answer = member(c, "answer");
      if (is_text(answer) && !utf8::trim(answer->get_ref<const std::string&>()).empty()) ++objective_answered;
    } else {
      ++subjective;
      const json* tex = member(c, "tex");
      // A subjective question counts as answered by a solution environment in its source; its
      // answer field is not looked at.
      if (is_text(tex) && tex->get_ref<const std::string&>().find("\\begin{solution}") != std::string::npos)
        ++subjective_answered;
    }
    ++by_type[is_text(type) ? type->get<std::string>() : std::string("(未识别)")];
    if (const json* fl = member(c, "flags"); fl && fl->is_array())
      for (const auto& f : *fl) {
        const json* code = member(f, "code");
        // A flag without a text code is still counted, under "?".
        ++flags[is_text(code) ? code->get<std::string>() : std::string("?")];
      }
    if (const json* av = member(c, "answer_verification"))
      if (const json* status = member(*av, "status"); is_text(status)) ++verification[status->get<std::string>()];
    if (const json* lint = member(c, "lint"); lint && lint->is_array()) lint_items += lint->size();
    // A candidate without a number counts as low and adds nothing to the sum, yet it stays in the
    // divisor: confidences 0.9 and none give an average of 0.45 and one low. Exactly 0.7 is not
    // low.
    if (const json* conf = member(c, "confidence"); conf && conf->is_number()) {
      const double v = conf->get<double>();
      confidence_sum += v;
      if (v < 0.7) ++low_confidence;
    } else {
      ++low_confidence;
    }
    if (const json* w = member(c, "count_mismatch_warning"); w && !w->is_null()) ++mismatches;
  }
  const std::uint64_t n = candidates.size();
  const json pairing = copy_of(result, "answerPairing");
  const std::uint64_t paired_obj = count_of(pairing, "pairedObjectiveAnswered");
  const std::uint64_t paired_subj = count_of(pairing, "pairedSubjectiveAnswered");
  // Answers that pairing supplied are taken off to get the state before it: 8 answered with 3
  // paired leaves 5. The comparison keeps the unsigned subtraction from wrapping when the pairing
  // count is the larger one.
  const std::uint64_t obj_before = objective_answered > paired_obj ? objective_answered - paired_obj : 0;
  const std::uint64_t subj_before = subjective_answered > paired_subj ? subjective_answered - paired_subj : 0;
  // 6 of 8 gives 0.75. With no questions of a kind the ratio is 0.0, not null.
  auto ratio = [](std::uint64_t a, std::uint64_t b) {
    return b == 0 ? json(0.0) : finite_or_null(static_cast<double>(a) / static_cast<double>(b));
  };
  auto tally = [](const std::map<std::string, std::uint64_t>& m) {
    json out = json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  const json* pages = member(result, "contentPageIndices");
  json samples = json::array();
  // The sources of the first five candidates in result order, null where one has none.
  for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) samples.push_back(copy_of(candidates[i], "tex"));

  // This JSON type keeps its keys sorted, so the order of the assignments does not show in the
  // output.
  json report = json::object();
  report["ok"] = true;
  report["elapsedSeconds"] = finite_or_null(elapsed_seconds);
  report["sourcePageCount"] = copy_of(result, "sourcePageCount");
  report["coveredPages"] = pages && pages->is_array() ? pages->size() : 0;
  report["candidates"] = n;
  report["byType"] = tally(by_type);
  report["averageConfidence"] = n == 0 ? json(0.0) : finite_or_null(confidence_sum / static_cast<double>(n));
  report["lowConfidence"] = low_confidence;
  report["lowQualityPages"] = copy_of(result, "lowQualityCount");
  report["failedPageCount"] = count_of(result, "failedPageCount");
  report["lintItems"] = lint_items;
  report["flags"] = tally(flags);
  report["countMismatchWarnings"] = mismatches;
  report["answerVerification"] = tally(verification);
  report["answerCoverage"] = json{{"objective", objective},
                                  {"objectiveAnswered", objective_answered},
                                  {"objectivePaired", paired_obj},
                                  {"objectiveAnsweredBeforePairing", obj_before},
                                  {"objectiveCoverage", ratio(objective_answered, objective)},
                                  {"objectiveCoverageBeforePairing", ratio(obj_before, objective)},
                                  {"subjective", subjective},
                                  {"subjectiveAnswered", subjective_answered},
                                  {"subjectivePaired", paired_subj},
                                  {"subjectiveAnsweredBeforePairing", subj_before}};
  report["answerPairing"] = pairing;
  report["samples"] = std::move(samples);
  report["stages"] = std::move(stages);
  return report;
}

// Failure is reported as data, not as an error: if the index cannot be opened or the batch as a
// whole is refused, the object holds just "error". Otherwise it holds the counts, the new qids and
// the reasons for single failures.
json approve_candidates(const std::string& lib, const std::vector<std::string>& item_ids) {
  auto index = index::Index::open(lib);
  if (!index) return json{{"error", index.error().message}};
  // The batch call takes the index inside a mutex, so the freshly opened one is moved into it;
  // index must not be used after this line.
  PoisonMutex<std::optional<index::Index>> guarded(std::optional<index::Index>(std::move(*index)));
  auto outcome =
      import::approve::approve_batch_for_review(lib, item_ids, guarded, std::chrono::steady_clock::now());
  if (!outcome) return json{{"error", outcome.error().to_string()}};
  json reasons = json::object();
  for (const auto& f : outcome->failed) {
    // Failures are grouped by the first 80 characters of their message, so two that differ further
    // on share one count. Cutting by scalars does not split a multi-byte character, which would
    // make the key invalid in JSON.
    const std::string cut(utf8::cut_scalars(f.error, 80));
    reasons[cut] = reasons.value(cut, 0) + 1;
  }
  json qids = json::array();
  for (const auto& a : outcome->succeeded) qids.push_back(a.qid);
  return json{{"attempted", item_ids.size()},
              {"approved", outcome->succeeded.size()},
              {"failed", outcome->failed.size()},
              {"failureReasons", std::move(reasons)},
              {"qids", std::move(qids)}};
}

int run(std::span<const std::string> args) {
  auto parsed = parse(args);
  if (!parsed) {
    console::err_line(parsed.error());
    print_usage();
    return 1;
  }
  const Args& a = *parsed;
  if (auto library = lib_arg::require_library(*a.lib); !library) {
    console::err_line(library.error());
    return 1;
  }
  const auto ocr_key = env_key("LORVIX_OCR_KEY");
  const auto ai_key = env_key("LORVIX_AI_KEY");
  if (!ocr_key || !ai_key) {
    console::err_line("缺少环境变量 LORVIX_OCR_KEY / LORVIX_AI_KEY");
    print_usage();
    return 1;
  }
  // Done before the pipeline can call a service. From here on the consent stays on disk even if a
  // later step fails.
  if (auto consent = record_consent(*a.lib); !consent) {
    console::err_line("写入题库 AI 同意设置失败：" + consent.error());
    return 1;
  }
  // The name is wrapped as {"kind": ...}, the form the provider reader takes, so that reader
  // decides which names exist. The AI provider is handled the same way.
  auto ocr_provider = ocr::types::read_provider(json{{"kind", a.ocr}});
  if (!ocr_provider) {
    console::err_line(fmt::format("未知 OCR provider {}：{}", a.ocr, ocr_provider.error()));
    return 1;
  }
  auto ai_provider = json_strict::from_value<ai::types::Provider>(json{{"kind", a.ai}});
  if (!ai_provider) {
    console::err_line(fmt::format("未知 AI provider {}：{}", a.ai, ai_provider.error()));
    return 1;
  }

  ocr::pipeline::OcrPipelineInput input{.file_path = *a.file,
                                        .lib_path = *a.lib,
                                        .ocr_provider = std::move(*ocr_provider),
                                        .ocr_api_key = ocr_key,
                                        .ai_provider = std::move(*ai_provider),
                                        .ai_model = a.model,
                                        .ai_api_key = ai_key,
                                        .max_ai_windows = a.max_windows};
  const auto start = std::chrono::steady_clock::now();
  json stages = json::array();
  // The callback writes to stages and reads start by reference; both outlive the call. stages has
  // no lock, so the calls must not overlap.
  auto outcome = ocr::pipeline::run_paged_ocr_import(input, [&](std::string_view stage) {
    const double at = seconds_since(start);
    console::err_line(fmt::format("[{:>7.1f}s] {}", at, stage));
    stages.push_back(json{{"stage", stage}, {"atSeconds", finite_or_null(at)}});
  });
  // Taken before the report and the approval, so the time of neither is included.
  const double elapsed = seconds_since(start);

  json report;
  if (!outcome) {
    report = json{{"ok", false},
                  {"error", outcome.error().to_string()},
                  {"elapsedSeconds", finite_or_null(elapsed)},
                  {"stages", std::move(stages)}};
  } else {
    json result;
    try {
      // Goes through text because the outcome converts to the ordered JSON type while build_report
      // takes the sorted one. Text that is not valid UTF-8 makes dump throw; the result is then
      // null and the report shows zeros.
      result = json::parse(nlohmann::ordered_json(*outcome).dump());
    } catch (const std::exception&) {
      result = nullptr;
    }
    report = build_report(result, std::move(stages), elapsed);
    if (a.approve) {
      std::vector<std::string> ids;
      // The ids come from the outcome itself, so approval does not depend on the JSON copy above.
      for (const auto& c : outcome->candidates) ids.push_back(c.item_id);
      report["approve"] = approve_candidates(*a.lib, ids);
    }
  }
  std::string text;
  try {
    // The same exception is possible here, as on an error text that is not valid UTF-8. A small
    // failure report then takes the place of the full one, while the exit status still follows the
    // outcome.
    text = report.dump(2);
  } catch (const std::exception& e) {
    text = json{{"ok", false}, {"error", e.what()}}.dump(2);
  }
  if (a.report) {
    // Whole or not at all: a failed write leaves no partial report behind.
    if (auto written = os::atomic_write(*a.report, text); !written) {
      // Ends with status 1 even if the import succeeded, and the report is not printed instead.
      console::err_line("写报告失败：" + written.error().message);
      return 1;
    }
  } else {
    console::out_line(text);
  }
  // Candidates that could not be approved do not change the status; they show in the report alone.
  return outcome ? 0 : 1;
}

}  // namespace lorvix::cmd_import_ocr
