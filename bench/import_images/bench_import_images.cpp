// Local images of an import:
// - IMAGE_RE over 5 MB of text with references of all four kinds, every match
//   taken, beside bare PCRE2 (JIT) with the same pattern and flags walking the
//   same matches (target at most 1.3 times);
// - LocalAssets::collect of five images of 20 MiB (100 MiB) beside reading
//   and hashing the same files bare (target at most 1.2 times).
// Medians, the two of each pair timed in turn.
//
// bench_import_images [work-dir] [rounds=15]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/import_ai/assets.hpp"
#include "bench/support/timing.hpp"
#include "core/base/sha256.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

using bench_support::die;
using bench_support::median;
using bench_support::seconds_of;

namespace {

std::string five_megabytes() {
  const std::vector<std::string> refs{"\\includegraphics[width=4cm]{fig/a.png}", "![[b.png|300]]",
                                      "![示意图](fig/c.jpg \"标题\")", "[图片: image7.png]"};
  const std::string prose = "已知函数 f(x)=x^2+1，如图所示，求曲线在点 (1,2) 处的切线方程，并说明理由。";
  std::string text;
  // The size is tested before each sentence is added, so the text ends slightly above 5,000,000
  // bytes and is never cut inside a reference or a multi-byte character.
  for (std::size_t i = 0; text.size() < 5u * 1000 * 1000; ++i) {
    text += prose;
    text += refs[i % refs.size()];
    // A newline follows every third sentence, a space the others. As 3 and 4 share no factor, each
    // of the four references comes before both: the first has a newline at i = 0 and a space at i
    // = 4.
    text += i % 3 == 0 ? "\n" : " ";
  }
  return text;
}

struct Bare {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  Bare() {
    int err = 0;
    PCRE2_SIZE offset = 0;
    const std::string_view p = import::assets::kImagePattern;
    // The pattern goes in with its length, so it needs no terminator. The flags must stay equal to
    // those behind image_re(), or the two sides would no longer do the same matching.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_UTF | PCRE2_UCP, &err, &offset,
                         nullptr);
    // JIT code is required, not just preferred: count() calls pcre2_jit_match, which has no
    // interpreter to fall back on.
    if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) die("compile");
    // Sized from the pattern, so its offset vector has room for every group. Each match overwrites
    // this one block, even though count() is const, so two threads must not share a Bare.
    data = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Bare() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
  // `checked`: the first match validates the subject's UTF-8 as the wrapper
  // does (pcre2_jit_match alone never does).
  std::size_t count(std::string_view text, bool checked = false) const {
    std::size_t n = 0;
    for (PCRE2_SIZE at = 0; at <= text.size();) {
      const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
      // pcre2_match runs the JIT code too, so what `checked` adds is mainly the UTF-8 check, made
      // once because n is above 0 after the first match.
      const int rc = checked && n == 0 ? pcre2_match(code, subject, text.size(), at, 0, data, nullptr)
                                       : pcre2_jit_match(code, subject, text.size(), at, 0, data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      ++n;
      // A match over bytes 10 to 35 resumes at 35. An empty match at 10 resumes at 11, as the loop
      // would otherwise find it again without end.
      at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return n;
  }
};

void print(std::string_view what, double measured, std::string_view base, double baseline, double target) {
  const double ratio = measured / baseline;
  fmt::print("{:<52} {:9.3f} ms   {:<40} {:9.3f} ms   {:.2f}x (target <= {}x){}\n", what, measured * 1e3, base,
             baseline * 1e3, ratio, target, ratio <= target ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-import-images-{}", ::getpid());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  fs::remove_all(work);
  fs::create_directories(work);

  {
    const std::string text = five_megabytes();
    const Bare bare;
    const std::size_t want = bare.count(text);
    // Checked before any timing: times are comparable only if both sides walk the same number of
    // matches.
    if (import::assets::image_re().find_all(text).size() != want) die("match counts differ");
    std::vector<double> ours, theirs, checked;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds_of([&] {
        if (import::assets::image_re().find_all(text).size() != want) die("count");
      }));
      theirs.push_back(seconds_of([&] {
        if (bare.count(text) != want) die("count");
      }));
      checked.push_back(seconds_of([&] {
        if (bare.count(text, true) != want) die("count");
      }));
    }
    print(fmt::format("IMAGE_RE over {} bytes, {} matches", text.size(), want), median(ours),
          "bare PCRE2 JIT, same pattern", median(theirs), 1.3);
    print("", median(ours), "the same with the UTF-8 check of the first match", median(checked), 1.3);
  }

  {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string text;
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) {
      std::string bytes = png;
      // Every file is exactly kMaxImageBytes long: the PNG signature, then one repeated letter,
      // 'a' to 'e', so no two files share a content or a hash.
      bytes.resize(import::assets::kMaxImageBytes, static_cast<char>('a' + i));
      const fs::path p = work / "src" / fmt::format("img{}.png", i);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      files.push_back(p);
      text += fmt::format("![](img{}.png)\n", i);
    }
    // With a null `keep` each buffer is freed before the next file is read, so one image is in
    // memory at a time; otherwise all five stay until the caller drops them.
    const auto read_all = [&](std::vector<std::string>* keep) {
      std::size_t names = 0;
      for (const fs::path& p : files) {
        // Opened at the end so that tellg gives the file size; the read then starts again from 0.
        std::ifstream in(p, std::ios::binary | std::ios::ate);
        std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Using the digest's length keeps the hashing from being dropped as unused work, and the
        // sum must reach 5.
        names += sha256::hex(bytes).size() == 64;
        if (keep) keep->push_back(std::move(bytes));
      }
      if (names != 5) die("bare read");
    };
    std::vector<double> ours, theirs, kept;
    for (int r = 0; r < rounds; ++r) {
      // `keep` lives inside the timed call, so freeing the buffers is counted, as freeing `assets`
      // is below.
      kept.push_back(seconds_of([&] {
        std::vector<std::string> keep;
        read_all(&keep);
      }));
      ours.push_back(seconds_of([&] {
        const auto assets = import::assets::LocalAssets::collect(text, work / "src");
        if (assets.available.size() != 5 || !assets.errors.empty()) die("collect");
      }));
      theirs.push_back(seconds_of([&] { read_all(nullptr); }));
    }
    print("LocalAssets::collect of 5 × 20 MiB", median(ours), "read and SHA-256 of the same files", median(theirs),
          1.2);
    // collect holds every image's bytes until the binding: the same with the buffers kept.
    print("", median(ours), "the same, the 100 MiB kept as collect keeps it", median(kept), 1.2);
  }
  fs::remove_all(work);
  return 0;
}
