// Generated libraries for the index benchmarks: questions of about 1.5 KB,
// Chinese text with formulas drawn from the segmentation corpus (numbers
// varied), META with subject, type, chapter, tags, knowledge points and
// statistics, and now and then a rarer phrase, so that common words match a
// good share of the library and rare ones a few hundred questions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench_library {

namespace fs = std::filesystem;

inline std::vector<std::string> load_corpus(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.size() > 20) lines.push_back(line);
  if (lines.empty()) {
    std::fprintf(stderr, "corpus %s is empty or missing\n", file.c_str());
    std::exit(1);
  }
  return lines;
}

// Each appears in a few hundred questions of a 50,000-question library.
inline const std::vector<std::string> kRarePhrases = {
    "洛必达法则", "柯西不等式", "楞次定律", "勒夏特列原理", "基因突变", "比喻句",
    "Lagrange", "eigenvalue", "photosynthesis", "$\\oint_C$", "$\\binom{n}{k}$", "$\\lim_{x\\to 0}$",
};

struct Generator {
  std::vector<std::string> corpus;

  // Question `n`; a non-zero `variant` is an edited version of the same question.
  std::string question(int n, int variant = 0) const {
    static const char* kSubjects[] = {"数学", "数学", "数学", "数学", "物理", "物理", "化学", "化学", "语文", "英语"};
    static const char* kTypes[] = {"单选题", "多选题", "填空题", "解答题", "判断题", "计算题"};
    static const char* kChapters[] = {"代数/函数", "几何/立体几何", "概率与统计", "力学/运动学", "有机化学", "阅读理解"};
    static const char* kTags[] = {"基础", "提高", "压轴", "易错", "期中", "期末", "真题", "模拟"};
    static const char* kPoints[] = {"函数性质", "运动学", "电学", "化学平衡", "阅读", "写作", "语法", "几何"};
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u + static_cast<unsigned>(variant));
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    auto list = [&](const char* const* from, std::size_t size, std::size_t max) {
      std::string out = "[";
      for (std::size_t i = 0, count = below(max + 1); i < count; ++i) out += (i ? ", " : "") + std::string(from[below(size)]);
      return out + "]";
    };

    std::string body;
    while (body.size() < 1150) {
      std::string line = corpus[below(corpus.size())];
      for (char& c : line)
        if (c >= '0' && c <= '9' && below(2) == 0) c = static_cast<char>('0' + below(10));
      body += line;
      body += '\n';
    }
    if (below(10) == 0) body += "另：" + kRarePhrases[below(kRarePhrases.size())] + "。\n";
    if (variant) body += fmt::format("修订 {}：补充条件 $x_{}>0$。\n", variant, variant);
    std::string type = kTypes[below(std::size(kTypes))];
    std::string choices;
    if (type == "单选题" || type == "多选题")
      choices = "\\begin{choices}\n\\item $1$\n\\item* $2$\n\\item $3$\n\\item $4$\n\\end{choices}\n";
    // One question in a hundred has a rare subject; the draw is made anyway,
    // where it always was, so that every other question stays as it was.
    auto subject = [&]() -> const char* {
      const char* drawn = kSubjects[below(std::size(kSubjects))];
      return n % 100 == 37 ? "生物" : drawn;
    };
    return fmt::format(
        "%%LORVIX-META v=0.2\n%% id: q{:05}\n%% type: {}\n%% subject: {}\n%% chapter: {}\n%% difficulty: {}\n"
        "%% tags: {}\n%% points: {}\n%% p_value: 0.{:02}\n%% attempts: {}\n%% year: {}\n%% source: {}\n"
        "%%END-META\n\n\\begin{{question}}\n{}{}\\end{{question}}\n\n\\begin{{solution}}\n略。% 见教参\n"
        "\\end{{solution}}\n",
        n, type, subject(), kChapters[below(std::size(kChapters))], below(101),
        list(kTags, std::size(kTags), 3), list(kPoints, std::size(kPoints), 2), below(100), below(300),
        2015 + n % 11, n % 3 == 0 ? "期末联考" : fmt::format("模拟卷{}", n % 17), body, choices);
  }
};

inline fs::path question_path(const fs::path& root, int n) {
  return root / "items" / fmt::format("{:03}", n / 500) / fmt::format("q{:05}.lrq", n);
}

// The same question in a library's own layout: a folder per question.
inline fs::path question_folder_path(const fs::path& root, int n) {
  return root / "items" / fmt::format("q{:05}.q", n) / "source.lrq";
}

// Writes the file with the given modification time.
inline void write_file(const fs::path& p, const std::string& text, std::time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Writes questions 0..count-1 dated a day back (an existing library, not
// files saved a moment ago); returns the bytes written.
inline std::size_t generate(const Generator& gen, const fs::path& root, int count,
                            fs::path (*path_of)(const fs::path&, int) = question_path) {
  const std::time_t old = std::time(nullptr) - 86400;
  std::size_t total = 0;
  for (int n = 0; n < count; ++n) {
    std::string q = gen.question(n);
    total += q.size();
    write_file(path_of(root, n), q, old);
  }
  return total;
}

// A library kept between runs is made again when an older generator made
// it, so that its questions are the ones a run expects.
inline constexpr std::string_view kEdition = "rare subject 生物";

inline bool made_by_this_generator(const fs::path& root) {
  std::ifstream in(root / ".generated", std::ios::binary);
  std::string edition((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fs::exists(root / "items") && edition == kEdition;
}

// Questions 0..count-1 in `root` unless this generator made them there
// already (anything else in it goes first); returns whether it made them.
inline bool keep_or_generate(const Generator& gen, const fs::path& root, int count,
                             fs::path (*path_of)(const fs::path&, int) = question_path) {
  if (made_by_this_generator(root)) return false;
  fs::remove_all(root);
  generate(gen, root, count, path_of);
  std::ofstream(root / ".generated", std::ios::binary) << kEdition;
  return true;
}

}  // namespace bench_library
