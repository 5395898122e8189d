// A PDF of 100,000 pages through the paged OCR import up to the answer it
// gets (the OCR service, a fake answering at once, returns one page: the
// import refuses the result as not covering the document), with the time it
// took and the rise of resident memory, beside the bare work every import of
// the file needs: reading it and counting its pages with qpdf's own page
// list. Each run is a child process of its own, so that neither inherits the
// other's heap; best time of the rounds, highest memory.
// Target: the answer in at most 2 s and 200 MB.
//
//   bench_ocr_pages [rounds=3]
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "bench/support/timing.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

namespace {

constexpr std::size_t kPages = 100'000;

struct Measured {
  double seconds = 1e300;
  double growth = 0;  // bytes
};

// `work` in a child process: its time and the rise of its peak resident
// memory, through a pipe.
Measured in_child(const std::function<void()>& prepare, const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(fds[0]);
    if (prepare) prepare();
    double seconds = 0;
    const double growth = static_cast<double>(test_support::peak_growth([&] { seconds = bench_support::seconds_of(work); }));
    const double out[2] = {seconds, growth};
    if (::write(fds[1], out, sizeof out) != sizeof out) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double in[2] = {0, 0};
  const bool read = ::read(fds[0], in, sizeof in) == sizeof in;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the measured child failed");
  return {in[0], in[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  test_support::TempDir work;
  const fs::path source = work / "huge.pdf";
  if (auto w = os::atomic_write(source, ocr::testing::make_pdf(kPages)); !w) die(w.error().message);
  const double mb = static_cast<double>(fs::file_size(source)) / 1e6;

  Measured run, bare;
  std::string answer;
  for (int r = 0; r < rounds; ++r) {
    const fs::path lib = work / fmt::format("lib-{}", r);
    fs::create_directories(lib);
    std::unique_ptr<ocr::testing::MineruFake> mineru;
    std::unique_ptr<ocr::recognize::testing::MineruTimingOverride> quick;
    ocr::pipeline::OcrPipelineInput input;
    const Measured one = in_child(
        [&] {
          mineru = std::make_unique<ocr::testing::MineruFake>(true);
          mineru->script({.states = {"done"}, .archive = {.pages = {"第1页"}}});
          // The fake answers at once: polling it as seldom as the service
          // contract asks would measure the wait, not the import.
          quick = std::make_unique<ocr::recognize::testing::MineruTimingOverride>(
              ocr::recognize::MineruTiming{.poll_interval = std::chrono::milliseconds(1)});
          input.file_path = source.string();
          input.lib_path = lib.string();
          input.ocr_provider = {ocr::types::OcrProvider::Kind::MineruSaas, {}};
          input.ocr_api_key = mineru->key();
          input.ai_provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
          input.ai_model = "gpt-4o";
        },
        [&] {
          auto done = ocr::pipeline::run_paged_ocr_import(input, {});
          if (done || done.error().to_string().find("E-CMD-OCR-COVERAGE") == std::string::npos)
            die(done ? "the import took the result" : done.error().to_string());
        });
    const Measured counted = in_child({}, [&] {
      auto bytes = os::read_regular_file(source);
      if (!bytes) die(bytes.error().message);
      QPDF pdf;
      pdf.setSuppressWarnings(true);
      pdf.processMemoryFile("source", bytes->data(), bytes->size());
      if (QPDFPageDocumentHelper(pdf).getAllPages().size() != kPages) die("qpdf's page list");
    });
    run = {std::min(run.seconds, one.seconds), std::max(run.growth, one.growth)};
    bare = {std::min(bare.seconds, counted.seconds), std::max(bare.growth, counted.growth)};
  }
  fmt::print("{} pages, {:.1f} MB, refused as not covered by the OCR result\n", kPages, mb);
  fmt::print("{:<40} {:8.0f} ms {:6.0f} MB   (target <= 2000 ms, <= 200 MB){}\n", "import up to its refusal",
             run.seconds * 1e3, run.growth / 1e6, run.seconds <= 2 && run.growth <= 200e6 ? "" : "  OVER");
  fmt::print("{:<40} {:8.0f} ms {:6.0f} MB\n", "bare: read + qpdf's page list", bare.seconds * 1e3, bare.growth / 1e6);
  return 0;
}
