// Pack benchmark: generates a library of questions with a few media files
// each (two asset files and a stub with its shared object), then times
// exporting it as a pack beside a bare libzip archive of the same files with
// the same entry options (both synced), and importing the pack into an empty
// library. Each run happens in a child process, so its peak memory is its own.
// A second import of a pack holding one large file shows that extraction
// memory does not follow the file size.
//
// bench_pack [questions=2000] [work-dir] [rounds=3] [keep]   (keep: leave the generated files)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/handout/export.hpp"
#include "app/import/pack.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/library.hpp"
#include "tests/support/pack_library.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "failed: {}\n", what);
  std::exit(1);
}

// Image-like data: mostly incompressible with some runs.
std::string media_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = (i % 64 < 48) ? static_cast<char>(rng()) : '\0';
  return out;
}

void make_library(const fs::path& root, int count) {
  fs::create_directories(root);
  if (auto r = library::create_library(root, "基准库", "数学", "高中"); !r) die(r.error().text());
  std::mt19937 rng(7);
  std::string body;
  for (int i = 0; i < 40; ++i) body += "已知函数 $f(x)=\\frac{1}{2}x^2-a\\ln x$ 在区间上单调递增，求实数的取值范围。\n";
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("q{:05}", i);
    testing::put_question(root, id, body);
    const fs::path assets = testing::question_dir(root, id) / "assets";
    testing::put_file(assets / "fig1.png", media_bytes(rng, 12 * 1024));
    testing::put_file(assets / "fig2.jpg", media_bytes(rng, 6 * 1024));
    testing::put_shared_media(root, id, fmt::format("clip{}.mp4", i), media_bytes(rng, 24 * 1024));
  }
}

// The same files in the same order as the export writes them.
std::vector<std::pair<std::string, fs::path>> files_in_pack_order(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto ids = export_::list_all_question_dirs(root);
  if (!ids) die(ids.error());
  for (const auto& id : *ids) {
    const fs::path q = testing::question_dir(root, id);
    out.emplace_back("items/" + id + ".q/source.lrq", q / "source.lrq");
    for (const auto& e : fs::directory_iterator(q / "assets")) {
      const std::string name = e.path().filename().string();
      out.emplace_back("items/" + id + ".q/assets/" + name, e.path());
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(root / "shared" / "media"))
    if (e.is_regular_file()) out.emplace_back("shared_media/" + fs::relative(e.path(), root / "shared" / "media").string(), e.path());
  return out;
}

void bare_libzip(const std::vector<std::pair<std::string, fs::path>>& files, const fs::path& out) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) die("zip_open");
  for (const auto& [name, path] : files) {
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    const zip_int64_t i = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (i < 0) die("zip_file_add " + name);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
    zip_file_set_dostime(za, static_cast<zip_uint64_t>(i), 0, 0x0021, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  if (zip_close(za) != 0) die("zip_close");
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync");
  ::close(fd);
}

struct Run {
  double seconds;
  long peak_kib;
};

// Runs `work` in a child process: its wall time and peak resident memory.
Run in_child(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, usage.ru_maxrss};
}

Run best(std::vector<Run> runs) {
  return *std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
}

void import_into_fresh(const fs::path& lib, const fs::path& pack) {
  fs::remove_all(lib);
  fs::create_directories(lib);
  if (auto r = library::create_library(lib, "空库", "数学", "高中"); !r) die(r.error().text());
  runtime::Runtime pool(8);
  auto scanned = scan_cmds::build_index(lib, {.pool = &pool});
  if (!scanned) die(scanned.error().message);
  auto report = import::pack::import_pack_impl(scanned->index, lib, pack, &pool);
  if (!report) die(report.error().text());
  if (!report->failed.empty()) die("failed: " + report->failed[0].second);
}

// The import's file work alone: the pack unpacked by the importer's own
// extraction, then every question's files copied into a fresh items folder
// on eight threads, each file flushed and each folder synced once, nothing
// checked or indexed.
void file_work_floor(const fs::path& into, const fs::path& pack) {
  fs::remove_all(into);
  fs::create_directories(into / "items");
  auto extracted = import::pack::extract_pack_to_tempdir(pack);
  if (!extracted) die(extracted.error().text());
  std::vector<fs::path> questions;
  for (const auto& e : fs::directory_iterator(extracted->dir() / "items")) questions.push_back(e.path());
  auto copy_one = [&](const fs::path& from) {
    const fs::path to = into / "items" / from.filename();
    fs::create_directories(to);
    for (const auto& f : fs::recursive_directory_iterator(from)) {
      const fs::path target = to / fs::relative(f.path(), from);
      if (f.is_directory()) {
        fs::create_directories(target);
        continue;
      }
      fs::copy_file(f.path(), target);
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) die("fsync");
      ::close(fd);
    }
    for (const fs::path& dir : {to, to / "assets"}) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) ::fsync(fd), ::close(fd);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < questions.size(); i += 8) copy_one(questions[i]);
    });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("bench-pack-{}", ::getpid());
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  fs::remove_all(work);
  const fs::path lib = work / "lib";
  make_library(lib, count);
  const auto files = files_in_pack_order(lib);
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f.second);
  fmt::print("library: {} questions, {} files, {:.1f} MB\n", count, files.size(), bytes / 1e6);

  const fs::path pack = work / "p.lrpack";
  std::vector<Run> exports, bares;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(pack);
    fs::remove(work / "bare.zip");
    exports.push_back(in_child([&] {
      if (auto e = export_::export_library(lib, std::nullopt, pack.string()); !e) die(e.error().text());
    }));
    bares.push_back(in_child([&] { bare_libzip(files, work / "bare.zip"); }));
  }
  const Run ex = best(exports), bare = best(bares);
  fmt::print("bare libzip archive (same files and options, synced): {:7.3f} s  {:7.1f} MB peak  {:.1f} MB\n",
             bare.seconds, bare.peak_kib / 1024.0, fs::file_size(work / "bare.zip") / 1e6);
  fmt::print("export_library:                                       {:7.3f} s  {:7.1f} MB peak  {:.1f} MB"
             "  ({:.2f}x bare, target <= 1.3x)\n",
             ex.seconds, ex.peak_kib / 1024.0, fs::file_size(pack) / 1e6, ex.seconds / bare.seconds);

  std::vector<Run> imports, floors;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(in_child([&] { file_work_floor(work / "floor", pack); }));
    imports.push_back(in_child([&] { import_into_fresh(work / "into", pack); }));
  }
  const Run im = best(imports), fl = best(floors);
  fmt::print("the import's file work (unpacked, copied, flushed):   {:7.3f} s  {:7.1f} MB peak\n", fl.seconds,
             fl.peak_kib / 1024.0);
  fmt::print("import into an empty library:                         {:7.3f} s  {:7.1f} MB peak  ({:.2f}x its file work)\n",
             im.seconds, im.peak_kib / 1024.0, im.seconds / fl.seconds);

  // One question whose asset is 256 MB: extraction memory must not follow it.
  const fs::path big = work / "big";
  fs::create_directories(big);
  if (auto r = library::create_library(big, "大文件", "数学", "高中"); !r) die(r.error().text());
  testing::put_question(big, "huge");
  {
    std::mt19937 rng(9);
    testing::put_file(testing::question_dir(big, "huge") / "assets" / "film.bin", media_bytes(rng, 256u << 20));
  }
  const fs::path big_pack = work / "big.lrpack";
  if (auto e = export_::export_library(big, std::nullopt, big_pack.string()); !e) die(e.error().text());
  const Run large = in_child([&] { import_into_fresh(work / "into-big", big_pack); });
  fmt::print("import of one 256 MB asset:                           {:7.3f} s  {:7.1f} MB peak\n", large.seconds,
             large.peak_kib / 1024.0);
  if (!(argc > 4 && std::string_view(argv[4]) == "keep")) fs::remove_all(work);
  return 0;
}
