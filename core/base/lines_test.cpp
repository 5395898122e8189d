// Line cutting: terminators, carriage returns and the final line.
#include "core/base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvix::lines {
namespace {

std::vector<std::string> cut(std::string_view text) {
  std::vector<std::string> out;
  Splitter s(text);
  while (auto line = s.next()) out.emplace_back(s.terminated() ? strip_cr(*line) : *line);
  return out;
}

TEST(Lines, CutsAtLineFeeds) {
  EXPECT_EQ(cut(""), std::vector<std::string>{});
  EXPECT_EQ(cut("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(cut("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(cut("a\rb\r"), std::vector<std::string>{"a\rb\r"});  // a lone CR is no line end
  Splitter s("x\ny");
  s.next();
  EXPECT_EQ(s.offset(), 2u);
}

}  // namespace
}  // namespace lorvix::lines
