// Test support: a URL opener that keeps every URL it was asked to open and
// fails, with the given text, while `failure` is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/url_opener.hpp"

namespace lorvix::test_support {

struct RecordingOpener final : url_opener::Opener {
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    if (failure) return fail(*failure);
    return {};
  }
};

}  // namespace lorvix::test_support
