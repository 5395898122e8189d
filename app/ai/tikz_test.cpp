// The TikZ reply checker and the Typst reply checks.
#include "app/ai/tikz.hpp"

#include <gtest/gtest.h>

#include "app/ai/typst_figure.hpp"

namespace lorvix::ai::tikz {
namespace {

const std::string kPicture = "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}";

// Going through dump() escapes the backslashes of the TeX code, so the reply is valid JSON
// whatever the code holds.
std::string reply_with(std::string_view code) { return nlohmann::json{{"tikz", code}}.dump(); }

TEST(TikzCheck, AcceptedReplies) {
  // In order: the bare object, a labelled fence with prose around it, an unlabelled fence closed
  // right behind the object, prose without a fence plus blanks inside the value, and a null
  // explanation beside an unknown key.
  const std::string cases[] = {
      reply_with(kPicture),
      "好的：\n```json\n" + reply_with(kPicture) + "\n```\n以上。",
      "```\n" + reply_with(kPicture) + "```",
      "前言 " + reply_with("\n  " + kPicture + " \n") + " 结语",
      R"({"tikz": ")" + std::string("\\\\begin{tikzpicture}x\\\\end{tikzpicture}") + R"(", "explanation": null, "x": 1})",
  };
  for (const auto& text : cases) {
    auto r = parse_tikz_response(text);
    ASSERT_TRUE(r) << text << " → " << r.error();
    EXPECT_TRUE(r->tikz.starts_with("\\begin{tikzpicture}")) << r->tikz;
    EXPECT_TRUE(r->tikz.ends_with("\\end{tikzpicture}")) << r->tikz;
  }
  // The cut runs to the last closing brace, so the nested object stays whole.
  EXPECT_EQ(*extract_json_object("  x {\"a\":{}} y "), "{\"a\":{}}");
}

TEST(TikzCheck, RefusedReplies) {
  const std::string begin = "\\begin{tikzpicture}", end = "\\end{tikzpicture}";
  // The markers take 19 and 17 characters, which leaves 11964 for the filler; the extra "y" in the
  // case below makes 12001, one over the limit.
  const std::string filler(12000 - begin.size() - end.size(), 'x');
  // Braces in the prose are a refusal too: the span then starts at the first of them, and what
  // follows is no JSON key.
  const std::pair<std::string, std::string> cases[] = {
      {"```json\n{\"tikz\": \"x\"}", "TikZ JSON 代码块未闭合"},
      {"没有对象", "TikZ 响应缺少 JSON 对象"},
      {"{ 只有开头", "TikZ 响应缺少 JSON 结束符"},
      {"} 然后 {", "TikZ JSON 对象为空"},
      {"先说 {一句} 再给 " + reply_with(kPicture), "TikZ 响应不是合法 JSON：key must be a string"},
      {R"({"explanation": "x"})", "TikZ 响应不是合法 JSON：missing field `tikz`"},
      {R"({"tikz": 5})", "TikZ 响应不是合法 JSON：invalid type: integer `5`, expected a string"},
      {R"({"tikz": "a", "tikz": "b"})", "TikZ 响应不是合法 JSON：duplicate field `tikz`"},
      {reply_with(begin + filler + "y" + end), "TikZ 代码超过 12000 个字符上限"},
      {reply_with(kPicture + kPicture), "TikZ 必须且只能包含一个 tikzpicture 环境"},
      {reply_with("\\documentclass{article}\\begin{document}" + kPicture + "\\end{document}"),
       "TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"},
      {reply_with(begin + end), "TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"},
      {reply_with(kPicture + " % 注释"), "TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_tikz_response(text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    // Compared as a prefix, because the strict reader's messages go on with a position.
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }
  // Exactly the limit, counted in characters, not bytes.
  const std::string wide = begin + std::string((12000 - begin.size() - end.size()) / 1, 'x') + end;
  EXPECT_TRUE(parse_tikz_response(reply_with(wide)));
  // Each of these characters takes three bytes in UTF-8, so the picture has 12000 characters but
  // 35928 bytes; a limit on bytes would refuse it.
  std::string chinese = begin;
  for (std::size_t i = 0; i < 12000 - begin.size() - end.size(); ++i) chinese += "图";
  EXPECT_TRUE(parse_tikz_response(reply_with(chinese + end)));
}

// An accepted reply comes back trimmed, without the blanks and the line break around the code.
TEST(TypstCheck, RepliesAndTheSafetyCheck) {
  using typst_figure::check_typst_reply;
  EXPECT_EQ(*check_typst_reply(R"(```json
{"typst": "  #rect(width: 1cm)\n "}
```)"),
            "#rect(width: 1cm)");
  // The first message speaks of TikZ because both checkers share extract_json_object and pass its
  // error on unchanged.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"没有对象", "TikZ 响应缺少 JSON 对象"},
      {R"({"typst": null})", "Typst 绘图响应不是合法 JSON：invalid type: null, expected a string"},
      {R"({"code": "x"})", "Typst 绘图响应不是合法 JSON：missing field `typst`"},
      {R"({"typst": " \n\t"})", "typst 字段不能为空"},
      {R"j({"typst": "#read(\"/etc/passwd\")"})j", "Typst 绘图代码未过安全校验：lrqtypst 直通块含禁止的文件/系统访问："},
      {R"j({"typst": "#import \"@preview/cetz:0.2.2\""})j", "Typst 绘图代码未过安全校验：lrqtypst 直通块含禁止的文件/系统访问："},
  };
  for (auto [text, expected] : refused) {
    auto r = check_typst_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }
  EXPECT_EQ(typst_figure::render_fragment("#box()"), "\\begin{lrqtypst}\n#box()\n\\end{lrqtypst}");
}

}  // namespace
}  // namespace lorvix::ai::tikz
