// The passthrough filter and the picture checks: each reason word, the order
// in which the checks decide, and the counting rules (characters, not bytes).
#include "render/translator_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lorvix::translator {
namespace {

// "" when the check passes, else the reason word it gave.
template <class F>
std::string reason(F check, std::string_view input) {
  // The deduced F lets one helper drive all three checks, which share the signature string_view
  // in, Check out.
  const auto r = check(input);
  // An empty string can stand for a pass because the checks put a non-empty word in every refusal,
  // "empty" for a blank block included.
  return r ? std::string() : r.error().payload;
}

// Here n counts copies, not bytes: 12000 copies of "é" make 24000 bytes but still 12000
// characters, which is exactly the block limit.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A block gets the word of the first check that refuses it, so a case aimed at a late check must
// pass all earlier ones. In "100*99*2" the chain reaches 9900, which passes, then 19800, which
// exceeds 9999. In "(100) * 100" the closing bracket ends the chain, so each 100 is judged alone.
// A number too long for 64 bits is held at the largest value and so still refused.
TEST(TypstBlockCheck, ReasonsInCheckOrder) {
  struct Case {
    // Owns its text, since many blocks are built from temporaries that a string_view would
    // outlive.
    std::string block;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"#rect(width: 2cm)[x]", ""},
      {" \n\t\u3000", "empty"},
      {repeat("é", 12000), ""},
      {"  " + repeat("中", 12000) + "\n", ""},
      {repeat("é", 12001), "too_long"},
      {repeat("a", 12001), "too_long"},
      // forbidden texts: list order decides, not position
      {"#image(\"a.png\")", "#image"},
      {"image(\"a.png\")", "image("},
      {"#import \"x\": y", "#import"},
      {"$$", "$$"},
      {"#let f = spread(x)", "read("},
      {"read(\"a\") // #include", "#include"},
      {"// a comment with json(", "json("},
      {"#sys.inputs", "#sys"},
      // a file reader by another name
      {"#{ let i = image; i(\"x.png\") }", "image"},
      {"#(image)(\"x.png\")", "image"},
      {"#{ image.with(\"x.png\")() }", "image"},
      {"#let f = json\n#f(\"x\")", "json"},
      {"#{ include \"x.typ\" }", "include"},
      {"#{ pdf.embed(\"x\") }", "pdf"},
      {"#let my-image = rect()\n#{ (my-image, images, image_x) }", ""},
      {"#text[\"fig-image.png\" 读图]", ""},
      // loop budget, anywhere in the block
      {repeat("#for i in range(3) {}\n", 4), ""},
      {repeat("#for i in range(3) {}\n", 4) + "// for more", "budget_loop_count"},
      {"for for for for for x", "budget_loop_count"},
      {"for for for for for ", ""},  // trimmed: the fifth has lost its space
      {"#let form = 1\nfor", ""},
      // number notation
      {"0xFF", "budget_int_notation"},
      {"#let c = (0b1)", "budget_int_notation"},
      {"0O7", "budget_int_notation"},
      {"a0xFF", ""},
      {"_0x1", ""},
      {"0x", ""},
      {"1e5", "budget_int_notation"},
      {"2.5e3", "budget_int_notation"},
      {"3E-2", "budget_int_notation"},
      {"_1e5", "budget_int_notation"},
      {"x1e5", ""},
      {"a_1e5", ""},
      {"2em", ""},
      {"1e+", ""},
      // literal budget
      {"range(9999)", ""},
      {"range(10000)", "budget_int_literal"},
      {"100 * 100", "budget_int_literal"},
      {"100 * 99", ""},
      {"100*99*2", "budget_int_literal"},
      {"50 *\n 200", "budget_int_literal"},
      {"(100) * 100", ""},
      {"100 x 100", ""},
      {"100 100", ""},
      {"1_0000", "budget_int_literal"},
      {"x_1 * 5000", ""},
      {"#text(fill: rgb(\"#123456\"))", "budget_int_literal"},
      {"99999999999999999999999", "budget_int_literal"},
      {"2 * 99999999999999999999", "budget_int_literal"},
      // brackets: only the counts
      {"#box[", "unbalanced_brackets"},
      {"][", ""},
      {"\"[\"", "unbalanced_brackets"},
      // the first failing check decides
      {"#image(\"x\") [", "#image"},
      {"0xFF [", "budget_int_notation"},
  };
  for (const Case& c : cases) {
    // The message shows only the first 60 bytes, because the length cases run to tens of
    // thousands; the cut can split a character but affects nothing else.
    EXPECT_EQ(reason(validate_typst_block, c.block), c.reason) << c.block.substr(0, 60);
  }
}

// The table compares reason words only; this pins the code and the full message around the word.
// The block also contains "read(", but "#read" stands earlier in the forbidden list and is the one
// reported.
TEST(TypstBlockCheck, RefusalIsADisallowedBlock) {
  const auto r = validate_typst_block("#read(\"/etc/passwd\")");
  // Reading error() from a result that holds a value is undefined, so the test stops here if the
  // block passes.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "disallowed_typst_block");
  EXPECT_EQ(r.error().display(), "lrqtypst 直通块含禁止的文件/系统访问：#read");
}

TEST(AssetChecks, NamesAndWidths) {
  // Length is checked first, then the extension, then the characters of the stem. The limit of 64
  // includes the extension: 60 letters plus ".png" just fit. Only the last dot splits the name, so
  // "a.b.png" has a valid extension and fails on the dot left in its stem.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"fig-1.png", ""},
      {"0a.jpg", ""},
      {"Fig.png", "name_charset"},
      {"a_b.png", "name_charset"},
      {"a.b.png", "name_charset"},
      {"sub/a.png", "name_charset"},
      {"a b.png", "name_charset"},
      {".png", "name_charset"},
      {"-a.png", "name_charset"},
      {"a.jpeg", "extension"},
      {"a.PNG", "extension"},
      {"a", "extension"},
      {"a.gif", "extension"},
      {repeat("a", 60) + ".png", ""},
      {repeat("a", 61) + ".png", "name_too_long"},
      {repeat("图", 61) + ".png", "name_too_long"},
      {repeat("图", 60) + ".png", "name_charset"},  // 64 characters, 184 bytes
  };
  for (const auto& [name, want] : names) EXPECT_EQ(reason(validate_asset_name, name), want) << name;

  // The number before the two-letter unit may have at most 8 characters, a dot included, with a
  // digit on both sides of that dot. "1.2.3pt" fails because only the first dot is exempt from the
  // digit test.
  const std::vector<std::pair<std::string, std::string>> widths = {
      {"3cm", ""}, {"2.5em", ""}, {"12345678mm", ""}, {"10pt", ""},
      {"cm", "width"}, {".5cm", "width"}, {"5.cm", "width"}, {"1.2.3pt", "width"}, {"123456789mm", "width"},
      {"3 cm", "width"}, {"50%", "width"}, {"3in", "width"}, {"-3cm", "width"}, {"", "width"},
  };
  for (const auto& [width, want] : widths) EXPECT_EQ(reason(validate_asset_width, width), want) << width;

  // Names and widths are refused under the same code, so only the reason word tells them apart.
  const auto r = validate_asset_width("3in");
  EXPECT_EQ(r.error().code(), "invalid_asset_reference");
  EXPECT_EQ(r.error().display(), "图形资源引用不合法：width");
}

}  // namespace
}  // namespace lorvix::translator
