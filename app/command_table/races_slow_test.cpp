// Commands that answer from the pool, raced as the window sends them: one
// row per rival of a long job. The job (a 200-question pack import with a
// folder of its own) is sent, the rival's calls follow back to back, one
// answer after the other, until the job has answered; then every change a
// rival was told it made must be in folders.json, the pack's folder with
// all its questions too, and the index's folder_members must mirror the
// file. Each row runs a few trials: on the old turns every row lost a change
// within two.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/command_table/all.hpp"
#include "app/handout/export.hpp"
#include "app/index/index.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/pack_library.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/window_thread_calls.hpp"

namespace lorvix::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPackQuestions = 200;
constexpr int kOwnQuestions = 60;
constexpr int kTrials = 4;
constexpr int kClients = 2;

struct Call {
  std::string name;
  json args;
};

// A rival's call and what it answered.
struct Answered {
  int n;
  Call call;
  bool ok;
  std::string failure;
};

struct Race {
  const char* name;
  // The library's folders before the job: (id, name, parent id or empty).
  std::vector<std::tuple<std::string, std::string, std::string>> folders;
  // The rival's n-th call; it goes on until the job has answered.
  std::function<Call(const std::string& lib, int n)> rival;
  // What the calls answered ok must have left in the tree.
  std::function<void(const folders::FolderTree& tree, const std::vector<Answered>& ok)> holds;
};

const folders::FolderNode* by_name(const folders::Nodes& nodes, std::string_view name) {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

std::set<std::pair<std::string, std::string>> members_in(const folders::Nodes& nodes) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& n : nodes) {
    for (const auto& q : n.items) out.emplace(n.id, q);
    out.merge(members_in(n.children));
  }
  return out;
}

constexpr int kFolders = 8;

std::vector<std::tuple<std::string, std::string, std::string>> rename_move_delete_folders() {
  std::vector<std::tuple<std::string, std::string, std::string>> f = {{"target", "归档", ""}};
  for (int i = 0; i < kFolders; ++i)
    for (const char* kind : {"r", "m", "d"}) f.emplace_back(fmt::format("{}-{}", kind, i), fmt::format("{}-{}", kind, i), "");
  return f;
}

const std::vector<Race>& races() {
  static const std::vector<Race> table = {
      {"folder_create back to back",
       {},
       [](const std::string& lib, int n) {
         return Call{"folder_create", {{"library", lib}, {"parentId", nullptr}, {"name", fmt::format("新建-{}", n)}}};
       },
       [](const folders::FolderTree& tree, const std::vector<Answered>& ok) {
         for (const Answered& a : ok)
           EXPECT_NE(by_name(tree.folders, a.call.args["name"].get<std::string>()), nullptr) << "lost " << a.call.args;
       }},
      // Renames and moves go round the folders again and again (the last
      // one of a folder holds); each folder is deleted once.
      {"folder_rename, folder_move and folder_delete",
       rename_move_delete_folders(),
       [](const std::string& lib, int n) {
         const int round = n / 3, i = round % kFolders;
         if (n % 3 == 0)
           return Call{"folder_rename", {{"library", lib}, {"id", fmt::format("r-{}", i)}, {"name", fmt::format("改-{}", n)}}};
         if (n % 3 == 2 && round < kFolders) return Call{"folder_delete", {{"library", lib}, {"id", fmt::format("d-{}", i)}}};
         const json parent = (round / kFolders) % 2 == 0 ? json("target") : json(nullptr);
         return Call{"folder_move", {{"library", lib}, {"id", fmt::format("m-{}", i)}, {"newParentId", parent}}};
       },
       [](const folders::FolderTree& tree, const std::vector<Answered>& ok) {
         std::map<std::string, const Answered*> last;
         for (const Answered& a : ok) last[a.call.args["id"]] = &a;
         for (const auto& [id, a] : last) {
           const folders::FolderNode* node = folders::find_folder(tree.folders, id);
           if (a->call.name == "folder_delete") {
             EXPECT_EQ(node, nullptr) << id << " came back";
             continue;
           }
           ASSERT_NE(node, nullptr) << id << " lost";
           if (a->call.name == "folder_rename") EXPECT_EQ(node->name, a->call.args["name"]) << id;
           else
             EXPECT_EQ(folders::is_descendant(tree.folders, "target", id), !a->call.args["newParentId"].is_null())
                 << id << " not where it was moved";
         }
       }},
      {"folder_add_question, a drag of a question into a folder",
       {{"fav", "收藏", ""}},
       [](const std::string& lib, int n) {
         return Call{"folder_add_question",
                     {{"library", lib}, {"folderId", "fav"}, {"qid", fmt::format("q-{}", n % kOwnQuestions)}}};
       },
       [](const folders::FolderTree& tree, const std::vector<Answered>& ok) {
         const folders::FolderNode* fav = folders::find_folder(tree.folders, "fav");
         ASSERT_NE(fav, nullptr);
         for (const Answered& a : ok)
           EXPECT_NE(std::find(fav->items.begin(), fav->items.end(), a.call.args["qid"]), fav->items.end())
               << "lost " << a.call.args;
       }},
  };
  return table;
}

class Races : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { make_pack(pack(), "p", kPackQuestions); }
  // A pack of `count` questions, all in its folder 单元.
  static void make_pack(const fs::path& out, std::string_view prefix, int count) {
    const fs::path src = scratch_root() / fmt::format("src-{}", prefix);
    fs::create_directories(src);
    ASSERT_TRUE(library::create_library(src, "来源", "数学", "高中"));
    json items = json::array();
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{}-{:04}", prefix, i);
      testing::put_question(src, id, fmt::format("第 {} 题：求 $x^{{{}}}$ 的导数。", i, i));
      items.push_back(id);
    }
    testing::put_file(src / "folders.json",
                      json{{"schema", "0.2"},
                           {"modificationTime", "2026-01-01T00:00:00Z"},
                           {"folders", {{{"id", "u"}, {"name", "单元"}, {"items", items}, {"children", json::array()}}}}}
                          .dump());
    auto exported = export_::export_library(src, std::nullopt, out.string());
    ASSERT_TRUE(exported) << exported.error();
  }
  static fs::path scratch_root() {
    static test_support::TempDir dir;
    return dir.path();
  }
  static fs::path pack() { return scratch_root() / "unit.lrpack"; }

  void SetUp() override {
    manage_all_states(states_);
    test_support::manage_desktop_states(states_, dir_ / "app");
    states_.emplace<runtime::Runtime>(4);
    register_all_commands(all_);
  }

  // A fresh library with its own questions and the row's folders, loaded.
  fs::path library(const Race& race, int trial) {
    const fs::path lib = dir_ / fmt::format("lib-{}", trial);
    fs::create_directories(lib);
    EXPECT_TRUE(library::create_library(lib, "题库", "数学", "高中"));
    for (int i = 0; i < kOwnQuestions; ++i) testing::put_question(lib, fmt::format("q-{}", i));
    folders::FolderTree tree;
    for (const auto& [id, name, parent] : race.folders) {
      folders::FolderNode node{.id = id, .name = name};
      if (parent.empty()) tree.folders.push_back(node);
      else folders::find_folder_mut(tree.folders, parent)->children.push_back(node);
    }
    if (!tree.folders.empty()) {
      EXPECT_TRUE(folders::write_folders(lib, tree));
    }
    auto scanned = scan_cmds::build_index(lib);
    EXPECT_TRUE(scanned) << scanned.error().message;
    auto& search = *states_.find<SearchState>();
    auto guard = search.index.lock_or_recover();
    *guard = std::move(scanned->index);
    search_state::publish(search, guard);
    return lib;
  }

  // Sends the call as the window does; the answer comes back on the pool.
  void send(const Call& call, std::function<void(Result<Reply, Failure>)> answer) {
    ASSERT_TRUE(all_.dispatch(call.name, Payload{call.args}, app_, std::move(answer))) << call.name;
  }

  // Runs the call and waits for its answer.
  Result<Reply, Failure> answer_of(const Call& call) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<Reply, Failure>> got;
    send(call, [&](Result<Reply, Failure> r) {
      std::lock_guard lock(m);
      got = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, test_support::budget::kServerStart, [&] { return got.has_value(); }))
        << call.name << " did not answer";
    if (!got) return fail(Failure{std::string("no answer")});
    return std::move(*got);
  }

  // One trial of a row; a failed step ends the trial, not the row.
  void run_trial(const Race& race, int trial) {
    const fs::path lib = library(race, trial);
    std::mutex m;
    std::optional<Result<Reply, Failure>> imported;
    send({"import_pack", {{"libPath", lib.string()}, {"packPath", pack().string()}}}, [&](Result<Reply, Failure> r) {
      std::lock_guard lock(m);
      imported = std::move(r);
    });
    auto import_done = [&] {
      std::lock_guard lock(m);
      return imported.has_value();
    };
    // Two clients, each sending its calls back to back: client k sends the
    // calls n = k, k + 2, ... (a folder is only ever changed by one of them).
    std::mutex answers;
    std::vector<Answered> answered;  // in the order of the answers; guarded by answers
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
      clients.emplace_back([&, k] {
        for (int n = k; !import_done(); n += kClients) {
          const Call call = race.rival(lib.string(), n);
          auto r = answer_of(call);
          std::lock_guard lock(answers);
          answered.push_back({n, call, r.has_value(), r ? std::string() : r.error().payload().dump()});
        }
      });
    for (auto& c : clients) c.join();
    ASSERT_TRUE(test_support::wait_until(import_done, test_support::budget::kServerStart)) << "import_pack";
    ASSERT_TRUE(*imported) << imported->error().payload().dump();
    EXPECT_EQ((**imported)["imported"].size(), static_cast<std::size_t>(kPackQuestions));
    EXPECT_EQ((**imported)["failed"], json::array());

    auto tree = folders::read_folders(lib);
    ASSERT_TRUE(tree) << tree.error().text();
    const folders::FolderNode* unit = by_name(tree->folders, "单元");
    ASSERT_NE(unit, nullptr) << "the pack's folder was lost";
    EXPECT_EQ(unit->items.size(), static_cast<std::size_t>(kPackQuestions));
    std::vector<Answered> ok;
    for (const Answered& a : answered) {
      EXPECT_TRUE(a.ok) << a.call.name << " " << a.call.args.dump() << ": " << a.failure;
      if (a.ok) ok.push_back(a);
    }
    race.holds(*tree, ok);
    EXPECT_EQ(indexed_members(lib), members_in(tree->folders)) << "folder_members does not mirror folders.json";
  }

  std::set<std::pair<std::string, std::string>> indexed_members(const fs::path& lib) {
    std::set<std::pair<std::string, std::string>> out;
    auto idx = index::Index::open(lib);
    EXPECT_TRUE(idx);
    if (!idx) return out;
    auto stmt = idx->conn().prepare("SELECT folder_id, qid FROM folder_members");
    while (stmt && stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row)
      out.emplace(stmt->column_text(0), stmt->column_text(1));
    return out;
  }

  test_support::TempDir dir_;
  test_support::DesktopEnv env_{dir_.path()};
  StateRegistry states_;
  AppHandle app_{states_, nullptr};
  Registry all_;
};

TEST_F(Races, FolderCommandsBesideAPackImportLoseNothing) {
  int trial = 0;
  for (const Race& race : races()) {
    for (int t = 0; t < kTrials; ++t, ++trial) {
      SCOPED_TRACE(fmt::format("{}, trial {}", race.name, t + 1));
      run_trial(race, trial);
    }
  }
}

// Folder commands sent back to back while the index of a library without
// folders.json is rebuilt: none is told a failure (the rebuild once deleted
// the index files under their connections, which answered "disk I/O error"
// for a folder they had stored), and every folder they were told of is
// there, and in folder_members, after it.
TEST_F(Races, FolderCommandsBesideARebuildAreToldWhatTheyStored) {
  const Race& race = races()[0];
  for (int t = 0; t < kTrials; ++t) {
    SCOPED_TRACE(fmt::format("trial {}", t + 1));
    const fs::path lib = library(race, 200 + t);
    ASSERT_FALSE(fs::exists(lib / "folders.json"));
    for (int i = 0; i < 1000; ++i) testing::put_question(lib, fmt::format("r-{}", i), "重建时的题");
    std::mutex m;
    std::optional<Result<Reply, Failure>> rebuilt;
    send({"rebuild_index", {{"libPath", lib.string()}}}, [&](Result<Reply, Failure> r) {
      std::lock_guard lock(m);
      rebuilt = std::move(r);
    });
    auto rebuild_done = [&] {
      std::lock_guard lock(m);
      return rebuilt.has_value();
    };
    std::vector<Answered> answered;
    for (int n = 0; !rebuild_done(); ++n) {
      const Call call = race.rival(lib.string(), n);
      auto r = answer_of(call);
      answered.push_back({n, call, r.has_value(), r ? std::string() : r.error().payload().dump()});
    }
    ASSERT_TRUE(*rebuilt) << rebuilt->error().payload().dump();
    EXPECT_EQ((**rebuilt)["count"], kOwnQuestions + 1000);
    EXPECT_FALSE(answered.empty());
    std::vector<Answered> ok;
    for (const Answered& a : answered) {
      EXPECT_TRUE(a.ok) << a.call.name << " " << a.call.args.dump() << ": " << a.failure;
      if (a.ok) ok.push_back(a);
    }
    auto tree = folders::read_folders(lib);
    ASSERT_TRUE(tree) << tree.error().text();
    race.holds(*tree, ok);
    EXPECT_EQ(indexed_members(lib), members_in(tree->folders)) << "folder_members does not mirror folders.json";
  }
}

// A save sent while a pack import runs answers between two of the import's
// batches, not after its last one: the import holds the open index only for
// each batch's look-ups and its indexing.
TEST_F(Races, ASaveBesideAPackImportAnswersBetweenItsBatches) {
  constexpr int kLarge = 1500;  // six batches
  const fs::path large = scratch_root() / "large.lrpack";
  make_pack(large, "big", kLarge);
  const fs::path lib = library(races()[0], 100);
  const fs::path items = lib / "items";
  auto imported_so_far = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(items, ec))
      n += e.path().filename().string().starts_with("big-");
    return n;
  };

  std::mutex m;
  std::optional<Result<Reply, Failure>> imported;
  send({"import_pack", {{"libPath", lib.string()}, {"packPath", large.string()}}}, [&](Result<Reply, Failure> r) {
    std::lock_guard lock(m);
    imported = std::move(r);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return imported_so_far() > 0; }, test_support::budget::kServerStart));
  const std::string edited = testing::pack_question("q-1", "改过的题干：求 $\\sin x$ 的导数。");
  std::size_t in_when_saved = 0;
  auto saved = answer_of({"save_question", {{"libPath", lib.string()}, {"id", "q-1"}, {"content", edited}}});
  in_when_saved = imported_so_far();
  ASSERT_TRUE(saved) << saved.error().payload().dump();
  EXPECT_LT(in_when_saved, static_cast<std::size_t>(kLarge)) << "the save waited for the whole import";

  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::lock_guard lock(m);
        return imported.has_value();
      },
      test_support::budget::kServerStart));
  ASSERT_TRUE(*imported) << imported->error().payload().dump();
  EXPECT_EQ((**imported)["imported"].size(), static_cast<std::size_t>(kLarge));
  EXPECT_EQ(test_support::read_bytes(items / "q-1.q" / "source.lrq"), edited);
  auto found = answer_of({"search", {{"query", {{"query", "改过的题干"}}}}});
  ASSERT_TRUE(found) << found.error().payload().dump();
  EXPECT_NE(found->dump().find("q-1"), std::string::npos) << found->dump();
}

}  // namespace
}  // namespace lorvix::commands
