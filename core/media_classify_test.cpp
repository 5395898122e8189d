// Extension table lookups.
#include "core/media_classify.hpp"

#include <gtest/gtest.h>

namespace lorvix::media_classify {
namespace {

// Checks the lookups on dotted, upper-case, empty and unknown extensions.
TEST(MediaClassify, Table) {
  EXPECT_EQ(guess_mime(".JPG"), "image/jpeg");
  EXPECT_EQ(guess_mime("..m4a"), "audio/mp4");
  // Only leading dots are stripped, so the inner one stays and the whole string "tar.gz" is
  // compared, not "gz".
  EXPECT_EQ(guess_mime("tar.gz"), "application/octet-stream");
  EXPECT_EQ(guess_mime(""), "application/octet-stream");
  EXPECT_EQ(guess_mime("..."), "application/octet-stream");
  EXPECT_EQ(guess_mime("svg"), "image/svg+xml");
  // PDF counts as an image here, although its MIME type is an application one.
  EXPECT_EQ(classify_by_ext("pdf"), MediaKind::Image);
  EXPECT_EQ(classify_by_ext("FLAC"), MediaKind::Audio);
  EXPECT_EQ(classify_by_ext("webm"), MediaKind::Video);
  EXPECT_EQ(classify_by_ext("txt"), MediaKind::Other);
}

}  // namespace
}  // namespace lorvix::media_classify
