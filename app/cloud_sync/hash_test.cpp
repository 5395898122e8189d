// The sync content hash.
#include "app/cloud_sync/hash.hpp"

#include <gtest/gtest.h>

namespace lorvix::cloud_sync {
namespace {

TEST(SourceHash, NormalisesLineEndings) {
  EXPECT_EQ(cloud_sync::hash::source_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The input mixes CR LF with a lone CR; each must count as one LF for the two hashes to agree.
  EXPECT_EQ(cloud_sync::hash::source_hash("a\r\nb\rc"), cloud_sync::hash::source_hash("a\nb\nc"));
}

}  // namespace
}  // namespace lorvix::cloud_sync
