#include "app/ocr_model/types.hpp"

#include <gtest/gtest.h>

namespace lorvix::ocr::types {
namespace {

using nlohmann::json;

TEST(OcrProvider, ReadsTheThreeKindsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* written;  // when ok: the compact form written back
  };
  const Case cases[] = {
      {R"({"kind":"mineru_saas"})", true, R"({"kind":"mineru_saas"})"},
      {R"({"name":null,"kind":"mathpix","extra":1})", true, R"({"kind":"mathpix"})"},
      {R"({"name":"本地 MinerU","kind":"custom"})", true, R"({"kind":"custom","name":"本地 MinerU"})"},
      {R"({"kind":"custom","name":" x "})", true, R"({"kind":"custom","name":" x "})"},
      {R"({"kind":"custom"})", false, ""},
      {R"({"kind":"custom","name":5})", false, ""},
      {R"({"kind":"mathpix","name":"x"})", false, ""},
      {R"({"kind":"tesseract"})", false, ""},
      {R"({"name":"x"})", false, ""},
      {R"("mathpix")", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_provider(json::parse(c.text));
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(nlohmann::ordered_json(*r).dump(), c.written) << c.text;
    else EXPECT_FALSE(r.error().empty());
  }
  EXPECT_NE(read_provider(json::parse(R"({"kind":"tesseract"})")).error().find("tesseract"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::ocr::types
