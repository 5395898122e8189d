// Two real processes approve the same candidates of one library at once,
// one of them giving a candidate a new id when its id is taken (what the
// refusal of a taken id suggests): every candidate becomes one question,
// approved by one process and refused by the other.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/import_model/clock.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::TempDir;

// Each session answers its scan and then one line per candidate, so 120 candidates make 121
// answers in either file.
constexpr int kCandidates = 120;

std::string item_of(int i) { return fmt::format("cand-{:03}", i); }
// The body is how a candidate is recognised in the library whatever id it got, so no body may
// occur inside another: "第 1 题" is not found in "第 11 题", since the space before the number is
// part of the text.
std::string body_of(int i) { return fmt::format("第 {} 题：求 {} + {} 的值。", i, i, i + 1); }
// The id is the same whichever process writes it, so a second writing could only land under a new
// id, which is what the reassigning session asks for.
std::string question_text(int i) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: race-{:03}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     i, body_of(i));
}

// One lorvix-invoke in its line mode, fed through a pipe, its answers in a file.
class Session {
 public:
  // Close-on-exec keeps the second session's child from inheriting the write end of the first
  // one's pipe, which would hold that input open after close_input. The parent drops its copy of
  // the read end, so that writing to a child that has died ends instead of blocking on a full
  // pipe.
  Session(const fs::path& out, const std::vector<std::string>& env, const fs::path& cwd) : out_(out) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    child_ = std::make_unique<test_support::ChildProcess>(
        LORVIX_INVOKE_BIN, std::vector<std::string>{},
        test_support::ChildProcess::Options{
            .env = env, .cwd = cwd, .out = out, .err = out.string() + ".err", .in_fd = fds[0]});
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Session() { close_input(); }

  // A pipe may take only part of the bytes, so the rest is sent again until none is left. A failed
  // write returns quietly; the missing answers then show in the count the test checks.
  void send(std::string_view lines) {
    while (!lines.empty()) {
      const ssize_t n = ::write(in_, lines.data(), lines.size());
      if (n <= 0) return;
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The descriptor is reset to -1 because the destructor calls this again after the test has: a
  // second close could hit a number reused by then.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Empty while the file does not exist yet, so it can be polled from the moment the child starts.
  std::string output() const { return fs::exists(out_) ? read_bytes(out_) : std::string(); }
  std::string errors() const { return read_bytes(out_.string() + ".err"); }
  std::optional<int> wait() { return child_->wait_for(test_support::budget::kProcessExit); }

 private:
  fs::path out_;
  std::unique_ptr<test_support::ChildProcess> child_;
  int in_ = -1;
};

// One request a line: the command's name, a space and its arguments. dump() without indentation
// writes no line break, so a request never splits.
std::string approvals(const fs::path& root, bool reassign) {
  std::string lines;
  for (int i = 0; i < kCandidates; ++i) {
    const json args = {{"libPath", root.string()}, {"itemId", item_of(i)}, {"reassignId", reassign}, {"markReview", false}};
    lines += "import_approve " + args.dump() + "\n";
  }
  return lines;
}

// The answers of a session, in order, events left out.
std::vector<json> answers(const std::string& out) {
  std::vector<json> found;
  std::size_t start = 0;
  // Only lines ended by a line break are taken; a last line still being written is left out.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    // Parsing without exceptions gives a discarded value for a line that is not JSON, and
    // is_object() then drops it.
    json line = json::parse(out.substr(start, end - start), nullptr, false);
    if (line.is_object() && !line.contains("event")) found.push_back(std::move(line));
  }
  return found;
}

TEST(ApprovalRace, TwoProcessesMakeOneQuestionOfEachCandidate) {
  TempDir dir;
  const fs::path root = dir / "library";
  fs::create_directories(root);
  ASSERT_TRUE(library::create_library(root, "库", "数学", "高中"));
  for (int i = 0; i < kCandidates; ++i) {
    CandidateQuestion c;
    c.item_id = item_of(i);
    c.tex = question_text(i);
    c.source_type = "text-direct";
    c.confidence = 0.9;
    c.status = "pending";
    c.created_at = now_rfc3339();
    ASSERT_TRUE(store::save_candidate(root, c));
  }

  // Nothing of the user's settings or plugins: folders of its own.
  std::vector<std::string> env = testing::inherited_env();
  for (const auto& [name, folder] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                     {"LORVIX_APP_CONFIG_DIR", "app-config"}})
    env.push_back(fmt::format("{}={}", name, (dir / folder).string()));
  Session plain(dir / "plain.out", env, dir.path());
  Session reassigning(dir / "reassigning.out", env, dir.path());
  // Both load the library, then approve the same candidates in the same order.
  for (Session* s : {&plain, &reassigning}) s->send("scan_library " + json{{"path", root.string()}}.dump() + "\n");
  // Both must have the library loaded before either gets an approval, or one could be through its
  // list while the other still scans.
  for (Session* s : {&plain, &reassigning})
    ASSERT_TRUE(test_support::wait_until(
        [&] { return s->output().find("library://scan-result") != std::string::npos; },
        test_support::budget::kServerStart))
        << s->output() << s->errors();
  plain.send(approvals(root, false));
  reassigning.send(approvals(root, true));
  // The outputs are read only after both processes have ended, so that no answer is still on its
  // way into the file.
  for (Session* s : {&plain, &reassigning}) {
    s->close_input();
    ASSERT_EQ(s->wait(), 0) << s->errors();
  }
  const std::vector<json> from_a = answers(plain.output());
  const std::vector<json> from_b = answers(reassigning.output());
  // These stop the test, because the loop below indexes both lists up to kCandidates without a
  // check.
  ASSERT_EQ(from_a.size(), kCandidates + 1u) << plain.output();
  ASSERT_EQ(from_b.size(), kCandidates + 1u) << reassigning.output();

  // The library's questions by their body.
  std::map<std::string, int> holders;
  for (const auto& entry : fs::directory_iterator(root / "items")) {
    const fs::path source = entry.path() / "source.lrq";
    if (!fs::exists(source)) continue;
    const std::string text = read_bytes(source);
    for (int i = 0; i < kCandidates; ++i)
      if (text.find(body_of(i)) != std::string::npos) ++holders[item_of(i)];
  }
  int doubled = 0;
  for (int i = 0; i < kCandidates; ++i) {
    SCOPED_TRACE(item_of(i));
    // Answer 0 is the scan's, so candidate i has answer i + 1 in both lists. A sum of 2 means both
    // processes claimed the candidate, 0 that neither did.
    const int approved = int(from_a[i + 1].contains("ok")) + int(from_b[i + 1].contains("ok"));
    EXPECT_EQ(approved, 1) << from_a[i + 1] << " / " << from_b[i + 1];
    // operator[] gives 0 for a body found nowhere, so a lost candidate fails here as a doubled one
    // does; the count after it tells the doubled ones apart.
    EXPECT_EQ(holders[item_of(i)], 1);
    doubled += holders[item_of(i)] > 1;
  }
  EXPECT_EQ(doubled, 0) << "candidates written twice";
  EXPECT_TRUE(store::list_inbox_candidates(root)->empty());
}

}  // namespace
}  // namespace lorvix::import
