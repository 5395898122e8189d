// The one thing a page count needs of a page-tree node, read straight from
// the file's bytes: whether it has kids and which. Parsing every node with
// a full PDF reader costs a large PDF seconds and hundreds of megabytes; this
// reader looks at one dictionary and leaves every case it is not sure of to
// the full reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvix::ocr::page_tree {

struct Ref {
  int number = 0;
  int generation = 0;
  bool operator==(const Ref&) const = default;
};

struct Node {
  bool has_kids = false;  // a /Kids entry that is not null: an inner node of the tree
  std::vector<Ref> kids;  // its entries, every one a reference
};

// The object `ref` written at `offset` of `bytes` ("<number> <generation>
// obj" and a dictionary). None when it is anything else, or when its /Kids
// is not an array of references (a kid written in place, /Kids by
// reference), or when its syntax is not plainly read: the caller asks the
// full reader then.
std::optional<Node> read_node(std::string_view bytes, std::size_t offset, Ref ref);

}  // namespace lorvix::ocr::page_tree
