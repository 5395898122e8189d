// The workbook reader, preview and commit against workbooks written by
// openpyxl and sheets written by hand (used ranges that lie far apart, cell
// limits), through the real staging folder and event log.
#include "app/import/excel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace lorvix::import::excel {
namespace {

using nlohmann::ordered_json;
using test_support::TempDir;

// CodedError::text() gives the code, a colon and a space before the detail, so expected texts are
// this prefix plus the detail. Replies that come through the registry carry the code and the
// detail in separate fields and are compared without it.
constexpr const char* kCode = "E-CMD-IMPORT-EXCEL_MAP: ";

// The script finds the output path in sys.argv[1], because with "-c" the first argument after the
// script text lands there. A failing script prints its stderr, but ASSERT_EQ only leaves this
// helper: the calling test goes on and then fails on the workbook that was not written.
void run_python(const std::string& script, const fs::path& out) {
  auto made = testing::run_process("/usr/bin/python3", {"-c", script, out.string()}, testing::inherited_env(), "/");
  ASSERT_EQ(made.status, 0) << made.err;
}

// A quiz sheet starting at C5 beside a hidden sheet, a chart sheet, a sheet
// with only a header and one with typed cells.
constexpr const char* kWorkbookScript = R"PY(
import sys, datetime
from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference
wb = Workbook()
ws = wb.active
ws.title = "题库"
ws["A1"].style = "Good"  # styled, no value: not part of the range
ws.append([])
for r, row in enumerate([
    ["题号", "题干", "A", "B", "C", "D", "答案", "解析", "难度"],
    [1, "1+1=?", "1", "2", "3", "4", "b", "显然", 30],
    [None] * 9,
    [3, "选出质数", "2", "4", "5", "9", "AC", "  ", "+80"],
    [4, "证明根号2是无理数", None, None, None, None, "反证法", None, 101],
], start=5):
    for c, v in enumerate(row, start=3):
        if v is not None:
            ws.cell(row=r, column=c, value=v)
hidden = wb.create_sheet("隐藏")
hidden.sheet_state = "hidden"
hidden.append(["整题", "学科"])
hidden.append(["1. 甲\n2. 乙", "数学"])
types = wb.create_sheet("类型")
types.append(["Stem ", "ANSWER", "", "选项 c"])
types.append([12.0, True, datetime.datetime(2024, 1, 1), "#DIV/0!"])
types.append([0.5, False, datetime.datetime(2024, 1, 1, 12, 0), 1e-7])
only = wb.create_sheet("表头")
only.append(["题干", "答案"])
chart = wb.create_chartsheet("图表")
bar = BarChart()
bar.add_data(Reference(types, min_col=1, min_row=2, max_row=3))
chart.add_chart(bar)
wb.save(sys.argv[1])
)PY";

class ExcelImport : public ::testing::Test {
 protected:
  // The workbook is written anew for each test of the fixture. The library root is only an empty
  // folder here; a test that needs a marked or a created library does that itself.
  void SetUp() override {
    book = dir / "题库.xlsx";
    run_python(kWorkbookScript, book);
    root = dir / "lib";
    fs::create_directories(root);
  }
  TempDir dir;
  fs::path book, root;
};

TEST_F(ExcelImport, PreviewListsEverySheetWithItsRangeAndGuesses) {
  auto sheets = preview_impl(book);
  // The error is streamed only on failure, so a refusal shows its text; without the ASSERT the
  // next line would dereference a result that holds no value.
  ASSERT_TRUE(sheets) << sheets.error();
  // The conversion goes through the to_json functions of the preview, so the field names are
  // tested too. ordered_json keeps its keys in insertion order and compares them in that order,
  // which pins the order of the fields in the reply.
  ordered_json j = *sheets;
  // The quiz header stands in row 5 from column C, so the styled but empty A1 must not widen the
  // range, or the headers would come out blank. Data rows 6 to 9 give a row_count of 4, the empty
  // row 7 included, while the sample stops after three. The blank solution cell is trimmed to "",
  // 12.0 shows as "12" and 1e-7 without an exponent.
  EXPECT_EQ(j, ordered_json::parse(R"([
    {"name":"题库","headers":["题号","题干","A","B","C","D","答案","解析","难度"],
     "sample_rows":[["1","1+1=?","1","2","3","4","b","显然","30"],["","","","","","","","",""],
                    ["3","选出质数","2","4","5","9","AC","","+80"]],
     "guessed":["ignore","stem","choice-a","choice-b","choice-c","choice-d","answer","solution","difficulty"],
     "row_count":4},
    {"name":"隐藏","headers":["整题","学科"],"sample_rows":[["1. 甲\n2. 乙","数学"]],
     "guessed":["raw-question","subject"],"row_count":1},
    {"name":"类型","headers":["Stem","ANSWER","","选项 c"],
     "sample_rows":[["12","true","2024-01-01 0:00:00","#DIV/0!"],["0.5","false","2024-01-01 12:00:00","0.0000001"]],
     "guessed":["stem","answer","ignore","choice-c"],"row_count":2},
    {"name":"表头","headers":["题干","答案"],"sample_rows":[],"guessed":["stem","answer"],"row_count":0},
    {"name":"图表","headers":[],"sample_rows":[],"guessed":[],"row_count":0}
  ])")) << j.dump(1);
}

// A workbook that LibreOffice Calc saved (tests/fixtures/excel, made by the
// script beside it): shared strings with rich runs, formula cells with their
// cached errors, booleans, dates as serials, a hidden sheet and a sheet that
// holds only a chart drawing.
TEST(ExcelLibreOffice, ACalcWorkbookReadsAsItsSheetsShow) {
  // The fixture is read from the source tree, so LibreOffice need not be installed where the test
  // runs.
  const fs::path book = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/excel/libreoffice.xlsx";
  auto sheets = preview_impl(book);
  ASSERT_TRUE(sheets) << sheets.error();
  ordered_json j = *sheets;
  // The chart here is a drawing on an ordinary sheet without valued cells, not a chart sheet, and
  // it still has to give the same empty preview. The error cells have to come out under the names
  // cached in the file.
  EXPECT_EQ(j, ordered_json::parse(R"([
    {"name":"题库","headers":["题号","题干","A","B","答案","解析"],
     "sample_rows":[["1","1+1=?","1","2","B","显然 & 易得"],["2","证明根号2是无理数","","","","反证法"]],
     "guessed":["ignore","stem","choice-a","choice-b","answer","solution"],"row_count":2},
    {"name":"隐藏","headers":["整题","学科"],"sample_rows":[["1. 甲\n2. 乙","数学"]],
     "guessed":["raw-question","subject"],"row_count":1},
    {"name":"类型","headers":["数","真假","日期","错误"],
     "sample_rows":[["12.5","true","2024-01-01","#DIV/0!"],["0.25","false","2024-03-15","#N/A"]],
     "guessed":["ignore","ignore","ignore","ignore"],"row_count":2},
    {"name":"图表","headers":[],"sample_rows":[],"guessed":[],"row_count":0}
  ])")) << j.dump(1);

  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  // One role for each of the six columns, in column order. It takes the reader's output through
  // the commit as well, so a Calc file is covered from its cells to the staged text.
  auto staged = commit_impl(root, book, "题库", {"ignore", "stem", "choice-a", "choice-b", "answer", "solution"});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 2u);
  // R1 counts from the first row under the header, not from the top of the sheet.
  EXPECT_EQ((*staged)[0].source_ref, "libreoffice.xlsx!题库!R1");
  EXPECT_EQ((*staged)[0].answer, "[B]");
  // The answer B turns the second choice into the starred item; the other one keeps the plain
  // form.
  EXPECT_NE((*staged)[0].tex.find("    \\item 1\n    \\item* 2\n"), std::string::npos) << (*staged)[0].tex;
  EXPECT_NE((*staged)[0].tex.find("\\begin{solution}\n  显然 \\& 易得\n\\end{solution}\n"), std::string::npos);
  // The row has no choice texts, which makes it an open question; its solution block is filled
  // from the solution column.
  EXPECT_EQ((*staged)[1].type, "解答题");
  EXPECT_NE((*staged)[1].tex.find("\\begin{solution}\n  反证法\n\\end{solution}\n"), std::string::npos);
}

// Numbers arrive as the workbook shows them under their formats: a date as
// its date, a percent as a percent, fixed decimals as written. openpyxl
// writes built-in and custom formats, and a workbook counting from 1904;
// LibreOffice Calc its own codes (tests/fixtures/excel, made by
// make-formats.sh from formats.fods).
TEST(ExcelFormats, CellsShowAsTheWorkbookShowsThem) {
  TempDir dir;
  // One run writes two workbooks: the second path is the first with ".xlsx" replaced by
  // "-1904.xlsx". The number formats are set after the rows are appended, because openpyxl gives
  // date cells a format of its own when the value goes in. B3 keeps that default, which is why its
  // time shows in full.
  run_python(R"PY(
import sys, datetime
from openpyxl import Workbook
from openpyxl.utils.datetime import CALENDAR_MAC_1904
wb = Workbook()
ws = wb.active
ws.title = "格式"
ws.append(["题干", "A", "B", "C", "D", "答案"])
ws.append(["哪天是元旦", datetime.date(2024, 1, 1), datetime.time(14, 30), 0.25, 3.14159, "A"])
ws.append(["日期时间", datetime.datetime(2024, 1, 1, 8, 5, 9), 1234567.891, 0.125, 0.5, "B"])
for ref, code in [("B2", "mm-dd-yy"), ("C2", "h:mm"), ("D2", "0%"), ("E2", "0.00"),
                  ("C3", "#,##0.00"), ("D3", "0.0%"), ("E3", "# ?/?")]:
    ws[ref].number_format = code
wb.save(sys.argv[1])
mac = Workbook()
mac.epoch = CALENDAR_MAC_1904
mac.active.title = "格式"
mac.active.append(["题干", "A"])
mac.active.append(["某日", datetime.date(2024, 1, 1)])
mac.active["B2"].number_format = "yyyy-mm-dd"
mac.save(sys.argv[1].replace(".xlsx", "-1904.xlsx"))
)PY",
             dir / "formats.xlsx");
  using Rows = std::vector<std::vector<std::string>>;
  // The same day has a serial 1462 lower in a workbook that counts from 1904: 43830 instead of
  // 45292 for 2024-01-01. Read with the 1900 epoch it would show as 2019-12-31, so the second case
  // fails if the workbook's epoch is ignored. In the first, 0.5 under "# ?/?" has to come out as
  // the fraction 1/2.
  const std::vector<std::pair<fs::path, Rows>> cases = {
      {dir / "formats.xlsx",
       {{"哪天是元旦", "2024/1/1", "14:30", "25%", "3.14", "A"}, {"日期时间", "2024-01-01 8:05:09", "1,234,567.89", "12.5%", "1/2", "B"}}},
      {dir / "formats-1904.xlsx", {{"某日", "2024-01-01"}}},
      {fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/excel/formats-libreoffice.xlsx",
       {{"下列哪个日期是元旦", "2024/1/1", "2024年3月15日", "14:30", "25%", "A"}, {"圆周率约为", "3.14", "31,415.9", "0.5", "100%", "A"}}},
  };
  for (const auto& [book, rows] : cases) {
    SCOPED_TRACE(book.filename().string());
    auto sheets = preview_impl(book);
    ASSERT_TRUE(sheets) << sheets.error();
    // Only the first sheet's sample rows are compared; the workbooks written above have just that
    // one sheet.
    EXPECT_EQ(sheets->at(0).sample_rows, rows);
  }
  // What the commit writes of them prints as shown.
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  // Roles are given by hand instead of taken from the guesses, so the test depends on the
  // formatted cell texts alone. The answer A falls on the date, which therefore has to be the
  // starred item.
  auto staged = commit_impl(root, dir / "formats.xlsx", "格式", {"stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer"});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 2u);
  // The percent sign that the format adds is escaped like one typed into a cell, since a bare %
  // would start a TeX comment and swallow the rest of the line.
  EXPECT_NE((*staged)[0].tex.find("    \\item* 2024/1/1\n    \\item 14:30\n    \\item 25\\%\n    \\item 3.14\n"),
            std::string::npos)
      << (*staged)[0].tex;
}

TEST(ExcelGuess, HeadersToRoles) {
  // The cases fix which word wins when a header holds two: 题目解析 is a stem and 答案解析 an answer,
  // though both contain 解析. A choice letter has to follow 选项, so A选项 is ignored, and letters stop
  // at D. Blanks around a header do not matter. Of the English names here Analysis is known, while
  // Subject and Difficulty are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"题目解析", "stem"},     {"答案解析", "answer"},   {"Analysis", "solution"}, {"科目", "subject"},
      {"Subject", "ignore"},    {"Difficulty", "ignore"}, {"原文", "raw-question"},  {"b", "choice-b"},
      {"选项A", "choice-a"},    {"A选项", "ignore"},      {"选项E", "ignore"},       {"E", "ignore"},
      {"", "ignore"},           {" 难度 ", "difficulty"},
  };
  for (const auto& [header, role] : cases) EXPECT_EQ(guess_column_role(header), role) << header;
}

// A workbook whose one sheet holds exactly these cells ("A1" → inline text).
std::string sheet_book(const std::vector<std::vector<std::string>>& sheets_cells) {
  // The workbook part, its relationships and the sheet parts are built side by side. Sheet n is
  // tied to its part through the id "rId" plus n, which must be the same in the first two.
  std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  testing::ZipEntries entries;
  for (std::size_t i = 0; i < sheets_cells.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    // The dimension claims A1 whatever cells follow. A reader that sized the sheet by it would see
    // one cell and let a huge range pass, so the limits have to come from the cells themselves.
    std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1"/><sheetData>)";
    // The row elements carry no number, so a cell's place comes from its own reference. Two
    // references are enough to span a range of any size while the file stays tiny.
    for (const auto& ref : sheets_cells[i]) sheet += "<row><c r=\"" + ref + "\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
    entries.push_back({"xl/worksheets/sheet" + n + ".xml", sheet + "</sheetData></worksheet>"});
  }
  // The workbook part goes in after the sheets, so it is not the first entry of the container and
  // has to be found by its name.
  entries.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  return testing::zip_bytes(entries);
}

TEST(ExcelLimits, FilesAndRangesOverALimitAreRefused) {
  TempDir dir;
  const std::string mismatch = std::string(kCode) +
                               ".xlsx 文件里装的不是 Excel 工作簿：文件可能已损坏，或是别的文件改成了 .xlsx 的名字；若是旧版 "
                               ".xls 文件，请在 Excel 中另存为 .xlsx 后重试";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // The full text is compared, prefix included, so a case also shows which check refused the
    // file and not merely that one did.
    std::string message;  // empty: the preview succeeds
  };
  // The inner lambda keeps its own copy of the bytes, because it is called later from the table,
  // when the parameter of the outer call is gone.
  auto put = [](std::string bytes) { return [bytes](const fs::path& p) { test_support::write_bytes(p, bytes); }; };
  // The file is created empty and then extended to the wanted size with zero bytes. At exactly
  // 52428800 bytes it passes the size check and is refused for its content; with one byte more the
  // size check refuses it first.
  auto sized = [](std::uintmax_t size) {
    return [size](const fs::path& p) {
      std::ofstream(p).close();
      fs::resize_file(p, size);
    };
  };
  // Column ALL is 1×676 + 12×26 + 12 = 1000, so ALL2000 closes a range of exactly 2,000,000 cells,
  // the most a sheet may have, and ALM2000 is one column over. XFD1048576 gives 16384 × 1048576 =
  // 17179869184, a count that needs 64 bits. Three sheets that each just fit add up to 6,000,000
  // and break the total limit of 5,000,000 instead.
  const std::vector<Case> cases = {
      {"compound document", put(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')), mismatch},
      {"pdf", put("%PDF-1.4\n"), mismatch},
      {"three bytes", put("PK\x03"), mismatch},
      {"exactly 50 MiB", sized(52428800), mismatch},
      {"50 MiB + 1", sized(52428801), std::string(kCode) + "Excel 文件体量超上限（50 MiB > 上限 50 MiB），出于安全考虑拒绝解析"},
      {"2,000 x 1,000", put(sheet_book({{"A1", "ALL2000"}})), ""},
      {"2,000 x 1,001", put(sheet_book({{"A1", "ALM2000"}})),
       std::string(kCode) + "sheet `S1` 单元格数超上限（2002000 > 上限 2000000），出于安全考虑拒绝解析"},
      // Two cells far apart: refused from the sparse cells, before any row is laid out.
      {"A1:XFD1048576", put(sheet_book({{"A1", "XFD1048576"}})),
       std::string(kCode) + "sheet `S1` 单元格数超上限（17179869184 > 上限 2000000），出于安全考虑拒绝解析"},
      {"three full sheets", put(sheet_book({{"A1", "ALL2000"}, {"A1", "ALL2000"}, {"A1", "ALL2000"}})),
       std::string(kCode) + "Excel 累计单元格数超上限（6000000 > 上限 5000000），出于安全考虑拒绝解析"},
      {"zip without workbook", put(testing::zip_bytes({{"a", "b"}})),
       std::string(kCode) + "打开 Excel 失败（文件损坏或格式不支持）：缺 xl/workbook.xml"},
      {"lying entry", [](const fs::path& p) {
         // The entry holds one byte more than 1 MiB while its declared size is patched to exactly
         // 1 MiB. A check of declared sizes alone lets it through; the excess only shows while the
         // entry is inflated.
         auto b = testing::zip_bytes({{"xl/workbook.xml", testing::noise(1024 * 1024 + 1)}});
         testing::patch_declared_size(b, 0, 1024 * 1024);
         test_support::write_bytes(p, b);
       }, std::string(kCode) + "Excel entry `xl/workbook.xml` 实际解压超过 CD 声明 1 MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝解析"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "w.xlsx";
    // All cases share one file name. With the old file removed, a case whose maker fails to write
    // cannot be judged by the workbook of the case before it.
    fs::remove(path);
    c.make(path);
    auto r = preview_impl(path);
    // The error can only be asked for when there is one, so a preview that wrongly succeeds is
    // compared as the word "passed" and shows up that way in the failure message.
    if (c.message.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r ? std::string("passed") : r.error().text(), c.message);
  }
}

// A workbook of one sheet whose header 题干 stands over a cell of inline
// text and a cell of shared text; the sheet name and both texts are written
// into the XML as they are, references and all.
std::string referenced_book(std::string_view sheet, std::string_view inline_text, std::string_view shared_text) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Shared string 0 is the header in A1, and shared string 1 is the text in B2 beside the inline
  // text in A2. B1 has no cell, yet the used range is two columns wide, so a commit of this
  // workbook names two roles.
  return testing::zip_bytes(
      {{"xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"" + rel + "\"><sheets><sheet name=\"" + std::string(sheet) +
                               "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml",
        "<sst " + ns + "><si><t>题干</t></si><si><t>" + std::string(shared_text) + "</t></si></sst>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\">"
        "<c r=\"A2\" t=\"inlineStr\"><is><t>" + std::string(inline_text) + "</t></is></c>"
        "<c r=\"B2\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>"}});
}

// A reference that stands for no character, an entity no one declared and
// bytes that are not UTF-8 mark the part as damaged, and the teacher is told
// so with the reader's code, by the preview and the commit alike.
TEST(ExcelDamaged, ReferencesThatAreNoCharacterRefuseThePartAsDamaged) {
  TempDir dir;
  const fs::path root = test_support::mark_library(dir / "lib");
  commands::Registry registry;
  commands::StateRegistry states;
  commands::register_all_commands(registry);
  commands::manage_all_states(states);
  // Without an event sink the commands still run; this test looks only at their replies and at
  // what is staged.
  commands::AppHandle app{states, nullptr};
  auto damaged = [](std::string_view part, std::string_view why) {
    return fmt::format("{} 已损坏：{}，请在 Excel 中另存为 .xlsx 后重试", part, why);
  };
  // The code and the words a rejection shows (a bare text has no code).
  using Told = std::pair<std::string, std::string>;
  // A failure's payload is either an object with code and detail or a bare text. The bare text is
  // dumped with the replace handler because dump() throws on bytes that are not UTF-8, and one of
  // the cases is about such bytes.
  auto told = [](const commands::Failure& f) {
    const nlohmann::json j = f.payload();
    if (!j.is_object()) return Told("", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return Told(j.value("code", ""), j.value("detail", ""));
  };
  const std::string sheet_part = "xl/worksheets/sheet1.xml";
  // The text is a format string filled in per case. As it is no compile-time constant, the calls
  // below have to wrap it in fmt::runtime.
  const std::string no_character = "字符引用 `{}` 不代表任何字符";
  struct Case {
    std::string name, sheet, inline_text, shared_text;
    std::vector<std::string> row;  // the sample row, when the workbook reads
    std::string detail;            // the preview's refusal, when it does not
    std::string commit_detail;     // the commit's, when it differs only in its words before
  };
  // Damage inside a sheet part is found only when that sheet is read. Preview and commit put
  // different words before it, while the part and the cause after them must be the same.
  auto in_sheet = [&](std::string_view why) {
    return std::pair{"读 sheet `S` 失败：" + damaged(sheet_part, why), "sheet `S` 不存在或读取失败：" + damaged(sheet_part, why)};
  };
  // Damage in the shared strings or the workbook part already stops the workbook from opening,
  // before any sheet is read, so preview and commit give one and the same text.
  auto in_book = [&](std::string_view part, std::string_view why) {
    const std::string d = "打开 Excel 失败（文件损坏或格式不支持）：" + damaged(part, why);
    return std::pair{d, d};
  };
  // The one case that reads: hexadecimal 41 is A and decimal 66 is B, so the inline text becomes
  // &<AB followed by a quote. Inside CDATA nothing is a reference, which is why &#0; stays as
  // typed there although the same characters are refused elsewhere.
  std::vector<Case> cases = {
      {"references that are characters", "甲&amp;乙", "&amp;&lt;&#x41;&#66;&quot;", "<![CDATA[&#0; & x]]>",
       {"&<AB\"", "&#0; & x"}, "", ""},
  };
  // Adds a case with an empty sample row, which is how the loop below knows that preview and
  // commit must both fail.
  auto refused = [&](std::string name, std::string sheet, std::string in, std::string shared,
                     std::pair<std::string, std::string> details) {
    cases.push_back({std::move(name), std::move(sheet), std::move(in), std::move(shared), {}, std::move(details.first),
                     std::move(details.second)});
  };
  // U+D800 is one half of a surrogate pair. It has a number but is no character, and it has no
  // valid UTF-8 form.
  refused("a surrogate", "S", "X&#xD800;Y", "b", in_sheet(fmt::format(fmt::runtime(no_character), "&#xD800;")));
  // 2345678 lies above 1114111, which is U+10FFFF, the last code point there is.
  refused("past U+10FFFF", "S", "&#2345678;", "b", in_sheet(fmt::format(fmt::runtime(no_character), "&#2345678;")));
  // 4294967361 is 2^32 + 65. Kept in 32 bits it would shrink to 65 and pass as the letter A, so
  // the range has to be judged on the whole number.
  refused("a number that wraps to A", "S", "&#4294967361;", "b",
          in_sheet(fmt::format(fmt::runtime(no_character), "&#4294967361;")));
  refused("NUL", "S", "a&#0;b", "b", in_sheet(fmt::format(fmt::runtime(no_character), "&#0;")));
  // XML itself defines only amp, lt, gt, quot and apos. The name nbsp comes from HTML and means
  // nothing here unless the document declares it.
  refused("an undeclared entity", "S", "a&nbsp;b", "b", in_sheet("实体引用 `&nbsp;` 没有定义"));
  refused("an & never closed", "S", "a & b", "b", in_sheet("`&` 之后缺少结束引用的 `;`"));
  // The byte FF occurs nowhere in valid UTF-8.
  refused("bytes that are not UTF-8", "S", "a\xFF", "b", in_sheet("含有不是 UTF-8 的字节"));
  refused("in a shared string", "S", "a", "X&#xD800;Y",
          in_book("xl/sharedStrings.xml", fmt::format(fmt::runtime(no_character), "&#xD800;")));
  refused("in the sheet's name", "S&#xD800;", "a", "b",
          in_book("xl/workbook.xml", fmt::format(fmt::runtime(no_character), "&#xD800;")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path book = dir / "refs.xlsx";
    test_support::write_bytes(book, referenced_book(c.sheet, c.inline_text, c.shared_text));
    auto preview = registry.invoke("import_excel_preview", commands::Payload{nlohmann::json{{"path", book.string()}}}, app);
    // The mapping is sent in its array form, the sheet name first and the roles second. For the
    // case that reads, the name has to be the decoded 甲&乙 and not the reference written in the
    // XML.
    auto staged = registry.invoke(
        "import_excel_commit",
        commands::Payload{nlohmann::json{{"libPath", root.string()}, {"path", book.string()},
                                         {"mapping", {c.row.empty() ? "S" : "甲&乙", {"stem", "solution"}}}}},
        app);
    if (!c.row.empty()) {
      ASSERT_TRUE(preview) << preview.error().payload().dump();
      EXPECT_EQ((*preview)["sheets"][0]["name"], "甲&乙");
      EXPECT_EQ((*preview)["sheets"][0]["sample_rows"][0], nlohmann::ordered_json(c.row));
      ASSERT_TRUE(staged) << staged.error().payload().dump();
      // In the staged text the ampersand is escaped for TeX, while < and the quote stay as they
      // are.
      EXPECT_NE((*staged)[0]["tex"].get<std::string>().find("  \\&<AB\"\n"), std::string::npos) << (*staged)[0]["tex"];
      continue;
    }
    ASSERT_FALSE(preview) << preview->dump();
    EXPECT_EQ(told(preview.error()), Told("E-CMD-IMPORT-EXCEL_MAP", c.detail));
    ASSERT_FALSE(staged) << staged->dump();
    EXPECT_EQ(told(staged.error()), Told("E-CMD-IMPORT-EXCEL_MAP", c.commit_detail));
  }
  // All cases commit into one library, so a refused commit that left a candidate behind would
  // raise this count above the one from the readable workbook.
  auto listed = store::list_candidates(root);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u) << "only the workbook that reads is staged";
}

// One role for each column of the quiz sheet, C to K, in order. They equal the roles the preview
// guesses for it.
std::vector<std::string> quiz_roles() {
  return {"ignore", "stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer", "solution", "difficulty"};
}

// The log holds one JSON object per line, and each is shortened to its event, source type and
// count, such as "import.staged excel 3". A log that does not exist cannot be read from, so the
// list is then empty.
std::vector<std::string> event_lines(const fs::path& root) {
  std::vector<std::string> out;
  std::ifstream in(event_log_path(root));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    out.push_back(j["event"].get<std::string>() + " " + j["source_type"].get<std::string>() + " " +
                  std::to_string(j["count"].get<int>()));
  }
  return out;
}

std::size_t snapshot_count(const fs::path& root) {
  const auto snaps = root / ".pending-import" / ".snapshots";
  // A commit refused early leaves no snapshot folder at all, and directory_iterator throws on a
  // missing one.
  if (!fs::exists(snaps)) return 0;
  std::size_t n = 0;
  // Snapshots lie one level down, each in some folder under .snapshots, so the entries of those
  // folders are added up, not the folders themselves.
  for (const auto& d : fs::directory_iterator(snaps)) n += std::distance(fs::directory_iterator(d), fs::directory_iterator());
  return n;
}

// The question body after the metadata block.
std::string body_of(const std::string& tex) { return tex.substr(tex.find("%%END-META\n") + 11); }

TEST_F(ExcelImport, CommitStagesOneCandidatePerUsableRow) {
  auto staged = commit_impl(root, book, "题库", quiz_roles());
  ASSERT_TRUE(staged) << staged.error();
  // Four rows stand under the header; the empty one yields no candidate.
  ASSERT_EQ(staged->size(), 3u);
  const auto& single = (*staged)[0];
  EXPECT_EQ(single.source_ref, "题库.xlsx!题库!R1");
  EXPECT_EQ(single.type, "单选题");
  // The cell holds a lower-case b, and the answer is kept as upper-case letters in brackets. One
  // letter makes a single choice question; AC in the next candidate makes a multiple choice one.
  EXPECT_EQ(single.answer, "[B]");
  EXPECT_EQ(single.subject, "未分类");
  EXPECT_EQ(single.source_type, "excel");
  EXPECT_EQ(single.confidence, 1.0);
  EXPECT_EQ(body_of(single.tex),
            "\\begin{question}\n  1+1=?\n  \\begin{choices}\n    \\item 1\n    \\item* 2\n    \\item 3\n    \\item 4\n"
            "  \\end{choices}\n\\end{question}\n\\begin{solution}\n  显然\n\\end{solution}\n");
  EXPECT_NE(single.tex.find("%% difficulty: 30\n"), std::string::npos) << single.tex;
  EXPECT_EQ(single.tex.find("%% id: " + single.item_id), std::string::npos) << "the block's id is a second one";

  const auto& multi = (*staged)[1];
  EXPECT_EQ(multi.source_ref, "题库.xlsx!题库!R3");  // the empty row still counts
  EXPECT_EQ(multi.type, "多选题");
  EXPECT_EQ(multi.answer, "[A, C]");
  // There is no solution block here: the solution cell holds two blanks, which count as nothing.
  EXPECT_EQ(body_of(multi.tex),
            "\\begin{question}\n  选出质数\n  \\begin{choices}\n    \\item* 2\n    \\item 4\n    \\item* 5\n    \\item 9\n"
            "  \\end{choices}\n\\end{question}\n");
  // The cell holds the text "+80"; the sign is accepted and dropped.
  EXPECT_NE(multi.tex.find("%% difficulty: 80\n"), std::string::npos) << multi.tex;

  const auto& open = (*staged)[2];
  EXPECT_EQ(open.type, "解答题");
  // The text in the answer column names no choice and the row has no choices, so the answer stays
  // unset and the text goes into the solution block instead of being lost.
  EXPECT_EQ(open.answer, std::nullopt);
  EXPECT_EQ(body_of(open.tex), "\\begin{question}\n  证明根号2是无理数\n\\end{question}\n\\begin{solution}\n  反证法\n\\end{solution}\n");
  EXPECT_EQ(open.tex.find("difficulty"), std::string::npos) << "101 is no difficulty";

  // What the commit returns must equal what was written to the staging folder, field by field.
  for (const auto& c : *staged) {
    auto saved = store::load_candidate(root, c.item_id);
    ASSERT_TRUE(saved) << c.item_id;
    EXPECT_EQ(*saved, c);
  }
  EXPECT_EQ(snapshot_count(root), 1u);
}

// Rows without a subject column are filed under the library's own subject.
TEST_F(ExcelImport, RowsWithoutASubjectTakeTheLibrarys) {
  // The library is made with a subject of its own, which replaces the 未分类 that a bare folder
  // gives.
  ASSERT_TRUE(library::create_library(root, "物理题库", "物理", "高中"));
  auto staged = commit_impl(root, book, "题库", quiz_roles());
  ASSERT_TRUE(staged) << staged.error();
  for (const auto& c : *staged) {
    EXPECT_EQ(c.subject, "物理") << c.source_ref;
    // The subject stands both in the candidate's field and in the metadata block of its text, and
    // the two must agree.
    EXPECT_NE(c.tex.find("%% subject: 物理\n"), std::string::npos) << c.tex;
  }
}

// A cell holds plain text: it is written so that it prints as typed (a "%"
// would end the line for TeX, underscores stop the paper), and a formula
// typed into it stays one. openpyxl writes the workbook.
TEST(ExcelCommit, CellTextsPrintAsTyped) {
  TempDir dir;
  const fs::path book = dir / "价格.xlsx", root = dir / "lib";
  fs::create_directories(root);
  run_python(R"PY(
import sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "题"
ws.append(["题干", "A", "B", "答案", "解析"])
ws.append(["某商品先提价 20%，再降价 20%，则售价为 ______ 元", "降低 4%", "不变", "A", "设原价 $a$，则 $a(1+20\%)(1-20\%)=0.96a$ & 降 4%"])
ws.append(["比原价 $100 少 #4 元的是多少", None, None, "售价_1 为 96 元", None])
ws.append(["整题：第 1 题 50%"])
wb.save(sys.argv[1])
)PY",
             book);
  auto staged = commit_impl(root, book, "题", {"stem", "choice-a", "choice-b", "answer", "solution"});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 3u);
  // Text between a pair of $ signs is a formula and stays as typed, its \% included, while the &
  // and % outside are escaped. Each of the six underscores gets its own backslash.
  EXPECT_EQ(body_of((*staged)[0].tex),
            "\\begin{question}\n  某商品先提价 20\\%，再降价 20\\%，则售价为 \\_\\_\\_\\_\\_\\_ 元\n"
            "  \\begin{choices}\n    \\item* 降低 4\\%\n    \\item 不变\n  \\end{choices}\n\\end{question}\n"
            "\\begin{solution}\n  设原价 $a$，则 $a(1+20\\%)(1-20\\%)=0.96a$ \\& 降 4\\%\n\\end{solution}\n");
  EXPECT_EQ((*staged)[0].answer, "[A]");
  // The $ before 100 has no partner, so it is a currency sign and is escaped rather than taken as
  // the start of a formula.
  EXPECT_EQ(body_of((*staged)[1].tex),
            "\\begin{question}\n  比原价 \\$100 少 \\#4 元的是多少\n\\end{question}\n"
            "\\begin{solution}\n  售价\\_1 为 96 元\n\\end{solution}\n");
  // One role is given for a sheet of five columns, and the commit accepts it. The last row is the
  // one checked: text kept whole for the model is escaped as well.
  auto raw = commit_impl(root, book, "题", {"raw-question"});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->back().tex, "整题：第 1 题 50\\%");
}

TEST_F(ExcelImport, RawQuestionsAreKeptWholeForTheModel) {
  auto staged = commit_impl(root, book, "隐藏", {"raw-question", "subject"});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 1u);
  // The cell's line break survives, and no question environment is put around the text.
  EXPECT_EQ((*staged)[0].tex, "1. 甲\n2. 乙");
  EXPECT_EQ((*staged)[0].source_type, "text-ai");
  EXPECT_EQ((*staged)[0].confidence, 0.0);
  EXPECT_EQ((*staged)[0].note, "已保留原文，请在审核面板点击「重新整理结构」使用 AI 拆分");
  EXPECT_EQ((*staged)[0].type, std::nullopt);
}

TEST_F(ExcelImport, RefusalsAndFailures) {
  struct Case {
    std::string name;
    fs::path path;
    std::string sheet;
    std::vector<std::string> roles;
    std::string message;
    // The count covers the whole library and the cases share one root, so it grows from case to
    // case: the header-only commit makes the first snapshot, the chart sheet the second.
    // Reordering the cases changes the numbers.
    std::size_t snapshots;  // written before the failure
  };
  // The first two cases name a file that does not exist and still get the message about roles, so
  // the roles are checked before the file is touched. A missing sheet is refused before the
  // snapshot is written, a sheet without questions only after it.
  const std::vector<Case> cases = {
      {"no stem", dir / "missing.xlsx", "题库", {"ignore", "answer"},
       "列映射不完整——至少需要一个「题干」列或一个「整题文本」列", 0},
      {"capital role", dir / "missing.xlsx", "题库", {"stem", "Stem"}, "非法列角色 `Stem`", 0},
      {"missing file", dir / "missing.xlsx", "题库", {"stem"},
       "读 " + (dir / "missing.xlsx").string() + " 元数据失败：No such file or directory（系统错误 2）", 0},
      {"no such sheet", book, "无", {"stem"}, "sheet `无` 不存在或读取失败：工作簿中没有名为 `无` 的 sheet", 0},
      {"header only", book, "表头", {"stem", "answer"}, "未从所选 sheet 提取到任何题目（检查题干列是否有内容）", 1},
      {"chart sheet", book, "图表", {"stem"}, "未从所选 sheet 提取到任何题目（检查题干列是否有内容）", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit_impl(root, c.path, c.sheet, c.roles);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCode + c.message);
    EXPECT_EQ(snapshot_count(root), c.snapshots);
  }
  auto listed = store::list_candidates(root);
  EXPECT_TRUE(!listed || listed->empty());
}

TEST_F(ExcelImport, AFailedSaveLeavesNothingStaged) {
  int candidate_files = 0;
  // The hook runs just before a finished temporary file is renamed into place. Removing the second
  // candidate's file makes that rename fail, after one candidate has already been saved. Other
  // files pass the name test unharmed and are not counted.
  os::test_hooks::set_before_rename([&](const fs::path& tmp) {
    if (tmp.filename().string().starts_with(".candidate.tmp-") && ++candidate_files == 2) fs::remove(tmp);
  });
  auto r = commit_impl(root, book, "题库", quiz_roles());
  // The hook is cleared before the assertions: it refers to a local counter, and an ASSERT that
  // leaves the test early would otherwise keep it installed for later tests.
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_FALSE(r);
  // The count stays at two although the sheet has three usable rows, so nothing more is saved once
  // a save has failed.
  EXPECT_EQ(candidate_files, 2);
  auto listed = store::list_candidates(root);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
}

// A link in place of the staging folder is refused in the words the other
// staging writes use, which name the link.
TEST_F(ExcelImport, ALinkInPlaceOfTheStagingFolderIsRefusedByName) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), root / ".pending-import");
  auto r = commit_impl(root, book, "题库", quiz_roles());
  ASSERT_FALSE(r);
  const std::string staging = (root / ".pending-import").string();
  // Only the beginning is compared, because the text goes on inside the bracket after naming the
  // link.
  EXPECT_TRUE(r.error().text().starts_with(
      fmt::format("建暂存目录 {} 失败：{} 是符号链接，暂存区不跟随链接（", staging, staging)))
      << r.error().text();
  // Nothing may have been written through the link into the folder it points to.
  EXPECT_TRUE(test_support::names_in(outside.path()).empty());
}

// A commit that finished unheard (killed before its reply) is made again:
// every row is staged once more, marked as the duplicate of its first copy.
TEST_F(ExcelImport, ACommitMadeAgainMarksEachRowAsTheDuplicateOfItsFirstCopy) {
  auto first = commit_impl(root, book, "题库", quiz_roles());
  ASSERT_TRUE(first) << first.error();
  auto again = commit_impl(root, book, "题库", quiz_roles());
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), first->size());
  for (std::size_t i = 0; i < again->size(); ++i) {
    SCOPED_TRACE((*again)[i].source_ref);
    ASSERT_TRUE((*again)[i].dup_hint);
    // No index is passed to this commit, so the hint has to come from the candidates that are
    // already staged; it names the item id of the matching one.
    EXPECT_EQ((*again)[i].dup_hint->qid, (*first)[i].item_id);
    EXPECT_FALSE((*first)[i].dup_hint);
    // The hint must also be in the saved file, not only in the returned list.
    EXPECT_EQ(store::load_candidate(root, (*again)[i].item_id).value(), (*again)[i]);
  }
}

TEST_F(ExcelImport, CommandsThroughTheDispatcher) {
  test_support::mark_library(root);
  commands::Registry registry;
  commands::StateRegistry states;
  commands::register_all_commands(registry);
  commands::manage_all_states(states);
  commands::AppHandle app{states, nullptr};
  // The reply is turned into a plain json, so comparisons here do not depend on key order. The
  // return type is spelled out because the two return statements have different types.
  auto call = [&](std::string_view name, nlohmann::json args) -> Result<nlohmann::json, commands::Failure> {
    auto r = registry.invoke(name, commands::Payload{std::move(args)}, app);
    if (!r) return fail(std::move(r).error());
    return nlohmann::json(*r);
  };

  auto preview = call("import_excel_preview", {{"path", book.string()}});
  ASSERT_TRUE(preview) << preview.error().payload().dump();
  EXPECT_EQ((*preview)["sheets"].size(), 5u);

  // The mapping comes as an object here, and its unknown key "extra" must be ignored. The next
  // call uses the array form.
  auto staged = call("import_excel_commit", {{"libPath", root.string()},
                                             {"path", book.string()},
                                             {"mapping", {{"sheet", "题库"}, {"roles", quiz_roles()}, {"extra", 1}}}});
  ASSERT_TRUE(staged) << staged.error().payload().dump();
  EXPECT_EQ(staged->size(), 3u);
  // One column is the whole question and the other a stem; the event log below shows the row
  // staged as text-ai, so the whole question takes precedence.
  auto raw = call("import_excel_commit", {{"libPath", root.string()},
                                          {"path", book.string()},
                                          {"mapping", {"隐藏", {"raw-question", "stem"}}}});
  ASSERT_TRUE(raw) << raw.error().payload().dump();
  auto refused = call("import_excel_commit",
                      {{"libPath", root.string()}, {"path", book.string()}, {"mapping", {"题库", {"answer"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload().value("code", ""), "E-CMD-IMPORT-EXCEL_MAP");
  EXPECT_EQ(refused.error().payload().value("detail", ""), "列映射不完整——至少需要一个「题干」列或一个「整题文本」列");
  // Each commit leaves one line in the log, the refused one too, with a count of 0. The previews
  // leave none.
  EXPECT_EQ(event_lines(root),
            (std::vector<std::string>{"import.staged excel 3", "import.staged text-ai 1", "import.failed excel 0"}));
}

// 大表.xlsx of one sheet "S": a header 题干 and `rows` questions "第 n 题",
// beside an empty library "lib".
fs::path large_sheet(const TempDir& dir, std::size_t rows) {
  std::vector<std::vector<std::string>> cells = {{"题干"}};
  // Question n is data row n, so its staged reference must end in "R" plus n, which is how the
  // order is checked later.
  for (std::size_t i = 0; i < rows; ++i) cells.push_back({"第 " + std::to_string(i + 1) + " 题"});
  test_support::mark_library(dir / "lib");
  test_support::write_bytes(dir / "大表.xlsx", test_support::one_sheet_xlsx("S", cells).value());
  return dir / "大表.xlsx";
}

// Every command with every state, as the window has them.
struct Commands {
  commands::Registry registry;
  commands::StateRegistry states;
  Commands() {
    commands::register_all_commands(registry);
    commands::manage_all_states(states);
  }
};

// A sheet of many rows is staged in batches while the caller hears how far
// it has come, off the thread that called it, and the inbox lists its rows
// in their order.
TEST(ExcelCommit, ALargeSheetIsStagedInBatchesHeardAsItGoesInRowOrder) {
  // 1007 rows make two full batches of 500 and a last one of 7, so a batch that is not full is
  // covered too.
  constexpr std::size_t kRows = 2 * kCommitBatch + 7;
  TempDir dir;
  const fs::path book = large_sheet(dir, kRows), root = dir / "lib";
  Commands table;
  auto& [registry, states] = table;
  auto sink = std::make_shared<::lorvix::testing::RecordingSink>();
  commands::AppHandle app{states, sink};
  // The mode is checked in the table itself, since invoke here waits for the reply.
  EXPECT_EQ(registry.find("import_excel_commit")->mode, commands::Mode::Async);
  auto staged = registry.invoke(
      "import_excel_commit",
      commands::Payload{nlohmann::json{{"libPath", root.string()}, {"path", book.string()}, {"mapping", {"S", {"stem"}}}}},
      app);
  ASSERT_TRUE(staged) << staged.error().payload().dump();
  ASSERT_EQ(staged->size(), kRows);

  std::vector<std::pair<std::string, std::uint64_t>> heard;
  for (const auto& e : sink->events()) {
    if (e.name != "import://progress") continue;
    EXPECT_EQ(e.payload["sourceType"], "excel");
    EXPECT_EQ(e.payload["stage"], "staging");
    heard.emplace_back(e.payload["status"], e.payload["candidateCount"]);
  }
  // The counts are running totals and not batch sizes: 500, 1000, then 1007. The last batch is
  // reported like the others, and "completed" repeats the total after the candidates have been
  // shown together.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::uint64_t>>{{"started", 0},
                                                                         {"progress", kCommitBatch},
                                                                         {"progress", 2 * kCommitBatch},
                                                                         {"progress", kRows},
                                                                         {"completed", kRows}}));
  auto listed = store::list_inbox_candidates(root);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    ASSERT_EQ((*listed)[i].source_ref, "大表.xlsx!S!R" + std::to_string(i + 1)) << i;
}

// The teacher stops a long commit while its first batch is being heard: it
// ends before the next one, the reply says that nothing was kept, and
// nothing of it is in the inbox. A stop with no commit running does nothing.
TEST(ExcelCommit, AStoppedCommitKeepsNothing) {
  constexpr std::size_t kRows = 3 * kCommitBatch;
  TempDir dir;
  const fs::path book = large_sheet(dir, kRows), root = dir / "lib";
  Commands table;
  auto& [registry, states] = table;
  const nlohmann::json lib = {{"libPath", root.string()}};
  // Stops the commit from another thread, as the window does, when the first batch is heard.
  struct Stopper final : commands::EventSink {
    // The sink needs the handle and the handle is built with the sink, so these pointers are
    // filled in after both exist and before the commit starts.
    commands::Registry* registry = nullptr;
    commands::AppHandle* app = nullptr;
    nlohmann::json lib;
    std::vector<std::pair<std::string, std::uint64_t>> heard;
    // Empty means that no stop was sent yet. It keeps the stop to a single one and tells a stop
    // that was never sent from one that was answered with false.
    std::optional<bool> stopped;
    void emit(std::string_view event, nlohmann::ordered_json payload) override {
      if (event != "import://progress") return;
      heard.emplace_back(payload["status"], payload["candidateCount"]);
      if (payload["status"] != "progress" || stopped) return;
      // The thread is joined before emit returns, so the stop is in place before the commit asks
      // about it ahead of the second batch. That makes the outcome certain instead of a matter of
      // timing, and it keeps the captured references valid.
      std::thread([&] {
        auto r = registry->invoke("import_excel_cancel", commands::Payload{lib}, *app);
        stopped = r && *r == true;
      }).join();
    }
  };
  auto stopper = std::make_shared<Stopper>();
  commands::AppHandle app{states, stopper};
  stopper->registry = &registry;
  stopper->app = &app;
  stopper->lib = lib;

  auto idle = registry.invoke("import_excel_cancel", commands::Payload{lib}, app);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, false) << "no commit was running";
  auto staged = registry.invoke(
      "import_excel_commit",
      commands::Payload{nlohmann::json{{"libPath", root.string()}, {"path", book.string()}, {"mapping", {"S", {"stem"}}}}},
      app);
  EXPECT_EQ(stopper->stopped, true);
  ASSERT_FALSE(staged) << "the commit ran to its end";
  const nlohmann::json reply = staged.error().payload();
  EXPECT_EQ(reply.value("code", ""), "E-CMD-IMPORT-CANCELLED");
  // The stop came after the first of three batches, so 500 of the 1500 rows had been prepared and
  // are taken back.
  EXPECT_EQ(reply.value("detail", ""), "已取消导入，收件箱未加入任何题目（已准备的 500 / 1500 行已撤回）");
  // The closing event counts what was kept, which is 0, and not the 500 that had been staged.
  EXPECT_EQ(stopper->heard, (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"started", 0}, {"progress", kCommitBatch}, {"cancelled", 0}}));
  // The inbox must be empty as soon as the reply is there, although the staged files themselves
  // may be removed a little later.
  auto listed = store::list_inbox_candidates(root);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  // What it had staged goes off the reply's way, soon after it.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return test_support::names_in(root / ".pending-import") == std::vector<std::string>{".snapshots"}; },
      test_support::budget::kProcessExit));
  EXPECT_EQ(event_lines(root), std::vector<std::string>{"import.failed excel 0"});
}

}  // namespace
}  // namespace lorvix::import::excel
