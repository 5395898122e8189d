// OCR result archive benchmark, each figure beside its baseline in the same
// run (best of the rounds, the two taking turns, each in a fresh child
// process so its peak resident size is its own):
//   - extract_content_from_zip over a 280 MiB archive (a content list, a
//     markdown and 300 incompressible images) held in memory, beside bare
//     libzip inflating the same entries from the same bytes in 8 KiB reads
//     into kept buffers. Target: at most 1.2 times.
//   - the reader's peak resident size beside the archive plus its inflated
//     bytes. Target: at most 1.1 times.
//
// bench_ocr_archive [rounds=3]; the archive is written to a temporary file
// and removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"
#include "app/ocr/recognize.hpp"
#include "bench/support/timing.hpp"

using namespace lorvix;
using bench_support::die;
using bench_support::seconds_of;

namespace {

constexpr int kImages = 300;
constexpr std::size_t kImageBytes = 280u * 1024 * 1024 / kImages;

std::string content_list() {
  std::string s = "[";
  for (int p = 0; p < 200; ++p) {
    if (p) s += ',';
    s += fmt::format(R"({{"page_idx":{},"type":"text","text":"第{}页 已知函数 f(x)=x^2，求其最小值。"}},)", p, p + 1);
    s += fmt::format(R"({{"page_idx":{},"type":"image","img_path":"images/{}.jpg","image_caption":["图"]}})", p, p);
  }
  return s + "]";
}

void write_archive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open archive");
  auto w = zipfile::Writer::over_fd(fd);
  if (!w) die(w.error());
  std::mt19937_64 rng(58);
  std::string markdown;
  for (int q = 0; markdown.size() < (2u << 20); ++q)
    markdown += fmt::format("{}. 已知函数 f(x)=x^{}+{}x，求 f({}) 的值。![](images/{}.jpg)\n", q, rng() % 9, rng() % 97, rng() % 1000, q % kImages);
  if (!w->add_bytes("out/full.md", std::move(markdown))) die("md");
  if (!w->add_bytes("out/doc_content_list.json", content_list())) die("content list");
  for (int i = 0; i < kImages; ++i) {
    std::string image(kImageBytes, '\0');
    for (std::size_t at = 0; at + 8 <= image.size(); at += 8) {
      const std::uint64_t r = rng();
      std::memcpy(image.data() + at, &r, 8);
    }
    if (!w->add_bytes(fmt::format("out/images/{}.jpg", i), std::move(image), {.deflate_level = 1})) die("image");
  }
  if (!w->finish()) die("finish");
  ::close(fd);
}

std::string read_all(const std::string& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) die("read archive");
  return std::move(*bytes);
}

// Bare libzip: the same entries inflated from the same bytes, kept.
std::size_t bare_libzip(const std::string& archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) die("libzip open");
  std::vector<std::string> kept;
  std::size_t total = 0;
  char chunk[8192];
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) die("libzip fopen");
    std::string bytes;
    bytes.reserve(st.size);
    for (zip_int64_t got; (got = zip_fread(f, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(got));
    zip_fclose(f);
    total += bytes.size();
    kept.push_back(std::move(bytes));
  }
  zip_close(z);
  return total;
}

struct Round {
  double seconds = 0;
  long max_rss_kib = 0;
  std::size_t inflated = 0;
};

// Runs one mode in a child; the child reports through a pipe.
Round in_child(const std::string& path, bool ours) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string archive = read_all(path);
    Round r;
    r.seconds = seconds_of([&] {
      if (ours) {
        auto content = ocr::recognize::extract_content_from_zip(archive);
        if (!content) die(content.error().detail);
        r.inflated = content->markdown.size();
        for (const auto& image : content->images) r.inflated += image.bytes.size();
      } else {
        r.inflated = bare_libzip(archive);
      }
    });
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    r.max_rss_kib = ru.ru_maxrss;
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Round r;
  if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) die("child");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char dir[] = "/tmp/lorvix-bench-ocr-archive-XXXXXX";
  if (!::mkdtemp(dir)) die("mkdtemp");
  const std::string path = std::string(dir) + "/result.zip";
  write_archive(path);
  const std::size_t archive_bytes = read_all(path).size();

  Round best_ours{1e9, 0, 0}, best_bare{1e9, 0, 0};
  for (int i = 0; i < rounds; ++i) {
    const Round ours = in_child(path, true);
    const Round bare = in_child(path, false);
    if (ours.seconds < best_ours.seconds) best_ours = ours;
    if (bare.seconds < best_bare.seconds) best_bare = bare;
  }
  ::unlink(path.c_str());
  ::rmdir(dir);

  const double mib = 1024.0 * 1024.0;
  const double budget_kib = (static_cast<double>(archive_bytes) + static_cast<double>(best_ours.inflated)) / 1024.0;
  fmt::print("archive {:.1f} MiB, {} images; inflated (kept) {:.1f} MiB\n", archive_bytes / mib, kImages,
             best_ours.inflated / mib);
  fmt::print("extract_content_from_zip  {:8.3f} s   bare libzip 8 KiB reads {:8.3f} s   ratio {:.2f} (target <= 1.2)\n",
             best_ours.seconds, best_bare.seconds, best_ours.seconds / best_bare.seconds);
  fmt::print("peak RSS reader {:.1f} MiB   archive + inflated {:.1f} MiB   ratio {:.3f} (target <= 1.1); bare libzip peak {:.1f} MiB\n",
             best_ours.max_rss_kib / 1024.0, budget_kib / 1024.0, best_ours.max_rss_kib / budget_kib,
             best_bare.max_rss_kib / 1024.0);
  return 0;
}
