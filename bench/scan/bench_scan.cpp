// Scan benchmark: generates a library of realistic questions (Chinese text
// mixed with formulas, about 1.5 KB each), then times a cold full scan, a
// rescan with nothing changed and a rescan with 1% of the files changed,
// beside a baseline that inserts the same rows, computed beforehand, into
// the same schema with bare prepared statements in one transaction.
//
// bench_scan [questions=10000] [work-dir] [keep]   (keep: leave the library and its index)
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/lookup.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "app/storage/save.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"
#include "bench/library_gen.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
double timed(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return seconds_since(t);
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "failed: {}\n", what);
    std::exit(1);
  }
}

void drop_index(const fs::path& root) { fs::remove_all(root / ".index"); }

// The rows indexing writes for every file, computed before the clock starts.
struct Rows {
  std::string rel, qid, subject, qtype, kind, arity, chapter, tags, blanked, search, jieba, raw, hash, normalized,
      source, points, file_hash, grams;
  std::optional<double> p_value, score;
  std::optional<std::int64_t> difficulty, year;
  std::int64_t flags = 0, mtime = 0, size = 0;
};

std::vector<Rows> precompute(const fs::path& root) {
  std::vector<fs::path> files;
  scan_cmds::collect_lrq_inner(root, files, 0);
  std::vector<Rows> out;
  for (const auto& path : files) {
    std::string bytes = *os::read_regular_file(path);
    std::string frag(bytes.substr(0, bytes.find_last_not_of(" \n") + 1));
    auto meta = meta::parse_meta(frag).map;
    Rows r;
    r.rel = fs::relative(path, root).string();
    r.qid = storage::scalar_text(meta, "id");
    r.subject = storage::scalar_text(meta, "subject");
    r.qtype = storage::scalar_text(meta, "type");
    r.kind = parser::classify_kind(frag);
    r.arity = parser::choice_arity(frag).value_or("");
    r.chapter = storage::scalar_text(meta, "chapter");
    r.tags = storage::meta_list(meta, "tags");
    auto fm = storage::extract_filter_metadata(meta);
    r.blanked = parser::blank_comments(frag);
    std::string_view body = std::string_view(r.blanked).substr(frag.size() - parser::content_after_meta(frag).size());
    r.hash = dedup::content_hash(body);
    r.normalized = dedup::content_hash(dedup::normalize_for_dedup(body));
    r.search = storage::search_meta_text(r.qid, r.qtype, r.chapter, r.tags, fm.source, fm.points);
    r.jieba = jieba_seg::segment_body(r.blanked + " " + r.search);
    r.grams = index::lookup::grams_of(r.blanked, r.search);
    r.raw = frag;
    r.p_value = storage::extract_p_value(meta);
    r.difficulty = fm.difficulty;
    r.year = fm.year;
    r.score = fm.score;
    r.source = fm.source;
    r.points = fm.points;
    r.flags = storage::content_flags(frag, body, meta);
    struct stat st {};
    ::stat(path.c_str(), &st);
    r.mtime = st.st_mtim.tv_sec;
    r.size = st.st_size;
    r.file_hash = dedup::content_hash(bytes);
    out.push_back(std::move(r));
  }
  return out;
}

// The same rows inserted into the same schema (lookup structures included)
// with bare prepared statements in one transaction: no reading, parsing or
// segmenting.
void baseline(const fs::path& root, const std::vector<Rows>& rows) {
  auto idx = index::Index::open(root);
  check(idx.has_value(), "open");
  auto& c = idx->conn();
  check(c.exec("BEGIN").has_value(), "begin");
  auto q = c.prepare(
      "INSERT INTO questions(qid, subject, qtype, kind, choice_arity, chapter, tags, src_file, body, search_meta) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  auto j = c.prepare("INSERT INTO questions_jieba(qid, subject, src_file, body_jieba) VALUES (?1,?2,?3,?4)");
  auto d = c.prepare(
      "INSERT OR REPLACE INTO docs(qid, src_file, raw, content_hash, p_value, difficulty, year, score, source, "
      "points, content_flags) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  auto h = c.prepare("INSERT OR REPLACE INTO docs_hashes(qid, scheme, value) VALUES (?1,?2,?3),(?4,?5,?6)");
  auto f = c.prepare("INSERT OR REPLACE INTO files(path, mtime, size, hash, tombstoned) VALUES (?1,?2,?3,?4,0)");
  auto g = c.prepare("INSERT INTO question_grams(rowid, grams) VALUES (last_insert_rowid(), ?1)");
  check(q && j && d && h && f && g, "prepare");
  for (const auto& r : rows) {
    auto ok = [](auto&& bound, sqlite::Statement& s) { return bound.has_value() && s.run().has_value(); };
    check(ok(q->bind_all(r.qid, r.subject, r.qtype, r.kind, r.arity, r.chapter, r.tags, r.rel, r.blanked, r.search),
             *q), "questions");
    q->reset();
    check(ok(g->bind_all(r.grams), *g), "grams");
    g->reset();
    check(ok(j->bind_all(r.qid, r.subject, r.rel, r.jieba), *j), "jieba");
    j->reset();
    check(ok(d->bind_all(r.qid, r.rel, r.raw, r.hash, r.p_value, r.difficulty, r.year, r.score, r.source, r.points,
                         r.flags), *d), "docs");
    d->reset();
    check(ok(h->bind_all(r.qid, "byte_exact", r.hash, r.qid, "normalized", r.normalized), *h), "hashes");
    h->reset();
    check(ok(f->bind_all(r.rel, r.mtime, r.size, r.file_hash), *f), "files");
    f->reset();
  }
  check(c.exec("DELETE FROM question_grams_added").has_value(), "queue");
  check(c.exec("COMMIT").has_value(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lorvix-bench-scan";
  const fs::path root = work / "library";
  fs::remove_all(work);

  bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  std::size_t total = bench_library::generate(gen, root, count);
  fmt::print("library: {} questions, {:.2f} MB, {:.0f} B average\n", count, total / 1e6,
             static_cast<double>(total) / count);
  jieba_seg::warm_up();
  const std::vector<Rows> rows = precompute(root);

  double base = 0, full = 0;
  for (int run = 0; run < 2; ++run) {  // the second runs with a warm page cache
    drop_index(root);
    base = timed([&] { baseline(root, rows); });
    fs::remove(root / "folders.json");
    drop_index(root);
    full = timed([&] { check(scan_cmds::build_index(root).has_value(), "scan"); });
  }
  double unchanged = timed([&] { check(scan_cmds::build_index(root).has_value(), "rescan"); });

  std::mt19937 edit(7);
  const int changed = std::max(1, count / 100);
  const std::time_t old = std::time(nullptr) - 86400;
  for (int i = 0; i < changed; ++i) {
    int n = static_cast<int>(edit() % count);
    bench_library::write_file(bench_library::question_path(root, n), gen.question(n, i + 1), old + 60);
  }
  double one_percent = timed([&] {
    auto r = scan_cmds::build_index(root);
    check(r.has_value(), "rescan 1%");
    check(r->index.stats()->first == count, "count after rescan");
  });

  fmt::print("baseline (bare inserts of precomputed rows): {:8.3f} s\n", base);
  fmt::print("full scan (cold index):                      {:8.3f} s  ({:.2f}x baseline, target <= 1.5x)\n",
             full, full / base);
  fmt::print("rescan, nothing changed:                     {:8.3f} s  ({:.1f}% of full, target <= 3%)\n",
             unchanged, 100 * unchanged / full);
  fmt::print("rescan, {} files changed (1%):              {:8.3f} s  ({:.1f}% of full, target <= 8%)\n", changed,
             one_percent, 100 * one_percent / full);
  if (!(argc > 3 && std::string(argv[3]) == "keep")) fs::remove_all(work);
  return 0;
}
