// The two commands as the interface calls them, through the command table:
// export failures reach it as E-CMD-IO with the whole text; the card image
// goes through a scripted save dialog (cancel, a path, a refused location).
#include "app/handout/export_cmds.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "app/command_table/all.hpp"
#include "app/storage/library.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/pack_library.hpp"

namespace lorvix::export_cmds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::TempDir;

// Answers each dialog with the next scripted choice and remembers what it was asked.
class ScriptedDialog : public dialog::SaveDialog {
 public:
  // An empty optional stands for a cancel, a failed result for a refused place. Calling front() on
  // an empty deque is undefined, so a test must queue one answer for each dialog it expects.
  std::deque<std::optional<Result<std::filesystem::path>>> answers;
  // Requests in call order; an empty list shows that no dialog was opened.
  std::vector<dialog::SaveFileRequest> asked;

  std::optional<Result<std::filesystem::path>> save_file(const dialog::SaveFileRequest& request) override {
    asked.push_back(request);
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

// Calls go through the registry with JSON arguments, so parameter names, conversions and error
// payloads are tested along with the functions.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_all_commands(registry);
    // Managed under the base type, which is the type the command takes; the fixture keeps its own
    // pointer to script the dialog and read its requests.
    states.manage<dialog::SaveDialog>(dialogs);
  }
  Result<json, commands::Failure> call(std::string_view name, json args) {
    commands::AppHandle app{states, nullptr};
    auto r = registry.invoke(name, commands::Payload{std::move(args)}, app);
    if (!r) return fail(std::move(r).error());
    return json(*r);
  }

  TempDir dir;
  commands::Registry registry;
  commands::StateRegistry states;
  std::shared_ptr<ScriptedDialog> dialogs = std::make_shared<ScriptedDialog>();
};

const std::string kPngBase64 = "iVBORw0KGgoAAAAN";  // the signature and four more bytes

TEST_F(ExportCommands, ExportFailuresArriveAsCommandIoWithTheWholeText) {
  fs::create_directories(dir / "lib");
  // The library has to exist, or the export would fail on its meta before it looks at the ids.
  ASSERT_TRUE(library::create_library(dir / "lib", "库", "数学", "高中"));
  // An empty array selects nothing and fails. Leaving questionIds out, as in the second call
  // below, selects the whole bank.
  auto r = call("export_library", {{"library", (dir / "lib").string()}, {"questionIds", json::array()},
                                   {"outPath", (dir / "o.lrpack").string()}});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().app_error(), nullptr);
  EXPECT_EQ(r.error().payload(), json::parse(R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io",
      "context":null,"detail":"E-CMD-EXPORT: 没有可导出的题目"})"));

  testing::put_question(dir / "lib", "a");
  auto ok = call("export_library", {{"library", (dir / "lib").string()}, {"outPath", (dir / "o.lrpack").string()}});
  ASSERT_TRUE(ok) << ok.error().payload().dump();
  // Both sides are dumped from the same sorted JSON type, so key order does not matter here. The
  // reply has no key for left-out questions when there are none.
  EXPECT_EQ(ok->dump(), json::parse(fmt::format(R"({{"question_count":1,"out_path":{}}})",
                                                json((dir / "o.lrpack").string()).dump())).dump());
}

TEST_F(ExportCommands, CardImageCancelledChosenOrRefused) {
  const fs::path target = dir / "card.png";
  // The four answers are used up in this order by the four calls below.
  dialogs->answers.push_back(std::nullopt);
  dialogs->answers.push_back(Result<std::filesystem::path>(target));
  dialogs->answers.push_back(Result<std::filesystem::path>(fail("不是本地文件：sftp://host/x.png")));
  dialogs->answers.push_back(Result<std::filesystem::path>(dir / "missing" / "x.png"));
  const json args = {{"pngBase64", kPngBase64}, {"suggestedName", "第3题.png"}};

  auto cancelled = call("save_question_card_png", args);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(fs::exists(target));

  auto saved = call("save_question_card_png", args);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, json(target.string()));
  // The explicit length of 12 is needed: built from the bare literal, the string would end at the
  // first zero byte.
  EXPECT_EQ(read_bytes(target), std::string("\x89PNG\r\n\x1A\n\0\0\0\r", 12));

  auto refused = call("save_question_card_png", args);
  ASSERT_FALSE(refused);
  // This command's failures arrive as a bare JSON string, unlike the export's, which are objects
  // with a code.
  EXPECT_EQ(refused.error().payload(), json("不是本地文件：sftp://host/x.png"));

  // The folder "missing" is not created, so open fails with ENOENT, which is errno 2.
  auto unwritable = call("save_question_card_png", args);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().payload(),
            json("写入失败：" + (dir / "missing" / "x.png").string() + ": No such file or directory（系统错误 2）"));

  // Each call opened the dialog, the cancelled one included. All four send the same arguments, so
  // looking at the first request is enough.
  ASSERT_EQ(dialogs->asked.size(), 4u);
  const auto& asked = dialogs->asked.front();
  EXPECT_EQ(asked.file_name, "第3题.png");
  EXPECT_FALSE(asked.title);
  EXPECT_FALSE(asked.start_folder);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "PNG");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"png"});
}

TEST_F(ExportCommands, CardImageDataIsCheckedBeforeAnyDialog) {
  // The cases follow the order of the checks: empty, undecodable, wrong signature. In the data URL
  // the colon is the first byte outside the alphabet, after the four letters of "data", hence
  // offset 4. The line break is put in after eight characters, hence offset 8; strict decoding
  // does not skip it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "PNG 数据为空"},
      {"data:image/png;base64," + kPngBase64, "base64 解码失败：invalid byte 0x3A at offset 4"},
      {kPngBase64.substr(0, 8) + "\n" + kPngBase64.substr(8), "base64 解码失败：invalid byte 0x0A at offset 8"},
      {"/9j/4AAQSkZJRg==", "数据不是有效的 PNG"},  // a JPEG header
      {"iVBORw0KGg==", "数据不是有效的 PNG"},      // seven bytes of the signature
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(message);
    auto r = call("save_question_card_png", {{"pngBase64", data}, {"suggestedName", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), json(message));
  }
  EXPECT_TRUE(dialogs->asked.empty());
}

TEST(CardFileName, Cleaning) {
  // In the longest case the tab gives one "-" and the seven refused characters after "b" give
  // seven more. "COM0" is not a reserved name, so it stays. ".png" has an empty stem but letters
  // after the dot, so it is kept rather than replaced.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "question.png"},
      {"...", "question.png"},
      {"--- ", "question.png"},
      {"a/b:c?.png", "a-b-c-.png"},
      {"  第3题.png  ", "第3题.png"},
      {"report. . ", "report"},
      {"con.png", "con_.png"},
      {"LPT1", "LPT1_"},
      {"COM0.png", "COM0.png"},
      {".png", ".png"},
      {"a\tb\x7f|\"<>*\\.png", "a-b-------.png"},
      {"\u3000卷一\u3000", "卷一"},
      {"Ⅻ", "Ⅻ"},  // a number letter counts
  };
  for (auto [in, out] : cases) EXPECT_EQ(clean_card_file_name(in), out) << in;
}

}  // namespace
}  // namespace lorvix::export_cmds
