// The container check's kept XML parts stand in for a second inflate: they
// must be exactly what reading the entry gives.
#include "app/import/ooxml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/base/zipfile.hpp"
#include "tests/support/ooxml_zip.hpp"

namespace lorvix::import::ooxml {
namespace {

TEST(OoxmlKeptParts, XmlPartsKeptAsReadingThemGives) {
  std::string big = "<sheetData>";
  for (int i = 0; big.size() < 200'000; ++i) big += "<row r=\"" + std::to_string(i + 1) + "\"/>";
  const auto bytes = testing::zip_bytes({{"xl/workbook.xml", "<workbook/>"},
                                         {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                         {"xl/worksheets/sheet1.xml", big},
                                         {"xl/media/image1.png", "PNG"},
                                         {"xl/empty.xml", ""}});
  KeptParts kept;
  ASSERT_TRUE(check_bounds(bytes, &kept));
  auto zip = zipfile::Reader::from_bytes(bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(kept.size(), 4u);  // the picture is not kept
  EXPECT_FALSE(kept.contains("xl/media/image1.png"));
  for (const auto& [name, part] : kept) EXPECT_TRUE(read_entry(*zip, name) == part) << name;

  // Taken once, then read again from the archive; names not kept come from it too.
  EXPECT_TRUE(take_entry(kept, *zip, "xl/worksheets/sheet1.xml") == big);
  EXPECT_FALSE(kept.contains("xl/worksheets/sheet1.xml"));
  EXPECT_TRUE(take_entry(kept, *zip, "xl/worksheets/sheet1.xml") == big);
  EXPECT_EQ(take_entry(kept, *zip, "xl/media/image1.png"), "PNG");
  EXPECT_EQ(take_entry(kept, *zip, "xl/missing.xml"), std::nullopt);
}

}  // namespace
}  // namespace lorvix::import::ooxml
