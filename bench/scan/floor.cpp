// The floor of a full scan: the rows indexing writes for every question file
// of a library, computed before the clock starts, inserted with bare prepared
// statements into the index's own schema (made by opening the index, so the
// same tables, lookup structures, triggers and pragmas), one transaction per
// batch of files. No reading, parsing or segmenting is timed.
//
// bench_scan_floor <library root>
// Prints "<seconds inserting> <write calls> <peak RSS KiB>" on stdout.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/lookup.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "bench/scan/self_io.hpp"
#include "bench/support/timing.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

namespace {

// About what the scan commits in one of its batches.
constexpr std::size_t kBatchFiles = 1000;

// Everything the inserts of one question file need, held as owned values so that a batch can be
// computed in full before its clock starts. rows_of fills it and insert_batch only binds it.
struct Rows {
  std::string rel, qid, subject, qtype, kind, arity, chapter, tags, blanked, search, jieba, raw, hash, normalized,
      source, points, file_hash, grams;
  std::optional<double> p_value, score;
  std::optional<std::int64_t> difficulty, year;
  std::int64_t flags = 0, mtime = 0, size = 0;
};

Rows rows_of(const fs::path& root, const fs::path& path) {
  std::string bytes = *os::read_regular_file(path);
  // Cuts trailing spaces and newlines only: "ab \n" has its last other character at index 1, so
  // two bytes stay. A file of nothing else gives npos, which plus one is 0, and so an empty text.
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
  // The body is found by its offset in the uncommented text: with 100 bytes in frag and 70 after
  // the metadata, it starts at byte 30 of r.blanked. This relies on blanking to keep every byte
  // position. The view points into r.blanked, so that string must stay unchanged until
  // content_flags has read the body.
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
  // Whole seconds, as the mtime column of files holds them.
  r.mtime = st.st_mtim.tv_sec;
  r.size = st.st_size;
  // Taken over the bytes as read, trailing blanks and metadata included, while r.hash covers the
  // body alone.
  r.file_hash = dedup::content_hash(bytes);
  return r;
}

// Writes one batch as one transaction. The statements are prepared once and reused for each row,
// and any failure ends the program, since a partial batch would give a meaningless time.
void insert_batch(sqlite::Connection& c, const std::vector<Rows>& rows) {
  auto ok = [](auto&& r, const char* what) {
    if (!r.has_value()) die(fmt::format("{}: {}", what, r.error().message));
  };
  // Takes the write lock at the start instead of at the first insert.
  ok(c.exec("BEGIN IMMEDIATE"), "begin");
  auto q = c.prepare(
      "INSERT INTO questions(qid, subject, qtype, kind, choice_arity, chapter, tags, src_file, body, search_meta) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  auto g = c.prepare("INSERT INTO question_grams(rowid, grams) VALUES (?1, ?2)");
  auto j = c.prepare("INSERT INTO questions_jieba(rowid, qid, subject, src_file, body_jieba) VALUES (?1,?2,?3,?4,?5)");
  auto d = c.prepare(
      "INSERT OR REPLACE INTO docs(qid, src_file, raw, content_hash, p_value, difficulty, year, score, source, "
      "points, content_flags) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  auto h = c.prepare("INSERT OR REPLACE INTO docs_hashes(qid, scheme, value) VALUES (?1,?2,?3),(?4,?5,?6)");
  auto f = c.prepare("INSERT OR REPLACE INTO files(path, mtime, size, hash, tombstoned) VALUES (?1,?2,?3,?4,0)");
  ok(q, "prepare questions");
  ok(g, "prepare grams");
  ok(j, "prepare jieba");
  ok(d, "prepare docs");
  ok(h, "prepare hashes");
  ok(f, "prepare files");
  // The arguments are bound before the call, so the binding's result is checked first, then the
  // statement is run. The reset readies it for the next row's values.
  auto step = [&](sqlite::Statement& s, auto&& bound, const char* what) {
    ok(bound, what);
    ok(s.run(), what);
    s.reset();
  };
  for (const auto& r : rows) {
    step(*q, q->bind_all(r.qid, r.subject, r.qtype, r.kind, r.arity, r.chapter, r.tags, r.rel, r.blanked, r.search),
         "questions");
    // Read right after the insert into questions, because the inserts below would change it. The
    // pairs and the segmented text are stored under this same rowid.
    const auto rowid = c.last_insert_rowid();
    step(*g, g->bind_all(rowid, r.grams), "grams");
    step(*j, j->bind_all(rowid, r.qid, r.subject, r.rel, r.jieba), "jieba");
    step(*d,
         d->bind_all(r.qid, r.rel, r.raw, r.hash, r.p_value, r.difficulty, r.year, r.score, r.source, r.points,
                     r.flags),
         "docs");
    // Two rows in one statement, one for each scheme of the same question.
    step(*h, h->bind_all(r.qid, "byte_exact", r.hash, r.qid, "normalized", r.normalized), "hashes");
    step(*f, f->bind_all(r.rel, r.mtime, r.size, r.file_hash), "files");
  }
  // The pair table and the links are written above; their queues are done.
  ok(c.exec("DELETE FROM question_grams_added; DELETE FROM question_links_queue"), "queues");
  ok(c.exec("COMMIT"), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: bench_scan_floor <library root>");
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  scan_cmds::collect_lrq_inner(root, files, 0);
  std::sort(files.begin(), files.end());
  jieba_seg::warm_up();

  auto opened = index::Index::open(root);
  if (!opened) die("open: " + opened.error().message);
  // Held in an optional so that the index can be closed at a chosen point, within a timed span.
  std::optional<index::Index> idx(std::move(*opened));
  double inserting = 0;
  std::vector<Rows> batch;
  // With 2500 files the batches hold 1000, 1000 and 500. Only one batch of rows is in memory at a
  // time, and rows_of runs outside the clock.
  for (std::size_t at = 0; at < files.size(); at += kBatchFiles) {
    batch.clear();
    for (std::size_t i = at; i < std::min(files.size(), at + kBatchFiles); ++i) batch.push_back(rows_of(root, files[i]));
    inserting += bench_support::seconds_of([&] { insert_batch(idx->conn(), batch); });
  }
  // Closing folds the log back, as the scan's connection does when it closes.
  inserting += bench_support::seconds_of([&] { idx.reset(); });
  // Read after the index is closed, so that the writes of folding the log back are counted too.
  // The count is the whole process's, opening the index included.
  const auto writes = bench_scan::self_write_calls();
  fmt::print("{:.6f} {} {}\n", inserting, writes, bench_scan::self_peak_rss_kib());
  return 0;
}
