// The Word reader against hand-written document parts (tables, formulas,
// references, pictures), containers crafted to lie about their sizes, files
// at and over the size limit, and a document made by python-docx.
#include "app/import/word.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/logging/sink.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::word {
namespace {

using testing::noise;
using testing::patch_declared_size;
using testing::zip_bytes;
using test_support::TempDir;

// The reader compares element and attribute names without their prefix, so these declarations only
// make the parts look like real ones. The prefixes for older shapes are not here: the test that
// needs them adds kVmlNs itself.
constexpr std::string_view kNs =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::string document(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + std::string(kNs) +
         "><w:body>" + std::string(body) + "</w:body></w:document>";
}
std::string p(std::string_view runs) { return "<w:p>" + std::string(runs) + "</w:p>"; }
// The text is not escaped, which lets a case write entity references of its own. A text of blanks
// only still reaches the reader, because its parse flags keep white-space text nodes; the
// blank-paragraph case depends on that.
std::string t(std::string_view text) { return "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>"; }
// The empty w:tcPr gives the cell a child whatever the content is. The walk in linearize opens
// only elements that have a child; a cell with none would pass as an empty element and its column
// would be lost from the row.
std::string cell(std::string_view content) { return "<w:tc><w:tcPr/>" + std::string(content) + "</w:tc>"; }
// Wraps each argument in a cell itself, so callers pass cell content (paragraphs or a whole nested
// table) and never a finished w:tc.
std::string row(std::initializer_list<std::string> cells) {
  std::string out = "<w:tr>";
  for (const auto& c : cells) out += cell(c);
  return out + "</w:tr>";
}
std::string table(std::initializer_list<std::string> rows) {
  std::string out = "<w:tbl><w:tblPr/>";
  for (const auto& r : rows) out += r;
  return out + "</w:tbl>";
}
// The reader hands the whole m:oMath to the formula writer and does not walk into it. That keeps
// an m:t inside from being taken for document text, since it has the same local name as w:t.
std::string math(std::string_view omml) { return "<m:oMath>" + std::string(omml) + "</m:oMath>"; }
std::string mr(std::string_view text) { return "<m:r><m:t>" + std::string(text) + "</m:t></m:r>"; }
// Builds an element of the math namespace only; the content must already be markup, so plain text
// has to go through mr first.
std::string el(std::string_view name, std::string_view content) {
  return "<m:" + std::string(name) + ">" + std::string(content) + "</m:" + std::string(name) + ">";
}

// Each entry tests one rule of parse_image_rels. rId6 ends in .png but its type is a hyperlink, so
// it is left out. rId7 has backslashes and a character reference: "..\media\image&#x32;.jpeg"
// becomes "image2.jpeg". rId8 passes the type test, yet its target holds an unknown entity and
// gives no value, so the entry is dropped. rId9 has an underscore, to show that file names are not
// escaped as text is.
constexpr std::string_view kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>)"
    R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://x.test/a.png"/>)"
    R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="..\media\image&#x32;.jpeg"/>)"
    R"(<Relationship Id="rId8" Type="image" Target="media/bad&bogus;.png"/>)"
    R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/fig_1.png"/>)"
    R"(</Relationships>)";

std::string linearized(std::string_view body, const RelationshipMap& rels = {}) {
  auto r = linearize_document(document(body), rels);
  EXPECT_TRUE(r) << r.error();
  return r ? r->text : "<error>";
}

TEST(WordLinearize, ParagraphsTablesAndFormulasGiveTheirText) {
  const std::string blip = R"(<w:r><w:drawing><a:blip r:embed="rId5"/></w:drawing></w:r>)";
  struct Case {
    std::string name, body, text;
  };
  // Table rows and paragraphs follow different rules. A row is added even when its cells are
  // empty, so two empty cells give " | ", while a paragraph line of white space is dropped. In the
  // nested case the inner rows "a | b" and "c | d" are joined by a blank and put into the open
  // cell, "!" follows them, and the outer row becomes "外 | a | b c | d!".
  const std::vector<Case> cases = {
      {"paragraph, table, paragraph", p(t("前")) + table({row({p(t("A")), p(t("B"))})}) + p(t("后")), "前\nA | B\n后"},
      {"two paragraphs of one cell run together", table({row({p(t("x")) + p(t("y"))})}), "xy"},
      {"blank paragraph dropped, blanks kept", p(t("   ")) + p(t(" 词 ")), " 词 "},
      {"two empty cells", table({row({p(""), p("")})}), " | "},
      {"tab is a blank, a break ends a line", p(t("a") + "<w:r><w:tab/><w:br/></w:r>" + t("b")), "a \nb"},
      {"breaks leave no blank line", p("<w:r><w:br/></w:r>" + t("a") + "<w:r><w:br/><w:cr/></w:r>" + t("b") + "<w:r><w:br/></w:r>"),
       "a\nb"},
      {"a break in a cell is a blank", table({row({p(t("a") + "<w:r><w:br/></w:r>" + t("b")), p(t("c"))})}), "a b | c"},
      {"deleted text and field codes leave nothing",
       p(t("a") + "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText></w:r>"),
       "a"},
      {"picture", p(t("见图") + blip), "见图[图片: image1.png]"},
      {"a picture's name stays as it is beside text made printable",
       p(t("图_1") + R"(<w:r><w:drawing><a:blip r:embed="rId9"/></w:drawing></w:r>)"), "图\\_1[图片: fig_1.png]"},
      {"picture without image relationship", p(R"(<w:r><a:blip r:embed="rId6"/></w:r>)"), ""},
      {"superscript", p(math(el("sSup", el("e", mr("x")) + el("sup", mr("2"))))), "$x^{2}$"},
      {"subscript and both", p(math(el("sSub", el("e", mr("a")) + el("sub", mr("n"))) +
                                    el("sSubSup", el("e", mr("b")) + el("sub", mr("i")) + el("sup", mr("k"))))),
       "$a_{n}b_{i}^{k}$"},
      {"fraction, properties dropped",
       p(math(el("f", "<m:fPr><m:type m:val=\"bar\"/><m:ctrlPr><w:rPr/></m:ctrlPr></m:fPr>" + el("num", mr("1")) +
                          el("den", mr("2"))))),
       "$\\frac{1}{2}$"},
      {"radicals", p(math(el("rad", "<m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/>" + el("e", mr("x"))) +
                          el("rad", el("deg", mr("3")) + el("e", mr("x"))))),
       "$\\sqrt{x}\\sqrt[3]{x}$"},
      {"sum", p(math(el("nary", "<m:naryPr><m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/></m:naryPr>" +
                                    el("sub", mr("i=1")) + el("sup", mr("n")) + el("e", mr("i"))))),
       "$\\sum_{i=1}^{n}i$"},
      {"n-ary without operator is an integral",
       p(math(el("nary", el("naryPr", "<m:ctrlPr/>") + el("sub", mr("i=1")) + el("sup", mr("n")) + el("e", mr("i"))))),
       "$\\int_{i=1}^{n}i$"},
      {"n-ary without limits", p(math(el("nary", "<m:naryPr><m:chr m:val=\"&#x222E;\"/></m:naryPr>" + el("e", mr("f"))))),
       "$\\oint_{}^{}f$"},
      {"two zones of one math paragraph", p("<m:oMathPara>" + math(mr("α")) + math(mr("β")) + "</m:oMathPara>"), "$α$$β$"},
      {"nested table goes into its cell",
       table({row({p(t("外")), table({row({p(t("a")), p(t("b"))}), row({p(t("c")), p(t("d"))})}) + p(t("!"))}),
              row({p(t("下")), p(t("行"))})}),
       "外 | a | b c | d!\n下 | 行"},
      {"open cell at the end is dropped", p(t("a")) + "<w:tbl><w:tr><w:tc>" + p(t("z")) + "</w:tc></w:tr></w:tbl>", "a\nz"},
  };
  // Made by the real parser rather than written out, so that rId6 is absent for the reason it
  // would be in a document: the picture that refers to it then leaves an empty paragraph, which
  // gives no line.
  RelationshipMap rels = parse_image_rels(kRels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linearized(c.body, rels), c.text);
  }
}

// With empty properties the m:dPr element is left out altogether, which is how the defaults are
// reached: parentheses around the arguments and a bar between them. A separator shows only when
// there are two or more arguments, as each becomes an m:e of its own.
std::string delimited(std::string_view properties, std::initializer_list<std::string> args) {
  std::string content = properties.empty() ? "" : "<m:dPr>" + std::string(properties) + "</m:dPr>";
  for (const auto& a : args) content += el("e", mr(a));
  return p(math(el("d", content)));
}
// An empty value is not the same as leaving the element out. With endChr absent the closing
// character is ")", but begChr with an empty value gives "\left.", and sepChr with an empty value
// puts the arguments side by side as "ab".
std::string chr(std::string_view name, std::string_view value) {
  return "<m:" + std::string(name) + " m:val=\"" + std::string(value) + "\"/>";
}

// A delimiter keeps the characters the document names, in their TeX forms,
// and math text keeps the characters TeX would read as its own.
TEST(WordLinearize, FormulasKeepTheirDelimitersAndSpecialCharacters) {
  struct Case {
    std::string name, body, text;
  };
  // A command that ends in a letter needs a blank before a following letter, or TeX would read one
  // longer name: "a~" followed by the run "变" gives "a\sim 变". In the last case the runs "设 $x"
  // and "_1$ 与 a_1" are converted together when the formula arrives, so $x_1$ is seen whole and
  // only the underscore of a_1 is escaped. Converted run by run, the first dollar would have no
  // partner.
  const std::vector<Case> cases = {
      {"parentheses when nothing is named", delimited("", {"a"}), "$\\left(a\\right)$"},
      {"absolute value", delimited(chr("begChr", "|") + chr("endChr", "|") + chr("sepChr", ""), {"x−1"}),
       "$\\left|x−1\\right|$"},
      {"closed interval", delimited(chr("begChr", "[") + chr("endChr", "]"), {"0,1"}), "$\\left[0,1\\right]$"},
      {"half-open interval", delimited(chr("begChr", "(") + chr("endChr", "]"), {"a,b"}), "$\\left(a,b\\right]$"},
      {"braces", delimited(chr("begChr", "{") + chr("endChr", "}"), {"0,1"}), "$\\left\\{0,1\\right\\}$"},
      {"norm", delimited(chr("begChr", "‖") + chr("endChr", "∥"), {"v"}), "$\\left\\|v\\right\\|$"},
      {"floor and ceiling", delimited(chr("begChr", "⌊") + chr("endChr", "⌉"), {"x"}), "$\\left\\lfloor x\\right\\rceil$"},
      {"angles around two arguments, the separator named",
       delimited(chr("begChr", "⟨") + chr("endChr", "⟩") + chr("sepChr", "|"), {"a", "b"}),
       "$\\left\\langle a|b\\right\\rangle$"},
      {"the separator is a bar when none is named", delimited(chr("begChr", "[") + chr("endChr", "]"), {"a", "b"}),
       "$\\left[a|b\\right]$"},
      {"an empty separator", delimited(chr("sepChr", ""), {"a", "b"}), "$\\left(ab\\right)$"},
      {"an empty character is a dot", delimited(chr("begChr", "") + chr("endChr", "|"), {"f"}), "$\\left.f\\right|$"},
      {"the properties as direct children", p(math(el("d", chr("begChr", "[") + el("e", mr("a"))))),
       "$\\left[a\\right)$"},
      {"a character TeX has no delimiter for is written plain", delimited(chr("begChr", "⟦") + chr("endChr", "⟧"), {"a"}),
       "$⟦a⟧$"},
      {"braces of a set written as text", p(math(mr("{") + mr("0,1") + mr("}"))), "$\\{0,1\\}$"},
      {"percent, hash, ampersand, dollar, underscore",
       p(math(mr("50%") + mr("#A") + mr("x&amp;y") + mr("$5") + mr("a_b"))), "$50\\%\\#Ax\\&y\\$5a\\_b$"},
      {"caret, tilde and backslash", p(math(mr("a^b") + mr("a~b") + mr("\\x"))), "$a\\hat{}ba\\sim b\\backslash x$"},
      {"a word after a command stays apart from it", p(math(mr("a~") + mr("变"))), "$a\\sim 变$"},
      {"text outside formulas prints as typed", p(t("50% &amp; {x} #1 $")), "50\\% \\& \\{x\\} \\#1 \\$"},
      {"a formula typed across runs stays whole", p(t("设 $x") + t("_1$ 与 a_1") + math(mr("y")) + t("_2")),
       "设 $x_1$ 与 a\\_1$y$\\_2"},
  };
  // No relationships are passed, as none of these bodies holds a picture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linearized(c.body), c.text);
  }
}

// The properties come before the text, in the order the format has them, and go in as markup. An
// empty text would still leave a run with its properties.
std::string styled(std::string_view properties, std::string_view text) {
  return "<m:r><m:rPr>" + std::string(properties) + "</m:rPr><m:t>" + std::string(text) + "</m:t></m:r>";
}
// Each cell is plain text and becomes a single run, so a cell cannot hold a structure such as a
// fraction. The text is not escaped: an ampersand within a cell must be given as &amp;.
std::string matrix(std::initializer_list<std::initializer_list<std::string>> rows, std::string_view properties = "") {
  std::string out = "<m:m>" + std::string(properties);
  for (const auto& r : rows) {
    out += "<m:mr>";
    for (const auto& e : r) out += el("e", mr(e));
    out += "</m:mr>";
  }
  return out + "</m:m>";
}
// Takes finished math markup for each equation, unlike matrix, because a row may have to mix an
// ordinary run with one that carries the alignment mark.
std::string rows(std::initializer_list<std::string> es) {
  std::string out = "<m:eqArr>";
  for (const auto& e : es) out += el("e", e);
  return out + "</m:eqArr>";
}

// The structures as Word writes them itself: functions by their names,
// equation arrays with their alignment marks, the properties it leaves out
// when they take their default.
TEST(WordLinearize, FormulaStructuresAsWordWritesThem) {
  // A limit whose base is the upright word "lim". It serves as the name of a function, the form in
  // which the text below has to become a subscript of \lim rather than something set under a plain
  // word.
  const std::string lim = el("limLow", el("e", styled("<m:sty m:val=\"p\"/>", "lim")) + el("lim", mr("x→∞")));
  struct Case {
    std::string name, omml, tex;
  };
  // In LaTeX a bracket right after a row end is read as an optional length, so the second row
  // "[1,2]" is written "\\{}[1,2]"; the first row follows no row end and needs no braces.
  // Alignment marks decide the environment: with them the equations become aligned and the mark
  // turns into "&", without them gathered. Of upright runs, the word "tr" becomes an operator name
  // and the single letter "d" only \mathrm.
  const std::vector<Case> cases = {
      {"a function", el("func", el("fName", styled("<m:sty m:val=\"p\"/>", "sin")) + el("e", mr("x"))), "\\sin x"},
      {"a limit under its name", el("func", el("fName", lim) + el("e", mr("f"))), "\\lim_{x→∞}f"},
      {"another name", el("func", el("fName", mr("sgn")) + el("e", mr("x"))), "\\operatorname{sgn}x"},
      {"a power of a function", el("func", el("fName", el("sSup", el("e", mr("cos")) + el("sup", mr("2")))) + el("e", mr("θ"))),
       "\\cos^{2}θ"},
      {"a system of equations",
       el("d", "<m:dPr><m:begChr m:val=\"{\"/><m:endChr m:val=\"\"/></m:dPr>" + el("e", rows({mr("x+y=1"), mr("x−y=3")}))),
       "\\begin{cases}x+y=1\\\\x−y=3\\end{cases}"},
      {"equations aligned at their marks",
       rows({mr("x") + styled("<m:aln/>", "=1"), mr("2y") + styled("<m:aln/>", "=3")}),
       "\\begin{aligned}x&=1\\\\2y&=3\\end{aligned}"},
      {"equations centred", rows({mr("a"), mr("b")}), "\\begin{gathered}a\\\\b\\end{gathered}"},
      {"a row that begins with a bracket", matrix({{"[0,1]"}, {"[1,2]"}}), "\\begin{matrix}[0,1]\\\\{}[1,2]\\end{matrix}"},
      {"an ampersand in a cell", matrix({{"a&amp;b", "c"}}), "\\begin{matrix}a\\&b&c\\end{matrix}"},
      {"braces around a matrix", el("d", "<m:dPr><m:begChr m:val=\"{\"/><m:endChr m:val=\"}\"/></m:dPr>" + el("e", matrix({{"1"}}))),
       "\\begin{Bmatrix}1\\end{Bmatrix}"},
      {"delimiters no environment is named for",
       el("d", "<m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\")\"/></m:dPr>" + el("e", matrix({{"1", "2"}}))),
       "\\left[\\begin{matrix}1&2\\end{matrix}\\right)"},
      {"an accent unnamed is a hat", el("acc", el("e", mr("y"))), "\\hat{y}"},
      {"an accent of no known shape leaves its base", el("acc", "<m:accPr><m:chr m:val=\"☆\"/></m:accPr>" + el("e", mr("y"))), "y"},
      {"an arrow over two letters", el("acc", "<m:accPr><m:chr m:val=\"→\"/></m:accPr>" + el("e", mr("AB"))), "\\overrightarrow{AB}"},
      {"a bar is below unless placed", el("bar", el("e", mr("x"))) + el("bar", "<m:barPr><m:pos m:val=\"top\"/></m:barPr>" + el("e", mr("z"))),
       "\\underline{x}\\overline{z}"},
      {"a group character is a brace below unless named", el("groupChr", el("e", mr("a+b"))), "\\underbrace{a+b}"},
      {"another group character", el("groupChr", "<m:groupChrPr><m:chr m:val=\"→\"/><m:pos m:val=\"top\"/></m:groupChrPr>" + el("e", mr("Δ"))),
       "\\overset{→}{Δ}"},
      {"a limit over a base", el("limUpp", el("e", mr("=")) + el("lim", mr("def"))), "\\overset{def}{=}"},
      {"normal text, and a run that is not", styled("<m:nor/>", "50% 的 {x}") + styled("<m:nor m:val=\"off\"/>", "y"),
       "\\text{50\\% 的 \\{x\\}}y"},
      {"upright words and letters", styled("<m:sty m:val=\"p\"/>", "tr") + mr("A") + styled("<m:sty m:val=\"p\"/>", "d") + mr("x"),
       "\\operatorname{tr}A\\mathrm{d}x"},
      {"double-struck letters", styled("<m:scr m:val=\"double-struck\"/><m:sty m:val=\"p\"/>", "R") + mr("x"),
       "\\mathbb{R}x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases give the formula alone; the dollar signs are added around every m:oMath by the
    // reader, so they are put on here once for all cases.
    EXPECT_EQ(linearized(p(math(c.omml))), "$" + c.tex + "$");
  }
}

// Begins with a blank because it is inserted directly behind the name of the root element, where
// an attribute must be set apart.
constexpr std::string_view kVmlNs =
    R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office")"
    R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")";

// An equation written by an older equation editor is an embedded object
// shown through a picture: it stays as that picture's placeholder.
TEST(WordLinearize, EquationObjectsKeepTheirPicture) {
  // rId10 points to the embedded object itself. Its type does not contain "image", so the map
  // leaves it out and only the preview picture rId9 can be named.
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>)"
      R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image3.wmf"/>)"
      R"(<Relationship Id="rId10" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject" Target="embeddings/oleObject1.bin"/>)"
      R"(</Relationships>)";
  // Several ids compete here. The shape has an id without a prefix and the object has an r:id, but
  // the reader looks at the v:imagedata element alone and takes the id that is found in the
  // relationships, here rId9.
  const std::string object =
      R"(<w:r><w:object w:dxaOrig="620" w:dyaOrig="360"><v:shape id="_x0000_i1025" type="#_x0000_t75" style="width:31pt;height:18pt">)"
      R"(<v:imagedata r:id="rId9" o:title=""/></v:shape><o:OLEObject Type="Embed" ProgID="Equation.DSMT4" ShapeID="_x0000_i1025" DrawAspect="Content" ObjectID="_1" r:id="rId10"/></w:object></w:r>)";
  // A picture in both forms of one choice: the first form only.
  const std::string both =
      R"(<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><a:blip r:embed="rId5"/></w:drawing></mc:Choice>)"
      R"(<mc:Fallback><w:pict><v:shape><v:imagedata r:id="rId5" o:title=""/></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>)";
  std::string doc = document(p(t("计算") + object + t("的值为")) + p(t("见图") + both));
  // The search text has 12 characters including its final blank. Adding 11 lands just behind
  // "<w:document" and before that blank, so the new declarations join the root's attributes.
  doc.insert(doc.find("<w:document ") + 11, kVmlNs);
  auto r = linearize_document(doc, parse_image_rels(rels));
  ASSERT_TRUE(r) << r.error();
  // The second line has one placeholder although the picture is stored twice. Reading the fallback
  // branch as well would give "[图片: image1.png]" two times, as both forms use rId5.
  EXPECT_EQ(r->text, "计算[图片: image3.wmf]的值为\n见图[图片: image1.png]");
}

// What a real writer makes of a teacher's Markdown with formulas
// (tests/fixtures/word: the source, what pandoc writes of it, and how the
// files were made): the fixture, and the same source written again by the
// pandoc on this machine.
TEST(WordRead, FormulasWrittenByPandoc) {
  const fs::path fixtures = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/word";
  TempDir dir;
  // The program is called by a fixed path and the file names are absolute, so the outcome does not
  // depend on the directory the tests are started from. The result goes into the scratch directory
  // and the fixture stays untouched.
  auto made = testing::run_process("/usr/bin/pandoc", {(fixtures / "formulas.md").string(), "-o", (dir / "made.docx").string()},
                                   testing::inherited_env(), "/");
  // Ends the test rather than skipping it: without the new file there would be nothing to compare
  // but the stored fixture.
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string expected =
      "1. 解不等式 $\\left|x−1\\right|<2$。\n"
      "2. 函数 $f$ 在闭区间 $\\left[0,1\\right]$ 上连续，集合 $\\{0,1\\}$ 有两个元素。\n"
      "3. 命中率为 $50\\%$，记 $\\#A$ 为集合 $A$ 的元素个数，$p\\&q$ 表示两者同时成立。\n"
      "4. 范数 $\\left\\|v\\right\\|$，取整 $\\left\\lfloor x\\right\\rfloor$，内积 $\\left\\langle a|b\\right\\rangle$，"
      "区间 $\\left(a,b\\right]$，代入 $\\left.\\frac{1}{x}\\right|_{x=1}$。";
  // Both files must give the same text. When only made.docx differs, the installed pandoc writes
  // something the fixture does not have; when both differ, look at the reader first.
  for (const fs::path& path : {fixtures / "formulas.docx", dir / "made.docx"}) {
    SCOPED_TRACE(path.filename().string());
    auto bytes = read_docx_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    auto doc = read_docx(*bytes);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->extract.text, expected);
  }
}

// A worksheet of the structures a formula is made of (matrices, cases,
// accents, braces, functions, text and double-struck letters in formulas),
// as pandoc writes it (tests/fixtures/word/structures.md), as LibreOffice
// saves that document again (its own writer drops some of it: the upright
// names, the double-struck letters, closing delimiters), and as LibreOffice
// saves it from the worksheet's .odt, whose accents are marks set over their
// base. Each line of the worksheet is one question.
TEST(WordRead, FormulaStructuresKeepTheirMeaning) {
  const fs::path fixtures = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/word";
  // What the other two documents are measured against. The entry at index i is question i + 1, and
  // the number of entries is also the number of lines expected of every file below.
  const std::vector<std::string> pandoc = {
      "1. 计算行列式 $\\begin{vmatrix}2&−1\\\\3&4\\end{vmatrix}$ 的值。",
      "2. 已知矩阵 $A=\\begin{pmatrix}1&2\\\\0&1\\end{pmatrix}$，$B=\\begin{bmatrix}a&b\\\\c&d\\end{bmatrix}$，求 $AB$。",
      "3. 设 $\\begin{Vmatrix}x\\end{Vmatrix}=1$，且 $\\begin{matrix}p&q\\end{matrix}$ 为常数。",
      "4. 已知函数 $f\\left(x\\right)=\\begin{cases}x+1,&x<0\\\\x^{2},&x≥0\\end{cases}$，求 $f\\left(−2\\right)$。",
      "5. 解方程组 $\\left\\{\\begin{aligned}x+y&=1\\\\x−y&=3\\end{aligned}\\right.$。",
      "6. 已知 $\\overrightarrow{AB}⋅\\overrightarrow{AC}=0$，$\\vec{a}=\\left(1,2\\right)$，求 $\\left|\\vec{a}\\right|$。",
      "7. 样本平均数 $\\bar{x}$，回归方程 $\\hat{y}=\\hat{b}x+\\hat{a}$，复数 $z$ 的共轭为 $\\overline{z}$。",
      "8. 弧 $\\widehat{AB}$ 的长，$\\dot{x}$ 与 $\\ddot{x}$ 分别为速度与加速度，$\\tilde{x}$ 为近似值，$\\underline{w}$ 为下界。",
      "9. $\\overbrace{1+2+⋯+n}^{n}$ 与 $\\underbrace{a+a+⋯+a}_{m}$。",
      "10. 求 $\\sin x+\\cos x$ 的最大值，$\\log_{2}8$，$\\ln e$，$\\tan^{2}x$。",
      "11. 求 $\\lim_{x→0}\\frac{\\sin x}{x}$ 与 $\\max_{i}a_{i}$，$\\operatorname{sgn}x$。",
      "12. 三角形面积 $S_{\\text{三角形}}=\\frac{1}{2}ah$，$\\text{若 }x>0$，则 $\\sqrt{x}$ 有意义。",
      "13. 设 $x∈\\mathbb{R}$，$n∈\\mathbb{N}$，$\\mathbb{Z}$ 为整数集，$\\mathrm{d}x$ 为微元。",
  };
  // The lines listed are the only ones compared by content. A document saved by the other writer
  // lists just those that differ from the pandoc result, so its remaining lines are covered by the
  // line count alone.
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, std::string>> lines;  // by line number
  };
  std::vector<Case> cases = {{"structures.docx", {}}};
  // Line numbers start at 1 here and in the lists below, so the comparison has to take one off
  // again to index the lines.
  for (std::size_t i = 0; i < pandoc.size(); ++i) cases[0].lines.emplace_back(i + 1, pandoc[i]);
  // The changes are in what the document holds, not in how it is read. In question 2 the square
  // matrix comes back closed by ")", a pair no environment is named for, so it is written with
  // \left[ and \right) around a plain matrix. The round matrix before it is unharmed, because ")"
  // is its proper end.
  cases.push_back({"structures-libreoffice.docx",
                   {{2, "2. 已知矩阵 $A=\\begin{pmatrix}1&2\\\\0&1\\end{pmatrix}$，$B=\\left[\\begin{matrix}a&b\\\\c&d\\end{matrix}\\right)$，求 $AB$。"},
                    {6, "6. 已知 $\\overrightarrow{AB}⋅\\overrightarrow{AC}=0$，$\\vec{a}=\\left(1,2\\right)$，求 $\\left|\\vec{a}\\right)$。"},
                    {7, "7. 样本平均数 $\\acute{x}$，回归方程 $\\hat{y}=\\hat{b}x+\\hat{a}$，复数 $z$ 的共轭为 $\\overline{z}$。"},
                    {8, "8. 弧 $\\widehat{AB}$ 的长，$\\dot{x}$ 与 $\\ddot{x}$ 分别为速度与加速度，$\\tilde{x}$ 为近似值，$w$ 为下界。"},
                    {9, "9. $\\overbrace{1+2+⋯+n}^{n}$ 与 $a+a+⋯+a$。"},
                    {11, "11. 求 $\\lim_{x→0}\\frac{\\sin x}{x}$ 与 $\\max_{i}a_{i}$，$sgnx$。"},
                    {12, "12. 三角形面积 $S_{\\text{三角形}}=\\frac{1}{2}ah$，$\\text{若}x>0$，则 $\\sqrt{x}$ 有意义。"}}});
  // Double-struck letters arrive here as characters of their own, so question 13 keeps "ℝ" as it
  // is where the pandoc file gives \mathbb{R}. An expected line must follow the characters in the
  // file, not how the formula looks.
  cases.push_back({"structures-odt-libreoffice.docx",
                   {{6, "6. 已知 $\\overrightarrow{AB}⋅\\overrightarrow{AC}=0$，$\\vec{a}=\\left(1,2\\right)$，求 $\\vec{a}$。"},
                    {7, "7. 样本平均数 $\\bar{x}$，回归方程 $\\hat{y}=\\hat{b}x+\\hat{a}$，复数 $z$ 的共轭为 $\\bar{z}$。"},
                    {8, "8. 弧 $\\widehat{AB}$ 的长，$\\dot{x}$ 与 $\\ddot{x}$ 分别为速度与加速度，$\\tilde{x}$ 为近似值，$w$ 为下界。"},
                    {13, "13. 设 $x∈ℝ$，$n∈ℕ$，$ℤ$ 为整数集，$dx$ 为微元。"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_docx_file(fixtures / c.name);
    ASSERT_TRUE(bytes) << bytes.error();
    auto doc = read_docx(*bytes);
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> have;
    // Works on views into the extracted text, which doc keeps alive through the loop. When no line
    // feed is left, substr with npos takes the rest as the last line; as the text has no trailing
    // line feed, no empty line is added at the end.
    for (std::string_view rest = doc->extract.text; !rest.empty();) {
      const auto nl = rest.find('\n');
      have.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // Has to stop the test on a mismatch: the next line indexes by question number, which would
    // run past the end if lines were missing, or compare the wrong questions if a paragraph had
    // been split or joined.
    ASSERT_EQ(have.size(), pandoc.size()) << doc->extract.text;
    for (const auto& [number, line] : c.lines) EXPECT_EQ(have[number - 1], line) << "line " << number;
  }
}

// The same document saved again by an office suite, whose formula parts are
// written otherwise (the properties in another order, run properties of the
// text inside the math runs). That suite itself names ")" as the end of
// every delimiter, drops "#" and turns "&" into "∧", and "⌊x⌋" into two
// runs without their closing character: the reader keeps what the document
// names (its percent sign marked as normal text).
TEST(WordRead, FormulasSavedAgainByAnOfficeSuite) {
  auto bytes = read_docx_file(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/word/formulas-libreoffice.docx");
  ASSERT_TRUE(bytes) << bytes.error();
  auto doc = read_docx(*bytes);
  ASSERT_TRUE(doc) << doc.error();
  // The set {0,1} keeps both braces while the intervals lose their closing bracket. Its braces are
  // characters of the math text, written "\{", whereas a delimiter would show as "\left\{" and
  // depend on the end character the document names.
  EXPECT_EQ(doc->extract.text,
            "1. 解不等式 $\\left|x−1\\right)<2$。\n"
            "2. 函数 $f$ 在闭区间 $\\left[0,1\\right)$ 上连续，集合 $\\{0,1\\}$ 有两个元素。\n"
            "3. 命中率为 $50\\text{\\%}$，记 $A$ 为集合 $A$ 的元素个数，$p∧q$ 表示两者同时成立。\n"
            "4. 范数 $\\left\\|v\\right)$，取整 $⌊x$，内积 $\\left\\langle a|b\\right)$，区间 $\\left(a,b\\right)$，"
            "代入 $\\left.\\frac{1}{x}\\right)_{x=1}$。");
}

// Sub-questions on lines of their own within one paragraph, and notes at the
// foot of the page or the end of the document: python-docx writes the
// breaks, pandoc the breaks and the footnotes (tests/fixtures/word/notes.md;
// the fixture, and the same source written again by the pandoc here).
TEST(WordRead, LineBreaksAndNotesKeepTheirText) {
  TempDir dir;
  // Covers the ways a break gets into a paragraph: add_break, a "\n" in the text of a run, which
  // python-docx turns into a break, and a page break, which is a w:br as well. The page break ends
  // its paragraph and the next paragraph holds nothing but a break; neither may leave an empty
  // line. Inside the table cell the break has to become a blank. The script starts at the left
  // margin because Python counts indentation.
  static constexpr const char* kScript = R"PY(
import sys
from docx import Document
from docx.enum.text import WD_BREAK
d = Document()
p = d.add_paragraph("1. 已知 f(x)=2x，求：")
p.add_run().add_break()
p.add_run("（1）f(1)；\n（2）f(2)。")
p.add_run().add_break(WD_BREAK.PAGE)
d.add_paragraph().add_run().add_break()
c = d.add_table(rows=1, cols=2).cell(0, 0).paragraphs[0]
c.add_run("甲")
c.add_run().add_break()
c.add_run("乙")
d.save(sys.argv[1])
)PY";
  auto made = testing::run_process("/usr/bin/python3", {"-c", kScript, (dir / "breaks.docx").string()},
                                   testing::inherited_env(), "/");
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path fixtures = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/word";
  made = testing::run_process("/usr/bin/pandoc", {(fixtures / "notes.md").string(), "-o", (dir / "notes.docx").string()},
                              testing::inherited_env(), "/");
  ASSERT_EQ(made.status, 0) << made.err;
  // A note is read in full before the document and inserted as finished source, which is why its
  // formula $±1$ keeps its dollar signs instead of having them escaped a second time. Line feeds
  // within a note are turned into blanks, so the sentence around it stays on one line.
  const std::string notes =
      "1. 已知函数 $f\\left(x\\right)=2x$，求：\n"
      "（1）$f\\left(1\\right)$；\n"
      "（2）$f\\left(2\\right)$。\n"
      "2. 据统计（注：数据来自 2023 年，误差 $±1$。），某班有 40 人，其中女生占一半（注：见第 3 页 的表格。）。";
  // The first text ends in a blank that matters: the second cell of the table is empty, and the
  // separator is written before it all the same. The stored and the newly made notes document
  // share one expectation.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "breaks.docx", "1. 已知 f(x)=2x，求：\n（1）f(1)；\n（2）f(2)。\n甲 乙 | "},
      {dir / "notes.docx", notes},
      {fixtures / "notes.docx", notes},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path.filename().string());
    auto bytes = read_docx_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    auto doc = read_docx(*bytes);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->extract.text, text);
  }
}

TEST(WordLinearize, ReferencesResolveAndUnknownEntitiesAreSkippedWithAWarning) {
  // Must exist before the document is read, since it is during the read that the warnings are
  // logged.
  logging::sink::ScopedCapture capture;
  // Traced through: &amp; gives "&", which is then escaped as "\&"; &#x41; and &#66; give "A" and
  // "B"; &nbsp; is not predefined in XML and vanishes; &#0; names no character XML allows and
  // vanishes too. The text on both sides of a skipped reference stays, down to the final "z".
  EXPECT_EQ(linearized(p(t("a&amp;&#x41;&#66;&nbsp;&lt;b&gt;&quot;&apos;&#0;z"))), "a\\&AB<b>\"'z");
  const auto entries = capture.entries();
  // Guards the indexing below. The two entries come in document order, first the unknown entity
  // and then the bad number.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg,
            "[import word] 未识别的实体引用，已跳过（非 XML 预定义实体，docx 正文不应含内部 DTD 自定义实体）");
  EXPECT_EQ(entries[0].fields["entity"], "nbsp");
  EXPECT_TRUE(entries[1].msg.starts_with("[import word] 数字字符引用解析失败，已跳过：")) << entries[1].msg;
}

TEST(WordLinearize, MalformedXmlFailsWithItsPosition) {
  // The first paragraph is sound and the second closes its run before its text. The whole read
  // must fail, as returning "前半" would pass half a document off as complete.
  auto r = linearize_document(document(p(t("前半")) + "<w:p><w:r><w:t>后</w:r></w:p>"), {});
  ASSERT_FALSE(r);
  // The line is certain, because the body starts after the declaration's line feed. The column and
  // the parser's own description are left open by comparing only the beginning and the end of the
  // message.
  EXPECT_TRUE(r.error().text().starts_with("E-CMD-IMPORT-WORD_PARSE: word/document.xml 格式损坏（第 2 行第 ")) << r.error();
  EXPECT_TRUE(r.error().text().ends_with("），建议在 Word 中另存为后重试")) << r.error();
}

// The depth is far more than one call per level could bear. The formula writer gives nothing for
// such a formula, so only the two dollar signs remain after the "a", and the "x" at the bottom
// never shows.
TEST(WordLinearize, DeeplyNestedMathDoesNotExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<m:e>";
  deep += mr("x");
  for (int i = 0; i < 100000; ++i) deep += "</m:e>";
  EXPECT_EQ(linearized(p(t("a") + math(deep))), "a$$");
}

// Whole maps are compared, so an entry that should have been left out fails the test just as a
// missing one does.
TEST(WordRels, ImageRelationshipsByFileName) {
  const auto rels = parse_image_rels(kRels);
  EXPECT_EQ(rels, (RelationshipMap{{"rId5", "image1.png"}, {"rId7", "image2.jpeg"}, {"rId9", "fig_1.png"}}));
  // A fault keeps what was read before it.
  EXPECT_EQ(parse_image_rels(std::string(kRels.substr(0, kRels.find("<Relationship Id=\"rId6\""))) + "<Relationship Id="),
            (RelationshipMap{{"rId5", "image1.png"}}));
}

// The extra entries come after the fixed ones, so an index into the archive counts from those.
// With with_rels false the relationships part is missing entirely, which read_docx accepts and
// treats as having no pictures to name. The content-types entry is there for form; the reader asks
// for its parts by name.
std::string docx_with(std::string_view body, bool with_rels = true, testing::ZipEntries extra = {}) {
  testing::ZipEntries entries = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document(body)}};
  if (with_rels) entries.push_back({"word/_rels/document.xml.rels", std::string(kRels)});
  for (auto& e : extra) entries.push_back(std::move(e));
  return zip_bytes(entries);
}

TEST(WordRead, WholeDocumentWithMediaInByteOrder) {
  const std::string body = p(t("题") + R"(<w:r><a:blip r:embed="rId5"/></w:r>)");
  // The entries are stored out of order to show the sorting: "image10.png" comes before
  // "image2.png" because bytes are compared, "1" before "2". The file in the subfolder and the
  // bare folder entry are left out. The picture the text names, image1.png, is not in the archive
  // at all: the placeholder rests on the relationships and the media list on the entries, and
  // neither is checked against the other.
  const auto bytes = docx_with(body, true,
                               {{"word/media/image2.png", "P2"}, {"word/media/image10.png", "P10"},
                                {"word/media/sub/x.png", "X"}, {"word/media/", ""}});
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->extract.text, "题[图片: image1.png]");
  EXPECT_EQ(doc->media, (std::vector<std::string>{"image10.png", "image2.png"}));
  auto zip = zipfile::Reader::from_bytes(bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_zip_bytes(*zip, "word/media/image10.png"), "P10");
  // Names are matched with their case, and a missing entry is told apart from an empty one by
  // having no value.
  EXPECT_EQ(read_zip_bytes(*zip, "word/media/IMAGE10.png"), std::nullopt);

  auto without_rels = read_docx(docx_with(body, false));
  ASSERT_TRUE(without_rels);
  EXPECT_EQ(without_rels->extract.text, "题");

}

// A document part that is there but cannot be read is told as damaged, not
// as missing.
TEST(WordRead, AMissingDocumentPartIsToldFromADamagedOne) {
  // The stray bytes of the second case follow the closing tag and still count, because the
  // encoding is checked over the whole part before any parsing. The third document is sound in
  // itself, yet it is refused for its footnotes, since leaving them out would lose text without
  // notice. A relationships part with bad bytes is treated more mildly: it only leaves pictures
  // unnamed.
  const std::vector<std::pair<testing::ZipEntries, std::string>> cases = {
      {{{"word/other.xml", "<x/>"}}, "缺 word/document.xml（可能是加密或损坏文件），建议在 Word 中另存为后重试"},
      {{{"word/document.xml", document(p(t("题"))) + "\xFF\xFE"}},
       "word/document.xml 已损坏（含有不是 UTF-8 的字节），建议在 Word 中另存为后重试"},
      {{{"word/document.xml", document(p(t("题")))}, {"word/footnotes.xml", "<w:footnotes>\xC0</w:footnotes>"}},
       "word/footnotes.xml 已损坏（含有不是 UTF-8 的字节），建议在 Word 中另存为后重试"},
  };
  for (const auto& [entries, message] : cases) {
    auto r = read_docx(zip_bytes(entries));
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), "E-CMD-IMPORT-WORD_PARSE: " + message);
  }
}

TEST(WordBounds, ContainersOverALimitAreRefused) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    // A function instead of the bytes, so that each archive is built in its own turn of the loop
    // and released before the next one.
    std::function<std::string()> make;
    std::string message;  // empty: passes
  };
  // Each archive is made to break one limit while staying within the others, so that the message
  // shows which check refused it. Keep this in mind when a size or a limit changes.
  const std::vector<Case> cases = {
      {"10,000 entries", [] {
         testing::ZipEntries e;
         for (int i = 0; i < 10000; ++i) e.push_back({std::to_string(i), ""});
         return zip_bytes(e);
       }, ""},
      {"10,001 entries", [] {
         testing::ZipEntries e;
         for (int i = 0; i < 10001; ++i) e.push_back({std::to_string(i), ""});
         return zip_bytes(e);
       }, "E-CMD-IMPORT-WORD_PARSE: docx 内 zip entry 数 10001 超上限 10000，出于安全考虑拒绝解析（zip bomb 防护）"},
      {"ratio 102", [] {
         // 100 KiB of noise declaring 10 MiB (a lie the check never gets to inflate).
         auto b = zip_bytes({{"n", noise(100 * 1024 - 70)}});
         // 10 MiB is 10485760 bytes; divided by roughly 102400 stored bytes this gives 102, just
         // over the allowed 100. The declared size stays below the 20 MiB allowed for one entry,
         // so only the ratio can refuse it.
         patch_declared_size(b, 0, 10 * kMiB);
         return b;
       }, "E-CMD-IMPORT-WORD_PARSE: docx entry `n` 压缩比 102:1 > 上限 100:1（疑似 zip bomb），出于安全考虑拒绝解析"},
      {"declared 20 MiB + 1", [] {
         auto b = zip_bytes({{"big", noise(300 * 1024)}});
         // The 300 KiB of noise hardly compress, so the declared ratio is about 68 and passes. The
         // message says 20 MiB against a limit of 20 MiB because sizes are cut down to whole MiB,
         // which hides the one byte over.
         patch_declared_size(b, 0, 20 * kMiB + 1);
         return b;
       }, "E-CMD-IMPORT-WORD_PARSE: docx entry `big` CD 声明未压缩 20 MiB > 单 entry 上限 20 MiB，出于安全考虑拒绝解析（zip bomb 防护）"},
      {"declared total over 100 MiB", [] {
         testing::ZipEntries e;
         for (int i = 0; i < 6; ++i) e.push_back({"n" + std::to_string(i), noise(220 * 1024, 7 + i)});
         auto b = zip_bytes(e);
         // 20 MiB is exactly what one entry may declare, and over 220 KiB of noise it makes a
         // ratio of about 93, so every entry passes by itself. Only their sum of 120 MiB is too
         // much.
         for (std::size_t i = 0; i < 6; ++i) patch_declared_size(b, i, 20 * kMiB);
         return b;
       }, "E-CMD-IMPORT-WORD_PARSE: docx 累计 CD 声明未压缩 120 MiB > 上限 100 MiB，出于安全考虑拒绝解析（zip bomb 防护）"},
      {"declares 1 MiB, inflates to 30 MiB", [] {
         auto b = zip_bytes({{"word/document.xml", std::string(30 * kMiB, 'a')}});
         // Thirty MiB of one letter shrink to some 30 KiB, so the declared 1 MiB gives a harmless
         // ratio of about 34. Nothing in the declared sizes shows the lie; it comes out only when
         // the entry is really inflated.
         patch_declared_size(b, 0, kMiB);
         return b;
       }, "E-CMD-IMPORT-WORD_PARSE: docx entry `word/document.xml` 实际解压超过 CD 声明 1 MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝解析"},
      {"empty entries skip the ratio", [] { return zip_bytes({{"empty", ""}}); }, ""},
      {"not an archive", [] { return std::string("PK\x03\x04 and then nothing", 22); },
       "E-CMD-IMPORT-WORD_PARSE: 不是有效的 .docx（zip 打开失败）：Not a zip archive，建议在 Word 中另存为后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    auto r = check_docx_zip_bounds(bytes);
    // An archive that wrongly passes has no error to read, so the word "passed" is compared
    // instead and shows in the failure output.
    if (c.message.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r ? std::string("passed") : r.error().text(), c.message);
  }
}

TEST(WordFile, SizeLimitAndLeadingBytesBeforeAnythingIsParsed) {
  TempDir dir;
  const std::string mismatch =
      "E-CMD-IMPORT-WORD_PARSE: .docx 文件里装的不是 Word 文档：文件可能已损坏，或是别的文件改成了 .docx 的名字；"
      "若是旧版 .doc 文件，请在 Word 中另存为 .docx 后重试";
  // Sparse files: exactly 50 MiB reaches the leading-bytes check, one byte more does not.
  for (const auto& [size, message] : std::vector<std::pair<std::uintmax_t, std::string>>{
           {52428800, mismatch},
           {52428801, "E-CMD-IMPORT-WORD_PARSE: docx 文件体量超上限（50 MiB > 上限 50 MiB），出于安全考虑拒绝解析"}}) {
    const auto path = dir / "big.docx";
    { std::ofstream(path).close(); }
    // Growing the file fills it with zero bytes. At 52428800 bytes (50 × 1024 × 1024) it is within
    // the limit and then fails for its missing ZIP signature; one byte more is refused for its
    // size before the content matters. Reopening the same path empties it first, so the second
    // size starts afresh.
    fs::resize_file(path, size);
    auto r = read_docx_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  test_support::write_bytes(dir / "pdf.docx", "%PDF-1.7\n...");
  // Two of the four bytes of a ZIP signature: a file shorter than the signature must be refused
  // like any other wrong content.
  test_support::write_bytes(dir / "short.docx", "PK");
  for (const char* name : {"pdf.docx", "short.docx"}) {
    auto r = read_docx_file(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), mismatch);
  }
  // Fails at the metadata step, before any read, so the message differs from that of a file which
  // exists but cannot be read. The number 2 is the system's code for a missing file.
  auto missing = read_docx_file(dir / "none.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "E-CMD-IMPORT-WORD_PARSE: 读 " + (dir / "none.docx").string() +
                                 " 元数据失败：No such file or directory（系统错误 2）");
  const auto good = docx_with(p(t("x")));
  test_support::write_bytes(dir / "ok.docx", good);
  // The bytes come back unchanged. This step looks only at the size and the leading bytes; whether
  // the archive can be opened is left to read_docx.
  EXPECT_EQ(read_docx_file(dir / "ok.docx"), good);
}

// What Word-compatible writers produce: python-docx makes the document.
TEST(WordRead, DocumentMadeByPythonDocx) {
  TempDir dir;
  const auto path = dir / "made.docx";
  // The fourth cell is left empty and the third gets two paragraphs, which gives the row "CD | ":
  // paragraphs of a cell run together, and the separator stays before the empty cell. The
  // paragraph of three blanks must leave no line.
  static constexpr const char* kScript = R"PY(
import base64, io, sys
from docx import Document
png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
d = Document()
d.add_paragraph("1. 已知函数 f(x) = x & y，求 <值>。")
d.add_paragraph("某商品先提价 20%，再降价 20%，则售价为 ______ 元，比原价 $100 少 #4。")
p = d.add_paragraph("  带空格  ")
p.add_run("\t尾")
d.add_paragraph("   ")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "A. 甲"
t.cell(0, 1).text = "B. 乙"
t.cell(1, 0).paragraphs[0].add_run("C")
t.cell(1, 0).add_paragraph("D")
d.add_picture(io.BytesIO(png))
d.save(sys.argv[1])
)PY";
  auto made = testing::run_process("/usr/bin/python3", {"-c", kScript, path.string()}, testing::inherited_env(), "/");
  ASSERT_EQ(made.status, 0) << made.err;
  auto bytes = read_docx_file(path);
  ASSERT_TRUE(bytes) << bytes.error();
  auto doc = read_docx(*bytes);
  ASSERT_TRUE(doc) << doc.error();
  // There are three blanks before "尾": two typed at the end of the first run and one for the tab,
  // which python-docx writes as an element of its own. Leading blanks are kept as well. Characters
  // TeX would act on are escaped one by one, so the six underscores become six "\_", while "<" and
  // ">" stay.
  EXPECT_EQ(doc->extract.text,
            "1. 已知函数 f(x) = x \\& y，求 <值>。\n"
            "某商品先提价 20\\%，再降价 20\\%，则售价为 \\_\\_\\_\\_\\_\\_ 元，比原价 \\$100 少 \\#4。\n"
            "  带空格   尾\nA. 甲 | B. 乙\nCD | \n[图片: image1.png]");
  EXPECT_EQ(doc->media, std::vector<std::string>{"image1.png"});
}

}  // namespace
}  // namespace lorvix::import::word
