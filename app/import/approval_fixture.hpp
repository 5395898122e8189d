// The fixture of the approval and inbox tests: a copy of the sample
// library, scanned and loaded, with the import gate and a hook runner in
// managed state, and helpers that stage candidates through the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/import_model/clock.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/media_db.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/library_fixture.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::testing_support {

using nlohmann::json;
using test_support::read_bytes;

inline std::string question_text(std::string_view id, std::string_view extra_meta = "",
                                 std::string_view body = "求 1+1 的值。") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n{}%%END-META\n\n\\begin{{question}}\n{}\n"
      "\\end{{question}}\n",
      id, extra_meta, body);
}

// A fixture library: the sample library's questions, scanned and loaded,
// with the import gate and the hook runner in managed state.
class Approval : public storage_test::LibraryFixture {
 protected:
  void SetUp() override {
    if (hooks) states.manage<plugin::HookRunner>(hooks);
    storage_test::LibraryFixture::SetUp();
    states.emplace<ImportGate>();
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items", root / "items",
             fs::copy_options::recursive);
    load();
  }

  CandidateQuestion stage(std::string_view item_id, std::string tex, std::string source_type = "text-direct",
                          double confidence = 0.9) {
    CandidateQuestion c;
    c.item_id = std::string(item_id);
    c.tex = std::move(tex);
    c.source_type = std::move(source_type);
    c.confidence = confidence;
    c.status = "pending";
    c.created_at = now_rfc3339();
    EXPECT_TRUE(store::save_candidate(root, c));
    return c;
  }
  void stage_image(std::string_view item_id, std::string_view name, std::string bytes) {
    ASSERT_TRUE(store::stage_candidate_asset(root, item_id, name, bytes));
  }
  bool staged(std::string_view item_id) { return fs::exists(store::candidate_path(root, item_id)); }
  fs::path folder(std::string_view qid) { return root / "items" / (std::string(qid) + ".q"); }
  std::vector<media_db::MediaRefRow> refs() {
    auto db = media_db::open(root);
    EXPECT_TRUE(db);
    auto rows = media_db::list_refs(*db);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<media_db::MediaRefRow>{};
  }
  std::string event_log() { return fs::exists(event_log_path(root)) ? read_bytes(event_log_path(root)) : ""; }
  json approve(std::string_view item_id, bool reassign = false) {
    return json{{"libPath", root.string()}, {"itemId", item_id}, {"reassignId", reassign}, {"markReview", true}};
  }
  json batch(std::vector<std::string> ids) { return json{{"libPath", root.string()}, {"itemIds", ids}}; }
  index::Index& loaded() { return **search().index.lock_or_recover(); }
  // Every later write to the index's docs table fails.
  void break_index() {
    ASSERT_TRUE(loaded().conn().exec("CREATE TEMP TRIGGER planted BEFORE INSERT ON main.docs "
                                     "BEGIN SELECT RAISE(ABORT, 'planted failure'); END;"));
  }

  // What an approval killed after its question took its name leaves: the
  // note beside the candidate and the question's file, not yet indexed.
  void cut_short(std::string_view item_id, std::string_view qid, const std::string& written) {
    const json note = {{"qid", qid}, {"sha256", sha256::hex(written)}};
    ASSERT_TRUE(store::stage_candidate_artifact(root, item_id, "approval.json", note.dump()));
    test_support::write_bytes(folder(qid) / "source.lrq", written);
  }

  std::shared_ptr<plugin::HookRunner> hooks;
};


inline CandidateQuestion& with_ocr(CandidateQuestion& c, std::string key, std::string job = "job-1", std::uint32_t page = 0) {
  c.ocr = OcrCandidateMeta{.job_id = std::move(job), .page_index = page, .import_key = std::move(key)};
  return c;
}

}  // namespace lorvix::import::testing_support
