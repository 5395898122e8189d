// Search benchmark: generates (once) a library of 50,000 questions, scans it,
// then times a fixed mix of browse requests per kind against the bare cost of
// running the very same statements, and times facets and statistics.
//
//   bench_search [library folder] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/index/browse.hpp"
#include "app/index/facets.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/stats.hpp"
#include "core/base/utf8.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQuestions = 50000;

const std::vector<std::string> kSubjects = {"数学", "物理", "化学", "语文", "英语"};
const std::vector<std::string> kTypes = {"单选题", "多选题", "填空题", "计算题", "解答题"};
const std::vector<std::string> kWords = {
    "函数", "三角函数", "二次函数", "速度", "加速度", "电路", "电阻", "溶液", "化学反应", "氧化",
    "方程", "一元二次方程", "不等式", "数列", "概率", "向量", "导数", "积分", "图像", "定义域",
    "最小值", "最大值", "质量", "能量", "动能", "势能", "压强", "浮力", "光的折射", "电磁感应",
    "古诗", "修辞", "阅读理解", "作文", "文言文", "成语", "句子", "段落", "作者", "情感",
    "已知", "求", "如图所示", "下列说法正确的是", "计算", "证明", "判断", "分析", "选择", "填写"};
const std::vector<std::string> kLatin = {"sin", "cos", "velocity", "energy", "matrix", "vector", "reading",
                                         "grammar", "tense", "mole", "acid", "circuit"};
const std::vector<std::string> kFormulas = {"f(x)=x^2", "a_n=2n+1", "E=mc^2", "\\frac{1}{2}", "v=s/t",
                                            "pH=7", "x^2+y^2=1", "50\\%", "\\sqrt{2}", "g(x)"};
const std::vector<std::string> kTags = {"基础", "提高", "压轴", "易错", "期中", "期末", "真题", "模拟"};
const std::vector<std::string> kPoints = {"函数性质", "运动学", "电学", "化学平衡", "阅读", "写作", "语法", "几何"};

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

std::string list(std::mt19937& rng, const std::vector<std::string>& from, int max) {
  int n = std::uniform_int_distribution<int>(0, max)(rng);
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + pick(rng, from);
  return out + "]";
}

std::string question(std::mt19937& rng, int n) {
  const std::string& subject = kSubjects[n % kSubjects.size()];
  const std::string& type = pick(rng, kTypes);
  // Filler text over a few thousand Han characters, with the searched
  // vocabulary mixed in sparsely, so a query matches a few percent of the
  // library as in a real one rather than half of it.
  std::string body;
  std::uniform_int_distribution<int> filler(0, 2999);
  int length = std::uniform_int_distribution<int>(40, 160)(rng);
  for (int i = 0; i < length; ++i) {
    char32_t c = static_cast<char32_t>(0x4E00 + filler(rng));
    body += utf8::encode(c);
    if (i % 17 == 16) body += "，";
  }
  auto insert = [&](const std::string& piece) {
    std::size_t at = utf8::offset_of_scalar(body, std::uniform_int_distribution<std::size_t>(0, utf8::count_scalars(body))(rng));
    body.insert(at, piece);
  };
  for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) insert(pick(rng, kWords));
  if (std::uniform_int_distribution<int>(0, 1)(rng)) insert(" " + pick(rng, kLatin) + " ");
  if (std::uniform_int_distribution<int>(0, 1)(rng)) insert("$" + pick(rng, kFormulas) + "$");
  std::string choices;
  if (type == "单选题" || type == "多选题")
    choices = "\\begin{choices}\n\\item* 甲\n\\item 乙\n\\item 丙\n\\item 丁\n\\end{choices}\n";
  std::uniform_real_distribution<double> p(0.05, 0.98);
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: gen-{:05d}\n%% type: {}\n%% subject: {}\n%% chapter: 第{}章\n%% difficulty: {}\n"
      "%% tags: {}\n%% points: {}\n%% p_value: {:.2f}\n%% attempts: {}\n%% year: {}\n%% source: {}\n"
      "%% last_assessed: 2026-0{}-1{}\n%%END-META\n\n\\begin{{question}}\n{}\n{}\\end{{question}}\n",
      n, type, subject, n % 12 + 1, std::uniform_int_distribution<int>(0, 100)(rng), list(rng, kTags, 3),
      list(rng, kPoints, 2), p(rng), std::uniform_int_distribution<int>(0, 300)(rng), 2015 + n % 11,
      n % 3 == 0 ? "期末联考" : "", n % 9 + 1, n % 10, body, choices);
}

void generate(const fs::path& root) {
  std::mt19937 rng(20261218);
  for (int n = 0; n < kQuestions; ++n) {
    fs::path dir = root / "items" / fmt::format("{:03d}", n / 500);
    if (n % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("gen-{:05d}.lrq", n), std::ios::binary) << question(rng, n);
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
  std::vector<double> ms;
  double pct(double p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// The same statements without the request builder around them.
std::size_t run_bare(sqlite::Connection& conn, const std::vector<index::SqlBuilder>& statements) {
  std::size_t rows = 0;
  for (const auto& s : statements) {
    auto stmt = conn.prepare(s.sql);
    if (!stmt || !s.bind_to(*stmt)) std::abort();
    while (*stmt->step() == sqlite::Step::row) ++rows;
  }
  return rows;
}

struct Kind {
  std::string name;
  std::vector<index::browse::BrowseQuery> queries;
};

index::browse::BrowseQuery text(std::string q) {
  index::browse::BrowseQuery b;
  b.query = std::move(q);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LORVIX_BENCH_LIBRARY);
  int reps = argc > 2 ? std::stoi(argv[2]) : 40;

  if (!fs::exists(root / "items")) {
    auto start = Clock::now();
    generate(root);
    fmt::print("generated {} questions in {:.0f} ms\n", kQuestions, ms_since(start));
  }
  auto scan_start = Clock::now();
  auto scanned = scan_cmds::build_index(root);
  if (!scanned) {
    fmt::print("scan failed: {}\n", scanned.error());
    return 1;
  }
  fmt::print("scan: {:.0f} ms (no-op when already indexed)\n", ms_since(scan_start));
  index::Index& idx = scanned->index;
  fmt::print("questions: {}\n", idx.stats()->first);

  std::vector<Kind> kinds;
  kinds.push_back({"zh word (3+ chars, trigram)", {text("三角函数"), text("加速度"), text("化学反应"), text("一元二次方程")}});
  kinds.push_back({"zh 2-char (segmented)", {text("函数"), text("速度"), text("溶液"), text("电路")}});
  kinds.push_back({"latin 3+ (trigram)", {text("velocity"), text("matrix"), text("grammar"), text("circuit")}});
  kinds.push_back({"formula (substring)", {text("f(x)"), text("x^2"), text("a_n"), text("50\\%")}});
  {
    Kind k{"filters", {}};
    index::browse::BrowseQuery a;
    a.subject = "数学";
    a.types = {"单选题"};
    k.queries.push_back(a);
    index::browse::BrowseQuery b;
    b.tags = {"压轴", "真题"};
    b.tag_mode = "any";
    k.queries.push_back(b);
    index::browse::BrowseQuery c;
    c.difficulty_min = 30;
    c.difficulty_max = 60;
    c.sort = "difficulty";
    k.queries.push_back(c);
    index::browse::BrowseQuery d = text("函数 图像");
    d.subject = "数学";
    d.type_filter = "填空题";
    d.accuracy_min = 40;
    k.queries.push_back(d);
    kinds.push_back(k);
  }
  {
    Kind k{"random order", {}};
    for (int seed : {1, 77, 4242, 999999}) {
      index::browse::BrowseQuery q;
      q.sel_kind = "random";
      q.seed = seed;
      q.limit = 50;
      k.queries.push_back(q);
    }
    kinds.push_back(k);
  }

  fmt::print("\n{:<30} {:>8} {:>9} {:>9} {:>9} {:>9} {:>7}\n", "kind", "rows", "p50 ms", "p99 ms", "bare p50",
             "bare p99", "ratio");
  for (auto& kind : kinds) {
    Samples full, bare;
    std::size_t rows = 0;
    for (const auto& q : kind.queries) {
      std::vector<index::SqlBuilder> statements;
      auto built = index::browse::browse_sql(q, [&](const index::SqlBuilder& probe) -> Result<bool> {
        statements.push_back(probe);
        auto stmt = idx.conn().prepare(probe.sql);
        if (!stmt || !probe.bind_to(*stmt) || !stmt->step()) return fail(std::string("probe failed"));
        return stmt->column_int64(0) != 0;
      });
      if (!built) return 1;
      statements.push_back(*built);
      for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        auto ids = idx.browse(q);
        full.ms.push_back(ms_since(t0));
        if (!ids) {
          fmt::print("browse failed: {}\n", ids.error());
          return 1;
        }
        auto t1 = Clock::now();
        run_bare(idx.conn(), statements);
        bare.ms.push_back(ms_since(t1));
        if (r == 0) rows += ids->size();
      }
    }
    double p50 = full.pct(0.5), b50 = bare.pct(0.5);
    fmt::print("{:<30} {:>8} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>7.2f}\n", kind.name, rows, p50, full.pct(0.99),
               b50, bare.pct(0.99), p50 / b50);
  }

  std::vector<std::pair<std::string, std::function<bool()>>> views = {
      {"facets (all)", [&] { return idx.facets(std::nullopt, {}).has_value(); }},
      {"facets (数学, 3 excluded)", [&] { return idx.facets(std::string("数学"), {"gen-00000", "gen-00005", "x"}).has_value(); }},
      {"subjects", [&] { return idx.subjects().has_value(); }},
      {"get 1200 ids", [&] {
         std::vector<std::string> ids;
         for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("gen-{:05d}", i * 41));
         return idx.get(ids).has_value();
       }},
      {"accuracy_distribution (数学)", [&] { return idx.accuracy_distribution("数学", std::nullopt).has_value(); }},
      {"knowledge_point_trend (数学)", [&] { return idx.knowledge_point_trend("数学", std::nullopt).has_value(); }},
      {"knowledge_point_aggregation", [&] { return idx.knowledge_point_aggregation("数学", std::nullopt).has_value(); }},
      {"quality_matrix (all)", [&] { return idx.quality_matrix().has_value(); }},
  };
  fmt::print("\n{:<30} {:>9} {:>9}\n", "view", "p50 ms", "p99 ms");
  for (auto& [name, fn] : views) {
    Samples s;
    for (int r = 0; r < std::max(5, reps / 4); ++r) {
      auto t0 = Clock::now();
      if (!fn()) {
        fmt::print("{} failed\n", name);
        return 1;
      }
      s.ms.push_back(ms_since(t0));
    }
    fmt::print("{:<30} {:>9.2f} {:>9.2f}\n", name, s.pct(0.5), s.pct(0.99));
  }
  return 0;
}
