/*
 * Reads the JSON input of the single and the batch import, and runs a batch one file after another
 * with a database row following each file. A batch first passes its checks, then gets all its rows
 * in one transaction, then loops over the files. Up to that transaction an error ends the call;
 * afterwards neither a failed file nor a lost row update stops the loop. Around each run the row
 * is updated first and progress is reported second. The file's index in the input list ties its
 * row, its progress records and its outcome together.
 */
#include "app/ocr_commands/batch.hpp"

#include <limits>

#include "app/import_model/batch.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr/key.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/provider.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "core/ulid.hpp"

namespace lorvix::ocr::pipeline {

namespace {

namespace fs = std::filesystem;

// Fits read_provider to the reader signature that required() takes. Its error goes through
// v.error, and out is written only on success.
Result<void> read_ocr_provider(const json_strict::Value& v, types::OcrProvider& out) {
  auto read = types::read_provider(v.get());
  if (!read) return fail(v.error(read.error()));
  out = std::move(*read);
  return {};
}

// The keys the single and the batch input share, after the path key(s).
template <class Input>
void bind_shared_fields(json_strict::ObjectReader& r, Input& out) {
  // Runs between the caller's own path key and its finish(). Nothing returned here is looked at,
  // so a missing or malformed key reaches the caller only through finish().
  r.required("libPath", out.lib_path);
  r.required("ocrProvider", out.ocr_provider, read_ocr_provider);
  r.optional("ocrApiKey", out.ocr_api_key);
  r.required("aiProvider", out.ai_provider);
  r.required("aiModel", out.ai_model);
  r.optional("aiApiKey", out.ai_api_key);
  r.optional("maxAiWindows", out.max_ai_windows);
}

}  // namespace

namespace plan {

Result<void> read_value(const json_strict::Value& v, OcrPipelineInput& out) {
  json_strict::ObjectReader r(v, "struct OcrPipelineInput");
  r.required("filePath", out.file_path);
  bind_shared_fields(r, out);
  return r.finish();
}

}  // namespace plan

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";

using error::OcrError;

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturated_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Gives plain text from the database or the clock the same error kind as a failed recognition, so
// the caller sees one code for both.
AppError failed(std::string text) { return error::to_app_error(OcrError::of(OcrError::Kind::Failed, std::move(text))); }

// The batch row and one pending row per path, all or nothing.
Result<void, std::string> record_batch(sqlite::Connection& conn, const std::string& batch_id,
                                       const std::vector<std::string>& paths, std::int64_t now) {
  // A lambda of its own lets TRY leave with the SQL error, which is turned into text at one place
  // below.
  auto write = [&]() -> sqlite::SqlResult<void> {
    // An error makes TRY return before the commit at the end, and tx is then destroyed
    // uncommitted. That keeps a half-written batch out of the database.
    auto tx = TRY(conn.transaction(true));
    {
      // The batch row goes in before the file rows that carry its id. The inner block ends this
      // statement before the loop prepares its own.
      auto insert = TRY(conn.prepare(
          "INSERT INTO import_batches (batch_id, source_type, total_files, status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 'processing', ?4, ?5)"));
      TRY(insert.bind_all(batch_id, std::string_view("ocr"), saturated_u32(paths.size()), now, now));
      TRY(insert.run());
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto insert = TRY(conn.prepare(
          "INSERT INTO import_batch_files (batch_id, file_index, file_path, status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 'pending', ?4, ?5)"));
      // file_index counts from 0 in list order. Later updates address a row by batch id and this
      // index, not by path, which matters when one path is listed twice.
      TRY(insert.bind_all(batch_id, saturated_u32(i), paths[i], now, now));
      TRY(insert.run());
    }
    return tx.commit();
  };
  if (auto done = write(); !done) return fail(import::batch::db_error(done.error()).message());
  return {};
}

// Logs a failed row update and goes on. The row then keeps its earlier status, which costs less
// than giving up the file's candidates.
void warn_lost(std::string_view what, const import::batch::BatchResult<>& written) {
  if (!written) log::warn(kLogTarget, std::string(what) + written.error().message());
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OcrBatchFileOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["filePath"] = o.file_path;
  j["status"] = o.status;
  j["candidateCount"] = o.candidate_count;
  j["failedPageCount"] = o.failed_page_count;
  // The key is written for a successful file too, as null, so readers find the same five keys in
  // each outcome.
  j["error"] = o.error ? nlohmann::ordered_json(*o.error) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const OcrBatchPipelineResult& r) {
  j = nlohmann::ordered_json::object();
  j["batchId"] = r.batch_id;
  // Both vectors are converted element by element through the to_json overloads of their types.
  j["files"] = r.files;
  j["candidates"] = r.candidates;
}

Result<void> read_value(const json_strict::Value& v, OcrBatchPipelineInput& out) {
  json_strict::ObjectReader r(v, "struct OcrBatchPipelineInput");
  // An empty array is accepted here; run_ocr_batch_pipeline_impl refuses it with a message of its
  // own.
  r.required("filePaths", out.file_paths);
  bind_shared_fields(r, out);
  return r.finish();
}

// Finishes one file before it starts the next. The progress callback is called without a test for
// emptiness, so it must hold a function.
Result<OcrBatchPipelineResult, AppError> run_ocr_batch_pipeline_impl(const OcrBatchPipelineInput& input,
                                                                   semantic::IndexState& index_state,
                                                                   import::ImportGate& gate,
                                                                   const BatchProgressCallback& progress) {
  // Refused before anything is recorded: a batch of no files would stay
  // unfinished in the recovery banner until dismissed.
  if (input.file_paths.empty()) return fail(AppError::io("没有要导入的文件：请至少选择一个文件，未创建导入批次"));
  const fs::path root = input.lib_path;
  {
    // Checked once for the whole batch; each run resolves its provider again.
    auto adapter = provider::build_adapter(root, input.ocr_provider);
    if (!adapter) return fail(error::to_app_error(std::move(adapter).error()));
    // Only a custom provider that has an address goes through the guard. A refusal here ends the
    // call before any row exists, instead of recording a batch whose files all meet the same
    // refusal.
    if (input.ocr_provider.kind == types::OcrProvider::Kind::Custom && adapter->base_url) {
      // A key that cannot be resolved is no error at this point: the guard is given nullopt, and
      // each file's run deals with the key itself.
      const auto key = provider::resolve_ocr_key(input.ocr_provider, input.ocr_api_key);
      auto guarded = provider::guard_custom_endpoint(input.ocr_provider, *adapter,
                                                     key ? std::optional<std::string_view>(*key) : std::nullopt);
      if (!guarded)
        return fail(error::to_app_error(OcrError::of(OcrError::Kind::Provider, std::move(guarded).error().text)));
    }
  }
  // Opened after the checks, so that a refused batch leaves no database file behind.
  auto store = import::batch::ImportBatchStore::open(root);
  if (!store) return fail(failed(store.error().message()));
  auto now = jobs::current_epoch();
  if (!now) return fail(failed(now.error().message()));
  OcrBatchPipelineResult result{.batch_id = ulid::issue(false), .files = {}, .candidates = {}};
  // The last place where this function returns an error. From here on failures go into outcomes,
  // rows or the log.
  if (auto recorded = record_batch(store->connection(), result.batch_id, input.file_paths, *now); !recorded)
    return fail(failed(std::move(recorded).error()));

  const std::uint32_t total = saturated_u32(input.file_paths.size());
  for (std::size_t i = 0; i < input.file_paths.size(); ++i) {
    const std::string& path = input.file_paths[i];
    const std::uint32_t index = saturated_u32(i);
    // Captures this iteration's path and index by reference, so it must not outlive the iteration.
    // The record copies the text, including the stage view, and so stands on its own.
    auto send = [&](std::string_view status, std::optional<std::string_view> stage) {
      progress(BatchFileProgress{.batch_id = result.batch_id,
                                 .file_path = path,
                                 .status = std::string(status),
                                 .stage = stage ? std::optional<std::string>(*stage) : std::nullopt,
                                 .file_index = index,
                                 .total_files = total});
    };
    // Written before the event is sent, so a listener that looks up the row finds it already
    // processing unless the write failed.
    warn_lost("[ocr batch] mark_file_processing 写入失败（不影响本文件处理，仅断点记录可能不准）：",
              store->update_file_status(result.batch_id, index, "processing", std::nullopt, std::nullopt));
    send("processing", std::nullopt);

    // Each file becomes the input of a single import, with the batch's provider, model and keys
    // repeated, so both imports share one run.
    OcrPipelineInput file_input{.file_path = path,
                                .lib_path = input.lib_path,
                                .ocr_provider = input.ocr_provider,
                                .ocr_api_key = input.ocr_api_key,
                                .ai_provider = input.ai_provider,
                                .ai_model = input.ai_model,
                                .ai_api_key = input.ai_api_key,
                                .max_ai_windows = input.max_ai_windows};
    // The gate's mutex is handed over unlocked, because the run takes it only around staged
    // candidates. Stage reports keep the status "processing" and add the stage name.
    auto run = run_paged_ocr_pipeline_impl_with_progress(file_input, index_state, &gate.mutex,
                                                         [&](std::string_view stage) { send("processing", stage); });
    // Starts as a success with zero counts. The failure branch changes only the status and the
    // error, so a failed file reports 0 candidates.
    OcrBatchFileOutcome outcome{.file_path = path, .status = "done", .candidate_count = 0, .failed_page_count = 0,
                                .error = std::nullopt};
    if (run) {
      outcome.candidate_count = run->candidates.size();
      // A run that lost some pages still counts as done. This count tells the caller about them,
      // since the row stores only the number of candidates.
      outcome.failed_page_count = run->failed_page_count;
      // Only the file row is updated here. The batch row was inserted as 'processing', and this
      // function never sets its status itself.
      warn_lost("[ocr batch] mark_file_done 写入失败（不影响已产出的候选，仅断点记录可能不准）：",
                store->update_file_status(result.batch_id, index, "done", std::nullopt,
                                          saturated_u32(run->candidates.size())));
      // Appends in file order and leaves no gap for a failed file: runs giving 1, an error and 2
      // candidates make a list of 3.
      for (auto& c : run->candidates) result.candidates.push_back(std::move(c));
    } else {
      // The row gets the text first and the outcome takes it by move afterwards, so both hold the
      // same line.
      std::string text = run.error().to_string();
      warn_lost("[ocr batch] mark_file_failed 写入失败（不影响其它文件，仅断点记录可能不准）：",
                store->update_file_status(result.batch_id, index, "failed", text, std::nullopt));
      outcome.status = "failed";
      outcome.error = std::move(text);
    }
    // Must come before the push_back below, which moves the outcome away together with its status.
    send(outcome.status, std::nullopt);
    result.files.push_back(std::move(outcome));
  }
  return result;
}

}  // namespace lorvix::ocr::pipeline
