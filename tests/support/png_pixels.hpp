// Test support: the pixels of a PNG file (a window snapshot) and how much two
// crops of it differ, for tests that look at what the window painted.
// Header-only; the test program links libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace lorvix::test_support {

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top down

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

inline std::optional<Pixels> read_png(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Pixels out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct Crop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The share of pixels of two equal-sized crops that differ by more than
// `tolerance` in a channel (anti-aliasing stays below it), and how many of
// the first crop's pixels are ink (darker than the paper) at all.
struct CropDifference {
  double differing = 1.0;
  std::size_t ink = 0;
};

inline CropDifference compare_crops(const Pixels& p, Crop a, Crop b, int tolerance = 64) {
  CropDifference d;
  if (a.width == 0 || a.height == 0 || a.width != b.width || a.height != b.height) return d;
  if (a.x + a.width > p.width || b.x + b.width > p.width || a.y + a.height > p.height || b.y + b.height > p.height)
    return d;
  std::size_t differ = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const std::uint8_t* pa = p.at(a.x + x, a.y + y);
      const std::uint8_t* pb = p.at(b.x + x, b.y + y);
      int worst = 0;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(pa[c]) - int(pb[c])));
      if (worst > tolerance) ++differ;
      if (int(pa[0]) + pa[1] + pa[2] < 3 * 160) ++d.ink;
    }
  d.differing = double(differ) / (double(a.width) * a.height);
  return d;
}

}  // namespace lorvix::test_support
