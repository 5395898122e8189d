// Test support: a workbook of one sheet, its rows of text cells written
// inline (the first row is the header), zipped by our own writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/zip_bytes.hpp"

namespace lorvix::test_support {

// Cells must not need escaping; nullopt when the writer refused an entry.
inline std::optional<std::string> one_sheet_xlsx(std::string_view sheet, const std::vector<std::vector<std::string>>& rows) {
  std::string data;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string n = std::to_string(r + 1);
    data += "<row r=\"" + n + "\">";
    for (std::size_t c = 0; c < rows[r].size() && c < 26; ++c)
      data += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + n + "\" t=\"inlineStr\"><is><t>" + rows[r][c] +
              "</t></is></c>";
    data += "</row>";
  }
  return zip_in_memory(
      {{"xl/workbook.xml",
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet name=\"" +
            std::string(sheet) + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + data +
            "</sheetData></worksheet>"}});
}

}  // namespace lorvix::test_support
