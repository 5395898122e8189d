// The six tools an outside agent may call on the one library a server is
// bound to: their catalogue (names, Chinese descriptions, input schemas) and
// the dispatcher that carries a call out. The MCP handler and the REST
// router both call `dispatch`, always on a blocking-pool thread: it opens
// its own index connection per call, unless the caller keeps connections
// for the read tools between calls (`HeldIndex`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/held_pool.hpp"
#include "app/index/index.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp {

// `resources/exam-zh` of the application's resource folder, looked up once
// per process; none (with a warning on stderr) when it cannot be resolved.
std::optional<std::filesystem::path> exam_zh_resources_dir_standalone();
std::optional<std::filesystem::path> compute_exam_zh_resources_dir_standalone();

}  // namespace lorvix::mcp

namespace lorvix::mcp::tools {

struct Tool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // always an object; keys serialise sorted
};

// The six tools in catalogue order; a fresh list on every call.
std::vector<Tool> list();

// An object value unchanged; anything else an empty object.
nlohmann::json schema_obj(nlohmann::json value);

// Hard cap and default of the search limit; subjects visited without one.
inline constexpr std::uint64_t kSearchCap = 100;
inline constexpr std::uint64_t kSearchDefault = 20;
inline constexpr std::size_t kSearchSubjects = 50;

// A tool's JSON result, or a failure with its code ("E-MCP-ARGS: …",
// "E-MCP-IO: …", "E-MCP-NOTFOUND: …", "[E_CMD_…] …", "E-CMD-IMPORT-LINT: …"
// as text). None when `name` is not one of the six (names
// are compared exactly). Absent arguments read as an empty object.
using Outcome = Result<nlohmann::json, CodedError>;

// Index connections to one library kept for `search` and `get_question`
// between calls. Each read sees what other connections and processes
// committed before it began (write-ahead log, no transaction left open); a
// connection whose file was deleted or replaced, as a rebuild does, is
// closed and a new one opened.
class HeldIndex {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  explicit HeldIndex(std::filesystem::path root) : root_(std::move(root)) {}
  Result<HeldPool<index::Index>::Lease, index::Error> take();
  // An idle connection, or none: never opens one.
  std::optional<HeldPool<index::Index>::Lease> take_idle();
  std::size_t idle() const { return pool_.idle(); }

 private:
  const std::filesystem::path root_;
  HeldPool<index::Index> pool_{kMaxIdle};
};

std::optional<Outcome> dispatch(const std::filesystem::path& root, std::string_view name,
                                const nlohmann::json* arguments, HeldIndex* held = nullptr);

// `get_question` on an idle held connection without waiting for a lock,
// for a caller that must not block: none when no connection is idle or the
// index is locked (make the call where it may block then).
std::optional<Outcome> get_question_now(const nlohmann::json& arguments, HeldIndex& held);

Outcome search(const std::filesystem::path& root, const nlohmann::json& arguments, HeldIndex* held = nullptr);
// Renders a plan to LaTeX source; writes nothing.
Outcome compose_draft(const std::filesystem::path& root, const nlohmann::json& arguments);
// Commits a new question; never replaces one.
Outcome create_question(const std::filesystem::path& root, const nlohmann::json& arguments);

// Reads an argument record; a failure is "E-MCP-ARGS: <tool> 参数解析失败：…".
template <class T>
Result<T, CodedError> read_args(const nlohmann::json& arguments, std::string_view tool) {
  T out{};
  auto read = read_value(json_strict::Value(arguments), out);
  if (!read) return fail(CodedError::colon("E-MCP-ARGS", std::string(tool) + " 参数解析失败：" + read.error().text()));
  return out;
}

// A result record as a JSON value, or "E-MCP-IO: 序列化结果失败：…".
template <class T>
Outcome to_json(const T& value) {
  try {
    return nlohmann::json(value);
  } catch (const std::exception& e) {
    return fail(CodedError::colon("E-MCP-IO", std::string("序列化结果失败：") + e.what()));
  }
}

}  // namespace lorvix::mcp::tools
