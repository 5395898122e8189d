// The build step of the built-in price list: reads the data file with the
// program's own strict reader and, only when it reads, writes the .cpp that
// carries the text unchanged. A broken file fails the build here.
//   lorvix-pricing-embed <price list .json> [<generated .cpp>]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/ai/pricing/pricing_table.hpp"
#include "app/base/os/file.hpp"

namespace {

// The bytes as octal escapes, one literal per 48 bytes.
std::string as_literals(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 48 == 0) out += i == 0 ? "    \"" : "\"\n    \"";
    out += fmt::format("\\{:03o}", static_cast<unsigned char>(bytes[i]));
  }
  return out.empty() ? "    \"\"" : out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: lorvix-pricing-embed <price list .json> [<generated .cpp>]\n");
    return 2;
  }
  auto text = lorvix::os::read_regular_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s: %s\n", argv[1], text.error().message.c_str());
    return 1;
  }
  auto table = lorvix::ai::pricing::parse_table(*text);
  if (!table) {
    std::fprintf(stderr, "%s 不合法：%s\n", argv[1], table.error().c_str());
    return 1;
  }
  if (argc == 2) return 0;
  std::string cpp = fmt::format(
      "// Generated from the price list by lorvix-pricing-embed; do not edit.\n"
      "#include \"app/ai/pricing.hpp\"\n\n"
      "namespace lorvix::ai::pricing {{\n\n"
      "std::string_view embedded_text() {{\n"
      "  static constexpr char kText[] =\n{};\n"
      "  return std::string_view(kText, {});\n"
      "}}\n\n"
      "}}  // namespace lorvix::ai::pricing\n",
      as_literals(*text), text->size());
  if (auto written = lorvix::os::atomic_write(argv[2], cpp); !written) {
    std::fprintf(stderr, "%s: %s\n", argv[2], written.error().message.c_str());
    return 1;
  }
  return 0;
}
