/*
 * Turns a plan into an archived exam record. The plan is validated and looked up in the index
 * first, and the record's file is reserved only after every question has been looked up and
 * hashed, so a refused plan leaves no record behind. The reserved slot owns the new file until it
 * is committed; an early return between the two deletes the file as the slot goes out of scope.
 */
#include "app/exam/compose.hpp"

#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/io_error.hpp"
#include "app/exam/plan_error.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/index.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::exam::compose {

Result<exam_manifest::ExamManifestRef, CodedError> compose_exam_impl(const std::filesystem::path& root,
                                                                     ExamPlanWire plan, std::int64_t now) {
  // The checked copy drives the lookups below, while the wire form passed in is what gets stored
  // in the record.
  const exam_plan::ExamPlan core = TRY(as_coded(exam_plan::ExamPlan::try_from(plan)));

  auto index = index::Index::open(root);
  if (!index) return fail(index::coded(std::move(index).error().context("打开题库索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
  std::vector<std::string> to_hash;
  for (const auto& group : core.groups) {
    for (const auto& item : group.items) {
      auto src = index->src_file_for_qid(item.qid);
      if (!src) return fail(CodedError::bracket("E-CMD-IO", fmt::format("查 qid {} 失败: {}", item.qid, src.error())));
      // The outer result reports a failed lookup, an empty inner one an unknown qid. With
      // allow_missing an unknown qid still joins to_hash.
      if (!*src && !core.allow_missing)
        return fail(CodedError::bracket("E-CMD-MISSING-QID",
                                        fmt::format("qid {} 在题库中不存在(开启 allowMissing 可跳过)", item.qid)));
      to_hash.push_back(item.qid);
    }
  }
  auto hashes = index::content_hashes_for(*index, to_hash);
  if (!hashes) return fail(CodedError::bracket("E-CMD-IO", "读题目 hash 失败: " + hashes.error().message));

  std::error_code ec;
  std::filesystem::create_directories(root / "exams", ec);
  if (ec) return fail(CodedError::bracket("E-CMD-IO", "创建 exams 目录失败: " + os::IoError::from_code(ec).message));

  auto reserved = TRY(exam_manifest::reserve_generated_record(root, plan.name, plan.subject, now));
  const std::string id = reserved.id;
  // The stored plan must carry the id its file is named after, whatever id the caller sent.
  plan.exam_id = id;
  exam_manifest::ExamManifest record{.status = exam_manifest::ExamRecordStatus::Archived,
                                     .plan = std::move(plan),
                                     .created_at = now,
                                     .updated_at = now,
                                     .item_hashes = std::move(*hashes)};
  auto bytes = exam_manifest::write_manifest(record);
  if (!bytes) return fail(CodedError::bracket("E-CMD-PARSE", "序列化试卷记录失败: " + bytes.error()));
  if (auto written = reserved.slot.commit(*bytes); !written)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写入 exams/{}.json 失败: {}", id, written.error().message)));
  return exam_manifest::ExamManifestRef::of(id, exam_manifest::ExamRecordStatus::Archived, now);
}

}  // namespace lorvix::exam::compose
