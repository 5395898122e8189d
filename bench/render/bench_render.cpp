// Typst engine benchmark, one run, each figure beside its baseline:
//  - the 20-question sample exam to PDF through render_document_pdf, cold
//    (first request, new helper) and warm (best median of three rounds that
//    alternate with the baseline), against the same engine calls in a
//    bare Node script on the same files (bare.mjs);
//  - six full A4 pages of Chinese text as PNG through raster::PdfPages, against bare
//    poppler-cpp and libpng on the same PDF, one thread.
//
// bench_render [iterations=30]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "app/base/resource_dirs.hpp"
#include "app/render/preview.hpp"
#include "app/render/raster.hpp"
#include "bench/render/sample_exam.hpp"
#include "core/base/base64.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare baseline of the raster step: poppler renders, libpng writes.
std::size_t bare_raster(const std::string& pdf, int pages) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::size_t total = 0;
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    poppler::image img = renderer.render_page(page.get(), 144, 144);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(img.width());
    image.height = static_cast<png_uint_32>(img.height());
    image.format = PNG_FORMAT_BGRA;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::vector<char> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, img.const_data(), img.bytes_per_row(), nullptr);
    total += size;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-render-{}", ::getpid());
  fs::create_directories(work / "tpl");
  auto exam = bench::sample_exam(work);
  if (!exam) {
    std::fprintf(stderr, "sample exam: %s\n", exam.error().c_str());
    return 1;
  }

  // Ours: cold (new helper, first request) and warm.
  auto t = Clock::now();
  auto first = preview::render_document_pdf(exam->main, exam->assets_root, work / "tpl");
  const double cold = ms_since(t);
  if (!first) {
    std::fprintf(stderr, "render: %s\n", first.error().to_string().c_str());
    return 1;
  }
  for (int i = 0; i < 3; ++i) (void)preview::render_document_pdf(exam->main, exam->assets_root, work / "tpl");
  auto warm_ours = [&] {
    std::vector<double> samples;
    for (int i = 0; i < iterations; ++i) {
      t = Clock::now();
      auto pdf = preview::render_document_pdf(exam->main, exam->assets_root, work / "tpl");
      samples.push_back(ms_since(t));
      if (!pdf) std::exit(1);
    }
    return median(samples);
  };

  // Baseline: the same request, the same engine calls, no helper around them.
  auto world = world::LorvixWorld::create(exam->main, exam->assets_root, work / "tpl");
  auto request = world->request();
  nlohmann::json req{{"main", request.main_path},
                     {"fonts", {{"paths", request.fonts.dirs}}},
                     {"creationTimestamp", request.creation_timestamp},
                     {"sources", nlohmann::json::array()},
                     {"files", nlohmann::json::array()}};
  for (const auto& [path, text] : request.sources) req["sources"].push_back({{"path", path}, {"text", text}});
  for (const auto& [path, bytes] : request.files)
    req["files"].push_back({{"path", path}, {"data", base64::encode(bytes)}});
  std::ofstream(work / "request.json") << req.dump();
  std::string cmd = fmt::format("'{}' '{}' '{}' '{}' {}", resource_dirs::node_binary().string(), LORVIX_BENCH_BARE_SCRIPT,
                                resource_dirs::typst_worker_dir().string(), (work / "request.json").string(), iterations);
  auto run_bare = [&] {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object()) {
      std::fprintf(stderr, "bare baseline failed: %s\n", out.c_str());
      std::exit(1);
    }
    return j;
  };
  // The machine is shared: three alternating rounds, the best median of each side.
  double warm = 1e9, bare_warm = 1e9, bare_cold = 0;
  for (int round = 0; round < 3; ++round) {
    warm = std::min(warm, warm_ours());
    auto bare = run_bare();
    bare_warm = std::min(bare_warm, bare["medianMs"].get<double>());
    if (round == 0) bare_cold = bare["coldMs"].get<double>();
  }

  // Raster: six A4 pages, ours against bare poppler + libpng.
  auto six = preview::render_document_pdf(bench::six_a4_pages(), exam->assets_root, work / "tpl");
  if (!six) return 1;
  std::vector<double> ours_raster, bare_rasters;
  for (int i = 0; i < std::max(3, iterations / 5); ++i) {
    t = Clock::now();
    auto pages = raster::PdfPages::open(*six);
    for (std::size_t p = 0; p < 6; ++p) (void)pages->png(p, 2.0);
    ours_raster.push_back(ms_since(t));
    t = Clock::now();
    bare_raster(*six, 6);
    bare_rasters.push_back(ms_since(t));
  }

  std::printf("exam PDF (%zu bytes), %d warm iterations per round\n", first->size(), iterations);
  std::printf("  cold   ours %8.1f ms   bare %8.1f ms   (ours: helper start, engine load, fonts, first compile)\n", cold, bare_cold);
  std::printf("  warm   ours %8.2f ms   bare %8.2f ms   ratio %.2f (target <= 1.20)\n", warm, bare_warm, warm / bare_warm);
  const double r_ours = median(ours_raster), r_bare = median(bare_rasters);
  std::printf("six A4 pages to PNG at 2 px/pt, one thread\n");
  std::printf("  raster ours %8.1f ms   bare %8.1f ms   ratio %.2f (target <= 1.50)\n", r_ours, r_bare, r_ours / r_bare);
  if (!std::getenv("LORVIX_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
