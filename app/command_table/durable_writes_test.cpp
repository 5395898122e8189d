// Every writer that must survive a crash, killed at the worst moment: a child
// process runs the write and dies at the file layer's hook, after the new
// bytes are flushed and before they take the target's name. The target then
// holds its old bytes (or is still missing), never a torn file, and the next
// sweep of its folder leaves no temporary behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/ai/log.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"
#include "app/exam/exports.hpp"
#include "app/handout/export.hpp"
#include "app/import/commands.hpp"
#include "app/import/pack.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/index/index_rebuild.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/logging_commands/commands.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/settings.hpp"
#include "app/storage/library.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/save.hpp"
#include "app/storage/snapshot.hpp"
#include "app/sync_engine/media_pull.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/scratch.hpp"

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

}  // namespace
}  // namespace lorvix
