// folders.json: strict reading with defaults, byte-exact pretty writing, and
// the tree operations the folder commands, the scan and pack import share.
#include "app/storage/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/storage/library_file.hpp"
#include "app/storage/save.hpp"
#include "core/base/json_strict.hpp"
#include "core/ulid.hpp"

namespace lorvix::folders {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string depth_error() { return fmt::format("文件夹层级超过上限（最多 {} 层）", kMaxDepth); }

// Depth-first search in document order, shared by the const and the mutable lookup; the constness
// of the list carries through to the visitor. When an id occurs twice, the first folder met wins.
template <class NodeList, class Visit>
auto* find_in(NodeList& nodes, std::string_view id, Visit&& visit) {
  for (auto& node : nodes) {
    // This return fixes the deduced return type, so it has to stay ahead of the recursive call
    // below, which needs that type.
    if (node.id == id) return visit(node);
    if (auto* found = find_in(node.children, id, visit)) return found;
  }
  // Gives the null the visitor's pointer type. front() stands inside decltype and is never
  // evaluated, so an empty list is fine.
  return static_cast<decltype(visit(nodes.front()))>(nullptr);
}

bool contains_id(const Nodes& nodes, std::string_view id) { return find_folder(nodes, id) != nullptr; }

void collect_ids(const FolderNode& node, std::vector<std::string>& out) {
  out.push_back(node.id);
  for (const auto& child : node.children) collect_ids(child, out);
}

// `level` is the level of the folders in `nodes` themselves. depth_of starts at 1, so a top folder
// is at 1 and its child at 2.
std::optional<std::size_t> depth_in(const Nodes& nodes, std::string_view id, std::size_t level) {
  for (const auto& node : nodes) {
    if (node.id == id) return level;
    if (auto d = depth_in(node.children, id, level + 1)) return d;
  }
  return std::nullopt;
}

// The mutex of the library whose root folder is (device, inode): one per
// library and process, whatever path names it. Never dropped: a process
// opens few libraries.
std::shared_ptr<std::mutex> library_mutex(dev_t dev, ino_t ino) {
  // Covers only the map lookup; the caller locks the library's own mutex after this function has
  // returned.
  static std::mutex guard;
  static std::map<std::pair<dev_t, ino_t>, std::shared_ptr<std::mutex>> by_root;  // guarded by guard
  std::lock_guard lock(guard);
  auto& slot = by_root[{dev, ino}];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Errors that say the library cannot give this process a lock file: a disk
// read-only, not ours to write or without file locks, or something other
// than a folder (or a link) where .index or the lock file goes. The commands
// then meet the same fault in their own words.
bool cannot_lock_here(const std::error_code& code) {
  return code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
         code == std::errc::operation_not_permitted || code == std::errc::no_lock_available ||
         code == std::errc::operation_not_supported || code == std::errc::function_not_supported ||
         code == std::errc::not_a_directory || code == std::errc::file_exists ||
         code == std::errc::too_many_symbolic_link_levels || code == std::errc::is_a_directory;
}

}  // namespace

library::LibResult<TreeTurn> TreeTurn::take(const fs::path& root) {
  struct stat st {};
  // stat follows links, so a root reached through a link gives the same device and inode, and with
  // them the same mutex.
  if (::stat(root.c_str(), &st) != 0)
    return fail(library::Error::io("读题库目录失败：" + os::IoError::from_errno(errno).message));
  TreeTurn turn;
  turn.library_ = library_mutex(st.st_dev, st.st_ino);
  // The mutex comes before the file lock, so threads of this process queue here and only one at a
  // time goes on to the lock file.
  turn.held_ = std::unique_lock(*turn.library_);
  auto failed = [&](const os::IoError& e) -> library::LibResult<TreeTurn> {
    // The turn is still granted, with the mutex alone: threads of this process stay in order,
    // other processes are not held off. The move is explicit because turn is captured by
    // reference.
    if (cannot_lock_here(e.code)) return std::move(turn);
    return fail(library::Error::io("取文件夹树的锁失败：" + e.message));
  };
  auto dir = os::make_dir_beneath(root, ".index");
  if (!dir) return failed(dir.error());
  // Needs .index from the step above. A link in place of the lock file is not followed.
  auto lock = os::FileLock::open(root / ".index" / "folders.lock", {.mode = 0644, .follow_links = false});
  if (!lock) return failed(lock.error());
  if (auto locked = lock->lock(); !locked) return failed(locked.error());
  turn.across_ = std::move(*lock);
  return turn;
}

// ordered_json keeps keys as inserted, so the order of these lines is the order in the file.
// Children pass through this same function.
void to_json(ordered_json& j, const FolderNode& node) {
  j = ordered_json::object();
  j["id"] = node.id;
  j["name"] = node.name;
  j["description"] = node.description;
  j["tags"] = node.tags;
  j["items"] = node.items;
  j["children"] = ordered_json::array();
  for (const auto& child : node.children) j["children"].push_back(child);
}

void to_json(ordered_json& j, const FolderTree& tree) {
  j = ordered_json::object();
  j["schema"] = tree.schema;
  j["modificationTime"] = tree.modification_time;
  j["folders"] = ordered_json::array();
  for (const auto& node : tree.folders) j["folders"].push_back(node);
}

std::string_view default_schema() { return "0.2"; }

std::string now_rfc3339() { return os::now_rfc3339(); }

bool folders_file_exists(const fs::path& root) {
  std::error_code ec;
  (void)fs::status(root / "folders.json", ec);
  return !ec;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, FolderNode& out) {
  json_strict::ObjectReader r(v, "struct FolderNode");
  r.required("id", out.id)
      .required("name", out.name)
      .optional("description", out.description)
      .optional("tags", out.tags)
      .optional("items", out.items)
      .optional("children", out.children);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, FolderTree& out) {
  // Set before reading, so a file without "schema" keeps the default.
  out.schema = std::string(default_schema());
  json_strict::ObjectReader r(v, "struct FolderTree");
  r.optional("schema", out.schema).optional("modificationTime", out.modification_time).required("folders", out.folders);
  return r.finish();
}

json_strict::ReadResult<FolderTree> parse_folders(std::string_view text) { return library_file::parse<FolderTree>(text); }

library::LibResult<FolderTree> read_folders(const fs::path& root) {
  const fs::path file = root / "folders.json";
  std::error_code ec;
  (void)fs::status(file, ec);
  // Without the file the library has an empty tree; nothing is written to disk here.
  if (ec) return FolderTree{.schema = std::string(default_schema()), .modification_time = now_rfc3339()};
  auto text = os::read_text(file);
  if (!text) return fail(library::Error::io("读 folders.json 失败：" + text.error().message));
  auto tree = parse_folders(*text);
  if (!tree) return fail(library::Error::io("folders.json 解析失败：" + tree.error().text()));
  return std::move(*tree);
}

library::LibResult<std::string> render_folders(const FolderTree& tree) {
  // Checked before rendering, so a tree that is too deep never reaches the file.
  if (tree_depth(tree.folders) > kMaxDepth) return fail(library::Error::io(depth_error()));
  return library_file::render(ordered_json(tree));
}

library::LibResult<> write_folders(const fs::path& root, FolderTree& tree) {
  // Stamps the caller's tree, and the new time stays there even if rendering or writing then
  // fails.
  tree.modification_time = now_rfc3339();
  auto bytes = render_folders(tree);
  if (!bytes) return fail(std::move(bytes).error().context("序列化失败："));
  if (auto w = save::atomic_write(root / "folders.json", *bytes); !w)
    return fail(library::Error::io("写 folders.json 失败：" + w.error().message));
  return {};
}

const FolderNode* find_folder(const Nodes& nodes, std::string_view id) {
  return find_in(nodes, id, [](const FolderNode& n) { return &n; });
}

FolderNode* find_folder_mut(Nodes& nodes, std::string_view id) {
  return find_in(nodes, id, [](FolderNode& n) { return &n; });
}

// A folder counts as its own descendant, so one call covers moving it into itself and into its
// subtree. An ancestor that is not in the tree gives false.
bool is_descendant(const Nodes& nodes, std::string_view ancestor, std::string_view candidate) {
  for (const auto& node : nodes) {
    if (node.id == ancestor) {
      if (candidate == ancestor || contains_id(node.children, candidate)) return true;
      continue;  // a later folder with the same id may still hold it
    }
    if (is_descendant(node.children, ancestor, candidate)) return true;
  }
  return false;
}

std::vector<std::string> subtree_ids(const FolderNode& node) {
  std::vector<std::string> out;
  collect_ids(node, out);
  return out;
}

std::optional<FolderNode> remove_node(Nodes& nodes, std::string_view id) {
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->id == id) {
      // Moved out with its whole subtree before erase destroys the slot; the return follows at
      // once because erase invalidates the iterator.
      FolderNode taken = std::move(*it);
      nodes.erase(it);
      return taken;
    }
    if (auto taken = remove_node(it->children, id)) return taken;
  }
  return std::nullopt;
}

library::LibResult<> add_question_to_folder(Nodes& nodes, std::string_view folder_id, std::string_view qid) {
  FolderNode* folder = find_folder_mut(nodes, folder_id);
  if (!folder) return fail(library::Error::io("folder 不存在"));
  // Adding a question twice changes nothing, and its entries in other folders stay.
  if (std::find(folder->items.begin(), folder->items.end(), qid) == folder->items.end())
    folder->items.emplace_back(qid);
  return {};
}

void remove_qid_everywhere(Nodes& nodes, std::string_view qid) {
  for (auto& node : nodes) {
    // Removes repeated entries of the id as well, not just the first.
    std::erase(node.items, qid);
    remove_qid_everywhere(node.children, qid);
  }
}

// The returned pointer points into the tree and lasts only until the list holding the folder, or
// one above it, is changed.
library::LibResult<FolderNode*> find_or_create_path(Nodes& nodes, const std::vector<std::string>& path) {
  if (path.empty()) return fail(library::Error::io("文件夹路径不能为空"));
  Nodes* level = &nodes;
  FolderNode* found = nullptr;
  for (const auto& name : path) {
    auto it = std::find_if(level->begin(), level->end(), [&](const FolderNode& n) { return n.name == name; });
    if (it == level->end()) {
      // Creating would end at level path.size(); nothing is created when that is too deep.
      if (path.size() > kMaxDepth) return fail(library::Error::io(depth_error()));
      level->push_back(FolderNode{.id = ulid::issue(false), .name = name});
      // push_back may have moved the list's storage, so the iterator is taken afresh from the end.
      it = std::prev(level->end());
    }
    found = &*it;
    level = &found->children;
  }
  return found;
}

std::optional<std::size_t> depth_of(const Nodes& nodes, std::string_view id) { return depth_in(nodes, id, 1); }

// Counts the folder itself: a leaf has height 1, a folder with one leaf below it 2.
std::size_t subtree_height(const FolderNode& node) {
  std::size_t below = 0;
  for (const auto& child : node.children) below = std::max(below, subtree_height(child));
  return below + 1;
}

// An empty list has depth 0.
std::size_t tree_depth(const Nodes& nodes) {
  std::size_t deepest = 0;
  for (const auto& node : nodes) deepest = std::max(deepest, subtree_height(node));
  return deepest;
}

// Level of the parent plus height of what goes below it: a folder of height 3 under a parent at
// level 2 reaches level 5. A parent_level of 0 stands for the top of the tree.
library::LibResult<> check_depth(std::size_t parent_level, const FolderNode& node) {
  if (parent_level + subtree_height(node) > kMaxDepth) return fail(library::Error::io(depth_error()));
  return {};
}

}  // namespace lorvix::folders
