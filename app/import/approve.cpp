// Approval of staged candidates. Lock order everywhere: ImportGate (the
// commands), SearchState (the caller of these functions), the library's
// approval lock (across processes), the question-write lock, the media store
// lock.
#include "app/import/approve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/base/os/io_error.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/meta_edit.hpp"
#include "app/import_model/store.hpp"
#include "app/index/error.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/index/write_lock.hpp"
#include "app/logging/log.hpp"
#include "app/storage/media.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"
#include "core/meta.hpp"

namespace lorvix::import::approve {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import::approve";
constexpr std::string_view kBatchCode = "E-CMD-OCR-BATCH";
constexpr std::string_view kOcrLint = "E-CMD-OCR-LINT";

CodedError asset(std::string message) { return CodedError::colon("E-CMD-IMPORT-ASSET", std::move(message)); }
CodedError ocr_lint(std::string message) { return CodedError::colon(kOcrLint, std::move(message)); }
CodedError stale(std::string message) { return CodedError::colon("E-CMD-IMPORT-STALE", std::move(message)); }
// The store's words carry no code.
CodedError store_failure(const store::StoreError& e) { return CodedError::plain(e.message()); }

// A staged image, relative to the library root: it is opened beneath the
// root with no link followed, so a link staged in its place (or in place of
// a folder above it) never brings its target into the library.
fs::path staged_asset(std::string_view item_id, std::string_view name) {
  return fs::path(store::kStagingDir) / item_id / "assets" / name;
}
fs::path question_assets(const fs::path& root, std::string_view qid) {
  return root / "items" / (std::string(qid) + ".q") / "assets";
}
std::string rel_source(std::string_view qid) { return fmt::format("items/{}.q/source.lrq", qid); }

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<bool, index::Error> index_text(index::Index& idx, const fs::path& abs, std::string_view rel,
                                      std::string_view text) {
  std::vector<std::string> fragments;
  scan_cmds::split_fragments(text, fragments);
  return idx.index_file(abs, rel, text, fragments);
}

// The image clean-up of a rolled-back approval over `names`: the entity
// files, then, under the media store lock, the stubs and reference rows of
// the shared ones. The first failure ends it.
Result<void, CodedError> clean_up_images(const fs::path& root, std::string_view qid,
                                         const std::vector<std::string>& names) {
  const fs::path assets = question_assets(root, qid);
  std::vector<std::string> shared;
  for (const std::string& name : names) {
    if (exists_no_follow(assets / (name + ".mediaref"))) shared.push_back(name);
    std::error_code ec;
    if (exists_no_follow(assets / name) && !fs::remove(assets / name, ec) && ec)
      return fail(asset(fmt::format("回收实体附件 {} 失败：{}", name, os::IoError::from_code(ec).message)));
  }
  if (shared.empty()) return {};
  auto lock = media_ingest::media_store_lock().lock_or_recover();
  for (const std::string& name : shared) {
    std::error_code ec;
    const fs::path stub = assets / (name + ".mediaref");
    if (exists_no_follow(stub) && !fs::remove(stub, ec) && ec)
      return fail(asset(fmt::format("回收共享附件指针 {} 失败：{}", name, os::IoError::from_code(ec).message)));
  }
  auto db = media_db::open(root);
  if (!db) return fail(asset("打开媒体索引以回收引用失败：" + db.error().message));
  for (const std::string& name : shared) {
    if (auto removed = media_db::remove_ref(*db, qid, name); !removed)
      return fail(asset(fmt::format("回收共享附件引用 {} 失败：{}", name, removed.error().message)));
  }
  return {};
}

// Ingests the images and tells which names this run placed (neither the
// file nor its stub was there before), so that a rollback takes back only those.
// The assets folder is synced once, after the last placement, failed or not.
Result<void, CodedError> ingest_tracked(const fs::path& root, std::string_view item_id, std::string_view qid,
                                        const std::vector<std::string>& names, std::vector<std::string>& placed) {
  const fs::path assets = question_assets(root, qid);
  bool any_placed = false;
  for (const std::string& name : names) {
    const bool there = exists_no_follow(assets / name) || exists_no_follow(assets / (name + ".mediaref"));
    auto done = media_ingest::ingest_media_beneath(root, qid, root, staged_asset(item_id, name), name,
                                                   media_ingest::AssetsSync::ByCaller);
    if (!done) {
      if (any_placed) os::sync_dir(assets);
      return fail(asset(fmt::format("候选附件 {} 落库失败，候选与原附件已保留：{}", name, done.error().message())));
    }
    any_placed = true;
    if (!there) placed.push_back(name);
  }
  if (any_placed) os::sync_dir(assets);
  return {};
}

// The approval of a candidate on its way to the library, noted beside the
// candidate before its question is written: after a crash between the two,
// the inbox's first listing (or the next approval) knows the question as the
// candidate's and finishes the rest, instead of refusing the id or making the
// question a second time.
constexpr std::string_view kApprovalRecord = "approval.json";
// A note is a few dozen bytes; anything longer is not one of ours.
constexpr std::size_t kRecordLimit = 4096;

struct ApprovalRecord {
  std::string qid;
  std::string sha256;  // of the source text written
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, ApprovalRecord& out) {
  json_strict::ObjectReader r(v, "struct ApprovalRecord");
  r.required("qid", out.qid).required("sha256", out.sha256);
  return r.finish();
}

Result<void, CodedError> note_approval(const fs::path& root, std::string_view item_id, std::string_view qid,
                                       std::string_view text) {
  const nlohmann::ordered_json record = {{"qid", qid}, {"sha256", sha256::hex(text)}};
  if (auto noted = store::stage_candidate_artifact(root, item_id, kApprovalRecord, record.dump()); !noted)
    return fail(store_failure(noted.error()));
  return {};
}

// The file's text when it is a regular file beneath the library, no link followed.
std::optional<std::string> text_beneath(const fs::path& root, const fs::path& rel) {
  auto fd = os::open_regular_beneath(root, rel);
  if (!fd) return std::nullopt;
  auto text = os::read_text(*fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<ApprovalRecord> read_record(const fs::path& root, std::string_view item_id) {
  auto fd = os::open_regular_beneath(root, fs::path(store::kStagingDir) / item_id / kApprovalRecord);
  if (!fd) return std::nullopt;
  auto bytes = os::read_at_most(*fd, kRecordLimit + 1);
  if (!bytes || bytes->size() > kRecordLimit) return std::nullopt;
  auto record = json_strict::read<ApprovalRecord>(*bytes);
  if (!record || !media::is_valid_question_id(record->qid)) return std::nullopt;
  return std::move(*record);
}

// The text of the question an earlier approval of this candidate wrote: the
// note names it, its file still holds the bytes noted, and those are what
// approving `text` writes (its id line aside). A note naming any other
// question, or a candidate edited since, is not taken for it.
std::optional<std::string> written_by_earlier_approval(const fs::path& root, const ApprovalRecord& record,
                                                       std::string_view text) {
  auto written = text_beneath(root, rel_source(record.qid));
  if (!written || sha256::hex(*written) != record.sha256) return std::nullopt;  // cut short before the question
  if (commands::ensure_meta_id(*written).id != record.qid || !commands::commits_as(text, *written))
    return std::nullopt;
  return written;
}

// A candidate left in the staging folder after its question was committed
// would be approved a second time: at least its record goes.
void drop_committed_candidate(const fs::path& root, std::string_view item_id, const store::StoreError& why) {
  log::warn(kLogTarget, "[import approve] 入库成功但清理暂存候选失败，改删候选记录：" + why.message(),
            {{"item_id", item_id}});
  std::error_code ec;
  fs::remove(store::candidate_path(root, item_id), ec);
  if (ec)
    log::warn(kLogTarget, "[import approve] 删除候选记录失败：" + os::IoError::from_code(ec).message,
              {{"item_id", item_id}});
}

// The steps an approval cut short after writing its question left undone:
// the images, the index entry and the candidate's removal.
Result<void, CodedError> finish_earlier_approval(const fs::path& root, std::string_view item_id, std::string_view qid,
                                                 std::string_view text, const std::vector<std::string>& names,
                                                 index::Index& idx) {
  TRY(ingest_staged_candidate_assets(root, item_id, qid, names));
  const std::string rel = rel_source(qid);
  if (!TRY(as_coded(idx.src_file_for_qid(qid)))) {
    if (auto done = index_text(idx, root / rel, rel, text); !done) {
      auto why = std::move(done).error().context(fmt::format("索引 {} 失败：", rel));
      return fail(index::coded(std::move(why), "E-CMD-IMPORT-LINT"));
    }
  }
  if (auto removed = store::remove_candidate(root, item_id); !removed)
    drop_committed_candidate(root, item_id, removed.error());
  return {};
}

// Approvals of a library, in every process, one at a time: a second approval
// of a candidate waits for the first, then finds the candidate gone instead
// of writing its question again.
Result<os::FileLock, CodedError> open_approval_lock(const fs::path& root) {
  const fs::path path = root / ".index" / "approval.lock";
  auto lock = os::FileLock::open(path, {.mode = 0644, .follow_links = false});
  if (!lock) return fail(CodedError::plain(fmt::format("打开入库锁 {} 失败：{}", path.string(), lock.error().message)));
  return std::move(*lock);
}

std::atomic<std::int64_t> g_approval_wait_ms{kApprovalWait.count()};

Result<ApproveOutcome, CodedError> commit_interactive(const fs::path& root, std::string_view item_id, bool reassign,
                                                      const PreparedApproval& prepared, index::Index& idx) {
  auto current = store::load_candidate(root, item_id);
  if (!current) return fail(stale("候选在处理期间已被其他操作删除，请刷新收件箱后重试"));
  if (current->tex != prepared.candidate.tex)
    return fail(stale("候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试"));
  const auto names = TRY(staged_candidate_media_names(root, item_id, prepared.candidate));
  const std::string text = TRY(migrate_legacy_generated_pending_id(prepared.candidate, prepared.tex));
  auto outcome = [&](std::string qid, std::string file) {
    return ApproveOutcome{std::move(qid), std::move(file), prepared.dup_confirmed, prepared.candidate.source_type};
  };

  if (auto record = read_record(root, item_id)) {
    if (auto written = written_by_earlier_approval(root, *record, text)) {
      TRY(finish_earlier_approval(root, item_id, record->qid, *written, names, idx));
      return outcome(record->qid, rel_source(record->qid));
    }
  }

  std::string committed_qid;
  auto committed = commands::commit_new_question_impl_with_before_index(
      root, text, idx, reassign,
      [&](std::string_view qid) -> Result<void, CodedError> {
        committed_qid = qid;
        return ingest_staged_candidate_assets(root, item_id, qid, names);
      },
      [&]() -> Result<void, CodedError> { return clean_up_images(root, committed_qid, names); },
      [&](std::string_view qid, std::string_view body) { return note_approval(root, item_id, qid, body); });
  if (!committed) return fail(std::move(committed).error());

  if (auto removed = store::remove_candidate(root, item_id); !removed)
    drop_committed_candidate(root, item_id, removed.error());
  return outcome(committed->qid, committed->file);
}

// What a review-mode write takes back: an earlier file gets its bytes again,
// a file it created goes, the folder only when it made it, and only the
// images it placed.
struct ReviewUndo {
  const fs::path& root;
  std::string qid;
  fs::path source;
  std::optional<std::string> previous;  // the file's bytes before the write
  bool folder_created = false;
  std::vector<std::string> placed;

  void run() const {
    if (auto cleaned = clean_up_images(root, qid, placed); !cleaned)
      log::warn(kLogTarget, "[import approve] 校对入库回滚附件失败：" + cleaned.error().text(), {{"qid", qid}});
    std::error_code ec;
    if (folder_created) {
      fs::remove_all(source.parent_path(), ec);
    } else if (previous) {
      if (auto back = os::atomic_write(source, *previous); !back)
        log::warn(kLogTarget, "[import approve] 校对入库回滚恢复原文件失败：" + back.error().message, {{"qid", qid}});
    } else {
      fs::remove(source, ec);
    }
    if (ec)
      log::warn(kLogTarget, "[import approve] 校对入库回滚删除失败：" + os::IoError::from_code(ec).message,
                {{"qid", qid}});
  }
};

Result<ApproveOutcome, CodedError> commit_review(const fs::path& root, std::string_view item_id,
                                                 const PreparedApproval& prepared, index::Index& idx) {
  auto write_lock = TRY(sync_util::lock_or_report_coded(index::library_write_lock()));
  const CandidateQuestion& candidate = prepared.candidate;
  const double c = candidate.confidence;
  if (candidate.source_type != "ocr" || !std::isfinite(c) || c < 0.7 || c > 1.0)
    return fail(CodedError::colon(kBatchCode, "仅置信度不低于 0.7 的 OCR 候选可批量入库"));

  const auto names = TRY(staged_candidate_media_names(root, item_id, candidate));
  const std::string key = review_key(candidate);
  std::string text = TRY(migrate_legacy_generated_pending_id(candidate, candidate.tex));
  auto tagged = meta_edit::ensure_meta_tag(text);
  if (!tagged) return fail(tagged.error().coded());
  auto keyed = meta_edit::set_meta_field(*tagged, "ocr_import_key", key);
  if (!keyed) return fail(keyed.error().coded());
  auto ensured = commands::ensure_meta_id(*keyed);
  TRY(commands::reject_reserved_question_id(ensured.id));
  const std::string& qid = ensured.id;
  text = std::move(ensured.text);
  const bool dup = candidate.dup_hint.has_value();

  auto indexed = TRY(as_coded(idx.src_file_for_qid(qid)));
  if (indexed) {
    if (indexed_import_key(root, *indexed) != key)
      return fail(ocr_lint(fmt::format("id `{}` 已存在于题库且 ocr_import_key 不一致，无法校对入库", qid)));
    // A replay: the question reached the library before; finish the rest.
    std::vector<std::string> placed;
    TRY(ingest_tracked(root, item_id, qid, names, placed));
    (void)store::remove_candidate(root, item_id);
    return ApproveOutcome{qid, *indexed, dup, candidate.source_type};
  }

  if (auto errors = commands::lint_errors(text); !errors.empty()) return fail(ocr_lint("入库前校验未通过：" + errors));

  const std::string rel = rel_source(qid);
  ReviewUndo undo{root, qid, root / rel, std::nullopt, false, {}};
  if (exists_no_follow(undo.source)) {
    auto old = os::read_regular_file(undo.source);
    if (!old || parse_ocr_import_key(*old) != key)
      return fail(ocr_lint(fmt::format("id `{}` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖", qid)));
    undo.previous = std::move(*old);
  }
  std::error_code ec;
  undo.folder_created = !fs::exists(undo.source.parent_path(), ec);
  fs::create_directories(undo.source.parent_path(), ec);
  if (ec) return fail(ocr_lint("建入库目录失败：" + os::IoError::from_code(ec).message));
  if (auto w = os::atomic_write(undo.source, text); !w) {
    if (undo.folder_created) fs::remove_all(undo.source.parent_path(), ec);
    return fail(ocr_lint(fmt::format("写 {} 失败：{}", rel, w.error().message)));
  }
  if (auto ingested = ingest_tracked(root, item_id, qid, names, undo.placed); !ingested) {
    undo.run();
    return fail(std::move(ingested).error());
  }
  if (auto done = index_text(idx, undo.source, rel, text); !done) {
    undo.run();
    return fail(index::coded(std::move(done).error().context(fmt::format("索引 {} 失败：", rel)), kOcrLint));
  }
  if (auto removed = store::remove_candidate(root, item_id); !removed)
    return fail(ocr_lint("入库成功但清理暂存候选失败（下次重放会自动对账，不会产生重复题）：" +
                         removed.error().message()));
  return ApproveOutcome{qid, rel, dup, candidate.source_type};
}

// A cut-short approval of the candidate finished, when its note is the
// candidate's and its question was written; otherwise left for its next
// approval (cut short before the question, edited since, or its text
// rewritten by a plugin that only an approval runs).
void finish_noted(const fs::path& root, std::string_view item_id, const ApprovalRecord& record, index::Index& idx) {
  auto candidate = store::load_candidate(root, item_id);
  if (!candidate) return;
  auto text = migrate_legacy_generated_pending_id(*candidate, candidate->tex);
  if (!text) return;
  auto written = written_by_earlier_approval(root, record, *text);
  if (!written) return;
  auto done = [&]() -> Result<void, CodedError> {
    const auto names = TRY(staged_candidate_media_names(root, item_id, *candidate));
    return finish_earlier_approval(root, item_id, record.qid, *written, names, idx);
  }();
  if (!done) {
    log::warn(kLogTarget, "[import approve] 完成中断的入库失败：" + done.error().text(),
              {{"item_id", item_id}, {"qid", record.qid}});
    return;
  }
  emit_import_event(root, "import.completed", candidate->source_type, 1, record.qid);
  log::info(kLogTarget, "[import approve] 已完成上次中断的入库", {{"item_id", item_id}, {"qid", record.qid}});
}

// The failure record of a batch item on its candidate.
void record_batch_failure(const fs::path& root, std::string_view item_id, const CodedError& why) {
  auto candidate = store::load_candidate(root, item_id);
  if (!candidate) {
    log::warn(kLogTarget, "[import approve] 落盘失败信息时候选已不存在：" + why.text(), {{"item_id", item_id}});
    return;
  }
  candidate->error = batch_failure_record(why, candidate->error);
  candidate->updated_at = now_rfc3339();
  if (auto saved = store::save_candidate(root, *candidate); !saved)
    log::warn(kLogTarget, "[import approve] 落盘失败信息本身写入失败：" + saved.error().message(),
              {{"item_id", item_id}});
}

// One candidate of a batch of interactive approvals on its way through a
// step: each phase of the step takes what the one before left.
struct Job {
  std::string_view item_id;
  std::optional<PreparedApproval> prepared;
  std::vector<std::string> names;
  std::optional<commands::NewQuestion> question;
  std::optional<commands::PlacedQuestion> placed;
  index::Index::FileText file;  // the placed question, as indexing takes it
  std::optional<ApproveOutcome> outcome;
  std::optional<CodedError> failure;
  bool noted = false;  // an earlier approval noted beside it: approved alone, which finishes that one

  bool going() const { return !failure && !outcome; }
};

// The part of an approval that needs no index: the candidate read and
// checked, the hook run over its text, the text checked as a new question.
void check_job(const fs::path& root, plugin::HookRunner* hooks, Job& job) {
  auto checked = [&]() -> Result<void, CodedError> {
    job.prepared = TRY(prepare_approval(root, job.item_id, hooks));
    job.names = TRY(staged_candidate_media_names(root, job.item_id, job.prepared->candidate));
    if (read_record(root, job.item_id)) {
      job.noted = true;
      return {};
    }
    const std::string text = TRY(migrate_legacy_generated_pending_id(job.prepared->candidate, job.prepared->tex));
    job.question = TRY(commands::check_new_question(text));
    return {};
  }();
  if (!checked) job.failure = std::move(checked).error();
}

void take_back(const fs::path& root, const Job& job) {
  const commands::PlacedQuestion& p = *job.placed;
  commands::rollback_unindexed_question(p.qid, p.source, p.folder_created,
                                        [&] { return clean_up_images(root, p.qid, job.names); });
}

// The question written, its note beside the candidate first, then its images.
void place_job(const fs::path& root, Job& job) {
  auto placed = commands::place_new_question(
      root, std::move(*job.question), false,
      [&](std::string_view qid, std::string_view body) { return note_approval(root, job.item_id, qid, body); });
  if (!placed) {
    job.failure = std::move(placed).error();
    return;
  }
  job.placed = std::move(*placed);
  if (auto ingested = ingest_staged_candidate_assets(root, job.item_id, job.placed->qid, job.names); !ingested) {
    take_back(root, job);
    job.failure = std::move(ingested).error();
    return;
  }
  job.file = commands::file_to_index(*job.placed);
}

// The index of the library at `root`, locked: refused when none is loaded
// or another library's is (a poisoned lock is E-CMD-LOCK).
Result<SearchState::Guard, AppError> lock_index_of(const fs::path& root,
                                                   PoisonMutex<std::optional<index::Index>>& index) {
  auto guard = TRY(sync_util::lock_or_report(index));
  if (!guard->has_value()) return fail(not_loaded());
  if (auto same = index::check_loaded_root(root, **guard); !same) return fail(AppError::from(same.error()));
  return guard;
}

// Runs `work` with the library's index locked. Another library loaded
// meanwhile (or none), or a poisoned lock, fails the jobs still going
// instead, taking back what they placed.
void with_loaded_index(const fs::path& root, PoisonMutex<std::optional<index::Index>>& index, std::span<Job> jobs,
                       const std::function<void(index::Index&)>& work) {
  auto loaded = lock_index_of(root, index);
  if (loaded) return work(***loaded);
  for (Job& job : jobs) {
    if (!job.going()) continue;
    if (job.placed) take_back(root, job);
    job.failure = CodedError::passed(loaded.error());
  }
}

// One step of a batch: checked side by side; the ids looked up; placed side
// by side; indexed in one write; the candidates removed side by side.
void approve_step(const fs::path& root, PoisonMutex<std::optional<index::Index>>& index, const ApproveRun& run,
                  std::span<Job> jobs) {
  constexpr std::size_t kSideBySide = 16;
  auto each = [&](const std::function<void(Job&)>& work) {
    concurrency::run_in_batches(run.pool, jobs.size(), kSideBySide, [&](std::size_t i) {
      if (jobs[i].going()) work(jobs[i]);
    });
  };
  each([&](Job& job) { check_job(root, run.hooks, job); });
  with_loaded_index(root, index, jobs, [&](index::Index& idx) {
    for (Job& job : jobs) {
      if (!job.going()) continue;
      if (job.noted) {
        auto approved = commit_interactive(root, job.item_id, false, *job.prepared, idx);
        if (approved) job.outcome = std::move(*approved);
        else job.failure = std::move(approved).error();
      } else if (auto settled = commands::settle_new_question_id(*job.question, idx, false); !settled) {
        job.failure = std::move(settled).error();
      }
    }
  });
  each([&](Job& job) { place_job(root, job); });
  with_loaded_index(root, index, jobs, [&](index::Index& idx) {
    std::vector<Job*> placed;
    std::vector<index::Index::FileText> files;
    for (Job& job : jobs)
      if (job.going()) {
        placed.push_back(&job);
        files.push_back(std::move(job.file));
      }
    auto indexed = idx.index_files(files);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      Job& job = *placed[i];
      auto committed = commands::indexed_or_taken_back(*job.placed, std::move(indexed[i]), [&] {
        return clean_up_images(root, job.placed->qid, job.names);
      });
      if (!committed) job.failure = std::move(committed).error();
      else job.outcome = ApproveOutcome{committed->qid, committed->file, job.prepared->dup_confirmed,
                                        job.prepared->candidate.source_type};
    }
  });
  concurrency::run_in_batches(run.pool, jobs.size(), kSideBySide, [&](std::size_t i) {
    Job& job = jobs[i];
    if (!job.outcome || job.noted) return;
    if (auto removed = store::remove_candidate(root, job.item_id); !removed)
      drop_committed_candidate(root, job.item_id, removed.error());
  });
}

}  // namespace

AppError not_loaded() { return AppError::coded("E-CMD-IMPORT-LINT", "题库尚未加载（先 scan_library）"); }

void set_approval_wait(std::chrono::milliseconds wait) { g_approval_wait_ms.store(wait.count()); }

Result<ApprovalTurn, CodedError> take_approval_turn(const fs::path& root, AskedAt asked) {
  auto lock = TRY(open_approval_lock(root));
  const auto left = asked + std::chrono::milliseconds(g_approval_wait_ms.load()) - os::monotonic_now();
  auto taken = lock.lock_within(std::max(std::chrono::milliseconds(0),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  if (!taken) return fail(CodedError::plain("等待入库锁失败：" + taken.error().message));
  if (!*taken)
    return fail(CodedError::passed(AppError::command("E-CMD-IMPORT-BUSY", "errors.cmd.approvalBusy",
                                                     "另一个 Lorvix 进程正在这个题库里入库，等它完成后再试")));
  return ApprovalTurn(std::move(lock));
}

Result<PreparedApproval, CodedError> prepare_approval(const fs::path& root, std::string_view item_id,
                                                      plugin::HookRunner* hooks) {
  auto loaded = store::load_candidate(root, item_id);
  if (!loaded) return fail(store_failure(loaded.error()));
  PreparedApproval prepared{.candidate = std::move(*loaded)};
  TRY(staged_candidate_media_names(root, item_id, prepared.candidate));
  prepared.dup_confirmed = prepared.candidate.dup_hint.has_value();
  if (hooks) {
    const nlohmann::json payload = {{"tex", prepared.candidate.tex}};
    prepared.tex = TRY(plugin::as_coded(hooks->run_hooks_extract_field(plugin::kImportAfterParse, root, payload, "tex")));
  }
  return prepared;
}

Result<ApproveOutcome, CodedError> commit_approval(const fs::path& root, std::string_view item_id, bool reassign,
                                                   bool review, const PreparedApproval& prepared, index::Index& idx,
                                                   const ApprovalTurn& /*held by the caller*/) {
  if (review) return commit_review(root, item_id, prepared, idx);
  return commit_interactive(root, item_id, reassign, prepared, idx);
}

namespace {

// The libraries whose cut-short approvals this process has finished.
struct FinishedLibraries {
  std::mutex mutex;
  std::set<std::string, std::less<>> roots;  // guarded by mutex
};
FinishedLibraries& finished_libraries() {
  static FinishedLibraries finished;
  return finished;
}

}  // namespace

bool cut_short_approvals_due(const fs::path& root) {
  FinishedLibraries& finished = finished_libraries();
  std::lock_guard guard(finished.mutex);
  return !finished.roots.contains(root.lexically_normal().string());
}

void finish_cut_short_approvals(const fs::path& root, index::Index& idx) {
  FinishedLibraries& state = finished_libraries();
  auto& finished = state.roots;
  const std::string library = root.lexically_normal().string();
  std::lock_guard guard(state.mutex);
  if (finished.contains(library)) return;
  auto lock = open_approval_lock(root);
  auto taken = lock ? lock->try_lock() : os::IoResult<bool>(false);
  if (lock && taken && !*taken) return;  // another process approves now: the next listing
  finished.insert(library);
  if (!lock || !taken) {
    log::warn(kLogTarget, "[import approve] 无法取得入库锁，跳过中断入库的收尾：" +
                              (lock ? taken.error().message : lock.error().text()));
    return;
  }
  auto staging = os::open_dir_beneath(root, fs::path(store::kStagingDir));
  if (!staging) return;
  auto entries = os::list_dir(*staging);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    const std::string item_id = entry.path.filename().string();
    if (!store::is_valid_id(item_id)) continue;
    // Most candidates have no note: one look from the open folder settles it
    // before the note is opened with no link followed.
    struct stat st {};
    const std::string noted = item_id + "/" + std::string(kApprovalRecord);
    if (::fstatat(staging->get(), noted.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto record = read_record(root, item_id);
    if (!record) continue;
    if (exists_no_follow(store::candidate_path(root, item_id))) {
      finish_noted(root, item_id, *record, idx);
      continue;
    }
    // A removal cut short after the candidate's record went: its question is in.
    if (auto removed = store::remove_candidate(root, item_id); !removed)
      log::warn(kLogTarget, "[import approve] 清理中断入库的残留失败：" + removed.error().message(),
                {{"item_id", item_id}});
  }
}

Result<std::vector<std::string>, CodedError> staged_candidate_media_names(const fs::path& root,
                                                                          std::string_view item_id,
                                                                          const CandidateQuestion& candidate) {
  if (candidate.error && candidate.error->code == "E-CMD-IMPORT-ASSET") return fail(asset(candidate.error->message));
  const MetaParse parsed = meta::parse_meta(candidate.tex);
  auto it = parsed.map.find("media");
  if (it == parsed.map.end()) return std::vector<std::string>{};
  const auto* list = it->second.as_list();
  if (!list) return fail(asset("META media 必须是列表"));
  for (const std::string& name : *list) {
    if (auto valid = media_ingest::validate_logical_name(name); !valid)
      return fail(asset(fmt::format("非法附件名 {}：{}", name, valid.error().message())));
    auto staged = os::open_regular_beneath(root, staged_asset(item_id, name));
    if (!staged && staged.error().code == std::errc::no_such_file_or_directory)
      return fail(asset(fmt::format("声明的附件 {} 在候选暂存区不存在，原候选已保留，可补齐后重试", name)));
    if (!staged)
      return fail(asset(fmt::format("声明的附件 {} 不是候选暂存区内的普通文件，拒绝跟随符号链接，原候选已保留", name)));
  }
  return *list;
}

Result<std::string, CodedError> migrate_legacy_generated_pending_id(const CandidateQuestion& candidate,
                                                                    std::string_view text) {
  const std::string_view st = candidate.source_type;
  if (st != "ocr" && st != "web-ai" && st != "text-ai" && st != "word-ai") return std::string(text);
  const MetaParse parsed = meta::parse_meta(text);
  auto it = parsed.map.find("id");
  const auto* id = it == parsed.map.end() ? nullptr : it->second.as_str();
  if (!id || *id != "pending") return std::string(text);
  if (candidate.item_id == "pending")
    return fail(ocr_lint("旧生成候选的 item_id 也是保留值 `pending`，不能安全迁移；请重新拆分后再入库"));
  if (!store::is_valid_id(candidate.item_id))
    return fail(ocr_lint("旧生成候选 item_id 非法，不能安全迁移：非法 id（仅允许小写字母/数字/连字符）：" +
                         candidate.item_id));
  auto set = meta_edit::set_meta_field(text, "id", candidate.item_id);
  if (!set) return fail(set.error().coded());
  return std::move(*set);
}

Result<void, CodedError> ingest_staged_candidate_assets(const fs::path& root, std::string_view item_id,
                                                        std::string_view qid, const std::vector<std::string>& names) {
  std::vector<std::string> placed;
  return ingest_tracked(root, item_id, qid, names, placed);
}

std::optional<std::string> indexed_import_key(const fs::path& root, std::string_view rel_file) {
  auto bytes = os::read_regular_file(root / rel_file);
  if (!bytes) return std::nullopt;
  return parse_ocr_import_key(*bytes);
}

std::string review_key(const CandidateQuestion& candidate) {
  return candidate.ocr ? candidate.ocr->import_key : candidate.item_id;
}

std::optional<std::string> parse_ocr_import_key(std::string_view text) {
  const MetaParse parsed = meta::parse_meta(text);
  auto it = parsed.map.find("ocr_import_key");
  if (it == parsed.map.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

void sweep_stale_pending_candidates(const fs::path& root, std::string_view key) {
  auto listed = store::list_inbox_candidates(root);
  if (!listed) return;
  for (const CandidateQuestion& c : *listed)
    if (review_key(c) == key) (void)store::remove_candidate(root, c.item_id);
}

Result<ApproveOutcome, CodedError> complete_review(const fs::path& root, std::string_view question_id,
                                                   std::string_view edited_tex, index::Index& idx) {
  auto write_lock = TRY(sync_util::lock_or_report_coded(index::library_write_lock()));
  auto src = TRY(as_coded(idx.src_file_for_qid(question_id)));
  if (!src) return fail(ocr_lint(fmt::format("题目 {} 未入库，无法完成校对", question_id)));
  const std::string rel = *src;
  const fs::path abs = root / rel;
  auto previous = os::read_regular_file(abs);
  if (!previous) return fail(ocr_lint(fmt::format("读 {} 失败：{}", rel, previous.error().message)));

  const MetaParse parsed = meta::parse_meta(edited_tex);
  std::optional<std::string> id;
  if (auto it = parsed.map.find("id"); it != parsed.map.end()) id = it->second.as_scalar_string();
  if (id != question_id) {
    const std::string shown = id ? fmt::format("Some(\"{}\")", *id) : "None";
    return fail(ocr_lint(fmt::format("编辑后的 META id（{}）与目标题目 {} 不一致", shown, question_id)));
  }
  auto untagged = meta_edit::remove_meta_tag(edited_tex);
  if (!untagged) return fail(untagged.error().coded());
  const std::string& text = *untagged;
  if (auto errors = commands::lint_errors(text); !errors.empty()) return fail(ocr_lint("入库前校验未通过：" + errors));
  if (auto w = os::atomic_write(abs, text); !w) return fail(ocr_lint(fmt::format("写 {} 失败：{}", rel, w.error().message)));
  if (auto done = index_text(idx, abs, rel, text); !done) {
    (void)os::atomic_write(abs, *previous);
    (void)index_text(idx, abs, rel, utf8::to_valid_lossy(*previous));
    return fail(index::coded(std::move(done).error().context(fmt::format("重新索引 {} 失败：", rel)), kOcrLint));
  }
  if (auto key = parse_ocr_import_key(text)) sweep_stale_pending_candidates(root, *key);
  return ApproveOutcome{std::string(question_id), rel, false, "ocr"};
}

void to_json(nlohmann::ordered_json& j, const BatchApproveFailure& f) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = f.item_id;
  j["error"] = f.error;
}

InboxError batch_failure_record(const CodedError& why, const std::optional<InboxError>& earlier) {
  const bool has_code = !why.code.empty();
  return InboxError{
      .code = has_code ? why.code : std::string(kBatchCode),
      .message = has_code ? why.detail : why.text(),
      .retryable = true,
      .attempts = earlier ? earlier->attempts + 1 : 1,
  };
}

void to_json(nlohmann::ordered_json& j, const BatchApproveOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["succeeded"] = o.succeeded;
  j["failed"] = o.failed;
}

Result<BatchApproveOutcome, AppError> approve_batch_for_review(const fs::path& root,
                                                               const std::vector<std::string>& item_ids,
                                                               PoisonMutex<std::optional<index::Index>>& index,
                                                               AskedAt asked) {
  auto turn = take_approval_turn(root, asked);
  if (!turn) return fail(to_app_error(std::move(turn).error()));
  auto guard = TRY(sync_util::lock_or_report(index));
  if (!guard->has_value()) return fail(search_state::not_loaded());
  index::Index& idx = **guard;
  if (auto same = index::check_loaded_root(root, idx); !same) return fail(AppError::from(same.error()));
  BatchApproveOutcome out;
  for (const std::string& item_id : item_ids) {
    auto approved = [&]() -> Result<ApproveOutcome, CodedError> {
      auto prepared = TRY(prepare_approval(root, item_id, nullptr));
      return commit_approval(root, item_id, false, true, prepared, idx, *turn);
    }();
    if (approved) {
      out.succeeded.push_back(std::move(*approved));
      continue;
    }
    record_batch_failure(root, item_id, approved.error());
    out.failed.push_back({item_id, approved.error().text()});
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const ApproveManyOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["succeeded"] = o.succeeded;
  j["failed"] = o.failed;
  j["stopped"] = o.stopped;
}

Result<ApproveManyOutcome, AppError> approve_many(const fs::path& root, const std::vector<std::string>& item_ids,
                                                  PoisonMutex<std::optional<index::Index>>& index,
                                                  const ApproveRun& given, const ApprovalTurn& /*held by the caller*/) {
  plugin::PassThroughHooks unchanged;
  ApproveRun run = given;
  if (!run.hooks) run.hooks = &unchanged;
  TRY(lock_index_of(root, index));
  ApproveManyOutcome out;
  for (std::size_t start = 0; start < item_ids.size(); start += kApproveStep) {
    if (run.stop_asked && run.stop_asked()) {
      out.stopped = true;
      break;
    }
    std::vector<Job> jobs(std::min(kApproveStep, item_ids.size() - start));
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].item_id = item_ids[start + i];
    approve_step(root, index, run, jobs);
    std::vector<std::string> step_approved;
    for (Job& job : jobs) {
      if (job.outcome) {
        emit_import_event(root, "import.completed", job.outcome->source_type, 1, job.outcome->qid);
        out.succeeded.push_back(std::move(*job.outcome));
        step_approved.emplace_back(job.item_id);
        continue;
      }
      const std::string why = job.failure->text();
      emit_import_event(root, "import.failed", job.prepared ? job.prepared->candidate.source_type : "unknown", 0, why);
      out.failed.push_back({std::string(job.item_id), why});
    }
    if (run.approved) run.approved(out.succeeded.size(), item_ids.size(), step_approved);
  }
  return out;
}

}  // namespace lorvix::import::approve
