// The fake service as later sync steps will lean on it, driven through the
// real client: registration and ownership, tokens, the change feed and the
// manifest walked page by page, push, bundle and delete applied to its
// state, the media references and the on-demand controls.
#include "app/cloud_sync/testing/sync_fake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/media_push.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::cloud_sync::testing {
namespace {

using api::HttpSyncApi;

// The source text depends on the id alone, so a test can rebuild it later and compare it or its
// hash without keeping the request. Two ids never share a source: q1 gives
// \begin{question}q1\end{question} and a newline.
std::string push_body(std::string_view id) { return "\\begin{question}" + std::string(id) + "\\end{question}\n"; }

class SyncFakeTest : public ::testing::Test {
 protected:
  // Registers lib-1 for the account teacher before each test body. The fatal assertion matters
  // here: when it fails, GoogleTest skips the body, so no test runs against a library that was
  // never registered.
  void SetUp() override {
    auto reg = api.register_library({.library_id = lib, .name = "数学", .device_id = "dev-a"});
    ASSERT_TRUE(reg) << reg.error().to_string();
  }

  // One row per id, in the order given, all sent by dev-a. The order counts, because the fake
  // hands out revisions row by row. The same request type serves both push and bundle.
  api::PushRequest questions(std::initializer_list<std::string_view> ids) {
    api::PushRequest r{.device_id = "dev-a"};
    for (auto id : ids) r.questions.push_back({std::string(id), push_body(id), nlohmann::json{{"id", id}}});
    return r;
  }

  // The member order is needed: api is built from fake, so fake must be constructed first, and it
  // is destroyed last, after the client that talks to it.
  SyncFake fake;
  std::string lib = "lib-1";
  HttpSyncApi api = fake.client(fake.issue_token("teacher"));
};

// Ownership is checked on writing and on reading: a second account gets the same "taken" code from
// registration and from the feed, while an id nobody registered gives a plain 404.
TEST_F(SyncFakeTest, LibrariesBelongToTheirAccountAndOnlySyncTokensPass) {
  EXPECT_EQ(fake.library_owner(lib), "teacher");
  HttpSyncApi other = fake.client(fake.issue_token("someone-else"));
  auto taken = other.register_library({.library_id = lib, .name = "x", .device_id = "dev-b"});
  EXPECT_EQ(taken.error().code(), kSyncLibraryTaken);
  EXPECT_EQ(other.changes_page(lib, 0, {}).error().code(), kSyncLibraryTaken);
  EXPECT_EQ(api.changes_page("never-registered", 0, {}).error().as<error::External>()->status, 404);

  const std::string api_token = "cloud-api-token";
  // This token belongs to the library's owner and is still refused, so the right account is not
  // enough. A revoked sync token ends with the same unauthorized code.
  fake.register_token(api_token, "teacher", "https://api.lorvix.app");
  EXPECT_EQ(fake.client(api_token).member_organizations().error().code(), kSyncUnauthorized);
  const std::string revoked = fake.issue_token("teacher");
  fake.revoke_token(revoked);
  EXPECT_EQ(fake.client(revoked).member_organizations().error().code(), kSyncUnauthorized);
}

// The change feed walked with its cursors: each question once, at its latest
// revision, in revision order; deletions without a source.
TEST_F(SyncFakeTest, ChangeFeedPagesByCursor) {
  // Each question written takes a revision of its own. The push gives q1, q2 and q3 the revisions
  // 1 to 3, the seeded q4 gets 4, the second push moves q1 to 5 and the deletion moves q2 to 6.
  // Four questions at two a page then make two pages.
  ASSERT_TRUE(api.push(lib, questions({"q1", "q2", "q3"})));
  fake.seed_question(lib, "q4", push_body("q4"));
  ASSERT_TRUE(api.push(lib, questions({"q1"})));
  ASSERT_TRUE(api.delete_questions(lib, {.device_id = "dev-a", .local_qids = {"q2"}}));
  fake.set_changes_page_size(2);

  std::vector<api::ChangeEntry> seen;
  std::int64_t since = 0;
  std::optional<std::string> since_id;
  for (int pages = 1;; ++pages) {
    auto page = api.changes_page(lib, since, since_id);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->library_rev, 6);
    seen.insert(seen.end(), page->changes.begin(), page->changes.end());
    if (!page->has_more) {
      // The last page still names where the feed stands.
      ASSERT_TRUE(page->next_cursor);
      EXPECT_EQ(page->next_cursor->since_rev, 6);
      // The id in the cursor is the cloud's question id, not the local one that the pushes use.
      EXPECT_EQ(page->next_cursor->since_id, page->changes.back().question_id);
      EXPECT_EQ(pages, 2);
      // Asking again from the last cursor gives an empty page without a cursor, so a reader must
      // not expect next_cursor on every answer.
      auto after = api.changes_page(lib, page->next_cursor->since_rev, page->next_cursor->since_id);
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->changes.empty());
      EXPECT_FALSE(after->next_cursor);
      break;
    }
    // Both halves of the cursor move together; the next request names the revision and the
    // question id of the same position.
    since = page->next_cursor->since_rev;
    since_id = page->next_cursor->since_id;
  }
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& c : seen) order.emplace_back(c.local_qid, c.rev);
  // Revisions 1 and 2 are absent because q1 and q2 appear only at their latest change, as 5 and 6.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{"q3", 3}, {"q4", 4}, {"q1", 5}, {"q2", 6}}));
  EXPECT_TRUE(seen[3].deleted);
  EXPECT_FALSE(seen[3].source_tex);
  EXPECT_EQ(seen[0].source_hash, hash::source_hash(push_body("q3")));
  // A seeded question carries another device's id, which lets a test tell it from what dev-a
  // pushed.
  EXPECT_EQ(fake.question(lib, "q4")->device_id, "other-device");

  // Since the latest revision there is nothing.
  auto none = api.changes_page(lib, 6, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changes.empty());
}

// A move by another device: one feed entry under the new id with the old
// cloud uuid; the old id is gone from the feed and the manifest, and pushes
// of the new id update that same question.
TEST_F(SyncFakeTest, ARenameKeepsTheCloudUuidUnderTheNewId) {
  // These two take revisions 1 and 2, so the rename below becomes 3 and a feed read since 2 shows
  // the move alone.
  ASSERT_TRUE(api.push(lib, questions({"q1", "q2"})));
  const std::string cloud = fake.question(lib, "q1")->question_id;
  const std::string hash = "aaaaaaaaaaaa";
  // The object has to be in the store before the reference is sent, since a reference to a hash
  // that is not stored is deferred instead of accepted. The size 9 is the length of "png bytes".
  fake.seed_object(SyncFake::key_template(lib) + hash + ".png", "png bytes");
  ASSERT_TRUE(api.media_upsert_refs(
      lib, {.refs = {{"q1", "a.png", hash, "png", 9, "image/png", api::MediaPlacement::entity}}}));
  fake.seed_rename(lib, "q1", "q9", push_body("q9"));

  auto page = api.changes_page(lib, 2, {});
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->changes.size(), 1u);
  const auto& moved = page->changes[0];
  EXPECT_EQ(std::tie(moved.question_id, moved.local_qid, moved.rev, moved.deleted),
            std::tuple(cloud, "q9", 3, false));
  EXPECT_EQ(moved.source_tex, push_body("q9"));
  auto all = api.changes_page(lib, 0, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->changes.size(), 2u) << "listed once";
  auto manifest = api.manifest_page(lib, {});
  ASSERT_TRUE(manifest);
  std::vector<std::string> ids;
  for (const auto& e : manifest->entries) ids.push_back(e.local_qid);
  EXPECT_EQ(ids, (std::vector<std::string>{"q2", "q9"}));
  EXPECT_FALSE(fake.question(lib, "q1"));
  EXPECT_TRUE(fake.media_refs(lib, "q1").empty());
  auto media = api.media_manifest(lib, {"q9"});
  ASSERT_TRUE(media);
  ASSERT_EQ(media->refs.size(), 1u) << "the media went along";
  EXPECT_EQ(media->refs[0].question_id, "q9");

  auto pushed = api.push(lib, questions({"q9"}));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->results.at(0).question_id, cloud);
  // Both refusals come before anything is changed, which is why q2 can still be found after the
  // second one.
  EXPECT_THROW(fake.seed_rename(lib, "q1", "q8", "x"), std::logic_error) << "no longer there";
  EXPECT_THROW(fake.seed_rename(lib, "q2", "q9", "x"), std::logic_error) << "the new id is taken";
  EXPECT_TRUE(fake.question(lib, "q2")) << "a refused move keeps the question";
}

// Five questions less the deleted c leave four, so two pages of two. The walk runs once for each
// place the fake can put the cursor, and the client must return the same ids both times.
TEST_F(SyncFakeTest, ManifestPagesByPageEndOrHeader) {
  ASSERT_TRUE(api.bundle(lib, questions({"a", "b", "c", "d", "e"})));
  ASSERT_TRUE(api.delete_questions(lib, {.device_id = "dev-a", .local_qids = {"c"}}));
  fake.set_manifest_page_size(2);
  for (bool header : {false, true}) {
    fake.set_manifest_cursor_in_header(header);
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    int pages = 0;
    // The limit of ten pages ends the walk even if the cursor never runs out; the page count
    // checked afterwards then fails the test.
    do {
      auto page = api.manifest_page(lib, cursor);
      ASSERT_TRUE(page) << page.error().to_string();
      for (const auto& e : page->entries) {
        ids.push_back(e.local_qid);
        EXPECT_EQ(e.source_hash, hash::source_hash(push_body(e.local_qid)));
      }
      cursor = page->next_cursor;
      ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "e"})) << "header " << header;
    EXPECT_EQ(pages, 2);
  }

  // A repeated cursor, and a bad line in the next page.
  fake.set_manifest_cursor_in_header(false);
  fake.set_repeat_cursors(true);
  // The client hands a repeated cursor on without an error, so noticing that a walk no longer
  // advances is up to its caller.
  auto first = api.manifest_page(lib, {});
  auto again = api.manifest_page(lib, first->next_cursor);
  EXPECT_EQ(again->next_cursor, first->next_cursor);
  fake.set_repeat_cursors(false);
  fake.corrupt_next_manifest(1, "{not json");
  auto bad = api.manifest_page(lib, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().as<error::External>()->detail.starts_with("对账清单第 2 行解析失败：")) << bad.error().to_string();
}

// With a limit of one, only the first question is stored as well as reported: q2 is not on the
// service afterwards. A caller has to match the rows by id and send the rest again, as the last
// push does.
TEST_F(SyncFakeTest, FewerResultRowsThanQuestionsSent) {
  fake.set_result_limit(1);
  auto pushed = api.push(lib, questions({"q1", "q2", "q3"}));
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->results.size(), 1u);
  EXPECT_EQ(pushed->results[0].local_qid, "q1");
  EXPECT_FALSE(fake.question(lib, "q2"));
  EXPECT_EQ(api.bundle(lib, questions({"q4", "q5"}))->accepted, 1u);
  fake.set_result_limit(std::nullopt);
  EXPECT_EQ(api.push(lib, questions({"q2", "q3"}))->results.size(), 2u);
}

// A held push has been applied when it arrives; its answer waits.
TEST_F(SyncFakeTest, AHeldAnswerWaitsForTheTest) {
  fake.fault(Op::push, Fault::held());
  // The push needs its own thread, as it blocks until release_held. The launch policy matters too:
  // a deferred task would start only at get, and wait_held would have nothing to wait for.
  auto pushed = std::async(std::launch::async, [&] { return api.push(lib, questions({"q1"})); });
  ASSERT_TRUE(fake.wait_held(1));
  EXPECT_TRUE(fake.question(lib, "q1"));
  EXPECT_EQ(fake.requests(Op::push).size(), 1u);
  // A wait of zero only polls; timeout means that the client is still without its answer although
  // the question is already stored.
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.release_held();
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->rev, 1);

  // A dropped answer: applied all the same, as a service that lost its reply.
  fake.fault(Op::push, Fault::dropped());
  // The client reports a failure for a push that took effect, so an error alone does not prove
  // that nothing was written.
  EXPECT_FALSE(api.push(lib, questions({"q2"})));
  EXPECT_TRUE(fake.question(lib, "q2"));
}

// Exists, STS, upload, references with replacement, deferral and refusal,
// and the media manifest's download addresses.
TEST_F(SyncFakeTest, MediaReferencesFollowTheStore) {
  test_support::TempDir dir;
  test_support::write_bytes(dir / "a.png", "png bytes");
  const std::string a = "aaaaaaaaaaaa", b = "bbbbbbbbbbbb", c = "cccccccccccc";
  auto exists = api.media_exists(lib, {a, b});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->missing, (std::vector<std::string>{a, b}));
  EXPECT_EQ(exists->cos_key_template, "media/lib-1/");
  auto sts = api.media_sts(lib);
  ASSERT_TRUE(sts);
  const std::string key = api::object_key(exists->cos_key_template, a, "png");
  // The upload goes through the real backend with the credentials just issued, and the fake sees
  // it in its store: afterwards only b is missing.
  ASSERT_TRUE(media_push::CosMediaBackend(*sts).put_object(key, dir / "a.png", "image/png"));
  EXPECT_EQ(api.media_exists(lib, {a, b})->missing, (std::vector<std::string>{b}));

  auto ref = [](std::string q, std::string name, std::string hash) {
    return api::SyncMediaRef{std::move(q), std::move(name), std::move(hash), "png", 9, "image/png", api::MediaPlacement::shared};
  };
  // c was never uploaded either, yet it counts as rejected and not as deferred, so refusal takes
  // precedence over a missing object. Of the three references one is accepted, one deferred and
  // one rejected.
  fake.reject_hashes({c});
  auto first = api.media_upsert_refs(lib, {.refs = {ref("q1", "a.png", a), ref("q1", "b.png", b), ref("q2", "c.png", c)}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->accepted, 1u);
  EXPECT_EQ(first->object_created, 1u);
  EXPECT_EQ(first->deferred, 1u) << "b was never uploaded";
  EXPECT_EQ(first->rejected, 1u);

  auto manifest = api.media_manifest(lib, {"q1", "q2"});
  ASSERT_TRUE(manifest);
  // Only the accepted reference is listed; the deferred b and the refused c leave no entry behind.
  ASSERT_EQ(manifest->refs.size(), 1u);
  EXPECT_EQ(manifest->refs[0].url, fake.object_url(key));
  EXPECT_EQ(manifest->refs[0].placement, api::MediaPlacement::shared);

  // Replacing q1's references with none leaves a an orphan.
  auto replaced = api.media_upsert_refs(lib, {.replace_question_ids = std::vector<std::string>{"q1"}});
  ASSERT_TRUE(replaced);
  // The orphan is a hash that no reference in the library names any more; a was used by q1 alone.
  EXPECT_EQ(replaced->orphan_hashes, (std::vector<std::string>{a}));
  EXPECT_TRUE(fake.media_refs(lib, "q1").empty());
}

}  // namespace
}  // namespace lorvix::cloud_sync::testing
