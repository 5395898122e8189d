// The build step of the segmenter's tables: reads the packed dictionary blob
// and writes the image the program reads in place. A blob that does not read
// fails the build here.
//   lorvix-segment-tables <packed blob> <image out>
#include <cstdio>
#include <span>
#include <string_view>

#include "app/base/os/file.hpp"
#include "app/index/model/segment_model.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lorvix-segment-tables <packed blob> <image out>\n");
    return 2;
  }
  auto blob = lorvix::os::read_regular_file(argv[1]);
  if (!blob) {
    std::fprintf(stderr, "%s: %s\n", argv[1], blob.error().message.c_str());
    return 1;
  }
  auto image = lorvix::jieba_seg::model::build_image(
      std::span(reinterpret_cast<const unsigned char*>(blob->data()), blob->size()));
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.error().c_str());
    return 1;
  }
  // The image must read back before the program embeds it.
  if (auto viewed = lorvix::jieba_seg::model::view_image(*image); !viewed) {
    std::fprintf(stderr, "%s: %s\n", argv[2], viewed.error().c_str());
    return 1;
  }
  std::string_view bytes(reinterpret_cast<const char*>(image->data()), image->size());
  if (auto written = lorvix::os::atomic_write(argv[2], bytes); !written) {
    std::fprintf(stderr, "%s: %s\n", argv[2], written.error().message.c_str());
    return 1;
  }
  return 0;
}
