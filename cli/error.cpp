// The words of the subcommands' argument and settings failures.
#include "cli/error.hpp"

#include <fmt/format.h>

#include "cli/cmd_serve.hpp"

namespace lorvix::cli {

// Builds the line a subcommand prints for a failure: kind picks the sentence and detail fills its
// variable place, except for no_library, whose sentence is fixed. For example, missing_value with
// detail --lib gives "--lib 缺少值".
std::string Error::text() const {
  switch (kind) {
    case Kind::no_library: return "未指定题库路径：传 --lib <路径>，或先 `lorvix config set default_lib <路径>`";
    case Kind::missing_value: return fmt::format("{} 缺少值", detail);
    case Kind::unknown_option: return fmt::format("未知参数：{}", detail);
    case Kind::no_such_path: return fmt::format("路径不存在：{}", detail);
    case Kind::index: return fmt::format("打开索引失败：{}", detail);
    case Kind::invalid_port: return fmt::format("无效端口：{}", detail);
    case Kind::unconfirmed_bind:
      return fmt::format("绑定非回环地址 {} 需要 --confirm {}（局域网/公网暴露有风险，需显式确认）", detail,
                         cmd_serve::kConfirmPhrase);
    case Kind::config_dir: return fmt::format("创建配置目录失败：{}", detail);
    case Kind::config_text: return fmt::format("序列化配置失败：{}", detail);
    case Kind::config_write: return fmt::format("写入配置文件失败：{}", detail);
  }
  // Reached only if kind holds a number outside the enumerators, since each of them returns above.
  return detail;
}

}  // namespace lorvix::cli
