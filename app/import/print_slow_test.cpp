// Questions as the Word reader and the workbook commit write them, printed
// by XeLaTeX in the sandbox: plain text prints as the teacher typed it (a
// percent sign, a row of underscores for a blank, a dollar sign), cells as
// the workbook shows them, and a formula's normal text. python-docx and
// openpyxl write the documents; pandoc wrote the worksheet of formulas.
#include "app/import/excel.hpp"
#include "app/import/word.hpp"
#include "core/base/utf8.hpp"
#include "tests/support/paper_render_fixture.hpp"
#include "tests/support/run_process.hpp"

namespace lorvix::exam::render_test {
namespace {

void run_python(const std::string& script, const fs::path& out) {
  auto made = ::lorvix::testing::run_process("/usr/bin/python3", {"-c", script, out.string()},
                                             ::lorvix::testing::inherited_env(), "/");
  ASSERT_EQ(made.status, 0) << made.err;
}

std::string word_text(const fs::path& docx) {
  auto bytes = import::word::read_docx_file(docx);
  EXPECT_TRUE(bytes) << bytes.error();
  if (!bytes) return {};
  auto doc = import::word::read_docx(*bytes);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? doc->extract.text : std::string();
}

// A question's body of the reader's lines, one paragraph each.
std::string paragraphs(std::string_view lines) {
  std::string out;
  for (char c : lines) out += c == '\n' ? std::string("\n\n") : std::string(1, c);
  return out;
}

std::string without_blanks(std::string_view text) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    const utf8::Decoded d = utf8::decode(text, p);
    if (!utf8::is_white_space(d.scalar)) out.append(text, p, d.length);
    p += d.length;
  }
  return out;
}

TEST_F(PaperRender, ImportedTextPrintsAsTyped) {
  const fs::path docx = dir.path() / "价格.docx";
  run_python(R"PY(
import sys
from docx import Document
d = Document()
d.add_paragraph("某商品先提价 20%，再降价 20%，则售价为 ______ 元，比原价 $100 少 #4 元 & 更多。")
d.save(sys.argv[1])
)PY",
             docx);
  const fs::path book = dir.path() / "日期.xlsx";
  run_python(R"PY(
import sys, datetime
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "题"
ws.append(["题干", "A", "B", "C", "答案"])
ws.append(["元旦是哪天？降价 4% 后是 ______", datetime.date(2024, 1, 1), datetime.date(2024, 3, 15), 0.25, "A"])
ws["B2"].number_format = "mm-dd-yy"
ws["C2"].number_format = 'yyyy"年"m"月"d"日"'
ws["D2"].number_format = "0%"
wb.save(sys.argv[1])
)PY",
             book);
  auto staged = import::excel::commit_impl(root, book, "题", {"stem", "choice-a", "choice-b", "choice-c", "answer"});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 1u);

  write_question("q-word", paragraphs(word_text(docx)));
  write_question("q-formulas", paragraphs(word_text(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/word/structures.docx")));
  // Filed under the id its block names, as the approval files it.
  const std::string& cells = staged->front().tex;
  const std::size_t at = cells.find("%% id: ") + 7;
  const std::string cells_id = cells.substr(at, cells.find('\n', at) - at);
  test_support::write_bytes(item(cells_id), cells);
  index();
  const std::string id = compose(plan_of({{"q-word", 10}, {"q-formulas", 10}, {cells_id, 10}}));
  auto tex = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(tex) << tex.error();
  const std::string text = without_blanks(pdf_text(tex->pdf_path));
  for (const char* shown : {"某商品先提价20%，再降价20%，则售价为______元，比原价$100少#4元&更多。", "元旦是哪天？降价4%后是______",
                            "2024/1/1", "2024年3月15日", "25%", "三角形", "若"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
}

}  // namespace
}  // namespace lorvix::exam::render_test
