// OCR page rasteriser benchmark, beside its baseline in the same run (best
// of the rounds, the two taking turns):
//   - adapters::rasterize_pdf of a 20-page A4 PDF: pdftoppm at 150 dpi inside
//     the tool sandbox, its new private folder, the page listing; beside
//     bare pdftoppm with the same arguments into a plain folder.
//     Target: at most 1.1 times.
//
// bench_ocr_raster [rounds=5]; the PDF and the pages live in a temporary
// folder removed at the end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/ocr/adapters.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/render/tool_discovery.hpp"
#include "bench/support/timing.hpp"

extern char** environ;

using namespace lorvix;
using bench_support::die;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPages = 20;

void run_bare(const fs::path& tool, const fs::path& pdf, const fs::path& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directory(out);
  const std::vector<std::string> args = {tool.string(), "-png", "-r", "150", pdf.string(), (out / "page").string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("spawn pdftoppm");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("bare pdftoppm failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  const fs::path root = fs::temp_directory_path() / fmt::format("bench-ocr-raster-{}", ::getpid());
  fs::create_directories(root);
  const fs::path pdf = root / "twenty.pdf";
  if (!os::atomic_write(pdf, ocr::testing::make_pdf(kPages, 595, 842))) die("write the PDF");
  const fs::path tool = render::find_tool("pdftoppm");
  if (!tool.is_absolute()) die("pdftoppm not found");

  std::size_t pages = 0;
  const auto [ours, bare] = bench_support::best_of_both(
      rounds,
      [&] {
        auto r = ocr::adapters::rasterize_pdf({.page_range = {}, .path = pdf});
        if (!r) die(r.error().to_string());
        pages = r->pages().size();
      },
      [&] { run_bare(tool, pdf, root / "bare"); });
  if (pages != kPages) die(fmt::format("{} pages rasterised", pages));
  fs::remove_all(root);

  fmt::print("rasterize_pdf, {} pages at 150 dpi: {:.3f} s; bare pdftoppm: {:.3f} s; ratio {:.3f} (target <= 1.1)\n", kPages,
             ours, bare, ours / bare);
  return 0;
}
