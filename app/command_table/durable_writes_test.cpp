// Every writer that must survive a crash, killed at the worst moment: a child
// process runs the write and dies at the file layer's hook, after the new
// bytes are flushed and before they take the target's name. The target then
// holds its old bytes (or is still missing), never a torn file, and the next
// sweep of its folder leaves no temporary behind. Then the imports that take
// the place of waiting candidates, killed at any durable step, and the inbox
// listed by another process while an import is shown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/ai/consent.hpp"
#include "app/ai/log.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"
#include "app/command_table/kill_steps.hpp"
#include "app/exam/exports.hpp"
#include "app/handout/export.hpp"
#include "app/import/commands.hpp"
#include "app/import/excel.hpp"
#include "app/import/pack.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/import_model/store.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/index/index_rebuild.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/logging_commands/commands.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr/settings.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "app/storage/library.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/save.hpp"
#include "app/storage/snapshot.hpp"
#include "app/sync_engine/media_pull.hpp"
#include "core/base/regex.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Placed {
  fs::path target;
  std::optional<std::string> before;  // none: the target is not there yet
};

struct Writer {
  const char* name;
  std::function<Placed(const fs::path& dir)> prepare;
  std::function<void(const fs::path& dir)> write;  // in the child, which dies at the hook
  std::size_t temporaries = 1;                      // what the killed writer leaves beside the target
  bool next_run_sweeps = false;                     // its next run removes them itself
};

logging::commands::BundleContext bundle_context() {
  return {"0.7.0", [] { return Result<std::string>("0123abcdef"); },
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
}

fs::path library(const fs::path& dir) {
  const fs::path root = dir / "lib";
  if (!fs::exists(root / ".lorvixlib")) {
    fs::create_directories(root);
    EXPECT_TRUE(library::create_library(root, "库", "数学", "高中"));
    write_bytes(root / "items" / "q-1.q" / "source.lrq", "---\nid: q-1\ntype: 单选题\n---\n题干\n");
  }
  return root;
}

// A new question as the MCP tool, the REST route and the pack import commit it.
std::string new_question(std::string_view id, std::string_view body = std::string(60'000, 'x')) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     id, body);
}

void commit_question(const fs::path& dir, std::string_view id) {
  auto idx = index::Index::open(dir / "lib");
  if (idx) (void)import::commands::commit_new_question_impl(dir / "lib", new_question(id), *idx, false);
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"question save",
       [](const fs::path& dir) {
         write_bytes(dir / "q.lrq", "old");
         return Placed{dir / "q.lrq", "old"};
       },
       [](const fs::path& dir) { (void)os::atomic_write(dir / "q.lrq", std::string(1 << 20, 'n')); }},
      {"marker creation",
       [](const fs::path& dir) { return Placed{dir / ".lorvixlib", std::nullopt}; },
       [](const fs::path& dir) { (void)os::atomic_create(dir / ".lorvixlib", "{}"); }},
      {"compare-then-write of sync",
       [](const fs::path& dir) {
         write_bytes(dir / "s.lrq", "old");
         return Placed{dir / "s.lrq", "old"};
       },
       [](const fs::path& dir) { (void)save::write_if_unchanged(dir / "s.lrq", "new", sha256::hex_lf("old")); }},
      {"exam bundle export",
       [](const fs::path& dir) {
         write_bytes(dir / "lib" / ".index" / "build" / "e-1" / "exam-20260101T000000Z.pdf", "%PDF-1.7");
         write_bytes(dir / "out" / "paper.zip", "old");
         return Placed{dir / "out" / "paper.zip", "old"};
       },
       [](const fs::path& dir) {
         (void)exam::bundle::export_exam_bundle_impl(
             (dir / "lib").string(), (dir / "lib" / ".index" / "build" / "e-1" / "exam-20260101T000000Z.pdf").string(),
             std::nullopt, (dir / "out" / "paper.zip").string());
       },
       2,  // its work folder and the archive
       true},
      {"question pack export",
       [](const fs::path& dir) {
         library(dir);
         write_bytes(dir / "out" / "math.lrpack", "old");
         return Placed{dir / "out" / "math.lrpack", "old"};
       },
       [](const fs::path& dir) {
         (void)export_::export_library(dir / "lib", std::nullopt, (dir / "out" / "math.lrpack").string());
       },
       1,
       true},
      {"log bundle",
       [](const fs::path& dir) {
         write_bytes(dir / "out" / "logs.zip", "old");
         return Placed{dir / "out" / "logs.zip", "old"};
       },
       [](const fs::path& dir) {
         (void)logging::commands::export_logs_bundle((dir / "out" / "logs.zip").string(), bundle_context(),
                                                     logging::LoggingHandle{});
       },
       1,
       true},
      {"snapshot",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         write_bytes(root / ".index" / "snapshot" / ".lock", "");
         return Placed{root / ".index" / "snapshot" / snapshot::snapshot_name(kNow), std::nullopt};
       },
       [](const fs::path& dir) { (void)snapshot::snapshot_library_at(dir / "lib", kNow); }},
      {"media ingest, kept with the question",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         write_bytes(dir / "pic.png", "\x89PNG new");
         write_bytes(root / "items" / "q-1.q" / "assets" / "pic.png", "old");
         return Placed{root / "items" / "q-1.q" / "assets" / "pic.png", "old"};
       },
       [](const fs::path& dir) { (void)media_ingest::ingest_media(dir / "lib", "q-1", dir / "pic.png", "pic.png"); }},
      {"media ingest, into the shared store",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         write_bytes(dir / "clip.mp4", "video bytes");
         const std::string hash = *media_ingest::hash_file(dir / "clip.mp4");
         fs::create_directories(root / "shared" / "media" / hash.substr(0, 2));
         return Placed{root / "shared" / "media" / hash.substr(0, 2) / (hash + ".mp4"), std::nullopt};
       },
       [](const fs::path& dir) { (void)media_ingest::ingest_media(dir / "lib", "q-1", dir / "clip.mp4", "clip.mp4"); }},
      {"new question, its folder made by the commit",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         return Placed{root / "items" / "q-new.q" / "source.lrq", std::nullopt};
       },
       [](const fs::path& dir) { commit_question(dir, "q-new"); }},
      {"new question, into a folder already there",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         write_bytes(root / "items" / "q-2.q" / "assets" / "fig.png", "png");
         return Placed{root / "items" / "q-2.q" / "source.lrq", std::nullopt};
       },
       [](const fs::path& dir) { commit_question(dir, "q-2"); }},
      {"pack import of a question's media",
       [](const fs::path& dir) {
         const fs::path root = library(dir);
         write_bytes(dir / "pack" / "items" / "p.q" / "assets" / "fig.png", "new figure");
         write_bytes(root / "items" / "q-1.q" / "assets" / "fig.png", "old");
         return Placed{root / "items" / "q-1.q" / "assets" / "fig.png", "old"};
       },
       [](const fs::path& dir) { (void)import::pack::copy_question_media(dir / "pack", "p", dir / "lib", "q-1"); }},
      {"pulled media, new in the question's folder",
       [](const fs::path& dir) {
         const fs::path assets = library(dir) / "items" / "q-1.q" / "assets";
         write_bytes(assets / "own.png", "the teacher's");
         return Placed{assets / "fig.png", std::nullopt};
       },
       [](const fs::path& dir) {
         (void)cloud_sync::media_pull::write_without_overwrite(dir / "lib", dir / "lib" / "items" / "q-1.q" / "assets" / "fig.png",
                                                               std::string(1 << 20, 'm'));
       }},
      {"pulled media over the start an earlier pull left",
       [](const fs::path& dir) {
         const fs::path assets = library(dir) / "items" / "q-1.q" / "assets";
         write_bytes(assets / "fig.png", std::string(4096, 'm'));
         return Placed{assets / "fig.png", std::string(4096, 'm')};
       },
       [](const fs::path& dir) {
         (void)cloud_sync::media_pull::write_without_overwrite(dir / "lib", dir / "lib" / "items" / "q-1.q" / "assets" / "fig.png",
                                                               std::string(1 << 20, 'm'));
       }},
      {"AI log export",
       [](const fs::path& dir) {
         library(dir);
         write_bytes(dir / "out" / "ai-log.csv", "old");
         return Placed{dir / "out" / "ai-log.csv", "old"};
       },
       [](const fs::path& dir) { (void)ai::log::export_csv(library(dir), {}, dir / "out" / "ai-log.csv"); }},
      {"OCR provider choice",
       [](const fs::path& dir) {
         write_bytes(dir / ".index" / "ocr-settings.json", "old");
         return Placed{dir / ".index" / "ocr-settings.json", "old"};
       },
       [](const fs::path& dir) {
         (void)ocr::settings::save(dir, {ocr::types::OcrProvider{ocr::types::OcrProvider::Kind::Mathpix, {}}, std::nullopt});
       }},
      {"OCR custom providers",
       [](const fs::path& dir) {
         write_bytes(dir / ".index" / "ocr-custom-providers.json", "old");
         return Placed{dir / ".index" / "ocr-custom-providers.json", "old"};
       },
       [](const fs::path& dir) {
         (void)ocr::custom_provider::write_all(
             dir, {{"Lab", "custom:lab", "https://lab.test", ocr::types::OcrApiFormat::MineruCompatible}});
       }},
  };
  return table;
}

TEST(DurableWrites, AWriterKilledAtTheHookLeavesTheOldFileAndNoTemporary) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const Placed placed = w.prepare(dir.path());
    const std::vector<std::string> names_before = names_in(placed.target.parent_path());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Dies at the write of the target, not at one the writer makes on its way there.
      os::test_hooks::set_before_rename([folder = placed.target.parent_path()](const fs::path& tmp) {
        if (tmp.parent_path() == folder) ::kill(::getpid(), SIGKILL);
      });
      w.write(dir.path());
      ::_exit(0);  // never reached the hook: the row fails below
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached the hook";
    if (placed.before) {
      EXPECT_EQ(read_bytes(placed.target), *placed.before);
    } else {
      EXPECT_FALSE(fs::exists(placed.target)) << "a partial file took the name";
    }
    const fs::path folder = placed.target.parent_path();
    if (w.next_run_sweeps) {
      w.write(dir.path());
      EXPECT_EQ(names_in(folder), names_before) << "the next run removed the killed one's temporaries";
    } else {
      EXPECT_EQ(os::sweep_stale_tmps(folder), w.temporaries) << "the killed writer's temporaries";
      EXPECT_EQ(names_in(folder), names_before);
    }
  }
}

// A new question killed before its source took the name leaves the id free:
// the next commit of it succeeds (a torn source would have held it).
TEST(DurableWrites, AKilledQuestionCreateLeavesItsIdFree) {
  TempDir dir;
  const fs::path root = library(dir.path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::test_hooks::set_before_rename([](const fs::path& tmp) {
      if (tmp.filename().native().starts_with(".source.tmp-")) ::kill(::getpid(), SIGKILL);
    });
    commit_question(dir.path(), "q-new");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto idx = index::Index::open(root);
  ASSERT_TRUE(idx) << idx.error();
  auto again = import::commands::commit_new_question_impl(root, new_question("q-new"), *idx, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_bytes(root / again->file), new_question("q-new"));
}

// An import killed between a question and its files: importing the pack
// again finds the question there and still brings the files.
TEST(DurableWrites, AReimportCompletesTheFilesOfAKilledImport) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  ASSERT_TRUE(library::create_library(src, "源", "数学", "高中"));
  write_bytes(src / "items" / "p.q" / "source.lrq", new_question("p", "求 1+1 的值。"));
  write_bytes(src / "items" / "p.q" / "assets" / "fig.png", "figure");
  ASSERT_TRUE(export_::export_library(src, std::nullopt, (dir.path() / "p.lrpack").string()));
  const fs::path root = library(dir.path());
  const fs::path assets = root / "items" / "p.q" / "assets";
  auto import_once = [&] {
    auto scanned = scan_cmds::build_index(root);
    if (!scanned) return Result<import::pack::ImportMergeReport, CodedError>(fail(CodedError::plain(scanned.error().message)));
    return import::pack::import_pack_impl(scanned->index, root, dir.path() / "p.lrpack");
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::test_hooks::set_before_rename([&](const fs::path& tmp) {
      if (tmp.parent_path() == assets) ::kill(::getpid(), SIGKILL);
    });
    (void)import_once();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import never reached the files";
  ASSERT_TRUE(fs::exists(root / "items" / "p.q" / "source.lrq"));
  ASSERT_FALSE(fs::exists(assets / "fig.png"));

  auto again = import_once();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->skipped_duplicate, std::vector<std::string>{"p"});
  EXPECT_EQ(read_bytes(assets / "fig.png"), "figure");
}

// A rebuild killed at each of its steps leaves the old index, whole and
// readable, and a work file that the next scan removes.
TEST(DurableWrites, ARebuildKilledOnItsWayLeavesTheOldIndex) {
  struct Kill {
    const char* at;
    std::function<void(const fs::path& root)> arm;  // in the child, before the rebuild
  };
  const auto die = [] { ::kill(::getpid(), SIGKILL); };
  const std::vector<Kill> kills = {
      {"its walk", [&](const fs::path&) {}},
      {"the folder tree it derives",
       [&](const fs::path& root) {
         os::test_hooks::set_before_rename([root, die](const fs::path& tmp) {
           if (tmp.parent_path() == root) die();
         });
       }},
      {"its copy", [&](const fs::path&) { index_rebuild::test_hooks::set_before_copy(die); }},
  };
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.at);
    TempDir dir;
    const fs::path root = library(dir.path());
    for (int n = 0; n < 40; ++n)
      write_bytes(root / "items" / fmt::format("c{}.q", n) / "source.lrq",
                  fmt::format("%%LORVIX-META v=0.1\n%% id: c{}\n%% type: 解答题\n%% subject: 数学\n"
                              "%% chapter: 代数/函数\n%%END-META\n\n\\begin{{question}}\n第{}题\n\\end{{question}}\n",
                              n, n));
    ASSERT_TRUE(scan_cmds::build_index(root));
    fs::remove(root / "folders.json");
    const std::vector<std::string> names_before = names_in(root / ".index");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill.arm(root);
      auto held = index_rebuild::Lock::try_take(root);
      scan_cmds::ScanOptions options;
      if (std::string_view(kill.at) == "its walk") options.progress = [&](const scan_cmds::ScanProgress&) { die(); };
      if (held && *held) (void)index_rebuild::rebuild(**held, root, options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the rebuild never got there";
    {
      auto idx = index::Index::open(root);
      ASSERT_TRUE(idx) << idx.error();
      EXPECT_EQ(idx->stats()->first, 40);
      EXPECT_EQ(idx->get({"c7"})->size(), 1u);
    }
    ASSERT_TRUE(scan_cmds::build_index(root));
    std::vector<std::string> names_after = names_in(root / ".index");
    std::erase(names_after, "rebuild.lock");  // a lock file stays, unlocked
    EXPECT_EQ(names_after, names_before) << "the killed rebuild's work files";
  }
}

// A power cut right after the hook keeps what the device holds: the bundle's
// temporary, complete and flushed, is a whole archive before it is renamed.
TEST(DurableWrites, TheLogBundleIsCompleteOnTheDeviceBeforeItIsPlaced) {
  TempDir dir;
  std::optional<std::string> at_hook;
  os::test_hooks::set_before_rename([&](const fs::path& tmp) { at_hook = read_bytes(tmp); });
  auto report = logging::commands::export_logs_bundle((dir / "logs.zip").string(), bundle_context(),
                                                    logging::LoggingHandle{});
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(at_hook) << "the bundle bypassed the flushed commit";
  EXPECT_EQ(*at_hook, read_bytes(dir / "logs.zip"));
  EXPECT_EQ(report->bytes, at_hook->size());
  write_bytes(dir / "power-cut.zip", *at_hook);
  auto fd = os::open_regular(dir / "power-cut.zip");
  ASSERT_TRUE(fd);
  auto archive = zipfile::Reader::from_fd(std::move(*fd));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entry_count(), 2u);  // manifest.json and repro.md
}

// ---- Imports in the place of waiting candidates ----

using import::CandidateQuestion;
using import::testing::chat;
using import::testing::split_reply;
using lorvix::testing::count_steps;
using lorvix::testing::run_command;
using nlohmann::json;

// `work` in a child of its own, as the window's process would run it,
// killed at its `kill_at`-th durable step; whether it got that far.
bool killed_in_child(const fs::path& root, int kill_at, const std::function<bool()>& work) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    count_steps(root, std::make_shared<std::atomic<int>>(0), kill_at);
    ::_exit(work() ? 0 : 3);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The questions each listed candidate holds ("题目<n>号" and how the model
// read it), whatever ids and META blocks the run gave them.
std::vector<std::string> inbox_texts(const fs::path& root) {
  static const auto marked = regex::Regex::must("题目[0-9]+号(（改）)?");
  auto shown = import::store::list_inbox_candidates(root);
  EXPECT_TRUE(shown) << shown.error().message();
  std::vector<std::string> texts;
  for (const CandidateQuestion& c : shown.value_or(std::vector<CandidateQuestion>{})) {
    std::string held;
    marked.for_each(c.tex, [&](const regex::Match& m) {
      held += std::string(m.str()) + "|";
      return true;
    });
    texts.push_back(held);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// One import that takes the place of candidates waiting in the inbox.
struct ReplacingRun {
  std::string name;
  std::function<void(const fs::path& root)> prepare;  // stages what it replaces
  std::function<bool(const fs::path& root)> run;
};

class ReplacingRuns : public lorvix::testing::KilledImportTest {
 protected:
  // Killed at a spread of its durable steps, then the restart's listing:
  // the inbox holds what it held before or what the run makes, each whole,
  // each question once.
  void kill_anywhere(const ReplacingRun& r) {
    SCOPED_TRACE(r.name);
    const fs::path whole = fresh(r.name + "-whole");
    r.prepare(whole);
    const auto before = inbox_texts(whole);
    auto steps = std::make_shared<std::atomic<int>>(0);
    count_steps(whole, steps, 0);
    ASSERT_TRUE(r.run(whole));
    os::test_hooks::set_before_rename(nullptr);
    os::test_hooks::set_on_sync_dir(nullptr);
    const int total = *steps;
    const auto after = inbox_texts(whole);
    std::set<int> kill_at = {1, 2, total - 3, total - 2, total - 1, total};
    for (int i = 1; i < 10; ++i) kill_at.insert(total * i / 10);
    for (int k : kill_at) {
      if (k < 1) continue;
      SCOPED_TRACE(fmt::format("killed at step {} of {}", k, total));
      const fs::path root = fresh(fmt::format("{}-{}", r.name, k));
      r.prepare(root);
      ASSERT_TRUE(killed_in_child(root, k, [&] { return r.run(root); })) << "the run never reached the step";
      import::store::sweep_orphan_staging_dirs(root, std::chrono::system_clock::now(), std::nullopt);
      const auto shown = inbox_texts(root);
      EXPECT_TRUE(shown == before || shown == after) << shown.size() << " shown of " << before.size() << " or "
                                                     << after.size();
      fs::remove_all(root);
    }
  }
};

// A candidate split again by the model into five.
TEST_F(ReplacingRuns, AReSplitOfAStagedCandidate) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  std::vector<std::string> stems;
  for (int n = 1; n <= 5; ++n) stems.push_back(fmt::format("题目{}号：求 {}+1", n, n));
  openai_.always("/chat/completions", chat(split_reply(stems)));
  CandidateQuestion old = import::testing::staged_candidate(
      "题目1号：求 1+1\n题目2号：求 2+1\n题目3号：求 3+1\n题目4号：求 4+1\n题目5号：求 5+1");
  old.item_id = "old-whole";
  kill_anywhere({"re-split", [&](const fs::path& root) { ASSERT_TRUE(import::store::save_candidate(root, old)); },
                 [&](const fs::path& root) {
                   json args = model();
                   args.update({{"libPath", root.string()}, {"itemId", old.item_id}});
                   return run_command("import_resplit", args);
                 }});
}

// A scanned page of four questions, recognised and split, staged again
// under the same ids after its page was set back (as an attempt cut short
// before its commit leaves it).
TEST_F(ReplacingRuns, AScannedPageGroupStagedAgain) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  ocr::testing::MineruFake saas(true);
  const ocr::recognize::testing::MineruTimingOverride timing{{.poll_interval = std::chrono::milliseconds(0),
                                                              .deadline = std::chrono::seconds(30),
                                                              .request_limit = std::chrono::seconds(5),
                                                              .now = {}}};
  const fs::path scan = dir_.path() / "卷.pdf";
  write_bytes(scan, ocr::testing::make_pdf(1));
  const std::string page = "第1页 题目1号 题目2号 题目3号 题目4号";
  saas.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = {page}}});
  openai_.always_body(page, chat(split_reply({"题目1号", "题目2号", "题目3号", "题目4号"})));
  auto import_scan = [&](const fs::path& root) { return lorvix::testing::import_scan(root, scan, saas.key()); };
  kill_anywhere({"page group",
                 [&](const fs::path& root) {
                   ASSERT_TRUE(import_scan(root));
                   auto jobs = ocr::jobs::OcrJobStore::open(root);
                   ASSERT_TRUE(jobs);
                   const auto staged = import::store::list_inbox_candidates(root).value();
                   ASSERT_EQ(staged.size(), 4u);
                   ASSERT_TRUE(jobs->set_pages_status(staged[0].ocr->job_id, std::vector<std::uint32_t>{0},
                                                      ocr::jobs::OcrPageStatus::Pending, std::nullopt, std::nullopt,
                                                      ocr::jobs::current_epoch().value()));
                 },
                 import_scan});
}

// Another process lists the inbox again and again while an import of a
// workbook is shown (its moves slowed down): each listing holds none of the
// import or all of it.
TEST(InboxListing, AnotherProcessListingDuringAShowingSeesNoneOrAll) {
  test_support::TempDir dir;
  const fs::path root = library(dir.path());
  constexpr std::size_t kRows = 600;
  std::vector<std::vector<std::string>> rows = {{"题干"}};
  for (std::size_t n = 1; n <= kRows; ++n) rows.push_back({fmt::format("第 {} 题：求 {}+1", n, n)});
  const fs::path book = dir.path() / "表.xlsx";
  write_bytes(book, test_support::one_sheet_xlsx("S", rows).value());
  // Made by the child at the showing's first move and after its end.
  const fs::path showing = dir.path() / "showing", shown = dir.path() / "shown";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::test_hooks::set_before_rename([&](const fs::path& moved) {
      if (!moved.parent_path().filename().string().starts_with(import::store::kHiddenPrefix) || moved.has_extension())
        return;
      if (!fs::exists(showing)) std::ofstream(showing) << "";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool committed = bool(import::excel::commit_impl(root, book, "S", {"stem"}));
    std::ofstream(shown) << "";
    ::_exit(committed ? 0 : 3);
  }
  std::vector<std::size_t> counts;
  bool during = false;  // a listing begun before the end that ended after the beginning
  for (int status = 0; ::waitpid(child, &status, WNOHANG) == 0;) {
    const bool ended_before = fs::exists(shown);
    auto listed = import::store::list_inbox_candidates(root);
    ASSERT_TRUE(listed) << listed.error().message();
    counts.push_back(listed->size());
    during = during || (!ended_before && fs::exists(showing));
  }
  for (std::size_t n : counts) EXPECT_TRUE(n == 0 || n == kRows) << n << " of " << kRows;
  EXPECT_TRUE(during) << "no listing while the import was shown";
  EXPECT_EQ(import::store::list_inbox_candidates(root).value().size(), kRows);
}

}  // namespace
}  // namespace lorvix
