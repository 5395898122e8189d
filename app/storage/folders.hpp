// The folder tree of a library: the records of folders.json, its reader and
// writer (exact bytes), and the operations on the tree in memory.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/os/file_lock.hpp"
#include "app/storage/library_error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::folders {

struct FolderNode {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> items;  // question ids, in the order they were added
  std::vector<FolderNode> children;

  bool operator==(const FolderNode&) const = default;
};

struct FolderTree {
  std::string schema = "0.2";
  std::string modification_time;
  std::vector<FolderNode> folders;

  bool operator==(const FolderTree&) const = default;
};

using Nodes = std::vector<FolderNode>;

// Deepest folder level that may be written: every folder adds two levels of
// JSON nesting (its object and its arrays), and the reader accepts 127.
inline constexpr std::size_t kMaxDepth = 62;

void to_json(nlohmann::ordered_json& j, const FolderNode& node);
void to_json(nlohmann::ordered_json& j, const FolderTree& tree);
// Strict readers with the defaults of missing optional keys.
json_strict::ReadResult<> read_value(const json_strict::Value& v, FolderNode& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, FolderTree& out);

std::string_view default_schema();
// Current UTC time, "%Y-%m-%dT%H:%M:%SZ".
std::string now_rfc3339();

// One turn at a library's folder tree. Every writer of folders.json (the
// folder commands, the pack import's merge, the scan's derivation from
// chapters) reads the file, changes the tree, writes it and brings the
// index's folder_members in line within one turn, and the scan mirrors the
// file into folder_members within one: a writer never puts back a tree it
// read before another's change, nor the members of one. A mutex per library
// orders this process's threads; the lock file .index/folders.lock orders
// other processes (a `lorvix import` beside the window) where the disk can
// lock files (where it cannot, or is read-only, the mutex alone is the turn).
// Taken after SearchState when both are needed, and before any index write.
class TreeTurn {
 public:
  // Waits for the turn of the library at `root`.
  static library::LibResult<TreeTurn> take(const std::filesystem::path& root);

 private:
  TreeTurn() = default;

  std::shared_ptr<std::mutex> library_;  // this library's mutex, kept while held
  std::unique_lock<std::mutex> held_;
  std::optional<os::FileLock> across_;  // none where the disk cannot lock
};

bool folders_file_exists(const std::filesystem::path& root);
// A missing file reads as a fresh empty tree; nothing is written.
library::LibResult<FolderTree> read_folders(const std::filesystem::path& root);
// Parses the text of a folders.json.
json_strict::ReadResult<FolderTree> parse_folders(std::string_view text);
// Stamps `tree` with the current time and writes it atomically. A tree deeper
// than kMaxDepth is refused: the file could not be read back.
library::LibResult<> write_folders(const std::filesystem::path& root, FolderTree& tree);
// The exact bytes of folders.json for `tree` (pretty JSON and a line feed).
library::LibResult<std::string> render_folders(const FolderTree& tree);

// Searches walk depth-first in pre-order; the first match wins.
const FolderNode* find_folder(const Nodes& nodes, std::string_view id);
FolderNode* find_folder_mut(Nodes& nodes, std::string_view id);
bool is_descendant(const Nodes& nodes, std::string_view ancestor, std::string_view candidate);
std::vector<std::string> subtree_ids(const FolderNode& node);
std::optional<FolderNode> remove_node(Nodes& nodes, std::string_view id);
library::LibResult<> add_question_to_folder(Nodes& nodes, std::string_view folder_id, std::string_view qid);
void remove_qid_everywhere(Nodes& nodes, std::string_view qid);
// Follows `path` (at least one name) from `nodes` down, creating missing
// folders; fails when that would create a folder deeper than kMaxDepth levels
// (counted from `nodes`, which callers pass as the top level).
library::LibResult<FolderNode*> find_or_create_path(Nodes& nodes, const std::vector<std::string>& path);

// Level of the folder with `id` (1 for a top-level folder), none when absent.
std::optional<std::size_t> depth_of(const Nodes& nodes, std::string_view id);
// Levels a subtree spans (1 for a folder without children).
std::size_t subtree_height(const FolderNode& node);
// Levels of the deepest folder of a list (0 for none).
std::size_t tree_depth(const Nodes& nodes);
// Checks that `node` with its subtree fits below a parent at `parent_level`
// (0 for the top level); the folder commands call it before creating or moving.
library::LibResult<> check_depth(std::size_t parent_level, const FolderNode& node);

}  // namespace lorvix::folders
