/*
 * Runs a stateful sync service in this process and changes it on a test's request, as another
 * device would. `handle` takes POST only, works under one mutex and turns each path into calls on
 * the one SyncFake in State. `sync/start` must come first: it builds the fake and puts a token the
 * fake issued into the process-wide TokenCache. Until then, paths other than start and stop answer
 * 400.
 */
#include "tools/ui-test-host/sync_fakes.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/auth/token_store.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/sync_shared/token.hpp"

namespace lorvix::ui_test_host {

namespace {

using json = nlohmann::json;
using cloud_sync::testing::Fault;
using cloud_sync::testing::Op;

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

// The accepted names match the enumerators' spelling. An operation missing from the table can't be
// given a fault: its name comes back as nullopt and `sync/fail` answers 400.
std::optional<Op> op_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"register_library", Op::register_library}, {"organizations", Op::organizations},
      {"changes", Op::changes},                   {"manifest", Op::manifest},
      {"push", Op::push},                         {"bundle", Op::bundle},
      {"delete_questions", Op::delete_questions}, {"media_exists", Op::media_exists},
      {"media_manifest", Op::media_manifest},     {"media_refs", Op::media_refs},
      {"media_sts", Op::media_sts},
  };
  for (const auto& [n, op] : kOps)
    if (n == name) return op;
  return std::nullopt;
}

}  // namespace

struct SyncFakes::State {
  std::mutex mu;
  std::optional<cloud_sync::testing::SyncFake> fake;  // guarded by mu
};

SyncFakes::SyncFakes() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete; unique_ptr can't delete the incomplete type the header
// declares.
SyncFakes::~SyncFakes() = default;

bool SyncFakes::handles(std::string_view what) const { return what.starts_with("sync/"); }

FakeReply SyncFakes::handle(std::string_view method, std::string_view what, const json& body) {
  if (method != "POST") return FakeReply{405, json{{"error", "POST only"}}};
  std::lock_guard lock(state_->mu);
  auto& fake = state_->fake;
  if (what == "sync/start") {
    fake.reset();  // the old one restores the base address first
    fake.emplace();
    // The signed-in account's sync token, as a sign-in would leave it.
    cloud_sync::token::TokenCache::instance().put(fake->issue_token("teacher"), UINT64_MAX, auth::current_session_epoch());
    return FakeReply{200, json{{"base", fake->base()}}};
  }
  if (what == "sync/stop") {
    fake.reset();
    return FakeReply{200, json(nullptr)};
  }
  if (!fake) return bad("sync/start first");
  // Read once for edit, delete, rename and questions; a missing id becomes an empty string and is
  // passed on as is.
  const std::string library = body.value("libraryId", "");
  if (what == "sync/fail") {
    auto op = op_named(body.value("op", ""));
    if (!op) return bad("unknown op");
    // `drop` wins over status and body: {op: "push", drop: true, status: 503} drops, while {op:
    // "push"} alone answers 500 with an empty body.
    fake->fault(*op, body.value("drop", false) ? Fault::dropped() : Fault::answer(body.value("status", 500), body.value("body", "")));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "sync/edit") {
    fake->seed_question(library, body.value("localQid", ""), body.value("sourceTex", ""));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "sync/delete") {
    fake->seed_deletion(library, body.value("localQid", ""));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "sync/rename") {
    // As another device would move it: same cloud question, a new local id and text.
    try {
      // Only std::logic_error becomes a 400 here; the JSON library's own exceptions don't derive
      // from it and go on to the caller.
      fake->seed_rename(library, body.value("from", ""), body.value("to", ""), body.value("sourceTex", ""));
    } catch (const std::logic_error& e) {
      return bad(e.what());
    }
    return FakeReply{200, json(nullptr)};
  }
  if (what == "sync/questions") {
    json out = json::array();
    for (const auto& q : fake->questions(library))
      out.push_back({{"localQid", q.local_qid}, {"questionId", q.question_id}, {"sourceTex", q.source_tex},
                     {"rev", q.rev}, {"deleted", q.deleted}});
    return FakeReply{200, std::move(out)};
  }
  return FakeReply{404, json{{"error", "no such sync endpoint"}}};
}

}  // namespace lorvix::ui_test_host
