// Library commands through their replies: entries per path, error forms.
#include "app/storage/library_cmds.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/storage/test_support.hpp"

namespace lorvix::commands::library_cmds {
namespace {

using storage_test::TempDir;

TEST(LibraryCommands, ListKeepsOrderAndReportsPerPath) {
  TempDir dir;
  auto made = create_library(dir.path().string(), "Math", "数学", "高中", false);
  ASSERT_TRUE(made) << made.error().to_string();
  const std::string good = made->path;
  const std::string missing = (dir / "gone").string();
  EXPECT_TRUE(list_libraries({}).empty());
  auto list = list_libraries({good, missing});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, good);
  EXPECT_EQ(list[0].meta, made->meta);
  EXPECT_FALSE(list[0].error);
  EXPECT_EQ(nlohmann::ordered_json(list[1]).dump(),
            R"({"path":")" + missing + R"(","meta":null,"error":"目录不存在：)" + missing + R"("})");
}

TEST(LibraryCommands, ReadAndUpdate) {
  TempDir dir;
  auto no_marker = read_library(dir.path().string());
  ASSERT_FALSE(no_marker);
  const auto* cmd = no_marker.error().as<error::Command>();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->code, "E-CMD-IO");
  EXPECT_EQ(cmd->message_key, "errors.cmd.io");
  EXPECT_EQ(cmd->detail, "不是题库目录（缺 .lorvixlib）：" + dir.path().string());

  auto made = create_library(dir.path().string(), "Math", "数学", "高中", false);
  ASSERT_TRUE(made);
  const std::string path = made->path;
  auto updated = update_library_meta(path, "  ", std::nullopt, "初中");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "Math");
  EXPECT_EQ(updated->stage, "初中");
  EXPECT_EQ(*read_library(path), *updated);
  auto forced_refusal = create_library(dir.path().string(), "Math", "数学", "高中", true);
  ASSERT_FALSE(forced_refusal);
  EXPECT_EQ(forced_refusal.error().code(), "E-CMD-IO");
}

TEST(LibraryCommands, DispatchedByNameWithCamelCaseArguments) {
  TempDir dir;
  StateRegistry states;
  AppHandle app{states, std::make_shared<NullEventSink>()};
  Registry registry;
  register_storage_commands(registry);
  using nlohmann::json;
  auto made = registry.invoke("create_library",
                              json{{"location", dir.path().string()}, {"name", "代数"}, {"subject", "数学"},
                                   {"stage", "高中"}, {"force", false}},
                              app);
  ASSERT_TRUE(made);
  const std::string path = (*made)["path"];
  auto updated = registry.invoke("update_library_meta", json{{"path", path}, {"name", nullptr}, {"stage", "初中"}}, app);
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["name"], "代数");
  EXPECT_EQ((*updated)["stage"], "初中");
  auto listed = registry.invoke("list_libraries", json{{"paths", {path}}}, app);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["meta"]["uuid"], (*made)["meta"]["uuid"]);
  auto missing = registry.invoke("read_library", json::object(), app);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text());
  auto refused = registry.invoke("read_library", json{{"path", (dir / "none").string()}}, app);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().app_error());
  EXPECT_EQ(refused.error().app_error()->code(), "E-CMD-IO");
}

}  // namespace
}  // namespace lorvix::commands::library_cmds
