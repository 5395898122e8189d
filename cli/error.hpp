// The failure of a subcommand's arguments or settings: what was wrong and
// the value it was about. Its text is the line the subcommand prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::cli {

struct Error : KindAndWords<Error> {
  enum class Kind : std::uint8_t {
    no_library,        // neither --lib nor default_lib
    missing_value,     // "<flag> 缺少值"
    unknown_option,    // "未知参数：<option>"
    no_such_path,      // "路径不存在：<path>"
    index,             // "打开索引失败：<cause>"
    invalid_port,      // "无效端口：<text>"
    unconfirmed_bind,  // a non-loopback bind without the confirmation; detail: the bind
    config_dir,        // "创建配置目录失败：<cause>"
    config_text,       // "序列化配置失败：<cause>"
    config_write,      // "写入配置文件失败：<cause>"
  };
  Kind kind = Kind::no_library;
  std::string detail;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T = void>
using CliResult = Result<T, Error>;

}  // namespace lorvix::cli
