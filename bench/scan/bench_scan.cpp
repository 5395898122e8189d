// Scan benchmark: generates a library of realistic questions (Chinese text
// mixed with formulas, about 1.5 KB each), then times a cold full scan, a
// rescan with nothing changed and a rescan with 1% of the files changed,
// beside a baseline that reads the same files and inserts the same rows into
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
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "app/storage/save.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

namespace {

const char* kSentences[] = {
    "已知函数在区间上单调递增，求实数的取值范围。",
    "如图所示，在三棱锥中，底面是边长为二的正三角形，侧棱垂直于底面。",
    "某校为了解学生的课外阅读情况，随机抽取了一百名学生进行问卷调查。",
    "设数列的前项和为，且满足递推关系，证明该数列为等比数列。",
    "一个质量为的小球从高处自由下落，不计空气阻力，求落地时的速度。",
    "阅读下面的材料，根据要求写一篇不少于八百字的议论文。",
    "下列关于细胞结构和功能的叙述中，正确的是哪一项。",
    "在平面直角坐标系中，已知椭圆的离心率为二分之一，且经过点。",
    "化学反应速率受温度、浓度和催化剂等因素的影响，请设计实验加以验证。",
    "小明从家出发匀速步行去学校，途中停留了五分钟后继续前进。",
};
const char* kFormulas[] = {
    "$f(x)=\\frac{1}{2}x^2-a\\ln x$",      "$\\sum_{k=1}^{n} a_k = 2^n - 1$",
    "$\\vec{a}\\cdot\\vec{b}=|\\vec{a}||\\vec{b}|\\cos\\theta$", "$\\int_0^1 x e^{x}\\,dx$",
    "$\\frac{x^2}{a^2}+\\frac{y^2}{b^2}=1\\ (a>b>0)$",   "$v=\\sqrt{2gh}$",
    "$\\mathrm{2H_2+O_2\\xrightarrow{点燃}2H_2O}$",        "$P(A|B)=\\frac{P(AB)}{P(B)}$",
};
const char* kSubjects[] = {"数学", "物理", "化学", "生物", "语文"};
const char* kChapters[] = {"代数/函数", "几何/立体几何", "概率与统计", "力学/运动学", "有机化学", "阅读理解"};
const char* kTypes[] = {"单选题", "多选题", "填空题", "解答题", "判断题"};

std::string make_question(int n, std::mt19937& rng, int variant = 0) {
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  std::string id = fmt::format("q{:05}", n);
  std::string body;
  while (body.size() < 1100) {
    body += pick(kSentences);
    body += ' ';
    body += pick(kFormulas);
    body += "\n";
  }
  if (variant) body += fmt::format("修订 {}：补充条件 $x_{}>0$。\n", variant, variant);
  std::string type = pick(kTypes);
  std::string choices;
  if (type == "单选题" || type == "多选题")
    choices = "\\begin{choices}\n\\item $1$\n\\item* $2$\n\\item $3$\n\\item $4$\n\\end{choices}\n";
  return fmt::format(
      "%%LORVIX-META v=0.2\n%% id: {}\n%% type: {}\n%% subject: {}\n%% chapter: {}\n%% difficulty: {}\n"
      "%% tags: [期中, 真题]\n%% p_value: 0.{}\n%% source: 模拟卷{}\n%%END-META\n\n"
      "\\begin{{question}}\n{}{}\\end{{question}}\n\n\\begin{{solution}}\n略。% 见教参\n\\end{{solution}}\n",
      id, type, pick(kSubjects), pick(kChapters), rng() % 100, rng() % 100, n % 17, body, choices);
}

void write_file(const fs::path& p, const std::string& text, std::time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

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

// The same rows as indexing writes, with bare statements in one transaction.
void baseline(const fs::path& root) {
  auto idx = index::Index::open(root);
  check(idx.has_value(), "open");
  auto& c = idx->conn();
  std::vector<fs::path> files;
  scan_cmds::collect_lrq_inner(root, files, 0);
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
  check(q && j && d && h && f, "prepare");
  for (const auto& path : files) {
    std::string bytes = *os::read_regular_file(path);
    std::string rel = fs::relative(path, root).string();
    std::string frag(bytes.substr(0, bytes.find_last_not_of(" \n") + 1));
    auto meta = meta::parse_meta(frag).map;
    std::string qid = storage::scalar_text(meta, "id");
    std::string tags = storage::meta_list(meta, "tags");
    auto fm = storage::extract_filter_metadata(meta);
    std::string blanked = parser::blank_comments(frag);
    std::string_view body = std::string_view(blanked).substr(frag.size() - parser::content_after_meta(frag).size());
    std::string hash = dedup::content_hash(body);
    std::string search = storage::search_meta_text(qid, storage::scalar_text(meta, "type"),
                                                   storage::scalar_text(meta, "chapter"), tags, fm.source, fm.points);
    std::string subject = storage::scalar_text(meta, "subject");
    check(q->bind_all(qid, subject, storage::scalar_text(meta, "type"), parser::classify_kind(frag),
                      parser::choice_arity(frag).value_or(""), storage::scalar_text(meta, "chapter"), tags, rel,
                      blanked, search).has_value() && q->run().has_value(), "questions");
    q->reset();
    check(j->bind_all(qid, subject, rel, jieba_seg::segment_body(blanked + " " + search)).has_value() &&
              j->run().has_value(), "jieba");
    j->reset();
    check(d->bind_all(qid, rel, frag, hash, storage::extract_p_value(meta), fm.difficulty, fm.year, fm.score,
                      fm.source, fm.points, storage::content_flags(frag, body, meta)).has_value() &&
              d->run().has_value(), "docs");
    d->reset();
    check(h->bind_all(qid, "byte_exact", hash, qid, "normalized",
                      dedup::content_hash(dedup::normalize_for_dedup(body))).has_value() && h->run().has_value(),
          "hashes");
    h->reset();
    struct stat st {};
    ::stat(path.c_str(), &st);
    check(f->bind_all(rel, static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_size),
                      dedup::content_hash(bytes)).has_value() && f->run().has_value(), "files");
    f->reset();
  }
  check(c.exec("COMMIT").has_value(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lorvix-bench-scan";
  const fs::path root = work / "library";
  fs::remove_all(work);
  const std::time_t old = std::time(nullptr) - 86400;  // an existing library, not files saved a moment ago

  std::mt19937 rng(20261218);
  std::size_t total = 0;
  for (int n = 0; n < count; ++n) {
    std::string q = make_question(n, rng);
    total += q.size();
    write_file(root / fmt::format("items/q{:05}.q/source.lrq", n), q, old);
  }
  fmt::print("library: {} questions, {:.2f} MB, {:.0f} B average\n", count, total / 1e6,
             static_cast<double>(total) / count);
  jieba_seg::warm_up();

  double base = 0, full = 0;
  for (int run = 0; run < 2; ++run) {  // second runs with a warm page cache
    drop_index(root);
    base = timed([&] { baseline(root); });
    drop_index(root);
    full = timed([&] { check(scan_cmds::build_index(root).has_value(), "scan"); });
  }
  fs::remove(root / "folders.json");
  drop_index(root);
  full = timed([&] { check(scan_cmds::build_index(root).has_value(), "scan"); });
  double unchanged = timed([&] { check(scan_cmds::build_index(root).has_value(), "rescan"); });

  std::mt19937 edit(7);
  const int changed = std::max(1, count / 100);
  for (int i = 0; i < changed; ++i) {
    int n = static_cast<int>(edit() % count);
    std::mt19937 same(n);
    write_file(root / fmt::format("items/q{:05}.q/source.lrq", n), make_question(n, same, i + 1), old + 60);
  }
  double one_percent = timed([&] {
    auto r = scan_cmds::build_index(root);
    check(r.has_value(), "rescan 1%");
    check(r->index.stats()->first == count, "count after rescan");
  });

  fmt::print("baseline (one transaction, bare statements): {:8.3f} s\n", base);
  fmt::print("full scan (cold index):                      {:8.3f} s  ({:.2f}x baseline, target <= 1.5x)\n",
             full, full / base);
  fmt::print("rescan, nothing changed:                     {:8.3f} s  ({:.1f}% of full, target < 5%)\n",
             unchanged, 100 * unchanged / full);
  fmt::print("rescan, {} files changed (1%):              {:8.3f} s  ({:.1f}% of full)\n", changed, one_percent,
             100 * one_percent / full);
  if (!(argc > 3 && std::string(argv[3]) == "keep")) fs::remove_all(work);
  return 0;
}
