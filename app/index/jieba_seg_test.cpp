// Checks the segmenter against the python3-jieba reference run as a process:
// a fixed corpus of teaching text and seeded random mixtures of scripts must
// give the same default, plain (no HMM) and search-mode words.
#include "app/index/jieba_seg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace lorvix::jieba_seg {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct Reference {
  Words search;
  Words cut;
  Words plain;
};

// One line per input text (the input file is a JSON array of texts).
constexpr const char* kReferenceScript = R"(
import json, logging, sys
import jieba
jieba.setLogLevel(logging.ERROR)
for text in json.load(open(sys.argv[1], encoding='utf-8')):
    print(json.dumps({'search': list(jieba.cut_for_search(text)),
                      'cut': list(jieba.cut(text)),
                      'plain': list(jieba.cut(text, HMM=False))}))
)";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the reference segmenter of Debian's python3-jieba over `texts`; `name`
// keeps the files of tests that run at the same time apart.
std::vector<Reference> run_reference(const std::string& name, const std::vector<std::string>& texts) {
  const fs::path dir = fs::path(LORVIX_BINARY_DIR) / "test-tmp" / "jieba_seg";
  fs::create_directories(dir);
  const fs::path input = dir / ("reference_" + name + ".json");
  const fs::path script = dir / ("reference_" + name + ".py");
  std::ofstream(input, std::ios::binary) << nlohmann::json(texts).dump();
  std::ofstream(script, std::ios::binary) << kReferenceScript;
  // -I: no PYTHON* variables and no script directory on the module path.
  const std::string command = "/usr/bin/python3 -I '" + script.string() + "' '" + input.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  std::vector<Reference> refs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    refs.push_back({j.at("search").get<Words>(), j.at("cut").get<Words>(), j.at("plain").get<Words>()});
  }
  EXPECT_EQ(refs.size(), texts.size()) << "reference output incomplete: " << command;
  return refs;
}

std::string join(const Words& w) {
  std::string s;
  for (const auto& x : w) s += "[" + x + "]";
  return s;
}

void expect_matches_reference(const std::string& name, const std::vector<std::string>& texts) {
  const auto refs = run_reference(name, texts);
  ASSERT_EQ(refs.size(), texts.size());
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    const Words search = cut_for_search(texts[i]);
    const Words def = cut(texts[i]);
    const Words plain = cut(texts[i], false);
    if (search != refs[i].search || def != refs[i].cut || plain != refs[i].plain) ++failures;
    EXPECT_EQ(join(search), join(refs[i].search)) << "search cut of text " << i << ": " << texts[i];
    EXPECT_EQ(join(def), join(refs[i].cut)) << "default cut of text " << i << ": " << texts[i];
    EXPECT_EQ(join(plain), join(refs[i].plain)) << "plain cut of text " << i << ": " << texts[i];
  }
}

TEST(JiebaSeg, CorpusMatchesReference) {
  const std::string corpus = read_file(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/segment/corpus.txt");
  ASSERT_FALSE(corpus.empty());
  std::vector<std::string> texts;
  std::istringstream lines(corpus);
  for (std::string line; std::getline(lines, line);) texts.push_back(line);
  texts.push_back(corpus);  // the whole file at once: line breaks inside one text
  expect_matches_reference("corpus", texts);
}

// Random mixtures of what question text holds: dictionary words, rare and
// out-of-range Han, Latin, numbers with decimals and percent signs, the
// characters the block splitter treats specially, and every kind of space.
TEST(JiebaSeg, RandomMixturesMatchReference) {
  const std::vector<std::string> pieces = {
      "中华人民共和国", "研究生命起源", "数学", "函数", "已知", "的", "是", "了", "在", "求",
      "不", "平面", "直角坐标系", "小明", "王老师", "李华", "张", "欧阳", "龘", "㐀", "〇",
      "鿕", "鿖", "𠀀", "北京大学", "清华", "物理", "化学方程式", "氢氧化钠", "我们", "学生们",
      "a", "x", "ab", "Tom", "HTML", "A1B1", "c#", "C++", "AT&T", "3", "12", "3.14", "0.5%",
      "50%", "1.2.3", "v0", "x_1", "a-b", "+", "#", "&", ".", "_", "%", "-", "..", "%%",
      " ", "  ", "\t", "\n", "\r\n", "\r", "\u3000", "\x1f", "\u00a0", "\u2028", "\x0b",
      "，", "。", "、", "；", "：", "？", "！", "（", "）", "《", "》", "“", "”", "【", "】",
      "Ａ", "１２", "α", "β", "π", "≤", "√", "∑", "°", "²", "₀", "😀", "é", "\\frac{1}{2}",
      "$x^2$", "{", "}", "^", "=", "(", ")", "/", "'", "\"", "ü", "ǖ", "ā",
  };
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string t;
    for (int k = length(rng); k > 0; --k) t += pieces[pick(rng)];
    texts.push_back(std::move(t));
  }
  expect_matches_reference("random", texts);
}

TEST(JiebaSeg, SegmentBodyJoinsSearchWordsWithSpaces) {
  EXPECT_EQ(segment_body(""), "");
  EXPECT_TRUE(cut_for_search("").empty());
  const std::string text = "小明硕士毕业于中国科学院计算所 a+b";
  std::string expected;
  for (const auto& w : cut_for_search(text)) expected += (expected.empty() ? "" : " ") + w;
  EXPECT_EQ(segment_body(text), expected);
  EXPECT_NE(expected.find("中国 科学 学院 科学院 中国科学院"), std::string::npos) << expected;

  std::vector<std::string_view> views;
  cut_for_search(text, views);
  ASSERT_EQ(views.size(), cut_for_search(text).size());
  for (std::string_view v : views) {
    EXPECT_GE(v.data(), text.data());
    EXPECT_LE(v.data() + v.size(), text.data() + text.size());
  }
}

TEST(JiebaSeg, InvalidUtf8IsKeptByteForByte) {
  const std::string text = "数学\xff\xfe函数\xe4\xb8" "abc\xc0\x80";
  std::string rejoined;
  for (const auto& w : cut(text)) rejoined += w;
  EXPECT_EQ(rejoined, text);
  EXPECT_FALSE(segment_body(text).empty());
}

TEST(JiebaSeg, DictionaryIdNamesSegmenterAndVersion) {
  const std::string_view id = dictionary_id();
  EXPECT_TRUE(id.starts_with("jieba_seg=")) << id;
  EXPECT_GT(id.size(), std::string_view("jieba_seg=").size());
}

// The tables are the file beside the programs, mapped at first use: a copy
// of it serves; a file of another build, or none, is refused with a text
// that names the file, before any word is cut from tables that do not
// belong. A cut that did not ask first ends the process rather than fill an
// index with words of no dictionary.
TEST(JiebaSegDeathTest, MapsOnlyItsOwnBuildsTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process that has mapped nothing yet
  // One folder of this build's (the children the death tests start make it again).
  const fs::path dir = fs::path(LORVIX_BINARY_DIR) / "test-segment-tables";
  fs::create_directories(dir);
  const fs::path copy = dir / "copy.bin", other = dir / "other.bin", missing = dir / "missing.bin";
  fs::copy_file(fs::path(LORVIX_BINARY_DIR) / "libexec/lorvix/segment-tables.bin", copy,
                fs::copy_options::overwrite_existing);
  fs::copy_file(copy, other, fs::copy_options::overwrite_existing);
  {
    std::fstream f(other, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(8);
    const char was = static_cast<char>(f.get());
    f.seekp(8);
    f.put(was == '0' ? '1' : '0');  // the digest another build would carry
  }
  const auto cut_with = [](const fs::path& tables, bool ask_first) {
    ::setenv("LORVIX_SEGMENT_TABLES", tables.c_str(), 1);
    if (ask_first)
      if (auto r = ready(); !r) {
        std::fprintf(stderr, "refused: %s\n", r.error().text().c_str());
        std::exit(2);
      }
    const bool ok = segment_body("函数") == "函数";
    std::fprintf(stderr, "cut %s\n", ok ? "as the reference" : "otherwise");
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(cut_with(copy, true), ::testing::ExitedWithCode(0), "cut as the reference");
  EXPECT_EXIT(cut_with(other, true), ::testing::ExitedWithCode(2),
              "refused: 分词词表 " + other.string() + " 不是这一版程序的（大小或摘要不符）；请重新安装");
  EXPECT_EXIT(cut_with(missing, true), ::testing::ExitedWithCode(2),
              "refused: 读分词词表 " + missing.string() +
                  " 失败（系统错误 2：No such file or directory）；请重新安装");
  EXPECT_DEATH(cut_with(missing, false), "jieba_seg: 读分词词表 " + missing.string());
  fs::remove_all(dir);
}

TEST(JiebaSeg, ConcurrentCutsAgree) {
  warm_up();
  const std::string text = read_file(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/segment/corpus.txt");
  const std::string expected = segment_body(text);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g, &text] {
      for (int i = 0; i < 3; ++i) g = segment_body(text);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace lorvix::jieba_seg
